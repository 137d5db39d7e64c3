// Holds the Wine prefix's desktop open for a whole test run, as Windows keeps a session's
// desktop (tests/wine/wine-prefix starts it after the prefix's boot, on the run's X
// server, and ends it with the wineserver).
//
// Wine makes a desktop when a program first needs one, from that program's environment,
// and closes it a few seconds after the last program has left it. A program started
// with no display (quorel.exe --help, a test of the link) could so make the desktop
// with no display, and any program that shows a panel while that desktop lasts cannot
// make its window (CreateWindowEx fails with error 1400). A hidden window of this
// program keeps the run's own desktop, made on the X server, there from the boot on.
#include <windows.h>

#include <cstdio>

int main()
{
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"QuorelTestDesktopHolder";
    if (RegisterClassW(&cls) == 0) {
        std::fprintf(stderr, "desktop_holder: no window class (error %lu)\n", GetLastError());
        return 1;
    }
    HWND window = CreateWindowExW(0, cls.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  cls.hInstance, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "desktop_holder: no window (error %lu)\n", GetLastError());
        return 1;
    }
    std::printf("holding the desktop\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}
