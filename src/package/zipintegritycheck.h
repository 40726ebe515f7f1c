#pragma once

#include "packagelayout.h"

#include <QString>
#include <QVector>

#include <atomic>
#include <functional>

typedef struct zip zip_t;

// Proves an assembled package before it is used: every entry's local header agrees with the
// central directory (signature, flags, method, name, CRC-32 and sizes), and the data of the
// chosen entries decompresses to its CRC-32. The directory itself is the one the server sent.

class ZipIntegrityCheck
{
public:
    explicit ZipIntegrityCheck(const PackageLayout &layout);

    bool verifyHeaders(const QString &path);
    // entries: indexes into the layout's directory. With threads above one, the entries are
    // shared out among that many threads, each reading the package through an archive of its
    // own: inflating one large entry takes a core for a second or more.
    bool verifyData(const QString &path, const QVector<int> &entries, int threads = 1);

    // Checked between reads: once set, verifyData stops and fails. For a check on a thread of
    // its own that its owner may no longer need.
    void setCancelFlag(const std::atomic_bool *flag) { cancel = flag; }
    // Called before each entry of verifyData is read, with its index, on the thread that reads
    // it; false ends the check.
    // For a check that follows a file while it is being written: the file is read without a
    // buffer, so every byte is read as it is at that moment.
    void setEntryGate(const std::function<bool(int entry)> &gate) { entryGate = gate; }

    QString errorString() const { return error; }

private:
    struct OpenedPackage;

    bool fail(const QString &why);
    QString openPackage(const QString &path, OpenedPackage *package) const;
    QString verifyEntry(zip_t *archive, int index, QByteArray &buffer, const std::atomic_bool &othersFailed) const;

    const PackageLayout &layout;
    const std::atomic_bool *cancel = nullptr;
    std::function<bool(int entry)> entryGate;
    QString error;
};
