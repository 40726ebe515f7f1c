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
// A body is written from its first byte on, or, once writeByRanges() is called, by parts at
// their places in any order: the record then lists the parts that are there, and a later
// attempt fetches only the others. Either way size() is how far the body is complete from its
// first byte, which is all a reader of the file (and the hasher) is handed.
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

    // Keeps hasher equal to the hash of the body's first size() bytes from open() on: it is
    // reset when the body starts over, fed every write that extends them (parts written
    // earlier beyond them are read back once they join), and brought up to a continued body by
    // reading that body once, unless it already covers as many bytes (an earlier attempt of
    // this process fed it). Set before open(); the hasher must outlive this object's use.
    void setHasher(BackgroundHasher *bodyHasher) { hasher = bodyHasher; }

    // The record an earlier attempt left beside the body, if it is one of ours.
    std::optional<ResumeRecord> savedRecord() const;

    // Opens the body for writing, continuing what an earlier attempt left of a download of url
    // when its record allows, else starting afresh (leftovers removed). A complete body is
    // continued from its last byte. Returns the bytes already there from the first one, or -1
    // when no body can be opened.
    qint64 open(const QString &url);

    // Throws away the body and its record and opens a new, empty body, written from its
    // first byte on.
    bool startOver();

    // The record of the body being written, for a later attempt.
    const ResumeRecord &record() const { return current; }
    // Writes the record with these validators and what the body holds. Its failure is not the
    // download's: without a record the next attempt merely starts afresh.
    void saveRecord(const ResumeRecord &record);

    // From now on the body may be written anywhere (see writeAt()): its record says so, and
    // lists what is there, before anything is written out of order. A body continued from a
    // record by parts is written by ranges already.
    void writeByRanges();
    bool isWrittenByRanges() const { return current.byRanges; }
    // With a body by ranges: what is written reaches the disk, and then its record, so that
    // a later attempt after a kill or a power cut fetches no part again that is there, and
    // trusts no part that is not.
    void saveProgress();

    // Hands what was written to the system, where a reader of the file sees it, and starts
    // the disk's writeback of the body every few megabytes.
    bool flush();
    // Appends at size().
    bool write(const QByteArray &data);
    // Writes data at offset: at size() whatever the body, elsewhere only into a body by ranges.
    bool writeAt(qint64 offset, const QByteArray &data);
    // The body's bytes from its first one that are all there.
    qint64 size() const { return complete; }
    // Every byte there, the parts beyond size() included ...
    const ByteRanges &present() const { return current.present; }
    qint64 bytesPresent() const { return current.present.totalLength(); }
    // ... and those still missing of a file of total bytes.
    ByteRanges missing(qint64 total) const;
    QString errorString() const;

    // Closes the body; false when some of what was written did not reach the disk.
    bool close();
    // Puts the closed, complete body in place of the file and removes its record.
    bool commit();
    // Throws away the body and its record, leaving the file alone.
    void discard();

private:
    void startWriteback(qint64 offset, qint64 length);
    bool continueBody(const QString &url);
    bool hashContinuedBody();
    bool hashJoinedParts(qint64 from);
    void writeRecord();
    void removeLeftovers();

    QString target;
    QString part;
    QString recordFile;
    std::unique_ptr<QFile> body;
    std::unique_ptr<QFile> reader; // reads parts back for the hasher
    ResumeRecord current;
    qint64 complete = 0;
    // What was written since the disk's writeback was last started: the span, and its bytes.
    qint64 dirtyBegin = 0;
    qint64 dirtyEnd = 0;
    qint64 dirtyBytes = 0;
    static constexpr qint64 WritebackBytes = 8 * 1024 * 1024;
    BackgroundHasher *hasher = nullptr;
};
