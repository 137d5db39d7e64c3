// The display frame: what worker threads write is kept, per control and per thing
// written, and the GUI thread shows what changed at most once per display frame. A
// worker that ends its passes with EndPanelPass has each pass shown whole.
#include "panel_core.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

namespace engine {

std::condition_variable frameApplied;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long long FRAME_NS = 16'666'667; // 60 Hz
// The first write after a quiet spell from a worker that does not end its passes shows
// this much later, so that the worker has written the rest of its run by then (a run
// of writes takes microseconds). A pass that has ended is whole already: it shows at
// once. Either way at most one frame runs in each display frame's time.
constexpr long long SETTLE_NS = 1'000'000;

// The last frame that showed a control's change, and the last of any kind (one may
// carry only a chart's points). GUI thread. The first change after a quiet spell of the
// controls shows SETTLE_NS later even while a chart keeps frames running: so a chart
// costs the other controls' changes no latency.
Clock::time_point lastFrame, lastAnyFrame;
Clock::time_point timerDue;       // GUI thread: when the frame timer fires, while it is set
bool timerSet = false;            // GUI thread
bool frameScheduled = false;      // a wake-up is on its way to the GUI; guarded by engineLock
bool controlsPending = false;     // a control's change waits for the frame; guarded by engineLock
unsigned long long framesRun = 0; // guarded by engineLock
unsigned long long lastPass = 0;  // the newest pass number handed out; guarded by engineLock
// The next frame carries a write made outside a pass; guarded by engineLock.
bool frameSettles = false;

// ---- Waiting out a frame ------------------------------------------------------------------

// Bumped by releaseWaiters (and by WakePanelPass for a worker asleep): a worker that
// waits out a frame with nothing to show sleeps on this word alone. On Linux that is one
// system call a frame, like a plain timed sleep (a wait on frameApplied would take a
// second one: the mutex it locks again is left marked as contended, so its unlock wakes
// the kernel); elsewhere a condition variable of its own.
std::atomic<uint32_t> waitersReleased{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

#ifdef __linux__
// Sleeps until `until` (steady clock, which is CLOCK_MONOTONIC), or until
// waitersReleased is no longer `seen`.
void sleepUnlessReleased(Clock::time_point until, uint32_t seen)
{
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    auto *word = reinterpret_cast<uint32_t *>(&waitersReleased);
    while (waitersReleased.load() == seen && Clock::now() < until) {
        // Absolute time-out on CLOCK_MONOTONIC (FUTEX_WAIT_BITSET without
        // FUTEX_CLOCK_REALTIME); returns on a wake, a changed word, a signal or the time.
        if (syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr,
                    FUTEX_BITSET_MATCH_ANY) != 0 &&
            errno == ETIMEDOUT)
            return;
    }
}

// Wakes every sleeper after a bump of the word.
void wakeSleepers()
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&waitersReleased), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}
#else
std::mutex sleepLock;
std::condition_variable sleepers;

void sleepUnlessReleased(Clock::time_point until, uint32_t seen)
{
    std::unique_lock lock(sleepLock);
    sleepers.wait_until(lock, until, [seen] { return waitersReleased.load() != seen; });
}

void wakeSleepers()
{
    // Through the lock: a sleeper that has just read the word is waiting by now.
    {
        std::lock_guard lock(sleepLock);
    }
    sleepers.notify_all();
}
#endif

// Display frames fall on multiples of FRAME_NS of the steady clock.
Clock::time_point nextFrameStart(Clock::time_point now)
{
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return Clock::time_point(std::chrono::nanoseconds((ns / FRAME_NS + 1) * FRAME_NS));
}

// Has the next frame run (for a worker's chart points). engineLock held.
void wakeFrame()
{
    if (!frameScheduled) {
        frameScheduled = true;
        clockHooks().wakeGui();
    }
}

// Hands a field's new value to the next frame; `whole`: it comes with an ended pass.
// engineLock held.
void showNextFrame(ControlBase &c, int field, int value, bool whole)
{
    if (!whole)
        frameSettles = true;
    c.shown[field] = value;
    c.pending[field] = true;
    if (!controlsPending) {
        // A frame asked for by a chart may be due later than this change's.
        controlsPending = true;
        frameScheduled = true;
        clockHooks().wakeGui();
    }
}

// ---- Passes a worker ends with EndPanelPass --------------------------------------------

// A worker's own state, one of each per thread. On Windows it is made on the thread's
// first use and never destroyed: MinGW's thread_local objects are destroyed at a thread's
// end by one pthread key's destructor and their storage freed by another's, in no set
// order, so a worker that wrote to a panel and then ended could crash in the destructor
// of memory already freed. What is left behind is a few bytes per ended worker.
template <class T> T &perThread()
{
#ifdef _WIN32
    static thread_local T *state = nullptr;
    if (state == nullptr)
        state = new T();
    return *state;
#else
    static thread_local T state;
    return state;
#endif
}

// A worker's passes on one panel, from its first EndPanelPass on that panel. Its writes
// to the panel are then kept out of the frames until the pass they belong to ends.
struct OpenPass {
    int handle;
    unsigned long long number;  // marks the fields this pass wrote (ControlBase::openPass)
    Clock::time_point frameEnd; // end of the frame the pass began in
    // What the pass wrote, as control id and field, in order; a field may come twice.
    std::vector<std::pair<int, int>> written;
    unsigned long long newsSeen = 0; // the panel's news when the pass began
};
// Workers asleep in EndPanelPass until their frame ends; guarded by engineLock.
int passSleepers = 0;
using OpenPasses = std::vector<OpenPass>;

OpenPass *openPassOn(int handle)
{
    for (OpenPass &p : perThread<OpenPasses>())
        if (p.handle == handle)
            return &p;
    return nullptr;
}

void forgetPassOn(int handle)
{
    std::erase_if(perThread<OpenPasses>(),
                  [handle](const OpenPass &p) { return p.handle == handle; });
}

// Hands every field the pass wrote, and no other write has replaced since, to the next
// frame in one step under the lock: a frame takes all of them or none. True if any of
// them changes what the panel shows. engineLock held.
bool closePass(PanelBase &panel, OpenPass &pass)
{
    bool changed = false;
    for (const auto &[id, f] : pass.written) {
        const auto found = panel.table.find(id);
        if (found == panel.table.end())
            continue;
        ControlBase &c = *found->second;
        if (c.openPass[f] != pass.number)
            continue; // written again since, or met twice in the list
        c.openPass[f] = 0;
        const int value = fieldValue(c, f);
        // Rewriting what the control shows needs no GUI work: a worker that repaints
        // an unchanged panel costs the GUI thread nothing.
        if (value != c.shown[f]) {
            showNextFrame(c, f, value, true);
            changed = true;
        }
    }
    pass.written.clear();
    return changed;
}

// ---- Writes of a worker that does not end its passes -----------------------------------

// Each such write is shown on its own at the next frame. What follows only paces the
// worker: a worker that rewrites controls in a loop must neither spin nor outrun the
// frames. Its run is what it has written since it last waited; a write to something the
// run already holds waits first (for the GUI thread to show that thing's last change if
// it has not yet, else for the frame the run began in to end), so such a loop makes one
// round per frame.
struct WriteRun {
    struct Target {
        int handle, id, field;
        bool operator==(const Target &) const = default;
    };
    std::vector<Target> written;
    Clock::time_point frameEnd; // end of the frame the run began in
};

// Waits, if the pacing says so, until the write may be made; the control, or nullptr
// with the error in *err. engineLock held through `lock`.
ControlBase *paceWrite(std::unique_lock<std::mutex> &lock, int handle, int id, int field, int value,
                       int *err)
{
    for (bool waited = false;; waited = true) {
        ControlBase *c = writableControl(handle, id, field, value, err);
        if (c == nullptr)
            return nullptr;
        const WriteRun::Target target{handle, id, field};
        WriteRun &run = perThread<WriteRun>();
        const bool inRun =
            std::find(run.written.begin(), run.written.end(), target) != run.written.end();
        if (!inRun && !waited) {
            run.written.push_back(target);
            return c;
        }
        // A change is news: it does not wait for the frame to end (the caller read its
        // value before the call, and waiting would show it a frame late).
        const bool unshown = c->pending[field];
        const auto now = Clock::now();
        if (!unshown &&
            (run.frameEnd <= now || normalizedValue(*c, field, value) != c->shown[field])) {
            run.written.assign(1, target);
            run.frameEnd = nextFrameStart(now);
            return c;
        }
        if (loopEnded) {
            *err = PANEL_ERR_GONE;
            return nullptr;
        }
        if (unshown)
            frameApplied.wait(lock);
        else
            frameApplied.wait_until(lock, run.frameEnd);
    }
}

// One display frame: show what worker threads have handed to it since the last one, and
// release the workers waiting for it.
void runFrame()
{
    struct Work {
        std::shared_ptr<PanelBase> panel;
        ControlBase *control;
        int field;
        int value;
    };
    static std::vector<Work> work;
    work.clear();
    struct ChartWork {
        std::shared_ptr<PanelBase> panel;
        int id;
        std::vector<PanelChartPoint> points;
    };
    static std::vector<ChartWork> charts;
    size_t chartCount = 0;
    timerSet = false;
    {
        std::lock_guard lock(engineLock);
        // Only showNextFrame marks a field pending, and it sets controlsPending: a frame
        // that carries a chart's points alone looks at no control's fields.
        if (controlsPending)
            for (auto &[handle, panel] : panelTable())
                for (auto &[id, c] : panel->table)
                    for (int f = 0; f < FIELD_COUNT; ++f)
                        if (c->pending[f]) {
                            c->pending[f] = false;
                            work.push_back({panel, c, f, c->shown[f]});
                        }
        for (auto &[handle, panel] : panelTable())
            for (auto &[id, c] : panel->table)
                if (!c->chartIn.pending.empty()) {
                    if (charts.size() == chartCount)
                        charts.emplace_back();
                    ChartWork &cw = charts[chartCount++];
                    cw.panel = panel;
                    cw.id = id;
                    c->chartInFlight = true;
                    // Swapped, so both buffers keep their memory from frame to frame.
                    cw.points.clear();
                    cw.points.swap(c->chartIn.pending);
                }
        frameScheduled = false;
        controlsPending = false;
        frameSettles = false;
        ++framesRun;
    }
    lastAnyFrame = Clock::now();
    if (!work.empty())
        lastFrame = lastAnyFrame;
    frameApplied.notify_all();
    // A panel discarded meanwhile is out of the table; its records live while the work
    // holds it, and the back end skips what is gone of its widgets or windows.
    const PanelShow &hooks = showHooks();
    for (const Work &w : work)
        hooks.applyField(*w.panel, *w.control, w.field, w.value);
    // Painted now rather than at the next idle moment: a reading is on screen as soon as
    // the frame that carries it has run.
    for (Work &w : work) {
        hooks.paint(*w.panel, *w.control);
        w.panel.reset();
    }
    for (size_t i = 0; i < chartCount; ++i) {
        ChartWork &cw = charts[i];
        if (auto it = cw.panel->table.find(cw.id); it != cw.panel->table.end())
            hooks.appendChart(*cw.panel, *it->second, cw.points.data(), int(cw.points.size()));
    }
    if (chartCount > 0) {
        std::lock_guard lock(engineLock);
        for (size_t i = 0; i < chartCount; ++i) {
            if (auto it = charts[i].panel->table.find(charts[i].id);
                it != charts[i].panel->table.end())
                it->second->chartInFlight = false;
            charts[i].panel.reset();
        }
    }
}

} // namespace

void releaseWaiters()
{
    waitersReleased.fetch_add(1);
    wakeSleepers();
    frameApplied.notify_all();
}

// Runs the next frame in the first display frame after the last one's, once the
// writes that asked for it have settled: at once for ended passes (GUI thread).
void scheduleFrame()
{
    bool controls, settles;
    {
        std::lock_guard lock(engineLock);
        controls = controlsPending;
        settles = frameSettles;
    }
    const auto now = Clock::now();
    const auto due = std::max(nextFrameStart(controls ? lastFrame : lastAnyFrame),
                              now + std::chrono::nanoseconds(settles ? SETTLE_NS : 0));
    if (due <= now) {
        if (timerSet)
            clockHooks().stopFrameTimer();
        runFrame();
        return;
    }
    if (timerSet && timerDue <= due)
        return; // a frame is due sooner already
    timerSet = true;
    timerDue = due;
    clockHooks().startFrameTimer(
        int(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
}

void frameTimerFired()
{
    runFrame();
}

void keepChartPoints(ControlBase &c, const PanelChartPoint *points, int count,
                     std::unique_lock<std::mutex> &lock)
{
    // Points the frame has yet to hand over go first: after them these wait too.
    const PanelShow &hooks = showHooks();
    if (c.chartIn.pending.empty() && !c.chartInFlight && hooks.takeChartOnWorker != nullptr) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        if (hooks.takeChartOnWorker(c, points, count, ns / FRAME_NS, lock))
            return;
    }
    c.chartIn.hold(points, count);
    wakeFrame();
}

int keepWrite(int handle, int id, int field, int value)
{
    std::unique_lock lock(engineLock);
    int err = 0;
    if (OpenPass *pass = openPassOn(handle)) {
        // Inside a pass nothing waits: the write is the newest value at once (for
        // GetCtrlVal), and the frame gets it when the pass ends.
        ControlBase *c = writableControl(handle, id, field, value, &err);
        if (c == nullptr)
            return err;
        storeField(*c, field, value);
        c->openPass[field] = pass->number;
        pass->written.emplace_back(id, field);
        return 0;
    }
    ControlBase *c = paceWrite(lock, handle, id, field, value, &err);
    if (c == nullptr)
        return err;
    storeField(*c, field, value);
    c->openPass[field] = 0; // the newest write: a pass that wrote this before no longer shows it
    const int stored = fieldValue(*c, field);
    if (stored != c->shown[field])
        showNextFrame(*c, field, stored, false);
    return 0;
}

} // namespace engine

using namespace engine;

// Ends the pass, then waits: for the frame that shows it if it changed anything, else
// until the end of the frame it began in or news (WakePanelPass), so that a worker
// rewriting a panel in a loop makes one pass per frame, reads its next values right
// after a frame, and reads news at once.
extern "C" int EndPanelPass(int handle)
{
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    std::unique_lock lock(engineLock);
    const std::shared_ptr<PanelBase> panel = findPanel(handle);
    if (!panel) {
        forgetPassOn(handle);
        return missingPanel(handle);
    }
    if (onGuiThread())
        return 0;
    OpenPass *pass = openPassOn(handle);
    if (pass == nullptr) {
        // The worker's first pass on this panel: its writes were shown as they came.
        OpenPasses &passes = perThread<OpenPasses>();
        passes.push_back({handle, 0, nextFrameStart(Clock::now()), {}, panel->news});
        pass = &passes.back();
    }
    const bool changed = pass->number != 0 && closePass(*panel, *pass);
    pass->number = ++lastPass;
    const auto until = pass->frameEnd;
    const unsigned long long frame = framesRun;
    auto released = [&] { return panel->discarded || loopEnded; };
    if (changed) {
        frameApplied.wait(lock, [&] { return framesRun != frame || released(); });
    } else {
        // News that came since the pass began, or comes meanwhile, ends the wait.
        const unsigned long long newsSeen = pass->newsSeen;
        while (panel->news == newsSeen && !released() && Clock::now() < until) {
            const uint32_t seen = waitersReleased.load();
            ++passSleepers;
            lock.unlock();
            sleepUnlessReleased(until, seen);
            lock.lock();
            --passSleepers;
        }
    }
    if (released()) {
        forgetPassOn(handle);
        return PANEL_ERR_GONE;
    }
    pass = openPassOn(handle);
    pass->frameEnd = nextFrameStart(Clock::now());
    pass->newsSeen = panel->news;
    return 0;
}

extern "C" int WakePanelPass(int handle)
{
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    bool sleeping;
    {
        std::lock_guard lock(engineLock);
        const std::shared_ptr<PanelBase> panel = findPanel(handle);
        if (!panel)
            return missingPanel(handle);
        ++panel->news;
        // Bumped under the lock: a worker that found no news has read the word by now.
        sleeping = passSleepers > 0;
        if (sleeping)
            waitersReleased.fetch_add(1);
    }
    if (sleeping)
        wakeSleepers();
    return 0;
}
