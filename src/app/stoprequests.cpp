/*
 * Turns a Unix stop signal into a Qt signal on the event loop's thread: the handler writes one
 * byte into a socket pair, and a notifier on the other end drains it and emits requested(). On
 * other systems the object does nothing. The handler finds its end through a file-wide variable,
 * so only one instance may exist at a time.
 */
#include "stoprequests.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
const int StopSignals[] = { SIGTERM, SIGINT, SIGHUP };

// The signal handler's end of the pair; a write is all it may do.
int signalledEnd = -1;

extern "C" void noteStopSignal(int)
{
    const char byte = 1;
    const ssize_t written = ::write(signalledEnd, &byte, 1);
    (void)written;
}
#endif

} // namespace

StopRequests::StopRequests(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_UNIX
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return;
    // Set before the handlers are installed, so that none of them can write to -1.
    signalledEnd = ends[0];
    notifier = new QSocketNotifier(ends[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Signals that arrive before the loop turns are drained together and lead to one
        // requested().
        while (::read(int(notifier->socket()), bytes, sizeof bytes) > 0) {
        }
        emit requested();
    });
    struct sigaction action = {};
    action.sa_handler = noteStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : StopSignals)
        ::sigaction(signal, &action, nullptr);
#endif
}

StopRequests::~StopRequests()
{
#ifdef Q_OS_UNIX
    if (!notifier)
        return;
    struct sigaction action = {};
    // The default actions return before the descriptors close, so a late signal cannot write to a
    // closed one.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : StopSignals)
        ::sigaction(signal, &action, nullptr);
    const int notified = int(notifier->socket());
    delete notifier;
    ::close(notified);
    ::close(signalledEnd);
    signalledEnd = -1;
#endif
}
