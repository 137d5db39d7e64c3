// The front panel: start-up and shutdown, the display refresh, and the callbacks that
// connect, quit and send commands.
#include "Quorel.h"

#include "panel.h"
#include "startup.h"
#include "threads.h"

UnoDevice device;
int panelHandle;
int serialPollerId;
int displayRefreshId;

/* ---- Command line -------------------------------------------------------------------- */

/* The program has no options of its own yet: the engine gives it --help and --version. */
extern "C" const EngineProgramInfo ProgramInfo = {"quorel", QUOREL_VERSION, QUOREL_SUMMARY, nullptr,
                                                  0};

/* ---- Start-up and shutdown ------------------------------------------------------------ */

extern "C" int WinMain(void *instance, void *, char *, int)
{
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

    CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, SerialReadFunction, &device,
                                  &serialPollerId);
    CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, DisplayDataFunction, &device,
                                  &displayRefreshId);

    RunUserInterface();

    DiscardPanel(panelHandle);
    CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, serialPollerId, 0);
    CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, displayRefreshId, 0);
    return 0;
}

/* ---- Display refresh ---------------------------------------------------------------- */

int DisplayKeyBand(uint32_t keyReading)
{
    if (keyReading <= 130)
        return 1;
    if (keyReading <= 320)
        return 2;
    if (keyReading <= 500)
        return 3;
    if (keyReading <= 720)
        return 4;
    if (keyReading <= 800)
        return 5;
    return 0;
}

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
    while (dev->quit.load() == 0) {
        // One reply's readings for the whole pass.
        uint32_t key, analog;
        uint8_t status;
        UnoLoadReadings(dev, &key, &analog, &status);
        SetCtrlVal(dev->panel, PANEL_ANALOG, static_cast<int>(analog));
        for (const auto &light : statusLights)
            SetCtrlAttribute(dev->panel, light.control, CTRL_ATTR_COLOR,
                             (status & light.bit) ? STATUS_ON_COLOR : STATUS_OFF_COLOR);
        const int band = DisplayKeyBand(key);
        for (const auto &light : keyLights)
            SetCtrlVal(dev->panel, light.control, band == light.band);
        // The pass shows whole, in one frame; here the refresh waits for that frame.
        EndPanelPass(dev->panel);
    }
    return 0;
}

/* ---- Dimming ------------------------------------------------------------------------- */

static const int dimmedSet[] = {PANEL_KEY_5,    PANEL_KEY_2,    PANEL_KEY_4,    PANEL_KEY_1,
                                PANEL_KEY_3,    PANEL_ANALOG,   PANEL_PWM,      PANEL_BOTTOM_TEXT,
                                PANEL_TOP_TEXT, PANEL_STATUS_0, PANEL_STATUS_1, PANEL_STATUS_2,
                                PANEL_STATUS_3};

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
        if (UnoConnect(&device) == 0) {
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
    QuitUserInterface(0);
    return 0;
}

/* ---- Output commands --------------------------------------------------------------- */

static void PanelFlipOutput(unsigned char bit)
{
    device.outputBits ^= bit;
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
