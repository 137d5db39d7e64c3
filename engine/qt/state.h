// What the Qt panel back end's files share: the table of panels and controls, the lock
// that guards it, and the GUI objects. Private to engine/qt/.
//
//   loader.cpp      LoadPanel: a panel file becomes a panel in the table
//   controls.cpp    the table: handles and ids to widgets; DisplayPanel, DiscardPanel,
//                   GetCtrlVal, SetCtrlVal, SetCtrlAttribute
//   events.cpp      commit events: what a person does raises a control's callback
//   frame.cpp       writes from worker threads, kept and shown once per display frame;
//                   EndPanelPass
//   event_loop.cpp  EngineInit, EngineClose, RunUserInterface, QuitUserInterface
//   ending.cpp      signals and a lost display end the program as its close button does
#ifndef QUOREL_ENGINE_QT_STATE_H
#define QUOREL_ENGINE_QT_STATE_H

#include "core/control_state.h"
#include "panel.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class QApplication;
class QTimer;

namespace qtpanel {

// ---- The control table ---------------------------------------------------------------

// The control's kinds and fields, and the rules for writing them (control_state.h).
using namespace controlstate;

// A control's state (control_state.h) and where it shows.
struct Control : controlstate::State {
    QPointer<QWidget> widget;

    // Writes from worker threads. Guarded by engineLock.
    std::array<bool, FIELD_COUNT> pending{}; // changed, for the next GUI frame to show
    std::array<int, FIELD_COUNT> shown{};    // what the widget shows once that frame ran
    // The open pass whose write is the newest (0: none); the frame gets it when the pass ends.
    std::array<unsigned long long, FIELD_COUNT> openPass{};
    // A chart's points the GUI's frame has taken from chartIn and not yet handed to the
    // widget: a worker's newer points wait behind them.
    bool chartInFlight = false;

    // GUI thread only.
    int lastCommitted = 0;
    bool commitQueued = false;
};

struct Panel {
    int handle = 0;
    QPointer<QWidget> top;
    std::unordered_map<int, Control> controls;
    PanelCallback closeCallback = nullptr;
    bool discarded = false;
    unsigned long long news = 0; // bumped by each WakePanelPass
};

extern std::mutex engineLock;
extern std::unordered_map<int, std::shared_ptr<Panel>> panels; // guarded by engineLock
extern int nextHandle;                                         // guarded by engineLock

std::shared_ptr<Panel> findPanel(int handle); // engineLock held
// A control of a live panel, or nullptr. engineLock held; valid while it is.
Control *findControl(int handle, int id);
// The error for a handle findPanel did not find. engineLock held.
int missingPanel(int handle);
// The control, or nullptr with the error for a missing panel or control in *err.
// engineLock held.
Control *lookUpControl(int handle, int id, int *err);

// Shows a field's value on its widget (GUI thread; a null widget is skipped).
void applyField(Kind kind, QWidget *w, int field, int value);
// The control a write of `value` to the field may go to, or nullptr with the error in
// *err. engineLock held.
Control *writableControl(int handle, int id, int field, int value, int *err);

// ---- The GUI (event_loop.cpp) ----------------------------------------------------------

extern QApplication *app;
extern QTimer *frameTimer;
// A worker's first change after a quiet spell starts this (0 ms) timer through Qt's
// queue, by the slot's name, so that the call crosses threads inside Qt: a queued
// functor would be made on the worker and freed on the GUI thread by our own code,
// which a race detector that cannot see Qt's locks takes for a race.
extern QTimer *frameWake;
extern void *moduleHandle;        // where callbacks are looked up
extern std::thread::id guiThread; // set by EngineInit
extern bool loopEnded;            // guarded by engineLock

bool onGuiThread();

// ---- The display frame (frame.cpp) -----------------------------------------------------

extern std::condition_variable frameApplied; // a frame ran, or panels went away
extern bool frameScheduled;                  // guarded by engineLock

void runFrame();
// Has the next frame run (for a worker's write). engineLock held.
void wakeFrame();
void scheduleFrame();
// Panels went away or the loop ended (set under engineLock first): every worker waiting
// in a frame's wait looks again.
void releaseWaiters();
// A write from a worker thread: kept for the frame, waiting first if its pacing says so.
int keepWrite(int handle, int id, int field, int value);
// A worker's points for chart control `c`, which took them: drawn on the worker straight
// away where the chart can, else kept for the next frame. engineLock held through
// `lock`, which may be unlocked on the way.
void keepChartPoints(Control &c, const PanelChartPoint *points, int count,
                     std::unique_lock<std::mutex> &lock);

// ---- Commit events (events.cpp) --------------------------------------------------------

// Connects what a person does on the panel's widgets to the controls' callbacks.
// engineLock held; the panel is not yet in the table.
void connectEvents(Panel &panel);

// Asks every panel to close as its close button does: raises each panel's close
// callback, or ends the event loop when no panel has one. GUI thread.
void closeEveryPanel();

// ---- Ending from outside (ending.cpp) --------------------------------------------------

// From EngineInit, once the GUI is up: signals that end a program and a display that
// goes away close the panels instead of killing the process. Undone by EngineClose.
void watchForEndingFromOutside();
void stopWatchingForEnding();

} // namespace qtpanel

#endif
