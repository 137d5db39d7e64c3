// The device link end to end: UnoConnect, UnoWrite, UnoDisconnect and the poller,
// through the real serial ports, against uno-sim on its pseudo-terminal. The
// simulator's frame log is the oracle for the bytes on the line.
#include "sim_link.h"

namespace {

using namespace linktest;

// ---- Connect and disconnect ----------------------------------------------------

TEST_F(SimLink, ConnectLogsSuccessAndTheFirstReplyIsInBeforeItReturns)
{
    SimBoard &board = Start(Shows(FIRST, {"--no-reset"}));
    StartPoller();
    std::string said;
    ASSERT_EQ(Connect(&said), 0);
    EXPECT_EQ(said, CONNECTED);
    EXPECT_EQ(dev.streaming.load(), 1);
    EXPECT_EQ(Now(), FIRST) << "connect returned before the board's first reply";
    auto frames = board.Texts(false);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], "open");
    EXPECT_GT(board.Count("S"), 0);
}

TEST_F(SimLink, ConnectToASilentBoardClearsStatusAndOutputsAndKeepsTheReadings)
{
    SimBoard &board = Start({"--no-reset", "--mode", "silent"});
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
    // It waits out the longest reset of a real board, and then gives up.
    EXPECT_GE(took, 2400ms);
    EXPECT_LT(took, 10s);
    EXPECT_GT(board.Count("S"), 0);
}

TEST_F(SimLink, DisconnectLogsClosesThePortAndIsHarmlessTwice)
{
    SimBoard &board = Start({"--no-reset"});
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    EXPECT_EQ(Disconnect(), DISCONNECTED);
    EXPECT_TRUE(Eventually([&] { return board.Count("close") == 1; })) << board.Dump();
    EXPECT_EQ(Disconnect(), DISCONNECTED);
}

TEST_F(SimLink, ConnectAndDisconnectOverAndOver)
{
    SimBoard &board = Start({"--no-reset"});
    StartPoller();
    const int rounds = 8;
    std::vector<std::string> expected;
    for (int i = 0; i < rounds; ++i) {
        Readings r{uint32_t(10 * i), uint32_t(1000 - i), unsigned(i & 0x0F)};
        Shift(r);
        ASSERT_EQ(Connect(), 0);
        EXPECT_TRUE(Eventually([&] { return Now() == r; })) << Now();
        std::string cmd = std::string("A") + char(i);
        Write(cmd);
        expected.push_back(FrameOf(cmd));
        Disconnect();
    }
    // (At least: the simulator may log a brief open and close of its own after a close.)
    EXPECT_TRUE(Eventually([&] { return board.Count("close") >= rounds; })) << board.Dump();
    EXPECT_GE(board.Count("open"), rounds);
    EXPECT_EQ(Commands(), expected) << board.Dump();
}

// A disconnect closes the port between two of the poller's uses of it, never inside
// one: the user, who only switched the link off, must not read of a failed request.
// Many rounds, each cut at a different moment of the poller's work, with a board that
// answers at once (no wire), whose replies the poller checks for quiet after their
// transaction, while a command may go out. A loaded desktop
// may hold the poller up at any step; here it is held up at the steps that take the
// lock of its handshake (its end of a request among them), which the test takes now
// and then for a while, as long as a busy machine keeps a thread off its core.
TEST_F(SimLink, ADisconnectNeverReportsAFailedRequest)
{
    Start({"--no-reset", "--no-pace"});
    StartPoller();
    std::atomic<bool> stop{false};
    std::thread holdUp([&] {
        while (!stop) {
            {
                std::lock_guard<std::mutex> hold(dev.busyLock);
                std::this_thread::sleep_for(200us);
            }
            std::this_thread::sleep_for(300us);
        }
    });
    const int rounds = 200;
    int connected = 0;
    std::string said;
    {
        CaptureFd err(2);
        CaptureFd out(1);
        for (int i = 0; i < rounds; ++i) {
            if (Connect() != 0)
                break;
            ++connected;
            // From right after the first reply to a few transactions later.
            std::this_thread::sleep_for(std::chrono::microseconds(97 * (i % 60)));
            // As the panel's disconnect does it: the close right after the poller stops.
            UnoStopStreaming(&dev);
            UnoDisconnect(&dev);
        }
        out.Stop();
        said = err.Stop();
    }
    stop = true;
    holdUp.join();
    EXPECT_EQ(connected, rounds) << "a connect to the simulator failed";
    EXPECT_EQ(said.find("status request failed"), std::string::npos)
        << "switching the link off told the user a request had failed:\n"
        << said;
}

// ---- The bytes on the line -------------------------------------------------------

class SimDecodes : public SimLink, public ::testing::WithParamInterface<Readings> {};

TEST_P(SimDecodes, TheBoardsReadingsArriveInTheRecord)
{
    Start(Shows(GetParam(), {"--no-reset"}));
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    EXPECT_TRUE(Eventually([&] { return Now() == GetParam(); })) << Now();
}

INSTANTIATE_TEST_SUITE_P(Shield, SimDecodes,
                         ::testing::Values(Readings{784, 5, 0x0F}, Readings{0, 1023, 0},
                                           Readings{1023, 0, 0x09}, Readings{512, 256, 0x06}));

TEST_F(SimLink, ALineCommandGoesOutAsSeventeenBytes)
{
    SimBoard &board = Start({"--no-reset"});
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    char cmd[UNO_LINE_CMD_LEN];
    UnoBuildLineCommand('T', "Hello", cmd);
    Write(std::string(cmd, sizeof cmd));
    UnoBuildLineCommand('U', "0123456789abcdef", cmd);
    Write(std::string(cmd, sizeof cmd));
    ASSERT_TRUE(Eventually([&] { return Commands().size() == 2; })) << board.Dump();
    std::string tenSpaces;
    for (int i = 0; i < 10; ++i)
        tenSpaces += "20";
    EXPECT_EQ(Commands()[0], "T 48656c6c6f00" + tenSpaces) << "the top line would not read Hello";
    EXPECT_EQ(Commands()[1], "U 30313233343536373839616263646566");
}

TEST_F(SimLink, ThousandsOfWritesBetweenPollsArriveWholeAndInOrder)
{
    SimBoard &board = Start(Shows(FIRST, {"--no-reset"})); // paced at 9600 baud
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    std::vector<std::string> expected;
    // Mostly two-byte commands, so that the run stays within seconds at 9600 baud.
    const int writes = 2000;
    for (int i = 0; i < writes; ++i) {
        std::string cmd;
        if (i % 20 == 9 || i % 20 == 19) {
            char text[17];
            std::snprintf(text, sizeof text, "line %d", i);
            char line[UNO_LINE_CMD_LEN];
            UnoBuildLineCommand(i % 20 == 9 ? 'T' : 'U', text, line);
            cmd.assign(line, sizeof line);
        } else if (i % 2 == 0) {
            cmd = std::string("A") + char(i & 0xFF);
        } else {
            cmd = std::string("B") + char(i & 0x0F);
        }
        Write(cmd);
        expected.push_back(FrameOf(cmd));
        if (i % 50 == 0)
            std::this_thread::sleep_for(10ms); // let the poller run a transaction or two
    }
    ASSERT_TRUE(Eventually([&] { return Commands().size() >= expected.size(); }, 60s))
        << Commands().size() << " of " << expected.size() << " commands arrived";
    EXPECT_EQ(Commands(), expected) << "a command was cut, merged or reordered";
    EXPECT_EQ(board.CountPrefix('!'), 0) << "a command collided with a status reply";
    EXPECT_EQ(board.CountPrefix('?') + board.CountPrefix('x') + board.CountPrefix('~'), 0);
    EXPECT_GT(board.Count("S"), 20) << "the poller did not run between the writes";
    EXPECT_TRUE(Eventually([&] { return Now() == FIRST; })) << Now();
}

// Framing under partial, late and noisy replies: link_fault_test.cpp.

// ---- The board's reset on open ---------------------------------------------------

TEST_F(SimLink, TheFirstCommandAfterConnectOutlivesTheBoardsReset)
{
    SimBoard &board = Start(Shows(FIRST, {"--reset-ms", "1200"}));
    StartPoller();
    auto start = Clock::now();
    ASSERT_EQ(Connect(), 0);
    EXPECT_GE(Clock::now() - start, 1200ms) << "connect returned while the board was resetting";
    Write("A\x7f"); // what every connect sends first: the PWM value
    ASSERT_TRUE(Eventually([&] { return board.Count("A 7f") == 1; }))
        << "the board's reset swallowed the command sent right after connect\n"
        << board.Dump();
    EXPECT_EQ(board.Count("~ 41") + board.Count("~ 7f"), 0);
    EXPECT_EQ(Now(), FIRST);
}

// ---- A silent board --------------------------------------------------------------

TEST_F(SimLink, AWriteDuringATransactionWithASilentBoardWaitsForItsTimeOut)
{
    SimBoard &board = Start({"--no-reset", "--mode", "silent"});
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Eventually([&] { return dev.serialBusy.load() == 1; }));
        Write(std::string("B") + char(i));
    }
    ASSERT_TRUE(Eventually([&] { return board.CountPrefix('B') == 5; })) << board.Dump();
    // Each command came a read time-out after the request it waited for; written at
    // once it would follow the request within a millisecond or so.
    double lastRequest = -1;
    int checked = 0;
    for (const auto &f : board.Frames()) {
        if (f.text == "S") {
            lastRequest = f.ms;
        } else if (f.text[0] == 'B') {
            ASSERT_GE(lastRequest, 0);
            EXPECT_GE(f.ms - lastRequest, READ_TIMEOUT_MS * 2 / 3.0)
                << f.text << " did not wait for the request's read to time out";
            ++checked;
        }
    }
    EXPECT_EQ(checked, 5);
    // One time-out per transaction, not a spin.
    int before = board.Count("S");
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(board.Count("S") - before, 600 / READ_TIMEOUT_MS + 2);
}

// ---- Dead ports: closed, hung up ---------------------------------------------------

TEST_F(SimLink, StreamingAtTheClosedPortNeitherSpinsNorTouchesTheReadings)
{
    SimBoard &board = Start(Shows(FIRST, {"--no-reset"}));
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(Eventually([&] { return Now() == FIRST; }));
    Disconnect();
    CaptureFd err(2);
    const char pwm[UNO_VALUE_CMD_LEN] = {char(UNO_CMD_PWM), char(0x10)};
    EXPECT_EQ(UnoWrite(&dev, pwm, UNO_VALUE_CMD_LEN), 1) << "the closed port took a command";
    err.Stop();
    EXPECT_EQ(dev.streaming.load(), 0) << "a write to the closed port turned streaming on";
    UnoSetStreaming(&dev, 1); // the poller let loose on the closed port
    EXPECT_LT(PollerLoad(), 0.2) << "the poller spins at the closed port";
    EXPECT_EQ(Now(), FIRST) << "failed transactions changed the readings";
    EXPECT_EQ(board.Count("A 10"), 0);
    // Connecting again while those transactions run: the open and the failing
    // transactions on the same port number stay apart.
    Shift(SECOND);
    ASSERT_EQ(Connect(), 0);
    EXPECT_TRUE(Eventually([&] { return Now() == SECOND; })) << Now();
}

// ---- The poller's life -------------------------------------------------------------

TEST_F(SimLink, AnIdlePollerUsesNoCoreAndQuitEndsIt)
{
    StartPoller();
    EXPECT_LT(PollerLoad(300ms), 0.05) << "the idle poller does not sleep";
    UnoSetQuit(&dev);
    EXPECT_TRUE(Eventually([&] { return pollerDone.load(); }))
        << "quit did not end the idle poller";
}

TEST_F(SimLink, QuitWhileStreamingTakesEffectOnceStreamingStops)
{
    SimBoard &board = Start({"--no-reset"});
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    UnoSetQuit(&dev);
    int seen = board.Count("S");
    EXPECT_TRUE(Eventually([&] { return board.Count("S") > seen + 3; }))
        << "the poller stopped polling while streaming was still on";
    EXPECT_FALSE(pollerDone.load());
    UnoSetStreaming(&dev, 0);
    EXPECT_TRUE(Eventually([&] { return pollerDone.load(); }));
}

// ---- When a connect may send ------------------------------------------------------

// The panel sends its PWM value (and what was given meanwhile) once UnoFirstReplyIn
// says the board can take it: while the board resets, no; from its first reply on,
// yes, not only once the longest reset (2.5 s) has passed.
TEST_F(SimLink, TheBoardTakesCommandsFromItsFirstReplyNotOnlyAfterTheLongestReset)
{
    SimBoard &board = Start(Shows(FIRST, {"--reset-ms", "400"}));
    StartPoller();
    CaptureFd out(1);
    ASSERT_EQ(UnoConnect(&dev), 0);
    EXPECT_EQ(UnoFirstReplyIn(&dev), 0)
        << "a command given right after the connect would go into the board's reset";
    UnoAwaitFirstReply(&dev);
    out.Stop();
    const auto sinceOpen = Clock::now() - dev.openedAt;
    ASSERT_EQ(Now(), FIRST) << "no reply came: the test proves nothing\n" << board.Dump();
    ASSERT_LT(sinceOpen, 2000ms) << "the first reply came too late to tell the two apart";
    EXPECT_EQ(UnoFirstReplyIn(&dev), 1)
        << "the board has answered, yet the panel would hold its PWM value and commands "
           "until 2.5 s after the connect";
}

} // namespace
