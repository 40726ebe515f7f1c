#include "sodiumsupport_p.h"

#include <sodium.h>

namespace SodiumSupport {

bool ready()
{
    // sodium_init() is thread-safe and returns 1 when it has already run.
    static const bool initialized = sodium_init() >= 0;
    return initialized;
}

bool decodeBase64(const QByteArray &text, unsigned char *out, std::size_t size)
{
    if (text.isEmpty())
        return false;
    std::size_t decoded = 0;
    const char *end = nullptr;
    const int result = sodium_base642bin(out, size, text.constData(), std::size_t(text.size()),
                                         nullptr, &decoded, &end, sodium_base64_VARIANT_ORIGINAL);
    return result == 0 && decoded == size && end == text.constData() + text.size();
}

QByteArray encodeBase64(const unsigned char *bytes, std::size_t size)
{
    const std::size_t length = sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL);
    QByteArray text(int(length), Qt::Uninitialized);
    sodium_bin2base64(text.data(), length, bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.chop(1); // the terminating zero
    return text;
}

} // namespace SodiumSupport
