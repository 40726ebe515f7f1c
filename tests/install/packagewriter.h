#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// Test fixture: writes a ZIP package. Keys are entry names ("a/b.txt"; a name ending in
// "/" is a folder entry), values the file contents. Returns whether the file was written.
bool writePackage(const QString &path, const QMap<QString, QByteArray> &entries);
