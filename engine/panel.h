/* Panels and controls, on Qt 6 Widgets.
 *
 * A panel is loaded from a panel file: a Qt Designer .ui file whose top-level widget
 * carries the dynamic property `panelNumber`, and whose controls carry `controlId`
 * (a positive int, unique in the panel) and, where they raise one, `callback` (the name
 * of a function the executable exports, looked up when the panel loads; a widget that
 * names a callback must carry a controlId). The top-level
 * widget may carry `closeCallback`: the window's close button then raises that callback
 * (control id 0, commit event) instead of closing the window; its `initialFocus` names the
 * widget that has the keyboard when the panel is shown.
 *
 * Control kinds and the type of their value (what GetCtrlVal copies out):
 *   checkable QAbstractButton    toggle          unsigned char, 1 = on
 *   QPushButton (not checkable)  command button  unsigned char, always 0
 *   QSpinBox                     number          int, or unsigned char when the control's
 *                                                `valueType` property is "uint8"
 *   QLineEdit                    text            printable ASCII, at most maxLength (<= PANEL_TEXT_MAX)
 *                                                characters, then a 0 byte: the destination
 *                                                must hold maxLength + 1 bytes
 *   LedIndicator                 light           int, 1 = lit
 * SetCtrlVal takes an int for every kind but text (which it does not accept).
 *
 * Commit events (event code EVENT_COMMIT) come only from what a person does: a click or
 * Space on a button, a toggle toggled, Return in a number or a line, a number stepped
 * with its arrows, or focus leaving a number whose value changed since its last commit.
 * The program's own SetCtrlVal never raises one.
 *
 * Threads. Widgets live on the thread that called EngineInit (the GUI thread); every call
 * here may come from any thread.
 *  - On the GUI thread a write applies at once.
 *  - From another thread a write is kept, per control and per thing written (value,
 *    dimmed, colour), and the GUI thread shows what changed at most once per display
 *    frame (60 Hz): a change after a quiet spell 1 ms later, later ones a frame apart.
 *    A worker's writes form passes: a write to something its pass already wrote
 *    begins the next pass, and only there may it wait: for the GUI thread to show
 *    that thing's last change if it has not yet, else (unless the value is a change)
 *    for the frame the last pass began in to end. So a frame never shows half a pass
 *    (such as two of the five key lights lit), a worker that rewrites the panel in a
 *    loop makes one pass per frame, the newest value shows, nothing spins, and
 *    rewriting an unchanged panel costs the GUI thread nothing. Cost: one lock and a
 *    copy per call; a wait of up to one frame per pass.
 *  - DiscardPanel and the end of RunUserInterface release every waiting caller; their
 *    call fails with PANEL_ERR_GONE, as does every later call on a discarded handle.
 *  - GetCtrlVal from any thread sees the newest value written or entered.
 *  - Panel callbacks run on the GUI thread, inside RunUserInterface.
 *
 * Results: 0 or a handle on success; a negative PANEL_ERR_* on failure, with a line on
 * standard error for the failures a person must hear about (a panel file that does not
 * load). EngineInit alone returns 0 for failure and 1 for success.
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
    CTRL_ATTR_COLOR = 880   /* a light's colour, 0xRRGGBB */
};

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

typedef int (*PanelCallback)(int panel, int control, int event, void *callbackData,
                             int eventData1, int eventData2);

/* Brings the GUI up. instance identifies the module; the two further arguments are 0.
 * Returns 1, or 0 when there is no display to show a window on (one line on stderr). */
int EngineInit(void *instance, int reserved1, int reserved2);
/* Tears the GUI down; every panel left is discarded. */
void EngineClose(void);

/* Loads panel `panelNumber` from `file`. A relative name resolves next to the
 * executable, else in <exe dir>/../share/quorel/ (the installed program's data
 * folder). parent must be 0. Returns the
 * handle (>= 0), or a PANEL_ERR_* with one line on stderr naming the file and fault. */
int LoadPanel(int parent, const char *file, int panelNumber);
int DisplayPanel(int panel);
int DiscardPanel(int panel);

/* Runs the event loop on the calling thread until QuitUserInterface. */
int RunUserInterface(void);
/* Makes RunUserInterface return; safe from any thread. */
int QuitUserInterface(int code);

/* A function for the event loop to run later: it gets the data it was handed. */
typedef void (*PanelLaterFunction)(void *data);
/* Has the GUI thread run function(data) once, inside RunUserInterface, no sooner than
 * `milliseconds` (0 or more) from now, between two events, as a panel callback runs:
 * so a callback can hand the rest of its work to the event loop instead of blocking it
 * while it waits. Safe from any thread. A call not yet run when RunUserInterface
 * returns never runs.
 * Returns 0, PANEL_ERR_NO_GUI (EngineInit has not brought the GUI up), or
 * PANEL_ERR_BAD_ATTR (no function, or a negative time). */
int PanelCallLater(int milliseconds, PanelLaterFunction function, void *data);

int GetCtrlVal(int panel, int control, void *value);
int SetCtrlVal(int panel, int control, int value);
int SetCtrlAttribute(int panel, int control, int attribute, int value);

#ifdef __cplusplus
}
#endif

#endif
