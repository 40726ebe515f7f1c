#pragma once

#include <QtGlobal>

class QFileDevice;

// Asks the system to start writing bytes [offset, offset + length) of an unbuffered file to
// the disk, and returns without waiting for them. A package written in the temporary folder
// shares its file system with the staged installation, which is flushed before its swap, and
// replacing the previous package by a rename makes ext4 write the new one out first: data
// handed to the disk as it comes is no longer waited for there. Nothing is made durable by
// this alone. Does nothing where the system has no such call.
void startDiskWriteback(QFileDevice &file, qint64 offset, qint64 length);
