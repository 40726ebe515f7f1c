/*
 * Runs one signature download per mirror side by side and ranks the mirrors by the signing times
 * read. start() arms the deadline before the workers; each worker's end leads to workerEnded(),
 * which stores a time or leaves it empty. The last worker's end or the deadline, whichever is
 * first, leads to finish(), which replaces the list's own order and emits done(). The vectors
 * share one index, the mirror's position in the list given.
 */
#include "mirrorsurvey.h"

#include "download/download.h"
#include "log/logging.h"
#include "verify/minisignsignature.h"

#include <QDir>
#include <QFile>

#include <algorithm>

MirrorSurvey::MirrorSurvey(const QStringList &signatureUrls, const QString &surveyFolder,
                           const WorkerMaker &makeWorker, int deadlineMs, QObject *parent)
    : QObject(parent)
    , folder(surveyFolder)
    , ended(signatureUrls.size(), false)
    , signedAt(signatureUrls.size())
{
    for (int i = 0; i < signatureUrls.size(); ++i) {
        ordered.append(i);
        // A numbered folder for each worker keeps signature files of the same name apart.
        Download *worker = makeWorker(signatureUrls.at(i), folder + QLatin1Char('/') + QString::number(i));
        worker->setParent(this);
        // The thread's end is reported after a failed fetch too, so a dead mirror does not hold
        // the survey until the deadline.
        connect(worker, &QThread::finished, this, [this, i] { workerEnded(i); });
        workers.append(worker);
    }
    deadline.setSingleShot(true);
    deadline.setInterval(deadlineMs);
    connect(&deadline, &QTimer::timeout, this, &MirrorSurvey::finish);
}

MirrorSurvey::~MirrorSurvey()
{
    for (Download *worker : qAsConst(workers)) {
        worker->quit();
        worker->wait();
    }
    // Only after the waits above, when no worker can still write into the folder.
    QDir(folder).removeRecursively();
}

void MirrorSurvey::start()
{
    deadline.start();
    for (Download *worker : qAsConst(workers))
        worker->start();
}

void MirrorSurvey::workerEnded(int index)
{
    // A worker that ends after the deadline must not change the times already ranked.
    if (finished || ended.at(index))
        return;
    ended[index] = true;
    QFile file(workers.at(index)->downloadPath());
    if (file.open(QIODevice::ReadOnly)) {
        if (const std::optional<MinisignSignature> signature = MinisignSignature::parse(file.read(MinisignSignature::MaximumFileSize)))
            signedAt[index] = signature->timestamp();
    }
    if (!ended.contains(false))
        finish();
}

void MirrorSurvey::finish()
{
    // The deadline and the last worker can both lead here; done() is emitted once.
    if (std::exchange(finished, true))
        return;
    deadline.stop();
    ordered = orderOf(signedAt);
    QStringList seen;
    for (int i = 0; i < signedAt.size(); ++i)
        seen += signedAt.at(i) ? QString::number(*signedAt.at(i)) : QStringLiteral("none");
    QStringList order;
    for (int index : qAsConst(ordered))
        order += QString::number(index + 1);
    qCInfo(lcSupport).noquote() << "the signing times of the package URLs' signatures:" << seen.join(QStringLiteral(", "))
                                << "- the package is asked of URL" << order.join(QStringLiteral(", then "));
    emit done();
}

QVector<int> MirrorSurvey::orderOf(const QVector<std::optional<qint64>> &signedAt)
{
    std::optional<qint64> newest;
    for (const std::optional<qint64> &time : signedAt) {
        if (time && (!newest || *time > *newest))
            newest = time;
    }
    auto rank = [&](int index) {
        const std::optional<qint64> &time = signedAt.at(index);
        return !time ? 2 : (*time == *newest ? 0 : 1);
    };
    QVector<int> order;
    for (int i = 0; i < signedAt.size(); ++i)
        order.append(i);
    // Stable, so equal ranks keep the list's order: times 100, none, 200, 100 rank 1, 2, 0, 1 and
    // give 2, 0, 3, 1.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rank(a) < rank(b); });
    return order;
}
