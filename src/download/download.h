#pragma once

#include "downloaderror.h"

#include <QPointer>
#include <QString>
#include <QThread>
#include <QUrl>

#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file over HTTP into a download folder on a thread of its own.
// run() owns the network access manager, the reply, the file and a private event loop,
// so the body is written to disk on the worker thread as it arrives.
// Failures are silent: the worker then simply never emits signalFinished().
class Download : public QThread
{
    Q_OBJECT

public:
    Download(QString url, QString folder, QObject *parent = nullptr);
    ~Download() override;

    // The highest percentage reported so far in this process; it never decreases.
    static double highestProgress();

    // No byte for this long fails the attempt as stalled.
    void setStallTimeout(int milliseconds) { stallTimeoutMs = milliseconds; }

signals:
    void signalProgress(qlonglong bytesRead, qlonglong totalBytes, double progress);
    void signalFinished();
    void signalFailed(const DownloadError &error);

protected:
    void run() override;

private slots:
    void httpFinished();
    void httpReadyRead();
    void networkReplyProgress(qlonglong bytesRead, qlonglong totalBytes);

private:
    QString prepareDownloadPath(const QUrl &url);
    void sendRequest();
    std::unique_ptr<QFile> openDownloadFile(const QString &fileName);
    bool replyHasFailed() const;

    QUrl requestUrl;
    QString urlText;
    QString downloadFolder;
    std::unique_ptr<QFile> file;
    QNetworkAccessManager *manager = nullptr;
    QPointer<QNetworkReply> reply;
    int stallTimeoutMs = 30000;
};
