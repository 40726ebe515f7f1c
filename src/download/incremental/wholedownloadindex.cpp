#include "wholedownloadindex.h"

#include "log/logging.h"

#include <QFile>
#include <QNetworkAccessManager>

WholeDownloadIndex::WholeDownloadIndex(const QUrl &packageUrl, const QString &packagePath,
                                       const IndexSigners &signers, QObject *parent)
    : QObject(parent)
    , url(packageUrl)
    , packagePath(packagePath)
    , signers(signers)
{
}

// The fetch's replies belong to the manager: the fetch goes first. Nothing is left of an index
// that was not kept.
WholeDownloadIndex::~WholeDownloadIndex()
{
    delete indexFetch;
    if (!kept)
        QFile::remove(ChunkIndexFetch::fetchedIndexPath(packagePath));
}

void WholeDownloadIndex::start()
{
    if (manager)
        return;
    manager = new QNetworkAccessManager(this);
    fetch();
}

void WholeDownloadIndex::fetch()
{
    if (indexFetch) {
        requests += indexFetch->requestCount();
        bytes += indexFetch->bytesReceived();
        indexFetch->deleteLater(); // done, and still reporting that it is
    }
    ++fetches;
    indexFetch = new ChunkIndexFetch(manager, url, ChunkIndexFetch::fetchedIndexPath(packagePath), signers, this);
    indexFetch->setStallTimeout(stallTimeoutMs);
    indexFetch->setTlsTrust(tlsTrust);
    connect(indexFetch, &ChunkIndexFetch::finished, this, &WholeDownloadIndex::fetchEnded);
    indexFetch->start();
}

void WholeDownloadIndex::packageInPlace(const QByteArray &packageHash)
{
    if (inPlace || over)
        return;
    inPlace = true;
    expectedHash = packageHash;
    // It named the package that was there before.
    QFile::remove(ChunkIndexFetch::keptIndexPath(packagePath));
    keepIfProven();
}

void WholeDownloadIndex::fetchEnded()
{
    keepIfProven();
}

void WholeDownloadIndex::keepIfProven()
{
    if (over || !inPlace || !indexFetch || !indexFetch->isDone())
        return;
    QString why = indexFetch->failure();
    if (indexFetch->index() && describesPackage(*indexFetch->index(), &why)) {
        const bool keptNow = ChunkIndexFetch::keepFetchedIndex(packagePath);
        return end(keptNow, QStringLiteral("cannot rename %1").arg(ChunkIndexFetch::fetchedIndexPath(packagePath)));
    }
    // The server's package may have changed since the index was fetched; one that says it has
    // no index is asked no more.
    const int status = indexFetch->indexStatus();
    if (fetches == 1 && !(status >= 400 && status < 500)) {
        qCInfo(lcSupport).noquote() << "the package's chunk index is fetched again:" << why;
        return fetch();
    }
    QFile::remove(ChunkIndexFetch::fetchedIndexPath(packagePath));
    end(false, why);
}

bool WholeDownloadIndex::describesPackage(const ChunkIndex &index, QString *why) const
{
    QFile package(packagePath);
    if (!package.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1").arg(packagePath);
        return false;
    }
    const QByteArray named(reinterpret_cast<const char *>(index.packageHash.data()), int(index.packageHash.size()));
    if (!index.describesPackageFile(package) || (!expectedHash.isEmpty() && named != expectedHash)) {
        *why = QStringLiteral("the index names another package");
        return false;
    }
    return true;
}

void WholeDownloadIndex::end(bool indexKept, const QString &reason)
{
    over = true;
    kept = indexKept;
    const QString fetched = QStringLiteral("(%1 bytes in %2 requests)")
                                    .arg(bytes + indexFetch->bytesReceived())
                                    .arg(requests + indexFetch->requestCount());
    if (kept)
        qCInfo(lcSupport).noquote() << "the package's chunk index is kept beside it" << fetched;
    else
        qCInfo(lcSupport).noquote() << "no chunk index is kept beside the package:" << reason << fetched;
    emit ended(kept, kept ? QString() : reason);
}
