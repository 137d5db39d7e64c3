// Serial ports against uno-sim, the same cases for every back end: on Linux the board
// is on a pseudo-terminal this test starts, under Wine it is on one that the Linux side
// starts and Wine shows as a COM port (tests/wine/wine_board.h). The frame log of the
// simulator says what reached the board.
#include "program.h"
#include "pty.h"
#include "serial.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool NAMED = (EngineSetProgramName("serial_board_test"), true);

// The time-out of the link's reads, which the board's pace is made for.
constexpr int TIMEOUT_MS = 30;
constexpr auto TIMEOUT = std::chrono::milliseconds(TIMEOUT_MS);
constexpr int PORT = 7;

// The board's readings, and the status reply that carries them.
const std::vector<std::string> SHOWS = {"--no-reset", "--key",    "683", "--analog",
                                        "461",        "--status", "14"};
const std::string BOARD_REPLY("\x02\xab\x01\xcd\x0e", 5);

class BoardPort : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ComSetReadTimeout(PORT, TIMEOUT_MS), 0); }
    void TearDown() override { CloseCom(PORT); }

    // Starts the board and opens the port on it; gives the line the open wrote.
    std::string Start(std::vector<std::string> more = {})
    {
        std::vector<std::string> options = SHOWS;
        options.insert(options.end(), more.begin(), more.end());
        board = std::make_unique<SimBoard>(options);
        return Open();
    }
    std::string Open()
    {
        CaptureFd err(2);
        int rc = OpenComConfig(PORT, board->Device().c_str(), 9600, COM_PARITY_NONE, 8,
                               COM_STOP_BITS_1, 512, 512);
        std::string said = err.Stop();
        EXPECT_EQ(rc, 0) << said;
        return said;
    }
    // A status request, and what came back within the time-out.
    std::string Ask(Clock::duration *took = nullptr)
    {
        auto start = Clock::now();
        EXPECT_EQ(ComWrtByte(PORT, 'S'), 1);
        char buf[5] = {0};
        int got = ComRd(PORT, buf, 5);
        if (took != nullptr)
            *took = Clock::now() - start;
        return got < 0 ? "error " + std::to_string(got) : std::string(buf, size_t(got));
    }

    std::unique_ptr<SimBoard> board;
};

TEST_F(BoardPort, OpensSaysSoAndAStatusRequestGetsTheWholeReplyAtOnce)
{
    std::string said = Start();
    EXPECT_EQ(said, "serial_board_test: COM7 is " + board->Device() + "\n");
    for (int i = 0; i < 5; ++i) {
        Clock::duration took{};
        EXPECT_EQ(Hex(Ask(&took)), Hex(BOARD_REPLY));
        // One byte out and five back take 6.3 ms at 9600 baud; the read does not wait
        // for its time-out once it has them all.
        EXPECT_LT(took, 6ms + TIMEOUT) << "the read waited past the reply";
    }
    EXPECT_EQ(board->Count("S"), 5) << board->Dump();
}

TEST_F(BoardPort, CommandsReachTheBoardWholeAndInOrder)
{
    Start();
    const std::string line = std::string("T") + "hello, board    ";
    ASSERT_EQ(line.size(), 17u);
    EXPECT_EQ(ComWrt(PORT, line.data(), int(line.size())), 17);
    EXPECT_EQ(ComWrt(PORT, "B\x05", 2), 2);
    EXPECT_EQ(ComWaitSent(PORT), 0);
    const std::vector<std::string> expected = {"T " + Hex(line.substr(1)), "B 05"};
    auto end = Clock::now() + 5s;
    while (board->Texts(false).size() < 3 && Clock::now() < end)
        std::this_thread::sleep_for(2ms);
    std::vector<std::string> commands;
    for (const std::string &t : board->Texts(false))
        if (t != "open")
            commands.push_back(t);
    EXPECT_EQ(commands, expected) << board->Dump();
}

struct ModeCase {
    const char *mode; // the board's misbehaviour
    int now;          // bytes the read gets within its time-out
    int later;        // bytes that come after it, which the next flush drops
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.mode;
}

class Misbehaves : public BoardPort, public ::testing::WithParamInterface<ModeCase> {};

// A read gives what came by its time-out, counted from when the request left; what
// comes later is there for the flush to drop, never for the next read to take.
TEST_P(Misbehaves, AReadGivesWhatCameByItsTimeOutAndTheFlushDropsTheRest)
{
    const ModeCase &c = GetParam();
    Start();
    ASSERT_TRUE(board->TellAndWait(std::string("mode ") + c.mode));
    Clock::duration took{};
    std::string got = Ask(&took);
    EXPECT_EQ(int(got.size()), c.now) << Hex(got);
    EXPECT_EQ(Hex(got), Hex(BOARD_REPLY.substr(0, got.size())));
    EXPECT_GE(took, TIMEOUT) << "the read gave up before its time-out";
    EXPECT_LT(took, 1s) << "the read's time-out is not kept";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ComInputWaiting(PORT), c.later) << "the count is not what came";
    EXPECT_EQ(ComInputWaiting(PORT), c.later) << "the count took bytes";
    EXPECT_EQ(ComFlushInput(PORT), c.later);
    EXPECT_EQ(ComInputWaiting(PORT), 0);
    char b;
    EXPECT_EQ(ComRd(PORT, &b, 1), 0) << "bytes survived the flush";
    ASSERT_TRUE(board->TellAndWait("mode normal"));
    EXPECT_EQ(Hex(Ask()), Hex(BOARD_REPLY)) << "the board behaves again, the port does not";
}

INSTANTIATE_TEST_SUITE_P(Board, Misbehaves,
                         ::testing::Values(ModeCase{"silent", 0, 0}, ModeCase{"partial", 3, 0},
                                           ModeCase{"late 60", 0, 5}),
                         [](const auto &info) {
                             std::string n = info.param.mode;
                             return n.substr(0, n.find(' '));
                         });

TEST_F(BoardPort, DrainThrowsAwayTheNoiseBehindAReply)
{
    Start({"--seed", "7"});
    ASSERT_TRUE(board->TellAndWait("mode garbage"));
    int noise = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Hex(Ask()), Hex(BOARD_REPLY));
        int discarded = -1;
        EXPECT_EQ(ComDrainUntilQuiet(PORT, 15, 500, &discarded), 0);
        EXPECT_GE(discarded, 1) << "the noise 2 to 5 ms behind the reply was missed";
        EXPECT_LE(discarded, 7);
        noise += discarded;
    }
    char b;
    EXPECT_EQ(ComRd(PORT, &b, 1), 0) << "the drain left noise behind";
    EXPECT_GT(noise, 0);
}

TEST_F(BoardPort, ATimeOutSetForAPortHoldsForItsLaterOpens)
{
    ASSERT_EQ(ComSetReadTimeout(PORT, 150), 0);
    Start({"--mode", "silent"});
    for (int open = 0; open < 2; ++open) {
        Clock::duration took{};
        EXPECT_EQ(Ask(&took), "");
        EXPECT_GE(took, 150ms);
        EXPECT_LT(took, 2s);
        ASSERT_EQ(CloseCom(PORT), 0);
        Open();
    }
}

TEST_F(BoardPort, AHangUpFailsAtOnceAndKeepsFailingThenTheBoardIsBackOnAReopen)
{
    Start({"--reopen"});
    EXPECT_EQ(Hex(Ask()), Hex(BOARD_REPLY));
    board->Tell("hangup");
    char buf[5];
    int rc = 0;
    auto end = Clock::now() + 5s;
    while ((rc = ComRd(PORT, buf, 5)) >= 0 && Clock::now() < end)
        ComWrtByte(PORT, 'S');
    ASSERT_EQ(rc, COM_ERR_HANGUP) << board->Dump();
    const int calls = 50;
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        ASSERT_EQ(ComRd(PORT, buf, 5), COM_ERR_HANGUP);
        ASSERT_EQ(ComWrtByte(PORT, 'S'), COM_ERR_HANGUP);
    }
    EXPECT_LT(Clock::now() - start, calls * TIMEOUT / 2) << "calls on a dead port wait";
    EXPECT_EQ(ComFlushInput(PORT), COM_ERR_HANGUP);
    EXPECT_EQ(ComInputWaiting(PORT), COM_ERR_HANGUP);
    EXPECT_EQ(ComDrainUntilQuiet(PORT, 5, 100, nullptr), COM_ERR_HANGUP);
    EXPECT_EQ(CloseCom(PORT), 0);
    // The board plugs in again on a new tty behind the same name.
    end = Clock::now() + 5s;
    bool back = false;
    while (!back && Clock::now() < end) {
        for (const std::string &t : board->Texts())
            back = back || t.rfind("# board on", 0) == 0;
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(back) << board->Dump();
    Open();
    EXPECT_EQ(Hex(Ask()), Hex(BOARD_REPLY));
}

TEST(PortNumbers, OutsideTheRangeEveryCallRefusesAndOpenSaysWhich)
{
    for (int bad : {0, 256, -1, 1000}) {
        SCOPED_TRACE("COM" + std::to_string(bad));
        CaptureFd err(2);
        EXPECT_EQ(OpenComConfig(bad, "", 9600, COM_PARITY_NONE, 8, COM_STOP_BITS_1, 512, 512),
                  COM_ERR_BAD_PORT);
        EXPECT_EQ(err.Stop(), "serial_board_test: COM" + std::to_string(bad) + ": " +
                                  ComErrorMessage(COM_ERR_BAD_PORT) + "\n");
        char c = 0;
        EXPECT_EQ(ComRd(bad, &c, 1), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComWrt(bad, &c, 1), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComWrtByte(bad, 'S'), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComWaitSent(bad), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComFlushInput(bad), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComInputWaiting(bad), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComDrainUntilQuiet(bad, 1, 1, nullptr), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComSetReadTimeout(bad, 30), COM_ERR_BAD_PORT);
        EXPECT_EQ(CloseCom(bad), COM_ERR_BAD_PORT);
    }
}

TEST(PortNumbers, APortWithNoDeviceFailsWithOneLineAndStaysClosed)
{
    CaptureFd err(2);
    int rc = OpenComConfig(254, "", 9600, COM_PARITY_NONE, 8, COM_STOP_BITS_1, 512, 512);
    std::string said = err.Stop();
    EXPECT_EQ(rc, COM_ERR_NO_DEVICE) << said;
    EXPECT_EQ(said.rfind("serial_board_test: COM254 (", 0), 0u) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    char c = 0;
    EXPECT_EQ(ComRd(254, &c, 1), COM_ERR_NOT_OPEN);
    EXPECT_EQ(ComWrtByte(254, 'S'), COM_ERR_NOT_OPEN);
    EXPECT_EQ(ComFlushInput(254), COM_ERR_NOT_OPEN);
    EXPECT_EQ(ComInputWaiting(254), COM_ERR_NOT_OPEN);
    EXPECT_EQ(CloseCom(254), COM_ERR_NOT_OPEN);
}

// A request queued behind a long command still gets its whole time-out, counted from
// when it has left the wire, not from when the read began: the reply is read whole.
TEST_F(BoardPort, ARequestBehindALongCommandGetsItsWholeReply)
{
    Start();
    // Five line commands: 85 bytes, 89 ms at 9600 baud; the write returns while the
    // line still carries the last 50 ms of them.
    std::string lines;
    for (char letter : std::string("TUTUT"))
        lines += std::string(1, letter) + "queued ahead    ";
    ASSERT_EQ(lines.size(), 85u);
    ASSERT_EQ(ComWrt(PORT, lines.data(), int(lines.size())), 85);
    EXPECT_EQ(Hex(Ask()), Hex(BOARD_REPLY))
        << "the read timed out while its request still waited behind the command: the "
           "board's reply was lost";
    EXPECT_EQ(board->Count("S"), 1) << board->Dump();
}

} // namespace
