// The display frame: writes from worker threads are kept, per control and per thing
// written, and the GUI thread shows what changed at most once per display frame.
#include "state.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qtpanel {

std::condition_variable frameApplied;
bool frameScheduled = false;

namespace {

constexpr long long FRAME_NS = 16'666'667; // 60 Hz
// A worker refreshes a panel with a run of writes (a refresh pass sets the five key
// lights one after another); a frame that starts with the first of them would show
// half the pass. So the first change after a quiet spell shows this much later, by
// which time the pass is over: a pass takes microseconds.
constexpr long long SETTLE_NS = 1'000'000;

std::chrono::steady_clock::time_point lastFrame; // GUI thread

} // namespace

// One display frame: show what worker threads have changed since the last one, and
// release the writers waiting for it. A change after a quiet spell shows SETTLE_NS later;
// later ones follow at most one frame apart.
void runFrame()
{
    struct Work {
        QPointer<QWidget> widget;
        Kind kind;
        int field;
        int value;
    };
    static std::vector<Work> work;
    work.clear();
    {
        std::lock_guard lock(engineLock);
        for (auto &[handle, panel] : panels)
            for (auto &[id, c] : panel->controls)
                for (int f = 0; f < FIELD_COUNT; ++f)
                    if (c.pending[f]) {
                        c.pending[f] = false;
                        work.push_back({c.widget, c.kind, f, fieldValue(c, f)});
                    }
        frameScheduled = false;
    }
    lastFrame = std::chrono::steady_clock::now();
    frameApplied.notify_all();
    for (const Work &w : work) {
        applyField(w.kind, w.widget.data(), w.field, w.value);
        // Paint now rather than at Qt's next update request: a reading is on screen
        // as soon as the frame that carries it has run.
        if (w.widget)
            w.widget->repaint();
    }
}

// Runs the next frame once a frame's time has passed since the last one, and the
// writes that asked for it have settled (GUI thread).
void scheduleFrame()
{
    const auto now = std::chrono::steady_clock::now();
    const auto due = std::max(lastFrame + std::chrono::nanoseconds(FRAME_NS),
                              now + std::chrono::nanoseconds(SETTLE_NS));
    if (!frameTimer->isActive())
        frameTimer->start(int(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
}

namespace {

using Clock = std::chrono::steady_clock;

// Display frames fall on multiples of FRAME_NS of the steady clock.
Clock::time_point nextFrameStart(Clock::time_point now)
{
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return Clock::time_point(std::chrono::nanoseconds((ns / FRAME_NS + 1) * FRAME_NS));
}

// A worker's run of writes: what it has written since its run began. A worker that
// refreshes a panel writes each control once per pass, so a write to something the run
// already holds begins the next pass. Only there may a worker wait: a frame then never
// shows half a pass (two key lights lit, or none) because the worker sat in its middle.
struct WriteRun {
    struct Target {
        int handle, id, field;
        bool operator==(const Target &) const = default;
    };
    std::vector<Target> written;
    Clock::time_point frameEnd; // end of the frame the run began in
};
thread_local WriteRun writeRun;

} // namespace

int writeField(int handle, int id, int field, int value)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    const bool gui = onGuiThread();
    std::unique_lock lock(engineLock);
    Control *c = nullptr;
    for (bool waited = false;; waited = true) {
        int missing = 0;
        c = lookUpControl(handle, id, &missing);
        if (c == nullptr)
            return missing;
        if (int err = checkField(*c, field, value))
            return err;
        if (gui)
            break;
        const WriteRun::Target target{handle, id, field};
        WriteRun &run = writeRun;
        const bool inRun =
            std::find(run.written.begin(), run.written.end(), target) != run.written.end();
        // The rest of a pass never waits.
        if (!inRun && !waited) {
            run.written.push_back(target);
            break;
        }
        // A new pass waits: for the GUI thread to show this thing's last change if it
        // has not yet, else for the frame its last pass began in to end, so a worker
        // that rewrites the panel in a loop makes one pass per frame. A change is news:
        // it does not wait for the frame to end (the caller read its value before the
        // call, and waiting would show it a frame late).
        const bool unshown = c->pending[field];
        const auto now = Clock::now();
        if (!unshown &&
            (run.frameEnd <= now || normalizedValue(*c, field, value) != c->shown[field])) {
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
    storeField(*c, field, value);
    const int stored = fieldValue(*c, field);
    if (gui) {
        // A write on the GUI thread is the newest: it replaces one a worker left.
        const bool superseded = c->pending[field];
        c->pending[field] = false;
        c->shown[field] = stored;
        QPointer<QWidget> w = c->widget;
        const Kind kind = c->kind;
        lock.unlock();
        if (superseded)
            frameApplied.notify_all();
        applyField(kind, w.data(), field, stored);
        return 0;
    }
    // Rewriting what the widget shows needs no GUI work: a worker that repaints an
    // unchanged panel costs the GUI thread nothing.
    if (stored == c->shown[field])
        return 0;
    c->shown[field] = stored;
    c->pending[field] = true;
    if (!frameScheduled) {
        frameScheduled = true;
        QMetaObject::invokeMethod(frameWake, "start", Qt::QueuedConnection);
    }
    return 0;
}

} // namespace qtpanel
