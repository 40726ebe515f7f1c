#include "taskbarprogress.h"

#include <QGuiApplication>
#include <QWidget>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#include <shobjidl.h>

// What the taskbar shows now: set again only when it changes, reports come many times a second.
struct TaskbarProgress::Shown
{
    ITaskbarList3 *taskbar = nullptr;
    TaskbarProgress::State state = TaskbarProgress::State::None;
    ULONGLONG perMille = ~0ULL;
};

namespace {

TBPFLAG flagFor(TaskbarProgress::State state)
{
    switch (state) {
    case TaskbarProgress::State::None:
        return TBPF_NOPROGRESS;
    case TaskbarProgress::State::Indeterminate:
        return TBPF_INDETERMINATE;
    case TaskbarProgress::State::Normal:
        return TBPF_NORMAL;
    case TaskbarProgress::State::Paused:
        return TBPF_PAUSED;
    case TaskbarProgress::State::Error:
        return TBPF_ERROR;
    }
    return TBPF_NOPROGRESS;
}

// The shell's taskbar, on the GUI thread whose COM apartment the platform has opened.
ITaskbarList3 *createTaskbar()
{
    ITaskbarList3 *taskbar = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void **>(&taskbar))))
        return nullptr;
    if (FAILED(taskbar->HrInit())) {
        taskbar->Release();
        return nullptr;
    }
    return taskbar;
}

} // namespace
#endif

TaskbarProgress::TaskbarProgress(QWidget *window)
    : QObject(window)
    , window(window)
{
}

TaskbarProgress::~TaskbarProgress()
{
#ifdef Q_OS_WIN
    if (shown && shown->taskbar)
        shown->taskbar->Release();
    delete shown;
#endif
}

void TaskbarProgress::setProgress(double percent)
{
    m_percent = std::clamp(percent, 0.0, 100.0);
    m_state = State::Normal;
    apply();
}

void TaskbarProgress::setState(State state)
{
    m_state = state;
    apply();
}

void TaskbarProgress::apply()
{
#ifdef Q_OS_WIN
    // Only a real window has a button: not the offscreen platform of the tests, not before show().
    if (QGuiApplication::platformName() != QLatin1String("windows") || !window->isVisible())
        return;
    if (!shown) {
        shown = new Shown;
        shown->taskbar = createTaskbar();
    }
    if (!shown->taskbar)
        return;
    const HWND button = reinterpret_cast<HWND>(window->winId());
    const ULONGLONG perMille = ULONGLONG(m_percent * 10);
    const bool hasValue = m_state == State::Normal || m_state == State::Paused || m_state == State::Error;
    // A value turns a button without one to the normal look, so the state comes after it.
    if (hasValue && perMille != shown->perMille
        && SUCCEEDED(shown->taskbar->SetProgressValue(button, perMille, 1000)))
        shown->perMille = perMille;
    if (m_state != shown->state && SUCCEEDED(shown->taskbar->SetProgressState(button, flagFor(m_state)))) {
        shown->state = m_state;
        if (!hasValue)
            shown->perMille = ~0ULL; // the button has forgotten it
    }
#endif
}
