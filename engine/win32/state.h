// What the Win32 panel back end's files share: its records of panels and controls (the
// panel core's, engine/core/panel_core.h, with their windows beside them) and the GUI
// objects. Private to engine/win32/. The core keeps the table, the worker writes, the
// passes and the commit rules; these files do what is Win32's:
//
//   loader.cpp          LoadPanel: a panel file becomes a panel in the table
//   panel_file.cpp      the panel file's XML, read without Qt
//   widget_kinds.cpp    the kinds of widget, and the file's controls read and checked
//   callbacks.cpp       a callback found by name among the program's own functions
//   widget_windows.cpp  the windows of the file's widgets and their layout boxes
//   measures.cpp        fonts and measures for the panel's DPI; the windows placed
//   accessibility.cpp   what assistive technology reads
//   port_controls.cpp   the port label and the list of ports
//   text.cpp            UTF-8 to the wide text of Windows' calls and back
//   controls.cpp        state shown on windows; a panel's window shown and removed
//   events.cpp          which of a person's doings on the windows raise commit events
//   window.cpp          the panel window: its procedure, drawing, layout, focus
//   frame.cpp           the frame's clock (the engine window's timer) and a chart's points
//   event_loop.cpp      EngineInit, EngineClose, RunUserInterface, QuitUserInterface
//   later.cpp           PanelCallLater
//   dialog.cpp          PanelSaveFileDialog, PanelOpenFileDialog
//   ending.cpp          Ctrl+C and the session's end close the panels, as their close
//                       buttons do
#ifndef QUOREL_ENGINE_WIN32_STATE_H
#define QUOREL_ENGINE_WIN32_STATE_H

#include "core/panel_core.h"
#include "layout.h"
#include "panel.h"
#include "panel_file.h"
#include "strip_chart.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace w32panel {

using namespace engine;

// What a light shows; GUI thread only (its window paints from it).
struct LightState {
    bool lit = false, dimmed = false, describeColor = false;
    unsigned color = 0x00d000;
};

// A control and the windows it shows on.
struct Control : ControlBase {
    HWND hwnd = nullptr;   // the button, edit or light
    HWND updown = nullptr; // a number's arrows
    LightState *light = nullptr;
    stripchart::State *chart = nullptr;
    // A toggle's look while on, from the file's style sheet (":checked { background-color:
    // #rrggbb; border: 1px solid #rrggbb }"); -1 where it gives none. GUI thread.
    int checkedFill = -1, checkedBorder = -1;
};

inline Control &w32Control(ControlBase &c)
{
    return static_cast<Control &>(c);
}

// A native window made from a widget of the file, and its place in the layout.
struct Window {
    HWND hwnd = nullptr;
    HWND updown = nullptr;
    const panelfile::Node *node = nullptr;
    layout::Box *box = nullptr;
    enum Role { LABEL, GROUP, LINE, CONTROL, CONTAINER } role = CONTAINER;
    HFONT font = nullptr; // the widget's own font, or the panel's
    unsigned labelAlignment = 0;
};

struct Panel : PanelBase {
    HWND top = nullptr;
    std::unordered_map<int, Control> controls; // entered into the core's table once loaded

    // GUI thread only.
    panelfile::File file;
    std::vector<std::unique_ptr<layout::Box>> boxes;
    layout::Box *root = nullptr;
    std::vector<Window> windows;
    std::vector<std::unique_ptr<LightState>> lights;
    std::vector<std::unique_ptr<stripchart::State>> charts;
    std::vector<HFONT> fonts;
    HWND tooltip = nullptr;
    HWND initialFocus = nullptr;
    HWND lastFocus = nullptr;
    UINT dpi = 96;
    SIZE minimumClient{};
    bool applying = false; // the engine itself is changing a window: no commit
    // A modal panel (its file's `modal`) while it is shown: the panel shown before it
    // (its owner, which has the keyboard again once it goes) and the panels whose windows
    // it disabled, by handle.
    int below = 0;
    std::vector<int> disabled;
    // The port controls (port_controls.cpp): the label, the number it follows, the
    // button that opens the list; the port layer's news comes through portsListener.
    HWND portLabel = nullptr, portNumber = nullptr, portsButton = nullptr;
    int portsListener = 0;
};

// ---- widget_kinds.cpp: the kinds of widget and the file's controls ------------------

// The kinds of widget a panel file may hold.
enum class Shape {
    CONTAINER,
    GROUP,
    LABEL,
    LINE,
    BUTTON,
    CHECKBOX,
    SPINBOX,
    LINEEDIT,
    LIGHT,
    CHART,
    PROGRESS,
    UNSUPPORTED
};
Shape shapeOf(const panelfile::Node &n);
// Every widget under `n` (itself included), in file order.
void forEachWidget(const panelfile::Node &n, const std::function<void(const panelfile::Node &)> &f);
// Reads the controls of the file into panel.controls, binding their callbacks; false with
// a PANEL_ERR_* in *code and the reason in `why`.
bool describePanel(Panel &panel, int *code, std::string &why);

// ---- callbacks.cpp ---------------------------------------------------------------------

// Only a function of this program may be a callback.
PanelCallback lookUpCallback(const std::string &name);

// ---- widget_windows.cpp: the windows of the file's widgets ---------------------------

// Makes the panel's windows (hidden) on the calling thread, lays them out and sizes the
// window. `windowClass` is the engine's panel window class.
bool createPanelWindows(Panel &panel, const wchar_t *windowClass, HINSTANCE instance,
                        std::string &why);

// ---- measures.cpp: fonts, measures and places -----------------------------------------

// `px` pixels at 96 dpi, at `dpi`.
int scaled(int px, UINT dpi);
// A widget's text as its window shows it.
std::wstring windowText(const std::string &s);
// The size of `text` in `font`; `prefix`: & marks a mnemonic.
SIZE textExtent(HWND hwnd, HFONT font, const std::wstring &text, bool prefix);
// A file's Qt::Alignment flags as layout:: alignment bits.
unsigned alignmentOf(const std::string &flags);
// A layout's stretch factors ("1,0,2").
std::vector<int> stretchList(const std::string &s);
// Fonts and measures for a new DPI.
void rescale(Panel &panel, UINT dpi);
// Lays the windows out again in the client area (after a resize or a DPI change).
void layOut(Panel &panel);

// ---- accessibility.cpp: what assistive technology reads -------------------------------

// Gives every window of the panel its accessible name and description from the file
// (each window answers WM_GETOBJECT with an IAccessible of the engine's).
void nameWindows(const Panel &panel);
// What a light shows, for assistive technology: "lit", "not lit", or its colour
// ("green"), with ", dimmed" while it is dimmed.
std::string lightDescription(const LightState &light);
// Tells assistive technology that a light's description changed.
void describeLight(const Control &c);
// Tells assistive technology that a chart's description (its newest values) changed.
void describeChart(const Control &c);

// ---- text.cpp ---------------------------------------------------------------------------

std::wstring wide(const std::string &utf8);
std::string utf8(const std::wstring &wide);

// Gives a window (a label that the engine rewrites) a new description.
void describeWindow(HWND hwnd, const std::wstring &description);

// ---- port_controls.cpp: the port label and the list of ports -------------------------

// Posted to a panel's window (and an open list) when the port list may have changed.
constexpr UINT WM_ENGINE_PORTS = WM_APP + 4;
// Finds the file's port label (`portOf`) and list button (`portListOf`) among the
// panel's windows and shows the port.
void bindPortControls(Panel &panel);
// Before the panel's windows go.
void unbindPortControls(Panel &panel);
// Shows on the label what the number, as it stands in its box, resolves to.
void showPort(Panel &panel);
// The list of ports, modal over the panel; choosing one sets the number.
void openPortList(Panel &panel);

// ---- The GUI (event_loop.cpp) ----------------------------------------------------------

extern HINSTANCE instance;
extern HWND engineWindow; // message-only: wake-ups from workers, the frame timer, later calls
extern const wchar_t PANEL_CLASS[];
constexpr UINT WM_ENGINE_WAKE = WM_APP + 1;  // a worker's write wants a frame
constexpr UINT WM_ENGINE_CALLS = WM_APP + 2; // run the calls handed to the GUI thread
constexpr UINT WM_ENGINE_END = WM_APP + 3;   // Ctrl+C or Ctrl+Break in the console
constexpr UINT_PTR FRAME_TIMER = 1;
// Runs f on the GUI thread, soon (from any thread).
void callOnGui(std::function<void()> f);
// The panel a top-level window belongs to, or nullptr.
Panel *panelOfWindow(HWND top);

// ---- Hooks for the panel core ------------------------------------------------------------

// How state shows on windows (controls.cpp), and the frame's clock on the engine
// window's timer (frame.cpp).
extern const PanelShow WINDOW_HOOKS;
extern const PanelClock CLOCK_HOOKS;

// ---- controls.cpp ------------------------------------------------------------------------

// The text a number shows for `value`: its minimum's text there, else the value.
std::wstring numberText(const Control &c, int value);

// A modal panel that is hidden or goes: the panels it disabled take input again (before
// its window is hidden or destroyed, so that Windows activates its owner rather than
// another program); the window of the panel below it, to be given the keyboard once it
// is gone (activateBelow), or nullptr.
HWND releaseBelow(Panel &panel);
void activateBelow(HWND below);

// ---- events.cpp: commit events (GUI thread) -------------------------------------------

// A panel window's WM_COMMAND and WM_VSCROLL from one of its controls: true when it was
// a control's and is handled.
bool controlCommand(Panel &panel, WPARAM wp, LPARAM lp);
void controlScrolled(Panel &panel, WPARAM wp, LPARAM lp);
// Keys the panel takes before the dialog manager (Return); true when taken.
bool takeKey(const MSG &msg);
// The control a window (or a number's arrows) belongs to, or nullptr.
Control *controlOfWindow(Panel &panel, HWND h);
// Keeps a text control's window to printable ASCII.
void filterText(HWND edit);

// ---- window.cpp: the panel window ------------------------------------------------------

LRESULT CALLBACK panelProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// ---- later.cpp -------------------------------------------------------------------------

// The engine window's timer `id`, if it is a later call's: runs it; false otherwise.
bool runLaterCall(UINT_PTR id);

// ---- ending.cpp: ending from outside (GUI thread unless said) -------------------------

// From EngineInit: Ctrl+C and Ctrl+Break in the console post `message` to `window`,
// whose procedure then calls closeEveryPanel.
void watchForEndingFromOutside(HWND window, UINT message);
// From EngineClose.
void stopWatchingForEnding();
// A panel window's WM_ENDSESSION: `ending` is its wParam (the session does end). Every
// window is told; the panels close on the first, once in each run of the event loop.
void endSession(bool ending);
// From RunUserInterface, as a loop starts.
void endingLoopStarts();
// The console's handler (any thread): TRUE when it took the event.
BOOL WINAPI onConsoleCtrl(DWORD event);

constexpr int CONTROL_ID_BASE =
    1000; // child window ids: control id + this (clear of IDOK, IDCANCEL)

} // namespace w32panel

#endif
