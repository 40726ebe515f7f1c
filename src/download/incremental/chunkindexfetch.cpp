#include "chunkindexfetch.h"

#include "download/replyerror.h"
#include "download/updaterequest.h"
#include "log/logging.h"
#include "verify/keylist.h"
#include "verify/keylistverifier.h"
#include "verify/keylistversion.h"
#include "verify/minisignsignature.h"
#include "verify/packageverifier.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// The key list lies beside the package.
QUrl keyListUrl(const QUrl &indexUrl)
{
    QUrl list = indexUrl;
    const QString path = indexUrl.path();
    list.setPath(path.left(path.lastIndexOf(QLatin1Char('/')) + 1) + QStringLiteral("Tolva.keys"));
    return list;
}

QUrl signatureUrlOf(const QUrl &file)
{
    QUrl signature = file;
    signature.setPath(file.path() + QStringLiteral(".minisig"));
    return signature;
}

} // namespace

ChunkIndexFetch::ChunkIndexFetch(QNetworkAccessManager *manager, const QUrl &packageUrl,
                                 const QString &savePath, const IndexSigners &signers, QObject *parent)
    : QObject(parent)
    , manager(manager)
    , url(indexUrl(packageUrl))
    , savePath(savePath)
    , signers(signers)
{
    TransferLimits limits;
    limits.deadlineMs = DefaultDeadlineMs;
    watch.setLimits(limits);
    connect(&watch, &TransferWatch::tooSlow, this, [this](const QString &why) {
        const QString name = reply ? reply->url().fileName() : url.fileName();
        abort();
        finish(QStringLiteral("%1: too slow, %2").arg(name, why));
    });
}

void ChunkIndexFetch::setStallTimeout(int milliseconds)
{
    TransferLimits limits = watch.limits();
    limits.stallTimeoutMs = milliseconds;
    watch.setLimits(limits);
}

ChunkIndexFetch::~ChunkIndexFetch()
{
    abort();
}

QUrl ChunkIndexFetch::indexUrl(const QUrl &packageUrl)
{
    QUrl index = packageUrl;
    index.setPath(packageUrl.path() + QStringLiteral(".index"));
    return index;
}

QString ChunkIndexFetch::keptIndexPath(const QString &packagePath)
{
    return packagePath + QStringLiteral(".index");
}

QString ChunkIndexFetch::fetchedIndexPath(const QString &packagePath)
{
    return packagePath + QStringLiteral(".index.part");
}

bool ChunkIndexFetch::keepFetchedIndex(const QString &packagePath)
{
    const QString kept = keptIndexPath(packagePath);
    const QString fetched = fetchedIndexPath(packagePath);
    QFile::remove(kept);
    return !QFile::exists(fetched) || QFile::rename(fetched, kept);
}

void ChunkIndexFetch::start()
{
    get(url, ChunkIndex::MaximumFileSize, &ChunkIndexFetch::indexArrived);
}

// An index written but not yet proven goes with the fetch that wrote it.
void ChunkIndexFetch::abort()
{
    if (!done)
        QFile::remove(savePath);
    watch.stop();
    if (reply) {
        reply->disconnect(this);
        // A reply that has failed already must not be given a second error.
        if (reply->error() == QNetworkReply::NoError)
            reply->abort();
        reply->deleteLater();
    }
    reply = nullptr;
}

// Collects one body of at most maximumSize bytes; anything but a complete 200 answer within
// the bound ends the fetch without an index.
void ChunkIndexFetch::get(const QUrl &target, qint64 maximumSize,
                          void (ChunkIndexFetch::*onBody)(const QByteArray &))
{
    ++requests;
    reply = manager->get(UpdateRequest::make(target, tlsTrust));
    watch.start();
    auto body = std::make_shared<QByteArray>();
    const auto tooLarge = [this, maximumSize, target] {
        abort();
        finish(QStringLiteral("%1 is larger than %2 bytes").arg(target.fileName()).arg(maximumSize));
    };
    const bool isIndex = onBody == &ChunkIndexFetch::indexArrived;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, maximumSize, tooLarge, isIndex] {
        watch.noteSignOfLife();
        if (isIndex)
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maximumSize)
            tooLarge();
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, body, maximumSize, tooLarge] {
        // An error page is no index; its bytes are not counted either.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
            watch.noteSignOfLife();
            return;
        }
        const QByteArray bytes = reply->read(maximumSize + 1 - body->size());
        watch.noteBytes(bytes.size());
        received += bytes.size();
        body->append(bytes);
        if (body->size() > maximumSize)
            tooLarge();
    });
    connect(reply, &QNetworkReply::finished, this, [this, body, onBody, target, maximumSize, tooLarge, isIndex] {
        watch.stop();
        QNetworkReply *finished = reply;
        reply = nullptr;
        finished->deleteLater();
        const int answer = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (isIndex)
            status = answer;
        const QByteArray rest = answer == 200 ? finished->read(maximumSize + 1 - body->size()) : QByteArray();
        received += rest.size();
        body->append(rest);
        const QString error = finished->error() == QNetworkReply::NoError
                ? QString()
                : QStringLiteral(" - ") + replyErrorText(*finished);
        qCInfo(lcSupport).noquote() << "GET" << loggedUrl(finished->url())
                                    << QStringLiteral("answered %1 with %2 bytes received%3")
                                               .arg(answer)
                                               .arg(body->size())
                                               .arg(error);
        if (finished->error() != QNetworkReply::NoError || answer != 200)
            return finish(QStringLiteral("%1: no usable answer (%2)").arg(target.fileName(), replyErrorText(*finished)));
        if (body->size() > maximumSize)
            return tooLarge();
        (this->*onBody)(*body);
    });
}

void ChunkIndexFetch::indexArrived(const QByteArray &bytes)
{
    QString why;
    parsed = ChunkIndex::parse(bytes, &why);
    if (!parsed)
        return finish(QStringLiteral("index unusable: %1").arg(why));
    QFile file(savePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        return finish(QStringLiteral("cannot write %1").arg(savePath));
    file.close();
    if (!signers.required()) {
        result = std::move(parsed);
        return finish();
    }
    get(signatureUrlOf(url), MinisignSignature::MaximumFileSize, &ChunkIndexFetch::signatureArrived);
}

void ChunkIndexFetch::signatureArrived(const QByteArray &bytes)
{
    indexSignature = bytes;
    if (signers.rootKeys.isEmpty())
        return verifySignature(PackageVerifier(signers.publicKey));
    get(keyListUrl(url), KeyList::MaximumFileSize, &ChunkIndexFetch::keyListArrived);
}

void ChunkIndexFetch::keyListArrived(const QByteArray &bytes)
{
    keyList = bytes;
    get(signatureUrlOf(keyListUrl(url)), MinisignSignature::MaximumFileSize, &ChunkIndexFetch::keyListSignatureArrived);
}

// Proven as the package's signature will be, but nothing is recorded: the version of a newer
// list is kept once the package's own check has taken it.
void ChunkIndexFetch::keyListSignatureArrived(const QByteArray &bytes)
{
    const KeyListVersion::Reading seen = KeyListVersion(signers.installFolder).read();
    if (!seen.readable)
        return finish(QStringLiteral("the version of the last key list cannot be read"));
    const KeyListVerifier::Result proven = KeyListVerifier(signers.rootKeys).verify(keyList, bytes, seen.value,
                                                                                    signers.minimumKeysVersion);
    if (!proven.verification.isOk())
        return finish(QStringLiteral("key list refused: ") + proven.verification.debugLine());
    verifySignature(PackageVerifier(proven.keyList->releaseKeys(), proven.keyList->revokedKeys()));
}

void ChunkIndexFetch::verifySignature(const PackageVerifier &verifier)
{
    const VerificationResult verdict = verifier.verify(indexSignature, savePath, nullptr, std::nullopt);
    if (verdict.status != VerificationResult::Status::Ok) {
        QFile::remove(savePath);
        return finish(QStringLiteral("index signature refused: ") + verdict.debugLine());
    }
    result = std::move(parsed);
    finish();
}

void ChunkIndexFetch::finish(const QString &failure)
{
    if (done)
        return;
    done = true;
    reason = failure;
    if (!failure.isEmpty()) {
        result.reset();
        qCInfo(lcSupport).noquote() << "the chunk index is not used:" << failure;
        QFile::remove(savePath);
    }
    emit finished();
}
