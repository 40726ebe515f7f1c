#include "minisigncheck_p.h"

#include "packagehasher.h"

#include <sodium.h>

namespace MinisignCheck {

bool signs(const MinisignSignature::SignatureBytes &signature, const unsigned char *message,
           qint64 size, const MinisignKey &key)
{
    return crypto_sign_verify_detached(signature.data(), message,
                                       static_cast<unsigned long long>(size),
                                       key.keyBytes().data()) == 0;
}

bool trustedCommentSigned(const MinisignSignature &signature, const MinisignKey &key)
{
    const QByteArray signedText =
            QByteArray(reinterpret_cast<const char *>(signature.signature().data()),
                       MinisignSignature::SignatureSize)
            + signature.trustedComment();
    return signs(signature.globalSignature(),
                 reinterpret_cast<const unsigned char *>(signedText.constData()), signedText.size(), key);
}

bool bytesSigned(const MinisignSignature &signature, const QByteArray &bytes, const MinisignKey &key)
{
    QByteArray message = bytes;
    if (signature.algorithm() == MinisignSignature::Algorithm::Prehashed) {
        PackageHasher hasher;
        hasher.addData(bytes);
        message = hasher.result();
    }
    return signs(signature.signature(), reinterpret_cast<const unsigned char *>(message.constData()),
                 message.size(), key);
}

} // namespace MinisignCheck
