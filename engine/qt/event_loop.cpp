// The event loop: bringing the GUI up (after probing for a display) and down, and
// RunUserInterface and QuitUserInterface.
#include "state.h"

#include "program.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qtpanel {

QApplication *app = nullptr;
QTimer *frameTimer = nullptr;
QTimer *frameWake = nullptr;
void *moduleHandle = nullptr;

} // namespace qtpanel

using namespace qtpanel;

namespace {

bool quitRequested = false; // GUI thread: QuitUserInterface came before RunUserInterface

// ---- The display probe -----------------------------------------------------------------

// Without a display Qt's xcb plugin aborts the process; find out first, and say why.
// The probe's connection stays open until Qt has its own: an X server whose last client
// leaves resets, which would drop the connections other programs are opening just then.
class DisplayProbe {
public:
    ~DisplayProbe() { close(); }

    // Returns false, with the reason in why, only when a display is clearly lacking; where the
    // probe cannot tell, it returns true and leaves the verdict to Qt.
    bool reachable(std::string &why)
    {
        const char *platform = std::getenv("QT_QPA_PLATFORM");
        // Comparing three characters lets a value with options after the name, such as "xcb:...",
        // still count as xcb.
        if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0)
            return true; // offscreen, wayland, ...: Qt reports its own failures
        const char *display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            const char *wayland = std::getenv("WAYLAND_DISPLAY");
            if (platform == nullptr && wayland != nullptr && *wayland != '\0')
                return true;
            why = "no display to show the panel on (DISPLAY is not set)";
            return false;
        }
        xcb_ = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (xcb_ == nullptr)
            return true; // let Qt try; the fatal-message guard below still reports it
        using Connect = void *(*)(const char *, int *);
        using HasError = int (*)(void *);
        auto connect = reinterpret_cast<Connect>(dlsym(xcb_, "xcb_connect"));
        auto hasError = reinterpret_cast<HasError>(dlsym(xcb_, "xcb_connection_has_error"));
        disconnect_ = reinterpret_cast<Disconnect>(dlsym(xcb_, "xcb_disconnect"));
        // Checked before connecting, so no connection is opened that close() could not end.
        if (connect == nullptr || hasError == nullptr || disconnect_ == nullptr)
            return true;
        connection_ = connect(display, nullptr);
        // xcb_connect returns an object even when it fails, so failure shows only here; that
        // object must still be disconnected, which the destructor does.
        if (hasError(connection_) != 0) {
            why = std::string("cannot open display ") + display;
            return false;
        }
        return true;
    }

    // Once Qt holds a connection of its own.
    void close()
    {
        // Disconnecting comes before dlclose because disconnect_ points into the library. Clearing
        // both pointers lets the destructor run this again after an explicit call without effect.
        if (connection_ != nullptr)
            disconnect_(connection_);
        connection_ = nullptr;
        if (xcb_ != nullptr)
            dlclose(xcb_);
        xcb_ = nullptr;
    }

private:
    using Disconnect = void (*)(void *);
    void *xcb_ = nullptr;
    void *connection_ = nullptr;
    Disconnect disconnect_ = nullptr;
};

QString startupMessages;
// Keeps the first message that is not fatal, since Qt's fatal text often comes after the one
// naming the cause, and prints that one when the fatal message arrives.
void guardStartup(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtFatalMsg) {
        QString why = startupMessages.isEmpty() ? msg : startupMessages;
        std::fprintf(stderr, "%s: cannot bring the GUI up: %s\n", EngineProgramName(),
                     qUtf8Printable(why.simplified()));
        std::fflush(stderr);
        // Leaves without running exit handlers or static destructors, as the QApplication is only
        // half built.
        _exit(255);
    }
    if (startupMessages.isEmpty())
        startupMessages = msg;
}

// QApplication takes argc by reference and needs both it and argv for its whole life, so they
// cannot be locals of EngineInit.
int appArgc = 1;
char appName[64];
char *appArgv[] = {appName, nullptr};

} // namespace

// ---- Bringing the GUI up ---------------------------------------------------------------

extern "C" int EngineInit(void *instance, int, int)
{
    if (app != nullptr)
        return 1;
    std::string why;
    DisplayProbe probe;
    if (!probe.reachable(why)) {
        std::fprintf(stderr, "%s: %s\n", EngineProgramName(), why.c_str());
        return 0;
    }
    moduleHandle = instance;
    startupMessages.clear();
    QtMessageHandler previous = qInstallMessageHandler(guardStartup);
    std::snprintf(appName, sizeof appName, "%s", EngineProgramName());
    app = new QApplication(appArgc, appArgv);
    qInstallMessageHandler(previous);
    probe.close();
    app->setQuitOnLastWindowClosed(false);
    watchForEndingFromOutside();
    frameTimer = new QTimer(app);
    frameTimer->setSingleShot(true);
    frameTimer->setTimerType(Qt::PreciseTimer);
    frameWake = new QTimer(app);
    frameWake->setSingleShot(true);
    frameWake->setInterval(0);
    QObject::connect(frameWake, &QTimer::timeout, app, scheduleFrame);
    QObject::connect(frameTimer, &QTimer::timeout, app, frameTimerFired);
    guiStarted(&WIDGET_HOOKS, &CLOCK_HOOKS);
    return 1;
}

// ---- The loop ---------------------------------------------------------------------------

extern "C" int RunUserInterface(void)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    loopStarts();
    if (!quitRequested)
        app->exec();
    quitRequested = false;
    loopEnds();
    return 0;
}

extern "C" int QuitUserInterface(int)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    if (onGuiThread()) {
        // Level 0 means that no loop is running on this thread yet; inside exec() the level is at
        // least 1 and exit() alone is enough.
        quitRequested = QThread::currentThread()->loopLevel() == 0;
        QCoreApplication::exit(0);
    } else {
        // Queued to the GUI thread, the call waits if the loop has not started and runs once it
        // does, so a worker need not touch quitRequested.
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
    return 0;
}

// ---- Bringing the GUI down -------------------------------------------------------------

extern "C" void EngineClose(void)
{
    if (app == nullptr)
        return;
    guiStopping();
    stopWatchingForEnding();
    guiStopped();
    delete app;
    app = nullptr;
    frameTimer = nullptr;
    frameWake = nullptr;
}
