// The device link end to end: UnoConnect, UnoWrite, UnoDisconnect and the poller,
// through the real serial ports, against a board on a pseudo-terminal whose frame
// log is the oracle for the bytes on the line.
#include "Uno.h"
#include "serial.h"
#include "pty_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kConnectFailed =
    "in UnoConnect()\n\tOpening the COM port\n\tCOM Port failed to open\n";
const std::string kConnected =
    "in UnoConnect()\n\tOpening the COM port\n\tCOM Port opened successfully\n";

struct Readings {
    uint32_t key, analog;
    unsigned status;
    bool operator==(const Readings &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Readings &r) {
    return os << "{key " << r.key << ", analog " << r.analog << ", status " << r.status << "}";
}

// The five reply bytes that carry these readings.
std::string Reply(uint32_t key, uint32_t analog, unsigned status) {
    return {char(key >> 8), char(key & 0xFF), char(analog >> 8), char(analog & 0xFF), char(status)};
}

bool Eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Link : public ::testing::Test {
protected:
    // As WinMain leaves the record before the workers start.
    void SetUp() override {
        dev.port = 5;
        dev.quit = 0;
        dev.streaming = 0;
    }
    void TearDown() override {
        StopPoller();
        CloseCom(dev.port);
        unsetenv("QUOREL_COM5");
    }

    // COM5 is this device from now on.
    void Attach(const std::string &device) { setenv("QUOREL_COM5", device.c_str(), 1); }

    void StartPoller() {
        pollerDone = false;
        poller = std::thread([this] {
            SerialReadFunction(&dev);
            pollerDone = true;
        });
    }
    // What Quit does, then waits for the poller.
    void StopPoller() {
        if (!poller.joinable())
            return;
        UnoSetStreaming(&dev, 0);
        UnoWaitWhileBusy(&dev);
        UnoSetQuit(&dev);
        poller.join();
    }

    // UnoConnect with its standard output caught.
    int Connect(std::string *said = nullptr) {
        CaptureFd out(1);
        int rc = UnoConnect(&dev);
        std::string text = out.Stop();
        if (said)
            *said = text;
        return rc;
    }
    // What a disconnect from the panel does: stop streaming, wait, close.
    std::string Disconnect() {
        UnoSetStreaming(&dev, 0);
        UnoWaitWhileBusy(&dev);
        CaptureFd out(1);
        EXPECT_EQ(UnoDisconnect(&dev), 0);
        return out.Stop();
    }
    void Write(const std::string &bytes) {
        EXPECT_EQ(UnoWrite(&dev, bytes.data(), int(bytes.size())), 0);
    }

    Readings Now() const {
        return {dev.keyReading.load(), dev.analogReading.load(), dev.statusBits.load()};
    }

    // CPU time the poller thread has used, in milliseconds.
    double PollerCpuMs() {
        clockid_t id;
        if (pthread_getcpuclockid(poller.native_handle(), &id) != 0)
            return -1;
        timespec ts{};
        clock_gettime(id, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    }
    // Share of one core the poller uses over `span`.
    double PollerLoad(std::chrono::milliseconds span = 500ms) {
        double before = PollerCpuMs();
        auto start = Clock::now();
        std::this_thread::sleep_for(span);
        double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return (PollerCpuMs() - before) / wall;
    }

    // Watches the readings while `frames` more status requests reach the board and
    // gives the first that is not one of `allowed`, or nothing.
    std::string WatchReadings(const PtyBoard &board, int frames,
                              const std::vector<Readings> &allowed) {
        int until = board.Count("S") + frames;
        auto end = Clock::now() + 10s;
        while (board.Count("S") < until && Clock::now() < end) {
            Readings r = Now();
            bool ok = false;
            for (const Readings &a : allowed)
                ok = ok || r == a;
            if (!ok) {
                std::ostringstream os;
                os << r;
                return os.str();
            }
            std::this_thread::sleep_for(200us);
        }
        return board.Count("S") >= until ? "" : "the board saw too few status requests";
    }

    UnoDevice dev{};
    std::thread poller;
    std::atomic<bool> pollerDone{false};
};

// ---- Connect and disconnect ----------------------------------------------------

struct FailedOpen {
    const char *name;
    const char *device; // nullptr: a board another port already holds
};

void PrintTo(const FailedOpen &c, std::ostream *os) { *os << c.name; }

class ConnectFails : public Link, public ::testing::WithParamInterface<FailedOpen> {};

TEST_P(ConnectFails, LogsThreeLinesReturnsOneAndStreamingStaysOff) {
    PtyBoard board;
    if (GetParam().device) {
        Attach(GetParam().device);
    } else {
        ASSERT_EQ(OpenComConfig(6, board.Device().c_str(), 9600, 0, 8, 1, 512, 512), 0);
        Attach(board.Device());
    }
    StartPoller();
    Write("B\x01"); // streaming turned on while disconnected
    ASSERT_EQ(dev.streaming.load(), 1);
    std::string said;
    EXPECT_EQ(Connect(&said), 1);
    EXPECT_EQ(said, kConnectFailed);
    EXPECT_EQ(dev.streaming.load(), 0) << "the poller would keep hitting a port that did not open";
    EXPECT_EQ(dev.connected, 0);
    CloseCom(6);
}

INSTANTIATE_TEST_SUITE_P(Devices, ConnectFails,
                         ::testing::Values(FailedOpen{"Missing", "/nonexistent/quorel-uno"},
                                           FailedOpen{"NotATerminal", "/dev/null"},
                                           FailedOpen{"HeldByAnotherPort", nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Link, ConnectLogsSuccessAndTheFirstReplyIsInBeforeItReturns) {
    PtyBoard board;
    board.SetReply(Reply(683, 461, 0x0E));
    Attach(board.Device());
    StartPoller();
    std::string said;
    ASSERT_EQ(Connect(&said), 0);
    EXPECT_EQ(said, kConnected);
    EXPECT_EQ(dev.connected, 1);
    EXPECT_EQ(dev.streaming.load(), 1);
    EXPECT_EQ(Now(), (Readings{683, 461, 0x0E}));
    auto frames = board.Texts();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0], "open");
    EXPECT_EQ(frames[1], "S");
}

TEST_F(Link, ConnectToASilentBoardClearsStatusAndOutputsAndKeepsTheReadings) {
    PtyBoard board;
    board.SetSilent(true);
    Attach(board.Device());
    dev.keyReading = 321;
    dev.analogReading = 654;
    dev.statusBits = 0x0F;
    dev.outputBits = 0x0B;
    dev.pwmValue = 77;
    StartPoller();
    auto start = Clock::now();
    ASSERT_EQ(Connect(), 0) << "a board that does not answer still connects";
    auto took = Clock::now() - start;
    EXPECT_EQ(dev.statusBits.load(), 0);
    EXPECT_EQ(dev.outputBits, 0);
    EXPECT_EQ(dev.keyReading.load(), 321u);
    EXPECT_EQ(dev.analogReading.load(), 654u);
    EXPECT_EQ(dev.pwmValue, 77);
    // It waits out the longest reset of a real board, and no longer than a bound.
    EXPECT_GE(took, 2400ms);
    EXPECT_LT(took, 10s);
    EXPECT_GT(board.Count("S"), 0);
}

TEST_F(Link, DisconnectLogsClosesThePortAndIsHarmlessTwice) {
    PtyBoard board;
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(Eventually([&] { return board.Count("open") == 1; }));
    EXPECT_EQ(Disconnect(), "in UnoDisconnect()\n");
    EXPECT_EQ(dev.connected, 0);
    EXPECT_TRUE(Eventually([&] { return board.Count("close") == 1; })) << "the port stayed open";
    EXPECT_EQ(Disconnect(), "in UnoDisconnect()\n");
}

TEST_F(Link, ConnectAndDisconnectOverAndOver) {
    PtyBoard board;
    board.SetPaced(false);
    Attach(board.Device());
    StartPoller();
    const int rounds = 10;
    for (int i = 0; i < rounds; ++i) {
        board.SetReply(Reply(uint32_t(i), uint32_t(1000 - i), unsigned(i & 0x0F)));
        ASSERT_EQ(Connect(), 0);
        Readings want{uint32_t(i), uint32_t(1000 - i), unsigned(i & 0x0F)};
        EXPECT_TRUE(Eventually([&] { return Now() == want; })) << Now();
        Write(std::string("A") + char(i));
        Disconnect();
    }
    // (A close and the next open can fall between two looks of the board, so only
    // the commands are compared.)
    std::vector<std::string> expected;
    for (int i = 0; i < rounds; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "A %02x", i);
        expected.push_back(hex);
    }
    auto commands = [&] {
        std::vector<std::string> out;
        for (const std::string &t : board.Texts(false))
            if (t[0] == 'A')
                out.push_back(t);
        return out;
    };
    ASSERT_TRUE(Eventually([&] { return commands().size() >= size_t(rounds); })) << [&] {
        std::string all;
        for (const auto &f : board.Frames())
            all += std::to_string(int(f.ms)) + " " + f.text + "\n";
        return all;
    }();
    EXPECT_EQ(commands(), expected);
    EXPECT_EQ(board.CountPrefix('~') + board.CountPrefix('?') + board.CountPrefix('!'), 0);
}

// ---- The bytes on the line -------------------------------------------------------

struct DecodeCase {
    const char *name;
    std::string reply;
    Readings readings;
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class Decodes : public Link, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decodes, TheBoardsReplyIntoTheReadings) {
    PtyBoard board;
    board.SetReply(GetParam().reply);
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    EXPECT_TRUE(Eventually([&] { return Now() == GetParam().readings; })) << Now();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Decodes,
    ::testing::Values(
        DecodeCase{"HighBitsIgnored", std::string("\xff\x10\xfc\x05\x1f", 5), {784, 5, 0x1F}},
        DecodeCase{"AllTop", std::string("\x03\xff\x03\xff\x0f", 5), {1023, 1023, 0x0F}},
        DecodeCase{"AllZero", std::string(5, '\0'), {0, 0, 0}},
        DecodeCase{"Mixed", std::string("\x02\xab\x01\xcd\x0e", 5), {683, 461, 0x0E}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Link, ALineCommandGoesOutAsSeventeenBytes) {
    PtyBoard board;
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    char cmd[UNO_LINE_CMD_LEN];
    UnoBuildLineCommand('T', "Hello", cmd);
    Write(std::string(cmd, sizeof cmd));
    UnoBuildLineCommand('U', "0123456789abcdef", cmd);
    Write(std::string(cmd, sizeof cmd));
    ASSERT_TRUE(Eventually([&] { return board.Texts(false).size() == 3; }));
    std::string tenSpaces;
    for (int i = 0; i < 10; ++i)
        tenSpaces += "20";
    EXPECT_EQ(board.Texts(false)[1], "T 48656c6c6f00" + tenSpaces)
        << "the top line would not read Hello";
    EXPECT_EQ(board.Texts(false)[2], "U 30313233343536373839616263646566");
}

TEST_F(Link, ThousandsOfWritesBetweenPollsArriveWholeAndInOrder) {
    PtyBoard board; // paced: a reply is on the line for five byte times
    board.SetReply(Reply(100, 200, 3));
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    std::vector<std::string> expected = {"open"};
    const int writes = 2000;
    char hex[40];
    for (int i = 0; i < writes; ++i) {
        switch (i % 4) {
        case 0:
            Write(std::string("A") + char(i & 0xFF));
            std::snprintf(hex, sizeof hex, "A %02x", i & 0xFF);
            expected.push_back(hex);
            break;
        case 1:
            Write(std::string("B") + char(i & 0x0F));
            std::snprintf(hex, sizeof hex, "B %02x", i & 0x0F);
            expected.push_back(hex);
            break;
        default: {
            char text[17];
            std::snprintf(text, sizeof text, "line %d", i);
            char cmd[UNO_LINE_CMD_LEN];
            UnoBuildLineCommand(i % 4 == 2 ? 'T' : 'U', text, cmd);
            Write(std::string(cmd, sizeof cmd));
            std::string frame = std::string(1, cmd[0]) + " ";
            for (int k = 1; k < UNO_LINE_CMD_LEN; ++k) {
                std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(cmd[k]));
                frame += hex;
            }
            expected.push_back(frame);
        }
        }
        if (i % 100 == 0)
            std::this_thread::sleep_for(2ms); // let the poller run a few transactions
    }
    ASSERT_TRUE(Eventually([&] { return board.Texts(false).size() >= expected.size(); }, 20s));
    EXPECT_EQ(board.Texts(false), expected) << "a command was cut, merged or reordered";
    EXPECT_EQ(board.CountPrefix('!'), 0) << "a command collided with a status reply";
    EXPECT_EQ(board.CountPrefix('?'), 0);
    EXPECT_GT(board.Count("S"), 20) << "the poller did not run between the writes";
    EXPECT_EQ(Now(), (Readings{100, 200, 3}));
}

// ---- Framing: readings only from whole replies, aligned again after a fault ----

TEST_F(Link, StrayBytesAfterAReplyDoNotShiftTheReplies) {
    PtyBoard board;
    board.SetReply(Reply(683, 461, 0x0E));
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    board.AddStrayAfterNextReply(std::string("\x01\x02", 2));
    // Taken as the start of the next reply, the two bytes would shift every reply after.
    EXPECT_EQ(WatchReadings(board, 30, {{683, 461, 0x0E}}), "");
    EXPECT_EQ(Now(), (Readings{683, 461, 0x0E}));
}

TEST_F(Link, AShortReplyKeepsTheLastReadingsAndTheNextWholeOneCounts) {
    PtyBoard board;
    board.SetReply(Reply(683, 461, 0x0E));
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    board.SetReply(Reply(100, 200, 0x01).substr(0, 3));
    // Decoding the buffer half new and half old would show readings the board never had.
    EXPECT_EQ(WatchReadings(board, 10, {{683, 461, 0x0E}}), "");
    board.SetReply(Reply(100, 200, 0x01));
    EXPECT_TRUE(Eventually([&] { return Now() == Readings{100, 200, 0x01}; }))
        << "readings stuck after the board answered whole again: " << Now();
}

TEST_F(Link, AReplyThatStraddlesTheTimeOutDoesNotOpenTheNextOne) {
    PtyBoard board;
    board.SetReply(Reply(683, 461, 0x0E));
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    // Part of each reply comes before the read time-out, the rest after it.
    board.SetDelayMs(QUOREL_COM_READ_TIMEOUT_MS - 3);
    EXPECT_EQ(WatchReadings(board, 15, {{683, 461, 0x0E}}), "");
    board.SetDelayMs(0);
    board.SetReply(Reply(100, 200, 0x01));
    EXPECT_TRUE(Eventually([&] { return Now() == Readings{100, 200, 0x01}; })) << Now();
}

// ---- The board's reset on open ---------------------------------------------------

TEST_F(Link, TheFirstCommandAfterConnectOutlivesTheBoardsReset) {
    PtyBoard board;
    board.SetReply(Reply(1, 2, 3));
    board.SetResetMs(1200);
    Attach(board.Device());
    StartPoller();
    auto start = Clock::now();
    ASSERT_EQ(Connect(), 0);
    EXPECT_GE(Clock::now() - start, 1200ms) << "connect returned while the board was resetting";
    Write("A\x7f"); // what every connect sends first: the PWM value
    ASSERT_TRUE(Eventually([&] { return board.Count("A 7f") == 1; }))
        << "the board's reset swallowed the command sent right after connect";
    EXPECT_EQ(board.Count("~ 41"), 0);
    EXPECT_EQ(Now(), (Readings{1, 2, 3}));
}

// ---- A silent board --------------------------------------------------------------

TEST_F(Link, AWriteDuringATransactionWithASilentBoardWaitsForItsTimeOut) {
    PtyBoard board;
    board.SetSilent(true);
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Eventually([&] { return dev.serialBusy.load() == 1; }));
        Write(std::string("B") + char(i));
    }
    ASSERT_TRUE(Eventually([&] { return board.CountPrefix('B') == 5; }));
    // Each command came a read time-out after the request it waited for; written at
    // once it would follow the request within a millisecond or so.
    auto frames = board.Frames();
    double lastRequest = -1;
    int checked = 0;
    for (const auto &f : frames) {
        if (f.text == "S") {
            lastRequest = f.ms;
        } else if (f.text[0] == 'B') {
            ASSERT_GE(lastRequest, 0);
            EXPECT_GE(f.ms - lastRequest, QUOREL_COM_READ_TIMEOUT_MS * 2 / 3.0)
                << f.text << " did not wait for the request's read to time out";
            ++checked;
        }
    }
    EXPECT_EQ(checked, 5);
    // One time-out per transaction, not a spin.
    int before = board.Count("S");
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(board.Count("S") - before, 600 / QUOREL_COM_READ_TIMEOUT_MS + 2);
}

// ---- Dead ports: closed, hung up ---------------------------------------------------

TEST_F(Link, AWriteWhileDisconnectedStreamsAtTheClosedPortWithoutSpinning) {
    PtyBoard board;
    board.SetReply(Reply(683, 461, 0x0E));
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    Disconnect();
    Write("A\x10");
    EXPECT_EQ(dev.streaming.load(), 1) << "a write leaves streaming on, connected or not";
    double load = PollerLoad();
    EXPECT_LT(load, 0.2) << "the poller spins at the closed port";
    EXPECT_EQ(Now(), (Readings{683, 461, 0x0E})) << "failed transactions changed the readings";
    EXPECT_EQ(board.Count("A 10"), 0);
    // Connecting again while those transactions run: the open and the failing
    // transactions on the same port number stay apart.
    board.SetReply(Reply(100, 200, 0x01));
    ASSERT_EQ(Connect(), 0);
    EXPECT_EQ(Now(), (Readings{100, 200, 0x01}));
}

TEST_F(Link, AfterAHangUpThePollerRestsAndANewBoardConnects) {
    auto board = std::make_unique<PtyBoard>();
    board->SetReply(Reply(683, 461, 0x0E));
    Attach(board->Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    board->HangUp();
    double load = PollerLoad();
    EXPECT_LT(load, 0.2) << "the poller spins at the hung-up port";
    EXPECT_EQ(dev.streaming.load(), 1);
    EXPECT_EQ(Now(), (Readings{683, 461, 0x0E}));
    EXPECT_EQ(Disconnect(), "in UnoDisconnect()\n");
    board.reset();

    PtyBoard replacement;
    replacement.SetReply(Reply(100, 200, 0x01));
    Attach(replacement.Device());
    std::string said;
    ASSERT_EQ(Connect(&said), 0);
    EXPECT_EQ(said, kConnected);
    EXPECT_EQ(Now(), (Readings{100, 200, 0x01}));
    Write("B\x03");
    EXPECT_TRUE(Eventually([&] { return replacement.Count("B 03") == 1; }));
}

// ---- The poller's life -------------------------------------------------------------

TEST_F(Link, AnIdlePollerUsesNoCoreAndQuitEndsIt) {
    StartPoller();
    EXPECT_LT(PollerLoad(300ms), 0.05) << "the idle poller does not sleep";
    UnoSetQuit(&dev);
    EXPECT_TRUE(Eventually([&] { return pollerDone.load(); }, 5s)) << "quit did not end the idle poller";
}

TEST_F(Link, QuitWhileStreamingTakesEffectOnceStreamingStops) {
    PtyBoard board;
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    UnoSetQuit(&dev);
    int seen = board.Count("S");
    EXPECT_TRUE(Eventually([&] { return board.Count("S") > seen + 3; }))
        << "the poller stopped polling while streaming was still on";
    EXPECT_FALSE(pollerDone.load());
    UnoSetStreaming(&dev, 0);
    EXPECT_TRUE(Eventually([&] { return pollerDone.load(); }, 5s));
}

} // namespace
