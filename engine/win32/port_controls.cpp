// The panel's port controls on Win32: a label that says what a COM number control's
// port is and what is there, and a button that opens the list of ports, where choosing
// one sets the number (COM numbers are Windows' own). Both follow the number as it is
// typed and the devices as they come and go (WM_DEVICECHANGE, which Windows sends every
// top-level window; and the port layer's own news): nothing polls.
#include "state.h"
#include "core/port_system.h"
#include "ports.h"

#include <commctrl.h>
#include <dbt.h>

#include <cwchar>
#include <vector>

namespace w32panel {

namespace {

// Kept apart from IDOK (1) and IDCANCEL (2), which share the dialog's id space.
constexpr int LIST_ID = 100;
constexpr int NOTE_ID = 101;

// The number the box shows now, typed and not yet committed too; 0 when it shows none.
int shownNumber(const Panel &panel)
{
    if (panel.portNumber == nullptr)
        return 0;
    wchar_t text[16] = {0};
    GetWindowTextW(panel.portNumber, text, 16);
    wchar_t *end = nullptr;
    const long n = std::wcstol(text, &end, 10);
    // The control is looked up by its window for its range and its committed value.
    const Control *c = nullptr;
    for (const auto &[id, control] : panel.controls)
        if (control.hwnd == panel.portNumber)
            c = &control;
    // Typed text counts only if all of it is a number within the range. With a range of 1 to 256,
    // "12" gives 12, while "", "12x" and "300" fall back to the committed value.
    if (end != text && *end == L'\0' && c != nullptr && n >= c->minimum && n <= c->maximum)
        return int(n);
    return c != nullptr ? c->value : 0;
}

std::wstring describe(int port)
{
    char text[2 * COM_PORT_TEXT + 64] = "";
    ComDescribePort(port, text, sizeof text);
    return wide(text);
}

// ---- The list of ports ---------------------------------------------------------------

struct ListState {
    Panel *panel;
    // Set in WM_INITDIALOG and handed back in WM_DESTROY.
    int listener = 0;
    // Row n of the list shows ports[n]. useChosen relies on that, so fillList rebuilds both
    // together, and sorting only the view would break it.
    std::vector<ComPortInfo> ports;
};

// Rebuilds the rows from the ports present now and keeps the selection by device name, since rows
// shift: if COM5 is in row 2 and the port in row 0 goes away, COM5 is selected again in row 1. If
// the chosen device is gone, nothing is selected.
void fillList(HWND dialog, ListState &state)
{
    HWND list = GetDlgItem(dialog, LIST_ID);
    wchar_t chosen[COM_PORT_TEXT] = L"";
    const int selected = int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
    if (selected >= 0) {
        LVITEMW item{};
        item.iSubItem = 0;
        item.pszText = chosen;
        item.cchTextMax = COM_PORT_TEXT;
        SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(selected), reinterpret_cast<LPARAM>(&item));
    }
    // Devices can come or go between the two calls. If the first says 3 and the second 2, the list
    // shrinks to 2; if the second says 5, only the 3 that had room are kept.
    const int count = ComListPorts(nullptr, 0);
    state.ports.assign(size_t(count), ComPortInfo{});
    state.ports.resize(size_t(std::min(count, ComListPorts(state.ports.data(), count))));
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    int row = 0;
    for (const ComPortInfo &p : state.ports) {
        const char *fields[] = {p.device, p.boardName, p.product, p.usbId, p.maker, p.serialNumber};
        for (int column = 0; column < 6; ++column) {
            std::wstring text = wide(fields[column]);
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = row;
            item.iSubItem = column;
            item.pszText = text.data();
            // Column 0 creates the row; the other columns can only be set on a row that exists, so
            // it must come first.
            if (column == 0)
                SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
            else
                SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
        }
        if (wide(p.device) == chosen) {
            // Inside this block `state` is the list item, not the dialog's ListState.
            LVITEMW state{};
            state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            state.state = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&state));
        }
        ++row;
    }
    const int port = shownNumber(*state.panel);
    const std::wstring note =
        L"COM" + std::to_wstring(port) + L" now: " + describe(port) + L". Choose a port to use it.";
    SetDlgItemTextW(dialog, NOTE_ID, note.c_str());
    // Deleting the rows cleared the selection, so the button is set anew from what was restored.
    EnableWindow(GetDlgItem(dialog, IDOK),
                 SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0) > 0 ? TRUE : FALSE);
}

// Sets the panel's number to the chosen port's; false when nothing is chosen.
bool useChosen(HWND dialog, ListState &state)
{
    HWND list = GetDlgItem(dialog, LIST_ID);
    const int selected = int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
    if (selected < 0 || size_t(selected) >= state.ports.size())
        return false;
    // Skips the three letters of "COM", so "COM12" gives 12.
    const int number = std::atoi(state.ports[size_t(selected)].device + 3); // "COM3"
    for (auto &[id, c] : state.panel->controls)
        if (c.hwnd == state.panel->portNumber && number >= c.minimum && number <= c.maximum)
            SetCtrlVal(state.panel->handle, id, number);
    // The label is refreshed from the number the box shows now, so this must follow SetCtrlVal.
    showPort(*state.panel);
    return true;
}

// The state pointer is null until WM_INITDIALOG stores it, and some messages, such as WM_SETFONT,
// come before that; hence the null checks in the cases below.
INT_PTR CALLBACK listProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp)
{
    auto *state = reinterpret_cast<ListState *>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (msg) {
    case WM_INITDIALOG: {
        state = reinterpret_cast<ListState *>(lp);
        SetWindowLongPtrW(dialog, DWLP_USER, lp);
        SetWindowTextW(dialog, L"Ports");
        // In dialog units, the same 380 by 170 as in dialogTemplate; change both together.
        // MapDialogRect turns them into pixels for the dialog's font, and the whole layout is
        // derived from those.
        RECT r{0, 0, 380, 170};
        MapDialogRect(dialog, &r);
        const int w = r.right, h = r.bottom, pad = w / 60, line = h / 12;
        HINSTANCE instance = GetModuleHandleW(nullptr);
        const HFONT font = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
        auto make = [&](const wchar_t *cls, const wchar_t *text, DWORD style, int id, int x, int y,
                        int cx, int cy, DWORD ex = 0) {
            HWND c = CreateWindowExW(ex, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, cx, cy,
                                     dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                     instance, nullptr);
            // A window made by CreateWindowExW starts with the system font, not the dialog's.
            SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
            return c;
        };
        make(L"STATIC", L"", SS_LEFT, NOTE_ID, pad, pad, w - 2 * pad, line);
        HWND list = make(WC_LISTVIEWW, L"",
                         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP | WS_BORDER,
                         LIST_ID, pad, pad + line + pad, w - 2 * pad, h - 3 * line - 4 * pad);
        SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT,
                     LVS_EX_FULLROWSELECT);
        const wchar_t *HEADERS[] = {L"Device", L"Board", L"Name",
                                    L"USB id", L"Maker", L"Serial number"};
        // Hundredths of the dialog's width: at 600 pixels the first column gets 8 * 600 / 100 =
        // 48.
        const int WIDTHS[] = {8, 20, 28, 10, 16, 18};
        for (int i = 0; i < 6; ++i) {
            LVCOLUMNW column{};
            column.mask = LVCF_TEXT | LVCF_WIDTH;
            column.pszText = const_cast<wchar_t *>(HEADERS[i]);
            column.cx = WIDTHS[i] * w / 100;
            SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(i), reinterpret_cast<LPARAM>(&column));
        }
        // In the same example the buttons are 120 wide and 30 high: they end at y = 230, one pad
        // above the bottom edge, and start at x = 340 and x = 470.
        const int by = h - line - pad - line / 2, bw = w / 5;
        make(L"BUTTON", L"&Use this port", BS_DEFPUSHBUTTON | WS_TABSTOP, IDOK,
             w - 2 * bw - 2 * pad, by, bw, line + line / 2);
        make(L"BUTTON", L"Close", BS_PUSHBUTTON | WS_TABSTOP, IDCANCEL, w - bw - pad, by, bw,
             line + line / 2);
        HWND self = dialog;
        // Registered before the first fill, so a change in between still leads to a refill. The
        // callback only posts, so the list is rebuilt from the dialog's own message loop and not
        // inside the port layer's call.
        state->listener =
            engine::onPortsChanged([self] { PostMessageW(self, WM_ENGINE_PORTS, 0, 0); });
        fillList(dialog, *state);
        SetFocus(list);
        // FALSE because the focus was set here; TRUE would let the dialog manager move it to its
        // default choice.
        return FALSE;
    }
    case WM_ENGINE_PORTS:
        if (state != nullptr)
            fillList(dialog, *state);
        return TRUE;
    case WM_DEVICECHANGE:
        // Only the port layer is told here; the list is refilled when WM_ENGINE_PORTS arrives.
        if (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE || wp == DBT_DEVNODES_CHANGED)
            engine::portsChanged();
        return TRUE;
    case WM_NOTIFY: {
        const auto *note = reinterpret_cast<const NMHDR *>(lp);
        if (state != nullptr && note->idFrom == LIST_ID) {
            if (note->code == LVN_ITEMCHANGED)
                EnableWindow(GetDlgItem(dialog, IDOK),
                             SendMessageW(note->hwndFrom, LVM_GETSELECTEDCOUNT, 0, 0) > 0);
            else if (note->code == NM_DBLCLK && useChosen(dialog, *state))
                EndDialog(dialog, IDOK);
        }
        return TRUE;
    }
    case WM_COMMAND:
        // Enter arrives here as IDOK through the default button, Esc and the title bar's close box
        // as IDCANCEL.
        if (state != nullptr && LOWORD(wp) == IDOK && useChosen(dialog, *state))
            EndDialog(dialog, IDOK);
        else if (LOWORD(wp) == IDCANCEL)
            EndDialog(dialog, IDCANCEL);
        return TRUE;
    case WM_DESTROY:
        // Ends the posts to a window that is going away. `state` is still valid, as it lives in
        // openPortList until the modal call returns.
        if (state != nullptr)
            engine::forgetPortsListener(state->listener);
        return TRUE;
    default:
        return FALSE;
    }
}

// An empty dialog template in memory, in the system's message font: the list's
// procedure makes its windows itself.
std::vector<WORD> dialogTemplate()
{
    std::vector<WORD> t(sizeof(DLGTEMPLATE) / sizeof(WORD), 0);
    // Valid only until the first push_back, which may move the buffer, so the header fields are
    // all set before it.
    auto *d = reinterpret_cast<DLGTEMPLATE *>(t.data());
    d->style = DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    d->cdit = 0;
    d->cx = 380;
    d->cy = 170;
    // The header is 18 bytes, or 9 WORDs, and these fields must follow it directly in this order:
    // menu, class, title, then point size and font name, which are there because of DS_SETFONT.
    t.push_back(0); // no menu
    t.push_back(0); // the standard dialog class
    t.push_back(0); // a title, set later
    t.push_back(9); // point size
    for (const wchar_t *f = L"Segoe UI"; *f != L'\0'; ++f)
        t.push_back(WORD(*f));
    t.push_back(0);
    return t;
}

} // namespace

void bindPortControls(Panel &panel)
{
    // Goes from a node's name to its window, then to the number control with that window; null if
    // either step finds nothing.
    auto numberNamed = [&](const std::string &name) -> HWND {
        for (const Window &other : panel.windows)
            if (other.node != nullptr && other.node->name == name)
                for (const auto &[id, c] : panel.controls)
                    if (c.hwnd == other.hwnd && c.kind == Kind::Number)
                        return c.hwnd;
        return nullptr;
    };
    for (const Window &win : panel.windows) {
        if (win.hwnd == nullptr || win.node == nullptr)
            continue;
        if (win.node->property("portOf") != nullptr && win.role == Window::LABEL) {
            panel.portLabel = win.hwnd;
            panel.portNumber = numberNamed(win.node->text("portOf"));
        }
        if (win.node->property("portListOf") != nullptr && win.role == Window::CONTROL) {
            panel.portsButton = win.hwnd;
            // The label's number wins in either order: a label seen later overwrites the one set
            // here, and a label seen earlier keeps this from running unless it found none.
            if (panel.portNumber == nullptr)
                panel.portNumber = numberNamed(win.node->text("portListOf"));
        }
    }
    // A panel without port controls registers no listener.
    if (panel.portLabel == nullptr && panel.portsButton == nullptr)
        return;
    HWND top = panel.top;
    // Captures the window handle and not the panel, so the callback holds no pointer into it.
    panel.portsListener =
        engine::onPortsChanged([top] { PostMessageW(top, WM_ENGINE_PORTS, 0, 0); });
    showPort(panel);
}

void unbindPortControls(Panel &panel)
{
    // 0 means no listener, so a second call, or one for a panel that never had port controls, does
    // nothing.
    if (panel.portsListener != 0)
        engine::forgetPortsListener(panel.portsListener);
    panel.portsListener = 0;
}

void showPort(Panel &panel)
{
    if (panel.portLabel == nullptr || panel.portNumber == nullptr)
        return;
    const std::wstring text = describe(shownNumber(panel));
    SetWindowTextW(panel.portLabel, text.c_str());
    describeWindow(panel.portLabel, text);
}

void openPortList(Panel &panel)
{
    if (panel.portNumber == nullptr)
        return;
    // The template and the state are locals; that is enough because the call below returns only
    // after the dialog has closed.
    std::vector<WORD> t = dialogTemplate();
    ListState state{&panel, 0, {}};
    // A modal list: the panel's own events still run in its loop (frames, workers'
    // writes), only input goes to the list while it is open.
    DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<DLGTEMPLATE *>(t.data()),
                            panel.top, listProc, reinterpret_cast<LPARAM>(&state));
}

} // namespace w32panel
