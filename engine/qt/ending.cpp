// Ending from outside: the signals that end a program (SIGINT from Ctrl+C, SIGTERM from a
// logout or a service manager, SIGHUP from a closed terminal) and a display that goes
// away end it the way its panels' close buttons do, on the GUI thread, so that the
// program's own shutdown runs instead of the process being killed halfway.
#include "state.h"

#include "core/process_system.h"
#include "program.h"

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace qtpanel {

namespace {

// ---- Signals -------------------------------------------------------------------------
//
// The handler does no work: it writes the signal's number into a pipe that the event
// loop watches. A second signal before the program has ended (the first one waiting for
// a busy GUI thread, or a shutdown that hangs) ends it at once by its default action, as
// a person pressing Ctrl+C twice expects.

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[3];
int signalPipe[2] = {-1, -1};
std::atomic<int> signalCount{0}; // lock-free, so safe in a signal handler
static_assert(std::atomic<int>::is_always_lock_free);
QSocketNotifier *signalNotifier = nullptr;

void onEndingSignal(int signum)
{
    if (signalCount.fetch_add(1) > 0) {
        signal(signum, SIG_DFL);
        raise(signum);
        return;
    }
    const int saved = errno;
    const char number = static_cast<char>(signum);
    [[maybe_unused]] ssize_t n = write(signalPipe[1], &number, 1);
    errno = saved;
}

void onSignalPipe()
{
    char drained[16];
    while (read(signalPipe[0], drained, sizeof drained) > 0) {
    }
    closeEveryPanel();
}

void watchSignals()
{
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "%s: cannot watch for signals (%s); Ctrl+C ends the program unclean\n",
                     EngineProgramName(), std::strerror(errno));
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    signalCount.store(0);
    signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(signalNotifier, &QSocketNotifier::activated, app, onSignalPipe);
    struct sigaction action = {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
        sigaction(ENDING_SIGNALS[i], &action, &previousActions[i]);
}

void stopWatchingSignals()
{
    if (signalPipe[0] < 0)
        return;
    for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
        sigaction(ENDING_SIGNALS[i], &previousActions[i], nullptr);
    delete signalNotifier;
    signalNotifier = nullptr;
    close(signalPipe[0]);
    close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

// ---- A display that goes away ----------------------------------------------------------
//
// Qt's X11 connection reports a broken connection with this warning on the GUI thread
// and then calls exit(1) at once; Qt 6 offers no other way to hear of it. The program
// then ends without its shutdown, and threads still running make the C++ run-time abort.
// So on that warning the panels close (the program's close callback stops its threads
// and closes its port), callers waiting for a frame are released, and the process
// exits with DISPLAY_LOST_STATUS; the thread pool waits for its runs before anything
// is destroyed (threads.cpp).

constexpr int DISPLAY_LOST_STATUS = 1;
QtMessageHandler previousHandler = nullptr;

void printQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (previousHandler != nullptr)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, message)));
}

[[noreturn]] void displayWentAway()
{
    std::fprintf(stderr, "%s: the display went away; closing the port\n", EngineProgramName());
    std::fflush(stderr);
    closeEveryPanel();
    loopEnds();
    engine::processesGuiDown(); // a child (avrdude) would hold the port after us
    std::fflush(nullptr);
    std::exit(DISPLAY_LOST_STATUS);
}

void watchQtMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && onGuiThread() &&
        message.startsWith(QLatin1String("The X11 connection broke")))
        displayWentAway();
    printQtMessage(type, context, message);
}

} // namespace

void watchForEndingFromOutside()
{
    engine::processesGuiUp();
    watchSignals();
    previousHandler = qInstallMessageHandler(watchQtMessages);
}

void stopWatchingForEnding()
{
    engine::processesGuiDown(); // the children still running end with the GUI
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
    stopWatchingSignals();
}

} // namespace qtpanel
