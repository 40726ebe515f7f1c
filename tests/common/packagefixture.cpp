/*
 * Builds the inputs of package tests: repeatable file contents, zip archives, and small compiled C
 * programs. makePackage() and compileProgram() each compute a key from their inputs and hand it,
 * with a function that runs zip or cc, to madeOnTheBuildMachine(). Depending on
 * TOLVA_RECORDED_PACKAGES, that either reads the archive recorded under the key or calls the
 * function and, if asked, records the result. Whatever changes the bytes of a result must
 * therefore enter its key too.
 */
#include "packagefixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace PackageFixture {

QByteArray text(int size, quint32 seed)
{
    static const char *const words[] = { "server", "client", "map", "player", "config", "update",
                                         "match", "round", "score", "team", "weapon", "spawn" };
    QRandomGenerator generator(seed);
    QByteArray bytes;
    // The longest word and its separator take 7 bytes, so the loop ends at most 6 bytes past size
    // and the reserve is enough without growing.
    bytes.reserve(size + 16);
    while (bytes.size() < size) {
        bytes += words[generator.bounded(12)];
        bytes += generator.bounded(8) == 0 ? '\n' : ' ';
    }
    bytes.truncate(size);
    return bytes;
}

PackageFiles mixedFiles(int count, quint32 seed)
{
    QRandomGenerator generator(seed);
    PackageFiles files;
    for (int i = 0; i < count; ++i) {
        // Entries of 16 KiB and more lie further apart than any two ranges are joined.
        const int size = 16 * 1024 + int(generator.bounded(48 * 1024));
        // Even numbers become random bytes, odd ones text four times as long, so that it is still
        // sizeable once compressed. Sizes run from 16384 to 65535 bytes, for text up to 262140.
        // Each file has its own seed: with seed 2, file 3 uses 2003.
        if (i % 2 == 0)
            files.append({ QStringLiteral("data/file%1.bin").arg(i), randomBytes(size, seed * 1000 + quint32(i)), {} });
        else
            files.append({ QStringLiteral("text/file%1.txt").arg(i), text(size * 4, seed * 1000 + quint32(i)), {} });
    }
    return files;
}

QString packageKey(const PackageFiles &files, const QStringList &arguments, bool streamed)
{
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (const PackageFile &file : files) {
        // The zero bytes and the size mark where a name and a content end, so that bytes cannot
        // move from one field to the next and give the same key. The order of the files counts as
        // well, since zip stores them in that order.
        digest.addData(file.name.toUtf8() + '\0' + QByteArray::number(file.content.size()) + '\0');
        digest.addData(file.content);
        // A dash stands for a time that was not set, which keeps it apart from the epoch, written
        // as 0.
        digest.addData(file.accessTime.isValid() ? QByteArray::number(file.accessTime.toMSecsSinceEpoch())
                                                 : QByteArray("-"));
    }
    digest.addData(arguments.join(QLatin1Char('\n')).toUtf8() + '\0');
    digest.addData(streamed ? "streamed" : "file");
    return QString::fromLatin1(digest.result().toHex().left(32));
}

namespace {

QString programKey(const QByteArray &source, const QByteArray &blob)
{
    QCryptographicHash digest(QCryptographicHash::Sha256);
    digest.addData(source + '\0' + QByteArray::number(blob.size()) + '\0');
    digest.addData(blob);
    // The prefix keeps programs apart from packages in the one folder where both are recorded.
    return QStringLiteral("program-") + QString::fromLatin1(digest.result().toHex().left(32));
}

QByteArray runCompiler(const QByteArray &source, const QByteArray &blob)
{
    QTemporaryDir folder;
    QByteArray code = source;
    // The blob goes into the read-only data as it is, without a C text of its bytes to parse.
    if (!blob.isEmpty()) {
        if (!writeFile(folder.filePath(QStringLiteral("blob.bin")), blob))
            return {};
        // The assembler finds blob.bin by its relative name because cc runs in this folder. The
        // source can reach the bytes through the global symbol blob; .previous returns to the
        // section that was current before.
        code += "__asm__(\".section .rodata\\n.globl blob\\nblob:\\n.incbin \\\"blob.bin\\\"\\n.previous\");\n";
    }
    if (!writeFile(folder.filePath(QStringLiteral("program.c")), code))
        return {};
    QProcess compiler;
    compiler.setWorkingDirectory(folder.path());
    compiler.start(QStringLiteral("cc"), { QStringLiteral("-O0"), QStringLiteral("-o"), QStringLiteral("program"),
                                           QStringLiteral("program.c") });
    // waitForFinished() also returns false when cc could not be started, so a machine without a
    // compiler ends here with an empty result.
    if (!compiler.waitForFinished(120000) || compiler.exitStatus() != QProcess::NormalExit || compiler.exitCode() != 0) {
        qWarning("cc failed: %s", compiler.readAllStandardError().left(2000).constData());
        return {};
    }
    return readFile(folder.filePath(QStringLiteral("program")));
}

QByteArray runZip(const PackageFiles &files, const QStringList &arguments, bool streamed)
{
    QTemporaryDir folder;
    // The seconds are even because the DOS time of a zip entry counts in steps of two seconds.
    const QDateTime modified(QDate(2024, 1, 2), QTime(3, 4, 6));
    QStringList names;
    for (const PackageFile &file : files) {
        const QString path = folder.filePath(file.name);
        // A name may hold folders, as data/file0.bin does, and they must exist before the file is
        // opened.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        // Written out before the time is set: a small file's bytes would otherwise wait in
        // the buffer until it closes, and that write would set the time to now (a package
        // made a second later would then have other times than the one before it).
        if (!out.open(QIODevice::WriteOnly) || out.write(file.content) != file.content.size() || !out.flush())
            return {};
        out.setFileTime(modified, QFileDevice::FileModificationTime);
        if (file.accessTime.isValid())
            out.setFileTime(file.accessTime, QFileDevice::FileAccessTime);
        names.append(file.name);
    }

    QProcess zip;
    zip.setWorkingDirectory(folder.path());
    // With "-" as its output zip writes the archive to its standard output, which is a pipe here.
    // The "--" further on ends the options, so a file name that starts with a dash is still taken
    // as a name.
    const QString output = streamed ? QStringLiteral("-") : folder.filePath(QStringLiteral("package.zip"));
    zip.start(QStringLiteral("zip"), QStringList{ QStringLiteral("-q") } + arguments + QStringList{ output }
                      + QStringList{ QStringLiteral("--") } + names);
    if (!zip.waitForFinished(60000) || zip.exitStatus() != QProcess::NormalExit || zip.exitCode() != 0)
        return {};
    if (streamed)
        return zip.readAllStandardOutput();
    QFile package(output);
    return package.open(QIODevice::ReadOnly) ? package.readAll() : QByteArray();
}

} // namespace

#ifdef TOLVA_RECORDED_PACKAGES
// The function that would make the archive is left unnamed because it is not called here. Compiled
// programs are looked up with the same .zip ending, as they were recorded.
QByteArray madeOnTheBuildMachine(const QString &key, const std::function<QByteArray()> &)
{
    QFile package(QStringLiteral(TOLVA_RECORDED_PACKAGES) + QLatin1Char('/') + key + QStringLiteral(".zip"));
    if (!package.open(QIODevice::ReadOnly)) {
        qWarning("No package made on the build machine: %s", qPrintable(package.fileName()));
        return {};
    }
    return package.readAll();
}

bool readsRecordedPackages()
{
    return true;
}
#else
QByteArray madeOnTheBuildMachine(const QString &key, const std::function<QByteArray()> &make)
{
    const QByteArray package = make();
    const QString recordFolder = qEnvironmentVariable("TOLVA_RECORD_PACKAGES");
    // A failed make() leaves no record behind. A record that cannot be written ends the program,
    // so that the gap shows here and not later as a missing package under wine.
    if (!package.isEmpty() && !recordFolder.isEmpty()) {
        QDir().mkpath(recordFolder);
        QFile record(recordFolder + QLatin1Char('/') + key + QStringLiteral(".zip"));
        if (!record.open(QIODevice::WriteOnly) || record.write(package) != package.size())
            qFatal("cannot record the package %s", qPrintable(record.fileName()));
    }
    return package;
}

bool readsRecordedPackages()
{
    return false;
}
#endif

QByteArray makePackage(const PackageFiles &files, const QStringList &arguments, bool streamed)
{
    return madeOnTheBuildMachine(packageKey(files, arguments, streamed),
                                 [&] { return runZip(files, arguments, streamed); });
}

QByteArray compileProgram(const QByteArray &source, const QByteArray &blob)
{
    return madeOnTheBuildMachine(programKey(source, blob), [&] { return runCompiler(source, blob); });
}

// Writes a C program of many small functions that differ in their constants. Release 2 and later
// add one function and change one constant, which gives two builds that are alike in most of their
// code.
QByteArray programSource(int functions, int release)
{
    QByteArray source = "#include <stdio.h>\n";
    if (release > 1)
        source += "int added(int x) { return x * 7 + 3; }\n";
    QByteArray table = "int (*const table[])(int) = {";
    for (int i = 0; i < functions; ++i) {
        const QByteArray n = QByteArray::number(i);
        // Multiplying wraps at 32 bits and spreads the constants over 0 to 999: f1 gets 761 and f5
        // gets 917, or 918 from release 2 on. With five functions or fewer there is no f5, and
        // only the added function differs.
        const QByteArray k = QByteArray::number(quint32(i) * 2654435761u % 1000 + (release > 1 && i == 5 ? 1 : 0));
        source += "int f" + n + "(int x) { int y = x * " + k + " + " + n + "; for (int j = 0; j < (x & 7); ++j) { y ^= (y << 1) + j * "
                + k + "; y += y >> 3; } switch (y & 3) { case 0: y += " + k + "; break; case 1: y -= " + n
                + "; break; default: y *= 3; } return y > " + k + " ? y - " + n + " : y + " + k + "; }\n";
        // main() calls the functions through this table, so each one has to be in it to be part of
        // the sum.
        table += (i ? ", f" : " f") + n;
    }
    source += table + " };\n";
    source += "int main(int argc, char **argv) { (void)argv; int s = 0; for (unsigned i = 0; i < sizeof table / sizeof *table; ++i) "
              "s += table[i](argc + (int)i); ";
    if (release > 1)
        source += "s += added(argc); ";
    source += "printf(\"%d\\n\", s); return 0; }\n";
    return source;
}

PackageFiles withReplaced(PackageFiles files, const QString &name, const QByteArray &content)
{
    // The list is a copy, so the caller's stays as it was. Replaced files keep their place, and a
    // name that is not found changes nothing.
    for (PackageFile &file : files) {
        if (file.name == name)
            file.content = content;
    }
    return files;
}

PackageFiles without(PackageFiles files, const QString &name)
{
    // remove_if() keeps the order of the remaining files, and with it the order of the entries in
    // the package.
    files.erase(std::remove_if(files.begin(), files.end(), [&name](const PackageFile &file) { return file.name == name; }),
                files.end());
    return files;
}

} // namespace PackageFixture
