// The front panel: start-up and shutdown, the display refresh, and the callbacks that
// connect, quit and send commands.
#include "Quorel.h"

#include "panel.h"
#include "ports.h"
#include "startup.h"
#include "threads.h"

UnoDevice device;
int panelHandle;
int serialPollerId;
int displayRefreshId;
Recorder recorder;

/* ---- Command line -------------------------------------------------------------------- */

/* The engine gives the program --help and --version; --record and --list-ports are the
 * program's. */
static const EngineOption programOptions[] = {
    {"record", "FILE", "Record every reply and command to FILE (CSV) from the start."},
    {"list-ports", nullptr,
     "List the serial ports present (tab-separated, a header first) and exit."},
};
extern "C" const EngineProgramInfo ProgramInfo = {"quorel", QUOREL_VERSION, QUOREL_SUMMARY,
                                                  programOptions,
                                                  sizeof programOptions / sizeof programOptions[0]};

/* ---- Start-up and shutdown ------------------------------------------------------------ */

static void DisplayNews(UnoDevice *dev);

extern "C" int WinMain(void *instance, void *, char *, int)
{
    UnoNamePorts();
    // The list is for scripts and bug reports: no window, no display needed.
    if (EngineOptionGiven("list-ports"))
        return ComPrintPortList() == 0 ? 0 : 1;
    if (EngineInit(instance, 0, 0) == 0)
        return -1;
    panelHandle = LoadPanel(0, "Quorel.uir", PANEL);
    if (panelHandle < 0)
        return -1;
    DisplayPanel(panelHandle);

    device.panel = panelHandle;
    device.quit = 0;
    device.streaming = 0;
    device.port = 5;
    device.replyStored = DisplayNews;

    CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, SerialReadFunction, &device,
                                  &serialPollerId);
    CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, DisplayDataFunction, &device,
                                  &displayRefreshId);
    if (EngineOptionGiven("record"))
        StartPanelRecording(panelHandle, EngineOptionValue("record"));

    RunUserInterface();
    RecordStop(&recorder);

    DiscardPanel(panelHandle);
    CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, serialPollerId, 0);
    CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, displayRefreshId, 0);
    return 0;
}

/* ---- Display refresh ---------------------------------------------------------------- */

/* Hands every reply the poller stored since the last call to the chart, in order, with
 * its time and its open (a new open starts a new line). The refresh's own cursor follows
 * the history; a pass that fell more than the history's length behind skips what it lost. */
enum { DISPLAY_CHART_BATCH = 256 };

static void DisplayChartReplies(UnoDevice *dev, uint64_t *cursor)
{
    static UnoReplyEntry entries[DISPLAY_CHART_BATCH];
    static PanelChartPoint points[DISPLAY_CHART_BATCH];
    uint64_t lost = 0;
    int count;
    do {
        count = UnoHistoryRead(&dev->replies, cursor, entries, DISPLAY_CHART_BATCH, &lost);
        for (int i = 0; i < count; ++i) {
            PanelChartPoint &p = points[i];
            p = PanelChartPoint{};
            p.atNs = entries[i].atNs;
            p.segment = entries[i].segment;
            p.values[0] = entries[i].analogReading;
            p.values[1] = DisplayKeyBand(entries[i].keyReading);
            for (int bit = 0; bit < 4; ++bit)
                p.values[2 + bit] = (entries[i].statusBits >> bit) & 1;
        }
        if (count > 0)
            PanelChartAppend(dev->panel, PANEL_CHART, points, count);
    } while (count == DISPLAY_CHART_BATCH);
}

/* On the poller's thread, after each reply: a reply that changes what the refresh shows
 * starts its next pass at once, rather than at its next look a frame later. */
static void DisplayNews(UnoDevice *dev)
{
    static uint32_t shownAnalog = UINT32_MAX;
    static int shownBand = -1;
    static uint8_t shownStatus = 0xff;
    uint32_t key, analog;
    uint8_t status;
    UnoLoadReadings(dev, &key, &analog, &status);
    const int band = DisplayKeyBand(key);
    if (analog == shownAnalog && band == shownBand && status == shownStatus)
        return;
    shownAnalog = analog;
    shownBand = band;
    shownStatus = status;
    WakePanelPass(dev->panel);
}

/* A writer of the record that does not call UnoReadingsChanged (none in the program)
 * still shows within this time. */
enum { DISPLAY_IDLE_LOOK_MS = 100 };

/* What the analog number shows until the board's first reply: one below the readings,
 * which the panel file's number shows as a dash (its minimum's text). */
enum { DISPLAY_NOT_READ = -1 };

int DisplayDataFunction(void *data)
{
    static const struct {
        int control;
        uint8_t bit;
    } statusLights[] = {{PANEL_STATUS_0, 0x01},
                        {PANEL_STATUS_1, 0x02},
                        {PANEL_STATUS_2, 0x04},
                        {PANEL_STATUS_3, 0x08}};
    // The key lights, written in this order on every pass.
    static const struct {
        int control;
        int band;
    } keyLights[] = {
        {PANEL_KEY_4, 4}, {PANEL_KEY_1, 1}, {PANEL_KEY_2, 2}, {PANEL_KEY_3, 3}, {PANEL_KEY_5, 5}};

    UnoDevice *dev = static_cast<UnoDevice *>(data);
    uint64_t chartCursor = UnoHistoryEnd(&dev->replies);
    while (dev->quit.load() == 0) {
        const uint32_t news = UnoReadingsNews(dev);
        DisplayChartReplies(dev, &chartCursor);
        // One reply's readings for the whole pass. Until the board's first reply there
        // is no reading to show: the number shows not read, no key light is lit and the
        // status lights are grey.
        uint32_t key, analog;
        uint8_t status;
        const int replied = UnoLoadReadings(dev, &key, &analog, &status);
        SetCtrlVal(dev->panel, PANEL_ANALOG,
                   replied ? static_cast<int>(analog) : static_cast<int>(DISPLAY_NOT_READ));
        if (!replied)
            status = 0;
        for (const auto &light : statusLights)
            SetCtrlAttribute(dev->panel, light.control, CTRL_ATTR_COLOR,
                             (status & light.bit) ? STATUS_ON_COLOR : STATUS_OFF_COLOR);
        const int band = replied ? DisplayKeyBand(key) : 0;
        for (const auto &light : keyLights)
            SetCtrlVal(dev->panel, light.control, band == light.band);
        // The pass shows whole, in one frame; here the refresh waits for that frame.
        EndPanelPass(dev->panel);
        // With nothing new in the record since the pass began (disconnected, or a board
        // that does not answer), another pass would show the same: it waits for news.
        UnoAwaitReadings(dev, news, DISPLAY_IDLE_LOOK_MS);
    }
    return 0;
}

/* ---- Dimming ------------------------------------------------------------------------- */

/* The data controls, dimmed while the link is off: the readings, and everything that sends
 * to the board. The four outputs are among them: pressed with no link, an output would
 * show on while nothing was sent (and the next connect turns the outputs off anyway). */
static const int dimmedSet[] = {PANEL_KEY_5,    PANEL_KEY_2,    PANEL_KEY_4,    PANEL_KEY_1,
                                PANEL_KEY_3,    PANEL_ANALOG,   PANEL_PWM,      PANEL_BOTTOM_TEXT,
                                PANEL_TOP_TEXT, PANEL_STATUS_0, PANEL_STATUS_1, PANEL_STATUS_2,
                                PANEL_STATUS_3, PANEL_OUTPUT_1, PANEL_OUTPUT_2, PANEL_OUTPUT_3,
                                PANEL_OUTPUT_4};

static void PanelDimControls(int panel, int dimmed)
{
    for (int control : dimmedSet)
        SetCtrlAttribute(panel, control, CTRL_ATTR_DIMMED, dimmed);
}

void EnablePanelControls(int panel)
{
    PanelDimControls(panel, 0);
}

void DisablePanelControls(int panel)
{
    PanelDimControls(panel, 1);
}

/* ---- The connect's wait for the board ------------------------------------------------- */

/* A real Uno resets when its port opens, and its boot loader swallows what arrives until
 * the program runs (a second or more). So a connect sends the panel's PWM value only once
 * the board has answered, and it does not wait for that inside its callback: the event
 * loop runs on (the panel repaints, takes clicks, a disconnect or Quit acts at once), and
 * the connect goes on from it, looking every CONNECT_LOOK_MS. A command given meanwhile
 * would be swallowed too: it is held, and goes out after the PWM value. Main thread only,
 * like every command write. */
enum { CONNECT_LOOK_MS = 5 };

static struct {
    /* bumped by every connect, disconnect and quit: a look left from an earlier one does nothing */
    uintptr_t round;
    int waiting;     /* a connect waits for the board's first reply */
    int outputsHeld; /* an output was flipped meanwhile: the bits go out after the PWM value */
    int linesHeld;   /* an LCD line was entered meanwhile: both lines go out after it */
} connectWait;

static void PanelSendLines(void);

static void PanelEndConnectWait(void)
{
    ++connectWait.round;
    connectWait.waiting = 0;
    connectWait.outputsHeld = 0;
    connectWait.linesHeld = 0;
}

static void PanelSendPwm(void)
{
    unsigned char pwm = 0;
    GetCtrlVal(device.panel, PANEL_PWM, &pwm);
    device.pwmValue = pwm;
    const char command[2] = {static_cast<char>(UNO_CMD_PWM), static_cast<char>(pwm)};
    UnoWrite(&device, command, 2);
}

static void PanelSendOutputs(void)
{
    const char command[2] = {static_cast<char>(UNO_CMD_OUTPUTS),
                             static_cast<char>(device.outputBits)};
    UnoWrite(&device, command, 2);
}

// One look of a waiting connect: on with the commands once the board can take them, else
// another look later. `round` names the connect that asked.
static void PanelConnectGoOn(void *round)
{
    if (reinterpret_cast<uintptr_t>(round) != connectWait.round || !connectWait.waiting)
        return;
    if (!UnoFirstReplyIn(&device)) {
        // With no event loop to go on from, the connect waits here, as it must.
        if (PanelCallLater(CONNECT_LOOK_MS, PanelConnectGoOn, round) == 0)
            return;
        UnoAwaitFirstReply(&device);
    }
    const int outputs = connectWait.outputsHeld;
    const int lines = connectWait.linesHeld;
    connectWait.waiting = 0;
    connectWait.outputsHeld = 0;
    connectWait.linesHeld = 0;
    PanelSendPwm();
    if (outputs)
        PanelSendOutputs();
    if (lines)
        PanelSendLines();
}

/* ---- Connection and quit --------------------------------------------------------------- */

extern "C" int Arduino_Connect(int panel, int, int event, void *, int, int)
{
    if (event != EVENT_COMMIT)
        return 0;
    unsigned char on = 0;
    unsigned char port = 5;
    GetCtrlVal(panel, PANEL_CONNECT, &on);
    GetCtrlVal(panel, PANEL_COM_PORT, &port);

    if (on == 1) {
        // The port number on the panel applies to a connect only: switching off closes
        // the port that was opened, whatever the panel says by then.
        device.port = port;
        PanelEndConnectWait();
        const int failed = UnoConnect(&device);
        ShowPanelOutputs(panel); /* a connect clears them */
        if (failed == 0) {
            EnablePanelControls(panel);
            // UnoConnect has switched streaming on already; the panel switches it on
            // after its connect as well. Setting the flag it finds set is harmless.
            UnoSetStreaming(&device, 1);
            // The PWM value goes out once the board, past its reset, has answered.
            connectWait.waiting = 1;
            PanelConnectGoOn(reinterpret_cast<void *>(connectWait.round));
        } else {
            // UnoConnect has closed the port it could not open; the panel disconnects
            // as well, through the handshake, so that the disconnect is logged. The
            // second close is harmless.
            UnoStopStreaming(&device);
            UnoDisconnect(&device);
            DisablePanelControls(panel);
            SetCtrlVal(panel, PANEL_CONNECT, 0);
        }
    } else {
        PanelEndConnectWait();
        UnoStopStreaming(&device);
        UnoDisconnect(&device);
        DisablePanelControls(panel);
    }
    return 0;
}

extern "C" int Quit(int, int, int event, void *, int, int)
{
    if (event != EVENT_COMMIT)
        return 0;
    PanelEndConnectWait();
    UnoStopStreaming(&device);
    UnoSetQuit(&device);
    UnoDisconnect(&device);
    /* After the link: every reply and command is in the histories by now. */
    RecordStop(&recorder);
    QuitUserInterface(0);
    return 0;
}

/* ---- Output commands --------------------------------------------------------------- */

void ShowPanelOutputs(int panel)
{
    static const struct {
        int control;
        unsigned char bit;
    } outputs[] = {{PANEL_OUTPUT_1, 0x01},
                   {PANEL_OUTPUT_2, 0x02},
                   {PANEL_OUTPUT_3, 0x04},
                   {PANEL_OUTPUT_4, 0x08}};
    for (const auto &output : outputs)
        SetCtrlVal(panel, output.control, (device.outputBits & output.bit) != 0);
}

static void PanelFlipOutput(unsigned char bit)
{
    device.outputBits ^= bit;
    ShowPanelOutputs(device.panel);
    if (connectWait.waiting) {
        connectWait.outputsHeld = 1;
        return;
    }
    PanelSendOutputs();
}

extern "C" int B1(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        PanelFlipOutput(0x01);
    return 0;
}

extern "C" int B2(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        PanelFlipOutput(0x02);
    return 0;
}

extern "C" int B3(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        PanelFlipOutput(0x04);
    return 0;
}

extern "C" int B4(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        PanelFlipOutput(0x08);
    return 0;
}

extern "C" int PWM_Set(int panel, int, int event, void *, int, int)
{
    if (event != EVENT_COMMIT)
        return 0;
    unsigned char pwm = 0;
    GetCtrlVal(panel, PANEL_PWM, &pwm);
    device.pwmValue = pwm;
    // A connect that waits for the board sends the control's value when it goes on.
    if (connectWait.waiting)
        return 0;
    const char command[2] = {static_cast<char>(UNO_CMD_PWM), static_cast<char>(pwm)};
    UnoWrite(&device, command, 2);
    return 0;
}

// Sends one LCD line as it stands on the panel. The text is read into a buffer that
// holds any text control's value, so a panel file with a longer line cannot overrun
// it; the command takes at most 16 characters of it.
static void PanelSendLine(int control, char letter)
{
    char text[PANEL_TEXT_MAX + 1] = "";
    GetCtrlVal(device.panel, control, text);
    char command[UNO_LINE_CMD_LEN];
    UnoBuildLineCommand(letter, text, command);
    UnoWrite(&device, command, UNO_LINE_CMD_LEN);
}

// Either line's Return sends both lines, the top one first (after the PWM value, when
// a connect waits for the board).
static void PanelSendLines(void)
{
    if (connectWait.waiting) {
        connectWait.linesHeld = 1;
        return;
    }
    PanelSendLine(PANEL_TOP_TEXT, static_cast<char>(UNO_CMD_TOP));
    PanelSendLine(PANEL_BOTTOM_TEXT, static_cast<char>(UNO_CMD_BOTTOM));
}

extern "C" int LCD_Top_String(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        PanelSendLines();
    return 0;
}

extern "C" int LCD_Bottom_String(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        PanelSendLines();
    return 0;
}

/* ---- The chart's view ------------------------------------------------------------------ */

extern "C" int Chart_Span(int panel, int control, int event, void *, int, int)
{
    int seconds = 0;
    if (event == EVENT_COMMIT && GetCtrlVal(panel, control, &seconds) == 0)
        SetCtrlAttribute(panel, PANEL_CHART, CTRL_ATTR_CHART_SPAN, seconds);
    return 0;
}

extern "C" int Chart_Pause(int panel, int control, int event, void *, int, int)
{
    unsigned char paused = 0;
    if (event == EVENT_COMMIT && GetCtrlVal(panel, control, &paused) == 0)
        SetCtrlAttribute(panel, PANEL_CHART, CTRL_ATTR_CHART_PAUSED, paused);
    return 0;
}

/* ---- Recording ------------------------------------------------------------------------ */

/* While a recording runs the panel looks at it every RECORD_LOOK_MS: its row count, and
 * a fault that stopped it. Once a second: each new text costs the GUI thread a repaint of
 * its line (four a second cost the polling panel about a tenth of its CPU). */
enum { RECORD_LOOK_MS = 1000 };

/* bumped by every start and stop: a look left from an earlier recording does nothing */
static uintptr_t recordRound;

static void PanelShowRecording(int panel)
{
    char text[PANEL_TEXT_MAX + 1];
    const int state = RecordShow(&recorder, text, sizeof text);
    SetCtrlText(panel, PANEL_RECORD_STATUS, text);
    SetCtrlVal(panel, PANEL_RECORD, state == RECORD_RUNNING);
}

static void PanelRecordLook(void *round)
{
    if (reinterpret_cast<uintptr_t>(round) != recordRound)
        return;
    if (recorder.state.load() != RECORD_RUNNING)
        RecordStop(&recorder); /* a fault stopped it: its thread has returned */
    PanelShowRecording(device.panel);
    if (recorder.state.load() == RECORD_RUNNING)
        PanelCallLater(RECORD_LOOK_MS, PanelRecordLook, round);
}

void StartPanelRecording(int panel, const char *path)
{
    ++recordRound;
    RecordStart(&recorder, &device, path != nullptr ? path : "");
    PanelShowRecording(panel);
    if (recorder.state.load() == RECORD_RUNNING)
        PanelCallLater(RECORD_LOOK_MS, PanelRecordLook, reinterpret_cast<void *>(recordRound));
}

extern "C" int Record_File(int panel, int, int event, void *, int, int)
{
    if (event != EVENT_COMMIT)
        return 0;
    unsigned char on = 0;
    GetCtrlVal(panel, PANEL_RECORD, &on);
    if (!on) {
        ++recordRound;
        RecordStop(&recorder);
        PanelShowRecording(panel);
        return 0;
    }
    char path[RECORD_PATH_MAX];
    const int chosen =
        PanelSaveFileDialog("Record to a CSV file", "quorel-recording.csv", path, sizeof path);
    /* The event loop ran meanwhile: the program may be ending. */
    if (chosen == 1 && device.quit.load() == 0)
        StartPanelRecording(panel, path);
    else
        PanelShowRecording(panel);
    return 0;
}
