// Serial ports over a real pseudo-terminal: the test holds the master and plays the
// device's far end.
#include "program.h"
#include "serial.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The engine begins its messages with the program's name; this host names itself.
const bool NAMED = (EngineSetProgramName("serial_test"), true);

// The read time-out these tests give a port: short, so that a read that waits it out
// costs little, and long enough against a loaded machine's scheduling.
constexpr int TIMEOUT_MS = 30;
constexpr auto TIMEOUT = std::chrono::milliseconds(TIMEOUT_MS);

// Opens at 9600 8N1 with the tests' read time-out (a bad number: only the open, which
// refuses it).
int Open(int port, const std::string &device, long baud = 9600)
{
    ComSetReadTimeout(port, TIMEOUT_MS);
    return OpenComConfig(port, device.c_str(), baud, COM_PARITY_NONE, 8, COM_STOP_BITS_1, 512, 512);
}

// How long a read of one byte that nothing answers takes on an open port.
Clock::duration SilentRead(int port)
{
    char c = 0;
    auto start = Clock::now();
    EXPECT_EQ(ComRd(port, &c, 1), 0);
    return Clock::now() - start;
}

// Every test closes what it opened, even when an assertion ends it early, and leaves
// the port-naming rule as it found it (no variable).
class Port : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (int p = 1; p <= 255; ++p)
            CloseCom(p);
        ComSetDeviceVariable(nullptr);
    }
};

// ---- Port numbers and devices --------------------------------------------------

TEST_F(Port, NumbersOutsideTheRangeAreRefusedByEveryCall)
{
    Pty pty;
    for (int bad : {0, 256, -1, 1000}) {
        SCOPED_TRACE("COM" + std::to_string(bad));
        CaptureFd err(2);
        EXPECT_EQ(Open(bad, pty.Slave()), COM_ERR_BAD_PORT);
        EXPECT_NE(err.Stop().find("COM" + std::to_string(bad) + ": "), std::string::npos)
            << "no message on stderr for a bad port number";
        char c = 0;
        EXPECT_EQ(ComRd(bad, &c, 1), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComWrt(bad, &c, 1), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComWrtByte(bad, 'S'), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComFlushInput(bad), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComDrainUntilQuiet(bad, 1, 1, nullptr), COM_ERR_BAD_PORT);
        EXPECT_EQ(ComSetReadTimeout(bad, TIMEOUT_MS), COM_ERR_BAD_PORT);
        EXPECT_EQ(CloseCom(bad), COM_ERR_BAD_PORT);
    }
}

TEST_F(Port, EveryCallOnAClosedPortFailsAtOnceAndCloseIsHarmless)
{
    char c = 0;
    EXPECT_EQ(ComRd(9, &c, 1), COM_ERR_NOT_OPEN);
    EXPECT_EQ(ComWrt(9, &c, 1), COM_ERR_NOT_OPEN);
    EXPECT_EQ(ComWrtByte(9, 'S'), COM_ERR_NOT_OPEN);
    EXPECT_EQ(ComFlushInput(9), COM_ERR_NOT_OPEN);
    EXPECT_EQ(ComDrainUntilQuiet(9, 1, 1, nullptr), COM_ERR_NOT_OPEN);
    EXPECT_EQ(CloseCom(9), COM_ERR_NOT_OPEN);
    EXPECT_EQ(CloseCom(9), COM_ERR_NOT_OPEN);
}

// The port-naming rule: with a prefix, the variable <prefix><n> names COM n's device;
// without one (the start), no variable counts, whatever is set.
struct NamingCase {
    const char *name;
    const char *prefix;   // given to ComSetDeviceVariable; "-": never called
    const char *variable; // set for the test
    const char *value;    // its value; nullptr: the pseudo-terminal
    bool byVariable;      // the open takes the pseudo-terminal, else /dev/ttyS253
};

void PrintTo(const NamingCase &c, std::ostream *os)
{
    *os << c.name;
}

class Naming : public Port, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(Naming, TheDeviceVariableNamesTheDeviceOfAPort)
{
    const NamingCase &c = GetParam();
    Pty pty;
    if (c.prefix == nullptr || std::string(c.prefix) != "-")
        ComSetDeviceVariable(c.prefix);
    setenv(c.variable, c.value != nullptr ? c.value : pty.Slave().c_str(), 1);
    CaptureFd err(2);
    int rc = Open(254, "");
    std::string said = err.Stop();
    unsetenv(c.variable);
    if (c.byVariable) {
        ASSERT_EQ(rc, 0) << said;
        EXPECT_EQ(said, "serial_test: COM254 is " + pty.Slave() + "\n");
        EXPECT_EQ(ComWrtByte(254, 'S'), 1);
        EXPECT_EQ(pty.Receive(1), "S");
    } else {
        EXPECT_LT(rc, 0) << "a /dev/ttyS253 exists here";
        EXPECT_EQ(said.rfind("serial_test: COM254 (/dev/ttyS253): ", 0), 0u) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Naming,
    ::testing::Values(
        NamingCase{"Prefix", "SERIAL_TEST_COM", "SERIAL_TEST_COM254", nullptr, true},
        NamingCase{"AnotherPrefix", "BOARD_", "BOARD_254", nullptr, true},
        NamingCase{"OtherNumber", "SERIAL_TEST_COM", "SERIAL_TEST_COM25", nullptr, false},
        NamingCase{"EmptyVariable", "SERIAL_TEST_COM", "SERIAL_TEST_COM254", "", false},
        NamingCase{"NoPrefixGiven", "-", "SERIAL_TEST_COM254", nullptr, false},
        NamingCase{"NullPrefix", nullptr, "SERIAL_TEST_COM254", nullptr, false},
        NamingCase{"EmptyPrefix", "", "254", nullptr, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Port, ADeviceNameOverridesTheDeviceVariable)
{
    Pty pty;
    ComSetDeviceVariable("SERIAL_TEST_COM");
    setenv("SERIAL_TEST_COM8", "/nonexistent/serial-test-tty", 1);
    int rc = Open(8, pty.Slave());
    unsetenv("SERIAL_TEST_COM8");
    EXPECT_EQ(rc, 0);
}

struct OpenFailure {
    const char *name;
    const char *device; // nullptr: a fresh pseudo-terminal
    long baud;
    ComParity parity;
    int dataBits;
    ComStopBits stopBits;
    int expected;
    const char *why; // part of the stderr line
};

void PrintTo(const OpenFailure &c, std::ostream *os)
{
    *os << c.name;
}

class OpenFails : public Port, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFails, WithThisCodeAndSaysWhy)
{
    const OpenFailure &c = GetParam();
    Pty pty;
    std::string device = c.device ? c.device : pty.Slave();
    CaptureFd err(2);
    int rc = OpenComConfig(12, device.c_str(), c.baud, c.parity, c.dataBits, c.stopBits, 512, 512);
    std::string said = err.Stop();
    EXPECT_EQ(rc, c.expected) << ComErrorMessage(rc);
    EXPECT_EQ(said.rfind("serial_test: COM12 (" + device + "): ", 0), 0u) << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << said;
    EXPECT_EQ(said.back(), '\n');
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "more than one line: " << said;
    char b = 0;
    EXPECT_EQ(ComRd(12, &b, 1), COM_ERR_NOT_OPEN) << "a failed open left the port open";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, OpenFails,
    ::testing::Values(OpenFailure{"Missing", "/nonexistent/quorel-tty", 9600, COM_PARITY_NONE, 8,
                                  COM_STOP_BITS_1, COM_ERR_NO_DEVICE, "No such file"},
                      OpenFailure{"NotATerminal", "/dev/null", 9600, COM_PARITY_NONE, 8,
                                  COM_STOP_BITS_1, COM_ERR_NOT_A_TTY, "not a terminal"},
                      OpenFailure{"OddBaud", nullptr, 12345, COM_PARITY_NONE, 8, COM_STOP_BITS_1,
                                  COM_ERR_BAD_SETTINGS, "12345 baud"},
                      OpenFailure{"BadParity", nullptr, 9600, ComParity(3), 8, COM_STOP_BITS_1,
                                  COM_ERR_BAD_SETTINGS, "parity 3"},
                      OpenFailure{"NineDataBits", nullptr, 9600, COM_PARITY_NONE, 9,
                                  COM_STOP_BITS_1, COM_ERR_BAD_SETTINGS, "9 data bits"},
                      OpenFailure{"ThreeStopBits", nullptr, 9600, COM_PARITY_NONE, 8,
                                  ComStopBits(3), COM_ERR_BAD_SETTINGS, "3 stop bits"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Port, ADeviceAnotherPortHoldsIsBusy)
{
    Pty pty;
    ASSERT_EQ(Open(20, pty.Slave()), 0);
    CaptureFd err(2);
    EXPECT_EQ(Open(21, pty.Slave()), COM_ERR_BUSY)
        << "two ports would interleave bytes on one line";
    EXPECT_NE(err.Stop().find("in use"), std::string::npos);
    // The holder is untouched by the refused open.
    EXPECT_EQ(ComWrtByte(20, 'A'), 1);
    EXPECT_EQ(pty.Receive(1), "A");
    EXPECT_EQ(CloseCom(20), 0);
    EXPECT_EQ(Open(21, pty.Slave()), 0) << "the device stayed locked after its close";
}

TEST_F(Port, ADeviceAnotherProgramTookExclusivelyIsBusyAndKeepsItsClaim)
{
    Pty pty;
    // Another program holds the tty with TIOCEXCL alone, no lock: that keeps out all
    // but root, and root (which CI is) must keep out by itself.
    int other = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    CaptureFd err(2);
    EXPECT_EQ(Open(22, pty.Slave()), COM_ERR_BUSY) << "the tty would be shared with its holder";
    EXPECT_NE(err.Stop().find("in use"), std::string::npos);
    int held = 0;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &held), 0);
    EXPECT_NE(held, 0) << "the refused open cleared the holder's claim";
    ioctl(other, TIOCNXCL);
    close(other);
    EXPECT_EQ(Open(22, pty.Slave()), 0);
}

TEST_F(Port, OpeningAnOpenPortLetsGoOfItsOldDevice)
{
    Pty first, second;
    ASSERT_EQ(Open(30, first.Slave()), 0);
    ASSERT_EQ(Open(30, second.Slave()), 0);
    EXPECT_EQ(ComWrtByte(30, 'B'), 1);
    EXPECT_EQ(second.Receive(1), "B");
    EXPECT_EQ(Open(31, first.Slave()), 0) << "the first device is still held";
}

// ---- Line settings -------------------------------------------------------------

TEST_F(Port, OpensRaw8N1WithoutFlowControlAndPutsTheSettingsBack)
{
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.Master(), &before), 0); // a master reports its slave's settings
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "a new pseudo-terminal should start cooked";
    ASSERT_EQ(Open(33, pty.Slave()), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.Master(), &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "line discipline would eat bytes";
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "output would be translated";
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
    ASSERT_EQ(CloseCom(33), 0);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.Master(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "settings not put back on close";
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// A pty's driver offers no low latency (TIOCGSERIAL fails there, as on most drivers):
// the open asks for it all the same, and must then go on as if it had not asked, the
// one line on standard error its only word and standard output untouched.
TEST_F(Port, APortWhoseDriverHasNoLowLatencyOpensAndWorksWithoutAWord)
{
    Pty pty;
    {
        serial_struct info{};
        const int slave = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(slave, 0);
        const int rc = ioctl(slave, TIOCGSERIAL, &info);
        close(slave);
        ASSERT_NE(rc, 0) << "this pty's driver offers low latency: the case is not the one tested";
    }
    std::fflush(stdout);
    CaptureFd out(1);
    CaptureFd err(2);
    const int rc = Open(36, pty.Slave());
    std::fflush(stdout);
    const std::string printed = out.Stop();
    const std::string said = err.Stop();
    ASSERT_EQ(rc, 0) << "a port whose driver has no low latency failed to open: " << said;
    EXPECT_EQ(said, "serial_test: COM36 is " + pty.Slave() + "\n")
        << "the open said more than which device it opened";
    EXPECT_EQ(printed, "") << "the open wrote to standard output";
    pty.Send("ok");
    char got[2] = {0, 0};
    EXPECT_EQ(ComRd(36, got, 2), 2) << "the port opened but reads nothing";
    EXPECT_EQ(std::string(got, 2), "ok");
    EXPECT_EQ(ComWrt(36, "go", 2), 2);
    EXPECT_EQ(pty.Receive(2), "go") << "the port opened but writes nothing";
    EXPECT_EQ(CloseCom(36), 0);
}

// ---- Writing ---------------------------------------------------------------------

TEST_F(Port, WritesReachTheFarEndAsTheyAre)
{
    Pty pty;
    ASSERT_EQ(Open(34, pty.Slave()), 0);
    std::string line("T\x00\n\r\x11\x13\xff\x7f"
                     "abcdefghi",
                     17);
    ASSERT_EQ(line.size(), 17u);
    EXPECT_EQ(ComWrt(34, line.data(), int(line.size())), 17);
    EXPECT_EQ(pty.Receive(17), line) << "bytes were translated or lost";
    EXPECT_EQ(ComWrtByte(34, 0x53), 1);
    EXPECT_EQ(ComWrtByte(34, 0x1ff), 1);
    EXPECT_EQ(pty.Receive(2), std::string("\x53\xff", 2));
    EXPECT_EQ(ComWrt(34, line.data(), 0), 0);
}

struct PaceCase {
    long baud;
    int count;
    std::chrono::milliseconds wire; // count * 10 bits at the baud rate
};

// Writes queue and return, but never run more than 50 ms of wire time ahead of the
// line; the read after a write counts its time-out from when the bytes have gone.
class WritePace : public Port, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(WritePace, WritesKeepNearTheLineAndReadsWaitForTheirBytesToGo)
{
    const PaceCase &c = GetParam();
    Pty pty;
    ASSERT_EQ(Open(35, pty.Slave(), c.baud), 0);
    std::string bytes(size_t(c.count), 'x');
    auto start = Clock::now();
    EXPECT_EQ(ComWrt(35, bytes.data(), c.count), c.count);
    EXPECT_EQ(ComWrt(35, bytes.data(), c.count), c.count);
    auto wrote = Clock::now() - start;
    // Two writes of `wire` each: the second returns once the line is within 50 ms.
    EXPECT_GE(wrote + 50ms + 2ms, 2 * c.wire) << "the writes ran far ahead of the line";
    EXPECT_EQ(pty.Receive(size_t(2 * c.count)).size(), size_t(2 * c.count));
    // Nothing answers: the read gives up a time-out after the bytes have left.
    char buf[5];
    EXPECT_EQ(ComRd(35, buf, 5), 0);
    EXPECT_GE(Clock::now() - start, 2 * c.wire + TIMEOUT - 2ms)
        << "the read timed out before the request could have reached the far end";
}

INSTANTIATE_TEST_SUITE_P(Bauds, WritePace,
                         ::testing::Values(PaceCase{9600, 96, 100ms}, PaceCase{9600, 17, 17ms},
                                           PaceCase{115200, 288, 25ms}, PaceCase{1200, 12, 100ms}),
                         [](const auto &info) {
                             return std::to_string(info.param.baud) + "baud" +
                                    std::to_string(info.param.count) + "bytes";
                         });

// ---- Reading ---------------------------------------------------------------------

TEST_F(Port, ReadReturnsAsSoonAsItHasTheCount)
{
    Pty pty;
    ASSERT_EQ(Open(40, pty.Slave()), 0);
    const int rounds = 20;
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::string reply = {char(i), '\x01', '\x02', '\x03', '\xff'};
        pty.Send(reply + "xyz"); // more than asked: the rest waits for the next read
        char buf[5] = {0};
        ASSERT_EQ(ComRd(40, buf, 5), 5);
        EXPECT_EQ(std::string(buf, 5), reply);
        char rest[3] = {0};
        ASSERT_EQ(ComRd(40, rest, 3), 3);
        EXPECT_EQ(std::string(rest, 3), "xyz");
    }
    // Waiting out the time-out on every read would take rounds * 2 time-outs.
    EXPECT_LT(Clock::now() - start, rounds * TIMEOUT) << "reads wait out the time-out";
}

TEST_F(Port, ReadGivesWhatCameWhenTheTimeOutPasses)
{
    Pty pty;
    ASSERT_EQ(Open(41, pty.Slave()), 0);
    struct {
        std::string sent;
        int count;
    } cases[] = {{"", 5}, {"\x01", 5}, {"abc", 5}, {"abcd", 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE("sent " + std::to_string(c.sent.size()) + " bytes");
        pty.Send(c.sent);
        char buf[8] = {0};
        auto start = Clock::now();
        int got = ComRd(41, buf, c.count);
        auto took = Clock::now() - start;
        EXPECT_EQ(got, int(c.sent.size()));
        EXPECT_EQ(std::string(buf, size_t(std::max(got, 0))), c.sent);
        EXPECT_GE(took, TIMEOUT) << "gave up before the read time-out";
        EXPECT_LT(took, 2s) << "the read time-out is not kept";
    }
}

TEST_F(Port, AReplyInTwoChunksIsReadWhole)
{
    Pty pty;
    ASSERT_EQ(Open(42, pty.Slave()), 0);
    // The second chunk is sent only once the read has begun; on a slow machine it
    // may miss the time-out, so a few attempts are allowed.
    int best = 0;
    for (int attempt = 0; attempt < 5 && best != 5; ++attempt) {
        ComFlushInput(42);
        std::atomic<bool> reading{false};
        int got = 0;
        char buf[5] = {0};
        pty.Send(std::string("\x03\xff", 2));
        std::thread reader([&] {
            reading = true;
            got = ComRd(42, buf, 5);
        });
        while (!reading)
            std::this_thread::yield();
        std::this_thread::sleep_for(5ms);
        pty.Send(std::string("\x02\x10\x0f", 3));
        reader.join();
        best = got;
        if (got == 5) {
            EXPECT_EQ(std::string(buf, 5), std::string("\x03\xff\x02\x10\x0f", 5));
        }
    }
    EXPECT_EQ(best, 5) << "a reply split in two reads comes back short";
}

TEST_F(Port, FlushDropsWhatArrivedBefore)
{
    Pty pty;
    ASSERT_EQ(Open(43, pty.Slave()), 0);
    pty.Send("abcdef");
    char c = 0;
    ASSERT_EQ(ComRd(43, &c, 1), 1); // the bytes are here
    EXPECT_EQ(ComFlushInput(43), 5) << "the flush counts the five bytes it dropped";
    char buf[5];
    EXPECT_EQ(ComRd(43, buf, 5), 0) << "stale bytes survived the flush";
    pty.Send("z");
    EXPECT_EQ(ComRd(43, buf, 1), 1);
    EXPECT_EQ(buf[0], 'z');
}

TEST_F(Port, DrainWaitsForAGapAndDiscardsWhatCame)
{
    Pty pty;
    ASSERT_EQ(Open(44, pty.Slave()), 0);
    // A quiet line is quiet at once, and nothing was thrown away.
    int discarded = -1;
    auto start = Clock::now();
    EXPECT_EQ(ComDrainUntilQuiet(44, 5, 1000, &discarded), 0);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(discarded, 0);

    // What already came is thrown away and counted.
    pty.Send("leftover bytes");
    EXPECT_EQ(ComDrainUntilQuiet(44, 5, 1000, &discarded), 0);
    EXPECT_EQ(discarded, 14);
    char buf[4];
    EXPECT_EQ(ComRd(44, buf, 4), 0) << "drain left bytes behind";

    // So is what comes during the wait, before the gap.
    std::thread late([&] {
        std::this_thread::sleep_for(2ms);
        pty.Send("abc");
    });
    EXPECT_EQ(ComDrainUntilQuiet(44, 200, 2000, &discarded), 0);
    late.join();
    EXPECT_EQ(discarded, 3) << "bytes that came within the quiet gap were missed";

    // A line that never pauses for the quiet gap gives up at the bound.
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        while (!stop) {
            pty.Send("x");
            std::this_thread::sleep_for(2ms);
        }
    });
    start = Clock::now();
    int rc = ComDrainUntilQuiet(44, 80, 150, &discarded);
    auto took = Clock::now() - start;
    stop = true;
    chatter.join();
    EXPECT_EQ(rc, 1) << "a chattering line was taken for quiet";
    EXPECT_GT(discarded, 0);
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(ComDrainUntilQuiet(44, 20, 2000, nullptr), 0);
    EXPECT_EQ(ComRd(44, buf, 1), 0);
}

// ---- The read time-out -------------------------------------------------------------
// Ports 70..72 are these tests' own: no other test sets their time-out.

TEST_F(Port, APortNeverSetWaitsTheDefaultSecond)
{
    Pty pty;
    ASSERT_EQ(
        OpenComConfig(70, pty.Slave().c_str(), 9600, COM_PARITY_NONE, 8, COM_STOP_BITS_1, 512, 512),
        0);
    auto took = SilentRead(70);
    EXPECT_GE(took, 1000ms) << "the engine's documented default is one second";
    EXPECT_LT(took, 3s);
}

TEST_F(Port, ATimeOutHoldsForTheOpenItIsSetInAndEveryLaterOne)
{
    Pty pty;
    // Set while the port is closed: the open takes it.
    ASSERT_EQ(ComSetReadTimeout(71, 500), 0);
    ASSERT_EQ(
        OpenComConfig(71, pty.Slave().c_str(), 9600, COM_PARITY_NONE, 8, COM_STOP_BITS_1, 512, 512),
        0);
    EXPECT_GE(SilentRead(71), 500ms);
    // Set while it is open: the next read takes it.
    ASSERT_EQ(ComSetReadTimeout(71, 20), 0);
    auto took = SilentRead(71);
    EXPECT_GE(took, 20ms);
    EXPECT_LT(took, 500ms) << "the open kept the time-out it began with";
    // Closed and opened again: still the last one set.
    ASSERT_EQ(CloseCom(71), 0);
    ASSERT_EQ(
        OpenComConfig(71, pty.Slave().c_str(), 9600, COM_PARITY_NONE, 8, COM_STOP_BITS_1, 512, 512),
        0);
    took = SilentRead(71);
    EXPECT_GE(took, 20ms);
    EXPECT_LT(took, 500ms) << "a new open went back to another time-out";
}

TEST_F(Port, TimeOutsOutsideOneMsToAMinuteAreRefusedAndChangeNothing)
{
    ASSERT_EQ(ComSetReadTimeout(72, 1), 0);
    ASSERT_EQ(ComSetReadTimeout(72, 60000), 0);
    ASSERT_EQ(ComSetReadTimeout(72, 20), 0);
    for (int bad : {0, -1, -1000, 60001, 1 << 30}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ComSetReadTimeout(72, bad), COM_ERR_BAD_TIMEOUT);
    }
    Pty pty;
    ASSERT_EQ(
        OpenComConfig(72, pty.Slave().c_str(), 9600, COM_PARITY_NONE, 8, COM_STOP_BITS_1, 512, 512),
        0);
    auto took = SilentRead(72);
    EXPECT_GE(took, 20ms);
    EXPECT_LT(took, 500ms) << "a refused time-out changed the port's";
}

// ---- Hang-up ---------------------------------------------------------------------

TEST_F(Port, AHangUpFailsAtOnceAndKeepsFailingAtOnce)
{
    auto pty = std::make_unique<Pty>();
    ASSERT_EQ(Open(50, pty->Slave()), 0);
    pty->HangUp();
    char buf[5];
    EXPECT_EQ(ComRd(50, buf, 5), COM_ERR_HANGUP);
    const int calls = 50;
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        ASSERT_EQ(ComRd(50, buf, 5), COM_ERR_HANGUP);
        ASSERT_EQ(ComWrtByte(50, 'S'), COM_ERR_HANGUP);
    }
    // Waiting out the time-out on each read would take `calls` time-outs.
    EXPECT_LT(Clock::now() - start, calls * TIMEOUT / 2) << "calls on a dead port wait";
    EXPECT_EQ(ComWrt(50, "ab", 2), COM_ERR_HANGUP);
    EXPECT_EQ(ComFlushInput(50), COM_ERR_HANGUP);
    EXPECT_EQ(ComDrainUntilQuiet(50, 5, 100, nullptr), COM_ERR_HANGUP);
    EXPECT_EQ(CloseCom(50), 0) << "a hung-up port cannot be closed";
    // The port number is good for a new device.
    Pty again;
    ASSERT_EQ(Open(50, again.Slave()), 0);
    again.Send("ok");
    EXPECT_EQ(ComRd(50, buf, 2), 2);
}

TEST_F(Port, AWriteAfterTheHangUpFailsFirst)
{
    Pty pty;
    ASSERT_EQ(Open(51, pty.Slave()), 0);
    pty.HangUp();
    EXPECT_EQ(ComWrtByte(51, 'S'), COM_ERR_HANGUP);
    char c;
    EXPECT_EQ(ComRd(51, &c, 1), COM_ERR_HANGUP);
}

TEST_F(Port, AHangUpEndsAReadInFlight)
{
    int result = 0;
    for (int attempt = 0; attempt < 5 && result != COM_ERR_HANGUP; ++attempt) {
        Pty pty;
        ASSERT_EQ(Open(52, pty.Slave()), 0);
        std::atomic<bool> reading{false};
        std::thread reader([&] {
            char buf[5];
            reading = true;
            result = ComRd(52, buf, 5);
        });
        while (!reading)
            std::this_thread::yield();
        std::this_thread::sleep_for(3ms);
        pty.HangUp();
        reader.join();
        EXPECT_TRUE(result == COM_ERR_HANGUP || result == 0) << ComErrorMessage(result);
        CloseCom(52);
    }
    EXPECT_EQ(result, COM_ERR_HANGUP);
}

// ---- Close against calls in flight -----------------------------------------------

TEST_F(Port, CloseWaitsForAReadInFlight)
{
    bool sawReadInFlight = false;
    for (int attempt = 0; attempt < 5 && !sawReadInFlight; ++attempt) {
        Pty pty;
        ASSERT_EQ(Open(60, pty.Slave()), 0);
        std::atomic<bool> reading{false};
        Clock::time_point readEntered;
        int got = 0;
        std::thread reader([&] {
            char buf[5];
            readEntered = Clock::now();
            reading = true;
            got = ComRd(60, buf, 5); // nothing comes: runs the whole time-out
        });
        while (!reading)
            std::this_thread::yield();
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(CloseCom(60), 0);
        auto closed = Clock::now();
        reader.join();
        // The read either ran before the close took the port (and then ran to its
        // time-out on a live descriptor) or found the port closed; never anything else.
        ASSERT_TRUE(got == 0 || got == COM_ERR_NOT_OPEN) << ComErrorMessage(got);
        if (got == 0) {
            sawReadInFlight = true;
            EXPECT_GE(closed - readEntered, TIMEOUT) << "the close did not wait for the read";
        }
    }
    EXPECT_TRUE(sawReadInFlight) << "the read never got the port before the close";
}

TEST_F(Port, ReadsAndWritesOnTwoThreadsWithClosesBetween)
{
    // A reader and a writer run while the port is closed and opened again under them;
    // every call returns a count or a clean error (the sanitizer builds check the rest).
    Pty pty;
    ASSERT_EQ(Open(61, pty.Slave()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto ok = [&](int rc) {
        if (!(rc >= 0 || rc == COM_ERR_NOT_OPEN))
            ++bad;
    };
    std::thread reader([&] {
        char buf[5];
        while (!stop)
            ok(ComRd(61, buf, 5));
    });
    std::thread writer([&] {
        while (!stop) {
            ok(ComWrt(61, "S", 1));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread drainer([&] {
        char buf[64];
        while (!stop) {
            pollfd pfd{pty.Master(), POLLIN, 0};
            if (poll(&pfd, 1, 10) > 0 && read(pty.Master(), buf, sizeof buf) < 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(5ms);
        CloseCom(61);
        std::this_thread::sleep_for(2ms);
        ASSERT_EQ(Open(61, pty.Slave()), 0);
    }
    stop = true;
    reader.join();
    writer.join();
    drainer.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- Messages --------------------------------------------------------------------

TEST(ComErrors, EveryCodeHasItsOwnMessage)
{
    const int codes[] = {COM_ERR_BAD_PORT,  COM_ERR_NO_DEVICE,    COM_ERR_BUSY,
                         COM_ERR_NOT_A_TTY, COM_ERR_BAD_SETTINGS, COM_ERR_NOT_OPEN,
                         COM_ERR_HANGUP,    COM_ERR_SYSTEM,       COM_ERR_BAD_TIMEOUT};
    std::string unknown = ComErrorMessage(-99);
    for (int a : codes) {
        EXPECT_STRNE(ComErrorMessage(a), "") << a;
        EXPECT_NE(ComErrorMessage(a), unknown) << a;
        for (int b : codes) {
            if (a != b) {
                EXPECT_STRNE(ComErrorMessage(a), ComErrorMessage(b)) << a << " " << b;
            }
        }
    }
}

// ---- The first and the last port number --------------------------------------------

// COM 1 and COM 255 are ports like any other: every call takes them.
TEST_F(Port, TheFirstAndTheLastNumberAreUsableByEveryCall)
{
    for (int edge : {1, 255}) {
        SCOPED_TRACE("COM" + std::to_string(edge));
        Pty pty;
        EXPECT_EQ(ComSetReadTimeout(edge, TIMEOUT_MS), 0)
            << "the read time-out of COM" << edge << " is refused as a bad port number";
        CaptureFd err(2);
        const int rc = OpenComConfig(edge, pty.Slave().c_str(), 9600, COM_PARITY_NONE, 8,
                                     COM_STOP_BITS_1, 512, 512);
        const std::string said = err.Stop();
        ASSERT_EQ(rc, 0) << "COM" << edge << " does not open: " << said;
        EXPECT_EQ(ComWrtByte(edge, 'S'), 1);
        EXPECT_EQ(ComWrt(edge, "AB", 2), 2);
        EXPECT_EQ(pty.Receive(3), "SAB") << "what COM" << edge << " wrote did not arrive";
        EXPECT_EQ(ComWaitSent(edge), 0);
        pty.Send("xyz");
        char got[3] = {};
        EXPECT_EQ(ComRd(edge, got, 3), 3);
        EXPECT_EQ(std::string(got, 3), "xyz") << "COM" << edge << " did not read the reply";
        pty.Send("q");
        EXPECT_EQ(ComDrainUntilQuiet(edge, 5, 200, nullptr), 0);
        EXPECT_EQ(ComInputWaiting(edge), 0);
        EXPECT_EQ(ComFlushInput(edge), 0);
        EXPECT_EQ(CloseCom(edge), 0);
        EXPECT_EQ(CloseCom(edge), COM_ERR_NOT_OPEN);
    }
}

} // namespace
