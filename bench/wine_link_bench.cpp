// Device-link figures of the Windows build under Wine: the real poller
// (SerialReadFunction on a thread of its own) and the real UnoWrite, through the Win32
// serial back end, to uno-sim on the Linux side (tests/wine/wine_board.h). As in
// bench/link_bench.cpp, uno-sim's time-stamped frame log says when each byte reached
// the board; its clock is Linux's CLOCK_MONOTONIC, which this program gets from Wine's
// performance counter and the offset the board's launcher measured.
//
//   wine_poll_rate_ratio            status requests reaching the board per second over
//                                   N s, uno-sim paced at 9600 baud, over the line's 160/s
//   wine_host_us_per_transaction    N s over the count of status requests, unpaced uno-sim
//   wine_command_excess_latency_*   UnoWrite call to the command's last byte at the
//                                   board, minus its own wire time, while polling
//
// Usage (under tests/wine/wine-run): wine_link_bench [--seconds N] [--commands N]
// Figures go to standard output, one "name value unit" a line; the rest to standard error.
#include "Uno.h"
#include "serial.h"
#include "wine_board.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double BYTE_TIME_MS = 10.0 / 9.6;     // one byte at 9600 baud 8N1
constexpr double LINE_LIMIT_PER_SECOND = 160.0; // 6 bytes per status transaction
constexpr int PORT = 7;
constexpr double WARM_UP_MS = 300;
constexpr double TRANSACTION_MS = 6.354167;
constexpr double COMMAND_SPACING_MS = 20;

FILE *figures = stdout;

void Figure(const char *name, double value, const char *unit)
{
    std::fprintf(figures, "%s %.6g %s\n", name, value, unit);
    std::fflush(figures);
}

[[noreturn]] void Fail(const std::string &what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// Wine's performance counter, in ms.
double CounterMs()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1e3 / double(frequency.QuadPart);
}

void SleepMs(double ms)
{
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

class Link {
public:
    explicit Link(const SimBoard &board)
    {
        std::snprintf(dev_.deviceName, sizeof dev_.deviceName, "%s", board.Device().c_str());
        dev_.port = PORT;
        poller_ = std::thread([this] { SerialReadFunction(&dev_); });
        if (UnoConnect(&dev_) != 0)
            Fail("the link did not open " + board.Device());
        UnoAwaitFirstReply(&dev_);
    }
    ~Link()
    {
        UnoStopStreaming(&dev_);
        UnoSetQuit(&dev_);
        poller_.join();
        UnoDisconnect(&dev_);
    }
    UnoDevice *Device() { return &dev_; }

private:
    UnoDevice dev_{};
    std::thread poller_;
};

// Status requests per second at the board over `seconds`.
double PollRate(SimBoard &board, int seconds)
{
    const double offset = board.ClockOffsetMs();
    Link link(board);
    SleepMs(WARM_UP_MS);
    double from = CounterMs() + offset;
    SleepMs(seconds * 1e3);
    double to = CounterMs() + offset;
    SleepMs(50);
    long count = 0;
    for (const SimBoard::Frame &f : board.Frames())
        count += f.text == "S" && f.ms >= from && f.ms < to;
    if (count == 0)
        Fail("no status request reached the board in " + std::to_string(seconds) + " s");
    return double(count) * 1e3 / (to - from);
}

std::vector<double> CommandLatencies(SimBoard &board, int count)
{
    const double offset = board.ClockOffsetMs();
    std::vector<double> calls;
    {
        Link link(board);
        SleepMs(WARM_UP_MS);
        std::mt19937 random(12345);
        std::uniform_real_distribution<double> phase(0, 2 * TRANSACTION_MS);
        for (int i = 0; i < count; ++i) {
            SleepMs(COMMAND_SPACING_MS + phase(random));
            const char command[2] = {char(UNO_CMD_PWM), char(i & 0xff)};
            calls.push_back(CounterMs() + offset);
            UnoWrite(link.Device(), command, 2);
        }
        SleepMs(50);
    }
    std::vector<double> excess;
    size_t next = 0;
    for (const SimBoard::Frame &f : board.Frames()) {
        if (f.text.size() != 4 || f.text[0] != 'A' || f.ms < calls.front() - 1)
            continue;
        if (next == calls.size())
            break;
        unsigned value = unsigned(std::strtoul(f.text.c_str() + 2, nullptr, 16));
        if (value != (next & 0xff))
            Fail("command " + std::to_string(next) + " reached the board as \"" + f.text + "\"");
        excess.push_back(f.ms - calls[next] - 2 * BYTE_TIME_MS);
        ++next;
    }
    if (next != calls.size())
        Fail(std::to_string(calls.size() - next) + " commands never reached the board");
    return excess;
}

double Percentile(std::vector<double> samples, double share)
{
    std::sort(samples.begin(), samples.end());
    size_t rank = size_t(share * double(samples.size()) + 0.999999);
    return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = 5, commands = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (arg == "--commands")
            commands = std::atoi(argv[i + 1]);
    }
    // The link's log lines are not figures: they go to standard error.
    std::fflush(stdout);
    figures = _fdopen(_dup(1), "w");
    _dup2(2, 1);
    {
        SimBoard paced({"--no-reset"});
        double perSecond = PollRate(paced, seconds);
        Figure("wine_poll_rate", perSecond, "/s");
        Figure("wine_poll_rate_ratio", perSecond / LINE_LIMIT_PER_SECOND, "ratio");
    }
    {
        SimBoard paced({"--no-reset"});
        std::vector<double> excess = CommandLatencies(paced, commands);
        Figure("wine_command_excess_latency_p50_ms", Percentile(excess, 0.50), "ms");
        Figure("wine_command_excess_latency_p99_ms", Percentile(excess, 0.99), "ms");
        Figure("wine_command_excess_latency_max_ms", Percentile(excess, 1.0), "ms");
    }
    {
        SimBoard unpaced({"--no-reset", "--no-pace"});
        double perSecond = PollRate(unpaced, seconds);
        Figure("wine_host_us_per_transaction", 1e6 / perSecond, "us");
    }
    return 0;
}
