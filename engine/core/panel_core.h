// The panel core: what both panel back ends (Qt, Win32) share of panel.h, written once.
// The table of panels and controls and its lookups, worker writes and their pacing,
// passes (EndPanelPass, WakePanelPass), the display frame's bookkeeping, the commit
// rules, and discarding panels and releasing the callers that wait on them. A back end
// supplies only what is native to it through two tables of hooks: PanelShow (a field on a
// widget or window, painting, charts, a panel's window shown and removed) and
// PanelClock (its event loop's wake-up and its frame timer).
//
//   panel_table.cpp   the table; GetCtrlVal, SetCtrlVal, SetCtrlAttribute, SetCtrlText,
//                     PanelChartAppend, DisplayPanel, DiscardPanel
//   panel_frame.cpp   writes from worker threads, passes and the display frame;
//                     EndPanelPass, WakePanelPass
//   panel_commit.cpp  what a person enters, commit events, closing every panel
//
// Why tables of function pointers rather than an abstract class: a process links
// exactly one back end, chosen when it is built, and the back end's hooks are plain
// functions over its own records; constant tables, handed over by EngineInit, keep the
// core free of any back end's types and of objects to own or to make.
//
// Threads. engineLock guards the table and every control's state; the GUI thread is the
// thread that called EngineInit. Private to engine/.
#ifndef QUOREL_ENGINE_CORE_PANEL_CORE_H
#define QUOREL_ENGINE_CORE_PANEL_CORE_H

#include "control_state.h"
#include "panel.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace engine {

using namespace controlstate;

// A control as the core keeps it: its state (control_state.h) and the bookkeeping of
// writes from other threads. A back end's control record derives from it and adds its
// widget or window.
struct ControlBase : controlstate::State {
    // Writes from worker threads. Guarded by engineLock.
    std::array<bool, FIELD_COUNT> pending{}; // changed, for the next frame to show
    std::array<int, FIELD_COUNT> shown{};    // what the control shows once that frame ran
    // The open pass whose write is the newest (0: none); the frame gets it when the pass ends.
    std::array<unsigned long long, FIELD_COUNT> openPass{};
    // A chart's points the frame has taken from chartIn and not yet handed to the chart:
    // a worker's newer points wait behind them.
    bool chartInFlight = false;

    // GUI thread only: the value of the control's last commit event.
    int lastCommitted = 0;
};

// A panel as the core keeps it. A back end's panel record derives from it, holds its
// controls and enters each into `table` (enterControls) before the panel is added.
struct PanelBase {
    virtual ~PanelBase() = default;
    int handle = 0;
    std::unordered_map<int, ControlBase *> table; // the panel's controls by id
    PanelCallback closeCallback = nullptr;
    bool discarded = false;      // guarded by engineLock
    unsigned long long news = 0; // bumped by each WakePanelPass; guarded by engineLock
};

// Enters a back end's controls (a map from id to a record derived from ControlBase) into
// the panel's table, each showing its state as loaded.
template <class Controls> void enterControls(PanelBase &panel, Controls &controls)
{
    for (auto &[id, c] : controls) {
        for (int f = 0; f < FIELD_COUNT; ++f)
            c.shown[f] = fieldValue(c, f);
        c.lastCommitted = c.value;
        panel.table[id] = &c;
    }
}

// What a back end does natively, in two tables: how it shows state, and its frame
// clock. The showing hooks are called on the GUI thread without engineLock (but
// takeChartOnWorker); the clock's wakeGui from any thread, with engineLock held.
struct PanelShow {
    // Shows a field's value on the control's widget or window (GUI thread; one that is
    // gone already is skipped).
    void (*applyField)(PanelBase &panel, ControlBase &c, int field, int value);
    // Paints a control a frame has changed, now rather than at the next idle moment.
    void (*paint)(PanelBase &panel, ControlBase &c);
    // Hands points to a chart and has it show them (GUI thread).
    void (*appendChart)(PanelBase &panel, ControlBase &c, const PanelChartPoint *points, int count);
    // A worker's points for a chart, drawn on the worker itself where the back end can:
    // true if it took them. engineLock held through `lock`, which it may unlock on the
    // way. Null: the next frame always takes them.
    bool (*takeChartOnWorker)(ControlBase &c, const PanelChartPoint *points, int count,
                              long long frame, std::unique_lock<std::mutex> &lock);
    // Shows a text control's text (any thread: the back end hands it to the GUI thread).
    void (*showText)(int handle, int id, const std::string &text);
    // Shows a panel's window (any thread: the back end hands it to the GUI thread).
    void (*showPanel)(int handle);
    // A panel taken out of the table: its widgets or windows go (any thread: the back
    // end hands them to the GUI thread).
    void (*destroyPanel)(const std::shared_ptr<PanelBase> &panel);
};

struct PanelClock {
    // Has the GUI thread call scheduleFrame soon (any thread; engineLock held).
    void (*wakeGui)();
    // The frame timer (GUI thread): frameTimerFired in `ms` milliseconds; stopped.
    void (*startFrameTimer)(int ms);
    void (*stopFrameTimer)();
};

extern std::mutex engineLock;

// ---- The GUI (panel_table.cpp) --------------------------------------------------------

// From EngineInit once the GUI is up: the calling thread is the GUI thread; the back
// end's hooks are kept (they must outlive the GUI).
void guiStarted(const PanelShow *show, const PanelClock *clock);
// From EngineClose: discards every panel left, releases every waiting caller; then the
// GUI is down (calls fail with PANEL_ERR_NO_GUI).
void guiStopping();
void guiStopped();
bool guiUp();
bool onGuiThread();
// The event loop starts; ends (every waiting caller is released, and waits fail with
// PANEL_ERR_GONE until it starts again).
void loopStarts();
void loopEnds();

// ---- The table (panel_table.cpp) ------------------------------------------------------

// Gives the panel its handle and enters it into the table; the handle. engineLock held.
int addPanel(std::shared_ptr<PanelBase> panel);
std::shared_ptr<PanelBase> findPanel(int handle); // engineLock held
// A control of a live panel, or nullptr. engineLock held; valid while it is.
ControlBase *findControl(int handle, int id);
// The error for a handle findPanel did not find. engineLock held.
int missingPanel(int handle);
// The control, or nullptr with the error for a missing panel or control in *err.
// engineLock held.
ControlBase *lookUpControl(int handle, int id, int *err);
// The same for a control that must be of `kind` (PANEL_ERR_BAD_ATTR if it is not).
ControlBase *controlOfKind(int handle, int id, Kind kind, int *err);
// The control a write of `value` to the field may go to, or nullptr with the error in
// *err. engineLock held.
ControlBase *writableControl(int handle, int id, int field, int value, int *err);

// ---- The display frame (panel_frame.cpp) ----------------------------------------------

// A frame ran, or panels went away; guarded by engineLock.
extern std::condition_variable frameApplied;
// Panels went away or the loop ended (set under engineLock first): every worker waiting
// for a frame looks again.
void releaseWaiters();
// A write from a worker thread: kept for the frame, waiting first if its pacing says so.
int keepWrite(int handle, int id, int field, int value);
// A worker's points for chart control `c`, which took them. engineLock held through
// `lock`.
void keepChartPoints(ControlBase &c, const PanelChartPoint *points, int count,
                     std::unique_lock<std::mutex> &lock);
// The GUI thread's side (from the back end's wake-up and its frame timer): runs the
// next frame when it is due, else sets the frame timer for it; runs the frame.
void scheduleFrame();
void frameTimerFired();

// ---- Commit events (panel_commit.cpp; GUI thread) -------------------------------------

// Raises the control's callback (id 0: the panel's close callback) for what a person did.
void raiseCommit(int handle, int id);
// What a person entered is the newest value: it replaces a worker's write still waiting
// for the frame or in an open pass.
void takeEntry(int handle, int id, int value);
void takeEntryText(int handle, int id, std::string text);
// The control's value differs from its last commit's.
bool changedSinceCommit(int handle, int id);
// Raises each panel's close callback, as its close button does; ends the event loop when
// no panel has one.
void closeEveryPanel();

// ---- Between the core's files ---------------------------------------------------------

extern bool loopEnded; // guarded by engineLock
const PanelShow &showHooks();
const PanelClock &clockHooks();
std::unordered_map<int, std::shared_ptr<PanelBase>> &panelTable(); // engineLock held

} // namespace engine

#endif
