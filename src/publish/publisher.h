#pragma once

#include "publishstatus.h"
#include "sourcefolder.h"
#include "planning/updatecost.h"

#include "verify/minisignsecretkey.h"
#include "verify/releaseversion.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Publishes an installation folder: writes Tolva.zip and its chunk index Tolva.zip.index into
// an output folder, signs both with a minisign secret key when one is given, and tells what
// updating from an earlier release costs. Everything is written into a folder beside the final
// files and renamed into place only once complete, so a failure leaves the output folder as it
// was.
//
// The mistakes a vendor makes are refused before anything is written, each with its own status
// and every path it concerns: a program the updater starts missing from the folder, names a
// package cannot carry, links out of the folder, an output folder inside it, a secret key others
// may read, and a release in the output folder that this one would replace without a higher
// version (or a version not above a previous release's).
class StagingFolder;

class Publisher
{
public:
    using Status = PublishStatus;

    struct Options
    {
        QString folder;
        QString outFolder;
        QString secretKeyFile;
        MinisignSecretKey::PasswordSource password;
        QString previousFolder;
        // What the signatures state beside the signing time (see ReleaseStatement); given
        // only with a secret key.
        std::optional<ReleaseVersion> version;
        std::optional<qint64> expiresIn; // seconds after the signing time
        std::optional<QByteArray> product;
        std::optional<QByteArray> channel;
        // Replace the release in the output folder although this one has no higher version.
        bool replace = false;
        // Shell patterns of what to leave out (see Exclusions), and whether the folders of
        // version control are left out too.
        QStringList excludes;
        bool excludeVersionControl = true;
        // Follow links that lead out of the folder instead of refusing them.
        bool followLinks = false;
        // The signing time; this machine's clock by default.
        std::function<qint64()> clock;
    };

    enum class Phase { Packing, Hashing, Comparing };
    using Progress = std::function<void(Phase phase, qint64 done, qint64 total)>;

    static constexpr const char *PackageName = "Tolva.zip";
    static constexpr const char *IndexName = "Tolva.zip.index";
    static constexpr const char *SignatureSuffix = ".minisig";

    explicit Publisher(Options options);

    void setProgress(Progress callback) { progress = std::move(callback); }

    Status run();

    // The reason of a failure: a first line, and for a refusal every path it concerns on the
    // lines after it.
    QString errorString() const { return error; }
    // Figures of the package written, for the summary.
    qint64 packageSize() const { return writtenSize; }
    int entryCount() const { return entries; }
    int chunkedEntryCount() const { return chunkedEntries; }
    qint64 chunkCount() const { return chunks; }
    bool signedPackage() const { return isSigned; }
    qint64 signedTimestamp() const { return signingTime; }
    const std::optional<UpdateCost> &cost() const { return updateCost; }
    // What the exclusions left out of the package.
    const QVector<SourceFolder::LeftOut> &leftOut() const { return excluded; }

private:
    Status fail(Status status, const QString &reason);
    Status refuse(Status status, const QString &headline, const QStringList &paths);
    Status checkOptions();
    Status checkFolders();
    Status checkReleases();
    Status checkSource(const SourceFolder &source);
    Status readKey(std::optional<MinisignSecretKey> *key);
    Status publishInto(const StagingFolder &staging, const SourceFolder &source,
                       const std::optional<MinisignSecretKey> &key);
    Status moveIntoPlace(const StagingFolder &staging, const QStringList &names);

    Options options;
    Progress progress;
    QString error;
    QString canonicalOutFolder;
    std::optional<Exclusions> exclusions;
    qint64 writtenSize = 0;
    int entries = 0;
    int chunkedEntries = 0;
    qint64 chunks = 0;
    bool isSigned = false;
    qint64 signingTime = 0;
    std::optional<UpdateCost> updateCost;
    QVector<SourceFolder::LeftOut> excluded;
};
