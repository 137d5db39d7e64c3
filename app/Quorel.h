/* The front panel: the panel's control ids, the module's globals and its own record, and
 * what each of its files offers the others: the display refresh (Display.cpp), the
 * commands to the board (Commands.cpp), the recording on the panel (RecordPanel.cpp) and
 * the callbacks the panel file binds (Quorel.cpp). The ids must match the panel file
 * Quorel.uir; a test checks every one against it. */
#ifndef QUOREL_H
#define QUOREL_H

#include "Flash.h"
#include "KeyBand.h"
#include "Record.h"
#include "Share.h"
#include "Uno.h"
#include "panel.h"

#include <cstdint>

/* ---- Panel and control ids ------------------------------------------------------ */

#define PANEL 1
#define PANEL_KEY_5 2       /* light: lit for KEY_SELECT */
#define PANEL_KEY_1 3       /* light: lit for KEY_RIGHT */
#define PANEL_KEY_4 4       /* light: lit for KEY_LEFT */
#define PANEL_KEY_3 5       /* light: lit for KEY_DOWN */
#define PANEL_KEY_2 6       /* light: lit for KEY_UP */
#define PANEL_CONNECT 7     /* toggle, one byte: 1 = link on */
#define PANEL_BOTTOM_TEXT 8 /* text, at most 16 characters */
#define PANEL_TOP_TEXT 9    /* text, at most 16 characters */
#define PANEL_ANALOG 10     /* number: the analog reading */
#define PANEL_STATUS_3 11   /* light coloured by status input 3 */
#define PANEL_STATUS_2 12   /* light coloured by status input 2 */
#define PANEL_STATUS_1 13   /* light coloured by status input 1 */
#define PANEL_STATUS_0 14   /* light coloured by status input 0 */
#define PANEL_COM_PORT 16   /* number, one unsigned byte: the COM port */
#define PANEL_PWM 17        /* number, one unsigned byte: the PWM value 0..255 */
#define PANEL_QUIT 18       /* button: Quit */
#define PANEL_OUTPUT_1 19   /* toggle: B1 flips UNO_OUTPUT_1; on while it is */
#define PANEL_OUTPUT_2 20   /* toggle: B2, UNO_OUTPUT_2 */
#define PANEL_OUTPUT_3 21   /* toggle: B3, UNO_OUTPUT_3 */
#define PANEL_OUTPUT_4 22   /* toggle: B4, UNO_OUTPUT_4 */
#define PANEL_RECORD 23     /* toggle: a recording runs; Record_File */
/* text, read-only: the recording's state, file and row count */
#define PANEL_RECORD_STATUS 24
/* text, read-only: the hint for a board that has not answered since the connect */
#define PANEL_LINK_HINT 30
#define PANEL_CHART 50         /* chart: every reply, analog over key band and status bits */
#define PANEL_CHART_SPAN 51    /* number: the seconds the chart shows, 2..60 */
#define PANEL_CHART_PAUSE 52   /* toggle: 1 = the chart's view frozen */
#define PANEL_BOARD_PROGRAM 31 /* button: opens the board program dialog */
/* text, read-only: "MQTT: " and the broker's state (Share.cpp) */
#define PANEL_MQTT_STATUS 60

/* The board program dialog, BoardProgram.uir: modal over the main panel. */
#define BOARD 2
#define BOARD_FILE 1   /* text, read-only: the HEX file Flash writes */
#define BOARD_ABOUT 2  /* text, read-only: its size and where it comes from */
#define BOARD_CHOOSE 3 /* button: Board_Choose, another .hex */
#define BOARD_PORT 4   /* text, read-only: the COM port and its device */
#define BOARD_FLASH 5  /* button: Board_Flash */
#define BOARD_CANCEL 6 /* button: Board_Cancel, dimmed unless a flash runs */
#define BOARD_BAR 7    /* progress bar 0..100: writing the first half, verifying the second */
#define BOARD_PHASE 8  /* text, read-only: the step the flash is at */
#define BOARD_RESULT 9 /* text, read-only: how the last flash went, one line */
#define BOARD_CLOSE 10 /* button: Board_Close, as the window's close button */

enum { STATUS_ON_COLOR = 0x00FF00, STATUS_OFF_COLOR = 0xC0C0C0 };

/* The chart's traces, in the order of its `traces` property in the panel file: the
 * analog reading, the key band, then the four status inputs, input 0 first. */
enum { CHART_TRACE_ANALOG = 0, CHART_TRACE_KEY = 1, CHART_TRACE_STATUS_0 = 2 };

/* ---- The front panel's record ------------------------------------------------------ */

/* The most replies the refresh hands the chart in one call. */
enum { DISPLAY_CHART_BATCH = 256 };

/* What the front panel keeps beside the device record: the connect's wait for the
 * board, the recording's looks and what the display last showed. */
struct FrontPanel {
    /* bumped by every connect, disconnect and quit: a connect's look left from an earlier
     * one does nothing; main thread only */
    uintptr_t connectRound;
    /* 1 while a connect waits for the board's first reply before it sends: main thread */
    int connectWaiting;
    /* an output was flipped during the wait: the bits go out after the PWM value; main
     * thread */
    int outputsHeld;
    /* an LCD line was entered during the wait: both lines go out after it; main thread */
    int linesHeld;
    /* 1 while the link hint shows: main thread */
    int hintShown;
    /* the link hint of the latest connect, naming its port: main thread */
    char hintText[PANEL_TEXT_MAX + 1];
    /* bumped by every start and stop of a recording: a look left from an earlier
     * recording does nothing; main thread only */
    uintptr_t recordRound;
    /* the analog reading, key band and status byte the panel shows, as the poller's
     * news of a reply (DisplayNews) last found them: poller thread only */
    uint32_t newsAnalog = UINT32_MAX;
    int newsBand = -1;
    uint8_t newsStatus = 0xff;
    /* the replies the refresh takes from the history for the chart, and the points it
     * makes of them: refresh thread only */
    UnoReplyEntry chartEntries[DISPLAY_CHART_BATCH];
    PanelChartPoint chartPoints[DISPLAY_CHART_BATCH];
};

/* What the board program dialog keeps: the file it flashes, the flash under way and what
 * the link was before it. Main (GUI) thread only: the dialog's callbacks and avrdude's
 * output and end, which the event loop hands over there. */
struct BoardProgramDialog {
    /* the dialog's handle while it is open, else 0 */
    int panel;
    /* the HEX file Flash writes: the shipped program, or the one chosen */
    char hexPath[FLASH_PATH_MAX];
    /* 1 while hexPath is the program shipped with Quorel */
    int shipped;
    /* the flash under way, or the last one (the file's check while none runs) */
    FlashJob job;
    /* avrdude's handle (ProcessStart) while it runs, else 0 */
    int process;
    /* 1 from Flash until the flash has ended */
    int flashing;
    /* Cancel, or Close, was pressed during this flash */
    int cancelled;
    /* Close was pressed during the flash: the dialog goes once avrdude has ended */
    int closeAfter;
    /* the link was on when Flash was pressed, and the flash switched it off: it comes back
     * when the flash ends */
    int linkWasOn;
    /* the end of the reply history when the link came back: a reply past it is the new
     * program's */
    uint64_t repliesBefore;
    /* looks for the board's first reply after the reconnect so far */
    int looks;
    /* bumped by every flash and every close: a look left from an earlier one does nothing */
    uintptr_t round;
};

/* ---- The module's globals --------------------------------------------------------- */

extern UnoDevice device;                /* the one device record, shared by the three threads */
extern int panelHandle;                 /* the loaded panel */
extern int serialPollerId;              /* pool run of SerialReadFunction */
extern int displayRefreshId;            /* pool run of DisplayDataFunction */
extern Recorder recorder;               /* the recording to CSV: Record… and --record */
extern FrontPanel frontPanel;           /* the front panel's own state, beside the device record */
extern BoardProgramDialog boardProgram; /* the board program dialog and its flash */
extern FlashJob commandFlash;           /* --flash: the command line's flash */
extern Sharer sharer;                   /* the board shared over MQTT: --mqtt (Share.cpp) */

/* ---- The display (Display.cpp) ------------------------------------------------------ */

/* Copies the readings onto the panel until quit, and every reply since its last pass
 * onto the chart; data is the UnoDevice. */
int DisplayDataFunction(void *data);
/* On the poller's thread after each reply (the record's replyStored): wakes the refresh
 * when the reply changes what the panel shows. */
void DisplayNews(UnoDevice *dev);
/* Undim and dim the data controls as the link comes and goes. */
void EnablePanelControls(int panel);
void DisablePanelControls(int panel);
/* Sets the four output buttons' pressed state from device.outputBits. */
void ShowPanelOutputs(int panel);

/* ---- Commands to the board (Commands.cpp) --------------------------------------------- */

/* After a successful connect: the PWM value goes out once the board has answered, and
 * the commands given meanwhile after it. Main thread, like every command write. */
void CommandStartConnectWait(void);
/* Ends a connect's wait (a disconnect, a new connect, quit): nothing held goes out. */
void CommandEndConnectWait(void);
/* The PWM control's value into pwmValue and to the board (held during a connect's wait). */
void CommandSendPwm(int panel);
/* Flips one output bit (UNO_OUTPUT_*), shows it and sends the outputs. */
void CommandFlipOutput(unsigned char bit);
/* Sends both LCD lines as the panel holds them, the top one first. */
void CommandSendLines(void);

/* ---- The hint for a silent board (LinkHint.cpp) ---------------------------------------- */

/* With a connect's wait (CommandStartConnectWait): unless the board has answered within
 * LINK_HINT_AFTER_MS of the connect, the hint beside the link says so once, naming the
 * port, and goes with the first reply. Main thread. */
void LinkHintStart(void);
/* With the end of a connect (CommandEndConnectWait: a disconnect, a new connect, quit):
 * the hint goes, and no look of the connect before brings it back. Main thread. */
void LinkHintEnd(void);

/* ---- The recording on the panel (RecordPanel.cpp) ------------------------------------- */

/* Starts recording to path, and shows it on the panel (or why it could not). Main thread. */
void StartPanelRecording(int panel, const char *path);
/* Stops the recording the panel started and shows that. Main thread. */
void StopPanelRecording(int panel);
/* Shows the recording's state, file and row count on the panel. Main thread. */
void ShowPanelRecording(int panel);

/* ---- The board program dialog (BoardProgramPanel.cpp) -------------------------------- */

/* Opens the dialog over the main panel (once: a second call while it is open brings it
 * to the front). Main thread. */
void BoardProgramOpen(void);

/* ---- Panel callbacks (found by name: the executable exports them) ------------------- */

extern "C" {
int Arduino_Connect(int panel, int control, int event, void *callbackData, int eventData1,
                    int eventData2);
int Quit(int panel, int control, int event, void *callbackData, int eventData1, int eventData2);
int B1(int panel, int control, int event, void *callbackData, int eventData1, int eventData2);
int B2(int panel, int control, int event, void *callbackData, int eventData1, int eventData2);
int B3(int panel, int control, int event, void *callbackData, int eventData1, int eventData2);
int B4(int panel, int control, int event, void *callbackData, int eventData1, int eventData2);
int PWM_Set(int panel, int control, int event, void *callbackData, int eventData1, int eventData2);
int LCD_Top_String(int panel, int control, int event, void *callbackData, int eventData1,
                   int eventData2);
int LCD_Bottom_String(int panel, int control, int event, void *callbackData, int eventData1,
                      int eventData2);
int Chart_Span(int panel, int control, int event, void *callbackData, int eventData1,
               int eventData2);
int Chart_Pause(int panel, int control, int event, void *callbackData, int eventData1,
                int eventData2);
int Record_File(int panel, int control, int event, void *callbackData, int eventData1,
                int eventData2);
int Board_Program(int panel, int control, int event, void *callbackData, int eventData1,
                  int eventData2);
int Board_Choose(int panel, int control, int event, void *callbackData, int eventData1,
                 int eventData2);
int Board_Flash(int panel, int control, int event, void *callbackData, int eventData1,
                int eventData2);
int Board_Cancel(int panel, int control, int event, void *callbackData, int eventData1,
                 int eventData2);
int Board_Close(int panel, int control, int event, void *callbackData, int eventData1,
                int eventData2);
}

#endif
