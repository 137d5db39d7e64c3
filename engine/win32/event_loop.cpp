// The event loop: bringing the GUI up and down, the engine's own window (workers' wake-
// ups, the frame timer, calls handed to the GUI thread), RunUserInterface and
// QuitUserInterface.
#include "state.h"

#include "program.h"

#include <commctrl.h>
#include <objbase.h>

#include <cstdio>
#include <vector>

namespace w32panel {

// Sets up the GUI around a hidden window of the engine's own and pumps messages until something
// asks to quit. Other threads append functions to a list under engineLock and post a message; the
// window's procedure then takes the list and runs it on the GUI thread. The same window receives
// the frame wake-ups, the timers and the request to close the panels. EngineInit has to come
// before RunUserInterface, QuitUserInterface and EngineClose, which do nothing useful while the
// GUI is down. Two GUI-thread flags let a quit that arrives before the loop still count.
HINSTANCE instance = nullptr;
HWND engineWindow = nullptr;
const wchar_t PANEL_CLASS[] = L"QuorelPanel";

namespace {

const wchar_t ENGINE_CLASS[] = L"QuorelPanelEngine";
std::vector<std::function<void()>> guiCalls; // guarded by engineLock
bool inLoop = false;                         // GUI thread
bool quitRequested = false; // GUI thread: QuitUserInterface came before RunUserInterface

LRESULT CALLBACK engineProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_ENGINE_WAKE:
        scheduleFrame();
        return 0;
    case WM_TIMER:
        if (wp == FRAME_TIMER) {
            // A Win32 timer repeats until killed. Killing it before the call makes it fire once,
            // and leaves alone a timer that the call itself may start under the same id.
            KillTimer(hwnd, FRAME_TIMER);
            frameTimerFired();
        } else {
            runLaterCall(wp);
        }
        return 0;
    case WM_ENGINE_END:
        closeEveryPanel();
        return 0;
    case WM_ENGINE_CALLS: {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(engineLock);
            // The list is swapped out so that the functions run without the lock: one that calls
            // callOnGui would otherwise lock engineLock twice. With two calls queued before the
            // first message is handled, that message runs both, in order, and the second finds an
            // empty list.
            calls.swap(guiCalls);
        }
        for (auto &f : calls)
            f();
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

void registerClasses()
{
    WNDCLASSEXW panelClass{};
    panelClass.cbSize = sizeof panelClass;
    panelClass.lpfnWndProc = panelProc;
    panelClass.hInstance = instance;
    panelClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    panelClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    // The icon is resource 1 of the executable, even when `instance` is another module; the
    // system's stock icon stands in if there is none.
    panelClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (panelClass.hIcon == nullptr)
        panelClass.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    panelClass.lpszClassName = PANEL_CLASS;
    RegisterClassExW(&panelClass);
    WNDCLASSEXW engineClass{};
    engineClass.cbSize = sizeof engineClass;
    engineClass.lpfnWndProc = engineProc;
    engineClass.hInstance = instance;
    engineClass.lpszClassName = ENGINE_CLASS;
    RegisterClassExW(&engineClass);
    stripchart::registerClass(instance);
}

} // namespace

void callOnGui(std::function<void()> f)
{
    {
        std::lock_guard lock(engineLock);
        // Queued before the post, so that the message finds the function in the list.
        guiCalls.push_back(std::move(f));
    }
    PostMessageW(engineWindow, WM_ENGINE_CALLS, 0, 0);
}

Panel *panelOfWindow(HWND top)
{
    return reinterpret_cast<Panel *>(GetWindowLongPtrW(top, GWLP_USERDATA));
}

} // namespace w32panel

using namespace w32panel;

// ---- Bringing the GUI up and down ------------------------------------------------------

extern "C" int EngineInit(void *module, int, int)
{
    if (guiUp())
        return 1;
    instance = module != nullptr ? static_cast<HINSTANCE>(module) : GetModuleHandleW(nullptr);
    // The process is DPI-aware through its manifest; a host without one (a test) asks here.
    using SetContext = BOOL(WINAPI *)(HANDLE);
    // Looked up by name, so the program still starts on a Windows whose user32.dll lacks the
    // function.
    if (auto set = reinterpret_cast<SetContext>(reinterpret_cast<void *>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext"))))
        set(reinterpret_cast<HANDLE>(-4)); // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    INITCOMMONCONTROLSEX controls{sizeof controls,
                                  ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS | ICC_BAR_CLASSES};
    if (!InitCommonControlsEx(&controls)) {
        std::fprintf(stderr, "%s: cannot bring the GUI up: the common controls do not start\n",
                     EngineProgramName());
        return 0;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    registerClasses();
    engineWindow = CreateWindowExW(0, ENGINE_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   instance, nullptr);
    if (engineWindow == nullptr) {
        std::fprintf(stderr, "%s: cannot bring the GUI up: no window (error %lu)\n",
                     EngineProgramName(), static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    // The window must exist by now: the clock hooks post to it and set their timer on it.
    guiStarted(&WINDOW_HOOKS, &CLOCK_HOOKS);
    watchForEndingFromOutside(engineWindow, WM_ENGINE_END);
    return 1;
}

extern "C" void EngineClose(void)
{
    if (!guiUp())
        return;
    guiStopping();
    // Comes before DestroyWindow, so that the console handler's stored window is cleared while the
    // handle is still valid.
    stopWatchingForEnding();
    DestroyWindow(engineWindow);
    engineWindow = nullptr;
    guiStopped();
}

// ---- The loop ---------------------------------------------------------------------------

extern "C" int RunUserInterface(void)
{
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    loopStarts();
    endingLoopStarts();
    if (!quitRequested) {
        inLoop = true;
        MSG msg;
        // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            // Return is taken first, before the dialog manager could turn it into a press of a
            // default button.
            if (takeKey(msg))
                continue;
            // A letter typed on a button is no mnemonic on a Qt panel (only Alt+letter
            // is): it goes to the button itself, past the dialog manager.
            if (msg.message == WM_CHAR && msg.hwnd != nullptr && GetFocus() == msg.hwnd) {
                wchar_t cls[16] = {};
                GetClassNameW(msg.hwnd, cls, 16);
                if (lstrcmpiW(cls, L"Button") == 0) {
                    DispatchMessageW(&msg);
                    continue;
                }
            }
            HWND top = msg.hwnd != nullptr ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
            // The dialog manager gives the panel Tab, the mnemonics and Space.
            if (top != nullptr && panelOfWindow(top) != nullptr && IsDialogMessageW(top, &msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        inLoop = false;
    }
    // Forgotten once honoured, so that a later RunUserInterface loops again.
    quitRequested = false;
    loopEnds();
    return 0;
}

extern "C" int QuitUserInterface(int)
{
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    if (onGuiThread()) {
        if (inLoop)
            PostQuitMessage(0);
        else
            quitRequested = true;
    } else {
        // PostQuitMessage reaches only the calling thread's queue, and inLoop belongs to the GUI
        // thread, so both the test and the post happen there, when the call runs.
        callOnGui([] {
            if (inLoop)
                PostQuitMessage(0);
            else
                quitRequested = true;
        });
    }
    return 0;
}
