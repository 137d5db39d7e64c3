/* Panels and controls: windows loaded from panel files, their controls read and written
 * by id from any thread, and the events a person raises on them.
 *
 * Index
 *   The GUI           EngineInit        brings the GUI up on the calling thread
 *                     EngineClose       discards every panel and tears the GUI down
 *   (each call's thread rule: "Threads" below)
 *   Panels            LoadPanel         a panel from a panel file; its handle
 *                     DisplayPanel      shows a panel's window
 *                     DiscardPanel      removes a panel and releases its waiting callers
 *   The event loop    RunUserInterface  runs events and callbacks until QuitUserInterface
 *                     QuitUserInterface makes RunUserInterface return
 *                     PanelCallLater    has the GUI thread run a function later
 *   Controls          GetCtrlVal        a control's newest value
 *                     SetCtrlVal        sets a control's value
 *                     SetCtrlAttribute  dims a control or sets a light's colour
 *                     SetCtrlText       sets a text control's text
 *                     EndPanelPass      ends a worker's pass: its writes show together
 *                     WakePanelPass     news for that worker: its next pass begins now
 *   Charts            PanelChartAppend  adds points to a strip chart, from any thread
 *   Dialogs           PanelSaveFileDialog asks for the name of a file to write (GUI thread)
 *                     PanelOpenFileDialog asks for the name of a file to read (GUI thread)
 *   Results           PANEL_ERR_*       below; EVENT_COMMIT, PanelCallback: callbacks
 *
 * Principles of operation
 *
 * Panel files. A panel file is a Qt Designer .ui file (XML). Its top-level widget
 * carries the dynamic property `panelNumber`; its controls carry `controlId` (a
 * positive int, unique in the panel) and, where they raise one, `callback` (the name of
 * a function the executable exports, looked up when the panel loads; a widget that
 * names a callback must carry a controlId). The top-level widget may carry
 * `closeCallback`: the window's close button then raises that callback (control id 0,
 * commit event) instead of closing the window; its `initialFocus` names the widget that
 * has the keyboard when the panel is shown; `modal` (true), or the `windowModality`
 * Designer's property editor sets (anything but Qt::NonModal), makes it a dialog: while
 * it is shown, the other panels take no input (keyboard, mouse, close button), though
 * they still show what is written to them, and it stays above the panel shown before
 * it, which has the keyboard again once the dialog is discarded or closed by its close
 * button. A file of more than 256 kB, or nested more than 64 elements deep, is refused.
 *
 * Control kinds, by the widget class the file names, and the type of their value (what
 * GetCtrlVal copies out):
 *   checkable QAbstractButton    toggle          unsigned char, 1 = on
 *   QPushButton (not checkable)  command button  unsigned char, always 0
 *   QSpinBox                     number          int, or unsigned char when the control's
 *                                                `valueType` property is "uint8"
 *   QLineEdit                    text            printable ASCII, at most maxLength (<= PANEL_TEXT_MAX)
 *                                                characters, then a 0 byte: the destination
 *                                                must hold maxLength + 1 bytes
 *   LedIndicator                 light           int, 1 = lit
 *   StripChart                   chart           int, the newest point's first value
 *                                                (0 before any)
 *   QProgressBar                 progress bar    int, between the bar's minimum and
 *                                                maximum (the file's; 0..100 if unset)
 * SetCtrlVal takes an int for every kind but text, command buttons and charts (which it
 * refuses); a progress bar's value is clamped to its range (it starts at the file's value,
 * or empty at its minimum), and the bar tells assistive technology how far it is in whole
 * per cent, rounded down ("40%"). A progress bar raises no event.
 *
 * Strip charts. A chart plots points handed to it with PanelChartAppend: each has a
 * time of arrival, a segment number and up to PANEL_CHART_TRACES values. Its `traces`
 * property names the traces ("Analog:1023;Key:5:None,Right;Bit:1": name, highest value,
 * names of the values 0, 1, ... if any); the first is drawn as a line over most of the
 * chart, the others as thin step traces below it. The chart shows the last
 * CTRL_ATTR_CHART_SPAN seconds up to its newest point: it scrolls as points arrive and
 * stands still when they stop. Points of one segment are joined; a new segment number
 * starts a new line, with nothing drawn across the gap. CTRL_ATTR_CHART_PAUSED freezes
 * the view while points still come in. The pointer over the chart shows the time and
 * values of the point under it; assistive technology reads the newest values as the
 * chart's description. A chart keeps at least the last 60 seconds of points.
 *
 * Port controls. A panel file may give a number control that holds a COM number (a
 * QSpinBox with a controlId, 1..255) two helpers, by dynamic properties naming that
 * number control's object name:
 *   `portOf` on a QLabel       the label shows what ComDescribePort (ports.h) says of the
 *                              port the number stands for: the device it resolves to and
 *                              whether it is there, open or missing
 *   `portListOf` on a button   a click opens the list of serial ports (ComListPorts),
 *                              modal over the panel; on Linux choosing one binds it to
 *                              the number (ComBindPort) and a binding can be cleared
 *                              there; on Windows, where COM numbers are the system's own,
 *                              choosing one sets the number
 * Both follow the number as it is typed, entered or written, and the devices as they come
 * and go (udev's monitor on Linux, WM_DEVICECHANGE on Windows, and the port layer's own
 * news: nothing polls). They are no controls: they carry no controlId, raise no event and
 * are not reached by GetCtrlVal or SetCtrlVal. On the Qt back end a `portOf` on anything
 * but a label, a `portListOf` on anything but a button, or a name that is no number
 * control of the panel fails the load with PANEL_ERR_FILE; the Win32 back end leaves
 * such a property unused.
 *
 * Commit events (event code EVENT_COMMIT) come only from what a person does: a click or
 * Space on a button, a toggle toggled, Return in a number or a line, a number stepped
 * with its arrows, or focus leaving a number whose value changed since its last commit.
 * The program's own SetCtrlVal never raises one. Callbacks run on the GUI thread,
 * inside RunUserInterface.
 *
 * Threads. The thread that calls EngineInit is the GUI thread: widgets and windows live
 * there, and callbacks and later calls (PanelCallLater) run there. Each call's rule:
 *   GUI thread only   EngineInit (the thread that calls it becomes the GUI thread),
 *                     EngineClose, LoadPanel (from another thread: PANEL_ERR_NO_GUI),
 *                     RunUserInterface, PanelSaveFileDialog (from another thread:
 *                     PANEL_ERR_BAD_ATTR, as a dialog there would not be modal)
 *   any thread        every other call; from a worker thread:
 *   call              from a worker thread                       cost there
 *   GetCtrlVal        sees the newest value written or entered   one lock and a copy
 *   SetCtrlVal,       kept for the next display frame            one lock and a copy;
 *   SetCtrlAttribute                                             see "Passes" for waits
 *   SetCtrlText       GetCtrlVal has it at once; it shows on     one lock, a queued event
 *                     the GUI thread's next turn
 *   PanelChartAppend  the chart takes the points with the next   one lock and a copy
 *                     display frame (see "Strip charts")
 *   EndPanelPass      shows the pass; paces the worker           a look at each control
 *                                                                of the panel; a wait of
 *                                                                up to about one frame
 *   WakePanelPass     ends a pass worker's wait for the frame's end  one lock; a wake-up
 *                                                                if the worker sleeps
 *   DisplayPanel      the window shows on the GUI thread's next turn   a queued event
 *   DiscardPanel      the widgets go on the GUI thread's next turn     a queued event
 *   QuitUserInterface the loop ends on the GUI thread's next turn      a queued event
 *   PanelCallLater    the function runs on the GUI thread when due     a queued event
 * On the GUI thread a write shows at once, and EndPanelPass does nothing. A wait is
 * bounded by the GUI thread: it lasts longer only while the GUI thread is busy (in a
 * callback), and DiscardPanel and the end of RunUserInterface release every waiting
 * caller, whose call then fails with PANEL_ERR_GONE. Both back ends keep these rules in
 * one place (engine/core/), so they hold alike on Linux and on Windows.
 *
 * Display frames. The GUI thread shows what workers have written at most once per
 * display frame (60 Hz): an ended pass after a quiet spell at once, a write outside a
 * pass after a quiet spell 1 ms later (so that the rest of its run is in), later ones
 * a frame apart. A worker's write is kept per control and per thing written (value,
 * dimmed, colour): the newest value shows, nothing queues, and rewriting what a control
 * already shows costs the GUI thread nothing.
 *
 * Passes. A worker that rewrites a panel in a loop calls EndPanelPass at the end of
 * each pass. From its first call on a panel, its writes to that panel are held back
 * until the pass ends, then handed to the frame in one step: a frame shows all of a
 * pass or none of it, whatever the pass writes, in whatever order, a control twice or
 * only sometimes. A later write to a control by another thread, or a person's entry,
 * replaces the pass's write to it. Inside a pass a write never waits; EndPanelPass
 * waits, for the frame that shows the pass if the pass changed anything, else until
 * the frame the pass began in is over. So such a worker makes one pass per frame, reads
 * its next values right after a frame has shown the last ones, and never spins; news
 * (WakePanelPass) ends the wait of a pass that changed nothing at once. From
 * its first call on, a thread's writes to the panel show only at its next call, so a
 * thread (a pool thread too, whatever function it runs next) that writes the panel
 * after its last pass ends those writes with one more call.
 * A worker that never calls EndPanelPass (and any worker before its first call on a
 * panel) has each write shown on its own, in the next frame. So that such a worker
 * rewriting controls in a loop neither spins nor outruns the frames, a write to
 * something it has already written since it last waited waits first: for the frame to
 * show that thing's last change, or, if that is shown and the write changes nothing,
 * until the frame in which those writes began is over. Such a loop makes one round per
 * frame.
 *
 * Results: 0 or a handle on success; a negative PANEL_ERR_* on failure, with a line on
 * standard error for the failures a person must hear about (a panel file that does not
 * load). EngineInit alone returns 0 for failure and 1 for success. Every line on
 * standard error begins with the program's name (engine/program.h).
 */
#ifndef QUOREL_ENGINE_PANEL_H
#define QUOREL_ENGINE_PANEL_H

#ifdef __cplusplus
extern "C" {
#endif

enum { EVENT_COMMIT = 1 };

/* The longest text a text control holds; a destination of PANEL_TEXT_MAX + 1 bytes
 * takes any text control's value. */
#define PANEL_TEXT_MAX 255

enum {
    CTRL_ATTR_DIMMED = 500, /* 0 usable, 1 dimmed (disabled and drawn faint) */
    CTRL_ATTR_COLOR = 880,  /* a light's colour, 0xRRGGBB */
    /* a chart's view: the seconds it shows, 2..60 (10 at first) */
    CTRL_ATTR_CHART_SPAN = 2000,
    /* a chart's view frozen (1) or following its newest point (0) */
    CTRL_ATTR_CHART_PAUSED = 2001
};

/* The most values a chart point carries. */
#define PANEL_CHART_TRACES 8

/* One point of a strip chart. */
typedef struct PanelChartPoint {
    /* when it arrived, in nanoseconds of a clock that never goes back (the same clock for
     * every point of a chart) */
    long long atNs;
    /* points with the same number are joined by lines; a new number starts a new line */
    unsigned segment;
    /* one per trace, in the order of the chart's `traces`; values past them are ignored */
    int values[PANEL_CHART_TRACES];
} PanelChartPoint;

enum {
    PANEL_ERR_NO_GUI = -1,      /* EngineInit has not brought the GUI up */
    PANEL_ERR_FILE = -2,        /* the panel file is missing, unreadable or malformed */
    PANEL_ERR_NO_PANEL = -3,    /* the file holds no panel with that number */
    PANEL_ERR_CALLBACK = -4,    /* the file binds a callback name that resolves to nothing */
    PANEL_ERR_BAD_HANDLE = -5,  /* no such panel */
    PANEL_ERR_BAD_CONTROL = -6, /* no such control on the panel */
    PANEL_ERR_BAD_ATTR = -7,    /* attribute or value not supported by that control */
    PANEL_ERR_GONE = -8         /* the panel was discarded, or the event loop ended */
};

/* A control's or a panel's callback. control is the control's id (0 for a panel's close
 * callback); event is EVENT_COMMIT; callbackData is NULL and eventData1, eventData2 are 0.
 * Its return value is ignored. */
typedef int (*PanelCallback)(int panel, int control, int event, void *callbackData, int eventData1,
                             int eventData2);

/* ---- The GUI ---------------------------------------------------------------------- */

/* Brings the GUI up; the calling thread becomes the GUI thread. instance is the module
 * instance WinMain was given (the handle under which callbacks are looked up by name;
 * NULL looks them up in the whole process); only functions of the program itself are
 * taken. The two further arguments are 0. Returns 1 (also when the GUI is up already),
 * or 0 when there is no display to show a window on (one line on stderr). */
int EngineInit(void *instance, int reserved1, int reserved2);
/* Discards every panel left and tears the GUI down (GUI thread, once no worker uses a
 * panel any more). Later calls fail with PANEL_ERR_NO_GUI until EngineInit. */
void EngineClose(void);

/* ---- Panels ----------------------------------------------------------------------- */

/* Loads panel `panelNumber` from `file` (GUI thread only; from another thread it fails
 * with PANEL_ERR_NO_GUI, as a panel's widgets must be made there). A relative name resolves next to
 * the executable, else in <exe dir>/../share/<exe name>/ (the data folder of an
 * installed program). parent must be 0. Returns the handle (> 0), or a PANEL_ERR_* with
 * one line on stderr naming the file and the fault (PANEL_ERR_BAD_HANDLE for a parent
 * or a NULL file, without a line). A failed load leaves nothing behind: no window and
 * no widget remain, no handle is used up, the panels loaded before are untouched. */
int LoadPanel(int parent, const char *file, int panelNumber);
/* Shows the panel's window, with the keyboard on its `initialFocus` control. Returns 0,
 * PANEL_ERR_NO_GUI, PANEL_ERR_BAD_HANDLE or PANEL_ERR_GONE. */
int DisplayPanel(int panel);
/* Removes the panel and closes its window. Callers waiting on it are released and fail
 * with PANEL_ERR_GONE, as does every later call with the handle: handles are never
 * handed out again. Returns 0, PANEL_ERR_BAD_HANDLE or PANEL_ERR_GONE. */
int DiscardPanel(int panel);

/* ---- The event loop --------------------------------------------------------------- */

/* Runs the event loop on the GUI thread until QuitUserInterface; callbacks run inside
 * it. If QuitUserInterface came first, on the GUI thread outside the loop, it returns
 * at once. When it returns it releases every waiting caller, and from then on, until
 * the loop runs again, EndPanelPass and any write that would wait fail with
 * PANEL_ERR_GONE. Returns 0, or PANEL_ERR_NO_GUI.
 * Ending from outside raises every panel's close callback on the GUI thread, as its
 * close button does (or ends the loop when no panel has one):
 *   Qt back end     the signals that end a program (SIGINT, SIGTERM, SIGHUP); a second
 *                   such signal before the program has ended kills it by that signal. A
 *                   display that goes away does the same, then ends the process with
 *                   exit status 1 after one line on standard error; the thread pool's
 *                   runs end before anything is destroyed.
 *   Win32 back end  Ctrl+C and Ctrl+Break in the console the program was started from;
 *                   a second one before the program has ended is left to Windows, which
 *                   ends the process at once. The end of the session (log-off, shut-down:
 *                   WM_QUERYENDSESSION is agreed to, and WM_ENDSESSION returns only once
 *                   the close callbacks have run, as Windows may end the process then). */
int RunUserInterface(void);
/* Makes RunUserInterface return (code is not used); safe from any thread, and from a
 * callback. Returns 0, or PANEL_ERR_NO_GUI. */
int QuitUserInterface(int code);

/* A function for the event loop to run later: it gets the data it was handed. */
typedef void (*PanelLaterFunction)(void *data);
/* Has the GUI thread run function(data) once, from its event loop (inside
 * RunUserInterface), no sooner than `milliseconds` (0 or more) from now, between two
 * events, as a panel callback runs: so a callback can hand the rest of its work to the
 * event loop instead of blocking it while it waits. Safe from any thread. A call still
 * waiting when RunUserInterface returns runs only if the loop runs again; EngineClose
 * drops it.
 * Returns 0, PANEL_ERR_NO_GUI (EngineInit has not brought the GUI up), or
 * PANEL_ERR_BAD_ATTR (no function, or a negative time). */
int PanelCallLater(int milliseconds, PanelLaterFunction function, void *data);

/* ---- Controls --------------------------------------------------------------------- */

/* Copies the control's newest value, written by any thread or entered by a person, in
 * the control's own type (see the table above), to *value; never waits. Returns 0,
 * PANEL_ERR_BAD_ATTR (value is NULL), PANEL_ERR_BAD_HANDLE, PANEL_ERR_GONE or
 * PANEL_ERR_BAD_CONTROL; on failure *value is unchanged. */
int GetCtrlVal(int panel, int control, void *value);
/* Sets a toggle's, a number's or a light's value: a toggle and a light take 0 or 1 (any
 * other value is 1), a number is clamped to its range. Refuses text and command
 * buttons (PANEL_ERR_BAD_ATTR). Returns 0 or a PANEL_ERR_*; a failed call changes
 * nothing. */
int SetCtrlVal(int panel, int control, int value);
/* Sets CTRL_ATTR_DIMMED (0 or 1, any control), CTRL_ATTR_COLOR (a light's 0xRRGGBB;
 * higher bits are ignored), CTRL_ATTR_CHART_SPAN (a chart's, 2..60, clamped) or
 * CTRL_ATTR_CHART_PAUSED (a chart's, 0 or 1). Any other attribute or value: PANEL_ERR_BAD_ATTR. Returns 0
 * or a PANEL_ERR_*; a failed call changes nothing. */
int SetCtrlAttribute(int panel, int control, int attribute, int value);
/* Sets a text control's text, clipped to its maxLength characters; a byte that is not
 * printable ASCII shows as '?'. GetCtrlVal gives it back at once. From the GUI thread it
 * shows at once; from another it shows on the GUI thread's next turn (a queued event).
 * Returns 0, PANEL_ERR_NO_GUI, PANEL_ERR_BAD_ATTR (text is NULL, or the control is no
 * text), PANEL_ERR_BAD_HANDLE, PANEL_ERR_GONE or PANEL_ERR_BAD_CONTROL. */
int SetCtrlText(int panel, int control, const char *text);
/* Ends the calling worker's pass over the panel: a worker that rewrites a panel in a
 * loop calls it at the end of each pass, and its writes since its last call show
 * together in one frame, never half of them. Only here may such a caller wait (for the
 * frame; see "Passes"). On the GUI thread it does nothing. Returns 0, PANEL_ERR_NO_GUI,
 * PANEL_ERR_BAD_HANDLE, or PANEL_ERR_GONE after DiscardPanel or the event loop's end. */
int EndPanelPass(int panel);
/* News for the worker that rewrites the panel in passes: from any thread, a worker
 * waiting in EndPanelPass on it because its pass changed nothing (or about to) stops
 * waiting and begins its next pass at once, rather than when the frame ends. So a
 * change the worker shows does not wait for its next look. Never waits; returns 0,
 * PANEL_ERR_NO_GUI or PANEL_ERR_BAD_HANDLE. */
int WakePanelPass(int panel);

/* ---- Charts ----------------------------------------------------------------------- */

/* Adds `count` points, oldest first, to a strip chart. From any thread, it never waits
 * for the GUI: the points are copied (one lock and a copy) and the chart takes them with
 * the next display frame, which then shows them; it redraws only when points come or
 * its view changes. Where the back end can (Qt on X11), a frame that only scrolls is
 * drawn on the calling thread itself, once a display frame, and the GUI thread does not
 * wake for it; the description then follows within a quarter of a second. A point older
 * than the chart's newest is dropped. Should the GUI thread fall behind, the oldest
 * points not yet taken are dropped first, so memory stays bounded. Returns 0,
 * PANEL_ERR_NO_GUI, PANEL_ERR_BAD_HANDLE, PANEL_ERR_GONE, PANEL_ERR_BAD_CONTROL, or
 * PANEL_ERR_BAD_ATTR (not a chart, points NULL with a count, or a negative count). */
int PanelChartAppend(int panel, int control, const PanelChartPoint *points, int count);
/* ---- Dialogs ---------------------------------------------------------------------- */

/* Asks, in the platform's own modal dialog, for the name of a file to write (GUI thread;
 * the event loop runs meanwhile, the panels take no input). title is the dialog's title,
 * suggested the name it offers first (NULL or "": none). It lists CSV files first (the
 * filter chosen at first), then all files. The name chosen goes to
 * path[0 .. size) as UTF-8 with a 0 byte. The dialog asks before it names a file that
 * exists. Returns 1 when a name was chosen, 0 when the person cancelled, PANEL_ERR_NO_GUI,
 * or PANEL_ERR_BAD_ATTR (path NULL, a call off the GUI thread, or a name too long for
 * size; one line on standard error then). */
int PanelSaveFileDialog(const char *title, const char *suggested, char *path, int size);
/* Asks, in the platform's own modal dialog, for the name of an existing file to read
 * (GUI thread; the event loop runs meanwhile, the panels take no input). title is the
 * dialog's title; filter names the files listed first (the filter chosen at first), as
 * a description and its patterns in parentheses, the patterns separated by spaces:
 * "Intel HEX (*.hex *.ihx)"; all files come second. NULL or "": all files only. The
 * dialog takes only a file that exists. The name chosen goes to path[0 .. size) as UTF-8
 * with a 0 byte. Returns 1 when a file was chosen, 0 when the person cancelled,
 * PANEL_ERR_NO_GUI, or PANEL_ERR_BAD_ATTR (path NULL, a malformed filter, a call off the
 * GUI thread, or a name too long for size; one line on standard error then). A filter
 * is malformed without a description, without patterns in one pair of parentheses that
 * ends it, with ';', '|' or a parenthesis in a pattern, with a control character, or
 * beyond 256 bytes or 16 patterns. */
int PanelOpenFileDialog(const char *title, const char *filter, char *path, int size);

#ifdef __cplusplus
}
#endif

#endif
