#pragma once

#include "smallfileget.h"

#include "delta/deltaindex.h"
#include "download/tlstrust.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

class PackageVerifier;
class QNetworkAccessManager;

// Fetches the description of the deltas published beside a package (the package's URL with
// ".deltas"), refused beyond DeltaIndex::MaximumFileSize before it is read. Only when it names
// deltas from the previous package (its size and directory) and a signature is required, the
// description's signature (".deltas.minisig") is fetched too; it is proven once the chunk
// index's signers are known (take). Whatever goes wrong leaves no deltas: a host without them
// costs the one request of the description.
class DeltaIndexFetch : public QObject
{
    Q_OBJECT

public:
    struct PreviousPackage
    {
        qint64 size = 0;
        qint64 directoryOffset = 0;
        DeltaIndex::Hash directoryHash {};
    };

    // The description is written to savePath while it is needed for its signature's check.
    DeltaIndexFetch(QNetworkAccessManager *manager, const QUrl &packageUrl, const QString &savePath,
                    const PreviousPackage &previous, bool signatureRequired, QObject *parent = nullptr);
    ~DeltaIndexFetch() override;

    void setTransferLimits(const TransferLimits &limits) { request.setTransferLimits(limits); }
    void setTlsTrust(const TlsTrust &trust) { request.setTlsTrust(trust); }

    void start();
    void abort();
    bool isDone() const { return done; }
    QString failure() const { return reason; }

    // The description, when it arrived whole and, with a signature required, is signed by one
    // of signers; nothing (and why) otherwise.
    std::optional<DeltaIndex> take(const PackageVerifier *signers, QString *why);

    qint64 bytesReceived() const { return request.bytesReceived(); }
    int requestCount() const { return request.requestCount(); }

    static QUrl descriptionUrl(const QUrl &packageUrl);
    // Where the deltas from an earlier release lie: beside the package, named after it.
    static QUrl deltaFileUrl(const QUrl &packageUrl, const DeltaRelease &release);

signals:
    void finished();

private:
    void descriptionArrived(bool ok, const QByteArray &bytes, const QString &failure);
    void signatureArrived(bool ok, const QByteArray &bytes, const QString &failure);
    void finish(const QString &failure = QString());

    QUrl url;
    QString savePath;
    PreviousPackage previous;
    bool signatureRequired;
    SmallFileGet request;
    std::optional<DeltaIndex> parsed;
    QByteArray signature;
    QString reason;
    bool done = false;
};
