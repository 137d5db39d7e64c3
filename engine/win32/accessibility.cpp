// What assistive technology reads from a panel. Every window of the panel answers
// WM_GETOBJECT (OBJID_CLIENT) with an IAccessible of its own that wraps the system's
// standard one: its name and description come from the file's accessibleName and
// accessibleDescription (else its tooltip, as Qt does), a light's description says what
// it shows, a number's value is the number it shows, a progress bar's how far it is in
// per cent, and its state says whether it is
// dimmed and whether a toggle is on. Everything else is the standard object's answer.
// (Annotating the standard objects through IAccPropServices would be shorter, but Wine
// ignores the annotations.)
#include "state.h"

#include "led.h"

#include <commctrl.h>
#include <oleacc.h>

#include <atomic>

namespace w32panel {

namespace {

// IID_IAccessible as oleacc.h declares it: the one in MinGW's import libraries is not
// the one AccessibleObjectFromWindow asks for.
const IID IID_ACCESSIBLE = {
    0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const IID IID_DISPATCH = {0x00020400, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_UNKNOWN = {0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ENUM_VARIANT = {0x00020404, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_OLE_WINDOW = {0x00000114, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

constexpr UINT_PTR SUBCLASS_ID = 0x51a; // beside the text entries' own subclass

// What the file says of one window. GUI thread only; an entry goes with its window.
struct Described {
    std::wstring name, description;
    bool control = false; // one of the panel's controls, of this kind:
    Kind kind = Kind::Button;
    const LightState *light = nullptr;        // a light's, owned by its panel
    const stripchart::State *chart = nullptr; // a chart's, owned by its panel
};
std::unordered_map<HWND, Described> described;

const Described *describedWindow(HWND hwnd)
{
    // Calls come on the window's own thread (its apartment); any other is given the
    // standard object's answers, which read nothing of ours.
    if (GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId())
        return nullptr;
    auto it = described.find(hwnd);
    return it == described.end() ? nullptr : &it->second;
}

bool self(const VARIANT &child)
{
    return child.vt == VT_I4 && child.lVal == CHILDID_SELF;
}

HRESULT answer(const std::wstring &text, BSTR *out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = SysAllocStringLen(text.data(), UINT(text.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

std::wstring windowText(HWND hwnd)
{
    const int n = GetWindowTextLengthW(hwnd);
    std::wstring text(size_t(n) + 1, L'\0');
    text.resize(size_t(GetWindowTextW(hwnd, text.data(), n + 1)));
    return text;
}

class Accessible final : public IAccessible {
public:
    Accessible(HWND hwnd, IAccessible *standard) : hwnd_(hwnd), standard_(standard) {}

    // IUnknown. The standard object's other faces (its children as IEnumVARIANT, its
    // window as IOleWindow) are its own.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(iid, IID_UNKNOWN) || IsEqualIID(iid, IID_DISPATCH) ||
            IsEqualIID(iid, IID_ACCESSIBLE)) {
            *out = static_cast<IAccessible *>(this);
            AddRef();
            return S_OK;
        }
        if (IsEqualIID(iid, IID_ENUM_VARIANT) || IsEqualIID(iid, IID_OLE_WINDOW))
            return standard_->QueryInterface(iid, out);
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --references_;
        if (left == 0) {
            standard_->Release();
            delete this;
        }
        return left;
    }

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *n) override
    {
        return standard_->GetTypeInfoCount(n);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT i, LCID l, ITypeInfo **t) override
    {
        return standard_->GetTypeInfo(i, l, t);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID r, LPOLESTR *names, UINT n, LCID l,
                                            DISPID *ids) override
    {
        return standard_->GetIDsOfNames(r, names, n, l, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID r, LCID l, WORD f, DISPPARAMS *p, VARIANT *v,
                                     EXCEPINFO *e, UINT *a) override
    {
        return standard_->Invoke(id, r, l, f, p, v, e, a);
    }

    // IAccessible: what the file and the engine know.
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR *out) override
    {
        const Described *d = self(child) ? describedWindow(hwnd_) : nullptr;
        if (d == nullptr || d->name.empty())
            return standard_->get_accName(child, out);
        return answer(d->name, out);
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR *out) override
    {
        const Described *d = self(child) ? describedWindow(hwnd_) : nullptr;
        if (d != nullptr && d->light != nullptr)
            return answer(wide(lightDescription(*d->light)), out);
        // A chart tells its newest values, as the Qt back end's does.
        if (d != nullptr && d->chart != nullptr)
            return answer(wide(chart::describe(d->chart->data, d->chart->traces)), out);
        if (d == nullptr || d->description.empty())
            return standard_->get_accDescription(child, out);
        return answer(d->description, out);
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR *out) override
    {
        const Described *d = self(child) ? describedWindow(hwnd_) : nullptr;
        // A progress bar: how far it is, in per cent ("40%"), as on Qt.
        if (d != nullptr && d->control && d->kind == Kind::Progress) {
            PBRANGE range{};
            SendMessageW(hwnd_, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
            const int pos = int(SendMessageW(hwnd_, PBM_GETPOS, 0, 0));
            return answer(std::to_wstring(progressPercent(pos, range.iLow, range.iHigh)) + L"%",
                          out);
        }
        if (d == nullptr || !d->control || (d->kind != Kind::Number && d->kind != Kind::Text))
            return standard_->get_accValue(child, out);
        return answer(windowText(hwnd_), out); // what it shows
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT *out) override
    {
        const HRESULT hr = standard_->get_accState(child, out);
        const Described *d = self(child) ? describedWindow(hwnd_) : nullptr;
        if (d == nullptr || !d->control || out == nullptr)
            return hr;
        if (FAILED(hr) || out->vt != VT_I4) {
            VariantClear(out);
            out->vt = VT_I4;
            out->lVal = 0;
        }
        out->lVal &= ~LONG(STATE_SYSTEM_UNAVAILABLE | STATE_SYSTEM_CHECKED | STATE_SYSTEM_PRESSED);
        if (!IsWindowEnabled(hwnd_))
            out->lVal |= STATE_SYSTEM_UNAVAILABLE;
        if (d->kind == Kind::Toggle && SendMessageW(hwnd_, BM_GETCHECK, 0, 0) == BST_CHECKED)
            out->lVal |= STATE_SYSTEM_CHECKED | STATE_SYSTEM_PRESSED;
        return S_OK;
    }

    // IAccessible: the standard object's.
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch **p) override
    {
        return standard_->get_accParent(p);
    }
    HRESULT STDMETHODCALLTYPE get_accChildCount(long *n) override
    {
        return standard_->get_accChildCount(n);
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT c, IDispatch **p) override
    {
        return standard_->get_accChild(c, p);
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT c, VARIANT *r) override
    {
        return standard_->get_accRole(c, r);
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT c, BSTR *s) override
    {
        return standard_->get_accHelp(c, s);
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR *f, VARIANT c, long *t) override
    {
        return standard_->get_accHelpTopic(f, c, t);
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT c, BSTR *s) override
    {
        return standard_->get_accKeyboardShortcut(c, s);
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT *c) override
    {
        return standard_->get_accFocus(c);
    }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT *c) override
    {
        return standard_->get_accSelection(c);
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT c, BSTR *s) override
    {
        return standard_->get_accDefaultAction(c, s);
    }
    HRESULT STDMETHODCALLTYPE accSelect(long f, VARIANT c) override
    {
        return standard_->accSelect(f, c);
    }
    HRESULT STDMETHODCALLTYPE accLocation(long *x, long *y, long *w, long *h, VARIANT c) override
    {
        return standard_->accLocation(x, y, w, h, c);
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long d, VARIANT s, VARIANT *e) override
    {
        return standard_->accNavigate(d, s, e);
    }
    HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT *c) override
    {
        return standard_->accHitTest(x, y, c);
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT c) override
    {
        return standard_->accDoDefaultAction(c);
    }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT c, BSTR s) override
    {
        return standard_->put_accName(c, s);
    }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT c, BSTR s) override
    {
        return standard_->put_accValue(c, s);
    }

private:
    ~Accessible() = default;
    HWND hwnd_;
    IAccessible *standard_;
    std::atomic<ULONG> references_{1};
};

LRESULT CALLBACK accessProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR)
{
    if (msg == WM_GETOBJECT && DWORD(lp) == DWORD(OBJID_CLIENT) && described.count(hwnd)) {
        IAccessible *standard = nullptr;
        if (SUCCEEDED(CreateStdAccessibleObject(hwnd, OBJID_CLIENT, IID_ACCESSIBLE,
                                                reinterpret_cast<void **>(&standard)))) {
            auto *mine = new Accessible(hwnd, standard);
            const LRESULT result = LresultFromObject(IID_ACCESSIBLE, wp, mine);
            mine->Release();
            return result;
        }
    } else if (msg == WM_NCDESTROY) {
        described.erase(hwnd);
        RemoveWindowSubclass(hwnd, accessProc, SUBCLASS_ID);
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

void describe(HWND hwnd, Described d)
{
    if (hwnd == nullptr)
        return;
    described[hwnd] = std::move(d);
    SetWindowSubclass(hwnd, accessProc, SUBCLASS_ID, 0);
    // Whoever looked before the panel was named reads it again.
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, hwnd, OBJID_CLIENT, CHILDID_SELF);
}

} // namespace

std::string lightDescription(const LightState &light)
{
    std::string text = light.describeColor ? led::colorName(light.color)
                       : light.lit         ? "lit"
                                           : "not lit";
    if (light.dimmed)
        text += ", dimmed";
    return text;
}

void nameWindows(const Panel &panel)
{
    describe(panel.top, {wide(panel.file.top->text("accessibleName")),
                         wide(panel.file.top->text("accessibleDescription"))});
    for (const Window &win : panel.windows) {
        if (win.hwnd == nullptr)
            continue;
        Described d;
        d.name = wide(win.node->text("accessibleName"));
        d.description = wide(win.node->text("accessibleDescription", win.node->text("toolTip")));
        for (const auto &[id, c] : panel.controls)
            if (c.hwnd == win.hwnd) {
                d.control = true;
                d.kind = c.kind;
                d.light = c.light;
                d.chart = c.chart;
            }
        if (win.updown != nullptr)
            describe(win.updown, {d.name, d.description});
        describe(win.hwnd, std::move(d));
    }
}

void describeChart(const Control &c)
{
    if (c.chart == nullptr || c.hwnd == nullptr)
        return;
    // Told only when the words change: a chart takes new points every frame.
    static std::unordered_map<HWND, std::string> told;
    std::string now = chart::describe(c.chart->data, c.chart->traces);
    std::string &before = told[c.hwnd];
    if (now == before)
        return;
    before = std::move(now);
    NotifyWinEvent(EVENT_OBJECT_DESCRIPTIONCHANGE, c.hwnd, OBJID_CLIENT, CHILDID_SELF);
}

void describeWindow(HWND hwnd, const std::wstring &description)
{
    auto it = described.find(hwnd);
    if (it == described.end() || it->second.description == description)
        return;
    it->second.description = description;
    NotifyWinEvent(EVENT_OBJECT_DESCRIPTIONCHANGE, hwnd, OBJID_CLIENT, CHILDID_SELF);
}

void describeLight(const Control &c)
{
    if (c.light != nullptr && c.hwnd != nullptr)
        NotifyWinEvent(EVENT_OBJECT_DESCRIPTIONCHANGE, c.hwnd, OBJID_CLIENT, CHILDID_SELF);
}

} // namespace w32panel
