/*
 * Checks one input twice: alone through the signature parser, then through the full verification
 * with a fixed key and package. The two answers are compared, and the first broken expectation
 * comes back as text. Key, package path and package hash are loaded once and reused by later
 * calls, and they are checked before the input so that a missing fixture is not mistaken for a
 * finding.
 */
#include "signaturecheck.h"

#include "verify/minisignsignature.h"
#include "verify/packagehasher.h"
#include "verify/packageverifier.h"

#include <QFile>

namespace {

// The installed timestamp the check runs against, so that the downgrade rules run too.
constexpr qint64 InstalledTimestamp = 1000;

QByteArray readFile(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Fixture
{
    // A minisign public key file has a comment on line one and the key on line two. value(1) gives
    // an empty array when there is no second line.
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
    static const Fixture fixture(folder);
    if (!fixture.verifier.hasValidKey())
        return "the fuzzing key " + folder + "/fuzz.pub does not parse";
    if (fixture.hash.bytesHashed() == 0)
        return "the fuzzing package " + folder + "/package cannot be read";

    const QByteArray file(reinterpret_cast<const char *>(data), int(size));
    QString error;
    const bool parsed = MinisignSignature::parse(file, &error).has_value();
    if (!parsed && error.isEmpty())
        return "a signature file was refused without a reason";
    if (parsed && file.size() > MinisignSignature::MaximumFileSize)
        return "a signature file over the size limit was accepted";

    // The hash is passed in ready-made, so no input has to bring its own.
    const VerificationResult result = fixture.verifier.verify(file, fixture.packagePath,
                                                              &fixture.hash, InstalledTimestamp);
    if (!result.isOk() && result.detail.isEmpty())
        return "a refusal without a detail: " + result.debugLine().toStdString();
    if (result.isOk() && !parsed)
        return "a signature file that does not parse was accepted";
    // With the installed value at 1000, a timestamp of 1000 may pass; 999 or none at all may not.
    if (result.isOk() && (!result.timestamp || *result.timestamp < InstalledTimestamp))
        return "an older or undated package was accepted";
    if (result.debugLine().contains(QLatin1Char('\n')))
        return "the debug line has a line break";
    return std::string();
}
