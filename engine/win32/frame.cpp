// The display frame's clock on Win32: the panel core decides when a frame runs and what
// it shows; here its wake-up is posted to the engine's window, whose timer runs it.
#include "state.h"

namespace w32panel {

namespace {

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

} // namespace

const PanelClock CLOCK_HOOKS = {wakeGui, startFrameTimer, stopFrameTimer};

} // namespace w32panel
