#pragma once

#include "settings/updatesettings.h"
#include "download/downloaderror.h"
#include "verify/verificationresult.h"

#include <QObject>
#include <QString>

#include <optional>

class Download;

// Fetches the key list and its signature (Tolva.keys and Tolva.keys.minisig beside the
// package) in a build with root keys, before the package's signature: quietly, each at most
// its bound in size, the list first. Each start() is one attempt at what is still missing;
// fetched() follows once both are on disk, failed() after the first failure of an attempt.
class KeyListFetch : public QObject
{
    Q_OBJECT

public:
    // Takes the two workers (made by the caller, as it makes its others) and owns them.
    KeyListFetch(Download *keyList, Download *signature, QObject *parent = nullptr);
    ~KeyListFetch() override;

    static QString keyListUrl(const UpdateSettings &settings);
    // Tolva.keys beside a package URL.
    static QString keyListUrlBeside(const QString &packageUrl);
    static QString signatureUrl(const UpdateSettings &settings);

    bool isComplete() const { return keyListFetched && signatureFetched; }
    QString keyListPath() const;
    QString signaturePath() const;

    void start();
    // Ends a transfer under way without a signal, and waits for its thread.
    void stop();
    // Deletes what was fetched: the next start() fetches both again.
    void discard();

    // The refusal that a failed fetch amounts to: a key list or signature the server does not
    // have is missing, one over its bound malformed. Nothing for the network's failures.
    static std::optional<VerificationResult> refusalFor(const DownloadError &error);

signals:
    void fetched();
    void failed(const DownloadError &error);

private:
    void keyListArrived();
    void signatureArrived();

    Download *keyListWorker;
    Download *signatureWorker;
    bool keyListFetched = false;
    bool signatureFetched = false;
};
