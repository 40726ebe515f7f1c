#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace SmallFile {

// Reads a file that must be small (a signature, a key list, a public key file) whole; nothing,
// with the reason in error, when it cannot be read or holds more than maximumSize bytes.
std::optional<QByteArray> read(const QString &path, qint64 maximumSize, QString *error);

} // namespace SmallFile
