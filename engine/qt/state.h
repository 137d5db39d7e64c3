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

enum class Kind { Toggle, Button, Number, Text, Light, Chart };
// SPAN and PAUSED: a chart's view.
enum Field { VALUE, DIMMED, COLOR, SPAN, PAUSED, FIELD_COUNT };

struct Control {
    int id = 0;
    Kind kind = Kind::Button;
    bool uint8 = false; // a number whose value is one unsigned byte
    int minimum = INT_MIN, maximum = INT_MAX;
    int maxLength = 0; // text only
    QPointer<QWidget> widget;
    PanelCallback callback = nullptr;

    // The newest state, whoever wrote it. Guarded by engineLock.
    int value = 0;
    bool dimmed = false;
    unsigned color = 0;
    std::string text;
    int span = 0; // a chart's
    bool paused = false;
    long long newestAtNs = LLONG_MIN; // a chart's newest point

    // Writes from worker threads. Guarded by engineLock.
    std::array<bool, FIELD_COUNT> pending{}; // changed, for the next GUI frame to show
    std::array<int, FIELD_COUNT> shown{};    // what the widget shows once that frame ran
    // The open pass whose write is the newest (0: none); the frame gets it when the pass ends.
    std::array<unsigned long long, FIELD_COUNT> openPass{};
    // A chart's points not yet handed to its widget; the next frame takes them.
    std::vector<PanelChartPoint> chartPending;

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

// What a control's field holds, as the frame shows it and the widget takes it.
int fieldValue(const Control &c, int field);
// Shows a field's value on its widget (GUI thread; a null widget is skipped).
void applyField(Kind kind, QWidget *w, int field, int value);
// The control a write of `value` to the field may go to, or nullptr with the error in
// *err. engineLock held.
Control *writableControl(int handle, int id, int field, int value, int *err);
// What a write of `value` stores, as fieldValue gives it back.
int normalizedValue(const Control &c, int field, int value);
// Makes `value` the field's newest state. engineLock held.
void storeField(Control &c, int field, int value);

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
