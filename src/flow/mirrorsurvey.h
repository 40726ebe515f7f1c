#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <functional>
#include <optional>

class Download;

// Before a signed package is fetched from one of several mirrors: which of them has the newest
// release. A mirror that has not synced yet serves the previous release, validly signed, which
// its own signature would prove; only the others tell it apart. So every mirror's signature is
// fetched at once (quietly, each as bounded as the package's signature), for a few seconds at
// most, and its signing time read, without proving it: the order is a preference, no trust.
// The mirrors whose signature names the newest time come first, in their order; then those with
// an older one; then those that gave none. The package is still proven by its own signature once
// downloaded, and one that is refused gives way to the next mirror; a mirror that claims a time
// it cannot prove only makes itself tried first, and refused.
class MirrorSurvey : public QObject
{
    Q_OBJECT

public:
    // makeWorker makes the quiet worker for a signature URL, writing into a folder.
    using WorkerMaker = std::function<Download *(const QString &url, const QString &folder)>;

    MirrorSurvey(const QStringList &signatureUrls, const QString &folder, const WorkerMaker &makeWorker,
                 int deadlineMs, QObject *parent = nullptr);
    ~MirrorSurvey() override;

    void start();
    // The mirrors in the order to try them, as indexes into the list given; the list's own
    // order until done().
    QVector<int> order() const { return ordered; }

    // The order for these signing times, one per mirror (nothing: no signature read).
    static QVector<int> orderOf(const QVector<std::optional<qint64>> &signedAt);

signals:
    void done();

private:
    void workerEnded(int index);
    void finish();

    QString folder;
    QVector<Download *> workers;
    QVector<bool> ended;
    QVector<std::optional<qint64>> signedAt;
    QVector<int> ordered;
    QTimer deadline;
    bool finished = false;
};
