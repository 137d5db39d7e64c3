// The real panel file on the Win32 back end, with callbacks that print what a person
// did: "commit <control> <value>" on standard output, one line each. With --readings
// it shows the readings of a connected board (for the picture of the window); with
// --worker a thread rewrites the readings in a loop, as the program's refresh does.
#include "panel.h"
#include "program.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Stays -1 until main has loaded the panel. The callbacks and the worker read this handle, not the
// panel argument they are passed.
int panel = -1;
std::atomic<bool> stop{false};

void report(int control)
{
    // One destination per kind of value: text for 8 and 9, an int for the analog number 10, a byte
    // for toggles and the like.
    unsigned char byte = 0;
    char text[PANEL_TEXT_MAX + 1] = {};
    int value = 0;
    if (control == 9 || control == 8) {
        GetCtrlVal(panel, control, text);
        std::printf("commit %d \"%s\"\n", control, text);
    } else if (control == 10) {
        GetCtrlVal(panel, control, &value);
        std::printf("commit %d %d\n", control, value);
    } else if (control != 0) {
        GetCtrlVal(panel, control, &byte);
        std::printf("commit %d %d\n", control, byte);
    } else {
        // Control 0 is the panel itself, as when its close button is pressed, so there is no value
        // to read.
        std::printf("commit 0\n");
    }
    std::fflush(stdout);
}

} // namespace

extern "C" {
int Arduino_Connect(int, int control, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        report(control);
    // Runs on every event, not just a commit: main relies on that when it calls this function with
    // event 0.
    unsigned char on = 0;
    GetCtrlVal(panel, 7, &on);
    // Control 7 is not in the list, so the toggle can still be switched on while the rest are
    // dimmed.
    for (int id : {2, 3, 4, 5, 6, 10, 17, 8, 9, 14, 13, 12, 11})
        SetCtrlAttribute(panel, id, CTRL_ATTR_DIMMED, on ? 0 : 1);
    return 0;
}
int Quit(int, int control, int event, void *, int, int)
{
    if (event == EVENT_COMMIT) {
        report(control);
        QuitUserInterface(0);
    }
    return 0;
}
#define QUOREL_DEMO_CALLBACK(name)                                                                 \
    int name(int, int control, int event, void *, int, int)                                        \
    {                                                                                              \
        if (event == EVENT_COMMIT)                                                                 \
            report(control);                                                                       \
        return 0;                                                                                  \
    }
// These names must match the callbacks named in the panel file, because LoadPanel refuses a file
// whose callback it cannot find.
QUOREL_DEMO_CALLBACK(B1)
QUOREL_DEMO_CALLBACK(B2)
QUOREL_DEMO_CALLBACK(B3)
QUOREL_DEMO_CALLBACK(B4)
QUOREL_DEMO_CALLBACK(PWM_Set)
QUOREL_DEMO_CALLBACK(LCD_Top_String)
QUOREL_DEMO_CALLBACK(LCD_Bottom_String)
QUOREL_DEMO_CALLBACK(Chart_Span)
QUOREL_DEMO_CALLBACK(Chart_Pause)
QUOREL_DEMO_CALLBACK(Record_File)
QUOREL_DEMO_CALLBACK(Board_Program)
}

int main(int argc, char **argv)
{
    EngineSetProgramName(argv[0]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *file = "Quorel.uir";
    bool readings = false, worker = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--readings") == 0)
            readings = true;
        else if (std::strcmp(argv[i], "--worker") == 0)
            worker = true;
        else
            file = argv[i];
    }
    if (EngineInit(GetModuleHandleW(nullptr), 0, 0) == 0)
        return 255;
    panel = LoadPanel(0, file, 1);
    if (panel < 0)
        return 255;
    if (readings) {
        SetCtrlVal(panel, 7, 1);
        // A value the program writes raises no event, so the callback is called by hand to undim
        // the controls.
        Arduino_Connect(panel, 7, 0, nullptr, 0, 0);
        SetCtrlVal(panel, 10, 612);
        SetCtrlVal(panel, 4, 1);
        SetCtrlVal(panel, 17, 128);
        SetCtrlAttribute(panel, 14, CTRL_ATTR_COLOR, 0x00ff00);
        SetCtrlAttribute(panel, 12, CTRL_ATTR_COLOR, 0x00ff00);
        // Six seconds of replies on the chart: the potentiometer swinging and settling
        // at 612, Up then Left held, the status inputs going from 0x01 to 0x05.
        std::vector<PanelChartPoint> points(160 * 6);
        for (size_t i = 0; i < points.size(); ++i) {
            const double f = double(i) / double(points.size());
            PanelChartPoint &p = points[i];
            // 6.25 ms apart, 160 points make one second; the last of the 960 is at 5.99 s.
            p.atNs = (long long)(i)*6'250'000LL;
            p.segment = 1;
            // The swing shrinks from 350 to almost nothing, so values stay within 262 to 962 and
            // the last is 612, as control 10 shows.
            p.values[0] = int(612 + (1 - f) * 350 * std::sin(double(i) / 25));
            // Up starts at point 288 (1.8 s) and Left at point 528 (3.3 s), which agrees with the
            // lit control 4.
            p.values[1] = f < 0.3 ? 0 : f < 0.55 ? 2 : 4;
            p.values[2] = 1;
            // Slots 2 to 5 are status bits 0 to 3, so setting slot 4 after 3 s turns 0x01 into
            // 0x05.
            p.values[4] = f > 0.5;
        }
        PanelChartAppend(panel, 50, points.data(), int(points.size()));
    }
    DisplayPanel(panel);
    std::printf("shown %d\n", panel);
    std::thread refresh;
    if (worker)
        refresh = std::thread([] {
            for (int pass = 0; !stop; ++pass) {
                if (SetCtrlVal(panel, 10, pass % 1024) == PANEL_ERR_GONE)
                    break;
                // Lights exactly one key for 30 passes at a time: passes 0 to 29 give 0 and light
                // id 5, passes 30 to 59 give 1 and light id 6.
                for (int id : {2, 3, 4, 5, 6})
                    SetCtrlVal(panel, id, (pass / 30) % 5 == id % 5);
                if (EndPanelPass(panel) == PANEL_ERR_GONE)
                    break;
            }
        });
    RunUserInterface();
    stop = true;
    // Discarding before the join lets a worker waiting in a panel call come back with
    // PANEL_ERR_GONE; the join must then finish before EngineClose.
    DiscardPanel(panel);
    if (refresh.joinable())
        refresh.join();
    std::printf("ended\n");
    EngineClose();
    return 0;
}
