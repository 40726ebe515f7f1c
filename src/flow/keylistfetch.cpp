#include "keylistfetch.h"

#include "download/download.h"
#include "verify/keylist.h"
#include "verify/minisignsignature.h"

#include <QFile>
#include <QFileInfo>

namespace {

QString keyListUrlOf(const QString &packageUrl)
{
    // The package URL ends in "/Tolva.zip" (checked when configuring); the list sits beside it.
    return packageUrl.left(packageUrl.lastIndexOf(QLatin1Char('/')) + 1) + QStringLiteral("Tolva.keys");
}

void stopWorker(Download *worker)
{
    if (worker->isRunning()) {
        worker->quit();
        worker->wait();
    }
}

} // namespace

QString KeyListFetch::keyListUrlBeside(const QString &packageUrl)
{
    return keyListUrlOf(packageUrl);
}

KeyListFetch::KeyListFetch(Download *keyList, Download *signature, QObject *parent)
    : QObject(parent)
    , keyListWorker(keyList)
    , signatureWorker(signature)
{
    for (Download *worker : { keyListWorker, signatureWorker }) {
        worker->setParent(this);
        worker->setQuiet(true);
        // Which of the two failed, for the one debug line.
        const QString name = QFileInfo(worker->downloadPath()).fileName();
        connect(worker, &Download::signalFailed, this, [this, name](DownloadError error) {
            error.detail = name + QStringLiteral(": ") + error.detail;
            emit failed(error);
        });
    }
    keyListWorker->setMaximumSize(KeyList::MaximumFileSize);
    signatureWorker->setMaximumSize(MinisignSignature::MaximumFileSize);
    connect(keyListWorker, &Download::signalFinished, this, &KeyListFetch::keyListArrived);
    connect(signatureWorker, &Download::signalFinished, this, &KeyListFetch::signatureArrived);
}

KeyListFetch::~KeyListFetch()
{
    stop();
}

QString KeyListFetch::keyListUrl(const UpdateSettings &settings)
{
    return keyListUrlOf(settings.packageUrl);
}

QString KeyListFetch::signatureUrl(const UpdateSettings &settings)
{
    return keyListUrlOf(settings.packageUrl) + QStringLiteral(".minisig");
}

QString KeyListFetch::keyListPath() const
{
    return keyListWorker->downloadPath();
}

QString KeyListFetch::signaturePath() const
{
    return signatureWorker->downloadPath();
}

void KeyListFetch::start()
{
    // A worker announces its end just before its thread ends; never start one twice.
    Download *next = keyListFetched ? signatureWorker : keyListWorker;
    next->wait();
    next->start();
}

void KeyListFetch::stop()
{
    stopWorker(keyListWorker);
    stopWorker(signatureWorker);
}

void KeyListFetch::discard()
{
    stop();
    for (Download *worker : { keyListWorker, signatureWorker }) {
        worker->discardBody();
        QFile::remove(worker->downloadPath());
    }
    keyListFetched = false;
    signatureFetched = false;
}

std::optional<VerificationResult> KeyListFetch::refusalFor(const DownloadError &error)
{
    if (error.failure == DownloadFailure::HttpStatus && (error.httpStatus == 404 || error.httpStatus == 410))
        return VerificationResult::failure(VerificationResult::Status::KeyListMissing,
                                           QStringLiteral("the server answered %1 (%2)")
                                                   .arg(error.httpStatus)
                                                   .arg(error.detail));
    if (error.failure == DownloadFailure::TooLarge)
        return VerificationResult::failure(VerificationResult::Status::KeyListMalformed, error.detail);
    return std::nullopt;
}

void KeyListFetch::keyListArrived()
{
    keyListFetched = true;
    keyListWorker->wait();
    start();
}

void KeyListFetch::signatureArrived()
{
    signatureFetched = true;
    signatureWorker->wait();
    emit fetched();
}
