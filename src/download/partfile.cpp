#include "partfile.h"

#include "diskwriteback.h"
#include "verify/backgroundhasher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The parts that join the body's first bytes are read back for the hasher in pieces of this size.
constexpr qint64 ReadBackPiece = 1024 * 1024;

// Opens an existing regular file of the running user, never through a link planted at path.
// A file opened for writing is not truncated, and is written where it is sought to.
std::unique_ptr<QFile> openOwnFile(const QString &path, QIODevice::OpenMode mode)
{
    auto file = std::make_unique<QFile>(path);
#ifdef Q_OS_WIN
    // The temporary folder is the user's own on Windows; links there need privileges.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || !file->open(mode))
        return nullptr;
#else
    const int access = (mode & QIODevice::WriteOnly) ? O_RDWR : O_RDONLY;
    const int descriptor = ::open(QFile::encodeName(path).constData(), access | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()
        || !file->open(descriptor, mode, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return nullptr;
    }
#endif
    return file;
}

// Removes the file at path so that its name is free at once. On Windows a removed file that is
// still open (the installation reads a body as it arrives, sharing its deletion) keeps its name
// until the last reader closes it, and the name cannot be created again meanwhile: the file is
// renamed aside first, which its readers allow, and goes when they close it.
void removeFreeingTheName(const QString &path)
{
#ifdef Q_OS_WIN
    const auto native = [](const QString &name) { return reinterpret_cast<const wchar_t *>(name.utf16()); };
    const QString file = QDir::toNativeSeparators(path);
    const DWORD attributes = GetFileAttributesW(native(file));
    // A folder in the way is left where it is, for the caller to fail on.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        const QString aside = QStringLiteral("%1.removed-%2").arg(file).arg(QRandomGenerator::global()->generate64(), 0, 16);
        if (MoveFileExW(native(file), native(aside), 0)) {
            QFile::remove(aside);
            return;
        }
    }
#endif
    QFile::remove(path);
}

// Creates a file of our own at path, after removing whatever is there; a link that appears
// there meanwhile makes the creation fail rather than be followed.
std::unique_ptr<QFile> createNewFile(const QString &path)
{
    removeFreeingTheName(path);
    auto file = std::make_unique<QFile>(path);
    // Unbuffered: what is written is in the file, for a reader of it and for the next start
    // after a kill, not in a buffer of this process.
    if (!file->open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered))
        return nullptr;
    return file;
}

// The file's data on the disk, as far as the system can tell.
bool syncData(QFile &file)
{
#ifdef Q_OS_WIN
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))) != 0;
#else
    return ::fdatasync(file.handle()) == 0;
#endif
}

// Puts from in place of to in one step, replacing (never following) what is at to.
bool replaceFile(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    return MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                       reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                       MOVEFILE_REPLACE_EXISTING)
            != 0;
#else
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

qint64 leadingBytes(const ByteRanges &present)
{
    if (present.isEmpty() || present.ranges().first().begin != 0)
        return 0;
    return present.ranges().first().end;
}

} // namespace

PartFile::PartFile(const QString &filePath)
    : target(filePath)
    , part(filePath + QStringLiteral(".part"))
    , recordFile(filePath + QStringLiteral(".resume"))
{
}

PartFile::~PartFile() = default;

qint64 PartFile::open(const QString &url)
{
    if (continueBody(url))
        return complete;
    return startOver() ? 0 : -1;
}

std::optional<ResumeRecord> PartFile::savedRecord() const
{
    const std::unique_ptr<QFile> file = openOwnFile(recordFile, QIODevice::ReadOnly);
    // The bound before the read: a larger file at the record's path is no record of ours.
    if (!file || file->size() > ResumeRecord::MaximumSize)
        return std::nullopt;
    return ResumeRecord::fromJson(file->read(ResumeRecord::MaximumSize));
}

bool PartFile::continueBody(const QString &url)
{
    const std::optional<ResumeRecord> saved = savedRecord();
    if (!saved || saved->url != url)
        return false;
    std::unique_ptr<QFile> existing = openOwnFile(part, QIODevice::ReadWrite | QIODevice::Unbuffered);
    if (!existing || !saved->canContinue(url, existing->size()))
        return false;
    ResumeRecord continued = *saved;
    if (!continued.byRanges)
        continued.present = ByteRanges{ { 0, existing->size() } };
    // A complete body (its check was cut short, or it could not be put in place) is not
    // fetched again: its last byte is, under the record's validator, so that the server
    // vouches that it still has the same file, or else sends the new one whole.
    if (continued.present.contains({ 0, continued.total })) {
        if (!continued.byRanges && !existing->resize(continued.total - 1))
            return false;
        continued.present.subtract({ continued.total - 1, continued.total });
    }
    body = std::move(existing);
    current = continued;
    complete = leadingBytes(current.present);
    dirtyBytes = 0;
    return hashContinuedBody();
}

bool PartFile::hashContinuedBody()
{
    if (!hasher || hasher->bytesAdded() == complete)
        return true;
    hasher->reset();
    const std::unique_ptr<QFile> bodyReader = openOwnFile(part, QIODevice::ReadOnly);
    if (!bodyReader)
        return false;
    // A body that cannot be read back cannot be vouched for: it starts over.
    for (qint64 offset = 0; offset < complete;) {
        const QByteArray piece = bodyReader->read(qMin(ReadBackPiece, complete - offset));
        if (piece.isEmpty())
            return false;
        hasher->addData(piece);
        offset += piece.size();
    }
    return hasher->bytesAdded() == complete;
}

bool PartFile::startOver()
{
    body.reset();
    reader.reset();
    removeLeftovers();
    current = ResumeRecord();
    complete = 0;
    dirtyBytes = 0;
    if (hasher)
        hasher->reset();
    body = createNewFile(part);
    return body != nullptr;
}

void PartFile::removeLeftovers()
{
    removeFreeingTheName(part);
    QFile::remove(recordFile);
    QFile::remove(recordFile + QStringLiteral(".new"));
}

void PartFile::saveRecord(const ResumeRecord &record)
{
    const bool byRanges = current.byRanges;
    const ByteRanges present = current.present;
    current = record;
    current.byRanges = byRanges;
    current.present = present;
    writeRecord();
}

void PartFile::writeByRanges()
{
    if (current.byRanges)
        return;
    current.byRanges = true;
    saveProgress();
}

void PartFile::saveProgress()
{
    if (!current.byRanges || !body)
        return;
    // A record must never name a part that a power cut could take away.
    if (!syncData(*body)) {
        QFile::remove(recordFile);
        return;
    }
    writeRecord();
}

// Written beside the record and put in its place in one step: a kill or a power cut at any
// moment leaves the last whole record (which names no part that is not there: parts only
// grow), never none or half of one. A record that cannot be replaced (on Windows, a reader
// holding it) stays as it was, as safe for the same reason.
void PartFile::writeRecord()
{
    const QString next = recordFile + QStringLiteral(".new");
    std::unique_ptr<QFile> file = createNewFile(next);
    if (!file)
        return;
    // On the disk before it takes the record's place, while little else is written: a file
    // whose data is still to be written cannot be removed before that is done, and the record
    // is removed when the download is complete, which is when the staged files are flushed.
    // Left dirty, its removal would wait for that flush, on the thread that puts the package in
    // place.
    const bool written = file->write(current.toJson()) >= 0 && syncData(*file);
    file.reset();
    if (!written || !replaceFile(next, recordFile))
        QFile::remove(next);
}

bool PartFile::write(const QByteArray &data)
{
    return writeAt(complete, data);
}

bool PartFile::writeAt(qint64 offset, const QByteArray &data)
{
    if (!body || (offset != complete && !current.byRanges) || offset < 0)
        return false;
    if (body->pos() != offset && !body->seek(offset))
        return false;
    // A write the disk takes only in part (the last free blocks) says nothing of why; the
    // next one fails with the system's reason ("No space left on device"), which is what the
    // support log needs to say.
    qint64 written = 0;
    while (written < data.size()) {
        const qint64 piece = body->write(data.constData() + written, data.size() - written);
        if (piece <= 0)
            break;
        written += piece;
    }
    if (written <= 0)
        return data.isEmpty();
    current.present.add({ offset, offset + written });
    const qint64 before = complete;
    complete = leadingBytes(current.present);
    if (hasher && complete > before) {
        if (offset == before) {
            hasher->addData(written == data.size() ? data : data.left(int(written)));
            if (!hashJoinedParts(offset + written))
                return false;
        } else if (!hashJoinedParts(before)) {
            return false;
        }
    }
    if (dirtyBytes == 0) {
        dirtyBegin = offset;
        dirtyEnd = offset + written;
    } else {
        dirtyBegin = qMin(dirtyBegin, offset);
        dirtyEnd = qMax(dirtyEnd, offset + written);
    }
    dirtyBytes += written;
    return written == data.size();
}

// The body's first bytes reached parts written earlier: the hasher reads them back from
// the file, from `from` to where the body is complete now.
bool PartFile::hashJoinedParts(qint64 from)
{
    if (from >= complete)
        return true;
    if (!reader)
        reader = openOwnFile(part, QIODevice::ReadOnly);
    if (!reader || !reader->seek(from))
        return false;
    for (qint64 offset = from; offset < complete;) {
        const QByteArray piece = reader->read(qMin(ReadBackPiece, complete - offset));
        if (piece.isEmpty())
            return false;
        hasher->addData(piece);
        offset += piece.size();
    }
    return true;
}

ByteRanges PartFile::missing(qint64 total) const
{
    ByteRanges gaps{ { 0, total } };
    gaps.subtract(current.present);
    return gaps;
}

bool PartFile::flush()
{
    if (!body || !body->flush())
        return false;
    if (dirtyBytes >= WritebackBytes) {
        startWriteback(dirtyBegin, dirtyEnd - dirtyBegin);
        dirtyBytes = 0;
    }
    return true;
}

// The body is handed to the disk's writeback as it comes (see startDiskWriteback).
void PartFile::startWriteback(qint64 offset, qint64 length)
{
    startDiskWriteback(*body, offset, length);
}

QString PartFile::errorString() const
{
    return body ? body->errorString() : QString();
}

bool PartFile::close()
{
    if (!body)
        return false;
    reader.reset();
    body->close();
    return body->error() == QFileDevice::NoError;
}

bool PartFile::commit()
{
    if (!replaceFile(part, target))
        return false;
    QFile::remove(recordFile);
    QFile::remove(recordFile + QStringLiteral(".new")); // a killed run's
    return true;
}

void PartFile::discard()
{
    body.reset();
    reader.reset();
    removeLeftovers();
    current = ResumeRecord();
    complete = 0;
    dirtyBytes = 0;
    if (hasher)
        hasher->reset();
}
