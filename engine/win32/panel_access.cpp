// What assistive technology reads from a panel: every window's name and description
// from the file's accessibleName / accessibleDescription (else its tooltip, as Qt
// does), annotated on the window's MSAA object through IAccPropServices; a light's
// description says what it shows and changes with it.
#include "panel_win32.h"

#include "led.h"

#include <oleacc.h>

namespace w32panel {

namespace {

// The GUIDs, spelt out: MinGW's import libraries do not all define them.
const CLSID CLSID_ACC_PROP_SERVICES = {
    0xb5f8350b, 0x0548, 0x48b1, {0xa6, 0xee, 0x88, 0xbd, 0x00, 0xb4, 0xa5, 0xe7}};
const IID IID_ACC_PROP_SERVICES = {
    0x6e26e776, 0x04f0, 0x495d, {0x80, 0xe4, 0x33, 0x30, 0x35, 0x2e, 0x31, 0x69}};
const GUID NAME = {0x608d3df8, 0x8128, 0x4aa7, {0xa4, 0x28, 0xf5, 0x5e, 0x49, 0x26, 0x72, 0x91}};
const GUID DESCRIPTION = {
    0x4d48dfe4, 0xbd3f, 0x491f, {0xa6, 0x48, 0x49, 0x2d, 0x6f, 0x20, 0xc5, 0x88}};

// GUI thread only; made when the first panel is named, kept for the process.
IAccPropServices *services()
{
    static IAccPropServices *s = [] {
        IAccPropServices *p = nullptr;
        if (FAILED(CoCreateInstance(CLSID_ACC_PROP_SERVICES, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ACC_PROP_SERVICES, reinterpret_cast<void **>(&p))))
            p = nullptr;
        return p;
    }();
    return s;
}

void annotate(HWND hwnd, const GUID &property, const std::string &text)
{
    IAccPropServices *s = services();
    if (s == nullptr || hwnd == nullptr || text.empty())
        return;
    const std::wstring wide = Wide(text);
    s->SetHwndPropStr(hwnd, DWORD(OBJID_CLIENT), CHILDID_SELF, property, wide.c_str());
}

} // namespace

void NameWindows(const Panel &panel)
{
    annotate(panel.top, NAME, panel.file.top->text("accessibleName"));
    for (const Window &win : panel.windows) {
        if (win.hwnd == nullptr)
            continue;
        const std::string name = win.node->text("accessibleName");
        annotate(win.hwnd, NAME, name);
        const std::string description =
            win.node->text("accessibleDescription", win.node->text("toolTip"));
        bool light = false;
        for (const auto &[id, c] : panel.controls)
            light = light || (c.hwnd == win.hwnd && c.kind == Kind::Light);
        if (!light)
            annotate(win.hwnd, DESCRIPTION, description);
        if (win.updown != nullptr)
            annotate(win.updown, NAME, name);
    }
}

void DescribeLight(const Control &c)
{
    if (c.light == nullptr)
        return;
    std::string text = c.light->describeColor ? led::ColorName(c.light->color)
                       : c.light->lit         ? "lit"
                                              : "not lit";
    if (c.light->dimmed)
        text += ", dimmed";
    annotate(c.hwnd, DESCRIPTION, text);
    NotifyWinEvent(EVENT_OBJECT_DESCRIPTIONCHANGE, c.hwnd, OBJID_CLIENT, CHILDID_SELF);
}

} // namespace w32panel
