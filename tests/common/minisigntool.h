#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Makes keys and signatures with the real minisign tool, so that the tests check the
// updater against what a vendor's tool writes, not against the updater's own idea of it.
//
// A Windows build made on Linux runs its tests under wine, where minisign, a program of the
// build machine, can be started but neither waited for nor heard. There, without a minisign
// of Windows' own, the project's stand-in does the same in the test's process, in minisign's
// formats: keys from libsodium (a password protects them with scrypt as minisign does, at
// lighter limits), signatures from the project's own signer, and the updater's own check of a
// signature in place of minisign -V. The Linux tests compare those with the real tool.
class MinisignTool
{
public:
    enum class Form {
        Prehashed, // minisign's default: the signature covers the BLAKE2b-512 of the file
        Legacy,    // -l: the signature covers the file itself
    };

    struct KeyPair
    {
        QString publicKeyFile;
        QString secretKeyFile;
        QByteArray publicKeyLine; // "RW...", as a vendor configures the build with it
    };

    // Whether keys and signatures can be made here: by the tool, or on Windows by the stand-in.
    static bool available();
    // Whether the real tool makes them.
    static bool isRealTool();

    // A key pair without a password in folder, named name.pub and name.key.
    static std::optional<KeyPair> generateKeyPair(const QString &folder, const QString &name);

    // The same, protected by password (minisign's own key derivation limits).
    static std::optional<KeyPair> generateProtectedKeyPair(const QString &folder, const QString &name,
                                                           const QByteArray &password);

    // Whether minisign -V accepts signatureFile for file with the key; the trusted comment it
    // printed goes to trustedComment.
    static bool verify(const KeyPair &key, const QString &file, const QString &signatureFile,
                       QString *trustedComment = nullptr);

    // Signs file and returns the contents of the signature file. Without a trusted comment
    // minisign writes its own ("timestamp:<now>\tfile:<name>...").
    static std::optional<QByteArray> sign(const KeyPair &key, const QString &file, Form form,
                                          const QString &trustedComment = QString());

    // What the last failed call reported, for test messages.
    static QString lastError();
};
