#include "publisher.h"

#include "deltawriter.h"
#include "packagewriter.h"
#include "releasekeys.h"
#include "releasestatement.h"
#include "sourcefolder.h"
#include "stagingfolder.h"

#include "verify/minisignsigner.h"
#include "verify/packagehasher.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace {

constexpr qint64 HashReadSize = 1024 * 1024;
// Frames of deltas compressed at once; each takes some 100 to 200 MB.
constexpr int MaximumDeltaThreads = 4;

ChunkIndex::PackageHash packageHashOf(const QString &path)
{
    ChunkIndex::PackageHash hash {};
    const QByteArray bytes = PackageHasher::hashFile(path);
    if (bytes.size() == int(hash.size()))
        std::copy(bytes.cbegin(), bytes.cend(), hash.begin());
    return hash;
}

// Whether inner is outer or lies below it.
bool isWithin(const QString &inner, const QString &outer)
{
    const QString a = QDir::cleanPath(QFileInfo(inner).absoluteFilePath());
    const QString b = QDir::cleanPath(QFileInfo(outer).absoluteFilePath());
    return a == b || a.startsWith(b + '/');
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

// What the signatures are to state is checked before anything is read or written.
Publisher::Status Publisher::checkOptions()
{
    if (options.folder.isEmpty() || options.outFolder.isEmpty())
        return fail(Status::UsageError, QStringLiteral("both FOLDER and OUT_FOLDER are needed"));
    const bool stated = options.expiresIn || options.product || options.channel;
    if (stated && options.secretKeyFile.isEmpty())
        return fail(Status::UsageError, QStringLiteral("--expires-in, --product and --channel need --secret-key"));
    const QString problem = ReleaseStatement::requestProblem(options.expiresIn, options.product, options.channel);
    if (!problem.isEmpty())
        return fail(Status::UsageError, problem);
    return Status::Published;
}

Publisher::Status Publisher::run()
{
    if (const Status status = checkOptions(); status != Status::Published)
        return status;
    if (!QFileInfo(options.folder).isDir()) {
        return fail(Status::SourceError, QFileInfo::exists(options.folder)
                            ? QStringLiteral("%1 is not a folder").arg(options.folder)
                            : QStringLiteral("the folder %1 does not exist").arg(options.folder));
    }
    // OUT_FOLDER may lie inside FOLDER (it is left out of the package), not be FOLDER itself.
    if (isWithin(options.folder, options.outFolder) && isWithin(options.outFolder, options.folder))
        return fail(Status::UsageError, QStringLiteral("OUT_FOLDER must be another folder than FOLDER"));

    // The key first: a wrong password should not wait for the whole package.
    std::optional<MinisignSecretKey> key;
    if (!options.secretKeyFile.isEmpty()) {
        QString why;
        key = MinisignSecretKey::readFile(options.secretKeyFile, options.password, &why);
        if (!key)
            return fail(Status::KeyError, QStringLiteral("secret key %1: %2").arg(options.secretKeyFile, why));
        const std::optional<KeyList> keyList = ReleaseKeys::read(options.outFolder, &why);
        if (!why.isEmpty())
            return fail(Status::ReleaseError, why);
        if (keyList && !(why = ReleaseKeys::signerProblem(*keyList, key->keyId(), options.outFolder)).isEmpty())
            return fail(Status::ReleaseError, why);
    }
    if (const Status status = checkPrevious(); status != Status::Published)
        return status;

    QString why;
    const std::optional<StagingFolder> staging = StagingFolder::create(options.outFolder, &why);
    if (!staging)
        return fail(Status::OutputError, why);
    return publishInto(*staging, key);
}

Publisher::Status Publisher::publishInto(const StagingFolder &staging, const std::optional<MinisignSecretKey> &key)
{
    QString why;
    const QString excluded = isWithin(options.outFolder, options.folder)
            ? QDir::cleanPath(QFileInfo(options.outFolder).absoluteFilePath()) : QString();
    const std::optional<SourceFolder> source = SourceFolder::scan(options.folder, excluded, &why);
    if (!source)
        return fail(Status::SourceError, why);
    if (source->items().isEmpty())
        return fail(Status::SourceError, QStringLiteral("the folder %1 is empty").arg(options.folder));

    // The package.
    const QString packagePath = staging.filePath(PackageName);
    QFile package(packagePath);
    if (!package.open(QIODevice::ReadWrite | QIODevice::Truncate))
        return fail(Status::OutputError, QStringLiteral("cannot write %1: %2").arg(packagePath, package.errorString()));
    PackageWriter writer(package);
    const qint64 total = source->totalSize();
    if (progress)
        writer.setProgress([this, total](qint64 done) { progress(Phase::Packing, done, total); });
    for (const SourceFolder::Item &item : source->items()) {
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
    entries = source->items().size();
    chunkedEntries = index.entries.size();
    chunks = index.chunkCount();

    QStringList names;
    if (const Status status = writeDeltas(staging, index, indexBytes.size(), &names); status != Status::Published)
        return status;
    const bool described = names.contains(DeltaIndexName);
    names += QStringList{ IndexName, PackageName };
    if (key) {
        ReleaseStatement statement;
        statement.timestamp = options.clock();
        if (options.expiresIn)
            statement.expires = statement.timestamp + *options.expiresIn;
        statement.product = options.product.value_or(QByteArray());
        statement.channel = options.channel.value_or(QByteArray());
        const QByteArray comment = statement.trustedComment();
        const MinisignSigner signer(*key);
        const QByteArray packageSignature = signer.signHash(packageHash, comment);
        const std::optional<QByteArray> indexSignature = signer.signFile(indexPath, comment, &why);
        const std::optional<QByteArray> deltaSignature = described
                ? signer.signFile(staging.filePath(DeltaIndexName), comment, &why) : std::optional<QByteArray>(QByteArray());
        if (packageSignature.isEmpty() || !indexSignature || !deltaSignature)
            return fail(Status::Failed, QStringLiteral("cannot sign: the trusted comment must be one line"));
        if (!staging.write(PackageName + QString(SignatureSuffix), packageSignature, &why)
                || !staging.write(IndexName + QString(SignatureSuffix), *indexSignature, &why)
                || (described && !staging.write(DeltaIndexName + QString(SignatureSuffix), *deltaSignature, &why)))
            return fail(Status::OutputError, why);
        // Each signature before what it signs.
        for (const char *name : { DeltaIndexName, IndexName, PackageName }) {
            if (names.contains(name))
                names.insert(names.indexOf(name), name + QString(SignatureSuffix));
        }
        isSigned = true;
    }
    return moveIntoPlace(staging, names);
}

// Both a missing release and one named twice are refused before anything is written.
Publisher::Status Publisher::checkPrevious()
{
    QStringList packages;
    for (const QString &folder : qAsConst(options.previousFolders)) {
        const QString previousPackage = folder + '/' + PackageName;
        if (!QFileInfo(previousPackage).isFile())
            return fail(Status::PreviousError, QStringLiteral("there is no %1").arg(previousPackage));
        const QString canonical = QFileInfo(previousPackage).canonicalFilePath();
        if (packages.contains(canonical))
            return fail(Status::UsageError, QStringLiteral("the release in %1 is given twice").arg(folder));
        packages += canonical;
    }
    return Status::Published;
}

// For each earlier release: the plan of its update, the deltas worth publishing, and what the
// update then costs. names gets the delta files and their description, in the order they go
// into place.
Publisher::Status Publisher::writeDeltas(const StagingFolder &staging, const ChunkIndex &index, qint64 indexSize,
                                         QStringList *names)
{
    QString why;
    const QString packagePath = staging.filePath(PackageName);
    std::vector<PlannedUpdate> updates;
    QVector<DeltaRelease> releases;
    for (const QString &folder : qAsConst(options.previousFolders)) {
        if (progress)
            progress(Phase::Comparing, 0, 0);
        const QString previousPackage = folder + '/' + PackageName;
        const QString previousIndexPath = folder + '/' + IndexName;
        std::optional<ChunkIndex> previousIndex;
        if (QFileInfo::exists(previousIndexPath)) {
            previousIndex = ChunkIndex::readFile(previousIndexPath, &why);
            if (!previousIndex)
                return fail(Status::PreviousError, QStringLiteral("%1: %2").arg(previousIndexPath, why));
            if (previousIndex->packageSize != QFileInfo(previousPackage).size()
                    || previousIndex->packageHash != packageHashOf(previousPackage))
                return fail(Status::PreviousError, QStringLiteral("%1 is not the index of %2").arg(previousIndexPath, previousPackage));
        }
        std::optional<PlannedUpdate> update = PlannedUpdate::make(previousPackage, previousIndex, packagePath, index, &why);
        if (!update)
            return fail(Status::PreviousError, why);

        DeltaWriter writer(*update, previousPackage, packagePath, PackageWriter::deflateParameters());
        writer.setThreads(qBound(1, QThread::idealThreadCount(), MaximumDeltaThreads));
        if (progress)
            writer.setProgress([this](qint64 done, qint64 total) { progress(Phase::Diffing, done, total); });
        std::optional<DeltaRelease> release = writer.write(packagePath, QFileInfo(packagePath).path(), &why);
        if (!release) {
            const Status status = why.contains(previousPackage)      ? Status::PreviousError
                    : why.startsWith(QLatin1String("cannot write")) ? Status::OutputError
                                                                    : Status::Failed;
            return fail(status, why);
        }
        for (const DeltaRelease &other : qAsConst(releases)) {
            if (other.previousDirectoryHash == release->previousDirectoryHash)
                return fail(Status::UsageError, QStringLiteral("the release in %1 is given twice").arg(folder));
        }
        releases.append(*release);
        updates.push_back(std::move(*update));
    }

    DeltaIndex description;
    description.packageSize = index.packageSize;
    description.packageHash = index.packageHash;
    description.directoryOffset = index.directoryOffset;
    description.directoryHash = index.directoryHash;
    for (const DeltaRelease &release : qAsConst(releases)) {
        if (release.entries.isEmpty())
            continue;
        description.releases.append(release);
        *names += PackageName + release.fileSuffix();
        deltas += release.entries.size();
    }
    description.sortReleases();
    deltaReleases = description.releases.size();
    QByteArray descriptionBytes;
    if (!description.releases.isEmpty()) {
        descriptionBytes = description.serialize();
        if (!staging.write(DeltaIndexName, descriptionBytes, &why))
            return fail(Status::OutputError, why);
        *names += DeltaIndexName;
    }
    for (size_t i = 0; i < updates.size(); ++i) {
        const DeltaRelease &release = releases[int(i)];
        updateCosts.append(UpdateCost::estimate(updates[i], indexSize, release.entries.isEmpty() ? nullptr : &release,
                                                descriptionBytes.size()));
    }
    return Status::Published;
}

// Renames the finished files over those of an earlier run, the delta files before their
// description, the description before the index, the index before the package and each
// signature before what it signs; then removes what an earlier run left that this one did not
// write: delta files of releases no longer given, a description, and signatures of an unsigned
// run.
Publisher::Status Publisher::moveIntoPlace(const StagingFolder &staging, const QStringList &names)
{
    QString why;
    if (!staging.moveIntoPlace(names, &why))
        return fail(Status::OutputError, why);
    return removeStale(names);
}

Publisher::Status Publisher::removeStale(const QStringList &names)
{
    QStringList stale;
    for (const char *name : { PackageName, IndexName, DeltaIndexName })
        stale += { QLatin1String(name) + QLatin1String(SignatureSuffix), QLatin1String(name) };
    stale += QDir(options.outFolder).entryList({ PackageName + QStringLiteral(".from-*") }, QDir::Files | QDir::Hidden);
    for (const QString &name : qAsConst(stale)) {
        const QString path = options.outFolder + '/' + name;
        if (!names.contains(name) && QFileInfo::exists(path) && !QFile::remove(path))
            return fail(Status::OutputError, QStringLiteral("cannot remove the stale file %1").arg(path));
    }
    return Status::Published;
}
