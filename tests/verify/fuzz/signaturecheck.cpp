/*
 * Runs one arbitrary input through the signature, trusted comment and version parsers, then
 * through the whole verification, and returns the first broken rule as text. The parsers' own
 * answers serve as the reference: verification may accept only what parsed, and only a timestamp
 * and version no lower than the installed ones. Key, package path and package hash are loaded once
 * and shared by later calls, so each input costs only parsing and verification.
 */
#include "signaturecheck.h"

#include "verify/minisignsignature.h"
#include "verify/packagehasher.h"
#include "verify/packageverifier.h"
#include "verify/releaseversion.h"
#include "verify/trustedcomment.h"

#include <QFile>

namespace {

// The installed timestamp and version the check runs against, so that the downgrade rules run
// too.
constexpr qint64 InstalledTimestamp = 1000;
// Must stay parseable: the parsed value is dereferenced below without a test.
const char *const InstalledVersion = "2.0";

QByteArray readFile(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Fixture
{
    // The key is the second line of fuzz.pub; value(1) gives an empty array when that line is
    // absent, leaving hasValidKey() to report it.
    explicit Fixture(const std::string &folder)
        : packagePath(QString::fromStdString(folder + "/package"))
        , verifier(readFile(folder + "/fuzz.pub").trimmed().split('\n').value(1))
    {
        hash.addFile(packagePath);
    }

    QString packagePath;
    PackageVerifier verifier;
    PackageHasher hash;
};

} // namespace

std::string checkSignatureFile(const std::string &folder, const uint8_t *data, size_t size)
{
    // Built on the first call only, so a different folder passed later has no effect.
    static const Fixture fixture(folder);
    if (!fixture.verifier.hasValidKey())
        return "the fuzzing key " + folder + "/fuzz.pub does not parse";
    // An empty package also ends here, so the fixture needs at least one byte.
    if (fixture.hash.bytesHashed() == 0)
        return "the fuzzing package " + folder + "/package cannot be read";

    const QByteArray file(reinterpret_cast<const char *>(data), int(size));
    QString error;
    const bool parsed = MinisignSignature::parse(file, &error).has_value();
    if (!parsed && error.isEmpty())
        return "a signature file was refused without a reason";
    if (parsed && file.size() > MinisignSignature::MaximumFileSize)
        return "a signature file over the size limit was accepted";

    // The same bytes as a trusted comment and as a version: whatever they hold, what is read
    // back is what a writer of the item would have written.
    const TrustedComment comment = TrustedComment::parse(file);
    if (comment.version() && !ReleaseVersion::parse(comment.version()->text()))
        return "a version was read that does not parse again";
    if (const std::optional<ReleaseVersion> version = ReleaseVersion::parse(file)) {
        // A trailing zero part must not change the order: "2.0" and "2.0.0" have to compare equal.
        // The comparison is skipped when the longer text does not parse.
        const std::optional<ReleaseVersion> longer = ReleaseVersion::parse(version->text() + ".0");
        if (version->text() != file || (longer && *version != *longer))
            return "a version does not read back as itself";
    }

    const std::optional<ReleaseVersion> installedVersion = ReleaseVersion::parse(InstalledVersion);
    const VerificationResult result = fixture.verifier.verify(file, fixture.packagePath, &fixture.hash,
                                                              InstalledTimestamp, 0, installedVersion);
    if (!result.isOk() && result.detail.isEmpty())
        return "a refusal without a detail: " + result.debugLine().toStdString();
    if (result.isOk() && !parsed)
        return "a signature file that does not parse was accepted";
    // With 1000 installed, an accepted 999 or a missing timestamp fails, while 1000 itself passes.
    if (result.isOk() && (!result.timestamp || *result.timestamp < InstalledTimestamp))
        return "an older or undated package was accepted";
    // An accepted result may carry no version, but one that is present must parse and be at least
    // 2.0.
    if (result.isOk() && !result.version.isEmpty()
        && (!ReleaseVersion::parse(result.version) || *ReleaseVersion::parse(result.version) < *installedVersion))
        return "a release of a lower version was accepted";
    if (result.debugLine().contains(QLatin1Char('\n')))
        return "the debug line has a line break";
    return std::string();
}
