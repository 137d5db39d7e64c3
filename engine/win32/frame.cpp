// The display frame's clock on Win32 and the strip chart's points: the panel core decides
// when a frame runs and what it shows; here its wake-up is posted to the engine's window,
// whose timer runs the frame, and a chart takes its points.
#include "panel_win32.h"

namespace w32panel {

void wakeGui()
{
    PostMessageW(engineWindow, WM_ENGINE_WAKE, 0, 0);
}

void startFrameTimer(int ms)
{
    SetTimer(engineWindow, FRAME_TIMER, UINT(ms), nullptr);
}

void stopFrameTimer()
{
    KillTimer(engineWindow, FRAME_TIMER);
}

// Painted at once, as the frame's other controls are.
void appendChart(PanelBase &base, ControlBase &control, const PanelChartPoint *points, int count)
{
    Control &c = w32Control(control);
    if (static_cast<Panel &>(base).top == nullptr || c.chart == nullptr)
        return;
    if (stripchart::Append(c.hwnd, *c.chart, points, count))
        UpdateWindow(c.hwnd);
    DescribeChart(c);
}

} // namespace w32panel
