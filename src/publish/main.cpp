// tolva-publish: the vendor's command. Turns an installation folder into a release the updater
// fetches, signs the current release again with a new expiry (refresh), and writes the key lists
// that name the release keys (keys).
#include "keylistpublisher.h"
#include "packagenames.h"
#include "publisher.h"
#include "releasestatement.h"
#include "signaturerefresher.h"
#include "terminal.h"

#include "verify/trustedcomment.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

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

void printLeftOut(const QVector<SourceFolder::LeftOut> &leftOut)
{
    QString text;
    for (const SourceFolder::LeftOut &item : leftOut)
        text += QStringLiteral("left out (%1): %2\n").arg(item.reason, item.path);
    print(stdout, text);
}

// Entry by entry, those that cost the most first: where an update's bytes go.
QString entryCostLines(const UpdateCost &cost)
{
    QVector<UpdateCost::EntryCost> fetched;
    for (const UpdateCost::EntryCost &entry : cost.entryCosts) {
        if (entry.fetched > 0 || entry.fetchedPerEntry > 0)
            fetched.append(entry);
    }
    std::stable_sort(fetched.begin(), fetched.end(), [](const UpdateCost::EntryCost &a, const UpdateCost::EntryCost &b) {
        return std::make_pair(a.fetched, a.fetchedPerEntry) > std::make_pair(b.fetched, b.fetchedPerEntry);
    });
    QString text = QStringLiteral("Entry by entry, the most fetched first: bytes with the index, without it, "
                                  "and the entry's bytes in the package\n");
    for (const UpdateCost::EntryCost &entry : qAsConst(fetched)) {
        text += QStringLiteral("%1 %2 %3  %4\n")
                        .arg(entry.fetched, 12)
                        .arg(entry.fetchedPerEntry, 12)
                        .arg(entry.size, 12)
                        .arg(PackageNames::printable(entry.name));
    }
    text += QStringLiteral("%1 of %2 entries fetch nothing: they are copied from the previous package\n")
                    .arg(cost.entryCosts.size() - fetched.size())
                    .arg(cost.entryCosts.size());
    return text;
}

void printSummary(const Publisher &publisher, const QString &outFolder, const QString &previous, bool verbose,
                  const std::optional<ReleaseVersion> &version)
{
    QString signing;
    if (publisher.signedPackage()) {
        signing = version ? QStringLiteral(", signed: version %1, timestamp %2").arg(QString::fromLatin1(version->text()))
                          : QStringLiteral(", signed: timestamp %1");
        signing = signing.arg(publisher.signedTimestamp());
    }
    QString text = QStringLiteral("%1/%2: %3 bytes, %4 files and folders, %5 of them in %6 chunks%7\n")
                           .arg(outFolder, QLatin1String(Publisher::PackageName))
                           .arg(publisher.packageSize())
                           .arg(publisher.entryCount())
                           .arg(publisher.chunkedEntryCount())
                           .arg(publisher.chunkCount())
                           .arg(signing);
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
        if (verbose)
            text += entryCostLines(*cost);
    }
    print(stdout, text);
}


int fail(PublishStatus status, QString message)
{
    if (status == PublishStatus::KeyError && message.contains(QLatin1String("none was given")))
        message += QStringLiteral(" (set %1, or run on a terminal)").arg(QLatin1String(PasswordVariable));
    print(stderr, QStringLiteral("tolva-publish: %1\n").arg(message));
    return int(status);
}

int usageError(const QString &message)
{
    return fail(PublishStatus::UsageError, message);
}

QString helpEpilogue()
{
    return QStringLiteral(
            "\nExit codes: 0 done, 1 other failure, 2 wrong arguments, 3 FOLDER or a file in it cannot be "
            "read, 4 OUT_FOLDER cannot be written, 5 a secret key cannot be used (a wrong password among "
            "others), 6 the previous release cannot be read, 7 what OUT_FOLDER holds forbids it (an "
            "unsigned or unproven release to refresh, a key list of the same or a higher version), 8 the "
            "version is not above that of the release in OUT_FOLDER or the previous one, 9 OUT_FOLDER "
            "holds a release (give a higher --version, or --replace), 10 OUT_FOLDER lies inside FOLDER or "
            "is reached from it, 11 a program the updater installs is missing from FOLDER, 12 names a "
            "package cannot carry, 13 links out of FOLDER (--follow-links), 14 a secret key file that "
            "other users may read or write.\n"
            "The password of a protected key comes from the environment variable %1, else from the "
            "terminal.\n").arg(QLatin1String(PasswordVariable));
}

// Parses the command's arguments; on a wrong one, or --help, returns the exit code.
std::optional<int> parseArguments(QCommandLineParser &parser, const QStringList &arguments, int positionals,
                                  const QString &expected)
{
    parser.addHelpOption();
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        print(stdout, parser.helpText() + helpEpilogue());
        return 0;
    }
    if (parser.positionalArguments().size() != positionals)
        return usageError(QStringLiteral("expected %1\n%2").arg(expected, parser.helpText()));
    return std::nullopt;
}

// What the signatures are to state beside the signing time, as the options give it.
struct StatementOptions
{
    QCommandLineOption expiresIn{ QStringLiteral("expires-in"),
                                  QStringLiteral("the signatures expire this long after signing: a number and "
                                                 "s, m, h or d (30d)"),
                                  QStringLiteral("LIFETIME") };
    QCommandLineOption product{ QStringLiteral("product"),
                                QStringLiteral("the product the release belongs to (letters, digits, . _ + -)"),
                                QStringLiteral("ID") };
    QCommandLineOption channel{ QStringLiteral("channel"),
                                QStringLiteral("the channel it is published on (letters, digits, . _ + -)"),
                                QStringLiteral("NAME") };

    void addTo(QCommandLineParser &parser) const { parser.addOptions({ expiresIn, product, channel }); }

    // The lifetime in seconds, nothing when not given; a usage error's message when wrong.
    std::optional<qint64> lifetime(const QCommandLineParser &parser, QString *error) const
    {
        if (!parser.isSet(expiresIn))
            return std::nullopt;
        return ReleaseStatement::parseLifetime(parser.value(expiresIn), error);
    }
    static std::optional<QByteArray> name(const QCommandLineParser &parser, const QCommandLineOption &option)
    {
        return parser.isSet(option) ? std::optional<QByteArray>(parser.value(option).toUtf8()) : std::nullopt;
    }
};

QString date(qint64 unixTime)
{
    return QDateTime::fromSecsSinceEpoch(unixTime, Qt::UTC).toString(Qt::ISODate);
}

int publish(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Writes OUT_FOLDER/Tolva.zip and its chunk index OUT_FOLDER/Tolva.zip.index from the "
            "installation in FOLDER: the same folder always gives the same bytes.\n"
            "  tolva-publish refresh OUT_FOLDER ...  signs the release in OUT_FOLDER again with a new expiry\n"
            "  tolva-publish keys OUT_FOLDER ...     writes and signs a key list\n"
            "(a FOLDER named refresh or keys is given as ./refresh or ./keys)."));
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("the installation to publish"));
    parser.addPositionalArgument(QStringLiteral("OUT_FOLDER"), QStringLiteral("where the release is written"));
    const QCommandLineOption secretKey(QStringLiteral("secret-key"),
            QStringLiteral("sign the package and the index with this minisign secret key"), QStringLiteral("FILE"));
    const QCommandLineOption previous(QStringLiteral("previous"),
            QStringLiteral("print what updating from the release in OLD_OUT_FOLDER costs a player"),
            QStringLiteral("OLD_OUT_FOLDER"));
    const QCommandLineOption version(QStringLiteral("version"),
            QStringLiteral("the release's version, above that of the release in OUT_FOLDER (1.4.2)"), QStringLiteral("X.Y.Z"));
    const QCommandLineOption replace(QStringLiteral("replace"),
            QStringLiteral("replace the release in OUT_FOLDER although this one's version is not above it"));
    const QCommandLineOption exclude(QStringLiteral("exclude"),
            QStringLiteral("leave out what this shell pattern names (a name at any depth, or a path with a slash); repeat for more"),
            QStringLiteral("PATTERN"));
    const QCommandLineOption versionControl(QStringLiteral("include-version-control"),
            QStringLiteral("publish the folders of version control (.git, .svn, .hg...) too"));
    const QCommandLineOption followLinks(QStringLiteral("follow-links"),
            QStringLiteral("publish what links out of FOLDER lead to instead of refusing them"));
    const QCommandLineOption verbose(QStringLiteral("verbose"),
            QStringLiteral("with --previous, print the cost entry by entry, the most fetched first"));
    parser.addOption(secretKey);
    parser.addOption(previous);
    parser.addOptions({ version, replace, exclude, versionControl, followLinks, verbose });
    const StatementOptions statement;
    statement.addTo(parser);
    if (const std::optional<int> exit = parseArguments(parser, arguments, 2, QStringLiteral("FOLDER and OUT_FOLDER")))
        return *exit;

    Publisher::Options options;
    options.folder = parser.positionalArguments().at(0);
    options.outFolder = parser.positionalArguments().at(1);
    options.secretKeyFile = parser.value(secretKey);
    options.previousFolder = parser.value(previous);
    options.password = [file = options.secretKeyFile] { return askPassword(file); };
    QString error;
    options.expiresIn = statement.lifetime(parser, &error);
    if (!error.isEmpty())
        return usageError(error);
    options.product = StatementOptions::name(parser, statement.product);
    options.channel = StatementOptions::name(parser, statement.channel);
    if (parser.isSet(version)) {
        options.version = ReleaseStatement::parseVersion(parser.value(version), &error);
        if (!options.version)
            return usageError(error);
    }
    options.replace = parser.isSet(replace);
    options.excludes = parser.values(exclude);
    options.excludeVersionControl = !parser.isSet(versionControl);
    options.followLinks = parser.isSet(followLinks);
    if (parser.isSet(verbose) && options.previousFolder.isEmpty())
        return usageError(QStringLiteral("--verbose tells the cost of an update: it needs --previous"));

    Publisher publisher(options);
    ProgressLine line;
    publisher.setProgress([&line](Publisher::Phase phase, qint64 done, qint64 total) { line.show(phase, done, total); });
    const Publisher::Status status = publisher.run();
    line.clear();
    printLeftOut(publisher.leftOut());
    if (status != Publisher::Status::Published)
        return fail(status, publisher.errorString());
    printSummary(publisher, options.outFolder, options.previousFolder, parser.isSet(verbose), options.version);
    return 0;
}

int refresh(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Signs the release in OUT_FOLDER again with a new expiry, leaving Tolva.zip and its index as "
            "they are: the signed timestamp stays the package's, product and channel stay as signed "
            "unless given. The signature must prove the package (made by this key, or by a release key "
            "of OUT_FOLDER/Tolva.keys)."));
    parser.addPositionalArgument(QStringLiteral("refresh"), QStringLiteral("the command"));
    parser.addPositionalArgument(QStringLiteral("OUT_FOLDER"), QStringLiteral("the folder of the release"));
    const QCommandLineOption secretKey(QStringLiteral("secret-key"), QStringLiteral("the release key to sign with"),
                                       QStringLiteral("FILE"));
    parser.addOption(secretKey);
    const StatementOptions statement;
    statement.addTo(parser);
    if (const std::optional<int> exit = parseArguments(parser, arguments, 2, QStringLiteral("refresh OUT_FOLDER")))
        return *exit;

    SignatureRefresher::Options options;
    options.outFolder = parser.positionalArguments().at(1);
    options.secretKeyFile = parser.value(secretKey);
    options.password = [file = options.secretKeyFile] { return askPassword(file); };
    QString error;
    options.expiresIn = statement.lifetime(parser, &error);
    if (!error.isEmpty())
        return usageError(error);
    options.product = StatementOptions::name(parser, statement.product);
    options.channel = StatementOptions::name(parser, statement.channel);

    SignatureRefresher refresher(options);
    const PublishStatus status = refresher.run();
    if (status != PublishStatus::Published)
        return fail(status, refresher.errorString());
    const QString version = refresher.version().isEmpty()
            ? QString() : QStringLiteral("version %1 and ").arg(QString::fromLatin1(refresher.version()));
    print(stdout, QStringLiteral("%1/%2%3 signed again: %4timestamp %5 kept, expires %6 (%7)\n")
                          .arg(options.outFolder, QLatin1String(Publisher::PackageName),
                               refresher.indexSigned() ? QStringLiteral(" and its index") : QString(), version)
                          .arg(refresher.timestamp())
                          .arg(refresher.expires())
                          .arg(date(refresher.expires())));
    return 0;
}

int keys(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Writes OUT_FOLDER/Tolva.keys, the list of the release keys valid now, and its signature by a "
            "root key, OUT_FOLDER/Tolva.keys.minisig. The version must be higher than that of a key list "
            "already in OUT_FOLDER."));
    parser.addPositionalArgument(QStringLiteral("keys"), QStringLiteral("the command"));
    parser.addPositionalArgument(QStringLiteral("OUT_FOLDER"), QStringLiteral("where the key list is written"));
    const QCommandLineOption rootKey(QStringLiteral("root-key"), QStringLiteral("the root key's secret key file"),
                                     QStringLiteral("FILE"));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("the list's version, higher than the last"),
                                     QStringLiteral("N"));
    const QCommandLineOption release(QStringLiteral("release-key"),
            QStringLiteral("a key that may sign releases: its public key line (RW...) or .pub file; repeat for more"),
            QStringLiteral("KEY"));
    const QCommandLineOption revoke(QStringLiteral("revoke"),
            QStringLiteral("a key that must no longer be trusted, given the same way; repeat for more"),
            QStringLiteral("KEY"));
    const QCommandLineOption floor(QStringLiteral("lower-timestamp-floor"),
            QStringLiteral("take releases signed from this Unix time on again, although a stolen key signed a later one"),
            QStringLiteral("TIME"));
    parser.addOptions({ rootKey, version, release, revoke, floor });
    if (const std::optional<int> exit = parseArguments(parser, arguments, 2, QStringLiteral("keys OUT_FOLDER")))
        return *exit;

    KeyListPublisher::Options options;
    options.outFolder = parser.positionalArguments().at(1);
    options.rootKeyFile = parser.value(rootKey);
    options.password = [file = options.rootKeyFile] { return askPassword(file); };
    if (parser.isSet(version)) {
        const std::optional<qint64> number = TrustedComment::parseTime(parser.value(version).toLatin1());
        if (!number || *number < 1)
            return usageError(QStringLiteral("the version '%1' is not a whole number from 1 on").arg(parser.value(version).left(40)));
        options.version = *number;
    }
    options.releaseKeys = parser.values(release);
    options.revokedKeys = parser.values(revoke);
    if (parser.isSet(floor)) {
        options.timestampFloor = TrustedComment::parseTime(parser.value(floor).toLatin1());
        if (!options.timestampFloor)
            return usageError(QStringLiteral("the timestamp floor '%1' is not a Unix time").arg(parser.value(floor).left(40)));
    }

    KeyListPublisher publisher(options);
    const PublishStatus status = publisher.run();
    if (status != PublishStatus::Published)
        return fail(status, publisher.errorString());
    print(stdout, QStringLiteral("%1/%2: version %3, %4 release keys, %5 revoked, signed by the root key\n")
                          .arg(options.outFolder, QLatin1String(KeyListPublisher::KeyListName))
                          .arg(options.version)
                          .arg(options.releaseKeys.size())
                          .arg(options.revokedKeys.size()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolva-publish"));

    const QStringList arguments = QCoreApplication::arguments();
    const QString command = arguments.value(1);
    if (command == QLatin1String("refresh"))
        return refresh(arguments);
    if (command == QLatin1String("keys"))
        return keys(arguments);
    return publish(arguments);
}
