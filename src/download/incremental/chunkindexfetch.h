#pragma once

#include "download/tlstrust.h"
#include "download/transferwatch.h"

#include "chunking/chunkindex.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

class PackageVerifier;
class QNetworkAccessManager;
class QNetworkReply;

// Who must have signed a chunk index: nobody (no key), the vendor's key, or, with root keys, any
// valid release key of the key list beside the package (Tolva.keys), once a root key proves the
// list and it is no older than the newest the installation has accepted.
struct IndexSigners
{
    QByteArray publicKey;
    QList<QByteArray> rootKeys;
    QString installFolder; // where the version of the newest key list accepted is kept
    qint64 minimumKeysVersion = 0; // the lowest key list version accepted in any case

    bool required() const { return !publicKey.isEmpty() || !rootKeys.isEmpty(); }
};

// Fetches the chunk index published beside a package (the package's URL with ".index"), and
// with a key its signature (".index.minisig"), which must then be valid; with root keys also
// the key list and its signature. Every file is refused beyond its bound (for the index
// ChunkIndex::MaximumFileSize) as soon as its size shows, before it is read. Whatever goes
// wrong, or an abort before the end, leaves no index, neither in index() nor on disk: the update
// then goes on without one.
class ChunkIndexFetch : public QObject
{
    Q_OBJECT

public:
    // The index is written to savePath once it has proven itself (with a key: its signature
    // is checked on that file).
    ChunkIndexFetch(QNetworkAccessManager *manager, const QUrl &packageUrl, const QString &savePath,
                    const IndexSigners &signers, QObject *parent = nullptr);
    ~ChunkIndexFetch() override;

    // Each of its requests must end within this, by default; the files are small.
    static constexpr int DefaultDeadlineMs = 60000;

    // A request that shows no progress for this long, or does not end within the deadline,
    // ends the fetch without an index (the update goes on without one).
    void setTransferLimits(const TransferLimits &limits) { watch.setLimits(limits); }
    void setStallTimeout(int milliseconds);
    void setTlsTrust(const TlsTrust &trust) { tlsTrust = trust; }

    void start();
    void abort();

    bool isDone() const { return done; }
    // The index, once done and only when everything about it was right.
    const std::optional<ChunkIndex> &index() const { return result; }
    QString failure() const { return reason; }
    // The HTTP status the server answered the index's own request with; 0 while none came (the
    // network failed, the request stalled or was aborted). A 4xx says the server has no index.
    int indexStatus() const { return status; }

    qint64 bytesReceived() const { return received; }
    int requestCount() const { return requests; }

    static QUrl indexUrl(const QUrl &packageUrl);

    // Beside the package in the download folder: the index of the package there, and the one
    // fetched for the package being assembled, until that one takes the package's place.
    static QString keptIndexPath(const QString &packagePath);
    static QString fetchedIndexPath(const QString &packagePath);
    // Called once the new package has replaced the previous one: its index (when one was
    // fetched) replaces the previous index, which is otherwise removed. False when an index was
    // fetched but cannot be put in place.
    static bool keepFetchedIndex(const QString &packagePath);

signals:
    void finished();

private:
    void get(const QUrl &url, qint64 maximumSize, void (ChunkIndexFetch::*onBody)(const QByteArray &));
    void indexArrived(const QByteArray &bytes);
    void signatureArrived(const QByteArray &bytes);
    void keyListArrived(const QByteArray &bytes);
    void keyListSignatureArrived(const QByteArray &bytes);
    void verifySignature(const PackageVerifier &verifier);
    void finish(const QString &failure = QString());

    QNetworkAccessManager *manager;
    QUrl url;
    QString savePath;
    IndexSigners signers;
    QByteArray indexSignature;
    QByteArray keyList;
    QPointer<QNetworkReply> reply;
    TransferWatch watch;
    TlsTrust tlsTrust;
    std::optional<ChunkIndex> parsed;
    std::optional<ChunkIndex> result;
    QString reason;
    qint64 received = 0;
    int requests = 0;
    int status = 0;
    bool done = false;
};
