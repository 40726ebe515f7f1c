#pragma once

#include "minisigntool.h"

#include <QByteArray>
#include <QString>

#include <optional>

// What minisign -G, -S and -V do, done in the test's process and written in minisign's
// formats, for where the tool cannot run (see MinisignTool). Each function fails with the
// reason in error.
class MinisignStandIn
{
public:
    // A key pair in folder, name.pub and name.key: without a password as minisign -W writes
    // it, or protected by password with scrypt (lighter limits than minisign's).
    static std::optional<MinisignTool::KeyPair> generateKeyPair(const QString &folder, const QString &name,
                                                                const QByteArray &password, QString *error);

    // The signature file of file by an unprotected key, in either form; a null trusted comment
    // is minisign's own ("timestamp:<now>\tfile:<name>", and "\thashed" when prehashed).
    static std::optional<QByteArray> sign(const MinisignTool::KeyPair &key, const QString &file,
                                          MinisignTool::Form form, const QString &trustedComment, QString *error);

    // Whether signatureFile proves file by the key, its signature and its trusted comment,
    // checked by the updater's own check; the comment goes to trustedComment.
    static bool verify(const MinisignTool::KeyPair &key, const QString &file, const QString &signatureFile,
                       QString *trustedComment, QString *error);
};
