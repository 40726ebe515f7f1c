#pragma once

#include "minisignkey.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// The list of release keys that a root key vouches for, published beside the package as
// Tolva.keys (and signed as Tolva.keys.minisig). A text file of lines; blank lines and lines
// starting with '#' are ignored, every other line is a keyword and one value:
//   tolva-keys 1                       the format, first
//   version <n>                        once; a later list has a higher number
//   release <public key line>          a key that may sign packages; one or more
//   revoked <public key line>          a key that must no longer be trusted; any number
//   lower-timestamp-floor <unix time>  at most once: packages signed from then on are taken
//                                      again, although a (stolen) key signed a later one
// Anything else (an unknown keyword, a key twice, a key both valid and revoked) refuses the
// whole list: a list that says something this reader does not understand is not trusted.
class KeyList
{
public:
    static constexpr int MaximumFileSize = 64 * 1024;

    static std::optional<KeyList> parse(const QByteArray &file, QString *error = nullptr);

    qint64 version() const { return m_version; }
    const std::vector<MinisignKey> &releaseKeys() const { return m_release; }
    const std::vector<MinisignKey> &revokedKeys() const { return m_revoked; }
    std::optional<qint64> timestampFloor() const { return m_timestampFloor; }

private:
    qint64 m_version = 0;
    std::vector<MinisignKey> m_release;
    std::vector<MinisignKey> m_revoked;
    std::optional<qint64> m_timestampFloor;
};
