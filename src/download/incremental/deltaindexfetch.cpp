/*
 * Fetches the description of a package's deltas and holds it until the caller asks for it with
 * take(). descriptionArrived() parses it, looks for the previous package in it and finishes at
 * once unless a signature is required; in that case the bytes go to savePath and
 * signatureArrived() stores the signature unchecked. The check waits for take(), which receives
 * the signers. Call take() after finished(): before that, parsed may be set while signature is
 * still empty.
 */
#include "deltaindexfetch.h"

#include "verify/minisignsignature.h"
#include "verify/packageverifier.h"

#include <QFile>

DeltaIndexFetch::DeltaIndexFetch(QNetworkAccessManager *manager, const QUrl &packageUrl, const QString &savePath,
                                 const PreviousPackage &previous, bool signatureRequired, QObject *parent)
    : QObject(parent)
    , url(descriptionUrl(packageUrl))
    , savePath(savePath)
    , previous(previous)
    , signatureRequired(signatureRequired)
    , request(manager)
{
}

DeltaIndexFetch::~DeltaIndexFetch()
{
    abort();
    // Removed after a success too, unlike the chunk index's file: it serves only the signature
    // check in take().
    QFile::remove(savePath);
}

QUrl DeltaIndexFetch::descriptionUrl(const QUrl &packageUrl)
{
    QUrl description = packageUrl;
    description.setPath(packageUrl.path() + QStringLiteral(".deltas"));
    return description;
}

QUrl DeltaIndexFetch::deltaFileUrl(const QUrl &packageUrl, const DeltaRelease &release)
{
    QUrl file = packageUrl;
    file.setPath(packageUrl.path() + release.fileSuffix());
    return file;
}

void DeltaIndexFetch::start()
{
    request.get(url, DeltaIndex::MaximumFileSize, [this](bool ok, const QByteArray &bytes, const QString &failure) {
        descriptionArrived(ok, bytes, failure);
    });
}

void DeltaIndexFetch::abort()
{
    request.abort();
}

void DeltaIndexFetch::descriptionArrived(bool ok, const QByteArray &bytes, const QString &failure)
{
    if (!ok)
        return finish(failure);
    QString why;
    parsed = DeltaIndex::parse(bytes, &why);
    if (!parsed)
        return finish(QStringLiteral("delta description unusable: %1").arg(why));
    // Tested before the signature is requested, so a description of no use here costs no second
    // request.
    if (!parsed->release(previous.size, previous.directoryOffset, previous.directoryHash))
        return finish(QStringLiteral("the description names none from the previous package"));
    if (!signatureRequired)
        return finish();
    QFile file(savePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        return finish(QStringLiteral("cannot write %1").arg(savePath));
    QUrl signatureUrl = url;
    signatureUrl.setPath(url.path() + QStringLiteral(".minisig"));
    request.get(signatureUrl, MinisignSignature::MaximumFileSize, [this](bool ok, const QByteArray &bytes, const QString &failure) {
        signatureArrived(ok, bytes, failure);
    });
}

void DeltaIndexFetch::signatureArrived(bool ok, const QByteArray &bytes, const QString &failure)
{
    if (!ok)
        return finish(failure);
    signature = bytes;
    finish();
}

void DeltaIndexFetch::finish(const QString &failure)
{
    if (done)
        return;
    done = true;
    reason = failure;
    // take() recognises a failure by an empty parsed, so a description whose signature never
    // arrived has to be dropped here.
    if (!failure.isEmpty())
        parsed.reset();
    emit finished();
}

std::optional<DeltaIndex> DeltaIndexFetch::take(const PackageVerifier *signers, QString *why)
{
    if (!parsed) {
        *why = reason;
        return std::nullopt;
    }
    if (signatureRequired) {
        // Null signers count as a refusal. The file goes whatever the verdict, so a description
        // gets one attempt at proof.
        const bool proven = signers && signers->verify(signature, savePath, nullptr, std::nullopt).isOk();
        QFile::remove(savePath);
        if (!proven) {
            *why = QStringLiteral("the delta description's signature is refused");
            return std::nullopt;
        }
    }
    // Moves the description out: a second call finds parsed empty and returns nothing.
    return std::exchange(parsed, std::nullopt);
}
