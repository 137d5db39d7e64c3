// Ending from outside on Windows: Ctrl+C and Ctrl+Break in the console the program was
// started from, that console's window closed, and the end of the session (log-off,
// shut-down), end it the way its panels' close buttons do, on the GUI thread, so that
// the program's own shutdown runs (its port closed) instead of the process being ended
// halfway.
#include "state.h"

#include "core/process_system.h"

#include <atomic>

namespace w32panel {

namespace {

// The console's handler runs on a thread of its own, which Windows starts for it: it
// only asks the GUI thread to close the panels. A second Ctrl+C before the program has
// ended (the first one waiting for a busy GUI thread, or a shutdown that hangs) is left
// to the next handler, Windows' own, which ends the process at once, as a person
// pressing Ctrl+C twice expects.
std::atomic<HWND> endWindow{nullptr};
std::atomic<UINT> endMessage{0};
std::atomic<int> ctrlCount{0};
bool watching = false;     // GUI thread
bool sessionEnded = false; // GUI thread: this loop closed the panels for the session's end

} // namespace

BOOL WINAPI onConsoleCtrl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (ctrlCount.fetch_add(1) > 0)
        return FALSE;
    HWND window = endWindow.load();
    if (window == nullptr || !PostMessageW(window, endMessage.load(), 0, 0))
        return FALSE;
    // Windows ends the process as soon as the handler of a closed console returns (and
    // a few seconds later if it does not): so this one stays until the program's own
    // shutdown has ended the process.
    if (event == CTRL_CLOSE_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

void watchForEndingFromOutside(HWND window, UINT message)
{
    engine::processesGuiUp();
    endMessage.store(message);
    endWindow.store(window);
    ctrlCount.store(0);
    sessionEnded = false;
    if (!watching)
        watching = SetConsoleCtrlHandler(onConsoleCtrl, TRUE) != FALSE;
}

void stopWatchingForEnding()
{
    engine::processesGuiDown(); // the children still running end with the GUI
    if (watching)
        SetConsoleCtrlHandler(onConsoleCtrl, FALSE);
    watching = false;
    endWindow.store(nullptr);
}

void endingLoopStarts()
{
    sessionEnded = false;
}

void endSession(bool ending)
{
    // Every top-level window hears of it; the first closes every panel. Windows may end
    // the process once this returns, so the close callbacks have run by then.
    if (!ending || sessionEnded)
        return;
    sessionEnded = true;
    closeEveryPanel();
}

} // namespace w32panel
