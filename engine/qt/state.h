// What the Qt panel back end's files share: its records of panels and controls (the
// panel core's, engine/core/panel_core.h, with their widgets beside them) and the GUI
// objects. Private to engine/qt/. The core keeps the table, the worker writes, the
// passes and the commit rules; these files do what is Qt's:
//
//   loader.cpp      LoadPanel: a panel file becomes a panel in the table
//   controls.cpp    state shown on widgets; a panel's window shown and removed
//   events.cpp      which of a person's doings on the widgets raise commit events
//   frame.cpp       the frame's clock (Qt timers) and the strip chart's points
//   event_loop.cpp  EngineInit, EngineClose, RunUserInterface, QuitUserInterface
//   progress_bar.cpp  what assistive technology reads from a progress bar
//   ending.cpp      signals and a lost display end the program as its close button does
#ifndef QUOREL_ENGINE_QT_STATE_H
#define QUOREL_ENGINE_QT_STATE_H

#include "core/panel_core.h"
#include "panel.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class QApplication;
class QTimer;

namespace qtpanel {

using namespace engine;

// A control and the widget it shows on.
struct Control : ControlBase {
    QPointer<QWidget> widget;
    bool commitQueued = false; // GUI thread only
};

struct Panel : PanelBase {
    QPointer<QWidget> top;
    // A modal panel (its file's `modal`): the panel shown before it, which it stays above
    // and which has the keyboard again once it goes. GUI thread only.
    QPointer<QWidget> below;
    bool modal = false;
    std::unordered_map<int, Control> controls; // entered into the core's table once loaded
};

inline Control &qtControl(ControlBase &c)
{
    return static_cast<Control &>(c);
}

// ---- The GUI (event_loop.cpp) ----------------------------------------------------------

extern QApplication *app;
extern QTimer *frameTimer;
// A worker's first change after a quiet spell starts this (0 ms) timer through Qt's
// queue, by the slot's name, so that the call crosses threads inside Qt: a queued
// functor would be made on the worker and freed on the GUI thread by our own code,
// which a race detector that cannot see Qt's locks takes for a race.
extern QTimer *frameWake;
extern void *moduleHandle; // where callbacks are looked up

// ---- Hooks for the panel core ------------------------------------------------------------

// How state shows on widgets (controls.cpp), and the frame's clock on Qt's timers
// (frame.cpp).
extern const PanelShow WIDGET_HOOKS;
extern const PanelClock CLOCK_HOOKS;

// A modal panel was hidden or went: the panel below it (if still shown) is active again
// (controls.cpp; GUI thread).
void returnFocusBelow(QWidget *below);

// ---- Commit events (events.cpp) --------------------------------------------------------

// Connects what a person does on the panel's widgets to the controls' callbacks.
// engineLock held; the panel has its handle.
void connectEvents(Panel &panel);

// ---- Progress bars (progress_bar.cpp) ---------------------------------------------------

// A panel's progress bars tell assistive technology how far they are in per cent. From
// the loader, before a bar is first read (GUI thread; once is enough).
void describeProgressBars();

// ---- Ending from outside (ending.cpp) --------------------------------------------------

// From EngineInit, once the GUI is up: signals that end a program and a display that
// goes away close the panels instead of killing the process. Undone by EngineClose.
void watchForEndingFromOutside();
void stopWatchingForEnding();

} // namespace qtpanel

#endif
