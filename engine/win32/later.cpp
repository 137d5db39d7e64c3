// PanelCallLater on Win32: a timer of the engine's window each, set on the GUI thread,
// whose WM_TIMER the event loop runs between two messages.
#include "state.h"

#include <map>

namespace w32panel {

namespace {

// A function the GUI thread runs once its timer is due: one timer of the engine's
// window each, numbered from LATER_TIMERS on (FRAME_TIMER is below them).
struct LaterCall {
    PanelLaterFunction function;
    void *data;
};
constexpr UINT_PTR LATER_TIMERS = 100;
std::map<UINT_PTR, LaterCall> laterCalls; // GUI thread
UINT_PTR nextLaterTimer = LATER_TIMERS;   // GUI thread

} // namespace

bool runLaterCall(UINT_PTR id)
{
    auto it = laterCalls.find(id);
    if (it == laterCalls.end())
        return false;
    KillTimer(engineWindow, id);
    const LaterCall call = it->second;
    laterCalls.erase(it);
    call.function(call.data);
    return true;
}

} // namespace w32panel

using namespace w32panel;

extern "C" int PanelCallLater(int milliseconds, PanelLaterFunction function, void *data)
{
    if (function == nullptr || milliseconds < 0)
        return PANEL_ERR_BAD_ATTR;
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    // The timer is set on the GUI thread, whichever thread asked: it belongs to the
    // engine's window there, and the loop runs it between two messages.
    callOnGui([milliseconds, function, data] {
        UINT_PTR id = nextLaterTimer++;
        if (nextLaterTimer < LATER_TIMERS)
            nextLaterTimer = LATER_TIMERS;
        laterCalls[id] = LaterCall{function, data};
        SetTimer(engineWindow, id, static_cast<UINT>(milliseconds), nullptr);
    });
    return 0;
}
