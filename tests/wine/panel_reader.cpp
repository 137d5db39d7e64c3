// A screen reader for the whole program under Wine: another process that reads the
// panel of quorel.exe as assistive technology does, through MSAA
// (AccessibleObjectFromWindow on each of its windows), and answers the test on the
// Linux side one line at a time. It reads commands on standard input:
//
//   find            waits for the panel window (class QuorelPanel) to show and prints
//                   "window <handle>", or "none" after 60 s
//   read            prints the panel as one JSON line: {"window": h, "focus": name,
//                   "controls": {name: {"description", "value", "text", "state",
//                   "dimmed", "checked", "rect": [x, y, w, h]}}}, or {"window": 0} once
//                   the panel has gone
//   watch TEXT NAME prints "watching", then waits until the value of the control NAME
//                   reads TEXT and prints "seen <s>": the performance counter's time then
//                   (under Wine, CLOCK_MONOTONIC_RAW), or "timeout" after 20 s
//   type HEX NAME   posts to the control NAME a WM_CHAR for each character of HEX (four
//                   hex digits a UTF-16 unit), as the keyboard's characters reach it, and
//                   prints "typed", or "no control NAME"
//   clip HEX        puts the text HEX (as for type) on the clipboard and prints
//                   "clipped", or "failed <error>"
//   hold N          opens \\.\COMN as another serial program does (exclusively) and
//                   prints "held" or "failed <error>"
//   release         closes what "hold" opened and prints "released"
//   quit            ends this program
//
// Only windows with an accessible name are read; the first of a name wins.
#include <windows.h>

#include <oleacc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

namespace {

const IID IID_ACCESSIBLE = {
    0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

struct Control {
    std::wstring description, value, text;
    long state = 0;
    RECT rect{};
    HWND hwnd = nullptr;
};

HWND panelWindow()
{
    HWND found = nullptr;
    EnumWindows(
        [](HWND h, LPARAM out) {
            wchar_t cls[32] = {};
            GetClassNameW(h, cls, 32);
            if (lstrcmpW(cls, L"QuorelPanel") == 0 && IsWindowVisible(h)) {
                *reinterpret_cast<HWND *>(out) = h;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

std::wstring taken(HRESULT hr, BSTR s)
{
    std::wstring t = SUCCEEDED(hr) && s != nullptr ? std::wstring(s) : L"";
    SysFreeString(s);
    return t;
}

// What MSAA gives for one window; false when it has no accessible object or no name.
bool readWindow(HWND hwnd, std::wstring &name, Control &c)
{
    IAccessible *acc = nullptr;
    if (FAILED(AccessibleObjectFromWindow(hwnd, DWORD(OBJID_CLIENT), IID_ACCESSIBLE,
                                          reinterpret_cast<void **>(&acc))) ||
        acc == nullptr)
        return false;
    VARIANT self;
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR s = nullptr;
    HRESULT hr = acc->get_accName(self, &s);
    name = taken(hr, s);
    s = nullptr;
    hr = acc->get_accDescription(self, &s);
    c.description = taken(hr, s);
    s = nullptr;
    hr = acc->get_accValue(self, &s);
    c.value = taken(hr, s);
    VARIANT state;
    VariantInit(&state);
    if (SUCCEEDED(acc->get_accState(self, &state)) && state.vt == VT_I4)
        c.state = state.lVal;
    VariantClear(&state);
    acc->Release();
    // The text a person sees in it (an edit's contents), asked for across processes.
    wchar_t text[256] = {};
    DWORD_PTR got = 0;
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                        2000, &got);
    c.text = text;
    GetWindowRect(hwnd, &c.rect);
    c.hwnd = hwnd;
    return !name.empty();
}

void putJson(const std::wstring &s)
{
    std::putchar('"');
    for (wchar_t ch : s) {
        if (ch == L'"' || ch == L'\\')
            std::printf("\\%c", static_cast<char>(ch));
        else if (ch >= 0x20 && ch < 0x7f)
            std::putchar(static_cast<char>(ch));
        else
            std::printf("\\u%04x", static_cast<unsigned>(ch));
    }
    std::putchar('"');
}

void readPanel()
{
    HWND top = panelWindow();
    if (top == nullptr) {
        std::printf("{\"window\": 0}\n");
        return;
    }
    std::map<std::wstring, Control> controls;
    std::wstring name;
    Control c;
    if (readWindow(top, name, c))
        controls[name] = c;
    struct Walk {
        std::map<std::wstring, Control> *controls;
    } walk{&controls};
    EnumChildWindows(
        top,
        [](HWND h, LPARAM w) {
            std::wstring n;
            Control one;
            auto *all = reinterpret_cast<Walk *>(w)->controls;
            if (readWindow(h, n, one) && all->count(n) == 0)
                (*all)[n] = one;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&walk));
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    GetGUIThreadInfo(GetWindowThreadProcessId(top, nullptr), &gui);
    std::wstring focus;
    for (const auto &[n, one] : controls)
        if (one.hwnd == gui.hwndFocus)
            focus = n;
    std::printf("{\"window\": %llu, \"focus\": ",
                static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(top)));
    putJson(focus);
    std::printf(", \"controls\": {");
    bool first = true;
    for (const auto &[n, one] : controls) {
        std::printf("%s", first ? "" : ", ");
        first = false;
        putJson(n);
        std::printf(": {\"description\": ");
        putJson(one.description);
        std::printf(", \"value\": ");
        putJson(one.value);
        std::printf(", \"text\": ");
        putJson(one.text);
        std::printf(", \"state\": %ld, \"dimmed\": %s, \"checked\": %s, \"rect\": [%ld, %ld, "
                    "%ld, %ld]}",
                    one.state, (one.state & STATE_SYSTEM_UNAVAILABLE) ? "true" : "false",
                    (one.state & STATE_SYSTEM_CHECKED) ? "true" : "false", one.rect.left,
                    one.rect.top, one.rect.right - one.rect.left, one.rect.bottom - one.rect.top);
    }
    std::printf("}}\n");
}

// The panel's first window whose accessible name is `name`, or null.
HWND controlNamed(const std::string &name)
{
    HWND top = panelWindow();
    struct Find {
        std::wstring name;
        HWND found = nullptr;
    } find{std::wstring(name.begin(), name.end()), nullptr};
    if (top != nullptr)
        EnumChildWindows(
            top,
            [](HWND h, LPARAM f) {
                auto *me = reinterpret_cast<Find *>(f);
                std::wstring n;
                Control c;
                if (me->found == nullptr && readWindow(h, n, c) && n == me->name)
                    me->found = h;
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&find));
    return find.found;
}

// Text given as four hex digits a UTF-16 unit; false if it is not that.
bool unhexed(const std::string &hex, std::wstring &out)
{
    if (hex.size() % 4 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 4) {
        char *end = nullptr;
        const std::string unit = hex.substr(i, 4);
        const unsigned long u = std::strtoul(unit.c_str(), &end, 16);
        if (end != unit.c_str() + 4)
            return false;
        out += wchar_t(u);
    }
    return true;
}

// Characters as typed keys give them to the control with the keyboard: posted, so that
// they go through the program's message loop as the keyboard's do.
void typeInto(const std::string &what)
{
    const size_t space = what.find(' ');
    std::wstring text;
    const std::string name = space == std::string::npos ? "" : what.substr(space + 1);
    if (!unhexed(what.substr(0, space), text)) {
        std::printf("bad text %s\n", what.c_str());
        return;
    }
    HWND to = controlNamed(name);
    if (to == nullptr) {
        std::printf("no control %s\n", name.c_str());
        return;
    }
    for (wchar_t ch : text)
        PostMessageW(to, WM_CHAR, ch, 1);
    std::printf("typed\n");
}

// The clipboard holds `hex` as text, for a paste in the panel.
void clip(const std::string &hex)
{
    std::wstring text;
    if (!unhexed(hex, text)) {
        std::printf("bad text %s\n", hex.c_str());
        return;
    }
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    if (memory == nullptr) {
        std::printf("failed %lu\n", GetLastError());
        return;
    }
    auto *to = static_cast<wchar_t *>(GlobalLock(memory));
    std::copy(text.begin(), text.end(), to);
    to[text.size()] = 0;
    GlobalUnlock(memory);
    bool opened = false;
    for (int i = 0; i < 50 && !opened; ++i) {
        opened = OpenClipboard(nullptr) != FALSE;
        if (!opened)
            Sleep(20);
    }
    if (!opened) {
        std::printf("failed %lu\n", GetLastError());
        GlobalFree(memory);
        return;
    }
    EmptyClipboard();
    const bool set = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    const DWORD error = GetLastError();
    CloseClipboard();
    if (!set) {
        GlobalFree(memory);
        std::printf("failed %lu\n", error);
        return;
    }
    std::printf("clipped\n");
}

// Polls one control's value through its accessible object, as a screen reader that
// follows a number does, until it reads the text wanted.
void watch(const std::string &what)
{
    const size_t space = what.find(' ');
    const std::string wanted = what.substr(0, space);
    const std::string name = space == std::string::npos ? "" : what.substr(space + 1);
    const std::wstring wantedW(wanted.begin(), wanted.end());
    const HWND found = controlNamed(name);
    IAccessible *acc = nullptr;
    if (found == nullptr ||
        FAILED(AccessibleObjectFromWindow(found, DWORD(OBJID_CLIENT), IID_ACCESSIBLE,
                                          reinterpret_cast<void **>(&acc))) ||
        acc == nullptr) {
        std::printf("no control %s\n", name.c_str());
        return;
    }
    std::printf("watching\n");
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    const ULONGLONG end = GetTickCount64() + 20000;
    VARIANT self;
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    bool seen = false;
    while (!seen && GetTickCount64() < end) {
        BSTR s = nullptr;
        HRESULT hr = acc->get_accValue(self, &s);
        QueryPerformanceCounter(&now);
        seen = taken(hr, s) == wantedW;
        if (!seen)
            Sleep(1);
    }
    acc->Release();
    if (seen)
        std::printf("seen %.6f\n", double(now.QuadPart) / double(frequency.QuadPart));
    else
        std::printf("timeout\n");
}

} // namespace

int main()
{
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    HANDLE held = INVALID_HANDLE_VALUE;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "find") {
            HWND top = nullptr;
            for (int i = 0; i < 600 && top == nullptr; ++i) {
                top = panelWindow();
                if (top == nullptr)
                    Sleep(100);
            }
            if (top == nullptr)
                std::printf("none\n");
            else
                std::printf("window %llu\n",
                            static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(top)));
        } else if (line == "read") {
            readPanel();
        } else if (line.rfind("watch ", 0) == 0) {
            watch(line.substr(6));
        } else if (line.rfind("type ", 0) == 0) {
            typeInto(line.substr(5));
        } else if (line.rfind("clip ", 0) == 0) {
            clip(line.substr(5));
        } else if (line.rfind("hold ", 0) == 0) {
            const std::string device = "\\\\.\\COM" + line.substr(5);
            held = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
            if (held == INVALID_HANDLE_VALUE)
                std::printf("failed %lu\n", GetLastError());
            else
                std::printf("held\n");
        } else if (line == "release") {
            if (held != INVALID_HANDLE_VALUE)
                CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
            std::printf("released\n");
        } else if (line == "quit") {
            break;
        } else {
            std::printf("unknown command: %s\n", line.c_str());
        }
    }
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
    CoUninitialize();
    return 0;
}
