/*
 * Tries one input in three roles: as a key list for the parser alone, as a key list under the
 * fixed signature, and as the signature of the fixed list. The genuine list and signature must
 * pass first, because the later comparisons are only meaningful against a pair that verifies. The
 * first broken expectation ends the run and is returned as text.
 */
#include "keylistcheck.h"

#include "verify/keylist.h"
#include "verify/keylistverifier.h"
#include "verify/minisignsignature.h"

#include <QFile>
#include <QSet>

namespace {

QByteArray readFile(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Fixture
{
    explicit Fixture(const std::string &folder)
        : signedList(readFile(folder + "/keylist"))
        , signature(readFile(folder + "/keylist.minisig"))
        , verifier({ readFile(folder + "/root.pub").trimmed().split('\n').value(1) })
    {
    }

    QByteArray signedList;
    QByteArray signature;
    KeyListVerifier verifier;
};

// Judges the parser's answer alone, without any signature. A refusal is fine as long as it gives a
// reason; an accepted list must keep the rules on size, release keys, numbers and ids.
std::string checkParsed(const QByteArray &file, const std::optional<KeyList> &list, const QString &error)
{
    if (!list)
        return error.isEmpty() ? "a key list was refused without a reason" : std::string();
    if (file.size() > KeyList::MaximumFileSize)
        return "a key list over the size limit was accepted";
    if (list->releaseKeys().empty())
        return "a key list without a release key was accepted";
    if (list->version() < 0 || (list->timestampFloor() && *list->timestampFloor() < 0))
        return "a negative number was accepted";
    // One set serves both lists, so an id that is both released and revoked is caught just like
    // one repeated within a list.
    QSet<QByteArray> ids;
    for (const auto *keys : { &list->releaseKeys(), &list->revokedKeys() }) {
        for (const MinisignKey &key : *keys) {
            const QByteArray id(reinterpret_cast<const char *>(key.keyId().data()), MinisignKey::KeyIdSize);
            if (ids.contains(id))
                return "a key id was accepted twice";
            ids.insert(id);
        }
    }
    return std::string();
}

} // namespace

std::string checkKeyList(const std::string &folder, const uint8_t *data, size_t size)
{
    static const Fixture fixture(folder);
    if (!fixture.verifier.hasValidKeys())
        return "the fuzzing root key " + folder + "/root.pub does not parse";
    if (!fixture.verifier.verify(fixture.signedList, fixture.signature, std::nullopt).verification.isOk())
        return "the fuzzing key list " + folder + "/keylist is not proven by its signature";

    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QString error;
    const std::string problem = checkParsed(bytes, KeyList::parse(bytes, &error), error);
    if (!problem.empty())
        return problem;

    // As a key list: only the signed bytes themselves pass.
    const KeyListVerifier::Result asList = fixture.verifier.verify(bytes, fixture.signature, std::nullopt);
    // The two sides must agree: the signed bytes have to pass, and changing even a comment in them
    // has to fail.
    if (asList.verification.isOk() != (bytes == fixture.signedList))
        return asList.verification.isOk() ? "a key list other than the signed one was accepted"
                                          : "the signed key list was refused: " + asList.verification.debugLine().toStdString();
    if (!asList.verification.isOk() && asList.verification.detail.isEmpty())
        return "a refusal without a detail";

    // As the signature of the signed list, judged against a newer version seen before too.
    for (const std::optional<qint64> seen : { std::optional<qint64>(), std::optional<qint64>(4) }) {
        const KeyListVerifier::Result asSignature = fixture.verifier.verify(fixture.signedList, bytes, seen);
        // The first pass has no version seen, so success only requires that the signature parses.
        // The second pass claims version 4 was seen, and then even the genuine signature must be
        // refused; the fixed list therefore needs a version below 4.
        if (asSignature.verification.isOk() && (seen || !MinisignSignature::parse(bytes).has_value()))
            return seen ? "a key list rolled back was accepted" : "a signature that does not parse was accepted";
        if (asSignature.verification.debugLine().contains(QLatin1Char('\n')))
            return "the debug line has a line break";
    }
    return std::string();
}
