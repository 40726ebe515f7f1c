#pragma once

#include <QObject>

class QWidget;

// The progress on the window's taskbar button: the bar's share and whether it waits or failed,
// so that a player who went on to another window still sees how far the update is. Windows
// shows it (its taskbar list); elsewhere it is only kept, and shown nowhere.
class TaskbarProgress : public QObject
{
    Q_OBJECT

public:
    enum class State { None, Indeterminate, Normal, Paused, Error };
    Q_ENUM(State)

    explicit TaskbarProgress(QWidget *window);
    ~TaskbarProgress() override;

    // A share of the work, 0 to 100, going on.
    void setProgress(double percent);
    // The same share, waiting or failed; or a share not known, or none at all.
    void setState(State state);

    State state() const { return m_state; }
    double percent() const { return m_percent; }

private:
    void apply();

    QWidget *window;
    State m_state = State::None;
    double m_percent = 0;
#ifdef Q_OS_WIN
    struct Shown;
    Shown *shown = nullptr;
#endif
};
