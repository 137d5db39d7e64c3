/* The program: the module's globals, its command line, WinMain (start-up and shutdown),
 * and the callbacks the panel file binds, which connect, quit, send commands, set the
 * chart's view and record. */
#include "Quorel.h"

#include "Flash.h"

#include "panel.h"
#include "ports.h"
#include "program.h"
#include "startup.h"
#include "threads.h"

#include <stdio.h>

UnoDevice device;
int panelHandle;
int serialPollerId;
int displayRefreshId;
Recorder recorder;
FrontPanel frontPanel;
BoardProgramDialog boardProgram;
FlashJob commandFlash;
Sharer sharer;

/* ---- Command line -------------------------------------------------------------------- */

/* The engine gives the program --help and --version; the rest are the program's. */
static const EngineOption PROGRAM_OPTIONS[] = {
    {"record", "FILE", "Record every reply and command to FILE (CSV) from the start."},
    {"list-ports", nullptr,
     "List the serial ports present (tab-separated, a header first) and exit."},
    {"flash", "[FILE]",
     "Flash the board program (FILE, an Intel HEX file; without it the one shipped) into "
     "the Uno through its bootloader with avrdude, verify it, and exit: 0 when verified, 1 "
     "when not. No window."},
    {"port", "PORT",
     "With --flash: the board's port, a COM number (as the panel resolves it) or a device "
     "such as /dev/ttyACM0 (default: COM5)."},
    /* Sharing the board over MQTT (Share.cpp); these may come from the settings file too
       (never a password: only its file, or QUOREL_MQTT_PASSWORD). */
    {"connect", nullptr, "Connect to the board at start (for a panel that runs unattended).", 1},
    {"mqtt", "URL",
     "Share the board through the MQTT broker at URL: mqtt://host[:port] or "
     "mqtts://host[:port] (TLS).",
     1},
    {"mqtt-id", "NAME", "The board's name in the topics quorel/<NAME>/... (default: com<n>).", 1},
    {"mqtt-user", "NAME", "Log in to the broker as NAME.", 1},
    {"mqtt-password-file", "FILE",
     "The broker's password: the first line of FILE (or QUOREL_MQTT_PASSWORD).", 1},
    {"mqtt-ca", "FILE", "Verify the mqtts:// broker with this CA certificate.", 1},
    {"mqtt-cert", "FILE", "The panel's own certificate for an mqtts:// broker.", 1},
    {"mqtt-key", "FILE", "The key of --mqtt-cert.", 1},
    {"mqtt-commands", nullptr,
     "Take commands from the broker (quorel/<NAME>/set/...); off unless given.", 1},
};
extern "C" const EngineProgramInfo ProgramInfo = {
    "quorel", QUOREL_VERSION, QUOREL_SUMMARY, PROGRAM_OPTIONS,
    sizeof PROGRAM_OPTIONS / sizeof PROGRAM_OPTIONS[0]};

/* ---- Start-up and shutdown ------------------------------------------------------------ */

extern "C" int WinMain(void *instance, void *, char *, int)
{
    UnoNamePorts();
    // The list is for scripts and bug reports: no window, no display needed.
    if (EngineOptionGiven("list-ports"))
        return ComPrintPortList() == 0 ? 0 : 1;
    // The flash needs no window either.
    if (EngineOptionGiven("flash"))
        return FlashFromCommandLine();
    if (EngineOptionGiven("port")) {
        fprintf(stderr, "%s: --port is for --flash. Try '%s --help'.\n", EngineProgramName(),
                EngineProgramName());
        return 2;
    }
    if (EngineInit(instance, 0, 0) == 0)
        return -1;
    panelHandle = LoadPanel(0, "Quorel.uir", PANEL);
    if (panelHandle < 0)
        return -1;
    DisplayPanel(panelHandle);

    device.panel = panelHandle;
    device.quit = 0;
    device.streaming = 0;
    device.port = UNO_DEFAULT_PORT;
    device.replyStored = DisplayNews;
    // Options for the broker that do not fit together end the program before it polls.
    const int sharing = ShareStart(&sharer, &device);
    if (sharing != 0) {
        DiscardPanel(panelHandle);
        return sharing;
    }

    CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, SerialReadFunction, &device,
                                  &serialPollerId);
    CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, DisplayDataFunction, &device,
                                  &displayRefreshId);
    if (EngineOptionGiven("record"))
        StartPanelRecording(panelHandle, EngineOptionValue("record"));
    if (EngineOptionGiven("connect")) {
        SetCtrlVal(panelHandle, PANEL_CONNECT, 1);
        Arduino_Connect(panelHandle, PANEL_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
    }

    RunUserInterface();
    RecordStop(&recorder);
    ShareStop(&sharer);

    DiscardPanel(panelHandle);
    CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, serialPollerId, 0);
    CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, displayRefreshId, 0);
    return 0;
}

/* ---- Connection and quit --------------------------------------------------------------- */

extern "C" int Arduino_Connect(int panel, int, int event, void *, int, int)
{
    if (event != EVENT_COMMIT)
        return 0;
    unsigned char on = 0;
    unsigned char port = UNO_DEFAULT_PORT;
    GetCtrlVal(panel, PANEL_CONNECT, &on);
    GetCtrlVal(panel, PANEL_COM_PORT, &port);

    if (on == 1) {
        // The port number on the panel applies to a connect only: switching off closes
        // the port that was opened, whatever the panel says by then.
        device.port = port;
        CommandEndConnectWait();
        const int failed = UnoConnect(&device);
        ShowPanelOutputs(panel); /* a connect clears them */
        if (failed == 0) {
            EnablePanelControls(panel);
            // UnoConnect has switched streaming on already; the panel switches it on
            // after its connect as well. Setting the flag it finds set is harmless.
            UnoSetStreaming(&device, 1);
            // The PWM value goes out once the board, past its reset, has answered.
            CommandStartConnectWait();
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
        CommandEndConnectWait();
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
    CommandEndConnectWait();
    UnoStopStreaming(&device);
    UnoSetQuit(&device);
    UnoDisconnect(&device);
    /* After the link: every reply and command is in the histories by now. */
    RecordStop(&recorder);
    QuitUserInterface(0);
    return 0;
}

/* ---- Output commands --------------------------------------------------------------- */

extern "C" int B1(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        CommandFlipOutput(UNO_OUTPUT_1);
    return 0;
}

extern "C" int B2(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        CommandFlipOutput(UNO_OUTPUT_2);
    return 0;
}

extern "C" int B3(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        CommandFlipOutput(UNO_OUTPUT_3);
    return 0;
}

extern "C" int B4(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        CommandFlipOutput(UNO_OUTPUT_4);
    return 0;
}

extern "C" int PWM_Set(int panel, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        CommandSendPwm(panel);
    return 0;
}

extern "C" int LCD_Top_String(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        CommandSendLines();
    return 0;
}

extern "C" int LCD_Bottom_String(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        CommandSendLines();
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

extern "C" int Record_File(int panel, int, int event, void *, int, int)
{
    if (event != EVENT_COMMIT)
        return 0;
    unsigned char on = 0;
    GetCtrlVal(panel, PANEL_RECORD, &on);
    if (!on) {
        StopPanelRecording(panel);
        return 0;
    }
    char path[RECORD_PATH_MAX];
    const int chosen =
        PanelSaveFileDialog("Record to a CSV file", "quorel-recording.csv", path, sizeof path);
    /* The event loop ran meanwhile: the program may be ending. */
    if (chosen == 1 && device.quit.load() == 0)
        StartPanelRecording(panel, path);
    else
        ShowPanelRecording(panel);
    return 0;
}

/* ---- The board program ---------------------------------------------------------------- */

extern "C" int Board_Program(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        BoardProgramOpen();
    return 0;
}
