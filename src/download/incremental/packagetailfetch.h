#pragma once

#include "package/bytestore.h"
#include "download/tlstrust.h"
#include "package/packagetail.h"

#include <QObject>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class RangeFetcher;

// Fetches the end of a package with Range requests (see RangeFetcher): its end records and its
// whole central directory, so that the package can be read as a ZIP archive while the rest of
// it is still being downloaded. Works on the thread it lives on, with a network access manager
// of its own, and ends with fetched() or unavailable(), once.
class PackageTailFetch : public QObject
{
    Q_OBJECT

public:
    // A tail larger than this (a directory of some 150,000 entries) is not worth its memory.
    static constexpr qint64 MaximumTailSize = 16 * 1024 * 1024;

    explicit PackageTailFetch(const QUrl &url, QObject *parent = nullptr);
    ~PackageTailFetch() override;

    void setStallTimeout(int milliseconds) { stallTimeoutMs = milliseconds; }
    void setRateFloor(qint64 bytesPerSecond, int windowMs)
    {
        minimumBytesPerSecond = bytesPerSecond;
        rateWindowMs = windowMs;
    }
    void setTlsTrust(const TlsTrust &trust) { tlsTrust = trust; }

    void start();

    // Once fetched(): the package's size and its bytes from tailOffset() to the end: the
    // directory and the end records, and at least the last 128 KiB.
    qint64 packageSize() const { return size; }
    qint64 tailOffset() const { return offset; }
    const QByteArray &tail() const { return bytes; }

signals:
    void fetched();
    // The server does not serve ranges of the file, the file is no ZIP archive, its directory
    // is too large, or the network failed.
    void unavailable(const QString &reason);

private:
    void continueAfterResponse();
    void giveUp(const QString &reason);

    QUrl url;
    int stallTimeoutMs = 30000;
    qint64 minimumBytesPerSecond = 1024;
    int rateWindowMs = 60000;
    TlsTrust tlsTrust;
    QNetworkAccessManager *manager = nullptr;
    RangeFetcher *fetcher = nullptr;
    ByteStore known;
    PackageTail locator{ MaximumTailSize };
    bool ended = false;
    qint64 size = -1;
    qint64 offset = -1;
    QByteArray bytes;
};
