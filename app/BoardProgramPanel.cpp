/* The board program dialog: the program Quorel ships for the Uno (or a HEX file the user
 * chooses), the port it goes to, and Flash, which writes it through the board's
 * bootloader with avrdude and reads it back, with a bar and the result in one line.
 *
 * The port is exclusive, so Flash first switches the link off, as the Connect toggle
 * does; when the flash ends it switches it on again the same way if it was on, and after
 * a good flash watches for the new program's first reply. avrdude runs as a child process whose
 * output and end the event loop hands to this file between two events: no callback
 * here waits for it, so the panel repaints and takes Cancel while the board is written.
 * Main (GUI) thread only. */
#include "Quorel.h"

#include "panel.h"
#include "ports.h"
#include "process.h"

#include <cstdio>
#include <cstring>

/* How often the dialog looks for the board's first reply after the link came back, and
 * for how long: the board resets when the port opens, and its bootloader waits a second
 * before the program runs. */
enum { BOARD_LOOK_MS = 50, BOARD_LOOKS_MAX = 100 };

/* The bar runs once over the whole flash: writing fills its first half, verifying its
 * second, so it never goes back while avrdude moves from one to the other. */
enum { BOARD_BAR_WRITTEN = 50 };

/* ---- What the dialog shows -------------------------------------------------------------- */

// The file's name after its last folder separator (either kind: the dialog gives
// Windows' names with backslashes).
static const char *BoardBaseName(const char *path)
{
    const char *name = path;
    for (const char *p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

// The file, its size, and where it comes from; or why it cannot be flashed. The file's
// check runs on the dialog's job, so only while no flash runs.
static void BoardShowProgram(void)
{
    const int panel = boardProgram.panel;
    // Room for the longest path: the control clips what it cannot hold.
    char text[FLASH_PATH_MAX + 128];
    if (boardProgram.hexPath[0] == '\0') {
        SetCtrlText(panel, BOARD_FILE, "(none)");
        SetCtrlText(panel, BOARD_ABOUT, FlashResultLine(&boardProgram.job));
        SetCtrlAttribute(panel, BOARD_FLASH, CTRL_ATTR_DIMMED, 1);
        return;
    }
    SetCtrlText(panel, BOARD_FILE, boardProgram.hexPath);
    FlashJobInit(&boardProgram.job, boardProgram.hexPath, "");
    if (FlashCheckHex(&boardProgram.job) != 0) {
        SetCtrlText(panel, BOARD_ABOUT, FlashResultLine(&boardProgram.job));
        SetCtrlAttribute(panel, BOARD_FLASH, CTRL_ATTR_DIMMED, 1);
        return;
    }
    if (boardProgram.shipped)
        std::snprintf(text, sizeof text, "%ld bytes: %s, the board program of Quorel %s",
                      boardProgram.job.hexBytes, BoardBaseName(boardProgram.hexPath),
                      QUOREL_VERSION);
    else
        std::snprintf(text, sizeof text, "%ld bytes: %s, a file you chose",
                      boardProgram.job.hexBytes, BoardBaseName(boardProgram.hexPath));
    SetCtrlText(panel, BOARD_ABOUT, text);
    SetCtrlAttribute(panel, BOARD_FLASH, CTRL_ATTR_DIMMED, 0);
}

// The port's description with its separators (" · ", UTF-8) as commas: a text control
// holds printable ASCII only, and would show the dot as "??".
static void BoardPlainSeparators(char *text)
{
    char *to = text;
    for (const char *from = text; *from != '\0'; ++from) {
        if (from[0] == ' ' && std::strncmp(from + 1, "\xC2\xB7", 2) == 0) {
            *to++ = ',';
            from += 2; /* the dot's two bytes; the space after it stays */
            continue;
        }
        *to++ = *from;
    }
    *to = '\0';
}

// The COM port the main panel names and what it stands for; the device goes to `device`
// (size bytes) when it is not NULL. Returns the port number.
static unsigned char BoardShowPort(char *device, int size)
{
    unsigned char port = UNO_DEFAULT_PORT;
    GetCtrlVal(panelHandle, PANEL_COM_PORT, &port);
    char about[PANEL_TEXT_MAX + 1] = "";
    ComDescribePort(port, about, sizeof about);
    BoardPlainSeparators(about);
    char text[PANEL_TEXT_MAX + 16];
    std::snprintf(text, sizeof text, "COM %u: %s", unsigned(port), about);
    SetCtrlText(boardProgram.panel, BOARD_PORT, text);
    if (device != nullptr && ComResolvePort(port, device, size, nullptr, nullptr) != 0)
        device[0] = '\0';
    return port;
}

// The bar and the step, from the job's phase and percent.
static void BoardShowProgress(void)
{
    const FlashJob *job = &boardProgram.job;
    const int panel = boardProgram.panel;
    char text[PANEL_TEXT_MAX + 1];
    int bar = 0;
    switch (job->phase) {
    case FLASH_CONNECTING:
        std::snprintf(text, sizeof text, "Connecting to the bootloader at %ld baud", job->baud);
        break;
    case FLASH_WRITING:
        bar = job->percent * BOARD_BAR_WRITTEN / 100;
        std::snprintf(text, sizeof text, "Writing: %d %%", job->percent);
        break;
    case FLASH_VERIFYING:
        bar = BOARD_BAR_WRITTEN + job->percent * (100 - BOARD_BAR_WRITTEN) / 100;
        std::snprintf(text, sizeof text, "Verifying: %d %%", job->percent);
        break;
    case FLASH_DONE:
        bar = 100;
        std::snprintf(text, sizeof text, "Done: written and verified");
        break;
    case FLASH_FAILED:
        std::snprintf(text, sizeof text, "Stopped");
        break;
    case FLASH_IDLE:
    default:
        std::snprintf(text, sizeof text, "Not started");
        break;
    }
    if (job->phase != FLASH_FAILED)
        SetCtrlVal(panel, BOARD_BAR, bar);
    SetCtrlText(panel, BOARD_PHASE, text);
}

// The buttons as a flash starts or ends: Flash and Choose while none runs, Cancel while
// one does.
static void BoardShowFlashing(int flashing)
{
    const int panel = boardProgram.panel;
    SetCtrlAttribute(panel, BOARD_FLASH, CTRL_ATTR_DIMMED, flashing);
    SetCtrlAttribute(panel, BOARD_CHOOSE, CTRL_ATTR_DIMMED, flashing);
    SetCtrlAttribute(panel, BOARD_CANCEL, CTRL_ATTR_DIMMED, !flashing);
}

/* ---- The link around the flash ------------------------------------------------------------- */

// Switches the link on or off as the Connect toggle does, so the log says what it
// always says and the panel's controls follow.
static void BoardSetLink(int on)
{
    SetCtrlVal(panelHandle, PANEL_CONNECT, on);
    Arduino_Connect(panelHandle, PANEL_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
}

// One look for the new program's first reply after the link came back; `round` names
// the flash that asked.
static void BoardLookForReply(void *round)
{
    if (reinterpret_cast<uintptr_t>(round) != boardProgram.round || boardProgram.panel == 0)
        return;
    char text[PANEL_TEXT_MAX + 1];
    if (UnoHistoryEnd(&device.replies) != boardProgram.repliesBefore) {
        SetCtrlText(boardProgram.panel, BOARD_PHASE,
                    "Done: the board program answers; the link is on again");
        BoardShowPort(nullptr, 0);
        return;
    }
    unsigned char on = 0;
    GetCtrlVal(panelHandle, PANEL_CONNECT, &on);
    if (on != 1) {
        SetCtrlText(boardProgram.panel, BOARD_PHASE,
                    "Done: written and verified; the link did not come back (Connect again)");
        return;
    }
    if (++boardProgram.looks >= BOARD_LOOKS_MAX) {
        std::snprintf(text, sizeof text,
                      "Done: written and verified, but the board has not answered in %d s",
                      BOARD_LOOK_MS * BOARD_LOOKS_MAX / 1000);
        SetCtrlText(boardProgram.panel, BOARD_PHASE, text);
        return;
    }
    PanelCallLater(BOARD_LOOK_MS, BoardLookForReply, round);
}

/* ---- The flash ------------------------------------------------------------------------------ */

static void BoardStartTry(void);

// The flash has ended, well or not: the result, the buttons, and the link as it was
// before. After a good flash the dialog then watches for the new program's first reply.
// After a failed or cut one the link comes back too: the bootloader is untouched, and a
// board that stays silent gets the panel's hint to flash it.
static void BoardFinish(void)
{
    const int panel = boardProgram.panel;
    boardProgram.flashing = 0;
    boardProgram.process = 0;
    BoardShowProgress();
    SetCtrlText(panel, BOARD_RESULT, FlashResultLine(&boardProgram.job));
    BoardShowFlashing(0);
    const int relink = boardProgram.linkWasOn && device.quit.load() == 0;
    boardProgram.linkWasOn = 0;
    if (relink) {
        boardProgram.repliesBefore = UnoHistoryEnd(&device.replies);
        BoardSetLink(1);
    }
    if (boardProgram.closeAfter) {
        Board_Close(panel, 0, EVENT_COMMIT, nullptr, 0, 0);
        return;
    }
    BoardShowPort(nullptr, 0);
    if (relink && boardProgram.job.phase == FLASH_DONE) {
        SetCtrlText(panel, BOARD_PHASE,
                    "Done: the link is on again, waiting for the board's first reply");
        boardProgram.looks = 0;
        PanelCallLater(BOARD_LOOK_MS, BoardLookForReply,
                       reinterpret_cast<void *>(boardProgram.round));
    } else if (relink) {
        SetCtrlText(panel, BOARD_PHASE, "Stopped; the link is on again");
    }
}

// avrdude's output as the event loop hands it over.
static void BoardTakeOutput(void *data, const char *bytes, int count)
{
    if (reinterpret_cast<uintptr_t>(data) != boardProgram.round || !boardProgram.flashing)
        return;
    if (FlashTakeOutput(&boardProgram.job, bytes, count))
        BoardShowProgress();
}

// avrdude's end: the next try, or the flash's end.
static void BoardTryEnded(void *data, int status)
{
    if (reinterpret_cast<uintptr_t>(data) != boardProgram.round || !boardProgram.flashing)
        return;
    boardProgram.process = 0;
    // A Cancel that came as avrdude was ending anyway does not undo what it did: only a
    // try that Cancel ended (or a second try it would start) is a cut flash.
    if (boardProgram.cancelled && status == PROCESS_KILLED) {
        FlashCancelled(&boardProgram.job);
        BoardFinish();
        return;
    }
    if (FlashEnded(&boardProgram.job, status) == FLASH_NEXT_TRY_AGAIN) {
        if (!boardProgram.cancelled) {
            BoardStartTry();
            return;
        }
        FlashCancelled(&boardProgram.job);
    }
    BoardFinish();
}

// Runs avrdude for the job's next try.
static void BoardStartTry(void)
{
    const char *argv[PROCESS_ARGS_MAX];
    if (FlashPrepare(&boardProgram.job, argv) < 0) {
        BoardFinish();
        return;
    }
    BoardShowProgress();
    void *round = reinterpret_cast<void *>(boardProgram.round);
    const int handle = ProcessStart(argv, BoardTakeOutput, BoardTryEnded, round);
    if (handle <= 0) {
        // Nothing started: the job says so as for a program that would not start.
        FlashEnded(&boardProgram.job, PROCESS_START_FAILED);
        BoardFinish();
        return;
    }
    boardProgram.process = handle;
}

/* Flash goes in three steps, each on its own turn of the event loop: the checks that
 * need no port (and the port's name), the link off, then the port's check and avrdude.
 * Looking the port up reads the system's list of ports, the link's close waits for the
 * poller's transaction (up to a read time-out, with a silent board) and the port's check
 * opens the port: all in one callback they would keep the panel from repainting for
 * longer than a person notices (about 60 ms, against some 35 ms for the longest step). */

// Runs step(round) on the event loop's next turn (at once when there is no loop).
static void BoardNextStep(PanelLaterFunction step)
{
    void *round = reinterpret_cast<void *>(boardProgram.round);
    if (PanelCallLater(0, step, round) != 0)
        step(round);
}

// Whether a step is still the flash's: not left from an earlier one.
static int BoardStepIsCurrent(void *round)
{
    return reinterpret_cast<uintptr_t>(round) == boardProgram.round && boardProgram.flashing;
}

// The last step: the port's check, then avrdude.
static void BoardFlashGoOn(void *round)
{
    if (!BoardStepIsCurrent(round))
        return;
    FlashJob *job = &boardProgram.job;
    unsigned char port = UNO_DEFAULT_PORT;
    GetCtrlVal(panelHandle, PANEL_COM_PORT, &port);
    if (boardProgram.cancelled)
        FlashCancelled(job);
    if (boardProgram.cancelled || FlashCheckPort(job, port) != 0) {
        // avrdude has not run: the board is as it was, and the link comes back.
        BoardFinish();
        return;
    }
    BoardStartTry();
}

// The second step: the link off, as the Connect toggle switches it off.
static void BoardFlashLinkOff(void *round)
{
    if (!BoardStepIsCurrent(round))
        return;
    unsigned char on = 0;
    GetCtrlVal(panelHandle, PANEL_CONNECT, &on);
    // A Cancel before this step leaves the link as it is.
    boardProgram.linkWasOn = on == 1 && !boardProgram.cancelled;
    if (boardProgram.linkWasOn)
        BoardSetLink(0);
    BoardNextStep(BoardFlashGoOn);
}

// The first step, on Flash: the file's check and the port's name.
static void BoardFlash(void)
{
    FlashJob *job = &boardProgram.job;
    const int panel = boardProgram.panel;
    ++boardProgram.round;
    boardProgram.cancelled = 0;
    boardProgram.closeAfter = 0;
    boardProgram.linkWasOn = 0;
    SetCtrlVal(panel, BOARD_BAR, 0);
    SetCtrlText(panel, BOARD_RESULT, "");
    SetCtrlText(panel, BOARD_PHASE, "Checking the file and the port");

    char deviceName[FLASH_PATH_MAX];
    BoardShowPort(deviceName, sizeof deviceName);
    FlashJobInit(job, boardProgram.hexPath, deviceName);
    boardProgram.flashing = 1;
    BoardShowFlashing(1);
    // What can be told without the port comes first: the board is not touched for a
    // file that would be refused, or with no avrdude to run.
    if (FlashCheckHex(job) != 0 || FlashFindAvrdude(job) != 0) {
        BoardFinish();
        return;
    }
    BoardNextStep(BoardFlashLinkOff);
}

/* ---- Opening the dialog --------------------------------------------------------------------- */

void BoardProgramOpen(void)
{
    // Open already: to the front. A handle the engine has let go (the event loop ended
    // with the dialog open) is loaded anew.
    if (boardProgram.panel > 0 && DisplayPanel(boardProgram.panel) == 0)
        return;
    boardProgram.panel = 0;
    const int panel = LoadPanel(0, "BoardProgram.uir", BOARD);
    if (panel < 0)
        return; /* LoadPanel has said why on standard error */
    boardProgram.panel = panel;
    boardProgram.flashing = 0;
    boardProgram.process = 0;
    ++boardProgram.round;
    if (boardProgram.hexPath[0] == '\0') {
        FlashJobInit(&boardProgram.job, nullptr, nullptr);
        if (FlashFindShippedProgram(&boardProgram.job) == 0) {
            std::snprintf(boardProgram.hexPath, sizeof boardProgram.hexPath, "%s",
                          boardProgram.job.hexPath);
            boardProgram.shipped = 1;
        }
    }
    BoardShowProgram();
    BoardShowPort(nullptr, 0);
    DisplayPanel(panel);
}

/* ---- The dialog's callbacks ------------------------------------------------------------------ */

extern "C" int Board_Choose(int, int, int event, void *, int, int)
{
    if (event != EVENT_COMMIT || boardProgram.flashing)
        return 0;
    char path[FLASH_PATH_MAX];
    const int chosen = PanelOpenFileDialog("Choose a board program (Intel HEX)",
                                           "Intel HEX (*.hex *.ihx)", path, sizeof path);
    /* The event loop ran meanwhile: the program may be ending, the dialog gone. */
    if (chosen != 1 || device.quit.load() != 0 || boardProgram.panel == 0)
        return 0;
    std::snprintf(boardProgram.hexPath, sizeof boardProgram.hexPath, "%s", path);
    boardProgram.shipped = 0;
    BoardShowProgram();
    SetCtrlVal(boardProgram.panel, BOARD_BAR, 0);
    SetCtrlText(boardProgram.panel, BOARD_PHASE, "Not started");
    SetCtrlText(boardProgram.panel, BOARD_RESULT, "");
    return 0;
}

extern "C" int Board_Flash(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT && !boardProgram.flashing && boardProgram.panel > 0)
        BoardFlash();
    return 0;
}

extern "C" int Board_Cancel(int, int, int event, void *, int, int)
{
    if (event != EVENT_COMMIT || !boardProgram.flashing || boardProgram.cancelled)
        return 0;
    boardProgram.cancelled = 1;
    SetCtrlText(boardProgram.panel, BOARD_PHASE, "Cancelling");
    // The end comes through BoardTryEnded, as PROCESS_KILLED, once avrdude is gone.
    if (boardProgram.process > 0)
        ProcessCancel(boardProgram.process);
    return 0;
}

extern "C" int Board_Close(int, int, int event, void *, int, int)
{
    if (event != EVENT_COMMIT || boardProgram.panel == 0)
        return 0;
    if (boardProgram.flashing) {
        // The dialog goes once avrdude has: its output and end still come here.
        boardProgram.closeAfter = 1;
        Board_Cancel(boardProgram.panel, BOARD_CANCEL, EVENT_COMMIT, nullptr, 0, 0);
        return 0;
    }
    const int panel = boardProgram.panel;
    boardProgram.panel = 0;
    // A look for the board's reply left from this dialog does nothing now.
    ++boardProgram.round;
    DiscardPanel(panel);
    return 0;
}
