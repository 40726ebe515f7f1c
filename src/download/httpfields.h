#pragma once

#include <QByteArray>
#include <QDateTime>

// Readers for the header fields a download that resumes and retries depends on.
namespace HttpFields {

struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1; // -1 when the server gives "*" for an unknown size

    bool isValid() const { return first >= 0 && last >= first && (total < 0 || last < total); }
};

// "bytes 100-199/1000" or "bytes 100-199/*"; an invalid range for anything else, among it
// "bytes */1000", which comes with 416 and names no bytes.
ContentRange parseContentRange(const QByteArray &value);

// The seconds a Retry-After value asks to wait from now: a number of seconds, or an HTTP date
// (a date already past gives 0); -1 when there is no value or it cannot be read.
int parseRetryAfter(const QByteArray &value, const QDateTime &now);

} // namespace HttpFields
