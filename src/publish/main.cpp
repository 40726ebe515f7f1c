// tolva-publish FOLDER OUT_FOLDER [options]: the vendor's command that turns an installation
// folder into a release the updater fetches.
#include "publisher.h"
#include "terminal.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

namespace {

constexpr const char *PasswordVariable = "TOLVA_PUBLISH_PASSWORD";

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1e6, 'f', 1);
}

QString percent(qint64 part, qint64 whole)
{
    return QString::number(whole > 0 ? 100.0 * double(part) / double(whole) : 0.0, 'f', 1);
}

void print(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// Reads the password of a protected key from the environment, else from the terminal.
std::optional<QByteArray> askPassword(const QString &keyFile)
{
    if (qEnvironmentVariableIsSet(PasswordVariable)) {
#ifdef Q_OS_WIN
        // The environment holds characters there; their bytes in the ANSI code page would lose
        // whatever it cannot show. minisign derives the key from the password's UTF-8.
        return qEnvironmentVariable(PasswordVariable).toUtf8();
#else
        return qgetenv(PasswordVariable);
#endif
    }
    if (!Terminal::isInteractive())
        return std::nullopt;
    return Terminal::readPassword(QStringLiteral("Password for %1: ").arg(keyFile));
}

// One line on the terminal, redrawn in place a few times a second.
class ProgressLine
{
public:
    ProgressLine() : enabled(Terminal::isProgressShown()) { timer.start(); }
    ~ProgressLine() { clear(); }

    void show(Publisher::Phase phase, qint64 done, qint64 total)
    {
        if (!enabled || (timer.elapsed() < 100 && done < total))
            return;
        timer.restart();
        const char *what = phase == Publisher::Phase::Packing ? "Packing"
                : phase == Publisher::Phase::Hashing         ? "Hashing"
                                                              : "Comparing with the previous release";
        QString line = QString::fromLatin1(what);
        if (total > 0)
            line += QStringLiteral(" %1% (%2/%3 MB)").arg(percent(done, total), megabytes(done), megabytes(total));
        print(stderr, QStringLiteral("\r%1\033[K").arg(line));
        shown = true;
    }
    void clear()
    {
        if (shown)
            print(stderr, QStringLiteral("\r\033[K"));
        shown = false;
    }

private:
    bool enabled;
    bool shown = false;
    QElapsedTimer timer;
};

void printSummary(const Publisher &publisher, const QString &outFolder, const QString &previous)
{
    QString text = QStringLiteral("%1/%2: %3 bytes, %4 files and folders, %5 of them in %6 chunks%7\n")
                           .arg(outFolder, QLatin1String(Publisher::PackageName))
                           .arg(publisher.packageSize())
                           .arg(publisher.entryCount())
                           .arg(publisher.chunkedEntryCount())
                           .arg(publisher.chunkCount())
                           .arg(publisher.signedPackage() ? QStringLiteral(", signed") : QString());
    if (const std::optional<UpdateCost> &cost = publisher.cost()) {
        text += QStringLiteral("Updating from %1 fetches %2 bytes (%3% of the package) in %4 requests;"
                               " without the index %5 bytes (%6%) in %7 requests\n")
                        .arg(previous)
                        .arg(cost->bytesFetched)
                        .arg(percent(cost->bytesFetched, cost->packageSize))
                        .arg(cost->requests)
                        .arg(cost->bytesFetchedPerEntry)
                        .arg(percent(cost->bytesFetchedPerEntry, cost->packageSize))
                        .arg(cost->requestsPerEntry);
    }
    print(stdout, text);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolva-publish"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Writes OUT_FOLDER/Tolva.zip and its chunk index OUT_FOLDER/Tolva.zip.index from the "
            "installation in FOLDER: the same folder always gives the same bytes.\n"
            "Exit codes: 0 published, 1 other failure, 2 wrong arguments, 3 FOLDER or a file in it "
            "cannot be read, 4 OUT_FOLDER cannot be written, 5 the secret key cannot be used "
            "(a wrong password among others), 6 the previous release cannot be read.\n"
            "The password of a protected key comes from the environment variable %1, else from "
            "the terminal.").arg(QLatin1String(PasswordVariable)));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("the installation to publish"));
    parser.addPositionalArgument(QStringLiteral("OUT_FOLDER"), QStringLiteral("where the release is written"));
    const QCommandLineOption secretKey(QStringLiteral("secret-key"),
            QStringLiteral("sign the package and the index with this minisign secret key"), QStringLiteral("FILE"));
    const QCommandLineOption previous(QStringLiteral("previous"),
            QStringLiteral("print what updating from the release in OLD_OUT_FOLDER costs a player"),
            QStringLiteral("OLD_OUT_FOLDER"));
    parser.addOption(secretKey);
    parser.addOption(previous);
    if (!parser.parse(QCoreApplication::arguments())) {
        print(stderr, QStringLiteral("tolva-publish: %1\n").arg(parser.errorText()));
        return int(Publisher::Status::UsageError);
    }
    if (parser.isSet(QStringLiteral("help"))) {
        print(stdout, parser.helpText());
        return 0;
    }
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2) {
        print(stderr, QStringLiteral("tolva-publish: expected FOLDER and OUT_FOLDER\n%1").arg(parser.helpText()));
        return int(Publisher::Status::UsageError);
    }

    Publisher::Options options;
    options.folder = arguments[0];
    options.outFolder = arguments[1];
    options.secretKeyFile = parser.value(secretKey);
    options.previousFolder = parser.value(previous);
    options.password = [file = options.secretKeyFile] { return askPassword(file); };
    Publisher publisher(options);
    ProgressLine line;
    publisher.setProgress([&line](Publisher::Phase phase, qint64 done, qint64 total) { line.show(phase, done, total); });

    const Publisher::Status status = publisher.run();
    line.clear();
    if (status != Publisher::Status::Published) {
        QString message = publisher.errorString();
        if (status == Publisher::Status::KeyError && message.contains(QLatin1String("none was given")))
            message += QStringLiteral(" (set %1, or run on a terminal)").arg(QLatin1String(PasswordVariable));
        print(stderr, QStringLiteral("tolva-publish: %1\n").arg(message));
        return int(status);
    }
    printSummary(publisher, options.outFolder, options.previousFolder);
    return 0;
}
