/*
 * Turns the text of a detached signature file into its fields, or into the reason it is refused.
 * parse checks the size and the number of lines before it indexes them, then the comment prefixes,
 * the base64 and the algorithm, and stops at the first failure. No signature is verified here, so
 * the key id and trusted comment remain mere claims until a caller checks them.
 */
#include "minisignsignature.h"

#include "sodiumsupport_p.h"
#include "trustedcomment.h"

#include <QList>

#include <cstring>

namespace {

const QByteArray UntrustedCommentPrefix = QByteArrayLiteral("untrusted comment: ");
// The space at the end belongs to the prefix: "trusted comment: timestamp:5" leaves "timestamp:5".
const QByteArray TrustedCommentPrefix = QByteArrayLiteral("trusted comment: ");

// Algorithm (2 bytes), key id, signature.
constexpr std::size_t EncodedSignatureSize =
        2 + MinisignKey::KeyIdSize + MinisignSignature::SignatureSize;

// Accepts both line endings: "a\r\nb\r\n\r\n" gives "a" and "b". Blank lines between others stay
// and count as lines.
QList<QByteArray> splitLines(const QByteArray &file)
{
    QList<QByteArray> lines = file.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    // The newline that ends the last line (and blank lines after it) make no line.
    while (!lines.isEmpty() && lines.constLast().trimmed().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

std::optional<MinisignSignature> MinisignSignature::parse(const QByteArray &file, QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<MinisignSignature> {
        if (error)
            *error = reason;
        return std::nullopt;
    };

    if (file.size() > MaximumFileSize)
        return fail(QStringLiteral("signature file of %1 bytes, more than the %2 allowed")
                            .arg(file.size()).arg(MaximumFileSize));
    if (file.trimmed().isEmpty())
        return fail(QStringLiteral("signature file is empty"));

    const QList<QByteArray> lines = splitLines(file);
    if (lines.size() < 4)
        return fail(QStringLiteral("signature file has %1 of its 4 lines").arg(lines.size()));
    if (lines.size() > 4)
        return fail(QStringLiteral("signature file has text after its 4 lines"));
    if (!lines[0].startsWith(UntrustedCommentPrefix))
        return fail(QStringLiteral("line 1 is not an untrusted comment"));
    if (!lines[2].startsWith(TrustedCommentPrefix))
        return fail(QStringLiteral("line 3 is not a trusted comment"));

    unsigned char encoded[EncodedSignatureSize];
    if (!SodiumSupport::decodeBase64(lines[1], encoded, sizeof encoded))
        return fail(QStringLiteral("line 2 is not the base64 of %1 bytes").arg(EncodedSignatureSize));

    MinisignSignature signature;
    // The two names differ just in the case of the second letter, so the comparison must stay
    // case-sensitive.
    if (encoded[0] == 'E' && encoded[1] == 'd')
        signature.m_algorithm = Algorithm::Legacy;
    else if (encoded[0] == 'E' && encoded[1] == 'D')
        signature.m_algorithm = Algorithm::Prehashed;
    else
        return fail(QStringLiteral("unknown signature algorithm 0x%1")
                            .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(encoded), 2).toHex())));
    std::memcpy(signature.m_keyId.data(), encoded + 2, MinisignKey::KeyIdSize);
    std::memcpy(signature.m_signature.data(), encoded + 2 + MinisignKey::KeyIdSize, SignatureSize);

    if (!SodiumSupport::decodeBase64(lines[3], signature.m_globalSignature.data(), SignatureSize))
        return fail(QStringLiteral("line 4 is not the base64 of %1 bytes").arg(SignatureSize));

    // Kept byte for byte, further spaces included, because the global signature covers exactly
    // these bytes.
    signature.m_trustedComment = lines[2].mid(TrustedCommentPrefix.size());
    return signature;
}

std::optional<qint64> MinisignSignature::timestamp() const
{
    // Parses the comment afresh on each call; the value is proven only once the global signature
    // has been checked.
    return TrustedComment::parse(m_trustedComment).timestamp();
}
