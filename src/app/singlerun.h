#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

// One run per installation at a time. The first start takes a lock keyed by the installation
// folder (a file in the temporary folder, held while the run lasts and left to the next start
// when the process dies) and listens for later starts on a local channel of the same key, for
// this user only. A later start takes nothing: it asks the running one to bring its window
// forward and ends, touching neither the installation nor the temporary folder.
//
// The decision is this class's; the window only presents (see setBringForward()).
class SingleRun : public QObject
{
    Q_OBJECT

public:
    // What the running run answered a later start.
    enum class Answer {
        BroughtForward, // its window is in front
        Closing,        // its window has been closed; the run is ending
        NoAnswer,       // it cannot be reached, or does not answer (another user's, or hanging)
    };
    Q_ENUM(Answer)

    SingleRun(const QString &installFolder, const QString &tempFolder, QObject *parent = nullptr);
    ~SingleRun() override;

    // Takes the installation for this run, and listens for later starts; false when another
    // run has it, after waiting up to waitMs for it to let go (a run that is ending).
    bool begin(int waitMs = 0);

    // In the running run: what a later start's request does; returns whether the window is
    // there to be seen. Until it is set, later starts hear that the run is closing.
    void setBringForward(std::function<bool()> bringForward);

    // In a later start: asks the running run to bring its window forward.
    Answer askTheRunningRun();

    // Why later starts cannot reach this run (begin() took the installation but cannot listen),
    // for the support log; empty when they can.
    QString listenProblem() const { return m_listenProblem; }

private:
    void answerLaterStart();
    bool listen();

    QLockFile m_lock;
    QString m_serverName;
    std::unique_ptr<QLocalServer> m_server;
    std::function<bool()> m_bringForward;
    QString m_listenProblem;
};
