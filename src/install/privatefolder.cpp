#include "privatefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#else
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace PrivateFolder {

#ifdef Q_OS_WIN
bool isShared(const QString &)
{
    return false;
}

bool isPrivate(const QString &, QString *)
{
    return true;
}

bool make(const QString &folder, QString *problem)
{
    if (QDir().mkdir(folder) || QFileInfo(folder).isDir())
        return true;
    *problem = QStringLiteral("cannot create ") + folder;
    return false;
}

namespace {

// The user this process runs as, as a SID string for an access list.
QString currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QString();
    QString sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray buffer(int(size), '\0');
    wchar_t *text = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
        sid = QString::fromWCharArray(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

} // namespace

bool restrictWriting(const QString &folder)
{
    // Elsewhere a folder inherits the access list of its parent, the user's own or one that
    // only administrators may change; at the root of a drive every user may change folders.
    if (!QDir(QFileInfo(folder).absolutePath()).isRoot())
        return true;
    const QString sid = currentUserSid();
    if (sid.isEmpty())
        return false;
    // Full control for this user, the system and administrators; everybody else reads and runs.
    const QString sddl = QStringLiteral("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;%1)(A;OICI;GRGX;;;BU)")
                                 .arg(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t *>(sddl.utf16()),
                                                              SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    std::wstring native = QDir::toNativeSeparators(folder).toStdWString();
    const bool applied = GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) && present
            && SetNamedSecurityInfoW(&native[0], SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
    LocalFree(descriptor);
    return applied;
}

QString nameInShared()
{
    return QStringLiteral("tolva-update");
}
#else
bool isShared(const QString &folder)
{
    struct stat status;
    return ::stat(QFile::encodeName(folder).constData(), &status) == 0
            && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool isPrivate(const QString &folder, QString *problem)
{
    struct stat status;
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0)
        *problem = folder + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    else if (S_ISLNK(status.st_mode))
        *problem = folder + QStringLiteral(" is a link");
    else if (!S_ISDIR(status.st_mode))
        *problem = folder + QStringLiteral(" is not a folder");
    else if (status.st_uid != ::geteuid())
        *problem = QStringLiteral("%1 belongs to user %2").arg(folder).arg(status.st_uid);
    else if (status.st_mode & (S_IWGRP | S_IWOTH))
        *problem = QStringLiteral("%1 may be written by others (mode %2)")
                           .arg(folder)
                           .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else
        return true;
    return false;
}

bool make(const QString &folder, QString *problem)
{
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        *problem = QStringLiteral("cannot create %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return isPrivate(folder, problem);
}

bool restrictWriting(const QString &folder)
{
    struct stat status;
    const QByteArray path = QFile::encodeName(folder);
    return ::lstat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode)
            && ::chmod(path.constData(), status.st_mode & 07755) == 0;
}

QString nameInShared()
{
    return QStringLiteral("tolva-update-%1").arg(::geteuid());
}

namespace {

// In the user's cache folder, itself a folder nobody else may write.
QString makeInCache(QString *problem)
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) {
        *problem = QStringLiteral("no cache folder");
        return QString();
    }
    QDir().mkpath(cache);
    if (!isPrivate(cache, problem))
        return QString();
    const QString folder = cache + QStringLiteral("/tolva-update");
    return make(folder, problem) ? folder : QString();
}

// A name nobody can take first: made by mkdtemp, mode 0700.
QString makeUnpredictable(const QString &shared, QString *problem)
{
    QByteArray pattern = QFile::encodeName(shared + QLatin1Char('/') + nameInShared() + QStringLiteral("-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        *problem = QStringLiteral("cannot create a folder in %1: %2")
                           .arg(shared, QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    const QString folder = QFile::decodeName(pattern);
    return isPrivate(folder, problem) ? folder : QString();
}

} // namespace

QString makeElsewhere(const QString &shared, QString *problem)
{
    QString inCache;
    const QString cached = makeInCache(&inCache);
    if (!cached.isEmpty())
        return cached;
    QString unpredictable;
    const QString fresh = makeUnpredictable(shared, &unpredictable);
    if (!fresh.isEmpty())
        return fresh;
    *problem = inCache + QStringLiteral("; ") + unpredictable;
    return QString();
}
#endif

} // namespace PrivateFolder
