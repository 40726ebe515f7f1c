#pragma once

#include "resumerecord.h"

#include <QString>

#include <memory>

class BackgroundHasher;
class QFile;

// The body of a download while it is written: "<file>.part", and beside it "<file>.resume", the
// record that lets a later attempt, in this run or the next, continue where this one stopped.
// The body replaces <file> only once it is complete, so <file> is always a whole package and an
// earlier one stays in place until then.
//
// The download folder may be shared with other users: a link planted at either path is never
// followed, new files are always created fresh, and only a regular file of the running user is
// continued.
class PartFile
{
public:
    explicit PartFile(const QString &filePath);
    ~PartFile();
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    QString partPath() const { return part; }
    QString recordPath() const { return recordFile; }

    // Keeps hasher equal to the hash of the body on disk from open() on: it is reset when the
    // body starts over, fed every write, and brought up to a continued body by reading that
    // body once, unless it already covers as many bytes (an earlier attempt of this process
    // fed it). Set before open(); the hasher must outlive this object's use.
    void setHasher(BackgroundHasher *bodyHasher) { hasher = bodyHasher; }

    // Opens the body for writing, continuing what an earlier attempt left of a download of url
    // when its record allows, else starting afresh (leftovers removed). A complete body is
    // continued from its last byte. Returns the bytes already there, or -1 when no body can be
    // opened.
    qint64 open(const QString &url);

    // Throws away the body and its record and opens a new, empty body.
    bool startOver();

    // The record of the body being written, for a later attempt.
    const ResumeRecord &record() const { return current; }
    // Writes the record. Its failure is not the download's: without a record the next attempt
    // merely starts afresh.
    void saveRecord(const ResumeRecord &record);

    // Hands what write() buffered to the system, where a reader of the file sees it, and
    // starts the disk's writeback of the body every few megabytes.
    bool flush();
    bool write(const QByteArray &data);
    qint64 size() const { return bytes; }
    QString errorString() const;

    // Closes the body; false when some of what was written did not reach the disk.
    bool close();
    // Puts the closed, complete body in place of the file and removes its record.
    bool commit();
    // Throws away the body and its record, leaving the file alone.
    void discard();

private:
    void startWriteback();
    bool continueBody(const QString &url);
    bool hashContinuedBody();
    void removeLeftovers();

    QString target;
    QString part;
    QString recordFile;
    std::unique_ptr<QFile> body;
    ResumeRecord current;
    qint64 bytes = 0;
    qint64 handedToDisk = 0; // bytes of the body handed to the disk's writeback
    static constexpr qint64 WritebackBytes = 8 * 1024 * 1024;
    BackgroundHasher *hasher = nullptr;
};
