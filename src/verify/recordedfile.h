#pragma once

#include <QByteArray>
#include <QString>

// A one-line record the installation keeps about itself in a hidden file of its own folder
// (the signed timestamp, the release's version, the key list's version). Hidden files stay in
// place when the previous installation is moved aside, so the record survives every update.
namespace RecordedFile {

struct Line
{
    bool present = false; // false: no file at all
    bool opened = false;  // false while present: a link to nowhere, a folder, a file that does not open
    QByteArray text;      // the line, without its white space; empty when longer than allowed
};

// Reads the file's line, of at most maximumSize bytes with its line end.
Line read(const QString &path, qint64 maximumSize);

// Replaces the file as a whole with text and a line end; false when it cannot be written.
bool write(const QString &path, const QByteArray &text);

} // namespace RecordedFile
