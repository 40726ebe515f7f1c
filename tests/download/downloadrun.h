#pragma once

#include "download/download.h"
#include "messagecapture.h"

#include <QByteArray>
#include <QList>
#include <QSignalSpy>
#include <QString>
#include <QStringList>

#include <memory>

// One Download worker run through one or more attempts, and what a receiver of its signals could
// observe. The signals are recorded by spies on the worker thread; they are read only after the
// thread has ended, and the test thread keeps its event loop running meanwhile so that servers
// living on it can answer.
class DownloadRun
{
public:
    struct Report
    {
        qlonglong bytesRead;
        qlonglong totalBytes;
        double progress;
    };

    DownloadRun(const QString &url, const QString &folder);
    ~DownloadRun();

    Download &worker() { return *download; }

    // Starts an attempt and waits for the thread to end; false if it did not end in time.
    bool finishWithin(int milliseconds = 15000);

    // Over all attempts so far, in order.
    QList<Report> reports() const;
    int finishedCount() const { return finishedSpy->count(); }
    QList<DownloadError> failures() const;
    QStringList debugLines() const { return capture.debugLines(); }

    // Taken at the moment signalFinished was emitted.
    int reportsBeforeFinished() const { return reportsAtFinish; }
    QStringList debugLinesBeforeFinished() const { return linesAtFinish; }
    QByteArray fileBytesAtFinished() const { return fileAtFinish; }

    // Where a download of that URL into that folder puts the file.
    static QString downloadPath(const QString &url, const QString &folder);

private:
    MessageCapture capture;
    QString path;
    std::unique_ptr<Download> download;
    std::unique_ptr<QSignalSpy> progressSpy;
    std::unique_ptr<QSignalSpy> finishedSpy;
    std::unique_ptr<QSignalSpy> failedSpy;
    int reportsAtFinish = -1;
    QStringList linesAtFinish;
    QByteArray fileAtFinish;
};
