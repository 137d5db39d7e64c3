// The device link through the real serial ports, against a board scripted byte for
// byte on a pseudo-terminal (pty_board.h): replies no sane board sends, to show what
// the poller makes of them. The tests against uno-sim are in link_sim_test.cpp.
#include "link_fixture.h"
#include "pty_board.h"

namespace {

using namespace linktest;

// ---- Failed connect --------------------------------------------------------------

struct FailedOpen {
    const char *name;
    const char *device; // nullptr: a board another port already holds
};

void PrintTo(const FailedOpen &c, std::ostream *os)
{
    *os << c.name;
}

class ConnectFails : public Link, public ::testing::WithParamInterface<FailedOpen> {};

TEST_P(ConnectFails, LogsThreeLinesReturnsOneAndStreamingStaysOff)
{
    PtyBoard board;
    if (GetParam().device) {
        Attach(GetParam().device);
    } else {
        ASSERT_EQ(OpenComConfig(6, board.Device().c_str(), 9600, COM_PARITY_NONE, 8,
                                COM_STOP_BITS_1, 512, 512),
                  0);
        Attach(board.Device());
    }
    StartPoller();
    UnoSetStreaming(&dev, 1); // streaming on at a port that is not open
    ASSERT_EQ(dev.streaming.load(), 1);
    std::string said;
    EXPECT_EQ(Connect(&said), 1);
    EXPECT_EQ(said, CONNECT_FAILED);
    EXPECT_EQ(dev.streaming.load(), 0) << "the poller would keep hitting a port that did not open";
    CloseCom(6);
}

INSTANTIATE_TEST_SUITE_P(Devices, ConnectFails,
                         ::testing::Values(FailedOpen{"Missing", "/nonexistent/quorel-uno"},
                                           FailedOpen{"NotATerminal", "/dev/null"},
                                           FailedOpen{"HeldByAnotherPort", nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A write the port refuses ------------------------------------------------------

struct RefusedWrite {
    const char *name;
    uint8_t streaming; // before the write, and after it: a closed port leaves it alone
};

void PrintTo(const RefusedWrite &c, std::ostream *os)
{
    *os << c.name;
}

class WriteRefused : public Link, public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(WriteRefused, IsSaidOnStandardErrorAndLeavesStreamingAsItWas)
{
    StartPoller();
    UnoSetStreaming(&dev, GetParam().streaming);
    const uint64_t commandsBefore = UnoCommandHistoryEnd(&dev.commands);
    const char outputs[UNO_VALUE_CMD_LEN] = {char(UNO_CMD_OUTPUTS), char(UNO_OUTPUT_2)};
    CaptureFd err(2);
    const int rc = UnoWrite(&dev, outputs, UNO_VALUE_CMD_LEN);
    const std::string said = err.Stop();
    EXPECT_EQ(rc, 1) << "a command the closed port refused counts as sent";
    EXPECT_NE(said.find(std::string("quorel: COM5: the Outputs command was not sent: ") +
                        ComErrorMessage(COM_ERR_NOT_OPEN)),
              std::string::npos)
        << "the user is not told that the command never reached the board; stderr: " << said;
    EXPECT_EQ(dev.streaming.load(), GetParam().streaming)
        << "a write to the closed port changed whether the poller polls it";
    EXPECT_EQ(UnoCommandHistoryEnd(&dev.commands), commandsBefore)
        << "a command that never went out is in the command history";
}

INSTANTIATE_TEST_SUITE_P(ClosedPort, WriteRefused,
                         ::testing::Values(RefusedWrite{"StreamingOff", 0},
                                           RefusedWrite{"StreamingOn", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Decoding --------------------------------------------------------------------

struct DecodeCase {
    const char *name;
    std::string reply;
    Readings readings;
};

void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Decodes : public Link, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decodes, TheBoardsReplyIntoTheReadings)
{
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

// ---- Framing: readings only from whole replies, aligned again after a fault ----

// A board at the line's pace has each reply judged once the next request has gone; one
// with no wire, by the quiet after it. Either way, bytes a little behind a reply void it.
struct StrayCase {
    const char *name;
    bool paced;
    int gapUs; // from the reply's last byte to the stray bytes
};

class StrayBytes : public Link, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayBytes, AfterAReplyTheyDoNotShiftTheReplies)
{
    PtyBoard board;
    board.SetPaced(GetParam().paced);
    board.SetReply(Reply(683, 461, 0x0E));
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    board.AddStrayAfterNextReply(std::string("\x01\x02", 2), GetParam().gapUs);
    // Taken as the start of the next reply, the two bytes would shift every reply after;
    // every reply is checked before it counts.
    ExpectNeverWrong(WatchReadings(board, 200, {{683, 461, 0x0E}}),
                     "two stray bytes shifted the replies after them");
    EXPECT_TRUE(Eventually([&] { return Now() == Readings{683, 461, 0x0E}; })) << Now();
}

INSTANTIATE_TEST_SUITE_P(Boards, StrayBytes,
                         ::testing::Values(StrayCase{"PacedRightBehind", true, 0},
                                           StrayCase{"PacedAByteTimeBehind", true, 1042},
                                           StrayCase{"NoWireAMillisecondBehind", false, 1000}),
                         [](const auto &info) { return std::string(info.param.name); });

// From a board with no wire: a stray byte just ahead of a reply makes the five bytes read
// the stray and the reply's head; only the reply's last byte, a moment behind, gives it
// away.
TEST_F(Link, AStrayByteAheadOfAReplyFromABoardWithNoWireVoidsIt)
{
    PtyBoard board;
    board.SetPaced(false);
    board.SetReply(Reply(683, 461, 0x0E));
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    board.CutNextReply(std::string("\x03", 1), 1000);
    ExpectNeverWrong(WatchReadings(board, 100, {{683, 461, 0x0E}}),
                     "a stray byte and the head of a reply were taken for a reply");
}

TEST_F(Link, AShortReplyKeepsTheLastReadingsAndTheNextWholeOneCounts)
{
    PtyBoard board;
    board.SetReply(Reply(683, 461, 0x0E));
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    board.SetReply(Reply(100, 200, 0x01).substr(0, 3));
    // Decoding the buffer half new and half old would show readings the board never had.
    ExpectNeverWrong(WatchReadings(board, 10, {{683, 461, 0x0E}}),
                     "readings the board never had, half from one reply, half from the last");
    board.SetReply(Reply(100, 200, 0x01));
    EXPECT_TRUE(Eventually([&] {
        return Now() == Readings{100, 200, 0x01};
    })) << "readings stuck after the board answered whole again: "
        << Now();
}

TEST_F(Link, AReplyThatStraddlesTheTimeOutDoesNotOpenTheNextOne)
{
    PtyBoard board;
    board.SetReply(Reply(683, 461, 0x0E));
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    // Part of each reply comes before the read time-out, the rest after it.
    board.SetDelayMs(READ_TIMEOUT_MS - 3);
    ExpectNeverWrong(WatchReadings(board, 15, {{683, 461, 0x0E}}),
                     "the tail of a reply opened the next");
    board.SetDelayMs(0);
    board.SetReply(Reply(100, 200, 0x01));
    EXPECT_TRUE(Eventually([&] { return Now() == Readings{100, 200, 0x01}; })) << Now();
}

TEST_F(Link, NoiseWhileACommandIsStillGoingOutIsNeverTakenForTheReply)
{
    PtyBoard board;
    board.SetReply(Reply(683, 461, 0x0E));
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(Eventually([&] { return Now() == Readings{683, 461, 0x0E}; })) << Now();
    // Five bytes of noise come as soon as a line command does; the request behind the
    // command reaches a real board only once the command's 17 bytes have crossed the
    // wire, and the answer comes later still.
    board.SetNoiseAfterCommands(Reply(1, 2, 3));
    board.SetDelayMs(20);
    char line[UNO_LINE_CMD_LEN];
    UnoBuildLineCommand('T', "noise", line);
    Watched all;
    all.complete = true;
    for (int i = 0; i < 8 && all.complete; ++i) {
        Write(std::string(line, sizeof line));
        // Two requests take well under 100 ms here; a board that sees none for
        // seconds ends the test at once instead of eight times over.
        Watched w = WatchReadings(board, 2, {{683, 461, 0x0E}}, 2s);
        all.samples += w.samples;
        all.complete = all.complete && w.complete;
        if (w.wrong > 0 && all.wrong == 0)
            all.first = w.first;
        all.wrong += w.wrong;
    }
    ExpectNeverWrong(all, "noise that came while a command went out was taken for the reply");
}

// ---- Two records side by side --------------------------------------------------------

// A second record on COM6 with its own poller, as a second fixture's record would be.
// Each record keeps its own link: a connect waits for the first reply of its own board,
// not for a reply the other link's poller took.
TEST_F(Link, AConnectWaitsForItsOwnBoardWhileAnotherRecordPolls)
{
    PtyBoard otherBoard;
    otherBoard.SetReply(Reply(1, 2, 3));
    setenv("QUOREL_COM6", otherBoard.Device().c_str(), 1);
    UnoDevice other{};
    other.port = 6;
    std::thread otherPoller([&] { SerialReadFunction(&other); });
    int otherConnected;
    {
        CaptureFd out(1);
        otherConnected = UnoConnect(&other);
        UnoAwaitFirstReply(&other);
    }
    EXPECT_EQ(otherConnected, 0);

    // This board's reset swallows the requests of the first second after the open.
    PtyBoard board;
    board.SetReply(Reply(683, 461, 0x0E));
    board.SetResetMs(1000);
    Attach(board.Device());
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    EXPECT_EQ(Now(), (Readings{683, 461, 0x0E}))
        << "the connect returned before its board's first reply";
    EXPECT_EQ(
        (Readings{other.keyReading.load(), other.analogReading.load(), other.statusBits.load()}),
        (Readings{1, 2, 3}));

    UnoStopStreaming(&other);
    UnoSetQuit(&other);
    otherPoller.join();
    CloseCom(6);
    unsetenv("QUOREL_COM6");
}

} // namespace
