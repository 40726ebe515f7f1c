#include "packagetailfetch.h"

#include "log/logging.h"
#include "rangefetcher.h"

#include <QNetworkAccessManager>

namespace {

// The end records, and for most packages the whole directory with them, in one request.
constexpr qint64 FirstRequestSize = 128 * 1024;

} // namespace

PackageTailFetch::PackageTailFetch(const QUrl &url, QObject *parent)
    : QObject(parent)
    , url(url)
    , manager(new QNetworkAccessManager(this))
{
}

// The fetcher's replies belong to the manager: the fetcher goes first.
PackageTailFetch::~PackageTailFetch()
{
    delete fetcher;
}

void PackageTailFetch::start()
{
    fetcher = new RangeFetcher(manager, url, this);
    fetcher->setStallTimeout(stallTimeoutMs);
    fetcher->setRateFloor(minimumBytesPerSecond, rateWindowMs);
    fetcher->setTlsTrust(tlsTrust);
    connect(fetcher, &RangeFetcher::pieceReceived, this,
            [this](qint64 pieceOffset, const QByteArray &piece) { known.add(pieceOffset, piece); });
    connect(fetcher, &RangeFetcher::idle, this, &PackageTailFetch::continueAfterResponse);
    connect(fetcher, &RangeFetcher::unusable, this, &PackageTailFetch::giveUp);
    connect(fetcher, &RangeFetcher::failed, this,
            [this](const DownloadError &error) { giveUp(QStringLiteral("the request failed: ") + error.detail); });
    fetcher->fetchSuffix(FirstRequestSize);
}

// After each response: asks for what is still missing (the Zip64 end record, the part of the
// directory before the first response), or ends.
void PackageTailFetch::continueAfterResponse()
{
    if (ended)
        return;
    const qint64 fileSize = fetcher->fileSize();
    ByteRanges missing;
    QString why;
    switch (locator.advance(known, fileSize, &missing, &why)) {
    case PackageTail::Step::Refused:
        return giveUp(why);
    case PackageTail::Step::Fetch:
        return fetcher->fetch(missing);
    case PackageTail::Step::Complete:
        break;
    }

    const ByteRange tailRange = locator.range();
    const qint64 tailOffset = tailRange.begin;
    const std::optional<QByteArray> tailBytes = known.bytes(tailRange);
    if (!tailBytes)
        return giveUp(QStringLiteral("the tail arrived in overlapping pieces"));
    // Whatever was fetched of the end goes with it: a ZIP reader looks for the end records in
    // the last 64 KiB and more, and must find them without waiting for the download.
    const qint64 fetchedFrom = known.ranges().ranges().last().begin;
    const std::optional<QByteArray> wholeEnd = fetchedFrom < tailOffset
            ? known.bytes(ByteRange{ fetchedFrom, fileSize })
            : tailBytes;
    if (!wholeEnd)
        return giveUp(QStringLiteral("the tail arrived in overlapping pieces"));
    ended = true;
    size = fileSize;
    offset = fileSize - wholeEnd->size();
    bytes = *wholeEnd;
    known = ByteStore();
    fetcher->stop();
    qCInfo(lcSupport) << "the package's directory is read first:" << bytes.size() << "bytes from byte" << offset;
    emit fetched();
}

void PackageTailFetch::giveUp(const QString &reason)
{
    if (ended)
        return;
    ended = true;
    if (fetcher)
        fetcher->stop();
    emit unavailable(reason);
}
