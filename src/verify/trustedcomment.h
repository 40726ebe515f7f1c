#pragma once

#include "releaseversion.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The items of a signature's trusted comment: "name:value" separated by white space, in any
// order, the way minisign writes its own ("timestamp:<time>\tfile:<name>\thashed"). The
// updater reads five of them; items it does not know, and words without a colon, are ignored.
//   timestamp:<unix time>  when the package was signed
//   expires:<unix time>    after when the signature no longer vouches for the current release
//   product:<id>           the product the package belongs to
//   channel:<name>         the release channel it was published on
//   version:<x.y.z>        the release's version (see ReleaseVersion)
class TrustedComment
{
public:
    static TrustedComment parse(const QByteArray &text);

    // Empty when the comment can be read; otherwise why not: a known item named twice (which
    // of two values counts would be a guess), an expiry that is not a time or a version that is
    // not a release version.
    QString error() const { return m_error; }

    // Nothing when the item is missing; a timestamp that is not a number counts as missing.
    std::optional<qint64> timestamp() const { return m_timestamp; }
    std::optional<qint64> expires() const { return m_expires; }
    std::optional<QByteArray> product() const { return m_product; }
    std::optional<QByteArray> channel() const { return m_channel; }
    std::optional<ReleaseVersion> version() const { return m_version; }

    // A time as the items carry it: decimal digits only, at most 18 of them (every such
    // number fits in a qint64).
    static std::optional<qint64> parseTime(const QByteArray &text);

private:
    QString m_error;
    std::optional<qint64> m_timestamp;
    std::optional<qint64> m_expires;
    std::optional<QByteArray> m_product;
    std::optional<QByteArray> m_channel;
    std::optional<ReleaseVersion> m_version;
};
