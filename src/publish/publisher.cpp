#include "publisher.h"

#include "canonicalpath.h"
#include "packagewriter.h"
#include "publishedrelease.h"
#include "releasekeys.h"
#include "releasestatement.h"
#include "secretkeyfile.h"
#include "stagingfolder.h"

#include "install/installedprograms.h"

#include "verify/minisignsigner.h"
#include "verify/packagehasher.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

constexpr qint64 HashReadSize = 1024 * 1024;

ChunkIndex::PackageHash packageHashOf(const QString &path)
{
    ChunkIndex::PackageHash hash {};
    const QByteArray bytes = PackageHasher::hashFile(path);
    if (bytes.size() == int(hash.size()))
        std::copy(bytes.cbegin(), bytes.cend(), hash.begin());
    return hash;
}

QString versionText(const ReleaseVersion &version)
{
    return QString::fromLatin1(version.text());
}

} // namespace

Publisher::Publisher(Options options)
    : options(std::move(options))
{
    if (!this->options.clock)
        this->options.clock = &QDateTime::currentSecsSinceEpoch;
}

Publisher::Status Publisher::fail(Status status, const QString &reason)
{
    error = reason;
    return status;
}

Publisher::Status Publisher::refuse(Status status, const QString &headline, const QStringList &paths)
{
    error = headline;
    for (const QString &path : paths)
        error += QStringLiteral("\n  ") + path;
    return status;
}

// What the signatures are to state is checked before anything is read or written.
Publisher::Status Publisher::checkOptions()
{
    if (options.folder.isEmpty() || options.outFolder.isEmpty())
        return fail(Status::UsageError, QStringLiteral("both FOLDER and OUT_FOLDER are needed"));
    const bool stated = options.version || options.expiresIn || options.product || options.channel;
    if (stated && options.secretKeyFile.isEmpty())
        return fail(Status::UsageError, QStringLiteral("--version, --expires-in, --product and --channel need --secret-key"));
    const QString problem = ReleaseStatement::requestProblem(options.expiresIn, options.product, options.channel);
    if (!problem.isEmpty())
        return fail(Status::UsageError, problem);
    QString why;
    exclusions = Exclusions::make(options.excludes, options.excludeVersionControl, &why);
    if (!exclusions)
        return fail(Status::UsageError, why);
    return Status::Published;
}

// FOLDER must be one; OUT_FOLDER must lie outside it however it is named, or the next
// release would pack this one.
Publisher::Status Publisher::checkFolders()
{
    if (!QFileInfo(options.folder).isDir()) {
        return fail(Status::SourceError, QFileInfo::exists(options.folder)
                            ? QStringLiteral("%1 is not a folder").arg(options.folder)
                            : QStringLiteral("the folder %1 does not exist").arg(options.folder));
    }
    const QString folder = QFileInfo(options.folder).canonicalFilePath();
    canonicalOutFolder = CanonicalPath::of(options.outFolder);
    if (CanonicalPath::isWithin(canonicalOutFolder, folder))
        return fail(Status::OutputInsideSource,
                    QStringLiteral("OUT_FOLDER %1 lies inside FOLDER %2 (as %3): every release would pack the one "
                                   "before it; write it elsewhere")
                            .arg(options.outFolder, options.folder, canonicalOutFolder));
    return Status::Published;
}

// A release in OUT_FOLDER is replaced only by a higher version, or when asked to; a version
// must be above that of every release players update from. An updater refuses a lower one.
Publisher::Status Publisher::checkReleases()
{
    QString why;
    const std::optional<PublishedRelease> there = PublishedRelease::read(options.outFolder, &why);
    if (!there && !options.replace)
        return fail(Status::ReleaseError, why + QStringLiteral(" (--replace overwrites it)"));
    std::optional<PublishedRelease> previous;
    if (!options.previousFolder.isEmpty()) {
        const QString previousPackage = options.previousFolder + '/' + PackageName;
        if (!QFileInfo(previousPackage).isFile())
            return fail(Status::PreviousError, QStringLiteral("there is no %1").arg(previousPackage));
        previous = PublishedRelease::read(options.previousFolder, &why);
        if (!previous)
            return fail(Status::PreviousError, why);
    }

    const auto notAbove = [this](const PublishedRelease &release) {
        if (!options.version || !release.version)
            return false;
        return options.replace ? *options.version < *release.version : *options.version <= *release.version;
    };
    for (const auto &[release, folder] : { std::pair(there, options.outFolder), std::pair(previous, options.previousFolder) }) {
        if (release && notAbove(*release))
            return fail(Status::VersionNotAbove,
                        QStringLiteral("version %1 is not above %2 in %3: players who have it would refuse this one; "
                                       "publish the content under a higher version")
                                .arg(versionText(*options.version), release->description(), folder));
    }
    // A version above the one there has been checked; any version is above none.
    if (there && there->present && !options.replace && !options.version) {
        const QString advice = there->version
                ? QStringLiteral("give a --version above %1, or --replace").arg(versionText(*there->version))
                : QStringLiteral("give --version, or --replace to overwrite it");
        return fail(Status::ReleaseInTheWay,
                    QStringLiteral("OUT_FOLDER %1 already holds %2: %3").arg(options.outFolder, there->description(), advice));
    }
    return Status::Published;
}

// What the folder holds must make a package every player's updater installs.
Publisher::Status Publisher::checkSource(const SourceFolder &source)
{
    if (source.items().isEmpty() && source.leftOut().isEmpty())
        return fail(Status::SourceError, QStringLiteral("the folder %1 is empty").arg(options.folder));
    if (!source.refusedNames().isEmpty())
        return refuse(Status::NameRefused,
                      QStringLiteral("names that cannot go into a package: each must unpack to a file of its own "
                                     "on every player's machine, Windows too; rename them, or leave them out with --exclude:"),
                      source.refusedNames());
    if (!source.linksOut().isEmpty())
        return refuse(Status::LinkOutside,
                      QStringLiteral("links that lead out of %1: what they lead to would be published; remove them, "
                                     "or give --follow-links to publish it:")
                              .arg(options.folder),
                      source.linksOut());
    if (!source.linksToOutFolder().isEmpty())
        return refuse(Status::OutputInsideSource,
                      QStringLiteral("%1 reaches OUT_FOLDER %2: every release would pack the one before it:")
                              .arg(options.folder, options.outFolder),
                      source.linksToOutFolder());
    QStringList missing;
    for (const InstalledPrograms::Program &program : InstalledPrograms::all()) {
        const bool there = std::any_of(source.items().cbegin(), source.items().cend(), [&](const SourceFolder::Item &item) {
            return !item.folder && item.name == program.fileName.toUtf8();
        });
        if (!there)
            missing += program.fileName;
    }
    if (!missing.isEmpty()) {
        QStringList programs;
        for (const InstalledPrograms::Program &program : InstalledPrograms::all())
            programs += program.fileName;
        return refuse(Status::ProgramMissing,
                      QStringLiteral("%1 lacks programs the updater installs and links on the desktop (all of %2, "
                                     "at the top of the folder); every player's updater would refuse the package:")
                              .arg(options.folder, programs.join(QStringLiteral(", "))),
                      missing);
    }
    return Status::Published;
}

// The key first of what is written: a wrong password should not wait for the whole package.
Publisher::Status Publisher::readKey(std::optional<MinisignSecretKey> *key)
{
    if (options.secretKeyFile.isEmpty())
        return Status::Published;
    QString why;
    if (const Status status = SecretKeyFile::read(options.secretKeyFile, options.password, key, &why);
        status != Status::Published)
        return fail(status, why);
    const std::optional<KeyList> keyList = ReleaseKeys::read(options.outFolder, &why);
    if (!why.isEmpty())
        return fail(Status::ReleaseError, why);
    if (keyList && !(why = ReleaseKeys::signerProblem(*keyList, (*key)->keyId(), options.outFolder)).isEmpty())
        return fail(Status::ReleaseError, why);
    return Status::Published;
}

Publisher::Status Publisher::run()
{
    for (const auto check : { &Publisher::checkOptions, &Publisher::checkFolders, &Publisher::checkReleases }) {
        if (const Status status = (this->*check)(); status != Status::Published)
            return status;
    }

    QString why;
    SourceFolder::Options scan;
    scan.exclusions = *exclusions;
    scan.followLinksOut = options.followLinks;
    scan.canonicalOutFolder = QFileInfo::exists(options.outFolder) ? canonicalOutFolder : QString();
    const std::optional<SourceFolder> source = SourceFolder::scan(options.folder, scan, &why);
    if (!source)
        return fail(Status::SourceError, why);
    excluded = source->leftOut();
    if (const Status status = checkSource(*source); status != Status::Published)
        return status;

    std::optional<MinisignSecretKey> key;
    if (const Status status = readKey(&key); status != Status::Published)
        return status;

    const std::optional<StagingFolder> staging = StagingFolder::create(options.outFolder, &why);
    if (!staging)
        return fail(Status::OutputError, why);
    return publishInto(*staging, *source, key);
}

Publisher::Status Publisher::publishInto(const StagingFolder &staging, const SourceFolder &source,
                                         const std::optional<MinisignSecretKey> &key)
{
    QString why;

    // The package.
    const QString packagePath = staging.filePath(PackageName);
    QFile package(packagePath);
    if (!package.open(QIODevice::ReadWrite | QIODevice::Truncate))
        return fail(Status::OutputError, QStringLiteral("cannot write %1: %2").arg(packagePath, package.errorString()));
    PackageWriter writer(package);
    const qint64 total = source.totalSize();
    if (progress)
        writer.setProgress([this, total](qint64 done) { progress(Phase::Packing, done, total); });
    for (const SourceFolder::Item &item : source.items()) {
        const bool written = item.folder ? writer.addFolder(item.name)
                                         : writer.addFile(item.name, item.path, item.executable);
        if (!written)
            return fail(writer.sourceFailed() ? Status::SourceError : Status::OutputError, writer.errorString());
    }
    if (!writer.finish())
        return fail(Status::OutputError, writer.errorString());

    // Its hashes, in one more read: the whole (what its signature covers) and its directory.
    ChunkIndex index;
    index.packageSize = package.size();
    index.directoryOffset = writer.directoryOffset();
    index.entries = writer.chunkedEntries();
    PackageHasher hasher;
    if (!package.seek(0))
        return fail(Status::OutputError, QStringLiteral("cannot read back %1").arg(packagePath));
    QByteArray tail;
    for (qint64 at = 0; at < index.packageSize;) {
        const QByteArray block = package.read(HashReadSize);
        if (block.isEmpty())
            return fail(Status::OutputError, QStringLiteral("cannot read back %1: %2").arg(packagePath, package.errorString()));
        hasher.addData(block);
        if (at + block.size() > index.directoryOffset)
            tail += block.mid(int(qMax<qint64>(0, index.directoryOffset - at)));
        at += block.size();
        if (progress)
            progress(Phase::Hashing, at, index.packageSize);
    }
    const QByteArray packageHash = hasher.result();
    std::copy(packageHash.cbegin(), packageHash.cend(), index.packageHash.begin());
    index.directoryHash = ChunkIndex::hash(tail);
    package.close();

    const QString indexPath = staging.filePath(IndexName);
    const QByteArray indexBytes = index.serialize();
    if (!staging.write(IndexName, indexBytes, &why))
        return fail(Status::OutputError, why);

    writtenSize = index.packageSize;
    entries = source.items().size();
    chunkedEntries = index.entries.size();
    chunks = index.chunkCount();

    QStringList names = { IndexName, PackageName };
    if (key) {
        ReleaseStatement statement;
        statement.timestamp = options.clock();
        statement.version = options.version;
        if (options.expiresIn)
            statement.expires = statement.timestamp + *options.expiresIn;
        statement.product = options.product.value_or(QByteArray());
        statement.channel = options.channel.value_or(QByteArray());
        const QByteArray comment = statement.trustedComment();
        const MinisignSigner signer(*key);
        const QByteArray packageSignature = signer.signHash(packageHash, comment);
        const std::optional<QByteArray> indexSignature = signer.signFile(indexPath, comment, &why);
        if (packageSignature.isEmpty() || !indexSignature)
            return fail(Status::Failed, QStringLiteral("cannot sign: the trusted comment must be one line"));
        if (!staging.write(PackageName + QString(SignatureSuffix), packageSignature, &why)
                || !staging.write(IndexName + QString(SignatureSuffix), *indexSignature, &why))
            return fail(Status::OutputError, why);
        names = QStringList{ IndexName + QString(SignatureSuffix), IndexName,
                             PackageName + QString(SignatureSuffix), PackageName };
        isSigned = true;
        signingTime = statement.timestamp;
    }

    if (!options.previousFolder.isEmpty()) {
        if (progress)
            progress(Phase::Comparing, 0, 0);
        const QString previousPackage = options.previousFolder + '/' + PackageName;
        const QString previousIndexPath = options.previousFolder + '/' + IndexName;
        std::optional<ChunkIndex> previousIndex;
        if (QFileInfo::exists(previousIndexPath)) {
            previousIndex = ChunkIndex::readFile(previousIndexPath, &why);
            if (!previousIndex)
                return fail(Status::PreviousError, QStringLiteral("%1: %2").arg(previousIndexPath, why));
            if (previousIndex->packageSize != QFileInfo(previousPackage).size()
                    || previousIndex->packageHash != packageHashOf(previousPackage))
                return fail(Status::PreviousError, QStringLiteral("%1 is not the index of %2").arg(previousIndexPath, previousPackage));
        }
        updateCost = UpdateCost::estimate(previousPackage, previousIndex, packagePath, index,
                                          indexBytes.size(), &why);
        if (!updateCost)
            return fail(Status::PreviousError, why);
    }

    return moveIntoPlace(staging, names);
}

// Renames the finished files over those of an earlier run, the index before the package and
// each signature before what it signs; then removes signatures an unsigned run leaves stale.
Publisher::Status Publisher::moveIntoPlace(const StagingFolder &staging, const QStringList &names)
{
    QString why;
    if (!staging.moveIntoPlace(names, &why))
        return fail(Status::OutputError, why);
    if (!isSigned) {
        for (const char *name : { PackageName, IndexName }) {
            const QString stale = options.outFolder + '/' + name + SignatureSuffix;
            if (QFileInfo::exists(stale) && !QFile::remove(stale))
                return fail(Status::OutputError, QStringLiteral("cannot remove the stale signature %1").arg(stale));
        }
    }
    return Status::Published;
}
