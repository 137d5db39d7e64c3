// The strip chart's window on Win32, drawn with GDI into a bitmap and copied to the
// screen in one step (no flicker), as the Qt back end draws it: the first trace as a
// line, the others as thin steps below it, the time and values under the pointer.
#ifndef QUOREL_ENGINE_WIN32_STRIP_CHART_H
#define QUOREL_ENGINE_WIN32_STRIP_CHART_H

#include "core/chart.h"

#include <windows.h>

#include <string>
#include <vector>

namespace stripchart {

// What a chart shows; GUI thread only (its window paints from it).
struct State {
    std::vector<chart::Trace> traces;
    chart::Data data;
    int pointerX = -1; // -1: the pointer is not over the chart
    bool dimmed = false;
    HFONT font = nullptr; // the panel's; not owned
};

extern const wchar_t CLASS_NAME[];
// Registers the chart's window class (once per process).
void registerClass(HINSTANCE instance);
// The window's state is the State its GWLP_USERDATA points at (set it after creating it).

// Takes points and redraws the window if its view moved; true if it did.
bool append(HWND hwnd, State &state, const PanelChartPoint *points, int count);

} // namespace stripchart

#endif
