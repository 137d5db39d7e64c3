// Child processes' figures under the Qt back end's event loop (offscreen): how soon the
// first output of a child reaches the GUI thread, how fast a child's output is handed
// over, and the GUI thread's longest stall meanwhile (between two turns of a 1 ms later
// call), beside the same stall with no child. Standard output: "name value unit" lines.
//   quorel-bench-process [CHILD]   (CHILD: the tests' process_child, built beside it)
#include "panel.h"
#include "process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Turns of the GUI thread: the longest gap between two runs of a 1 ms later call.
struct Ticker {
    Clock::time_point last;
    double longestMs = 0;
    bool running = false;
};

void tick(void *data)
{
    auto *t = static_cast<Ticker *>(data);
    const auto now = Clock::now();
    t->longestMs =
        std::max(t->longestMs, std::chrono::duration<double, std::milli>(now - t->last).count());
    t->last = now;
    if (t->running)
        PanelCallLater(1, tick, t);
}

struct Run {
    Clock::time_point started;
    double firstOutputMs = -1;
    long long bytes = 0;
    int status = 0;
    bool ended = false;
    int handle = 0;
    bool cancelAtFirst = false;
};

void onOutput(void *data, const char *, int count)
{
    auto *r = static_cast<Run *>(data);
    if (r->firstOutputMs < 0) {
        r->firstOutputMs = msSince(r->started);
        if (r->cancelAtFirst)
            ProcessCancel(r->handle);
    }
    r->bytes += count;
}

void onEnd(void *data, int status)
{
    auto *r = static_cast<Run *>(data);
    r->status = status;
    r->ended = true;
    QuitUserInterface(0);
}

void stopTicker(void *data)
{
    static_cast<Ticker *>(data)->running = false;
    QuitUserInterface(0);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::string child = argc > 1 ? argv[1] : QUOREL_PROCESS_CHILD;
    if (EngineInit(nullptr, 0, 0) != 1)
        return 1;

    // The first output: a child that writes a few bytes and sleeps, cancelled then.
    std::vector<double> first;
    for (int i = 0; i < 21; ++i) {
        Run run;
        run.cancelAtFirst = true;
        const char *args[] = {child.c_str(), "partial", "Writing |", nullptr};
        run.started = Clock::now();
        run.handle = ProcessStart(args, onOutput, onEnd, &run);
        if (run.handle <= 0)
            return 1;
        RunUserInterface();
        first.push_back(run.firstOutputMs);
    }
    std::printf("process_first_output_ms %.2f ms\n", median(first));

    // The GUI thread's turns with nothing else to do, for 1 s.
    Ticker idle{Clock::now(), 0, true};
    PanelCallLater(1, tick, &idle);
    PanelCallLater(1000, stopTicker, &idle);
    RunUserInterface();
    std::printf("process_gui_stall_idle_max_ms %.2f ms\n", idle.longestMs);

    // 64 MB handed over, the ticker running.
    constexpr long long BYTES = 64LL << 20;
    const std::string count = std::to_string(BYTES);
    Run bulk;
    Ticker busy{Clock::now(), 0, true};
    const char *args[] = {child.c_str(), "bulk", count.c_str(), nullptr};
    bulk.started = Clock::now();
    bulk.handle = ProcessStart(args, onOutput, onEnd, &bulk);
    PanelCallLater(1, tick, &busy);
    RunUserInterface();
    busy.running = false;
    const double seconds = msSince(bulk.started) / 1000;
    if (bulk.bytes != BYTES || bulk.status != 0) {
        std::fprintf(stderr, "quorel-bench-process: %lld of %lld bytes, status %d\n", bulk.bytes,
                     BYTES, bulk.status);
        return 1;
    }
    std::printf("process_handover_mb_s %.1f MB/s\n", BYTES / 1048576.0 / seconds);
    std::printf("process_gui_stall_max_ms %.2f ms\n", busy.longestMs);
    EngineClose();
    return 0;
}
