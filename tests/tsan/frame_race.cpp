// A data race made on purpose through the panel engine's cross-thread path, for the
// ThreadSanitizer build. A worker writes a plain variable and then a control's value
// from its own thread (SetCtrlVal: the engine keeps the value and the GUI thread shows
// it in its next display frame); the GUI thread reads the variable once the widget
// shows that value.
//   frame_race handover   the worker writes the variable only before SetCtrlVal: the
//                         engine's hand-over orders the write before the GUI's read, so
//                         ThreadSanitizer must stay quiet
//   frame_race race       the worker writes it once more right after SetCtrlVal: nothing
//                         orders that write against the GUI's read, and ThreadSanitizer
//                         must report it, with the suppressions of tests/tsan.supp in
//                         force (Qt's own hand-overs are suppressed there, this is not one)
// Exits 0 when the GUI thread saw every value; the race is ThreadSanitizer's to report.
#include "panel.h"

#include <QApplication>
#include <QSpinBox>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

constexpr int ROUNDS = 20;
constexpr int NUMBER_ID = 1; // the control's id

const char *const PANEL_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>P</class>
<widget class="QWidget" name="P">
 <property name="panelNumber" stdset="0"><number>1</number></property>
 <layout class="QVBoxLayout" name="l">
  <item><widget class="QSpinBox" name="number">
   <property name="controlId" stdset="0"><number>1</number></property>
   <property name="maximum"><number>1000</number></property>
  </widget></item>
 </layout>
</widget>
</ui>
)";

int payload = 0;          // shared on purpose without a lock or an atomic
std::atomic<int> seen{0}; // the last value the GUI thread saw on the widget
std::atomic<bool> racy{false};

// Kept out of line, so that the report names them.
__attribute__((noinline)) void FrameRaceWriteAfterHandOver(int round)
{
    payload = -round;
}
__attribute__((noinline)) int FrameRaceReadOnTheGuiThread()
{
    return payload;
}

void FrameRaceWorker(int panel)
{
    for (int round = 1; round <= ROUNDS; ++round) {
        payload = round;
        if (SetCtrlVal(panel, NUMBER_ID, round) != 0) {
            std::fprintf(stderr, "frame_race: SetCtrlVal failed\n");
            return;
        }
        if (racy.load())
            FrameRaceWriteAfterHandOver(round);
        while (seen.load() < round)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

QSpinBox *numberWidget()
{
    for (QWidget *w : QApplication::allWidgets()) {
        QVariant id = w->property("controlId");
        if (id.isValid() && id.toInt() == NUMBER_ID)
            return qobject_cast<QSpinBox *>(w);
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "handover") != 0 && std::strcmp(argv[1], "race") != 0)) {
        std::fprintf(stderr, "usage: frame_race handover|race\n");
        return 2;
    }
    racy = std::strcmp(argv[1], "race") == 0;
    char dir[] = "/tmp/quorel-frame-race-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    std::string file = std::string(dir) + "/race.uir";
    std::ofstream(file) << PANEL_XML;

    if (EngineInit(nullptr, 0, 0) == 0)
        return 1;
    int panel = LoadPanel(0, file.c_str(), 1);
    unlink(file.c_str());
    rmdir(dir);
    if (panel < 0 || DisplayPanel(panel) != 0)
        return 1;
    QSpinBox *number = numberWidget();
    if (number == nullptr)
        return 1;

    int wrong = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        int shown = number->value();
        if (shown <= seen.load())
            return;
        int read = FrameRaceReadOnTheGuiThread();
        if (!racy.load() && read != shown)
            ++wrong;
        seen.store(shown);
        if (shown == ROUNDS)
            QuitUserInterface(0);
    });
    watch.start(1);
    // A bound on the whole run: 20 frames take a third of a second.
    QTimer::singleShot(10000, [] {
        std::fprintf(stderr, "frame_race: the GUI thread did not see all %d values\n", ROUNDS);
        std::_Exit(1);
    });
    std::thread worker(FrameRaceWorker, panel);
    RunUserInterface();
    worker.join();
    DiscardPanel(panel);
    EngineClose();
    if (wrong > 0) {
        std::fprintf(stderr, "frame_race: %d values showed before the write ahead of them\n",
                     wrong);
        return 1;
    }
    return 0;
}
