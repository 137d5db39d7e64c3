// Faults a bench gives the link, tried against uno-sim through the real serial ports:
// a board that is silent, answers in part, late or with line noise, resets on open or
// hangs up; a port that is held or does not exist; quit while a request waits.
//
// For each one the same things must hold: no wait outlasts a read time-out by more
// than scheduling slack, the poller does not spin, the record never holds a reading
// the board did not send, and every command the board should get arrives whole and in
// order. Each test prints one "FAULT" line with what it measured.
#include "sim_link.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#endif

namespace {

using namespace linktest;

// Design bounds, written here and not taken from the code, so that a longer wait in the
// code fails them. A command to a board that does not answer waits for the one status
// transaction in flight: a read time-out of 30 ms and the check of the line's quiet.
// 100 ms is three such time-outs: room for a loaded machine, and still far below the
// 240 ms that a read time-out eight times as long would cost. Quit waits for the same
// transaction, so the same bound holds for it.
constexpr auto COMMAND_WAIT_BOUND = 100ms;
constexpr auto QUIT_BOUND = 100ms;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Looks at the record as the display refresh does, all the time, on a thread of its
// own, and keeps every distinct reading it saw. While `Hold` is in force, any
// reading but the held one counts as wrong at once.
class ReadingWatch {
public:
    explicit ReadingWatch(const UnoDevice &dev) : dev_(dev), thread_([this] { Run(); }) {}
    ~ReadingWatch() { Stop(); }

    void Hold(std::optional<Readings> held)
    {
        std::lock_guard<std::mutex> hold(lock_);
        held_ = held;
    }
    void Stop()
    {
        if (!thread_.joinable())
            return;
        stop_ = true;
        thread_.join();
    }
    int looks() const { return looks_; }
    // Looks that saw readings the board never sent (its replies as the simulator
    // logged them, and `before`, what the record held when the watch began), or
    // other readings than the held ones; the first of them in `first`.
    int Wrong(const std::vector<Readings> &sent, const Readings &before, std::string *first) const
    {
        int wrong = heldWrong_;
        *first = heldFirst_;
        for (const auto &[r, looks] : seen_) {
            if (r == before || std::find(sent.begin(), sent.end(), r) != sent.end())
                continue;
            wrong += looks;
            if (first->empty()) {
                std::ostringstream os;
                os << r;
                *first = os.str();
            }
        }
        return wrong;
    }

private:
    // The three readings as one look, as the display refresh takes them.
    Readings Look() const
    {
        Readings r{};
        uint8_t status = 0;
        UnoLoadReadings(&dev_, &r.key, &r.analog, &status);
        r.status = status;
        return r;
    }
    void Run()
    {
        while (!stop_) {
            Readings r = Look();
            {
                std::lock_guard<std::mutex> hold(lock_);
                ++looks_;
                ++seen_[r];
                if (held_ && r != *held_ && heldWrong_++ == 0) {
                    std::ostringstream os;
                    os << r << " while the board could send nothing new";
                    heldFirst_ = os.str();
                }
            }
            std::this_thread::sleep_for(100us);
        }
    }

    const UnoDevice &dev_;
    std::mutex lock_;
    std::optional<Readings> held_;
    struct Less {
        bool operator()(const Readings &a, const Readings &b) const
        {
            return std::tie(a.key, a.analog, a.status) < std::tie(b.key, b.analog, b.status);
        }
    };
    std::map<Readings, int, Less> seen_;
    std::atomic<bool> stop_{false};
    int looks_ = 0, heldWrong_ = 0;
    std::string heldFirst_;
    std::thread thread_;
};

// The i-th command of a run: outputs, PWM and both lines in turn.
std::string CommandNo(int i)
{
    switch (i % 4) {
    case 0:
        return std::string("B") + char(i & 0x0F);
    case 1:
        return std::string("A") + char((i * 37) & 0xFF);
    default: {
        char text[UNO_LINE_TEXT_MAX + 1];
        std::snprintf(text, sizeof text, "fault %d", i);
        char line[UNO_LINE_CMD_LEN];
        UnoBuildLineCommand(i % 4 == 2 ? 'T' : 'U', text, line);
        return std::string(line, sizeof line);
    }
    }
}

class FaultLink : public SimLink {
protected:
    // Writes commands from `first` on, `count` of them, a little apart so that the
    // poller runs between them; notes what the board should get and the longest write.
    void WriteCommands(int first, int count)
    {
        for (int i = first; i < first + count; ++i) {
            std::string cmd = CommandNo(i);
            auto start = Clock::now();
            Write(cmd);
            longestWriteMs = std::max(longestWriteMs, Ms(Clock::now() - start));
            expected.push_back(FrameOf(cmd));
            std::this_thread::sleep_for(15ms);
        }
    }
    // The commands the board took: its frames without status requests and replies,
    // notes, opens, closes, resets, hang-ups, requests its reset ate, and the flags of
    // bytes that came while a reply was due (see ExpectCommandsArrived).
    std::vector<std::string> BoardCommands()
    {
        std::vector<std::string> out;
        for (const std::string &t : sim->Texts(false))
            if (t != "open" && t != "close" && t != "reset" && t != "hangup" && t != "~ 53" &&
                t.rfind("! ", 0) != 0)
                out.push_back(t);
        return out;
    }
    // Every command sent arrived whole and in order, nothing else came, and none cut
    // into a status reply unless `flagsAllowed` (a reply later than the read time-out
    // is still due when the link has given up on it and writes).
    void ExpectCommandsArrived(bool flagsAllowed = false)
    {
        EXPECT_TRUE(Eventually([&] { return BoardCommands().size() >= expected.size(); }))
            << BoardCommands().size() << " of " << expected.size() << " commands arrived\n"
            << sim->Dump();
        EXPECT_EQ(BoardCommands(), expected) << "a command was lost, cut or reordered";
        if (!flagsAllowed) {
            EXPECT_EQ(sim->CountPrefix('!'), 0) << "a command cut into a status reply";
        }
    }
    // The readings of every reply the board sent.
    std::vector<Readings> Sent()
    {
        std::vector<Readings> out;
        for (const std::string &t : sim->Texts(true)) {
            Readings r{};
            if (std::sscanf(t.c_str(), "R %u %u %u", &r.key, &r.analog, &r.status) == 3)
                out.push_back(r);
        }
        return out;
    }
    void ExpectNoLongWait()
    {
        EXPECT_LT(longestWriteMs, Ms(COMMAND_WAIT_BOUND))
            << "a command waited longer than one status transaction to a board that does not "
               "answer";
    }

    std::vector<std::string> expected;
    double longestWriteMs = 0;
};

// ---- The board misbehaves on a line that stays up --------------------------------

struct LineFault {
    const char *name;
    std::vector<std::string> on; // control lines that start the fault
    bool readingsCome;           // whole replies still come, so new readings may show
    bool repliesOutlastTimeOut;  // a reply may still be due when the link writes
    bool saysOnce;               // standard error names the fault once, and once its end
};

void PrintTo(const LineFault &f, std::ostream *os)
{
    *os << f.name;
}

// How the board's bytes reach the host: straight off its wire, or behind the Uno's USB
// chip (packets at 4 ms ticks), or behind a latency-timer chip at its default (16 ms).
struct Bridge {
    const char *name;
    std::vector<std::string> options;
};

void PrintTo(const Bridge &b, std::ostream *os)
{
    *os << b.name;
}

class LineFaults : public FaultLink,
                   public ::testing::WithParamInterface<std::tuple<LineFault, Bridge>> {};

TEST_P(LineFaults, NoHangNoSpinNoFalseReadingAndEveryCommandArrives)
{
    const LineFault &fault = std::get<0>(GetParam());
    const Bridge &bridge = std::get<1>(GetParam());
    std::vector<std::string> options = {"--no-reset", "--log-replies", "--seed", "7"};
    options.insert(options.end(), bridge.options.begin(), bridge.options.end());
    SimBoard &board = Start(Shows(FIRST, options));
    StartPoller();
    CaptureFd err(2); // what the link says about the board, from the connect on
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(Eventually([&] { return Now() == FIRST; })) << Now();
    WriteCommands(0, 4);

    ReadingWatch watch(dev);
    watch.Hold(FIRST);
    for (const std::string &line : fault.on)
        ASSERT_TRUE(board.TellAndWait(line));
    // The board's inputs change while it misbehaves.
    if (fault.readingsCome)
        watch.Hold(std::nullopt);
    Shift(SECOND);
    int requestsBefore = board.Count("S");
    WriteCommands(4, 16);
    double load = PollerLoad(1000ms);
    int requests = board.Count("S") - requestsBefore;

    // The board behaves again: its readings show.
    watch.Hold(std::nullopt);
    ASSERT_TRUE(board.TellAndWait("mode normal"));
    auto healed = Clock::now();
    int requestsHealed = board.Count("S");
    ASSERT_TRUE(Eventually([&] { return Now() == SECOND; })) << Now();
    double recoverMs = Ms(Clock::now() - healed);
    watch.Hold(SECOND);
    WriteCommands(20, 4);
    watch.Stop();
    // The link says the board answers again after a run of good replies (20); 40 are
    // plenty.
    EXPECT_TRUE(Eventually([&] { return board.Count("S") >= requestsHealed + 40; }));
    std::string said = err.Stop();
    int complaints = 0, answersAgain = 0;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("the board answers again") != std::string::npos)
            ++answersAgain;
        else if (line.rfind("quorel: COM5: ", 0) == 0)
            ++complaints;
    }
    if (fault.saysOnce) {
        EXPECT_EQ(complaints, 1) << "standard error says once what the board does:\n" << said;
        EXPECT_EQ(answersAgain, 1) << "standard error says once that the board answers again:\n"
                                   << said;
    } else {
        EXPECT_GE(complaints, 1) << "standard error says what the board does:\n" << said;
    }

    std::string first;
    int wrong = watch.Wrong(Sent(), FIRST, &first);
    EXPECT_EQ(wrong, 0) << wrong << " of " << watch.looks()
                        << " looks saw readings the board never sent, first " << first;
    EXPECT_LT(load, 0.2) << "the poller spins while the board misbehaves";
    EXPECT_GT(requests, 0) << "the poller stopped asking";
    ExpectNoLongWait();
    ExpectCommandsArrived(fault.repliesOutlastTimeOut);
    std::printf("FAULT %s%s: longest write %.1f ms, poller %.1f%% of a core, %d requests, "
                "readings again %.1f ms after the board behaves, wrong readings %d of %d "
                "looks, commands lost 0 of %zu, bytes that met a reply still due %d\n",
                fault.name, bridge.options.empty() ? "" : (std::string(", ") + bridge.name).c_str(),
                longestWriteMs, load * 100, requests, recoverMs, wrong, watch.looks(),
                expected.size(), board.CountPrefix('!'));
}

INSTANTIATE_TEST_SUITE_P(
    Board, LineFaults,
    ::testing::Combine(
        ::testing::Values(
            LineFault{"silent", {"mode silent"}, false, false, true},
            LineFault{"partial", {"mode partial"}, false, false, true},
            // Part of each reply before the read time-out, the rest after it: its
            // first byte about a millisecond before, its last about three after, so
            // that a read ended a little late (Wine's, on a busy machine, end about
            // 1.2 ms after their time-out) still ends inside the reply.
            LineFault{
                "late28", {"mode late " + std::to_string(READ_TIMEOUT_MS - 2)}, true, true, true},
            // Each reply whole, during the next transaction: the link takes
            // those for good replies and says the board answers again while
            // it is still late, and the board's return to its pace is a fault
            // of its own, so the lines are counted only as at least one.
            LineFault{"late50", {"mode late 50"}, true, true, false},
            LineFault{"garbage", {"mode garbage"}, true, false, true}),
        ::testing::Values(Bridge{"wire", {}}, Bridge{"usb", {"--usb", "4"}},
                          Bridge{"usb16", {"--usb-latency", "16"}})),
    [](const auto &info) {
        const Bridge &b = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + (b.options.empty() ? "" : "_") +
               (b.options.empty() ? "" : b.name);
    });

// ---- The board resets on every open ---------------------------------------------

TEST_F(FaultLink, EveryConnectOutlivesTheResetAndTheFirstCommandArrives)
{
    Start(Shows(FIRST, {"--reset-ms", "1200"}));
    StartPoller();
    double longestConnectMs = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        ASSERT_EQ(Connect(), 0);
        longestConnectMs = std::max(longestConnectMs, Ms(Clock::now() - start));
        WriteCommands(4 * round, 4); // the first as every connect sends it: right away
        EXPECT_EQ(Now(), FIRST);
        EXPECT_EQ(Disconnect(), DISCONNECTED);
    }
    ExpectNoLongWait();
    ExpectCommandsArrived();
    std::printf("FAULT reset: connect %.0f ms at most (reset 1200 ms), commands lost 0 of %zu\n",
                longestConnectMs, expected.size());
}

// ---- The cable is pulled in the middle of a reply, then plugged in again ----------

TEST_F(FaultLink, AHangUpMidReplyThenAReconnectToTheNewTty)
{
    SimBoard &board =
        Start(Shows(FIRST, {"--no-reset", "--mode", "hangup", "--hangup-after", "30", "--reopen"}));
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    WriteCommands(0, 4);
    ASSERT_TRUE(Eventually([&] { return board.Count("hangup") == 1; })) << board.Dump();
    ASSERT_TRUE(board.TellAndWait("mode normal"));
    EXPECT_EQ(Now(), FIRST) << "the reply cut by the hang-up changed the readings";

    // Commands to the dead port are lost; they must not wait or spin.
    double deadWriteMs = 0;
    for (int i = 0; i < 4; ++i) {
        auto start = Clock::now();
        const std::string cmd = CommandNo(100 + i);
        CaptureFd err(2);
        EXPECT_EQ(UnoWrite(&dev, cmd.data(), int(cmd.size())), 1)
            << "a command to the hung-up port counts as sent";
        err.Stop();
        deadWriteMs = std::max(deadWriteMs, Ms(Clock::now() - start));
    }
    double load = PollerLoad(1000ms);
    EXPECT_LT(load, 0.2) << "the poller spins at the hung-up port";
    EXPECT_EQ(Disconnect(), DISCONNECTED);

    // The board is back on a new tty behind the same link.
    ASSERT_TRUE(Eventually([&] {
        for (const auto &t : board.Texts())
            if (t.rfind("# board on", 0) == 0)
                return true;
        return false;
    })) << board.Dump();
    Shift(SECOND);
    auto start = Clock::now();
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(Eventually([&] { return Now() == SECOND; })) << Now();
    double backMs = Ms(Clock::now() - start);
    WriteCommands(4, 4);
    EXPECT_LT(deadWriteMs, Ms(COMMAND_WAIT_BOUND)) << "a command to the dead port waited";
    ExpectNoLongWait();
    ExpectCommandsArrived();
    std::printf("FAULT hangup: writes to the dead port %.1f ms at most, poller %.1f%% of a core "
                "while it is dead, readings %.0f ms after the reconnect, commands lost 0 of %zu "
                "(4 more written to the dead port)\n",
                deadWriteMs, load * 100, backMs, expected.size());
}

// ---- Ports that cannot be had ----------------------------------------------------

TEST_F(FaultLink, APortAnotherProgramHoldsDoesNotOpenAndStreamingStaysOff)
{
    SimBoard &board = Start({"--no-reset"});
#ifdef _WIN32
    // Windows opens a communications port for one handle at a time; Wine does not.
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "Wine lets a second handle open a COM port that one holds";
    HANDLE holder = CreateFileA(board.Device().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
#else
    // Another program has the board, locked as a serial program locks it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(board.Device().c_str(), O_RDWR | O_NOCTTY);
        char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        ssize_t n = write(ready[1], &ok, 1);
        (void)n;
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');
#endif

    StartPoller();
    std::string said;
    auto start = Clock::now();
    EXPECT_EQ(Connect(&said), 1);
    double tookMs = Ms(Clock::now() - start);
    EXPECT_EQ(said, CONNECT_FAILED);
    EXPECT_EQ(dev.streaming.load(), 0);
#ifdef _WIN32
    CloseHandle(holder);
#else
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
#endif

    // Once it lets go, the port is ours.
    said.clear();
    ASSERT_EQ(Connect(&said), 0);
    EXPECT_EQ(said, CONNECTED);
    std::printf("FAULT port held by another program: connect refused in %.1f ms, then opens\n",
                tookMs);
}

TEST_F(FaultLink, PortNumbersWithNoDeviceFailCleanly)
{
    StartPoller();
    setenv("QUOREL_COM99", "/nonexistent/quorel-com99", 1);
    for (int port : {0, 99}) {
        SCOPED_TRACE("COM" + std::to_string(port));
        dev.port = uint8_t(port);
        std::string said;
        EXPECT_EQ(Connect(&said), 1);
        EXPECT_EQ(said, CONNECT_FAILED);
        EXPECT_EQ(dev.streaming.load(), 0);
        EXPECT_EQ(Disconnect(), DISCONNECTED);
        CaptureFd err(2);
        EXPECT_EQ(UnoWrite(&dev, "B\x01", 2), 1)
            << "a command to a port that is not there counts as sent";
        err.Stop();
        EXPECT_EQ(dev.streaming.load(), 0)
            << "a command to a port that is not there turned streaming on";
        UnoSetStreaming(&dev, 1); // the poller let loose on a dead port
        EXPECT_LT(PollerLoad(300ms), 0.2) << "the poller spins at a port that is not there";
        UnoSetStreaming(&dev, 0);
    }
    unsetenv("QUOREL_COM99");
    dev.port = 5;
}

// ---- Quit while a request waits on a silent board --------------------------------

TEST_F(FaultLink, QuitDuringARequestToASilentBoardEndsWithinATimeOut)
{
    SimBoard &board = Start({"--no-reset", "--mode", "silent"});
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    double longestMs = 0;
    // Right after a request has reached the board: its whole read time-out is still to
    // come, and Quit must wait for no more than that.
    int requests = board.Count("S");
    ASSERT_TRUE(Eventually([&] { return board.Count("S") > requests; }));
    auto start = Clock::now();
    StopPoller(); // what Quit does: streaming off, wait for the request, quit, join
    longestMs = Ms(Clock::now() - start);
    EXPECT_LT(longestMs, Ms(QUIT_BOUND)) << "Quit waited longer than the request in flight";
    EXPECT_EQ(Disconnect(), DISCONNECTED);
    EXPECT_TRUE(Eventually([&] { return board.Count("close") >= 1; })) << board.Dump();
    std::printf("FAULT quit during a request to a silent board: poller ended %.1f ms later\n",
                longestMs);
}

} // namespace
