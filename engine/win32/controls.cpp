// State shown on windows: a field's value, a text, a chart's points, a panel's window
// shown and removed.
// The panel core decides what shows when; these are its hooks on Win32 (GUI thread
// unless said).
#include "state.h"

#include <commctrl.h>

namespace w32panel {

HWND releaseBelow(Panel &panel)
{
    HWND below = nullptr;
    std::vector<std::shared_ptr<PanelBase>> found;
    {
        std::lock_guard lock(engineLock);
        for (int h : panel.disabled)
            if (auto p = findPanel(h))
                found.push_back(p);
        if (auto p = findPanel(panel.below))
            below = static_cast<Panel &>(*p).top;
    }
    for (const auto &p : found)
        if (HWND top = static_cast<Panel &>(*p).top)
            EnableWindow(top, TRUE);
    panel.disabled.clear();
    panel.below = 0;
    return below != nullptr && IsWindowVisible(below) ? below : nullptr;
}

void activateBelow(HWND below)
{
    if (below == nullptr || !IsWindowEnabled(below))
        return;
    SetForegroundWindow(below);
    SetActiveWindow(below); // its WM_ACTIVATE gives the keyboard back where it was
}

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

// The panels in the order they were last shown, the newest last. GUI thread.
std::vector<int> shownOrder;

// A modal panel, as it shows: the panel shown most recently before it that is still on
// the screen becomes its owner (it stays above it), and every other panel's window takes
// no input until it goes.
void makeModal(int handle, Panel &panel)
{
    std::vector<std::shared_ptr<PanelBase>> others;
    {
        std::lock_guard lock(engineLock);
        for (const auto &[h, p] : panelTable())
            if (h != handle)
                others.push_back(p);
    }
    panel.below = 0;
    for (auto it = shownOrder.rbegin(); it != shownOrder.rend() && panel.below == 0; ++it)
        for (const auto &p : others)
            if (p->handle == *it && static_cast<Panel &>(*p).top != nullptr &&
                IsWindowVisible(static_cast<Panel &>(*p).top))
                panel.below = *it;
    HWND owner = nullptr;
    for (const auto &p : others) {
        HWND top = static_cast<Panel &>(*p).top;
        if (top == nullptr)
            continue;
        if (p->handle == panel.below)
            owner = top;
        if (IsWindowEnabled(top)) {
            EnableWindow(top, FALSE);
            panel.disabled.push_back(p->handle);
        }
    }
    SetWindowLongPtrW(panel.top, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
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
        if (panel.top == nullptr)
            return;
        const std::string modality = panel.file.top->text("windowModality", "Qt::NonModal");
        const bool modal = panel.file.top->flag("modal", false) || modality != "Qt::NonModal";
        if (modal && !IsWindowVisible(panel.top))
            makeModal(handle, panel);
        std::erase(shownOrder, handle);
        shownOrder.push_back(handle);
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
        std::erase(shownOrder, panel->handle);
        // A modal panel above this one loses its owner rather than going with it.
        std::vector<std::shared_ptr<PanelBase>> above;
        {
            std::lock_guard lock(engineLock);
            for (const auto &[h, p] : panelTable())
                if (static_cast<Panel &>(*p).below == panel->handle)
                    above.push_back(p);
        }
        for (const auto &p : above)
            if (HWND top = static_cast<Panel &>(*p).top)
                SetWindowLongPtrW(top, GWLP_HWNDPARENT, 0);
        HWND below = releaseBelow(*panel);
        SetWindowLongPtrW(panel->top, GWLP_USERDATA, 0);
        DestroyWindow(panel->top);
        panel->top = nullptr;
        activateBelow(below);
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
