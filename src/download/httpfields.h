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

// An HTTP date in its one current form ("Sun, 06 Nov 1994 08:49:37 GMT"), in UTC; an invalid
// date for anything else.
QDateTime parseHttpDate(const QByteArray &value);

// What of an answer's validators can vouch for the bytes of a range (RFC 9110, section 8.8):
// an ETag that is not weak, and a Last-Modified at least a second before the answer's Date (the
// time of receipt when the server sends none); dates count whole seconds, so that means two
// apart. A file changed within a second of its Date may change again under the same date:
// such a Last-Modified is weak, as is one that is not a date. Empty where there is none.
struct Validators
{
    QByteArray etag;
    QByteArray lastModified;

    // For If-Range: the ETag, else Last-Modified; empty when there is neither.
    QByteArray ifRange() const { return etag.isEmpty() ? lastModified : etag; }
    bool isEmpty() const { return etag.isEmpty() && lastModified.isEmpty(); }
};
Validators strongValidators(const QByteArray &etag, const QByteArray &lastModified, const QByteArray &date,
                            const QDateTime &received);

// The seconds a Retry-After value asks to wait from now: a number of seconds, or an HTTP date
// (a date already past gives 0); -1 when there is no value or it cannot be read.
int parseRetryAfter(const QByteArray &value, const QDateTime &now);

} // namespace HttpFields
