#include "downloadrun.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTest>
#include <QUrl>

DownloadRun::DownloadRun(const QString &url, const QString &folder)
    : path(downloadPath(url, folder))
    , download(std::make_unique<Download>(url, folder))
    , progressSpy(std::make_unique<QSignalSpy>(download.get(), &Download::signalProgress))
    , finishedSpy(std::make_unique<QSignalSpy>(download.get(), &Download::signalFinished))
    , failedSpy(std::make_unique<QSignalSpy>(download.get(), &Download::signalFailed))
{
    // Runs on the worker thread at the moment of emission, as a receiver would at the earliest.
    QObject::connect(download.get(), &Download::signalFinished, download.get(), [this] {
        reportsAtFinish = progressSpy->count();
        linesAtFinish = capture.debugLines();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            fileAtFinish = file.readAll();
    }, Qt::DirectConnection);
}

DownloadRun::~DownloadRun()
{
    if (download->isRunning()) {
        download->quit();
        download->wait(5000);
    }
}

bool DownloadRun::finishWithin(int milliseconds)
{
    download->start();
    QDeadlineTimer deadline(milliseconds);
    while (!download->isFinished() && !deadline.hasExpired())
        QTest::qWait(5);
    return download->wait(deadline);
}

QList<DownloadError> DownloadRun::failures() const
{
    QList<DownloadError> list;
    for (const QList<QVariant> &arguments : *failedSpy)
        list.append(arguments.at(0).value<DownloadError>());
    return list;
}

QList<DownloadRun::Report> DownloadRun::reports() const
{
    QList<Report> list;
    for (const QList<QVariant> &arguments : *progressSpy)
        list.append({ arguments.at(0).toLongLong(), arguments.at(1).toLongLong(),
                      arguments.at(2).toDouble() });
    return list;
}

QString DownloadRun::downloadPath(const QString &url, const QString &folder)
{
    QString name = QUrl::fromUserInput(url).fileName(QUrl::FullyDecoded);
    if (name.isEmpty())
        name = QStringLiteral("Update.zip");
    return folder + QLatin1Char('/') + name;
}
