#include "installfixture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QDirIterator>
#include <QFile>
#include <QCryptographicHash>
#include <QFileInfo>

#include <zip.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

const QList<ExpectedShortcut> expectedShortcuts = {
    { QStringLiteral("Nerith服务端1"), QStringLiteral("TolvaServer1.exe") },
    { QStringLiteral("Nerith服务端2"), QStringLiteral("TolvaServer2.exe") },
    { QStringLiteral("Nerith客户端1"), QStringLiteral("TolvaClient1.exe") },
    { QStringLiteral("Nerith客户端2"), QStringLiteral("TolvaClient2.exe") },
};

bool writePackage(const QString &path, const FileTree &entries)
{
    QFile::remove(path);
    int error = 0;
#ifdef Q_OS_WIN
    // libzip takes UTF-8 names on Windows, whatever the code page.
    const QByteArray archiveName = path.toUtf8();
#else
    const QByteArray archiveName = QFile::encodeName(path);
#endif
    zip_t *archive = zip_open(archiveName.constData(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!archive)
        return false;

    bool ok = true;
    for (auto it = entries.cbegin(); ok && it != entries.cend(); ++it) {
        const QByteArray name = it.key().toUtf8();
        if (name.endsWith('/')) {
            ok = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8) >= 0;
            continue;
        }
        // libzip reads the data when the archive is closed; entries outlives that.
        zip_source_t *source = zip_source_buffer(archive, it.value().constData(),
                                                 zip_uint64_t(it.value().size()), 0);
        ok = source && zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8) >= 0;
        if (!ok && source)
            zip_source_free(source);
    }
    if (!ok) {
        zip_discard(archive);
        return false;
    }
    return zip_close(archive) == 0;
}

FileTree programTree()
{
    return {
        { QStringLiteral("TolvaServer1.exe"), "server one" },
        { QStringLiteral("TolvaServer2.exe"), "server two" },
        { QStringLiteral("TolvaClient1.exe"), "client one" },
        { QStringLiteral("TolvaClient2.exe"), "client two" },
    };
}

FileTree withPrograms(FileTree tree)
{
    const FileTree programs = programTree();
    for (auto it = programs.cbegin(); it != programs.cend(); ++it)
        tree.insert(it.key(), it.value());
    return tree;
}

QByteArray packageBytes(const FileTree &entries)
{
    QTemporaryDir scratch;
    const QString path = scratch.filePath(QStringLiteral("Tolva.zip"));
    return writePackage(path, entries) ? readFile(path) : QByteArray();
}

namespace {

// A name that starts with a dot is hidden on Unix; Windows hides by an attribute. The trees
// get both, so that a hidden entry of a test is hidden on either.
bool hideDotNames(const QString &folder, const QString &relativePath)
{
#ifdef Q_OS_WIN
    QString path = folder;
    for (const QString &name : relativePath.split(QLatin1Char('/'))) {
        path += QLatin1Char('/') + name;
        if (!name.startsWith(QLatin1Char('.')))
            continue;
        const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
        const DWORD attributes = GetFileAttributesW(native.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES
            || !SetFileAttributesW(native.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN))
            return false;
    }
#else
    Q_UNUSED(folder)
    Q_UNUSED(relativePath)
#endif
    return true;
}

} // namespace

bool writeTree(const QString &folder, const FileTree &tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!writeFile(folder + QLatin1Char('/') + it.key(), it.value()) || !hideDotNames(folder, it.key()))
            return false;
    }
    return true;
}

FileTree readTree(const QString &folder)
{
    FileTree tree;
    const QDir root(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        tree.insert(root.relativeFilePath(file.fileName()),
                    file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
    }
    return tree;
}

FileTree installedTree(const QString &installFolder)
{
    FileTree tree = readTree(installFolder);
    tree.remove(QStringLiteral(".package-files"));
    return tree;
}

QStringList snapshot(const QString &folder)
{
    QStringList entries;
    const QDir root(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = root.relativeFilePath(path);
        if (info.isSymLink()) {
            entries += relative + QStringLiteral(" -> ") + info.symLinkTarget();
        } else if (info.isDir()) {
            entries += relative + QLatin1Char('/');
        } else {
            QFile file(path);
            const QByteArray contents = file.open(QIODevice::ReadOnly) ? file.readAll()
                                                                       : QByteArray("<unreadable>");
            entries += relative + QLatin1Char('=')
                    + (contents.size() <= 64
                               ? QString::fromLatin1(contents)
                               : QString::fromLatin1(QCryptographicHash::hash(contents, QCryptographicHash::Sha1).toHex()));
        }
    }
    entries.sort();
    return entries;
}
