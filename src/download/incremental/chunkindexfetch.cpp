#include "chunkindexfetch.h"

#include "log/logging.h"
#include "verify/keylist.h"
#include "verify/keylistverifier.h"
#include "verify/keylistversion.h"
#include "verify/minisignsignature.h"
#include "verify/packageverifier.h"

#include <QFile>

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
    , url(indexUrl(packageUrl))
    , savePath(savePath)
    , signers(signers)
    , request(manager)
{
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
    request.abort();
}

// Anything but a complete 200 answer within the bound ends the fetch without an index.
void ChunkIndexFetch::get(const QUrl &target, qint64 maximumSize, void (ChunkIndexFetch::*onBody)(const QByteArray &))
{
    const bool isIndex = onBody == &ChunkIndexFetch::indexArrived;
    request.get(target, maximumSize, [this, onBody, isIndex](bool ok, const QByteArray &body, const QString &failure) {
        if (isIndex)
            status = request.status();
        if (!ok)
            return finish(failure);
        (this->*onBody)(body);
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
    provenSigners = std::make_shared<PackageVerifier>(verifier);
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
        provenSigners.reset();
        qCInfo(lcSupport).noquote() << "the chunk index is not used:" << failure;
        QFile::remove(savePath);
    }
    emit finished();
}
