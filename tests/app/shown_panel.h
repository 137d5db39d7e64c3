// The program's panel loaded and shown as WinMain leaves it, the device record seeded as
// WinMain seeds it (port 5, neither streaming nor quitting), for the in-process tests
// that drive the panel's callbacks themselves.
#pragma once

#include "Quorel.h"
#include "panel.h"

// The panel's handle, or a negative engine result when it does not load.
inline int ShowProgramPanel()
{
    const int handle = LoadPanel(0, "Quorel.uir", PANEL);
    if (handle < 0)
        return handle;
    DisplayPanel(handle);
    panelHandle = handle;
    device.panel = handle;
    device.quit = 0;
    device.streaming = 0;
    device.port = 5;
    return handle;
}
