// Commit events on Win32: which of a person's doings on a panel's windows (a click, a
// toggle, Return, a number stepped or left changed) raise the control's callback; the
// panel core (core/panel_commit.cpp) keeps the rules. GUI thread.
#include "state.h"

#include <commctrl.h>

#include <algorithm>
#include <cwchar>

namespace w32panel {

namespace {

// A number's edit text as its value, clamped to the range (as a spin box fixes it up),
// written back when it was not the value's own spelling. GUI thread.
int enteredNumber(Panel &panel, Control &c)
{
    wchar_t buf[32] = {};
    GetWindowTextW(c.hwnd, buf, 32);
    wchar_t *end = nullptr;
    long long v = std::wcstoll(buf, &end, 10);
    int value;
    {
        std::lock_guard lock(engineLock);
        value = end == buf ? c.value : int(std::clamp<long long>(v, c.minimum, c.maximum));
    }
    if (numberText(c, value) != buf) {
        panel.applying = true;
        SetWindowTextW(c.hwnd, numberText(c, value).c_str());
        SendMessageW(c.hwnd, EM_SETSEL, 0, -1);
        panel.applying = false;
    }
    if (c.updown != nullptr)
        SendMessageW(c.updown, UDM_SETPOS32, 0, value);
    takeEntry(panel.handle, c.id, value);
    return value;
}

// Text is bytes of printable ASCII, at most maxLength of them: whatever else is typed
// or pasted is taken out again.
void enteredText(Panel &panel, Control &c)
{
    const int n = GetWindowTextLengthW(c.hwnd);
    std::wstring text(size_t(n) + 1, L'\0');
    GetWindowTextW(c.hwnd, text.data(), n + 1);
    text.resize(size_t(n));
    std::string kept;
    for (wchar_t ch : text)
        if (ch >= 0x20 && ch <= 0x7e && kept.size() < size_t(c.maxLength))
            kept += char(ch);
    if (kept.size() != text.size()) {
        DWORD start = 0;
        SendMessageW(c.hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start), 0);
        panel.applying = true;
        SetWindowTextW(c.hwnd, wide(kept).c_str());
        const DWORD at = std::min<DWORD>(start, DWORD(kept.size()));
        SendMessageW(c.hwnd, EM_SETSEL, at, at);
        panel.applying = false;
    }
    takeEntryText(panel.handle, c.id, std::move(kept));
}

LRESULT CALLBACK textProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR)
{
    // Characters beyond printable ASCII never go in (control characters are the edit's
    // own keys: Ctrl+V, Backspace).
    if (msg == WM_CHAR && wp > 0x7e)
        return 0;
    return DefSubclassProc(hwnd, msg, wp, lp);
}

} // namespace

void filterText(HWND edit)
{
    SetWindowSubclass(edit, textProc, 1, 0);
}

Control *controlOfWindow(Panel &panel, HWND h)
{
    for (auto &[id, c] : panel.controls)
        if (c.hwnd == h || (c.updown != nullptr && c.updown == h))
            return &c;
    return nullptr;
}

bool controlCommand(Panel &panel, WPARAM wp, LPARAM lp)
{
    if (panel.applying || lp == 0)
        return false;
    Control *c = controlOfWindow(panel, reinterpret_cast<HWND>(lp));
    if (c == nullptr)
        return false;
    const int code = HIWORD(wp), handle = panel.handle, id = c->id;
    if ((c->kind == Kind::Toggle || c->kind == Kind::Button) && code == BN_CLICKED) {
        if (c->kind == Kind::Toggle)
            takeEntry(handle, id, SendMessageW(c->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED);
        raiseCommit(handle, id);
    } else if (c->kind == Kind::Text && code == EN_CHANGE) {
        enteredText(panel, *c);
    } else if (c->kind == Kind::Number && code == EN_KILLFOCUS) {
        enteredNumber(panel, *c);
        if (changedSinceCommit(handle, id))
            raiseCommit(handle, id);
    }
    return true;
}

// A number stepped with its arrows (or the arrow keys) commits at once.
void controlScrolled(Panel &panel, WPARAM wp, LPARAM lp)
{
    Control *c = lp != 0 ? controlOfWindow(panel, reinterpret_cast<HWND>(lp)) : nullptr;
    if (c != nullptr && c->kind == Kind::Number && LOWORD(wp) == SB_THUMBPOSITION &&
        !panel.applying) {
        const int value = int(SendMessageW(c->updown, UDM_GETPOS32, 0, 0));
        takeEntry(panel.handle, c->id, std::clamp(value, c->minimum, c->maximum));
        raiseCommit(panel.handle, c->id);
    }
}

// Return in a number or a line commits it (even unchanged: a person pressing Return
// means "send it"); Return elsewhere does nothing, as on a Qt panel.
bool takeKey(const MSG &msg)
{
    if ((msg.message != WM_KEYDOWN && msg.message != WM_CHAR) || msg.hwnd == nullptr)
        return false;
    if (msg.message == WM_KEYDOWN && msg.wParam != VK_RETURN)
        return false;
    if (msg.message == WM_CHAR && msg.wParam != L'\r')
        return false;
    HWND top = GetAncestor(msg.hwnd, GA_ROOT);
    Panel *panel = top != nullptr ? panelOfWindow(top) : nullptr;
    if (panel == nullptr)
        return false;
    if (msg.message == WM_CHAR)
        return true;
    Control *c = controlOfWindow(*panel, msg.hwnd);
    if (c == nullptr)
        return true;
    const int handle = panel->handle, id = c->id;
    if (c->kind == Kind::Number) {
        enteredNumber(*panel, *c);
        raiseCommit(handle, id);
    } else if (c->kind == Kind::Text) {
        raiseCommit(handle, id);
    }
    return true;
}

} // namespace w32panel
