#pragma once

#include "packagelayout.h"

#include <QString>
#include <QVector>

#include <atomic>
#include <functional>

// Proves an assembled package before it is used: every entry's local header agrees with the
// central directory (signature, flags, method, name, CRC-32 and sizes), and the data of the
// chosen entries decompresses to its CRC-32. The directory itself is the one the server sent.
class ZipIntegrityCheck
{
public:
    explicit ZipIntegrityCheck(const PackageLayout &layout);

    bool verifyHeaders(const QString &path);
    // entries: indexes into the layout's directory.
    bool verifyData(const QString &path, const QVector<int> &entries);

    // Checked between reads: once set, verifyData stops and fails. For a check on a thread of
    // its own that its owner may no longer need.
    void setCancelFlag(const std::atomic_bool *flag) { cancel = flag; }
    // Called before each entry of verifyData is read, with its index; false ends the check.
    // For a check that follows a file while it is being written: the file is read without a
    // buffer, so every byte is read as it is at that moment.
    void setEntryGate(const std::function<bool(int entry)> &gate) { entryGate = gate; }

    QString errorString() const { return error; }

private:
    bool fail(const QString &why);

    const PackageLayout &layout;
    const std::atomic_bool *cancel = nullptr;
    std::function<bool(int entry)> entryGate;
    QString error;
};
