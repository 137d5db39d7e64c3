// Device-link figures, measured in-process: the real poller (SerialReadFunction on a
// thread of its own) and the real UnoWrite, through the real serial layer, to uno-sim
// on a pseudo-terminal. uno-sim's time-stamped frame log says when each byte reached
// the board; it stamps with CLOCK_MONOTONIC, the clock this program reads too.
//
//   poll_rate_ratio            status requests reaching the board per second over 10 s,
//                              uno-sim paced at 9600 baud, divided by the line's 160/s
//   host_us_per_transaction    10 s over the count of status requests, unpaced uno-sim
//   poller_cpu_pct, host_cpu_us_per_transaction
//                              the poller thread's CPU in those two runs
//   command_excess_latency_*   UnoWrite call to the command's last byte at the board,
//                              minus its own wire time, while polling at 9600 baud
//
// and, to tell the program from the machine it runs on, the same rig without the program:
//
//   rig_poll_rate_ratio_ceiling  poll_rate_ratio of a bare poller (raw termios, no engine)
//   rig_us_per_transaction_floor host_us_per_transaction of that bare poller
//   machine_wake_late_p50_us / _p99_us
//                                how late a thread wakes from a 1 ms timed sleep here
//   cpu_idle_floor_pct           CPU of a thread that only wakes 60 times a second
//   cpu_polling_floor_pct        that, plus the cheapest poller: one wake, one write and
//                                one read per transaction, 157 transactions a second
//   cpu_polling_checked_floor_pct  the same with the cheapest poller that checks its
//                                replies by their timing: a second wake-up a transaction,
//                                with a count of the input (FIONREAD)
//
// and, given --avr (uno-avr: the real firmware on a simulated ATmega328P, real time):
//
//   avr_poll_rate_ratio              poll_rate_ratio of the real poller against it
//   rig_avr_poll_rate_ratio_ceiling  the bare poller's against it
//   rig_avr_first_byte_min_ms / _p50_ms / _sooner_than_line
//                                    400 requests at every phase: the time to the
//                                    reply's first byte, and how many came sooner
//                                    than a 9600-baud line can bring one (2.08 ms)
//
// and behind a USB chip (uno-sim --usb 4, --usb-latency 16), each against the bare poller
// (the checking kind) behind the same chip, in turns A B A B, three pairs, the median of
// the pair ratios:
//
//   usb_poll_rate_ratio, usb16_poll_rate_ratio    the program's rate over the bare poller's
//   usb_poller_cpu_ratio, usb16_poller_cpu_ratio  the poller thread's CPU over the bare one's
//
// Usage: quorel-bench-link --sim PATH --dir DIR [--avr PATH] [--seconds N] [--commands N]
//                          [--only usb|floor] [--latency-ms N]
// Figures go to standard output, one "name value unit" a line; everything else
// (the link's own log lines included) to standard error.
#include "Uno.h"
#include "sim_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;
constexpr int64_t SECOND = 1'000'000'000;
constexpr double BYTE_TIME_MS = 10.0 / 9.6;     // one byte at 9600 baud 8N1
constexpr double LINE_LIMIT_PER_SECOND = 160.0; // 6 bytes per status transaction
constexpr int PORT = 7;                         // any COM number; QUOREL_COM7 names the pty
constexpr int64_t WARM_UP = 300 * NS_PER_MS;  // the first transactions after the open are left out
constexpr int64_t TRANSACTION_NS = 6'354'167; // S in, 0.1 ms to answer, 5 bytes out (uno-sim)
constexpr int64_t COMMAND_SPACING = 20 * NS_PER_MS;

FILE *figures = stdout;

void Figure(const char *name, double value, const char *unit)
{
    std::fprintf(figures, "%s %.6g %s\n", name, value, unit);
    std::fflush(figures);
}

// A connected link: the record, the poller on its thread, the port open on the sim.
class Link {
public:
    explicit Link(const std::string &tty)
    {
        setenv(("QUOREL_COM" + std::to_string(PORT)).c_str(), tty.c_str(), 1);
        dev_.port = PORT;
        poller_ = std::thread([this] {
            pollerTid_.store(static_cast<int>(gettid()));
            SerialReadFunction(&dev_);
        });
        if (UnoConnect(&dev_) != 0)
            BenchFail("the link did not open " + tty);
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
    // CPU time the poller's thread has used so far.
    int64_t PollerCpuNs() const
    {
        std::ifstream in("/proc/self/task/" + std::to_string(pollerTid_.load()) + "/schedstat");
        int64_t ns = 0;
        in >> ns;
        return ns;
    }

private:
    UnoDevice dev_{};
    std::atomic<int> pollerTid_{0};
    std::thread poller_;
};

// Status requests the board met in [from, to).
long CountRequests(const std::vector<SimLine> &log, int64_t from, int64_t to)
{
    long count = 0;
    for (const SimLine &l : log)
        if (l.text == "S" && l.at >= from && l.at < to)
            ++count;
    return count;
}

// Bytes that reached the board while a status reply was on the line: each breaks the
// link's rule, and would make a figure meaningless.
long CountCutIns(const std::vector<SimLine> &log)
{
    long count = 0;
    for (const SimLine &l : log)
        if (!l.text.empty() && l.text[0] == '!')
            ++count;
    return count;
}

void CheckLine(const std::vector<SimLine> &log, const char *run)
{
    if (long cut = CountCutIns(log); cut > 0)
        std::fprintf(stderr,
                     "bench: %s: %ld bytes reached the board while a reply was on the line\n", run,
                     cut);
}

struct PollFigures {
    double perSecond;     // status requests at the board
    double cpuPerRequest; // the poller thread's CPU per request, us
};

// Polls for `seconds`: the status requests per second, and what they cost the poller.
PollFigures PollRate(SimProcess &sim, int seconds)
{
    Link link(sim.Link());
    BenchSleepNs(WARM_UP);
    int64_t cpu = link.PollerCpuNs();
    int64_t from = BenchNow();
    BenchSleepNs(seconds * SECOND);
    int64_t to = BenchNow();
    cpu = link.PollerCpuNs() - cpu;
    BenchSleepNs(50 * NS_PER_MS); // the last lines of the window reach the log
    std::vector<SimLine> log = sim.ReadLog();
    CheckLine(log, "polling");
    long count = CountRequests(log, from, to);
    if (count == 0)
        BenchFail("no status request reached the board in " + std::to_string(seconds) + " s");
    return {static_cast<double>(count) * SECOND / static_cast<double>(to - from),
            static_cast<double>(cpu) / 1e3 / static_cast<double>(count)};
}

// Sends `count` PWM commands at random moments of the polling cycle; returns the excess
// latency of each in milliseconds.
std::vector<double> CommandLatencies(SimProcess &sim, int count)
{
    std::vector<int64_t> calls;
    {
        Link link(sim.Link());
        BenchSleepNs(WARM_UP);
        std::mt19937 random(12345);
        // Commands come one at a time, as a person's do: each well after the last has
        // reached the board (its wire time is 2 ms), at a random phase of the polling
        // cycle (the random part spans two transactions).
        std::uniform_int_distribution<int64_t> phase(0, 2 * TRANSACTION_NS);
        for (int i = 0; i < count; ++i) {
            BenchSleepNs(COMMAND_SPACING + phase(random));
            const char command[2] = {static_cast<char>(UNO_CMD_PWM), static_cast<char>(i & 0xff)};
            calls.push_back(BenchNow());
            UnoWrite(link.Device(), command, 2);
        }
        BenchSleepNs(50 * NS_PER_MS);
    }
    std::vector<SimLine> log = sim.ReadLog();
    CheckLine(log, "commands");
    std::vector<double> excess;
    size_t next = 0;
    for (const SimLine &l : log) {
        if (l.text.size() != 4 || l.text[0] != 'A' || l.at < calls.front())
            continue;
        if (next == calls.size())
            break;
        unsigned value = static_cast<unsigned>(std::strtoul(l.text.c_str() + 2, nullptr, 16));
        if (value != (next & 0xff))
            BenchFail("command " + std::to_string(next) + " reached the board as \"" + l.text +
                      "\"");
        excess.push_back(static_cast<double>(l.at - calls[next]) / NS_PER_MS - 2 * BYTE_TIME_MS);
        ++next;
    }
    if (next != calls.size())
        BenchFail(std::to_string(calls.size() - next) + " commands never reached the board");
    return excess;
}

// uno-avr starts its firmware when it starts, and the firmware answers once its setup
// (the LCD's) is done, about 60 ms on; it shows its banner then (the LCD's rows are
// logged blank at the start). A poller that asked
// sooner would meet a board in its setup and go on guard, and that is no figure of
// the steady link.
void AwaitFirmware(SimProcess &avr)
{
    for (int64_t until = BenchNow() + 5 * SECOND; BenchNow() < until; BenchSleepNs(10 * NS_PER_MS))
        for (const SimLine &l : avr.ReadLog())
            if (l.text.rfind("lcd1 ", 0) == 0 &&
                l.text.find_first_not_of(' ', 5) != std::string::npos)
                return;
    BenchFail("uno-avr's firmware did not show its banner within 5 s");
}

// ---- The rig without the program ---------------------------------------------------

// The simulator's line opened raw at 9600 baud, as the bare pollers use it, once the
// simulator has warmed up.
int OpenRawLine(SimProcess &sim)
{
    int fd = open(sim.Link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0)
        BenchFail("cannot open " + sim.Link() + ": " + std::strerror(errno));
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    BenchSleepNs(WARM_UP);
    return fd;
}

int64_t ThreadCpuNs();

// Writes 'S' and reads five bytes, over and over, for `seconds`: the simplest poller
// there is, so what it reaches is what the simulator, the pty and the kernel allow.
// `checked`: at the reply's first byte it also counts the input (FIONREAD), as the
// cheapest poller that judges its replies by their timing does; *cpuPct gets the CPU
// of the thread over the run, % of a core.
double BarePollRate(SimProcess &sim, int seconds, bool checked = false, double *cpuPct = nullptr)
{
    const int fd = OpenRawLine(sim);
    const int64_t cpu = ThreadCpuNs();
    int64_t from = BenchNow(), until = from + seconds * SECOND;
    while (BenchNow() < until) {
        tcflush(fd, TCIFLUSH);
        if (write(fd, "S", 1) != 1)
            BenchFail("the bare poller cannot write");
        char reply[5];
        int got = 0;
        while (got < 5) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30) <= 0)
                break;
            int waiting = 0;
            if (checked && got == 0 && ioctl(fd, FIONREAD, &waiting) != 0)
                BenchFail("the bare poller lost the line");
            ssize_t n = read(fd, reply + got, static_cast<size_t>(5 - got));
            if (n <= 0)
                BenchFail("the bare poller lost the line");
            got += static_cast<int>(n);
        }
    }
    int64_t to = BenchNow();
    if (cpuPct != nullptr)
        *cpuPct = 100.0 * static_cast<double>(ThreadCpuNs() - cpu) / static_cast<double>(to - from);
    close(fd);
    BenchSleepNs(50 * NS_PER_MS);
    long count = CountRequests(sim.ReadLog(), from, to);
    return static_cast<double>(count) * SECOND / static_cast<double>(to - from);
}

// The time from each of `count` status requests to its reply's first byte, in ms, with
// a random pause of up to 3 ms after each reply so that requests meet the board at
// every phase of its own timing. A 9600-baud line cannot bring a reply's first byte
// sooner than the request and that byte take on the wire, two byte times (2.08 ms).
std::vector<double> FirstByteTimes(SimProcess &sim, int count)
{
    const int fd = OpenRawLine(sim);
    std::mt19937 random(777);
    std::uniform_int_distribution<int64_t> pause(0, 3 * NS_PER_MS);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        tcflush(fd, TCIFLUSH);
        const int64_t sent = BenchNow();
        if (write(fd, "S", 1) != 1)
            BenchFail("the first-byte probe cannot write");
        char reply[5];
        int got = 0;
        while (got < 5) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30) <= 0)
                break;
            if (got == 0)
                times.push_back(static_cast<double>(BenchNow() - sent) / NS_PER_MS);
            ssize_t n = read(fd, reply + got, static_cast<size_t>(5 - got));
            if (n <= 0)
                BenchFail("the first-byte probe lost the line");
            got += static_cast<int>(n);
        }
        BenchSleepNs(pause(random));
    }
    close(fd);
    return times;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct TurnFigures {
    double rateRatio; // median over the pairs of program / bare poller, requests a second
    double cpuRatio;  // median of the poller thread's CPU / the checking bare poller's
    double rate, bareRate, cpuPct, bareCpuPct; // means, for the record
};

// The real poller and the bare one (the checking kind) behind the same simulator options,
// in turns, A B A B, `pairs` pairs: each pair's ratios, and their medians. Turns cancel
// the drift of a shared machine that two runs minutes apart do not.
TurnFigures InTurns(const std::string &simPath, const std::string &dir, const std::string &name,
                    const std::vector<std::string> &options, int pairs, int seconds,
                    bool avr = false)
{
    std::vector<double> rates, cpus;
    TurnFigures t{};
    for (int pair = 0; pair < pairs; ++pair) {
        PollFigures a{};
        {
            SimProcess sim(simPath, dir, name + "-program", options);
            if (avr)
                AwaitFirmware(sim);
            a = PollRate(sim, seconds);
        }
        double bareCpu = 0;
        double bare = 0;
        {
            SimProcess sim(simPath, dir, name + "-bare", options);
            if (avr)
                AwaitFirmware(sim);
            bare = BarePollRate(sim, seconds, true, &bareCpu);
        }
        const double cpu = a.cpuPerRequest * a.perSecond / 1e4;
        std::fprintf(stderr,
                     "bench: %s, pair %d: program %.1f/s, CPU %.3f %%; bare poller %.1f/s, CPU "
                     "%.3f %%\n",
                     name.c_str(), pair + 1, a.perSecond, cpu, bare, bareCpu);
        rates.push_back(a.perSecond / bare);
        cpus.push_back(cpu / bareCpu);
        t.rate += a.perSecond / pairs;
        t.bareRate += bare / pairs;
        t.cpuPct += cpu / pairs;
        t.bareCpuPct += bareCpu / pairs;
    }
    t.rateRatio = Median(rates);
    t.cpuRatio = Median(cpus);
    return t;
}

// Lateness of 3000 timed sleeps of 1 ms, in us (the thread keeps the default slack).
std::vector<double> WakeLateness()
{
    std::vector<double> late;
    for (int i = 0; i < 3000; ++i) {
        int64_t want = BenchNow() + 1 * NS_PER_MS;
        timespec ts{static_cast<time_t>(want / SECOND), static_cast<long>(want % SECOND)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        late.push_back(static_cast<double>(BenchNow() - want) / 1e3);
    }
    return late;
}

int64_t ThreadCpuNs()
{
    std::ifstream in("/proc/thread-self/schedstat");
    int64_t ns = 0;
    in >> ns;
    return ns;
}

// The accounted CPU that waking alone costs here: a thread woken 60 times a second
// (the display refresh's pace) and the cheapest possible poller beside it, on a pty
// whose other side another thread answers.
void WakeFloor(double &idlePct, double &pollingPct, double &checkedPct)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        BenchFail("no pseudo-terminal for the wake floor");
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::atomic<bool> done{false};
    std::thread answer([&] {
        char b[16];
        while (!done.load()) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && read(master, b, sizeof b) > 0 &&
                write(master, "12345", 5) != 5)
                break;
        }
    });
    const int seconds = 5;
    int64_t frameNs = 0;
    std::thread frames([&] {
        int64_t start = ThreadCpuNs(), next = BenchNow();
        for (int i = 0; i < 60 * seconds; ++i) {
            next += 16'666'667;
            timespec ts{static_cast<time_t>(next / SECOND), static_cast<long>(next % SECOND)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
        frameNs = ThreadCpuNs() - start;
    });
    // The poller: `looks` wake-ups a transaction, each but the last a count of the
    // input (as a poller that checks its replies by their timing takes one at the
    // reply's first byte), the last the read.
    auto poller = [&](int looks) {
        int64_t start = ThreadCpuNs(), next = BenchNow();
        char b[8];
        for (int i = 0; i < 157 * seconds; ++i) {
            if (write(slave, "S", 1) != 1)
                BenchFail("the wake floor's pty broke");
            const int64_t from = next;
            for (int look = 1; look <= looks; ++look) {
                const int64_t at = from + TRANSACTION_NS * look / looks;
                timespec ts{static_cast<time_t>(at / SECOND), static_cast<long>(at % SECOND)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                int waiting = 0;
                if (look < looks && ioctl(slave, FIONREAD, &waiting) != 0)
                    BenchFail("the wake floor's pty broke");
            }
            next += TRANSACTION_NS;
            if (read(slave, b, sizeof b) < 0)
                BenchFail("the wake floor's pty broke");
        }
        return ThreadCpuNs() - start;
    };
    int64_t pollerNs = poller(1);
    frames.join();
    const int64_t checkedNs = poller(2);
    done.store(true);
    answer.join();
    close(slave);
    close(master);
    std::fprintf(stderr,
                 "bench: floor: the 60/s thread %.1f us a wake-up, the poller %.1f us a "
                 "transaction (one wake-up each), the checking poller %.1f us (two)\n",
                 static_cast<double>(frameNs) / 1e3 / (60.0 * seconds),
                 static_cast<double>(pollerNs) / 1e3 / (157.0 * seconds),
                 static_cast<double>(checkedNs) / 1e3 / (157.0 * seconds));
    idlePct = 100.0 * static_cast<double>(frameNs) / (seconds * SECOND);
    pollingPct = 100.0 * static_cast<double>(frameNs + pollerNs) / (seconds * SECOND);
    checkedPct = 100.0 * static_cast<double>(frameNs + checkedNs) / (seconds * SECOND);
}

} // namespace

// The wake floors' figures: the idle, polling and checked-polling floors' CPU.
static void FloorFigures()
{
    double idleFloor = 0, pollingFloor = 0, checkedFloor = 0;
    WakeFloor(idleFloor, pollingFloor, checkedFloor);
    Figure("cpu_idle_floor_pct", idleFloor, "%");
    Figure("cpu_polling_floor_pct", pollingFloor, "%");
    Figure("cpu_polling_checked_floor_pct", checkedFloor, "%");
}

int main(int argc, char **argv)
{
    std::string simPath, dir, avrPath, only, latencyMs;
    int seconds = 10, commands = 400;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--sim")
            simPath = argv[i + 1];
        else if (arg == "--dir")
            dir = argv[i + 1];
        else if (arg == "--avr")
            avrPath = argv[i + 1];
        else if (arg == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (arg == "--latency-ms")
            latencyMs = argv[i + 1];
        else if (arg == "--only")
            only = argv[i + 1];
        else if (arg == "--commands")
            commands = std::atoi(argv[i + 1]);
        else
            BenchFail("unknown option " + arg);
    }
    if (simPath.empty() || dir.empty() || seconds <= 0 || commands <= 0)
        BenchFail("usage: quorel-bench-link --sim PATH --dir DIR [--avr PATH] [--seconds N] "
                  "[--commands N]");

    // The link prints its log lines with printf: they go to stderr with the rest, and
    // standard output keeps the figures alone.
    int out = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    figures = fdopen(out, "w");

    if (only == "floor") {
        // The floors alone, for a turn beside the program (bench/run.py).
        FloorFigures();
        return 0;
    }
    if (only.empty()) {
        SimProcess sim(simPath, dir, "paced", {"--no-reset"});
        PollFigures f = PollRate(sim, seconds);
        Figure("poll_rate", f.perSecond, "/s");
        Figure("poll_rate_ratio", f.perSecond / LINE_LIMIT_PER_SECOND, "ratio");
        Figure("poller_cpu_pct", f.cpuPerRequest * f.perSecond / 1e4, "%");
    }
    if (only.empty()) {
        SimProcess sim(simPath, dir, "commands", {"--no-reset"});
        std::vector<double> excess = CommandLatencies(sim, commands);
        Figure("command_excess_latency_p50_ms", BenchPercentile(excess, 0.50), "ms");
        Figure("command_excess_latency_p99_ms", BenchPercentile(excess, 0.99), "ms");
    }
    if (only.empty()) {
        SimProcess sim(simPath, dir, "unpaced", {"--no-reset", "--no-pace"});
        PollFigures f = PollRate(sim, seconds);
        Figure("host_us_per_transaction", 1e6 / f.perSecond, "us");
        Figure("host_cpu_us_per_transaction", f.cpuPerRequest, "us");
    }

    const int rigSeconds = 5;
    // Behind the Uno's USB chip (uno-sim --usb: packets at 4 ms ticks) and behind a
    // latency-timer chip at its default (--usb-latency 16, an FTDI's), against the bare
    // poller behind the same chip.
    const int pairs = 3;
    struct Bridge {
        const char *name;
        std::vector<std::string> options;
    };
    std::vector<Bridge> bridges = {{"usb", {"--no-reset", "--usb", "4"}},
                                   {"usb16", {"--no-reset", "--usb-latency", "16"}}};
    // --latency-ms N: a latency timer lowered to N ms instead (what a driver's low-latency
    // request does to an FTDI chip), named usb_latencyN_*.
    static std::string lowered;
    if (!latencyMs.empty()) {
        lowered = "usb_latency" + latencyMs;
        bridges = {{lowered.c_str(), {"--no-reset", "--usb-latency", latencyMs}}};
    }
    for (const Bridge &b : bridges) {
        if (!only.empty() && only != "usb")
            break;
        TurnFigures t = InTurns(simPath, dir, b.name, b.options, pairs, rigSeconds);
        const std::string n = b.name;
        Figure((n + "_poll_rate").c_str(), t.rate, "/s");
        Figure((n + "_rig_poll_rate_ceiling").c_str(), t.bareRate, "/s");
        Figure((n + "_poll_rate_ratio").c_str(), t.rateRatio, "ratio");
        Figure((n + "_poller_cpu_pct").c_str(), t.cpuPct, "%");
        Figure((n + "_cpu_polling_checked_floor_pct").c_str(), t.bareCpuPct, "%");
        Figure((n + "_poller_cpu_ratio").c_str(), t.cpuRatio, "x");
    }
    // The real firmware behind the 4 ms chip, the same way.
    if (!avrPath.empty() && latencyMs.empty() && (only.empty() || only == "usb")) {
        TurnFigures t =
            InTurns(avrPath, dir, "avr-usb", {"--no-reset", "--usb", "4"}, pairs, rigSeconds, true);
        Figure("avr_usb_poll_rate", t.rate, "/s");
        Figure("avr_usb_rig_poll_rate_ceiling", t.bareRate, "/s");
        Figure("avr_usb_poll_rate_ratio", t.rateRatio, "ratio");
        Figure("avr_usb_poller_cpu_ratio", t.cpuRatio, "x");
    }
    if (!only.empty())
        return 0;
    {
        SimProcess sim(simPath, dir, "bare-paced", {"--no-reset"});
        Figure("rig_poll_rate_ratio_ceiling", BarePollRate(sim, rigSeconds) / LINE_LIMIT_PER_SECOND,
               "ratio");
    }
    {
        SimProcess sim(simPath, dir, "bare-unpaced", {"--no-reset", "--no-pace"});
        Figure("rig_us_per_transaction_floor", 1e6 / BarePollRate(sim, rigSeconds), "us");
    }
    if (!avrPath.empty()) {
        // The firmware's own pace (its UART at 9600 baud, its loop), for the program and
        // the bare poller alike.
        {
            SimProcess avr(avrPath, dir, "avr", {"--no-reset"});
            AwaitFirmware(avr);
            Figure("avr_poll_rate_ratio", PollRate(avr, seconds).perSecond / LINE_LIMIT_PER_SECOND,
                   "ratio");
        }
        {
            SimProcess avr(avrPath, dir, "bare-avr", {"--no-reset"});
            AwaitFirmware(avr);
            Figure("rig_avr_poll_rate_ratio_ceiling",
                   BarePollRate(avr, rigSeconds) / LINE_LIMIT_PER_SECOND, "ratio");
        }
        {
            SimProcess avr(avrPath, dir, "first-byte-avr", {"--no-reset"});
            AwaitFirmware(avr);
            std::vector<double> first = FirstByteTimes(avr, 400);
            long early = 0;
            for (double ms : first)
                early += ms < 2 * BYTE_TIME_MS ? 1 : 0;
            Figure("rig_avr_first_byte_min_ms", BenchPercentile(first, 0.0), "ms");
            Figure("rig_avr_first_byte_p50_ms", BenchPercentile(first, 0.5), "ms");
            Figure("rig_avr_first_byte_sooner_than_line", static_cast<double>(early), "replies");
        }
    }
    std::vector<double> late = WakeLateness();
    Figure("machine_wake_late_p50_us", BenchPercentile(late, 0.50), "us");
    Figure("machine_wake_late_p99_us", BenchPercentile(late, 0.99), "us");
    FloorFigures();
    return 0;
}
