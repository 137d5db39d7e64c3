// Panels and controls on Win32: the control table, the display frame that applies
// writes from worker threads, the panel window's events, and the event loop.
#include "panel_win32.h"

#include "led.h"
#include "core/port_system.h"
#include "core/one_line.h"
#include "program.h"

#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace w32panel;

namespace {

// ---- The control table -------------------------------------------------------------

std::mutex engineLock;
std::condition_variable frameApplied;                   // a frame ran, or panels went away
std::unordered_map<int, std::shared_ptr<Panel>> panels; // guarded by engineLock
int nextHandle = 1;                                     // guarded by engineLock
bool loopEnded = false;                                 // guarded by engineLock
bool frameScheduled = false;                            // guarded by engineLock
bool settleFrame = false;                               // guarded by engineLock
bool controlsPending = false;      // guarded by engineLock: a control's change waits for a frame
unsigned long long frameCount = 0; // guarded by engineLock: frames run
std::vector<std::function<void()>> guiCalls; // guarded by engineLock

bool engineUp = false;
DWORD guiThread = 0;
HINSTANCE instance = nullptr;
HWND engineWindow = nullptr; // message-only: wake-ups from workers, the frame timer
bool inLoop = false;         // GUI thread
bool quitRequested = false;  // GUI thread: QuitUserInterface came before RunUserInterface

const wchar_t PANEL_CLASS[] = L"QuorelPanel";
const wchar_t ENGINE_CLASS[] = L"QuorelPanelEngine";
constexpr UINT WM_ENGINE_WAKE = WM_APP + 1;  // a worker's write wants a frame
constexpr UINT WM_ENGINE_CALLS = WM_APP + 2; // run guiCalls
constexpr UINT WM_ENGINE_END = WM_APP + 3;   // Ctrl+C or Ctrl+Break in the console
constexpr UINT_PTR FRAME_TIMER = 1;

using Clock = std::chrono::steady_clock;
constexpr long long FRAME_NS = 16'666'667; // 60 Hz
// A worker that does not mark its passes (EndPanelPass) refreshes a panel with a run of
// writes; a frame that starts with the first of them would show half the pass. So its
// first change after a quiet spell shows this much later, by which time the pass is
// over: a pass takes microseconds.
constexpr long long SETTLE_NS = 1'000'000;

bool onGuiThread()
{
    return engineUp && GetCurrentThreadId() == guiThread;
}

std::shared_ptr<Panel> findPanel(int handle) // engineLock held
{
    auto it = panels.find(handle);
    return it == panels.end() ? nullptr : it->second;
}

Control *findControl(int handle, int id) // engineLock held; valid while it is
{
    auto it = panels.find(handle);
    if (it == panels.end())
        return nullptr;
    auto c = it->second->controls.find(id);
    return c == it->second->controls.end() ? nullptr : &c->second;
}

// Handles are never reused, so one handed out before is a discarded panel.
int missingPanel(int handle) // engineLock held
{
    return handle > 0 && handle < nextHandle ? PANEL_ERR_GONE : PANEL_ERR_BAD_HANDLE;
}

Control *lookUpControl(int handle, int id, int *err) // engineLock held
{
    if (!panels.count(handle)) {
        *err = missingPanel(handle);
        return nullptr;
    }
    Control *c = findControl(handle, id);
    *err = c == nullptr ? PANEL_ERR_BAD_CONTROL : 0;
    return c;
}

// Runs f on the GUI thread, soon (from any thread).
void callOnGui(std::function<void()> f)
{
    {
        std::lock_guard lock(engineLock);
        guiCalls.push_back(std::move(f));
    }
    PostMessageW(engineWindow, WM_ENGINE_CALLS, 0, 0);
}

// ---- Calls for later (PanelCallLater) -------------------------------------------------

// A function the GUI thread runs once its timer is due: one timer of the engine's
// window each, numbered from LATER_TIMERS on (FRAME_TIMER is below them).
struct LaterCall {
    PanelLaterFunction function;
    void *data;
};
constexpr UINT_PTR LATER_TIMERS = 100;
std::map<UINT_PTR, LaterCall> laterCalls; // GUI thread
UINT_PTR nextLaterTimer = LATER_TIMERS;   // GUI thread

// ---- Applying state to windows (GUI thread) ------------------------------------------

Panel *panelOfWindow(HWND top)
{
    return reinterpret_cast<Panel *>(GetWindowLongPtrW(top, GWLP_USERDATA));
}

void applyField(Panel &panel, Control &c, int field, int value)
{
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
            const std::wstring text = NumberText(c, value);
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
                DescribeLight(c);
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
                c.chart->data.SetSpan(value);
            else
                c.chart->data.SetPaused(value != 0);
            InvalidateRect(c.hwnd, nullptr, FALSE);
            DescribeChart(c);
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
            DescribeLight(c);
        }
    } else if (field == COLOR && c.light != nullptr) {
        const unsigned rgb = unsigned(value) & 0xffffffu;
        if (c.light->color != rgb) {
            c.light->color = rgb;
            InvalidateRect(c.hwnd, nullptr, FALSE);
            DescribeLight(c);
        }
    }
    panel.applying = false;
}

// One display frame: show what worker threads have published since the last one, and
// release the writers waiting for it.
// The last frame that showed a control's change, and the last of any kind (one may carry
// only a chart's points): a chart that keeps frames running costs the other controls'
// changes no latency. GUI thread.
Clock::time_point lastFrame, lastAnyFrame;
Clock::time_point frameDue; // GUI thread: when the frame timer fires, while it is set
bool frameTimerSet = false;

void runFrame()
{
    struct Work {
        std::shared_ptr<Panel> panel;
        int id, field, value;
    };
    static std::vector<Work> work;
    work.clear();
    struct ChartWork {
        std::shared_ptr<Panel> panel;
        int id;
        std::vector<PanelChartPoint> points;
    };
    static std::vector<ChartWork> charts;
    size_t chartCount = 0;
    {
        std::lock_guard lock(engineLock);
        for (auto &[handle, panel] : panels)
            for (auto &[id, c] : panel->controls)
                for (int f = 0; f < FIELD_COUNT; ++f)
                    if (c.pending[f]) {
                        c.pending[f] = false;
                        work.push_back({panel, id, f, c.published[f]});
                    }
        for (auto &[handle, panel] : panels)
            for (auto &[id, c] : panel->controls)
                if (!c.chartIn.pending.empty()) {
                    if (charts.size() == chartCount)
                        charts.emplace_back();
                    ChartWork &cw = charts[chartCount++];
                    cw.panel = panel;
                    cw.id = id;
                    // Swapped, so both buffers keep their memory from frame to frame.
                    cw.points.clear();
                    cw.points.swap(c.chartIn.pending);
                }
        frameScheduled = false;
        settleFrame = false;
        controlsPending = false;
        ++frameCount;
    }
    frameTimerSet = false;
    lastAnyFrame = Clock::now();
    if (!work.empty())
        lastFrame = lastAnyFrame;
    frameApplied.notify_all();
    std::vector<HWND> painted;
    for (const Work &w : work) {
        // The control table does not change shape while its panel lives, and panels
        // are discarded on this thread.
        auto it = w.panel->controls.find(w.id);
        if (it == w.panel->controls.end() || w.panel->top == nullptr)
            continue;
        applyField(*w.panel, it->second, w.field, w.value);
        painted.push_back(it->second.hwnd);
    }
    for (size_t i = 0; i < chartCount; ++i) {
        ChartWork &cw = charts[i];
        auto it = cw.panel->controls.find(cw.id);
        if (it != cw.panel->controls.end() && cw.panel->top != nullptr &&
            it->second.chart != nullptr) {
            if (stripchart::Append(it->second.hwnd, *it->second.chart, cw.points.data(),
                                   int(cw.points.size())))
                painted.push_back(it->second.hwnd);
            DescribeChart(it->second);
        }
        cw.panel.reset();
    }
    // Paint now rather than at the next idle moment: a reading is on screen as soon as
    // the frame that carries it has run.
    for (HWND h : painted)
        UpdateWindow(h);
}

void scheduleFrame()
{
    bool settle, controls;
    {
        std::lock_guard lock(engineLock);
        settle = settleFrame;
        controls = controlsPending;
    }
    const auto now = Clock::now();
    const auto due =
        std::max((controls ? lastFrame : lastAnyFrame) + std::chrono::nanoseconds(FRAME_NS),
                 now + std::chrono::nanoseconds(settle ? SETTLE_NS : 0));
    if (due <= now) {
        KillTimer(engineWindow, FRAME_TIMER);
        runFrame();
        return;
    }
    if (frameTimerSet && frameDue <= due)
        return; // a frame is due sooner already
    frameTimerSet = true;
    frameDue = due;
    SetTimer(engineWindow, FRAME_TIMER,
             UINT(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()), nullptr);
}

// ---- Writing a control ---------------------------------------------------------------

Clock::time_point nextFrameStart(Clock::time_point now)
{
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return Clock::time_point(std::chrono::nanoseconds((ns / FRAME_NS + 1) * FRAME_NS));
}

struct Target {
    int handle, id, field;
    bool operator==(const Target &) const = default;
};

// A worker's writes. One that marks its passes (EndPanelPass) has them held here until
// it does; one that does not has its passes told apart as the Qt back end does: a write
// to something the run already holds begins the next pass.
struct WriteRun {
    bool marksPasses = false;
    std::vector<Target> written;
    Clock::time_point frameEnd; // end of the frame the run began in
    // The panel this worker last ended a pass on, and its news then.
    int newsPanel = 0;
    unsigned long long newsSeen = 0;
};
thread_local WriteRun writeRun;

// `controls`: a control's change, which a frame asked for by a chart alone may show later
// than it should: it asks again.
void wakeFrame(bool settle, bool controls = true) // engineLock held
{
    settleFrame = settleFrame || settle;
    if (controls && !controlsPending) {
        controlsPending = true;
        frameScheduled = true;
        PostMessageW(engineWindow, WM_ENGINE_WAKE, 0, 0);
        return;
    }
    if (!frameScheduled) {
        frameScheduled = true;
        PostMessageW(engineWindow, WM_ENGINE_WAKE, 0, 0);
    }
}

// Makes a stored change visible to the next frame. engineLock held.
bool publish(Control &c, int field)
{
    const int stored = FieldValue(c, field);
    if (stored == c.shown[field] && !c.pending[field])
        return false;
    c.shown[field] = stored;
    c.published[field] = stored;
    c.pending[field] = true;
    return true;
}

int writeField(int handle, int id, int field, int value)
{
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    const bool gui = onGuiThread();
    std::unique_lock lock(engineLock);
    Control *c = nullptr;
    WriteRun &run = writeRun;
    for (bool waited = false;; waited = true) {
        int missing = 0;
        c = lookUpControl(handle, id, &missing);
        if (c == nullptr)
            return missing;
        if (int err = CheckField(*c, field, value))
            return err;
        if (gui)
            break;
        const Target target{handle, id, field};
        const bool inRun =
            std::find(run.written.begin(), run.written.end(), target) != run.written.end();
        if (run.marksPasses) {
            if (!inRun)
                run.written.push_back(target);
            break;
        }
        if (!inRun && !waited) {
            run.written.push_back(target);
            break;
        }
        // A new pass waits: for the GUI thread to show this thing's last change if it
        // has not yet, else for the frame its last pass began in to end. A change does
        // not wait for the frame to end (it would show a frame late).
        const bool unshown = c->pending[field];
        const auto now = Clock::now();
        if (!unshown &&
            (run.frameEnd <= now || NormalizedValue(*c, field, value) != c->shown[field])) {
            run.written.assign(1, target);
            run.frameEnd = nextFrameStart(now);
            break;
        }
        if (loopEnded)
            return PANEL_ERR_GONE;
        if (unshown)
            frameApplied.wait(lock);
        else
            frameApplied.wait_until(lock, run.frameEnd);
    }
    StoreField(*c, field, value);
    const int stored = FieldValue(*c, field);
    if (gui) {
        // A write on the GUI thread is the newest: it replaces one a worker left.
        const bool superseded = c->pending[field];
        c->pending[field] = false;
        c->shown[field] = stored;
        c->published[field] = stored;
        std::shared_ptr<Panel> panel = findPanel(handle);
        lock.unlock();
        if (superseded)
            frameApplied.notify_all();
        applyField(*panel, panel->controls.at(id), field, stored);
        return 0;
    }
    if (run.marksPasses)
        return 0; // shown at the end of the pass
    if (publish(*c, field))
        wakeFrame(true);
    return 0;
}

// ---- Commit events (GUI thread) --------------------------------------------------------

void raiseCommit(int handle, int id)
{
    PanelCallback callback = nullptr;
    {
        std::lock_guard lock(engineLock);
        auto panel = findPanel(handle);
        if (!panel)
            return;
        if (id == 0) {
            callback = panel->closeCallback;
        } else if (auto it = panel->controls.find(id); it != panel->controls.end()) {
            callback = it->second.callback;
            it->second.lastCommitted = it->second.value;
        }
    }
    if (callback != nullptr)
        callback(handle, id, EVENT_COMMIT, nullptr, 0, 0);
}

} // namespace

void w32panel::CloseEveryPanel()
{
    std::vector<int> closable;
    {
        std::lock_guard lock(engineLock);
        for (auto &[handle, panel] : panels)
            if (panel->closeCallback != nullptr)
                closable.push_back(handle);
    }
    for (int handle : closable)
        raiseCommit(handle, 0);
    if (closable.empty())
        QuitUserInterface(0);
}

namespace {

// What a person entered becomes the newest value.
void setNewestValue(Panel &panel, Control &c, int value)
{
    std::lock_guard lock(engineLock);
    c.value = value;
    c.shown[VALUE] = value;
    c.published[VALUE] = value;
    c.pending[VALUE] = false;
    (void)panel;
}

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
    if (NumberText(c, value) != buf) {
        panel.applying = true;
        SetWindowTextW(c.hwnd, NumberText(c, value).c_str());
        SendMessageW(c.hwnd, EM_SETSEL, 0, -1);
        panel.applying = false;
    }
    if (c.updown != nullptr)
        SendMessageW(c.updown, UDM_SETPOS32, 0, value);
    setNewestValue(panel, c, value);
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
        SetWindowTextW(c.hwnd, Wide(kept).c_str());
        const DWORD at = std::min<DWORD>(start, DWORD(kept.size()));
        SendMessageW(c.hwnd, EM_SETSEL, at, at);
        panel.applying = false;
    }
    std::lock_guard lock(engineLock);
    c.text = kept;
}

Control *controlOfWindow(Panel &panel, HWND h)
{
    for (auto &[id, c] : panel.controls)
        if (c.hwnd == h || (c.updown != nullptr && c.updown == h))
            return &c;
    return nullptr;
}

LRESULT CALLBACK textProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR)
{
    // Characters beyond printable ASCII never go in (control characters are the edit's
    // own keys: Ctrl+V, Backspace).
    if (msg == WM_CHAR && wp > 0x7e)
        return 0;
    return DefSubclassProc(hwnd, msg, wp, lp);
}

// ---- The panel window -------------------------------------------------------------------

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
            ShowPort(*panel);
        if (lp != 0 && reinterpret_cast<HWND>(lp) == panel->portsButton &&
            HIWORD(wp) == BN_CLICKED) {
            OpenPortList(*panel);
            return 0;
        }
        if (panel->applying || lp == 0)
            break;
        Control *c = controlOfWindow(*panel, reinterpret_cast<HWND>(lp));
        if (c == nullptr)
            break;
        const int code = HIWORD(wp), handle = panel->handle, id = c->id;
        if ((c->kind == Kind::Toggle || c->kind == Kind::Button) && code == BN_CLICKED) {
            if (c->kind == Kind::Toggle)
                setNewestValue(*panel, *c, SendMessageW(c->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED);
            raiseCommit(handle, id);
        } else if (c->kind == Kind::Text && code == EN_CHANGE) {
            enteredText(*panel, *c);
        } else if (c->kind == Kind::Number && code == EN_KILLFOCUS) {
            const int value = enteredNumber(*panel, *c);
            if (value != c->lastCommitted)
                raiseCommit(handle, id);
        }
        return 0;
    }
    case WM_VSCROLL: {
        // A number stepped with its arrows (or the arrow keys) commits at once.
        Control *c = lp != 0 ? controlOfWindow(*panel, reinterpret_cast<HWND>(lp)) : nullptr;
        if (c != nullptr && c->kind == Kind::Number && LOWORD(wp) == SB_THUMBPOSITION &&
            !panel->applying) {
            const int value = int(SendMessageW(c->updown, UDM_GETPOS32, 0, 0));
            setNewestValue(*panel, *c, std::clamp(value, c->minimum, c->maximum));
            raiseCommit(panel->handle, c->id);
        }
        return 0;
    }
    case WM_DRAWITEM: {
        auto *item = reinterpret_cast<DRAWITEMSTRUCT *>(lp);
        auto *state =
            reinterpret_cast<LightState *>(GetWindowLongPtrW(item->hwndItem, GWLP_USERDATA));
        if (state == nullptr)
            break;
        const COLORREF face = GetSysColor(COLOR_BTNFACE);
        const unsigned back =
            (unsigned(GetRValue(face)) << 16) | (unsigned(GetGValue(face)) << 8) | GetBValue(face);
        led::Draw(item->hDC, item->rcItem, state->color, state->lit, state->dimmed, back);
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
        ShowPort(*panel);
        return 0;
    case WM_DEVICECHANGE:
        // A device came or went: the port layer tells whoever shows ports.
        if (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE || wp == DBT_DEVNODES_CHANGED)
            engine::PortsChanged();
        return TRUE;
    case WM_CLOSE:
        // The close button is the panel's close callback where it has one.
        if (panel->closeCallback != nullptr)
            raiseCommit(panel->handle, 0);
        else
            ShowWindow(hwnd, SW_HIDE);
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        EndSession(wp != FALSE);
        return 0;
    case WM_SIZE:
        LayOut(*panel);
        return 0;
    case WM_GETMINMAXINFO: {
        RECT r{0, 0, panel->minimumClient.cx, panel->minimumClient.cy};
        AdjustWindowRectEx(&r, DWORD(GetWindowLongW(hwnd, GWL_STYLE)), FALSE,
                           DWORD(GetWindowLongW(hwnd, GWL_EXSTYLE)));
        reinterpret_cast<MINMAXINFO *>(lp)->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
        return 0;
    }
    case WM_DPICHANGED: {
        Rescale(*panel, HIWORD(wp));
        const RECT *r = reinterpret_cast<const RECT *>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        LayOut(*panel);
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

LRESULT CALLBACK engineProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_ENGINE_WAKE:
        scheduleFrame();
        return 0;
    case WM_TIMER:
        if (wp == FRAME_TIMER) {
            KillTimer(hwnd, FRAME_TIMER);
            runFrame();
        } else if (auto it = laterCalls.find(wp); it != laterCalls.end()) {
            KillTimer(hwnd, wp);
            const LaterCall call = it->second;
            laterCalls.erase(it);
            call.function(call.data);
        }
        return 0;
    case WM_ENGINE_END:
        CloseEveryPanel();
        return 0;
    case WM_ENGINE_CALLS: {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(engineLock);
            calls.swap(guiCalls);
        }
        for (auto &f : calls)
            f();
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// Keys the panel takes before the dialog manager: Return in a number or a line commits
// it (even unchanged: a person pressing Return means "send it"); Return elsewhere does
// nothing, as on a Qt panel.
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

// ---- Loading a panel file -----------------------------------------------------------

std::wstring executableDir()
{
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
    if (n == 0 || n >= std::size(buf))
        return L".";
    std::wstring path(buf, n);
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

bool exists(const std::wstring &path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A relative panel-file name is looked for next to the executable, then in the data
// folder beside the folder it is installed in (<prefix>\bin finds <prefix>\share\quorel).
std::wstring resolvePanelFile(const char *file)
{
    std::wstring name = Wide(file);
    const bool absolute = (name.size() > 1 && name[1] == L':') ||
                          (!name.empty() && (name[0] == L'\\' || name[0] == L'/'));
    if (absolute)
        return name;
    const std::wstring dir = executableDir();
    const std::wstring beside = dir + L"\\" + name;
    const std::wstring installed = dir + L"\\..\\share\\quorel\\" + name;
    if (!exists(beside) && exists(installed))
        return installed;
    return beside;
}

int loadFailure(const std::wstring &path, int code, const std::string &why)
{
    std::fprintf(stderr, "%s: panel file %s: %s\n", EngineProgramName(),
                 engine::OneLine(Utf8(path)).c_str(), engine::OneLine(why).c_str());
    std::fflush(stderr);
    return code;
}

std::string systemMessage(DWORD error)
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out = text != nullptr ? Utf8(text) : "error " + std::to_string(error);
    if (text != nullptr)
        LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}

bool readPanelFile(const std::wstring &path, std::string &content, std::string &why)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        why = systemMessage(GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(f, &size) && size.QuadPart > panelfile::FILE_MAX) {
        CloseHandle(f);
        why = std::to_string(size.QuadPart) + " bytes; a panel file holds at most " +
              std::to_string(panelfile::FILE_MAX);
        return false;
    }
    content.assign(size_t(panelfile::FILE_MAX + 1), '\0');
    size_t have = 0;
    DWORD got = 0;
    while (have < content.size() &&
           ReadFile(f, content.data() + have, DWORD(content.size() - have), &got, nullptr) &&
           got > 0)
        have += got;
    CloseHandle(f);
    content.resize(have);
    if (have > size_t(panelfile::FILE_MAX)) {
        why = "more than " + std::to_string(panelfile::FILE_MAX) + " bytes";
        return false;
    }
    return true;
}

void registerClasses()
{
    WNDCLASSEXW panelClass{};
    panelClass.cbSize = sizeof panelClass;
    panelClass.lpfnWndProc = panelProc;
    panelClass.hInstance = instance;
    panelClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    panelClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    panelClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (panelClass.hIcon == nullptr)
        panelClass.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    panelClass.lpszClassName = PANEL_CLASS;
    RegisterClassExW(&panelClass);
    WNDCLASSEXW engineClass{};
    engineClass.cbSize = sizeof engineClass;
    engineClass.lpfnWndProc = engineProc;
    engineClass.hInstance = instance;
    engineClass.lpszClassName = ENGINE_CLASS;
    RegisterClassExW(&engineClass);
    stripchart::Register(instance);
}

} // namespace

// ---- The interface -------------------------------------------------------------------

extern "C" int LoadPanel(int parent, const char *file, int panelNumber)
{
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    if (!onGuiThread())
        return PANEL_ERR_NO_GUI; // windows belong to the thread that makes them
    if (parent != 0 || file == nullptr)
        return PANEL_ERR_BAD_HANDLE;
    const std::wstring path = resolvePanelFile(file);
    std::string content, why;
    if (!readPanelFile(path, content, why))
        return loadFailure(path, PANEL_ERR_FILE, why);
    auto panel = std::make_shared<Panel>();
    if (!panelfile::Read(content, panel->file, why))
        return loadFailure(path, PANEL_ERR_FILE, why);
    long long number = 0;
    if (!panel->file.top->number("panelNumber", number) || number != panelNumber)
        return loadFailure(path, PANEL_ERR_NO_PANEL,
                           "holds no panel " + std::to_string(panelNumber));
    int code = 0;
    if (!DescribePanel(*panel, &code, why))
        return loadFailure(path, code, why);
    if (!CreatePanelWindows(*panel, PANEL_CLASS, instance, why)) {
        if (panel->top != nullptr)
            DestroyWindow(panel->top);
        return loadFailure(path, PANEL_ERR_FILE, why);
    }
    for (auto &[id, c] : panel->controls)
        if (c.kind == Kind::Text)
            SetWindowSubclass(c.hwnd, textProc, 1, 0);
    NameWindows(*panel);
    BindPortControls(*panel);
    std::lock_guard lock(engineLock);
    panel->handle = nextHandle++;
    SetWindowLongPtrW(panel->top, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(panel.get()));
    panels.emplace(panel->handle, panel);
    return panel->handle;
}

extern "C" int DisplayPanel(int handle)
{
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    {
        std::lock_guard lock(engineLock);
        if (!findPanel(handle))
            return missingPanel(handle);
    }
    auto show = [handle] {
        std::shared_ptr<Panel> panel;
        {
            std::lock_guard lock(engineLock);
            panel = findPanel(handle);
        }
        if (!panel)
            return;
        ShowWindow(panel->top, SW_SHOW);
        SetForegroundWindow(panel->top);
        if (panel->initialFocus != nullptr) {
            SetFocus(panel->initialFocus);
            panel->lastFocus = panel->initialFocus;
        }
        UpdateWindow(panel->top);
    };
    if (onGuiThread())
        show();
    else
        callOnGui(show);
    return 0;
}

extern "C" int DiscardPanel(int handle)
{
    std::shared_ptr<Panel> panel;
    {
        std::lock_guard lock(engineLock);
        panel = findPanel(handle);
        if (!panel)
            return missingPanel(handle);
        panels.erase(handle);
    }
    frameApplied.notify_all();
    auto destroy = [panel] {
        if (panel->top == nullptr)
            return;
        UnbindPortControls(*panel);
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
    return 0;
}

extern "C" int RunUserInterface(void)
{
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    {
        std::lock_guard lock(engineLock);
        loopEnded = false;
    }
    EndingLoopStarts();
    if (!quitRequested) {
        inLoop = true;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (takeKey(msg))
                continue;
            // A letter typed on a button is no mnemonic on a Qt panel (only Alt+letter
            // is): it goes to the button itself, past the dialog manager.
            if (msg.message == WM_CHAR && msg.hwnd != nullptr && GetFocus() == msg.hwnd) {
                wchar_t cls[16] = {};
                GetClassNameW(msg.hwnd, cls, 16);
                if (lstrcmpiW(cls, L"Button") == 0) {
                    DispatchMessageW(&msg);
                    continue;
                }
            }
            HWND top = msg.hwnd != nullptr ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
            // The dialog manager gives the panel Tab, the mnemonics and Space.
            if (top != nullptr && panelOfWindow(top) != nullptr && IsDialogMessageW(top, &msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        inLoop = false;
    }
    quitRequested = false;
    {
        std::lock_guard lock(engineLock);
        loopEnded = true;
    }
    frameApplied.notify_all();
    return 0;
}

extern "C" int PanelCallLater(int milliseconds, PanelLaterFunction function, void *data)
{
    if (function == nullptr || milliseconds < 0)
        return PANEL_ERR_BAD_ATTR;
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    // The timer is set on the GUI thread, whichever thread asked: it belongs to the
    // engine's window there, and the loop runs it between two messages.
    callOnGui([milliseconds, function, data] {
        UINT_PTR id = nextLaterTimer++;
        if (nextLaterTimer < LATER_TIMERS)
            nextLaterTimer = LATER_TIMERS;
        laterCalls[id] = LaterCall{function, data};
        SetTimer(engineWindow, id, static_cast<UINT>(milliseconds), nullptr);
    });
    return 0;
}

extern "C" int QuitUserInterface(int)
{
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    if (onGuiThread()) {
        if (inLoop)
            PostQuitMessage(0);
        else
            quitRequested = true;
    } else {
        callOnGui([] {
            if (inLoop)
                PostQuitMessage(0);
            else
                quitRequested = true;
        });
    }
    return 0;
}

extern "C" int GetCtrlVal(int handle, int id, void *value)
{
    if (value == nullptr)
        return PANEL_ERR_BAD_ATTR;
    std::lock_guard lock(engineLock);
    int missing = 0;
    const Control *found = lookUpControl(handle, id, &missing);
    if (found == nullptr)
        return missing;
    controlstate::CopyValue(*found, value);
    return 0;
}

extern "C" int SetCtrlVal(int handle, int id, int value)
{
    return writeField(handle, id, VALUE, value);
}

extern "C" int SetCtrlText(int handle, int id, const char *text)
{
    if (text == nullptr)
        return PANEL_ERR_BAD_ATTR;
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    {
        std::lock_guard lock(engineLock);
        int err = 0;
        Control *c = lookUpControl(handle, id, &err);
        if (c == nullptr)
            return err;
        if (c->kind != Kind::Text)
            return PANEL_ERR_BAD_ATTR;
        std::string shown;
        for (const char *p = text; *p != '\0' && shown.size() < size_t(c->maxLength); ++p)
            shown += (*p >= 0x20 && *p <= 0x7e) ? *p : '?';
        c->text = shown;
    }
    // The window shows the control's newest text, whichever call set it last.
    auto apply = [handle, id] {
        std::shared_ptr<Panel> panel;
        HWND hwnd = nullptr;
        std::string shown;
        {
            std::lock_guard lock(engineLock);
            panel = findPanel(handle);
            Control *c = findControl(handle, id);
            if (!panel || c == nullptr)
                return;
            hwnd = c->hwnd;
            shown = c->text;
        }
        panel->applying = true;
        SetWindowTextW(hwnd, Wide(shown).c_str());
        panel->applying = false;
    };
    if (onGuiThread())
        apply();
    else
        callOnGui(apply);
    return 0;
}

extern "C" int SetCtrlAttribute(int handle, int id, int attribute, int value)
{
    switch (attribute) {
    case CTRL_ATTR_DIMMED:
        return writeField(handle, id, DIMMED, value);
    case CTRL_ATTR_COLOR:
        return writeField(handle, id, COLOR, value);
    case CTRL_ATTR_CHART_SPAN:
        return writeField(handle, id, SPAN, value);
    case CTRL_ATTR_CHART_PAUSED:
        return writeField(handle, id, PAUSED, value);
    default:
        return PANEL_ERR_BAD_ATTR;
    }
}

extern "C" int PanelChartAppend(int handle, int id, const PanelChartPoint *points, int count)
{
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    if (!chart::Inbox::Valid(points, count))
        return PANEL_ERR_BAD_ATTR;
    std::unique_lock lock(engineLock);
    int missing = 0;
    Control *c = lookUpControl(handle, id, &missing);
    if (c == nullptr)
        return missing;
    if (c->kind != Kind::Chart)
        return PANEL_ERR_BAD_ATTR;
    if (!c->chartIn.Take(points, count))
        return 0;
    c->value = c->chartIn.newestValue;
    if (onGuiThread()) {
        HWND hwnd = c->hwnd;
        stripchart::State *state = c->chart;
        const Control copy = *c;
        lock.unlock();
        if (state != nullptr) {
            stripchart::Append(hwnd, *state, points, count);
            DescribeChart(copy);
        }
        return 0;
    }
    c->chartIn.Hold(points, count);
    wakeFrame(false, false);
    return 0;
}

extern "C" int EndPanelPass(int handle)
{
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    std::unique_lock lock(engineLock);
    if (!panels.count(handle))
        return missingPanel(handle);
    if (onGuiThread())
        return 0;
    WriteRun &run = writeRun;
    const std::shared_ptr<Panel> panel = findPanel(handle);
    if (!run.marksPasses) {
        // Writes so far were shown as they came; from now on they wait for this call.
        run.marksPasses = true;
        run.written.clear();
        run.newsPanel = handle;
        run.newsSeen = panel->news;
        return 0;
    }
    bool changed = false;
    std::vector<Target> rest;
    for (const Target &t : run.written) {
        if (t.handle != handle) {
            rest.push_back(t);
            continue;
        }
        if (Control *c = findControl(t.handle, t.id))
            changed = publish(*c, t.field) || changed;
    }
    run.written.swap(rest);
    // Only here may the worker wait: for the frame that shows its pass, or, when the
    // pass changed nothing, for the current frame to end; so a worker that rewrites
    // the panel in a loop makes one pass per frame.
    if (changed) {
        wakeFrame(false);
        const unsigned long long frame = frameCount;
        frameApplied.wait(
            lock, [&] { return frameCount != frame || loopEnded || !panels.count(handle); });
    } else {
        // News that came since the pass began, or comes meanwhile, ends the wait.
        const auto end = nextFrameStart(Clock::now());
        const auto seen = run.newsPanel == handle ? run.newsSeen : panel->news;
        frameApplied.wait_until(
            lock, end, [&] { return loopEnded || !panels.count(handle) || panel->news != seen; });
    }
    if (!panels.count(handle) || loopEnded)
        return PANEL_ERR_GONE;
    run.newsPanel = handle;
    run.newsSeen = panel->news;
    return 0;
}

extern "C" int WakePanelPass(int handle)
{
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    {
        std::lock_guard lock(engineLock);
        const std::shared_ptr<Panel> panel = findPanel(handle);
        if (!panel)
            return missingPanel(handle);
        ++panel->news;
    }
    frameApplied.notify_all();
    return 0;
}

// ---- Bringing the GUI up and down ------------------------------------------------------

extern "C" int EngineInit(void *module, int, int)
{
    if (engineUp)
        return 1;
    instance = module != nullptr ? static_cast<HINSTANCE>(module) : GetModuleHandleW(nullptr);
    // The process is DPI-aware through its manifest; a host without one (a test) asks here.
    using SetContext = BOOL(WINAPI *)(HANDLE);
    if (auto set = reinterpret_cast<SetContext>(reinterpret_cast<void *>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext"))))
        set(reinterpret_cast<HANDLE>(-4)); // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    INITCOMMONCONTROLSEX controls{sizeof controls,
                                  ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS | ICC_BAR_CLASSES};
    if (!InitCommonControlsEx(&controls)) {
        std::fprintf(stderr, "%s: cannot bring the GUI up: the common controls do not start\n",
                     EngineProgramName());
        return 0;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    registerClasses();
    engineWindow = CreateWindowExW(0, ENGINE_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   instance, nullptr);
    if (engineWindow == nullptr) {
        std::fprintf(stderr, "%s: cannot bring the GUI up: no window (error %lu)\n",
                     EngineProgramName(), static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    guiThread = GetCurrentThreadId();
    engineUp = true;
    WatchForEndingFromOutside(engineWindow, WM_ENGINE_END);
    return 1;
}

extern "C" void EngineClose(void)
{
    if (!engineUp)
        return;
    std::vector<int> left;
    {
        std::lock_guard lock(engineLock);
        for (auto &[handle, panel] : panels)
            left.push_back(handle);
        loopEnded = true;
    }
    frameApplied.notify_all();
    for (int handle : left)
        DiscardPanel(handle);
    StopWatchingForEnding();
    DestroyWindow(engineWindow);
    engineWindow = nullptr;
    engineUp = false;
}

// The common dialog's Save As, modal over the active panel.
extern "C" int PanelSaveFileDialog(const char *title, const char *suggested, char *path, int size)
{
    if (!engineUp)
        return PANEL_ERR_NO_GUI;
    // On the GUI thread only: a dialog elsewhere would not be modal over the panels.
    if (path == nullptr || size <= 0 || !onGuiThread())
        return PANEL_ERR_BAD_ATTR;
    HWND owner = GetActiveWindow();
    std::wstring file(32768, L'\0'); // the longest path Windows takes
    if (suggested != nullptr)
        Wide(suggested).copy(file.data(), file.size() - 1);
    const std::wstring caption = Wide(title != nullptr ? title : "");
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = L"CSV files (*.csv)\0*.csv\0All files (*.*)\0*.*\0";
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = DWORD(file.size());
    ofn.lpstrTitle = caption.empty() ? nullptr : caption.c_str();
    ofn.lpstrDefExt = L"csv";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
    if (!GetSaveFileNameW(&ofn)) {
        const DWORD error = CommDlgExtendedError();
        if (error != 0)
            std::fprintf(stderr, "%s: the file dialog failed (error 0x%lx)\n", EngineProgramName(),
                         static_cast<unsigned long>(error));
        return error != 0 ? PANEL_ERR_BAD_ATTR : 0;
    }
    const std::string chosen = Utf8(file.c_str());
    if (chosen.size() >= size_t(size)) {
        std::fprintf(stderr, "%s: the file name chosen is too long (%zu bytes; at most %d)\n",
                     EngineProgramName(), chosen.size(), size - 1);
        return PANEL_ERR_BAD_ATTR;
    }
    std::memcpy(path, chosen.c_str(), chosen.size() + 1);
    return 1;
}
