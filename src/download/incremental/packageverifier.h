#pragma once

#include "packagelayout.h"

#include <QString>
#include <QVector>

// Proves an assembled package before it is used: every entry's local header agrees with the
// central directory (signature, flags, method, name, CRC-32 and sizes), and the data of the
// chosen entries decompresses to its CRC-32. The directory itself is the one the server sent.
class PackageVerifier
{
public:
    explicit PackageVerifier(const PackageLayout &layout);

    bool verifyHeaders(const QString &path);
    // entries: indexes into the layout's directory.
    bool verifyData(const QString &path, const QVector<int> &entries);

    QString errorString() const { return error; }

private:
    bool fail(const QString &why);

    const PackageLayout &layout;
    QString error;
};
