#include "partfile.h"

#include "diskwriteback.h"
#include "verify/backgroundhasher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A record is a few hundred bytes; anything much larger at its path is not one of ours.
constexpr qint64 MaximumRecordSize = 64 * 1024;

// Opens an existing regular file of the running user, never through a link planted at path.
std::unique_ptr<QFile> openOwnFile(const QString &path, QIODevice::OpenMode mode)
{
    auto file = std::make_unique<QFile>(path);
#ifdef Q_OS_WIN
    // The temporary folder is the user's own on Windows; links there need privileges.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || !file->open(mode))
        return nullptr;
#else
    const int access = (mode & QIODevice::WriteOnly) ? O_WRONLY | O_APPEND : O_RDONLY;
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
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return nullptr;
    return file;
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
        return bytes;
    return startOver() ? 0 : -1;
}

bool PartFile::continueBody(const QString &url)
{
    const std::unique_ptr<QFile> savedRecord = openOwnFile(recordFile, QIODevice::ReadOnly);
    if (!savedRecord)
        return false;
    const std::optional<ResumeRecord> saved = ResumeRecord::fromJson(savedRecord->read(MaximumRecordSize));
    if (!saved || saved->url != url)
        return false;
    std::unique_ptr<QFile> existing = openOwnFile(part, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    if (!existing || !saved->canContinue(url, existing->size()))
        return false;
    // A complete body (its check was cut short, or it could not be put in place) is not
    // fetched again: its last byte is, under the record's validator, so that the server
    // vouches that it still has the same file, or else sends the new one whole.
    if (existing->size() == saved->total && !existing->resize(saved->total - 1))
        return false;
    body = std::move(existing);
    current = *saved;
    bytes = body->size();
    return hashContinuedBody();
}

bool PartFile::hashContinuedBody()
{
    if (!hasher || hasher->bytesAdded() == bytes)
        return true;
    hasher->reset();
    const std::unique_ptr<QFile> reader = openOwnFile(part, QIODevice::ReadOnly);
    // A body that cannot be read back cannot be vouched for: it starts over.
    return reader && hasher->addData(*reader) && hasher->bytesAdded() == bytes;
}

bool PartFile::startOver()
{
    body.reset();
    removeLeftovers();
    current = ResumeRecord();
    bytes = 0;
    if (hasher)
        hasher->reset();
    body = createNewFile(part);
    return body != nullptr;
}

void PartFile::removeLeftovers()
{
    removeFreeingTheName(part);
    QFile::remove(recordFile);
}

void PartFile::saveRecord(const ResumeRecord &record)
{
    current = record;
    std::unique_ptr<QFile> file = createNewFile(recordFile);
    if (!file)
        return;
    file->write(record.toJson());
#ifdef Q_OS_UNIX
    // On the disk now, while little else is written: a file whose data is still to be written
    // cannot be removed before that is done, and the record is removed when the download is
    // complete, which is when the staged files are flushed. Left dirty, its removal would
    // wait for that flush, on the thread that puts the package in place.
    ::fdatasync(file->handle());
#endif
}

bool PartFile::write(const QByteArray &data)
{
    if (!body)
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
    if (written > 0) {
        bytes += written;
        if (hasher)
            hasher->addData(written == data.size() ? data : data.left(int(written)));
    }
    return written == data.size();
}

bool PartFile::flush()
{
    if (!body || !body->flush())
        return false;
    startWriteback();
    return true;
}

// The body is handed to the disk's writeback as it comes (see startDiskWriteback).
void PartFile::startWriteback()
{
    if (handedToDisk > bytes)
        handedToDisk = 0; // the body started over
    if (bytes - handedToDisk < WritebackBytes)
        return;
    startDiskWriteback(*body, handedToDisk, bytes - handedToDisk);
    handedToDisk = bytes;
}

QString PartFile::errorString() const
{
    return body ? body->errorString() : QString();
}

bool PartFile::close()
{
    if (!body)
        return false;
    body->close();
    return body->error() == QFileDevice::NoError;
}

bool PartFile::commit()
{
    if (!replaceFile(part, target))
        return false;
    QFile::remove(recordFile);
    return true;
}

void PartFile::discard()
{
    body.reset();
    removeLeftovers();
    bytes = 0;
    if (hasher)
        hasher->reset();
}
