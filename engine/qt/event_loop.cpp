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
std::thread::id guiThread;
bool loopEnded = false;

bool onGuiThread()
{
    return app != nullptr && std::this_thread::get_id() == guiThread;
}

} // namespace qtpanel

using namespace qtpanel;

namespace {

bool quitRequested = false; // GUI thread: QuitUserInterface came before RunUserInterface

// ---- The display probe -----------------------------------------------------------------

// Without a display Qt's xcb plugin aborts the process; find out first, and say why.
bool displayReachable(std::string &why)
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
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
    void *xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr)
        return true; // let Qt try; the fatal-message guard below still reports it
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool ok = true;
    if (connect && hasError && disconnect) {
        void *c = connect(display, nullptr);
        ok = hasError(c) == 0;
        disconnect(c);
        if (!ok)
            why = std::string("cannot open display ") + display;
    }
    dlclose(xcb);
    return ok;
}

QString startupMessages;
void guardStartup(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtFatalMsg) {
        QString why = startupMessages.isEmpty() ? msg : startupMessages;
        std::fprintf(stderr, "%s: cannot bring the GUI up: %s\n", EngineProgramName(),
                     qUtf8Printable(why.simplified()));
        std::fflush(stderr);
        _exit(255);
    }
    if (startupMessages.isEmpty())
        startupMessages = msg;
}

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
    if (!displayReachable(why)) {
        std::fprintf(stderr, "%s: %s\n", EngineProgramName(), why.c_str());
        return 0;
    }
    moduleHandle = instance;
    startupMessages.clear();
    QtMessageHandler previous = qInstallMessageHandler(guardStartup);
    std::snprintf(appName, sizeof appName, "%s", EngineProgramName());
    app = new QApplication(appArgc, appArgv);
    guiThread = std::this_thread::get_id();
    qInstallMessageHandler(previous);
    app->setQuitOnLastWindowClosed(false);
    frameTimer = new QTimer(app);
    frameTimer->setSingleShot(true);
    frameTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(frameTimer, &QTimer::timeout, app, runFrame);
    frameWake = new QTimer(app);
    frameWake->setSingleShot(true);
    frameWake->setInterval(0);
    QObject::connect(frameWake, &QTimer::timeout, app, scheduleFrame);
    return 1;
}

// ---- The loop ---------------------------------------------------------------------------

extern "C" int RunUserInterface(void)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    {
        std::lock_guard lock(engineLock);
        loopEnded = false;
    }
    if (!quitRequested)
        app->exec();
    quitRequested = false;
    {
        std::lock_guard lock(engineLock);
        loopEnded = true;
    }
    frameApplied.notify_all();
    return 0;
}

extern "C" int QuitUserInterface(int)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    if (onGuiThread()) {
        quitRequested = QThread::currentThread()->loopLevel() == 0;
        QCoreApplication::exit(0);
    } else {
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
    std::vector<int> left;
    {
        std::lock_guard lock(engineLock);
        for (auto &[handle, panel] : panels)
            left.push_back(handle);
    }
    for (int handle : left)
        DiscardPanel(handle);
    delete app;
    app = nullptr;
    frameTimer = nullptr;
    frameWake = nullptr;
}
