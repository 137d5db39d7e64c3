// The native windows of a panel file's widgets, made in the file's tab order, with
// their tooltips, and the layout boxes that mirror the file's layouts.
#include "state.h"

#include "led.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace w32panel {

using panelfile::Node;

namespace {

// The colour "#rrggbb" that follows `key` after `from` in a style sheet, or -1.
int colorAfter(const std::string &sheet, size_t from, const char *key)
{
    const size_t k = sheet.find(key, from);
    const size_t end = sheet.find('}', from);
    if (k == std::string::npos || (end != std::string::npos && k > end))
        return -1;
    const size_t hash = sheet.find('#', k);
    if (hash == std::string::npos || hash + 7 > sheet.size())
        return -1;
    char *stop = nullptr;
    const std::string hex = sheet.substr(hash + 1, 6);
    const long v = std::strtol(hex.c_str(), &stop, 16);
    return stop == hex.c_str() + 6 ? int(v) : -1;
}

struct Builder {
    Panel &panel;
    HINSTANCE instance;
    std::map<std::string, const Node *> byName;
    std::map<const Node *, size_t> windowOf; // index into panel.windows

    void collect(const Node &n)
    {
        forEachWidget(n, [this](const Node &w) { byName.emplace(w.name, &w); });
    }

    const Control *controlOf(const Node &w) const
    {
        long long id = 0;
        if (!w.number("controlId", id))
            return nullptr;
        auto it = panel.controls.find(int(id));
        return it == panel.controls.end() ? nullptr : &it->second;
    }

    // Creates the window of one widget; its place in the z-order is the tab order.
    void create(const Node &w)
    {
        if (windowOf.count(&w) || &w == panel.file.top.get())
            return;
        const Shape shape = shapeOf(w);
        Window win;
        win.node = &w;
        const std::wstring text = windowText(w.text(shape == Shape::GROUP ? "title" : "text"));
        DWORD style = WS_CHILD | WS_VISIBLE;
        DWORD exStyle = 0;
        const wchar_t *cls = L"STATIC";
        int childId = -1;
        const Control *c = controlOf(w);
        const bool focusable = w.text("focusPolicy") != "Qt::NoFocus";
        switch (shape) {
        case Shape::LABEL: {
            win.role = Window::LABEL;
            win.labelAlignment = alignmentOf(w.text("alignment"));
            style |= (win.labelAlignment & layout::HCENTER) ? SS_CENTER
                     : (win.labelAlignment & layout::RIGHT) ? SS_RIGHT
                                                            : SS_LEFT;
            if (w.flag("wordWrap", false) == false)
                style |= SS_NOTIFY;
            break;
        }
        case Shape::GROUP:
            win.role = Window::GROUP;
            cls = L"BUTTON";
            style |= BS_GROUPBOX | WS_CLIPSIBLINGS;
            break;
        case Shape::LINE:
            win.role = Window::LINE;
            style |= w.text("frameShape") == "QFrame::VLine" ? SS_ETCHEDVERT : SS_ETCHEDHORZ;
            break;
        case Shape::CONTAINER:
            win.role = Window::CONTAINER;
            break;
        case Shape::BUTTON:
        case Shape::CHECKBOX:
            win.role = Window::CONTROL;
            cls = L"BUTTON";
            if (c != nullptr && c->kind == Kind::Toggle)
                style |= BS_AUTOCHECKBOX | (shape == Shape::BUTTON ? BS_PUSHLIKE : 0);
            else
                style |= BS_PUSHBUTTON;
            if (focusable)
                style |= WS_TABSTOP;
            break;
        case Shape::SPINBOX:
        case Shape::LINEEDIT:
            win.role = Window::CONTROL;
            cls = L"EDIT";
            exStyle |= WS_EX_CLIENTEDGE;
            style |= ES_AUTOHSCROLL;
            if (focusable)
                style |= WS_TABSTOP;
            if (w.flag("readOnly", false))
                style |= ES_READONLY;
            if (alignmentOf(w.text("alignment")) & layout::RIGHT)
                style |= ES_RIGHT;
            if (shape == Shape::SPINBOX && c != nullptr && c->minimum >= 0)
                style |= ES_NUMBER;
            break;
        case Shape::LIGHT:
            win.role = Window::CONTROL;
            style |= SS_OWNERDRAW;
            break;
        case Shape::CHART:
            win.role = Window::CONTROL;
            cls = stripchart::CLASS_NAME;
            break;
        case Shape::PROGRESS:
            win.role = Window::CONTROL;
            cls = PROGRESS_CLASSW;
            style |= PBS_SMOOTH;
            break;
        case Shape::UNSUPPORTED:
            return;
        }
        std::wstring title = text;
        if (c != nullptr) {
            childId = CONTROL_ID_BASE + c->id;
            if (c->kind == Kind::Number)
                title = numberText(*c, c->value);
            else if (c->kind == Kind::Text)
                title = wide(c->text);
            else if (c->kind == Kind::Light || c->kind == Kind::Chart || c->kind == Kind::Progress)
                title = wide(w.text("accessibleName", w.name));
        }
        if (win.role == Window::CONTAINER) {
            windowOf[&w] = panel.windows.size();
            panel.windows.push_back(win);
            return;
        }
        win.hwnd = CreateWindowExW(exStyle, cls, title.c_str(), style, 0, 0, 0, 0, panel.top,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(childId)), instance,
                                   nullptr);
        if (c != nullptr) {
            Control &mine = panel.controls.at(c->id);
            mine.hwnd = win.hwnd;
            if (mine.kind == Kind::Number &&
                w.text("buttonSymbols") != "QAbstractSpinBox::NoButtons") {
                win.updown = CreateWindowExW(0, UPDOWN_CLASSW, nullptr,
                                             WS_CHILD | WS_VISIBLE | UDS_SETBUDDYINT |
                                                 UDS_ARROWKEYS | UDS_NOTHOUSANDS | UDS_HOTTRACK,
                                             0, 0, 0, 0, panel.top, nullptr, instance, nullptr);
                SendMessageW(win.updown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(win.hwnd), 0);
                SendMessageW(win.updown, UDM_SETRANGE32, WPARAM(mine.minimum),
                             LPARAM(mine.maximum));
                SendMessageW(win.updown, UDM_SETPOS32, 0, LPARAM(mine.value));
                mine.updown = win.updown;
            }
            if (mine.kind == Kind::Text) {
                SendMessageW(win.hwnd, EM_SETLIMITTEXT, WPARAM(mine.maxLength), 0);
                const std::wstring cue = wide(w.text("placeholderText"));
                if (!cue.empty())
                    SendMessageW(win.hwnd, EM_SETCUEBANNER, FALSE,
                                 reinterpret_cast<LPARAM>(cue.c_str()));
            }
            if (mine.kind == Kind::Toggle) {
                SendMessageW(win.hwnd, BM_SETCHECK, mine.value ? BST_CHECKED : BST_UNCHECKED, 0);
                const std::string sheet = w.text("styleSheet");
                if (const size_t at = sheet.find(":checked"); at != std::string::npos) {
                    mine.checkedFill = colorAfter(sheet, at, "background-color:");
                    mine.checkedBorder = colorAfter(sheet, at, "solid");
                }
            }
            if (mine.kind == Kind::Light) {
                auto state = std::make_unique<LightState>();
                state->lit = mine.value != 0;
                state->color = mine.color;
                state->dimmed = mine.dimmed;
                state->describeColor = w.flag("describeColor", false);
                mine.light = state.get();
                SetWindowLongPtrW(win.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));
                panel.lights.push_back(std::move(state));
            }
            if (mine.kind == Kind::Progress) {
                SendMessageW(win.hwnd, PBM_SETRANGE32, WPARAM(mine.minimum), LPARAM(mine.maximum));
                SendMessageW(win.hwnd, PBM_SETPOS, WPARAM(mine.value), 0);
            }
            if (mine.kind == Kind::Chart) {
                auto state = std::make_unique<stripchart::State>();
                state->traces = chart::parseTraces(w.text("traces"));
                state->data.setSpan(mine.span);
                state->data.setPaused(mine.paused);
                mine.chart = state.get();
                SetWindowLongPtrW(win.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));
                panel.charts.push_back(std::move(state));
            }
            if (mine.dimmed) {
                EnableWindow(win.hwnd, FALSE);
                if (win.updown != nullptr)
                    EnableWindow(win.updown, FALSE);
            }
        } else if (!w.flag("enabled", true)) {
            EnableWindow(win.hwnd, FALSE);
        }
        windowOf[&w] = panel.windows.size();
        panel.windows.push_back(win);
    }

    // Tab order: the file's tab stops first, each preceded by the label that names it as
    // its buddy (so that the label's mnemonic reaches it), then the rest in file order,
    // group boxes last so that they paint beneath what they hold.
    void createAll()
    {
        std::map<std::string, const Node *> labelFor;
        forEachWidget(*panel.file.top, [&](const Node &w) {
            if (shapeOf(w) == Shape::LABEL && w.property("buddy") != nullptr)
                labelFor.emplace(w.text("buddy"), &w);
        });
        auto withLabel = [&](const Node &w) {
            if (auto it = labelFor.find(w.name); it != labelFor.end())
                create(*it->second);
            create(w);
        };
        for (const std::string &name : panel.file.tabStops)
            if (auto it = byName.find(name); it != byName.end())
                withLabel(*it->second);
        forEachWidget(*panel.file.top, [&](const Node &w) {
            if (shapeOf(w) != Shape::GROUP)
                withLabel(w);
        });
        forEachWidget(*panel.file.top, [&](const Node &w) { create(w); });
    }
};

// The layout boxes mirror the file's layouts; a widget's box holds its layout's box.
layout::Box *boxOf(Panel &panel, Builder &builder, const Node &n)
{
    panel.boxes.push_back(std::make_unique<layout::Box>());
    layout::Box *b = panel.boxes.back().get();
    if (n.type == Node::WIDGET) {
        b->kind = layout::Box::ITEM;
        if (auto it = builder.windowOf.find(&n); it != builder.windowOf.end())
            panel.windows[it->second].box = b;
        if (n.layout)
            b->content = boxOf(panel, builder, *n.layout);
        return b;
    }
    if (n.type == Node::SPACER) {
        b->kind = layout::Box::ITEM;
        return b;
    }
    const bool grid = n.className == "QGridLayout" || n.className == "QFormLayout";
    b->kind = grid                           ? layout::Box::GRID
              : n.className == "QHBoxLayout" ? layout::Box::HBOX
                                             : layout::Box::VBOX;
    b->stretch = stretchList(n.text("stretch"));
    b->rowStretch = stretchList(n.text("rowStretch"));
    b->columnStretch = stretchList(n.text("columnStretch"));
    int row = 0;
    for (const panelfile::Item &item : n.items) {
        layout::Box *c = boxOf(panel, builder, *item.node);
        c->row = grid ? std::max(item.row, 0) : row++;
        c->column = grid ? std::max(item.column, 0) : 0;
        c->rowSpan = item.rowSpan;
        c->columnSpan = item.columnSpan;
        c->alignment = alignmentOf(item.alignment);
        b->children.push_back(c);
    }
    return b;
}

} // namespace

bool createPanelWindows(Panel &panel, const wchar_t *windowClass, HINSTANCE instance,
                        std::string &why)
{
    const Node &top = *panel.file.top;
    panel.top = CreateWindowExW(WS_EX_CONTROLPARENT, windowClass,
                                wide(top.text("windowTitle", top.name)).c_str(),
                                WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 100, 100,
                                nullptr, nullptr, instance, nullptr);
    if (panel.top == nullptr) {
        why = "cannot create its window (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    Builder builder{panel, instance, {}, {}};
    builder.collect(top);
    builder.createAll();
    panel.root = boxOf(panel, builder, top);
    for (Window &win : panel.windows)
        if (win.box == nullptr) // a widget outside any layout keeps no place
        {
            panel.boxes.push_back(std::make_unique<layout::Box>());
            win.box = panel.boxes.back().get();
        }

    // Tooltips, and the names assistive technology reads.
    panel.tooltip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                        WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, panel.top, nullptr, instance, nullptr);
    if (panel.tooltip != nullptr)
        SendMessageW(panel.tooltip, TTM_SETMAXTIPWIDTH, 0, 400);
    for (const Window &win : panel.windows) {
        const std::wstring tip = wide(win.node->text("toolTip"));
        if (tip.empty() || win.hwnd == nullptr || panel.tooltip == nullptr)
            continue;
        for (HWND h : {win.hwnd, win.updown}) {
            if (h == nullptr)
                continue;
            TOOLINFOW info{};
            info.cbSize = sizeof info;
            info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
            info.hwnd = panel.top;
            info.uId = reinterpret_cast<UINT_PTR>(h);
            info.lpszText = const_cast<wchar_t *>(tip.c_str());
            SendMessageW(panel.tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
        }
    }

    const std::string first = top.text("initialFocus");
    for (const Window &win : panel.windows)
        if (!first.empty() && win.node->name == first)
            panel.initialFocus = win.hwnd;

    using ForWindow = UINT(WINAPI *)(HWND);
    static const auto dpiForWindow = reinterpret_cast<ForWindow>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    UINT dpi = dpiForWindow != nullptr ? dpiForWindow(panel.top) : 0;
    if (dpi == 0) {
        HDC dc = GetDC(nullptr);
        dpi = UINT(GetDeviceCaps(dc, LOGPIXELSY));
        ReleaseDC(nullptr, dc);
    }
    rescale(panel, dpi);
    RECT r{0, 0, panel.minimumClient.cx, panel.minimumClient.cy};
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT);
    SetWindowPos(panel.top, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    layOut(panel);
    return true;
}

} // namespace w32panel
