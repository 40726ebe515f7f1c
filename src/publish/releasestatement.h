#pragma once

#include "verify/releaseversion.h"

#include <QByteArray>
#include <QString>

#include <optional>

// What a signature states about a release in its trusted comment, written the way the updater
// reads it (TrustedComment): "timestamp:<unix time>", then "version:", "expires:", "product:"
// and "channel:" when given, separated by tabs as minisign separates its own items.
struct ReleaseStatement
{
    // Long enough for any schedule, short enough that no time overflows.
    static constexpr qint64 MaximumLifetime = 3650LL * 24 * 60 * 60;
    static constexpr int MaximumNameLength = 64;

    qint64 timestamp = 0;
    std::optional<ReleaseVersion> version;
    std::optional<qint64> expires;
    QByteArray product; // empty: none
    QByteArray channel; // empty: none

    QByteArray trustedComment() const;

    // A lifetime as the command takes it: a whole number and its unit, "90s", "45m", "12h",
    // "30d"; at least a second, at most MaximumLifetime. Nothing, with the reason in error,
    // for anything else.
    static std::optional<qint64> parseLifetime(const QString &text, QString *error);

    // A version as the command takes it (see ReleaseVersion); nothing, with the reason in
    // error, for anything else.
    static std::optional<ReleaseVersion> parseVersion(const QString &text, QString *error);

    // Empty when value may name a product or a channel; otherwise why not. The same characters
    // a build may require (letters, digits and . _ + -), at most MaximumNameLength of them:
    // nothing that could split an item or hide in a terminal.
    static QString nameProblem(const QByteArray &value);

    // Empty when what a command was asked to state (a lifetime in seconds, a product, a
    // channel; each optional) can be stated; otherwise why not, in the command's words.
    static QString requestProblem(const std::optional<qint64> &lifetime, const std::optional<QByteArray> &product,
                                  const std::optional<QByteArray> &channel);
};
