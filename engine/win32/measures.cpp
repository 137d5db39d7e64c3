// The measures of a panel's windows for its DPI (fonts, size hints, layout margins and
// spacing, as Qt's), and the windows placed by them in the client area.
#include "state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace w32panel {

using panelfile::Node;

// Turns a panel's nodes into measured layout boxes for one DPI and then moves the real windows to
// the rectangles computed from them. rescale has to run before layOut: it makes the fonts, fills
// in hints, policies, margins and spacing, and works out the smallest client area, all of which
// layOut relies on. After a change of size alone, layOut is enough; after a change of DPI both are
// needed. Sizes in the code and in panel files are pixels at 96 DPI, rounded to the nearest when
// scaled, so 9 becomes 11 at 120 DPI.
int scaled(int px, UINT dpi)
{
    return MulDiv(px, int(dpi), 96);
}

// Qt's & marks a mnemonic as Windows' does; "&&" is a literal & in both.
std::wstring windowText(const std::string &s)
{
    return wide(s);
}

// DT_CALCRECT measures without drawing. With prefix set, a mnemonic's & takes no width; without it
// the character counts as text.
SIZE textExtent(HWND hwnd, HFONT font, const std::wstring &text, bool prefix)
{
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, font);
    RECT r{0, 0, 0, 0};
    // Empty text is measured as a space to get a line's height, and its width is put back to zero
    // below.
    std::wstring t = text.empty() ? L" " : text;
    DrawTextW(dc, t.c_str(), int(t.size()), &r, DT_CALCRECT | (prefix ? 0 : DT_NOPREFIX));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    SIZE s{r.right - r.left, std::max<LONG>(r.bottom - r.top, tm.tmHeight)};
    if (text.empty())
        s.cx = 0;
    return s;
}

// Looks for each flag's name within the text, so the order and the separators do not matter:
// "Qt::AlignRight|Qt::AlignVCenter" gives RIGHT and VCENTER. No name here is part of another,
// AlignCenter included, so one flag does not set off a second test.
unsigned alignmentOf(const std::string &flags)
{
    unsigned a = 0;
    if (flags.find("AlignLeft") != std::string::npos)
        a |= layout::LEFT;
    if (flags.find("AlignRight") != std::string::npos)
        a |= layout::RIGHT;
    if (flags.find("AlignHCenter") != std::string::npos)
        a |= layout::HCENTER;
    if (flags.find("AlignTop") != std::string::npos)
        a |= layout::TOP;
    if (flags.find("AlignBottom") != std::string::npos)
        a |= layout::BOTTOM;
    if (flags.find("AlignVCenter") != std::string::npos)
        a |= layout::VCENTER;
    if (flags.find("AlignCenter") != std::string::npos)
        a |= layout::HCENTER | layout::VCENTER;
    return a;
}

// An unknown or empty name gives back otherwise, which lets a caller keep the default it has
// already set.
unsigned policyOf(const std::string &name, unsigned otherwise)
{
    if (name == "Fixed" || name == "Maximum")
        return 0;
    if (name == "Preferred" || name == "Minimum")
        return layout::GROW;
    if (name == "Expanding" || name == "MinimumExpanding")
        return layout::GROW | layout::EXPAND;
    if (name == "Ignored")
        return layout::GROW;
    return otherwise;
}

// Reads numbers until something else turns up: "1,0,2" gives all three, "3,x,2" gives just 3. The
// limits keep out negative weights and hold the sum of the weights small.
std::vector<int> stretchList(const std::string &s)
{
    std::vector<int> out;
    const char *p = s.c_str();
    while (*p != '\0') {
        char *end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p)
            break;
        out.push_back(int(std::clamp(v, 0L, 1000L)));
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

namespace {

bool fontInstalled(const std::wstring &family)
{
    HDC dc = GetDC(nullptr);
    LOGFONTW lf{};
    lf.lfCharSet = DEFAULT_CHARSET;
    // One character less than the array is copied, so the zero from the initialisation still ends
    // a long name.
    wcsncpy(lf.lfFaceName, family.c_str(), LF_FACESIZE - 1);
    bool found = false;
    EnumFontFamiliesExW(
        dc, &lf,
        [](const LOGFONTW *, const TEXTMETRICW *, DWORD, LPARAM p) -> int {
            *reinterpret_cast<bool *>(p) = true;
            // Returning 0 ends the enumeration, as one match is enough.
            return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

LOGFONTW messageFont(UINT dpi)
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    using ForDpi = BOOL(WINAPI *)(UINT, UINT, PVOID, UINT, UINT);
    // Looked up at run time because older Windows lacks the function, and a direct import would
    // keep the program from starting there.
    static const auto forDpi = reinterpret_cast<ForDpi>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "SystemParametersInfoForDpi")));
    if (forDpi == nullptr || !forDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
        SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
        HDC dc = GetDC(nullptr);
        const int systemDpi = GetDeviceCaps(dc, LOGPIXELSY);
        ReleaseDC(nullptr, dc);
        // The older call answers for the system's DPI, so the height is converted: -12 at 96
        // becomes -18 at 144.
        metrics.lfMessageFont.lfHeight =
            MulDiv(metrics.lfMessageFont.lfHeight, int(dpi), systemDpi);
    }
    return metrics.lfMessageFont;
}

// A widget's own font: the family if it is installed, else a fixed-pitch face for a
// monospaced family (the LCD lines and the reading are set in one), else the message font's.
HFONT widgetFont(const panelfile::Property &p, const LOGFONTW &base, UINT dpi)
{
    LOGFONTW lf = base;
    // A negative height asks for the size of the characters without the internal leading, which is
    // what a point size means: 9 points at 96 DPI are -12.
    if (p.pointSize > 0)
        lf.lfHeight = -MulDiv(p.pointSize, int(dpi), 72);
    lf.lfWeight = p.bold ? FW_BOLD : FW_NORMAL;
    std::wstring family = wide(p.family);
    if (!family.empty() && !fontInstalled(family)) {
        const bool mono = p.family.find("Mono") != std::string::npos ||
                          p.family.find("Courier") != std::string::npos;
        // An empty family leaves the face name of the base font in place.
        family = mono ? (fontInstalled(L"Consolas") ? L"Consolas" : L"Courier New") : L"";
    }
    if (!family.empty()) {
        std::memset(lf.lfFaceName, 0, sizeof lf.lfFaceName);
        wcsncpy(lf.lfFaceName, family.c_str(), LF_FACESIZE - 1);
    }
    // The caller owns the font; rescale puts it in panel.fonts, from where the next call deletes
    // it.
    return CreateFontIndirectW(&lf);
}

} // namespace

// The measures of every window for the panel's DPI: fonts, size hints, layout margins.
void rescale(Panel &panel, UINT dpi)
{
    panel.dpi = dpi;
    for (HFONT f : panel.fonts)
        DeleteObject(f);
    panel.fonts.clear();
    const LOGFONTW base = messageFont(dpi);
    HFONT baseFont = CreateFontIndirectW(&base);
    // The list holds each font once, while many windows may share the base font; deleting through
    // win.font would free that one repeatedly.
    panel.fonts.push_back(baseFont);
    for (Window &win : panel.windows) {
        win.font = baseFont;
        if (const panelfile::Property *p = win.node->property("font");
            p != nullptr && p->type == "font") {
            win.font = widgetFont(*p, base, dpi);
            panel.fonts.push_back(win.font);
        }
        // No redraw is asked for here, as layOut invalidates the whole window afterwards.
        if (win.hwnd != nullptr)
            SendMessageW(win.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(win.font), FALSE);
    }
    if (panel.tooltip != nullptr)
        SendMessageW(panel.tooltip, WM_SETFONT, reinterpret_cast<WPARAM>(baseFont), FALSE);

    HDC dc = GetDC(panel.top);
    HGDIOBJ old = SelectObject(dc, baseFont);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SIZE alphabet{};
    GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52,
                          &alphabet);
    SelectObject(dc, old);
    ReleaseDC(panel.top, dc);
    // The average width of a letter, rounded: the 52 letters divided by 26 give twice the average,
    // so 338 px become 13, then 14 / 2 = 7.
    const int baseX = (alphabet.cx / 26 + 1) / 2, baseY = tm.tmHeight; // dialog base units
    // The smallest button is 50 by 14 dialog units, a unit being a quarter of the base width and
    // an eighth of the base height. Base units of 6 and 13 give 75 by 23 px.
    const int buttonMinW = MulDiv(50, baseX, 4), buttonMinH = MulDiv(14, baseY, 8);
    const int updownW = GetSystemMetrics(SM_CXVSCROLL) * int(dpi) / 96;

    for (Window &win : panel.windows) {
        layout::Box &b = *win.box;
        const Node &w = *win.node;
        const Shape shape = shapeOf(w);
        const std::wstring text = windowText(w.text(shape == Shape::GROUP ? "title" : "text"));
        const SIZE ext = textExtent(panel.top, win.font, text, true);
        switch (shape) {
        case Shape::LABEL:
            b.hint = {ext.cx, ext.cy};
            b.hPolicy = b.vPolicy = layout::GROW;
            break;
        case Shape::BUTTON:
        case Shape::CHECKBOX:
            // At 96 DPI a caption 40 px wide asks for 56, so the minimum width decides; a long
            // caption passes it.
            b.hint = {std::max<int>(ext.cx + scaled(16, dpi), buttonMinW),
                      std::max<int>(ext.cy + scaled(10, dpi), buttonMinH)};
            b.hPolicy = layout::GROW;
            b.vPolicy = 0;
            break;
        case Shape::SPINBOX: {
            auto it = std::find_if(panel.controls.begin(), panel.controls.end(),
                                   [&win](const auto &kv) { return kv.second.hwnd == win.hwnd; });
            std::wstring widest = L"0";
            // The limit with more characters sets the width, the sign counted: for -5 to 100 that
            // is "100". The extra 0 below leaves room for one more digit, and without a matching
            // control "0" is used.
            if (it != panel.controls.end())
                for (int v : {it->second.minimum, it->second.maximum}) {
                    std::wstring s = std::to_wstring(v);
                    if (s.size() > widest.size())
                        widest = s;
                }
            const SIZE digits = textExtent(panel.top, win.font, widest + L"0", false);
            // The room for the arrows is part of the hint because layOut cuts them out of the
            // box's own rectangle.
            b.hint = {digits.cx + scaled(10, dpi) + (win.updown != nullptr ? updownW : 0),
                      digits.cy + scaled(8, dpi)};
            b.hint.h = std::max(b.hint.h, buttonMinH - scaled(2, dpi));
            b.hPolicy = layout::GROW;
            b.vPolicy = 0;
            break;
        }
        case Shape::LINEEDIT: {
            // Seventeen letters x set the width, whatever text the field holds.
            const SIZE x = textExtent(panel.top, win.font, std::wstring(17, L'x'), false);
            b.hint = {x.cx + scaled(10, dpi),
                      std::max<int>(x.cy + scaled(8, dpi), buttonMinH - scaled(2, dpi))};
            b.hPolicy = layout::GROW | layout::EXPAND;
            b.vPolicy = 0;
            break;
        }
        case Shape::LIGHT:
            // The light neither grows nor shrinks with its cell; at 96 DPI this is the size at
            // which led::draw works at scale 1.
            b.hint = {scaled(28, dpi), scaled(28, dpi)};
            b.hPolicy = b.vPolicy = 0;
            break;
        case Shape::CHART:
            // As the Qt widget's size hint, and it takes the room there is.
            b.hint = {scaled(420, dpi), scaled(200, dpi)};
            b.hPolicy = b.vPolicy = layout::GROW | layout::EXPAND;
            break;
        case Shape::PROGRESS: {
            // As QProgressBar's size hint: seven chunks and four digits wide, a line of
            // text high; it takes a row's width.
            const SIZE digits = textExtent(panel.top, win.font, L"0000", false);
            b.hint = {scaled(63, dpi) + digits.cx, digits.cy + scaled(8, dpi)};
            b.hPolicy = layout::GROW | layout::EXPAND;
            b.vPolicy = 0;
            break;
        }
        case Shape::LINE: {
            // A line grows along itself only, as Designer's lines do: a vertical line
            // given a row's spare width would be drawn as a box.
            const bool vertical = w.text("frameShape") == "QFrame::VLine";
            // The length is left at zero, as it comes from the cell the line grows into.
            b.hint = vertical ? layout::Size{scaled(3, dpi), 0} : layout::Size{0, scaled(3, dpi)};
            b.hPolicy = vertical ? 0u : unsigned(layout::GROW);
            b.vPolicy = vertical ? unsigned(layout::GROW) : 0u;
            break;
        }
        case Shape::GROUP:
            b.insetLeft = b.insetRight = scaled(2, dpi);
            // The title's line lies inside the frame, so the contents start below it. With a title
            // 15 high at 96 DPI the insets are 17 and 2, and a layout 100 high makes the box 119.
            b.insetTop = ext.cy + scaled(2, dpi);
            b.insetBottom = scaled(2, dpi);
            // The height is left to the contents; sizeHint takes the larger of the two in each
            // direction, so a long title can still widen the box.
            b.hint = {ext.cx + scaled(16, dpi), 0};
            b.hPolicy = b.vPolicy = layout::GROW;
            break;
        case Shape::CONTAINER:
        case Shape::UNSUPPORTED:
            b.hPolicy = b.vPolicy = layout::GROW;
            break;
        }
        // Comes after the switch so that the file's policy replaces the one set for the shape; a
        // name policyOf does not know leaves that one.
        if (const panelfile::Property *p = w.property("sizePolicy");
            p != nullptr && p->type == "sizepolicy") {
            b.hPolicy = policyOf(p->hPolicy, b.hPolicy);
            b.vPolicy = policyOf(p->vPolicy, b.vPolicy);
        }
        if (const panelfile::Property *p = w.property("minimumSize");
            p != nullptr && p->type == "size")
            b.minimum = {scaled(p->width, dpi), scaled(p->height, dpi)};
        if (const panelfile::Property *p = w.property("maximumSize");
            p != nullptr && p->type == "size")
            b.maximum = {std::min(scaled(p->width, dpi), layout::UNBOUNDED),
                         std::min(scaled(p->height, dpi), layout::UNBOUNDED)};
    }

    // Layout margins and spacing, as Qt's: 11 px round the window, 9 inside a widget,
    // none for a layout inside a layout; 6 between items; a file's own values win.
    std::function<void(const Node &, layout::Box &, int)> measureLayout =
        [&](const Node &l, layout::Box &b, int margin) {
            auto px = [&](const char *name, int otherwise) {
                long long v = 0;
                // A value from the file is scaled here, but otherwise is returned as it stands, so
                // callers have to pass it already scaled.
                return l.number(name, v) ? scaled(int(std::clamp(v, 0LL, 1000LL)), dpi) : otherwise;
            };
            // Each lookup falls back on the one before: a file with margin 4 and topMargin 0 gets
            // 0 at the top and 4 on the other sides.
            const int m = px("margin", scaled(margin, dpi));
            b.marginLeft = px("leftMargin", m);
            b.marginTop = px("topMargin", m);
            b.marginRight = px("rightMargin", m);
            b.marginBottom = px("bottomMargin", m);
            const int spacing = px("spacing", scaled(6, dpi));
            b.hSpacing = px("horizontalSpacing", spacing);
            b.vSpacing = px("verticalSpacing", spacing);
            // Items and child boxes are matched by index, so both lists have to keep the same
            // order and length. The recursion enters nested layouts but stops at widgets, whose
            // own layouts are reached through panel.windows below.
            for (size_t i = 0; i < l.items.size(); ++i)
                if (l.items[i].node->type == Node::LAYOUT)
                    measureLayout(*l.items[i].node, *b.children[i], 0);
        };
    for (Window &win : panel.windows)
        if (win.node->layout && win.box->content != nullptr)
            measureLayout(*win.node->layout, *win.box->content, 9);
    if (panel.file.top->layout && panel.root->content != nullptr)
        measureLayout(*panel.file.top->layout, *panel.root->content, 11);
    // Spacers: their sizeHint, else none; they expand along their orientation.
    std::function<void(const Node &, layout::Box &)> measureSpacers = [&](const Node &l,
                                                                          layout::Box &b) {
        for (size_t i = 0; i < l.items.size(); ++i) {
            const Node &n = *l.items[i].node;
            layout::Box &c = *b.children[i];
            if (n.type == Node::LAYOUT)
                measureSpacers(n, c);
            if (n.type != Node::SPACER)
                continue;
            const bool vertical = n.text("orientation") == "Qt::Vertical";
            // Cleared first, so a spacer without a sizeHint property takes no room of its own.
            c.hint = {};
            if (const panelfile::Property *p = n.property("sizeHint");
                p != nullptr && p->type == "size")
                c.hint = {scaled(p->width, dpi), scaled(p->height, dpi)};
            const std::string type = n.text("sizeType", "QSizePolicy::Expanding");
            // Strips the scope, so "QSizePolicy::Fixed" becomes "Fixed". Without a colon rfind
            // gives npos, which plus one wraps to 0 and keeps the whole name.
            const unsigned along =
                policyOf(type.substr(type.rfind(':') + 1), layout::GROW | layout::EXPAND);
            c.hPolicy = vertical ? layout::GROW : along;
            c.vPolicy = vertical ? along : layout::GROW;
        }
    };
    for (Window &win : panel.windows)
        if (win.node->layout && win.box->content != nullptr)
            measureSpacers(*win.node->layout, *win.box->content);
    if (panel.file.top->layout && panel.root->content != nullptr)
        measureSpacers(*panel.file.top->layout, *panel.root->content);

    // Has to come last, when every box, margin and spacer is measured, since it adds up the whole
    // tree.
    const layout::Size hint = layout::sizeHint(*panel.root);
    panel.minimumClient = {hint.w, hint.h};
}

void layOut(Panel &panel)
{
    if (panel.root == nullptr || panel.top == nullptr)
        return;
    RECT client{};
    GetClientRect(panel.top, &client);
    // The panel is laid out at no less than its minimum; in a smaller client area the windows run
    // past the edge instead of overlapping. The rectangle starts at 0, 0, so right and bottom are
    // its width and height.
    layout::place(*panel.root, {0, 0, std::max<int>(client.right, panel.minimumClient.cx),
                                std::max<int>(client.bottom, panel.minimumClient.cy)});
    // The same formula as in rescale, which reserved this width in the hint; if the two differ,
    // the digits lose or gain that room.
    const int updownW = GetSystemMetrics(SM_CXVSCROLL) * int(panel.dpi) / 96;
    // The count is a first estimate that the system can extend, as a spin box with arrows queues
    // two moves.
    HDWP defer = BeginDeferWindowPos(int(panel.windows.size()) + 4);
    auto move = [&defer](HWND h, int x, int y, int w, int hh) {
        // Each call may return a different handle, so the result replaces the old one. On failure
        // it is null: later moves are skipped, and EndDeferWindowPos must not be called.
        if (h != nullptr && defer != nullptr)
            defer = DeferWindowPos(defer, h, nullptr, x, y, std::max(w, 0), std::max(hh, 0),
                                   SWP_NOZORDER | SWP_NOACTIVATE);
    };
    for (const Window &win : panel.windows) {
        if (win.hwnd == nullptr)
            continue;
        layout::Rect g = win.box->geometry;
        if (win.role == Window::LABEL) {
            // A label fills its cell in Qt and draws its text centred in the height: a
            // static control draws at its top, so it gets the text's height, centred.
            const SIZE ext =
                textExtent(panel.top, win.font, windowText(win.node->text("text")), true);
            // In a cell 40 high, text of 16 moves down by 12 when centred and by 24 at the bottom.
            // Text taller than the cell is cut to the cell's height and stays at its top.
            const int h = std::min<int>(g.h, ext.cy);
            if (win.labelAlignment & layout::TOP)
                ;
            else if (win.labelAlignment & layout::BOTTOM)
                g.y += g.h - h;
            else
                g.y += (g.h - h) / 2;
            g.h = h;
        }
        if (win.updown != nullptr) {
            // The arrows take a strip at the right end of the box, over its full height, and the
            // field gets the rest.
            move(win.hwnd, g.x, g.y, g.w - updownW, g.h);
            move(win.updown, g.x + g.w - updownW, g.y, updownW, g.h);
        } else {
            move(win.hwnd, g.x, g.y, g.w, g.h);
        }
    }
    if (defer != nullptr)
        EndDeferWindowPos(defer);
    // Repaints everything with the background erased, which also brings out fonts that were set
    // without a redraw.
    InvalidateRect(panel.top, nullptr, TRUE);
}

} // namespace w32panel
