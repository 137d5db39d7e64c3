// The panel window: its procedure, which hands what a person does on a control to
// events.cpp and keeps the rest (drawing lights and toggles, layout and DPI, the
// keyboard's place, the close button, the session's end, devices that come and go).
#include "state.h"

#include "led.h"
#include "core/port_system.h"

#include <commctrl.h>
#include <dbt.h>

namespace w32panel {

namespace {

COLORREF colorRef(int rgb)
{
    return RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
}

// A toggle that is on, in the colours of the file's style sheet.
void drawCheckedToggle(const Control &c, const NMCUSTOMDRAW &draw)
{
    HDC dc = draw.hdc;
    RECT r = draw.rc;
    HBRUSH fill = CreateSolidBrush(colorRef(c.checkedFill));
    HPEN pen = CreatePen(PS_SOLID, 1, colorRef(c.checkedBorder >= 0 ? c.checkedBorder : 0x404040));
    HGDIOBJ oldBrush = SelectObject(dc, fill), oldPen = SelectObject(dc, pen);
    RoundRect(dc, r.left, r.top, r.right, r.bottom, 6, 6);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(fill);
    DeleteObject(pen);
    const int n = GetWindowTextLengthW(c.hwnd);
    std::wstring text(size_t(n) + 1, L'\0');
    GetWindowTextW(c.hwnd, text.data(), n + 1);
    text.resize(size_t(n));
    HGDIOBJ oldFont =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(c.hwnd, WM_GETFONT, 0, 0)));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(IsWindowEnabled(c.hwnd) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    const bool hidePrefix = (SendMessageW(c.hwnd, WM_QUERYUISTATE, 0, 0) & UISF_HIDEACCEL) != 0;
    DrawTextW(dc, text.c_str(), int(text.size()), &r,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | (hidePrefix ? DT_HIDEPREFIX : 0));
    SelectObject(dc, oldFont);
    if (GetFocus() == c.hwnd && !(SendMessageW(c.hwnd, WM_QUERYUISTATE, 0, 0) & UISF_HIDEFOCUS)) {
        RECT f = draw.rc;
        InflateRect(&f, -3, -3);
        DrawFocusRect(dc, &f);
    }
}

} // namespace

LRESULT CALLBACK panelProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    Panel *panel = panelOfWindow(hwnd);
    if (panel == nullptr)
        return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
    case WM_COMMAND: {
        // The port controls: the label follows the number as it is typed, also when
        // the engine writes it.
        if (lp != 0 && reinterpret_cast<HWND>(lp) == panel->portNumber && HIWORD(wp) == EN_CHANGE)
            showPort(*panel);
        if (lp != 0 && reinterpret_cast<HWND>(lp) == panel->portsButton &&
            HIWORD(wp) == BN_CLICKED) {
            openPortList(*panel);
            return 0;
        }
        if (controlCommand(*panel, wp, lp))
            return 0;
        break;
    }
    case WM_VSCROLL:
        controlScrolled(*panel, wp, lp);
        return 0;
    case WM_DRAWITEM: {
        auto *item = reinterpret_cast<DRAWITEMSTRUCT *>(lp);
        auto *state =
            reinterpret_cast<LightState *>(GetWindowLongPtrW(item->hwndItem, GWLP_USERDATA));
        if (state == nullptr)
            break;
        const COLORREF face = GetSysColor(COLOR_BTNFACE);
        const unsigned back =
            (unsigned(GetRValue(face)) << 16) | (unsigned(GetGValue(face)) << 8) | GetBValue(face);
        led::draw(item->hDC, item->rcItem, state->color, state->lit, state->dimmed, back);
        return TRUE;
    }
    case WM_CTLCOLORSTATIC: {
        // Labels and lines on the window's own face (edits that are read-only or dimmed
        // ask too, and keep theirs).
        wchar_t cls[16] = {};
        GetClassNameW(reinterpret_cast<HWND>(lp), cls, 16);
        if (lstrcmpiW(cls, L"Static") != 0)
            break;
        SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_NOTIFY: {
        auto *draw = reinterpret_cast<NMCUSTOMDRAW *>(lp);
        if (draw->hdr.code != NM_CUSTOMDRAW || draw->dwDrawStage != CDDS_PREPAINT)
            break;
        Control *c = controlOfWindow(*panel, draw->hdr.hwndFrom);
        if (c == nullptr || c->kind != Kind::Toggle || c->checkedFill < 0 ||
            SendMessageW(c->hwnd, BM_GETCHECK, 0, 0) != BST_CHECKED)
            break;
        drawCheckedToggle(*c, *draw);
        return CDRF_SKIPDEFAULT;
    }
    case WM_NEXTDLGCTL: {
        // The dialog manager moves the keyboard with this (a label's mnemonic reaches
        // its buddy so); a plain window must do what a dialog's own procedure would.
        HWND to =
            LOWORD(lp) ? reinterpret_cast<HWND>(wp) : GetNextDlgTabItem(hwnd, GetFocus(), wp != 0);
        if (to != nullptr) {
            SetFocus(to);
            wchar_t cls[16] = {};
            GetClassNameW(to, cls, 16);
            if (lstrcmpiW(cls, L"Edit") == 0)
                SendMessageW(to, EM_SETSEL, 0, -1);
        }
        return 0;
    }
    case WM_ENGINE_PORTS:
        showPort(*panel);
        return 0;
    case WM_DEVICECHANGE:
        // A device came or went: the port layer tells whoever shows ports.
        if (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE || wp == DBT_DEVNODES_CHANGED)
            engine::portsChanged();
        return TRUE;
    case WM_CLOSE:
        // The close button is the panel's close callback where it has one.
        if (panel->closeCallback != nullptr) {
            raiseCommit(panel->handle, 0);
        } else {
            HWND below = releaseBelow(*panel);
            ShowWindow(hwnd, SW_HIDE);
            activateBelow(below);
        }
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        endSession(wp != FALSE);
        return 0;
    case WM_SIZE:
        layOut(*panel);
        return 0;
    case WM_GETMINMAXINFO: {
        RECT r{0, 0, panel->minimumClient.cx, panel->minimumClient.cy};
        AdjustWindowRectEx(&r, DWORD(GetWindowLongW(hwnd, GWL_STYLE)), FALSE,
                           DWORD(GetWindowLongW(hwnd, GWL_EXSTYLE)));
        reinterpret_cast<MINMAXINFO *>(lp)->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
        return 0;
    }
    case WM_DPICHANGED: {
        rescale(*panel, HIWORD(wp));
        const RECT *r = reinterpret_cast<const RECT *>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        layOut(*panel);
        return 0;
    }
    case WM_ACTIVATE:
        // The keyboard comes back to where it was when the window is active again.
        if (LOWORD(wp) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus != nullptr && IsChild(hwnd, focus))
                panel->lastFocus = focus;
        } else if (panel->lastFocus != nullptr && IsWindow(panel->lastFocus)) {
            SetFocus(panel->lastFocus);
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

} // namespace w32panel
