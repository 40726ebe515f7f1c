// A folder the updater makes where other users of the machine may write (at the root of a
// drive on Windows, anywhere with a lax umask elsewhere) ends up writable by this user alone.

#include "install/privatefolder.h"

#include "testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
// Every right that changes a folder's contents, names or access.
constexpr DWORD ChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD
        | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

QString sidText(PSID sid)
{
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return QString();
    const QString result = QString::fromWCharArray(text);
    LocalFree(text);
    return result;
}

QString currentUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QString();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray buffer(int(size), '\0');
    QString sid;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        sid = sidText(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid);
    CloseHandle(token);
    return sid;
}

struct AccessList
{
    bool read = false;
    bool inheritsFromParent = true;
    QMap<QString, DWORD> allowed; // SID -> rights allowed
    QStringList denied;
};

AccessList accessListOf(const QString &folder)
{
    AccessList list;
    std::wstring native = QDir::toNativeSeparators(folder).toStdWString();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(&native[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return list;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    list.read = dacl && GetSecurityDescriptorControl(descriptor, &control, &revision);
    list.inheritsFromParent = !(control & SE_DACL_PROTECTED);
    for (DWORD index = 0; list.read && index < dacl->AceCount; ++index) {
        void *ace = nullptr;
        if (!GetAce(dacl, index, &ace))
            continue;
        const auto *header = static_cast<ACE_HEADER *>(ace);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
            const QString sid = sidText(const_cast<DWORD *>(&allowed->SidStart));
            list.allowed[sid] |= allowed->Mask;
        } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            const auto *denied = static_cast<ACCESS_DENIED_ACE *>(ace);
            list.denied += sidText(const_cast<DWORD *>(&denied->SidStart));
        }
    }
    LocalFree(descriptor);
    return list;
}
#endif

} // namespace

class tst_PrivateFolder : public QObject
{
    Q_OBJECT

private slots:
    void newFolderWhereOthersMayWrite();
    void folderElsewhereKeepsWhatItHas();
};

void tst_PrivateFolder::newFolderWhereOthersMayWrite()
{
#ifdef Q_OS_WIN
    // The root of the system drive, where every user may create and change folders.
    const QString folder = QDir::rootPath()
            + QStringLiteral("tolva-private-test-%1").arg(QCoreApplication::applicationPid());
    QVERIFY(QDir().mkdir(folder));
    const auto removeFolder = qScopeGuard([&] { QDir(folder).removeRecursively(); });

    QVERIFY(PrivateFolder::restrictWriting(folder));
    if (runsUnderWine())
        QSKIP("wine keeps no access list a program sets: it reports the same default list for every file");

    const AccessList list = accessListOf(folder);
    QVERIFY2(list.read, "the folder's access list cannot be read");
    QVERIFY(!list.inheritsFromParent);
    QVERIFY(list.denied.isEmpty());
    const QString user = currentUser();
    QVERIFY(!user.isEmpty());
    const QStringList mayChange = { user, QStringLiteral("S-1-5-18"), QStringLiteral("S-1-5-32-544") };
    for (auto ace = list.allowed.cbegin(); ace != list.allowed.cend(); ++ace) {
        if (!mayChange.contains(ace.key()))
            QVERIFY2(!(ace.value() & ChangingRights),
                     qPrintable(QStringLiteral("%1 may change the folder (0x%2)").arg(ace.key()).arg(ace.value(), 0, 16)));
    }
    const DWORD userRights = list.allowed.value(user);
    QVERIFY2((userRights & FILE_ALL_ACCESS) == FILE_ALL_ACCESS || (userRights & GENERIC_ALL), qPrintable(user));
    // Users may still read and run what is installed.
    QVERIFY(list.allowed.value(QStringLiteral("S-1-5-32-545")) & (FILE_LIST_DIRECTORY | GENERIC_READ));
    // And the user goes on working in it.
    QVERIFY(QDir().mkdir(folder + QStringLiteral("/work")));
#else
    QTemporaryDir sandbox;
    QVERIFY(sandbox.isValid());
    const QByteArray folder = QFile::encodeName(sandbox.filePath(QStringLiteral("made")));
    QCOMPARE(::mkdir(folder.constData(), 0700), 0);
    QCOMPARE(::chmod(folder.constData(), 02777), 0); // what a umask of 0 and an inherited group bit give

    QVERIFY(PrivateFolder::restrictWriting(QFile::decodeName(folder)));

    struct stat status;
    QCOMPARE(::lstat(folder.constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(02755));
    QString problem;
    QVERIFY2(PrivateFolder::isPrivate(QFile::decodeName(folder), &problem), qPrintable(problem));
#endif
}

void tst_PrivateFolder::folderElsewhereKeepsWhatItHas()
{
    QTemporaryDir sandbox;
    QVERIFY(sandbox.isValid());
    const QString folder = sandbox.filePath(QStringLiteral("made"));
    QVERIFY(QDir().mkdir(folder));
#ifdef Q_OS_WIN
    // Below a folder of its own, the folder inherits the parent's list, which is the user's.
    QVERIFY(PrivateFolder::restrictWriting(folder));
    const AccessList list = accessListOf(folder);
    QVERIFY2(list.read, "the folder's access list cannot be read");
    QVERIFY(list.inheritsFromParent);
#else
    // A link is never changed, nor what it leads to.
    const QString link = sandbox.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(folder, link));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    QVERIFY(!PrivateFolder::restrictWriting(link));
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0777));
    QString problem;
    QVERIFY(!PrivateFolder::isPrivate(link, &problem));
    QVERIFY2(problem.endsWith(QStringLiteral(" is a link")), qPrintable(problem));
#endif
}

QTEST_GUILESS_MAIN(tst_PrivateFolder)
#include "tst_privatefolder.moc"
