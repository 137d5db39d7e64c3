// From a panel file's widget tree to native windows: the control table, the windows in
// the file's tab order, their fonts and measures, and the layout boxes.
#include "panel_win32.h"

#include "led.h"

#include <commctrl.h>
#include <oleacc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace w32panel {

using panelfile::Node;

// Converts in two calls: the first only measures, the second fills a string of exactly that size.
// The byte count is passed explicitly, so no terminator is counted or written, and a NUL inside
// the text survives. The four UTF-8 bytes of a character beyond the basic plane become two
// wchar_t, so the lengths of input and result must not be mixed.
std::wstring Wide(const std::string &s)
{
    // The Windows call treats a length of zero as an error, so empty text is answered before it is
    // asked.
    if (s.empty())
        return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    // A failed measurement returns 0, which ends here as an empty string. Callers cannot tell that
    // from empty input.
    std::wstring out(size_t(std::max(n, 0)), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

std::wstring NumberText(const Control &c, int value)
{
    if (value == c.minimum && !c.minimumText.empty())
        return Wide(c.minimumText);
    return std::to_wstring(value);
}

// The reverse of Wide, with the same measure-then-fill steps. The last two arguments must stay
// null: the system call rejects a default character when the target is CP_UTF8.
std::string Utf8(const std::wstring &s)
{
    if (s.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(std::max(n, 0)), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

bool isPrintableAscii(char ch)
{
    // Bytes of a multi-byte UTF-8 character fail here whether char is signed or not: signed they
    // are negative and below 0x20, unsigned they are above 0x7e.
    return ch >= 0x20 && ch <= 0x7e;
}

// ---- Kinds of widget --------------------------------------------------------------------

enum class Shape {
    // A plain QWidget or QFrame. It gets an entry in panel.windows and a layout box but no native
    // window, so what it holds becomes a direct child of the panel's top window.
    CONTAINER,
    GROUP,
    LABEL,
    // A QFrame whose frameShape is HLine or VLine. Other frames count as containers.
    LINE,
    BUTTON,
    CHECKBOX,
    SPINBOX,
    LINEEDIT,
    LIGHT,
    CHART,
    // Any class missing from shapeOf's table. DescribePanel refuses a file that holds one, with or
    // without a controlId.
    UNSUPPORTED
};

// Looks the class name up exactly, so a subclass or promoted widget under another name is
// UNSUPPORTED. A new kind of widget needs an entry here and a case in describeControl if it can be
// a control, in Builder::create and in Rescale.
Shape shapeOf(const Node &n)
{
    static const std::map<std::string, Shape> shapes = {
        {"QWidget", Shape::CONTAINER},  {"QFrame", Shape::CONTAINER},
        {"QGroupBox", Shape::GROUP},    {"QLabel", Shape::LABEL},
        {"QPushButton", Shape::BUTTON}, {"QCheckBox", Shape::CHECKBOX},
        {"QSpinBox", Shape::SPINBOX},   {"QLineEdit", Shape::LINEEDIT},
        {"LedIndicator", Shape::LIGHT}, {"StripChart", Shape::CHART},
    };
    auto it = shapes.find(n.className);
    if (it == shapes.end())
        return Shape::UNSUPPORTED;
    if (it->second == Shape::CONTAINER && n.className == "QFrame") {
        const std::string frame = n.text("frameShape");
        if (frame == "QFrame::VLine" || frame == "QFrame::HLine")
            return Shape::LINE;
    }
    return it->second;
}

// Walks depth first: the node itself, then its layout, its direct children and its layout items.
// Layouts and spacers are passed through but not reported. The callback cannot stop the walk, so
// one that fails has to remember it and ignore the remaining calls, as DescribePanel does.
void forEachWidget(const Node &n, const std::function<void(const Node &)> &f)
{
    if (n.type == Node::WIDGET)
        f(n);
    if (n.layout)
        forEachWidget(*n.layout, f);
    for (const auto &c : n.children)
        forEachWidget(*c, f);
    for (const auto &i : n.items)
        forEachWidget(*i.node, f);
}

bool describeControl(const Node &w, Shape shape, Control &c, std::string &why)
{
    auto intProperty = [&w, &why](const char *name, int otherwise, int &out) {
        out = otherwise;
        const panelfile::Property *p = w.property(name);
        if (p == nullptr)
            return true;
        long long v = 0;
        if (!w.number(name, v) || v < INT_MIN || v > INT_MAX) {
            why = "property " + std::string(name) + " of " + w.name +
                  " is not a number that fits an int";
            return false;
        }
        out = int(v);
        return true;
    };
    switch (shape) {
    case Shape::LIGHT:
        c.kind = Kind::Light;
        c.value = w.flag("lit", false);
        c.color = 0x00d000;
        if (const panelfile::Property *p = w.property("color"); p != nullptr && p->type == "color")
            c.color = p->rgb;
        c.minimum = INT_MIN;
        c.maximum = INT_MAX;
        break;
    case Shape::CHART: {
        c.kind = Kind::Chart;
        if (!intProperty("span", chart::SPAN_DEFAULT, c.span))
            return false;
        c.span = std::clamp(c.span, chart::SPAN_MIN, chart::SPAN_MAX);
        c.paused = w.flag("paused", false);
        c.minimum = INT_MIN;
        c.maximum = INT_MAX;
        break;
    }
    case Shape::SPINBOX: {
        c.kind = Kind::Number;
        int value = 0;
        if (!intProperty("minimum", 0, c.minimum) || !intProperty("maximum", 99, c.maximum) ||
            !intProperty("value", 0, value))
            return false;
        c.maximum = std::max(c.maximum, c.minimum); // as QSpinBox::setRange
        c.uint8 = w.text("valueType") == "uint8";
        if (c.uint8 && (c.minimum < 0 || c.maximum > 255)) {
            why = "number " + w.name + " holds one byte but its range is " +
                  std::to_string(c.minimum) + ".." + std::to_string(c.maximum);
            return false;
        }
        c.value = std::clamp(value, c.minimum, c.maximum);
        c.minimumText = w.text("specialValueText");
        break;
    }
    case Shape::LINEEDIT: {
        c.kind = Kind::Text;
        if (!intProperty("maxLength", 32767, c.maxLength))
            return false;
        if (c.maxLength > PANEL_TEXT_MAX || c.maxLength < 0) {
            why = "line " + w.name + " allows " + std::to_string(c.maxLength) +
                  " characters; at most " + std::to_string(PANEL_TEXT_MAX) + " fit a text";
            return false;
        }
        std::string t;
        for (char ch : w.text("text"))
            if (isPrintableAscii(ch))
                t += ch;
        if (t.size() > size_t(c.maxLength))
            t.resize(size_t(c.maxLength));
        c.text = t;
        break;
    }
    case Shape::BUTTON:
    case Shape::CHECKBOX: {
        const bool checkable = w.flag("checkable", shape == Shape::CHECKBOX);
        c.kind = checkable ? Kind::Toggle : Kind::Button;
        c.value = checkable && w.flag("checked", false);
        c.minimum = 0;
        c.maximum = 1;
        break;
    }
    default:
        why = "control " + w.name + " is a " + w.className + ", which a panel cannot hold";
        return false;
    }
    c.dimmed = !w.flag("enabled", true);
    return true;
}

} // namespace

// ---- Callbacks ------------------------------------------------------------------------

// Only a function of this program (the executable's own exports, in its own code) may be
// a callback: a panel file must not bind a button to a function of a DLL, such as the C
// library's system(), or make a click jump into data.
PanelCallback LookUpCallback(const std::string &name)
{
    // A NUL inside the name would end the C string early, and GetProcAddress would then look up a
    // shorter name than the one the file gives.
    HMODULE self = GetModuleHandleW(nullptr);
    if (self == nullptr || name.empty() || name.find('\0') != std::string::npos)
        return nullptr;
    FARPROC symbol = GetProcAddress(self, name.c_str());
    if (symbol == nullptr)
        return nullptr;
    // A module handle is the address at which the image is mapped, so its headers can be read in
    // place: the DOS header gives the offset of the NT headers, and the section table follows
    // those. Section addresses are offsets from the same base.
    const auto base = reinterpret_cast<const unsigned char *>(self);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
    const auto at = reinterpret_cast<const unsigned char *>(symbol);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        const unsigned char *start = base + section->VirtualAddress;
        // The end is exclusive: a section at offset 0x1000 with size 0x500 holds offsets 0x1000 to
        // 0x14ff. The first section that holds the symbol decides, and it must be marked both
        // executable and code, so an exported variable gives nullptr.
        if (at >= start && at < start + section->Misc.VirtualSize)
            return (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) &&
                           (section->Characteristics & IMAGE_SCN_CNT_CODE)
                       ? reinterpret_cast<PanelCallback>(reinterpret_cast<void *>(symbol))
                       : nullptr;
    }
    // Reached when the address lies in no section of this image, as with an export that is
    // forwarded to a DLL: GetProcAddress resolves it to an address inside that other module.
    return nullptr;
}

bool DescribePanel(Panel &panel, int *code, std::string &why)
{
    *code = PANEL_ERR_FILE;
    bool ok = true;
    forEachWidget(*panel.file.top, [&](const Node &w) {
        if (!ok)
            return;
        const Shape shape = shapeOf(w);
        const panelfile::Property *idProperty = w.property("controlId");
        if (idProperty == nullptr) {
            // A callback is raised with its control's id: a control without one could
            // never raise it.
            if (w.property("callback") != nullptr) {
                why = "control " + w.name + " names a callback but has no controlId";
                ok = false;
            } else if (shape == Shape::UNSUPPORTED) {
                why =
                    "widget " + w.name + " is a " + w.className + ", which this panel cannot draw";
                ok = false;
            }
            return;
        }
        long long id = 0;
        if (!w.number("controlId", id) || id <= 0 || id > INT_MAX) {
            why = "control " + w.name + " has a bad controlId";
            ok = false;
            return;
        }
        if (panel.controls.count(int(id))) {
            why = "controlId " + std::to_string(id) + " is used twice";
            ok = false;
            return;
        }
        Control c;
        c.id = int(id);
        if (!describeControl(w, shape, c, why)) {
            ok = false;
            return;
        }
        const std::string callbackName = w.text("callback");
        if (!callbackName.empty()) {
            c.callback = LookUpCallback(callbackName);
            if (c.callback == nullptr) {
                *code = PANEL_ERR_CALLBACK;
                why = "callback " + callbackName + " of control " + w.name +
                      " is not a function of this program";
                ok = false;
                return;
            }
        }
        panel.controls.emplace(c.id, std::move(c));
    });
    if (!ok)
        return false;
    const std::string closeName = panel.file.top->text("closeCallback");
    if (!closeName.empty()) {
        panel.closeCallback = LookUpCallback(closeName);
        if (panel.closeCallback == nullptr) {
            *code = PANEL_ERR_CALLBACK;
            why = "close callback " + closeName + " is not a function of this program";
            return false;
        }
    }
    return true;
}

// ---- Measures ---------------------------------------------------------------------------

namespace {

// Turns a measure for 96 DPI into device pixels, rounding to the nearest: 9 becomes 11 at 120 DPI
// (11.25) and 14 at 144 DPI (13.5). Scaling a value that was already scaled would enlarge it
// twice.
int scaled(int px, UINT dpi)
{
    return MulDiv(px, int(dpi), 96);
}

// Qt's & marks a mnemonic as Windows' does; "&&" is a literal & in both.
std::wstring windowText(const std::string &s)
{
    return Wide(s);
}

// Measures in the given font without drawing. With prefix set, a mnemonic's & takes no width, as
// on a label or button; without it the & counts as a character. Line breaks in the text add to the
// height.
SIZE textExtent(HWND hwnd, HFONT font, const std::wstring &text, bool prefix)
{
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, font);
    RECT r{0, 0, 0, 0};
    // Empty text is measured as a space so that it still has the height of a line; its width is
    // set back to 0 at the end.
    std::wstring t = text.empty() ? L" " : text;
    DrawTextW(dc, t.c_str(), int(t.size()), &r, DT_CALCRECT | (prefix ? 0 : DT_NOPREFIX));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    // The old font goes back before the DC is released: a font still selected into a DC cannot be
    // deleted properly, and Rescale deletes fonts later.
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    SIZE s{r.right - r.left, std::max<LONG>(r.bottom - r.top, tm.tmHeight)};
    if (text.empty())
        s.cx = 0;
    return s;
}

// Works by substring, so the order, separators and Qt:: prefixes of combined flags do not matter:
// "Qt::AlignRight|Qt::AlignVCenter" gives RIGHT and VCENTER. "AlignCenter" does not occur inside
// "AlignHCenter" or "AlignVCenter", so it needs its own test. Text without a known flag gives 0.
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

// Expects the bare name, without "QSizePolicy::". An empty or unknown name returns the caller's
// default, which lets a widget keep the policy of its kind.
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

// Parses lists such as "1,0,2". Reading stops at the first thing that is not a number and keeps
// what came before, so "2,x,3" gives just 2. Values are held to 0..1000, so a negative stretch
// becomes 0.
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

// Asks GDI to enumerate the fonts of that name; the callback records the first hit and returns 0
// to end the enumeration. An empty name would match any font, so callers must rule it out first.
bool fontInstalled(const std::wstring &family)
{
    HDC dc = GetDC(nullptr);
    LOGFONTW lf{};
    lf.lfCharSet = DEFAULT_CHARSET;
    // Copies at most 31 characters; the zeroed structure supplies the terminator. A longer family
    // name is cut.
    wcsncpy(lf.lfFaceName, family.c_str(), LF_FACESIZE - 1);
    bool found = false;
    EnumFontFamiliesExW(
        dc, &lf,
        [](const LOGFONTW *, const TEXTMETRICW *, DWORD, LPARAM p) -> int {
            *reinterpret_cast<bool *>(p) = true;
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
    // Looked up at run time because older Windows lacks the function, and linking to it directly
    // would keep the program from starting there.
    static const auto forDpi = reinterpret_cast<ForDpi>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "SystemParametersInfoForDpi")));
    if (forDpi == nullptr || !forDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
        // The plain call answers for the system's DPI, so the height is converted to the one asked
        // for: -12 at a system DPI of 96 becomes -18 for 144. The sign is kept.
        SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
        HDC dc = GetDC(nullptr);
        const int systemDpi = GetDeviceCaps(dc, LOGPIXELSY);
        ReleaseDC(nullptr, dc);
        metrics.lfMessageFont.lfHeight =
            MulDiv(metrics.lfMessageFont.lfHeight, int(dpi), systemDpi);
    }
    return metrics.lfMessageFont;
}

// A widget's own font: the family if it is installed, else a fixed-pitch face for a
// monospaced family (the LCD lines and the reading are set in one), else the message font's.
HFONT widgetFont(const panelfile::Property &p, const LOGFONTW &base, UINT dpi)
{
    // Everything the file does not set is inherited from the message font. The caller owns the
    // returned font; Rescale keeps it in panel.fonts for that reason.
    LOGFONTW lf = base;
    // A point is 1/72 inch, so 12 points at 96 DPI give 16 pixels. The minus sign asks GDI for a
    // character height, not a cell height that includes the internal leading. A size of 0 or less
    // keeps the base height.
    if (p.pointSize > 0)
        lf.lfHeight = -MulDiv(p.pointSize, int(dpi), 72);
    lf.lfWeight = p.bold ? FW_BOLD : FW_NORMAL;
    std::wstring family = Wide(p.family);
    if (!family.empty() && !fontInstalled(family)) {
        const bool mono = p.family.find("Mono") != std::string::npos ||
                          p.family.find("Courier") != std::string::npos;
        // An empty family here means keeping the base font's face: the copy below is then skipped.
        // For example, a missing "DejaVu Sans Mono" becomes Consolas, or Courier New without that,
        // while a missing proportional family falls back to the message font.
        family = mono ? (fontInstalled(L"Consolas") ? L"Consolas" : L"Courier New") : L"";
    }
    if (!family.empty()) {
        std::memset(lf.lfFaceName, 0, sizeof lf.lfFaceName);
        wcsncpy(lf.lfFaceName, family.c_str(), LF_FACESIZE - 1);
    }
    return CreateFontIndirectW(&lf);
}

} // namespace

// ---- Windows ------------------------------------------------------------------------------

namespace {

// The colour "#rrggbb" that follows `key` after `from` in a style sheet, or -1.
int colorAfter(const std::string &sheet, size_t from, const char *key)
{
    const size_t k = sheet.find(key, from);
    // The key counts only if it comes before the brace that closes the current rule; otherwise a
    // later rule's colour would be taken for this one.
    const size_t end = sheet.find('}', from);
    if (k == std::string::npos || (end != std::string::npos && k > end))
        return -1;
    const size_t hash = sheet.find('#', k);
    if (hash == std::string::npos || hash + 7 > sheet.size())
        return -1;
    char *stop = nullptr;
    const std::string hex = sheet.substr(hash + 1, 6);
    const long v = std::strtol(hex.c_str(), &stop, 16);
    // The parse must use up six characters. The short form "#fff; b" stops after three and gives
    // -1. A colour found comes back as 0xRRGGBB, so -1 cannot be mistaken for one.
    return stop == hex.c_str() + 6 ? int(v) : -1;
}

struct Builder {
    Panel &panel;
    HINSTANCE instance;
    std::map<std::string, const Node *> byName;
    std::map<const Node *, size_t> windowOf; // index into panel.windows

    void collect(const Node &n)
    {
        // When two widgets share a name, emplace keeps the first one met, and a tab stop of that
        // name means that one.
        forEachWidget(n, [this](const Node &w) { byName.emplace(w.name, &w); });
    }

    // Finds the table entry that DescribePanel made, or null for a widget without a controlId.
    // DescribePanel therefore has to run before windows are created, or the controls would be
    // built without ids, values and ranges.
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
        case Shape::UNSUPPORTED:
            return;
        }
        std::wstring title = text;
        if (c != nullptr) {
            childId = CONTROL_ID_BASE + c->id;
            if (c->kind == Kind::Number)
                title = NumberText(*c, c->value);
            else if (c->kind == Kind::Text)
                title = Wide(c->text);
            else if (c->kind == Kind::Light || c->kind == Kind::Chart)
                title = Wide(w.text("accessibleName", w.name));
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
                const std::wstring cue = Wide(w.text("placeholderText"));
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
            if (mine.kind == Kind::Chart) {
                auto state = std::make_unique<stripchart::State>();
                state->traces = chart::ParseTraces(w.text("traces"));
                state->data.SetSpan(mine.span);
                state->data.SetPaused(mine.paused);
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
        // Maps a widget's name to the label that names it as buddy; if several labels do, the
        // first in the file wins.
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
        // With tab stops "port, host" the order is port's label, port, host's label, host,
        // whatever their order in the file. Names that match no widget are skipped.
        for (const std::string &name : panel.file.tabStops)
            if (auto it = byName.find(name); it != byName.end())
                withLabel(*it->second);
        forEachWidget(*panel.file.top, [&](const Node &w) {
            if (shapeOf(w) != Shape::GROUP)
                withLabel(w);
        });
        // Only group boxes are still without a window by now; for the rest create returns at once.
        forEachWidget(*panel.file.top, [&](const Node &w) { create(w); });
    }
};

} // namespace

// The measures of every window for the panel's DPI: fonts, size hints, layout margins.
void Rescale(Panel &panel, UINT dpi)
{
    // Can be run again for a new DPI, since it recomputes the sizes from the file's own values and
    // not from the earlier results. Each window must already have its box. Nothing is moved here:
    // LayOut has to follow.
    panel.dpi = dpi;
    // panel.fonts owns the fonts made here; win.font only borrows one. The old handles are dead
    // after this loop, so the next one gives each window a new font.
    for (HFONT f : panel.fonts)
        DeleteObject(f);
    panel.fonts.clear();
    const LOGFONTW base = messageFont(dpi);
    HFONT baseFont = CreateFontIndirectW(&base);
    panel.fonts.push_back(baseFont);
    for (Window &win : panel.windows) {
        win.font = baseFont;
        if (const panelfile::Property *p = win.node->property("font");
            p != nullptr && p->type == "font") {
            win.font = widgetFont(*p, base, dpi);
            panel.fonts.push_back(win.font);
        }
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
    // The average letter width, rounded: an alphabet 364 pixels wide gives 364 / 26 = 14, then (14
    // + 1) / 2 = 7. With a text height of 15, the smallest button of 50 by 14 dialog units comes
    // to 88 by 26 pixels.
    const int baseX = (alphabet.cx / 26 + 1) / 2, baseY = tm.tmHeight; // dialog base units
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
            b.hint = {std::max<int>(ext.cx + scaled(16, dpi), buttonMinW),
                      std::max<int>(ext.cy + scaled(10, dpi), buttonMinH)};
            b.hPolicy = layout::GROW;
            b.vPolicy = 0;
            break;
        case Shape::SPINBOX: {
            auto it = std::find_if(panel.controls.begin(), panel.controls.end(),
                                   [&win](const auto &kv) { return kv.second.hwnd == win.hwnd; });
            // The width follows the longer of the two limits as text, plus one spare digit: for
            // 0..255 the text measured is "2550", for -100..50 it is "-1000". The minus sign thus
            // gets its room too.
            std::wstring widest = L"0";
            if (it != panel.controls.end())
                for (int v : {it->second.minimum, it->second.maximum}) {
                    std::wstring s = std::to_wstring(v);
                    if (s.size() > widest.size())
                        widest = s;
                }
            const SIZE digits = textExtent(panel.top, win.font, widest + L"0", false);
            b.hint = {digits.cx + scaled(10, dpi) + (win.updown != nullptr ? updownW : 0),
                      digits.cy + scaled(8, dpi)};
            // Keeps a number about as tall as a button beside it, even in a small font.
            b.hint.h = std::max(b.hint.h, buttonMinH - scaled(2, dpi));
            b.hPolicy = layout::GROW;
            b.vPolicy = 0;
            break;
        }
        case Shape::LINEEDIT: {
            // Seventeen letters x are the width that Qt's own line edit asks for. EXPAND then lets
            // the entry take spare width that buttons and numbers leave.
            const SIZE x = textExtent(panel.top, win.font, std::wstring(17, L'x'), false);
            b.hint = {x.cx + scaled(10, dpi),
                      std::max<int>(x.cy + scaled(8, dpi), buttonMinH - scaled(2, dpi))};
            b.hPolicy = layout::GROW | layout::EXPAND;
            b.vPolicy = 0;
            break;
        }
        case Shape::LIGHT:
            b.hint = {scaled(28, dpi), scaled(28, dpi)};
            b.hPolicy = b.vPolicy = 0;
            break;
        case Shape::CHART:
            // As the Qt widget's size hint, and it takes the room there is.
            b.hint = {scaled(420, dpi), scaled(200, dpi)};
            b.hPolicy = b.vPolicy = layout::GROW | layout::EXPAND;
            break;
        case Shape::LINE: {
            // A line grows along itself only, as Designer's lines do: a vertical line
            // given a row's spare width would be drawn as a box.
            const bool vertical = w.text("frameShape") == "QFrame::VLine";
            b.hint = vertical ? layout::Size{scaled(3, dpi), 0} : layout::Size{0, scaled(3, dpi)};
            b.hPolicy = vertical ? 0u : unsigned(layout::GROW);
            b.vPolicy = vertical ? unsigned(layout::GROW) : 0u;
            break;
        }
        case Shape::GROUP:
            // The insets keep the contents clear of the frame, and at the top also of the title's
            // height. The hint covers only the title's width, so a long title is not cut off over
            // narrow contents.
            b.insetLeft = b.insetRight = scaled(2, dpi);
            b.insetTop = ext.cy + scaled(2, dpi);
            b.insetBottom = scaled(2, dpi);
            b.hint = {ext.cx + scaled(16, dpi), 0};
            b.hPolicy = b.vPolicy = layout::GROW;
            break;
        case Shape::CONTAINER:
        case Shape::UNSUPPORTED:
            b.hPolicy = b.vPolicy = layout::GROW;
            break;
        }
        // Comes after the switch on purpose: the file's policy replaces the kind's default, and
        // that default is what remains when the file's name for a policy is unknown.
        if (const panelfile::Property *p = w.property("sizePolicy");
            p != nullptr && p->type == "sizepolicy") {
            b.hPolicy = policyOf(p->hPolicy, b.hPolicy);
            b.vPolicy = policyOf(p->vPolicy, b.vPolicy);
        }
        if (const panelfile::Property *p = w.property("minimumSize");
            p != nullptr && p->type == "size")
            b.minimum = {scaled(p->width, dpi), scaled(p->height, dpi)};
        // Scaling can push a very large maximum past layout::UNBOUNDED, so it is cut back to that
        // value.
        if (const panelfile::Property *p = w.property("maximumSize");
            p != nullptr && p->type == "size")
            b.maximum = {std::min(scaled(p->width, dpi), layout::UNBOUNDED),
                         std::min(scaled(p->height, dpi), layout::UNBOUNDED)};
    }

    // Layout margins and spacing, as Qt's: 11 px round the window, 9 inside a widget,
    // none for a layout inside a layout; 6 between items; a file's own values win.
    std::function<void(const Node &, layout::Box &, int)> measureLayout =
        [&](const Node &l, layout::Box &b, int margin) {
            // A value from the file is held to 0..1000 and scaled, but the fallback is returned as
            // it is, because callers pass it already scaled. At 120 DPI a widget's layout with
            // only leftMargin 20 gets 25 on the left and 11 on the other sides.
            auto px = [&](const char *name, int otherwise) {
                long long v = 0;
                return l.number(name, v) ? scaled(int(std::clamp(v, 0LL, 1000LL)), dpi) : otherwise;
            };
            const int m = px("margin", scaled(margin, dpi));
            b.marginLeft = px("leftMargin", m);
            b.marginTop = px("topMargin", m);
            b.marginRight = px("rightMargin", m);
            b.marginBottom = px("bottomMargin", m);
            const int spacing = px("spacing", scaled(6, dpi));
            b.hSpacing = px("horizontalSpacing", spacing);
            b.vSpacing = px("verticalSpacing", spacing);
            // The children of a layout box match the file's items one for one, because boxOf adds
            // one box per item in the same order. Only layouts directly inside layouts are
            // followed; a nested widget's layout is reached through its own panel.windows entry.
            for (size_t i = 0; i < l.items.size(); ++i)
                if (l.items[i].node->type == Node::LAYOUT)
                    measureLayout(*l.items[i].node, *b.children[i], 0);
        };
    for (Window &win : panel.windows)
        if (win.node->layout && win.box->content != nullptr)
            measureLayout(*win.node->layout, *win.box->content, 9);
    // The top widget has no entry in panel.windows, so its layout is reached through panel.root.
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
            c.hint = {};
            if (const panelfile::Property *p = n.property("sizeHint");
                p != nullptr && p->type == "size")
                c.hint = {scaled(p->width, dpi), scaled(p->height, dpi)};
            const std::string type = n.text("sizeType", "QSizePolicy::Expanding");
            // Keeps what follows the last colon: "QSizePolicy::Fixed" becomes "Fixed". Without a
            // colon rfind gives npos, and adding 1 wraps to 0, so the whole string is used.
            const unsigned along =
                policyOf(type.substr(type.rfind(':') + 1), layout::GROW | layout::EXPAND);
            // The size type applies along the spacer's orientation; across it the spacer merely
            // may grow and claims no spare room.
            c.hPolicy = vertical ? layout::GROW : along;
            c.vPolicy = vertical ? along : layout::GROW;
        }
    };
    for (Window &win : panel.windows)
        if (win.node->layout && win.box->content != nullptr)
            measureSpacers(*win.node->layout, *win.box->content);
    if (panel.file.top->layout && panel.root->content != nullptr)
        measureSpacers(*panel.file.top->layout, *panel.root->content);

    // Computed last, since it needs the finished hints, margins and spacers of the whole tree.
    // LayOut uses it as the smallest area it will arrange.
    const layout::Size hint = layout::Hint(*panel.root);
    panel.minimumClient = {hint.w, hint.h};
}

namespace {

// The layout boxes mirror the file's layouts; a widget's box holds its layout's box.
layout::Box *boxOf(Panel &panel, Builder &builder, const Node &n)
{
    // panel.boxes owns the boxes, and the tree links them by plain pointers. Each is allocated on
    // its own, so those pointers stay good while the recursion adds more.
    panel.boxes.push_back(std::make_unique<layout::Box>());
    layout::Box *b = panel.boxes.back().get();
    if (n.type == Node::WIDGET) {
        b->kind = layout::Box::ITEM;
        // The top widget is not found here, as it has no entry; its box is returned to become
        // panel.root. Direct children outside a layout are not visited, so their windows still
        // lack a box afterwards.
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
    // A form layout is treated as a grid, using the row and column of each item. A layout class
    // not named here becomes a vertical box.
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
        // In a grid the file's cell is used, with a negative row or column counted as 0. In the
        // other layouts the row is a running number in file order, for horizontal boxes as well.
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

// Expects DescribePanel to have filled panel.controls. The order inside matters: windows first,
// then boxes that refer to them, then Rescale to measure and LayOut to place. The top window is
// created without WS_VISIBLE, so showing it is left to the caller.
bool CreatePanelWindows(Panel &panel, const wchar_t *windowClass, HINSTANCE instance,
                        std::string &why)
{
    const Node &top = *panel.file.top;
    panel.top = CreateWindowExW(WS_EX_CONTROLPARENT, windowClass,
                                Wide(top.text("windowTitle", top.name)).c_str(),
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
            // Rescale and LayOut dereference each window's box without a test, so a window that
            // boxOf did not reach gets an empty one of its own.
            panel.boxes.push_back(std::make_unique<layout::Box>());
            win.box = panel.boxes.back().get();
        }

    // Tooltips, and the names assistive technology reads.
    panel.tooltip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                        WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, panel.top, nullptr, instance, nullptr);
    // Setting a maximum width is what makes a tooltip wrap; without it the text stays on one line
    // however long it is.
    if (panel.tooltip != nullptr)
        SendMessageW(panel.tooltip, TTM_SETMAXTIPWIDTH, 0, 400);
    for (const Window &win : panel.windows) {
        const std::wstring tip = Wide(win.node->text("toolTip"));
        if (tip.empty() || win.hwnd == nullptr || panel.tooltip == nullptr)
            continue;
        // The arrows are a window of their own, so they need their own entry for the same text to
        // appear over them. TTF_IDISHWND says that uId is a window handle, and TTF_SUBCLASS lets
        // the tooltip watch that window's mouse messages itself.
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
    // If no widget has the name, panel.initialFocus keeps its earlier value. If several share it,
    // the last window created wins.
    for (const Window &win : panel.windows)
        if (!first.empty() && win.node->name == first)
            panel.initialFocus = win.hwnd;

    using ForWindow = UINT(WINAPI *)(HWND);
    static const auto dpiForWindow = reinterpret_cast<ForWindow>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    UINT dpi = dpiForWindow != nullptr ? dpiForWindow(panel.top) : 0;
    // Zero means that the function is missing on this Windows or that it failed; the screen's DPI
    // is used then.
    if (dpi == 0) {
        HDC dc = GetDC(nullptr);
        dpi = UINT(GetDeviceCaps(dc, LOGPIXELSY));
        ReleaseDC(nullptr, dc);
    }
    Rescale(panel, dpi);
    // The measured minimum is a client size, so the frame and title bar are added. The adjustment
    // makes left and top negative, which is why the size is taken as a difference and not from
    // right and bottom alone.
    RECT r{0, 0, panel.minimumClient.cx, panel.minimumClient.cy};
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT);
    SetWindowPos(panel.top, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    LayOut(panel);
    return true;
}

void LayOut(Panel &panel)
{
    // Before the boxes exist there is nothing to place, so a call that comes while the panel is
    // still being created returns at once.
    if (panel.root == nullptr || panel.top == nullptr)
        return;
    RECT client{};
    GetClientRect(panel.top, &client);
    // The area is never smaller than the measured minimum. In a smaller window the contents keep
    // their size and are cut off at the right and bottom, not squeezed.
    layout::Place(*panel.root, {0, 0, std::max<int>(client.right, panel.minimumClient.cx),
                                std::max<int>(client.bottom, panel.minimumClient.cy)});
    const int updownW = GetSystemMetrics(SM_CXVSCROLL) * int(panel.dpi) / 96;
    // The moves are collected and applied together, which avoids showing half-arranged states. The
    // count is only a starting size; the system enlarges the list when needed.
    HDWP defer = BeginDeferWindowPos(int(panel.windows.size()) + 4);
    auto move = [&defer](HWND h, int x, int y, int w, int hh) {
        // DeferWindowPos may return a different handle, so the result has to be stored each time.
        // On failure it returns null; the remaining moves are then skipped, and EndDeferWindowPos
        // must not be called. Sizes are held at 0 because a narrow cell minus the arrows' width
        // can be negative.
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
            // For a cell 40 high and text 16 high, a centred label moves down by 12, a
            // bottom-aligned one by 24 and a top-aligned one not at all. When the text is taller
            // than its cell the height stays the cell's, and the offset is 0.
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
            // The pair shares one cell: with a width of 100 and arrows 17 wide, the edit gets 83
            // and the arrows start right after it. Rescale added the same arrow width to the hint,
            // so both places must compute it alike.
            move(win.hwnd, g.x, g.y, g.w - updownW, g.h);
            move(win.updown, g.x + g.w - updownW, g.y, updownW, g.h);
        } else {
            move(win.hwnd, g.x, g.y, g.w, g.h);
        }
    }
    if (defer != nullptr)
        EndDeferWindowPos(defer);
    InvalidateRect(panel.top, nullptr, TRUE);
}

} // namespace w32panel
