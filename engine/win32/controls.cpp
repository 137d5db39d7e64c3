// State shown on windows: a field's value, a text, a chart's points, a panel's window
// shown and removed.
// The panel core decides what shows when; these are its hooks on Win32 (GUI thread
// unless said).
#include "state.h"

#include <commctrl.h>

namespace w32panel {

std::wstring numberText(const Control &c, int value)
{
    if (value == c.minimum && !c.minimumText.empty())
        return wide(c.minimumText);
    return std::to_wstring(value);
}

namespace {

// A panel whose windows are gone already (discarded while a frame ran) is skipped.
void applyField(PanelBase &base, ControlBase &control, int field, int value)
{
    auto &panel = static_cast<Panel &>(base);
    Control &c = w32Control(control);
    if (panel.top == nullptr)
        return;
    panel.applying = true;
    if (field == VALUE) {
        switch (c.kind) {
        case Kind::Toggle:
            if ((SendMessageW(c.hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED) != (value != 0)) {
                SendMessageW(c.hwnd, BM_SETCHECK, value ? BST_CHECKED : BST_UNCHECKED, 0);
                NotifyWinEvent(EVENT_OBJECT_STATECHANGE, c.hwnd, OBJID_CLIENT, CHILDID_SELF);
            }
            break;
        case Kind::Number: {
            const std::wstring text = numberText(c, value);
            wchar_t now[32] = {};
            GetWindowTextW(c.hwnd, now, 32);
            if (text != now) {
                SetWindowTextW(c.hwnd, text.c_str());
                NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, c.hwnd, OBJID_CLIENT, CHILDID_SELF);
            }
            if (c.updown != nullptr)
                SendMessageW(c.updown, UDM_SETPOS32, 0, value);
            break;
        }
        case Kind::Light:
            if (c.light != nullptr && c.light->lit != (value != 0)) {
                c.light->lit = value != 0;
                InvalidateRect(c.hwnd, nullptr, FALSE);
                describeLight(c);
            }
            break;
        case Kind::Progress:
            if (SendMessageW(c.hwnd, PBM_GETPOS, 0, 0) != value) {
                SendMessageW(c.hwnd, PBM_SETPOS, WPARAM(value), 0);
                NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, c.hwnd, OBJID_CLIENT, CHILDID_SELF);
            }
            break;
        case Kind::Button:
        case Kind::Text:
        case Kind::Chart:
            break;
        }
    } else if (field == SPAN || field == PAUSED) {
        if (c.chart != nullptr) {
            if (field == SPAN)
                c.chart->data.setSpan(value);
            else
                c.chart->data.setPaused(value != 0);
            InvalidateRect(c.hwnd, nullptr, FALSE);
            describeChart(c);
        }
    } else if (field == DIMMED) {
        const bool enable = value == 0;
        if ((IsWindowEnabled(c.hwnd) != FALSE) != enable) {
            // A window that loses its input keeps the keyboard unless it is moved on.
            if (!enable && GetFocus() == c.hwnd)
                if (HWND next = GetNextDlgTabItem(panel.top, c.hwnd, FALSE);
                    next != nullptr && next != c.hwnd)
                    SetFocus(next);
            EnableWindow(c.hwnd, enable);
            if (c.updown != nullptr)
                EnableWindow(c.updown, enable);
            NotifyWinEvent(EVENT_OBJECT_STATECHANGE, c.hwnd, OBJID_CLIENT, CHILDID_SELF);
        }
        if (c.light != nullptr && c.light->dimmed != !enable) {
            c.light->dimmed = !enable;
            InvalidateRect(c.hwnd, nullptr, FALSE);
            describeLight(c);
        }
    } else if (field == COLOR && c.light != nullptr) {
        const unsigned rgb = unsigned(value) & 0xffffffu;
        if (c.light->color != rgb) {
            c.light->color = rgb;
            InvalidateRect(c.hwnd, nullptr, FALSE);
            describeLight(c);
        }
    }
    panel.applying = false;
}

void paintControl(PanelBase &base, ControlBase &control)
{
    if (static_cast<Panel &>(base).top != nullptr)
        UpdateWindow(w32Control(control).hwnd);
}

// Any thread. The window shows the control's newest text, whichever call set it last.
void showText(int handle, int id, const std::string &)
{
    auto apply = [handle, id] {
        std::shared_ptr<PanelBase> panel;
        HWND hwnd = nullptr;
        std::string shown;
        {
            std::lock_guard lock(engineLock);
            panel = findPanel(handle);
            ControlBase *c = findControl(handle, id);
            if (!panel || c == nullptr)
                return;
            hwnd = w32Control(*c).hwnd;
            shown = c->text;
        }
        auto &p = static_cast<Panel &>(*panel);
        p.applying = true;
        SetWindowTextW(hwnd, wide(shown).c_str());
        p.applying = false;
    };
    if (onGuiThread())
        apply();
    else
        callOnGui(apply);
}

// Any thread: from another, the window shows on the GUI thread's next turn.
void showPanel(int handle)
{
    auto show = [handle] {
        std::shared_ptr<PanelBase> found;
        {
            std::lock_guard lock(engineLock);
            found = findPanel(handle);
        }
        if (!found)
            return;
        auto &panel = static_cast<Panel &>(*found);
        ShowWindow(panel.top, SW_SHOW);
        SetForegroundWindow(panel.top);
        if (panel.initialFocus != nullptr) {
            SetFocus(panel.initialFocus);
            panel.lastFocus = panel.initialFocus;
        }
        UpdateWindow(panel.top);
    };
    if (onGuiThread())
        show();
    else
        callOnGui(show);
}

// Any thread: from another, the windows go on the GUI thread's next turn.
void destroyPanel(const std::shared_ptr<PanelBase> &base)
{
    std::shared_ptr<Panel> panel = std::static_pointer_cast<Panel>(base);
    auto destroy = [panel] {
        if (panel->top == nullptr)
            return;
        unbindPortControls(*panel);
        SetWindowLongPtrW(panel->top, GWLP_USERDATA, 0);
        DestroyWindow(panel->top);
        panel->top = nullptr;
        for (HFONT f : panel->fonts)
            DeleteObject(f);
        panel->fonts.clear();
    };
    if (onGuiThread())
        destroy();
    else
        callOnGui(destroy);
}

// Painted at once, as the frame's other controls are.
void appendChart(PanelBase &base, ControlBase &control, const PanelChartPoint *points, int count)
{
    Control &c = w32Control(control);
    if (static_cast<Panel &>(base).top == nullptr || c.chart == nullptr)
        return;
    if (stripchart::append(c.hwnd, *c.chart, points, count))
        UpdateWindow(c.hwnd);
    describeChart(c);
}

} // namespace

// Charts draw on the GUI thread only: a worker's points wait for the frame.
const PanelShow WINDOW_HOOKS = {applyField, paintControl, appendChart, nullptr,
                                showText,   showPanel,    destroyPanel};

} // namespace w32panel
