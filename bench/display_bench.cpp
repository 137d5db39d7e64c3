// Display latency: the real front panel (WinMain, its poller and its display refresh,
// the real engine, the panel file) on an X display, connected to uno-sim. The analog
// reading is changed on the simulator, and the time runs from the simulator's change
// (its time-stamped frame log: "# analog N") to the moment the panel's analog number
// has been repainted with N and that repaint has gone out to the X server.
//
// "Shown" is seen from inside the program: a paint of the number's text field with the
// new text, and then the return of Qt's next xcb_flush on the GUI thread (the repaint's
// pixels sent to the X server; this program's own xcb_flush stands in front of
// libxcb's). Also measured, as display_event_end_*: the end of the event that painted
// it, which takes in whatever else that event paints after the number (the chart). The
// panel is driven the way a person drives it: the Connect toggle is clicked, the Quit
// callback ends the run.
//
// The simulated board resets for 1.2 s when its port opens, as an Uno does. Through that
// connect, a 1 ms timer on the GUI thread marks the turns of the event loop, from the
// click until the connect's PWM value has reached the board:
//   connect_gui_stall_ms   the longest gap between two turns (a loop that never blocks
//                          shows about the timer's 1 ms; a connect that waited inside
//                          its callback would show the whole reset)
//
// Usage: quorel-bench-display --sim PATH --dir DIR [--changes N] [--samples FILE]
// (--samples: each change's latency, link part and event end as CSV, in milliseconds)
// Needs DISPLAY. Figures on standard output; the program's log lines on stderr.
#include "Quorel.h"
#include "panel.h"
#include "sim_process.h"
#include "startup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

struct xcb_connection_t;

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;
constexpr int FIRST_VALUE = 600; // the simulator starts at 512; every change is a new value
constexpr int64_t SHOW_LIMIT = 2000 * NS_PER_MS;      // only bounds a change that never shows
constexpr int RESET_MS = 1200;                        // the board's reset when its port opens
constexpr int64_t CONNECT_LIMIT = 10'000 * NS_PER_MS; // only bounds a connect that never goes on

FILE *figures = stdout;
std::string simPath, benchDir;
int changes = 250;
std::string samplesPath; // --samples: each change's times, as CSV
SimProcess *sim = nullptr;

// What the experimenter waits for and the GUI thread reports.
std::mutex shownLock;
std::condition_variable shownChanged;
int expected = -1;      // the value being waited for; -1: none
int64_t shownAt = 0;    // when it went out to the X server; 0: not yet
int64_t eventEndAt = 0; // when the event that painted it had ended; 0: not yet
std::vector<int64_t> shownTimes, eventEndTimes;
std::vector<int64_t> storedTimes; // when the poller had stored each value in the record
std::thread experimenter;
bool failed = false;
std::string failure;

// The turns of the GUI event loop during the connect (GUI thread only but the result).
QTimer *turns = nullptr;
int64_t lastTurn = 0;
std::atomic<int64_t> longestTurnGap{0};

QWidget *findControl(QWidget *top, int id)
{
    for (QWidget *w : top->findChildren<QWidget *>())
        if (w->property("controlId").toInt() == id)
            return w;
    return nullptr;
}

// The value whose paint has been seen and not yet flushed to the X server; -1: none.
// GUI thread (the paint and the flush both run there).
std::atomic<int> paintedValue{-1};
std::thread::id guiThreadId;
std::atomic<int> flushesSeen{0};

void NoteShown(int value, int64_t now)
{
    std::lock_guard<std::mutex> hold(shownLock);
    if (expected == value && shownAt == 0) {
        shownAt = now;
        shownChanged.notify_all();
    }
}

} // namespace

// Qt's xcb plugin sends what it has painted with xcb_flush: this one stands in front of
// libxcb's (the executable's exported symbols come first), so that the time a repaint
// went out to the X server is seen where it happens.
extern "C" int xcb_flush(xcb_connection_t *connection)
{
    using Flush = int (*)(xcb_connection_t *);
    static const Flush real = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, "xcb_flush"));
    const int result = real(connection);
    if (paintedValue.load() >= 0 && std::this_thread::get_id() == guiThreadId) {
        const int value = paintedValue.exchange(-1);
        flushesSeen.fetch_add(1);
        NoteShown(value, BenchNow());
    }
    return result;
}

namespace {

// Watches the paints of the analog number's text field.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QLineEdit *edit) : QObject(edit), edit_(edit) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == edit_ && event->type() == QEvent::Paint) {
            int value = -1;
            {
                std::lock_guard<std::mutex> hold(shownLock);
                if (expected >= 0 && shownAt == 0 && edit_->text() == QString::number(expected))
                    value = expected;
            }
            if (value >= 0) {
                paintedValue.store(value);
                // Runs once the paint event, and the event it is part of, are done.
                QMetaObject::invokeMethod(
                    this,
                    [value] {
                        int64_t now = BenchNow();
                        std::lock_guard<std::mutex> hold(shownLock);
                        if (expected == value && eventEndAt == 0) {
                            eventEndAt = now;
                            shownChanged.notify_all();
                        }
                    },
                    Qt::QueuedConnection);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QLineEdit *edit_;
};

// True once the connect's PWM value has reached the board.
bool PwmAtBoard()
{
    for (const SimLine &l : sim->ReadLog())
        if (l.text.size() == 4 && l.text[0] == 'A' && l.text[1] == ' ')
            return true;
    return false;
}

void Experiment()
{
    for (int64_t until = BenchNow() + CONNECT_LIMIT; !PwmAtBoard();) {
        if (BenchNow() > until) {
            failed = true;
            failure = "the connect's PWM value never reached the board";
            QMetaObject::invokeMethod(
                qApp, [] { Quit(panelHandle, 0, EVENT_COMMIT, nullptr, 0, 0); },
                Qt::QueuedConnection);
            return;
        }
        BenchSleepNs(20 * NS_PER_MS);
    }
    QMetaObject::invokeMethod(
        qApp, [] { turns->stop(); }, Qt::BlockingQueuedConnection);
    BenchSleepNs(300 * NS_PER_MS); // past the connect's first transactions
    std::mt19937 random(4242);
    // Pauses over a frame and more, so that changes fall at every phase of the frame
    // and of the polling cycle.
    std::uniform_int_distribution<int64_t> pause(0, 20 * NS_PER_MS);
    for (int i = 0; i < changes && !failed; ++i) {
        const int value = FIRST_VALUE + i;
        {
            std::lock_guard<std::mutex> hold(shownLock);
            expected = value;
            shownAt = 0;
            eventEndAt = 0;
        }
        sim->Control("analog " + std::to_string(value));
        // The reading's arrival in the record, seen by looking every 50 us: it splits
        // the latency into the link's part and the panel's part.
        int64_t stored = 0;
        for (int64_t until = BenchNow() + SHOW_LIMIT; stored == 0 && BenchNow() < until;) {
            if (device.analogReading.load() == static_cast<uint32_t>(value))
                stored = BenchNow();
            else
                BenchSleepNs(50'000);
        }
        storedTimes.push_back(stored);
        std::unique_lock<std::mutex> hold(shownLock);
        if (!shownChanged.wait_for(hold, std::chrono::nanoseconds(SHOW_LIMIT),
                                   [] { return shownAt != 0 && eventEndAt != 0; })) {
            failed = true;
            failure = "the panel did not show analog " + std::to_string(value) + " within 2 s";
            break;
        }
        shownTimes.push_back(shownAt);
        eventEndTimes.push_back(eventEndAt);
        expected = -1;
        hold.unlock();
        BenchSleepNs(pause(random));
    }
    QMetaObject::invokeMethod(
        qApp, [] { Quit(panelHandle, 0, EVENT_COMMIT, nullptr, 0, 0); }, Qt::QueuedConnection);
}

// On the GUI thread, once WinMain has shown the panel and started its workers.
void StartDriving()
{
    guiThreadId = std::this_thread::get_id();
    QWidget *top = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->property("panelNumber").toInt() == PANEL)
            top = w;
    auto *connect =
        top ? qobject_cast<QAbstractButton *>(findControl(top, PANEL_CONNECT)) : nullptr;
    auto *analog = top ? qobject_cast<QSpinBox *>(findControl(top, PANEL_ANALOG)) : nullptr;
    auto *edit = analog ? analog->findChild<QLineEdit *>() : nullptr;
    if (connect == nullptr || edit == nullptr)
        BenchFail("the panel has no Connect toggle or analog number");
    edit->installEventFilter(new PaintWatch(edit));
    unsigned char port = 0;
    GetCtrlVal(panelHandle, PANEL_COM_PORT, &port);
    setenv(("QUOREL_COM" + std::to_string(port)).c_str(), sim->Link().c_str(), 1);
    turns = new QTimer(qApp);
    turns->setTimerType(Qt::PreciseTimer);
    turns->setInterval(1);
    QObject::connect(turns, &QTimer::timeout, [] {
        const int64_t now = BenchNow();
        if (now - lastTurn > longestTurnGap.load())
            longestTurnGap.store(now - lastTurn);
        lastTurn = now;
    });
    lastTurn = BenchNow();
    turns->start();
    connect->click(); // Arduino_Connect: opens the port; the connect goes on once the board answers
    if (!connect->isChecked())
        BenchFail("the panel did not connect to " + sim->Link());
    experimenter = std::thread(Experiment);
}

void InstallDriver()
{
    QTimer::singleShot(0, qApp, StartDriving);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallDriver)

int main(int argc, char **argv)
{
    std::string usbMs;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--sim")
            simPath = argv[i + 1];
        else if (arg == "--dir")
            benchDir = argv[i + 1];
        else if (arg == "--samples")
            samplesPath = argv[i + 1];
        else if (arg == "--changes")
            changes = std::atoi(argv[i + 1]);
        else if (arg == "--usb")
            usbMs = argv[i + 1]; // the board behind uno-sim's USB chip, ticks of this many ms
        else
            BenchFail("unknown option " + arg);
    }
    if (simPath.empty() || benchDir.empty() || changes <= 0 || FIRST_VALUE + changes > 1024)
        BenchFail("usage: quorel-bench-display --sim PATH --dir DIR [--changes 1..424] [--usb MS]");

    int out = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    figures = fdopen(out, "w");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> simOptions = {"--reset-ms", std::to_string(RESET_MS)};
    if (!usbMs.empty())
        simOptions.insert(simOptions.end(), {"--usb", usbMs});
    SimProcess board(simPath, benchDir, "display", simOptions);
    sim = &board;
    int result = WinMain(dlopen(nullptr, RTLD_NOW), nullptr, nullptr, 1);
    if (experimenter.joinable())
        experimenter.join();
    EngineClose();
    if (result != 0)
        BenchFail("WinMain returned " + std::to_string(result));
    if (failed)
        BenchFail(failure);
    board.Stop();

    std::vector<SimLine> log = board.ReadLog();
    std::vector<double> latency, eventEnd, linkPart, panelPart;
    FILE *samples = samplesPath.empty() ? nullptr : std::fopen(samplesPath.c_str(), "w");
    if (samples != nullptr)
        std::fprintf(samples, "latency_ms,link_ms,event_end_ms\n");
    for (size_t i = 0; i < shownTimes.size(); ++i) {
        const std::string change = "# analog " + std::to_string(FIRST_VALUE + static_cast<int>(i));
        int64_t at = 0;
        for (const SimLine &l : log)
            if (l.text == change)
                at = l.at;
        if (at == 0)
            BenchFail("the simulator's log lacks \"" + change + "\"");
        latency.push_back(static_cast<double>(shownTimes[i] - at) / NS_PER_MS);
        eventEnd.push_back(static_cast<double>(eventEndTimes[i] - at) / NS_PER_MS);
        if (samples != nullptr)
            std::fprintf(samples, "%.3f,%.3f,%.3f\n", latency.back(),
                         storedTimes[i] != 0 ? static_cast<double>(storedTimes[i] - at) / NS_PER_MS
                                             : -1.0,
                         eventEnd.back());
        if (storedTimes[i] != 0) {
            linkPart.push_back(static_cast<double>(storedTimes[i] - at) / NS_PER_MS);
            panelPart.push_back(static_cast<double>(shownTimes[i] - storedTimes[i]) / NS_PER_MS);
        }
    }
    if (samples != nullptr)
        std::fclose(samples);
    std::fprintf(figures, "connect_gui_stall_ms %.4g ms\n",
                 static_cast<double>(longestTurnGap.load()) / NS_PER_MS);
    std::fprintf(figures, "display_latency_p50_ms %.4g ms\n", BenchPercentile(latency, 0.50));
    std::fprintf(figures, "display_latency_p99_ms %.4g ms\n", BenchPercentile(latency, 0.99));
    std::fprintf(figures, "display_event_end_p50_ms %.4g ms\n", BenchPercentile(eventEnd, 0.50));
    std::fprintf(figures, "display_event_end_p99_ms %.4g ms\n", BenchPercentile(eventEnd, 0.99));
    // The two parts: the simulator's change to the poller's store, and that to the screen.
    std::fprintf(figures, "display_link_part_p50_ms %.4g ms\n", BenchPercentile(linkPart, 0.50));
    std::fprintf(figures, "display_link_part_p99_ms %.4g ms\n", BenchPercentile(linkPart, 0.99));
    std::fprintf(figures, "display_panel_part_p50_ms %.4g ms\n", BenchPercentile(panelPart, 0.50));
    std::fprintf(figures, "display_panel_part_p99_ms %.4g ms\n", BenchPercentile(panelPart, 0.99));
    std::fflush(figures);
    return 0;
}
