#pragma once

#include "chunkindexfetch.h"
#include "download/tlstrust.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

// The chunk index of a package downloaded whole, kept beside it so that the next update finds
// the chunks of its entries as it does after an update from the previous package. The index is
// fetched beside the download (see ChunkIndexFetch: with a key, signed), on the thread this
// object lives on, with a network access manager of its own; it is kept (keptIndexPath) only once
// the package is in place and the index proves to be its own: the package's size and the hash
// of its directory, and its BLAKE2b-512 where the caller knows it. An index that names another
// package (the server's package changed since the index was fetched: a download that started
// over) is fetched once more; a server that answers the index's request with a 4xx has none.
// Nothing here changes the download: whatever goes wrong leaves no index, and what the caller
// ends before the index is kept leaves none either.
class WholeDownloadIndex : public QObject
{
    Q_OBJECT

public:
    // packagePath: where the downloaded package is put once it is complete (and proven).
    WholeDownloadIndex(const QUrl &packageUrl, const QString &packagePath, const IndexSigners &signers,
                       QObject *parent = nullptr);
    ~WholeDownloadIndex() override;

    void setStallTimeout(int milliseconds) { stallTimeoutMs = milliseconds; }
    void setTlsTrust(const TlsTrust &trust) { tlsTrust = trust; }

    // Fetches the index, once.
    void start();
    // The downloaded package has taken the place of the previous one: the previous package's
    // index goes at once, and this one takes its place once it is proven. packageHash: the
    // package's BLAKE2b-512 when the caller has it (hashed while written), else empty.
    void packageInPlace(const QByteArray &packageHash);

signals:
    // Once, when the package is in place and the index is kept or known not to be: the reason
    // when it is not.
    void ended(bool kept, const QString &reason);

private:
    void fetch();
    void fetchEnded();
    void keepIfProven();
    bool describesPackage(const ChunkIndex &index, QString *why) const;
    void end(bool indexKept, const QString &reason = QString());

    QUrl url;
    QString packagePath;
    IndexSigners signers;
    int stallTimeoutMs = 30000;
    TlsTrust tlsTrust;
    QNetworkAccessManager *manager = nullptr;
    ChunkIndexFetch *indexFetch = nullptr;
    int fetches = 0;
    int requests = 0;  // of the fetches before the current one
    qint64 bytes = 0;
    bool inPlace = false;
    QByteArray expectedHash;
    bool over = false;
    bool kept = false;
};
