// The board firmware as the host's serial port sees it: a plain termios client on
// uno-avr's tty, byte by byte, including what a misbehaving host sends. uno-avr's log
// is the oracle for what the board did (its pins, its PWM, its LCD).
#include "uno_avr_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::string;

// The host's side of the line, opened as the engine opens a port: exclusive, raw 8N1.
class RawPort {
public:
    explicit RawPort(const std::string &path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0)
            return;
        ioctl(fd_, TIOCEXCL);
        flock(fd_, LOCK_EX | LOCK_NB);
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~RawPort() { close(); }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }

    void send(const Bytes &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += size_t(n);
            else
                std::this_thread::sleep_for(1ms);
        }
    }
    // Up to count bytes, waiting at most limit for all of them.
    Bytes read(size_t count, std::chrono::milliseconds limit = 1s)
    {
        Bytes got;
        auto end = Clock::now() + limit;
        while (got.size() < count && Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN)) {
                char buf[256];
                ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - got.size()));
                if (n > 0)
                    got.append(buf, size_t(n));
            }
        }
        return got;
    }
    // Everything that arrives until the line has been quiet for `quiet`.
    Bytes drain(std::chrono::milliseconds quiet = 30ms)
    {
        Bytes got;
        for (;;) {
            Bytes more = read(4096, quiet);
            if (more.empty())
                return got;
            got += more;
        }
    }

private:
    int fd_ = -1;
};

Bytes Reply(unsigned key, unsigned analog, unsigned status)
{
    return {char(key >> 8), char(key & 0xFF), char(analog >> 8), char(analog & 0xFF), char(status)};
}

Bytes Line(char letter, const Bytes &payload)
{
    Bytes command(1, letter);
    command += payload;
    command.resize(17, ' ');
    return command;
}

// Two status requests after a command, each answered in whole: the board has carried out
// the command, and uno-avr's log shows what came of it. Two, since an LCD row is logged
// only once it has rested for 2 ms, and the second reply ends well after that.
bool AnswersTwice(RawPort &port)
{
    for (int i = 0; i < 2; i++) {
        port.send("S");
        if (port.read(5, 2s).size() != 5)
            return false;
    }
    return true;
}

class Firmware : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.started()) << "uno-avr did not start:\n" << sim.errors();
        port = std::make_unique<RawPort>(sim.link());
        ASSERT_TRUE(port->ok());
        ASSERT_TRUE(WaitUntilAnswering())
            << (sim.crashed() ? "the board crashed after the open:\n"
                              : "the board never answered after the open:\n")
            << sim.logText();
    }
    void TearDown() override
    {
        port.reset();
        EXPECT_EQ(sim.stop(), 0);
        EXPECT_EQ(sim.errors(), "");
    }

    // The open resets the board; ask until it answers, then take every reply still owed.
    // A board that has crashed stays silent until the next open: no use asking on.
    // The requests that reach the bootloader are lost (uno-avr logs each, "~ 53"); those
    // that come while the program sets itself up wait in its buffer, and it answers them
    // all, one after the other. A reply to one of them left on the line would be taken
    // for the answer to the test's first request, with the readings from before the test
    // set its own: so the wait ends only once each request sent has been answered or
    // lost, not when the line has been quiet for a while (a board slowed by a busy
    // machine sends its replies further apart than any such while).
    bool WaitUntilAnswering()
    {
        const size_t opened = LastOpen();
        size_t asked = 0;
        Bytes got;
        auto end = Clock::now() + 10s;
        while (got.size() < 5 && Clock::now() < end) {
            port->send("S");
            asked++;
            got += port->read(5 - got.size(), 50ms);
            if (got.size() < 5 && sim.crashed())
                return false;
        }
        if (got.size() < 5)
            return false;
        // A lost request is logged a frame after it came; the wait goes on while replies
        // or losses still come, and gives up on one that neither comes nor is logged
        // (a byte the bootloader's reset dropped on its way in).
        auto giveUp = Clock::now() + 2s;
        while (Clock::now() < giveUp) {
            const size_t lost = CountLines("~ 53", opened);
            if (got.size() + lost * 5 >= asked * 5)
                break;
            Bytes more = port->read(asked * 5 - lost * 5 - got.size(), 20ms);
            if (!more.empty() || CountLines("~ 53", opened) != lost)
                giveUp = Clock::now() + 2s;
            got += more;
        }
        port->drain();
        return true;
    }

    // The index of this session's "open" in uno-avr's log: the first after the latest
    // "close" (uno-avr sees an open within a few milliseconds). 0 if none came.
    size_t LastOpen() const
    {
        std::vector<std::string> all = sim.lines();
        size_t closed = 0;
        for (size_t i = all.size(); i-- > 0;)
            if (all[i] == "close") {
                closed = i;
                break;
            }
        return size_t(std::max(0, sim.waitForLine("open", closed)));
    }
    size_t CountLines(const std::string &line, size_t from) const
    {
        std::vector<std::string> all = sim.lines();
        size_t count = 0;
        for (size_t i = from; i < all.size(); i++)
            count += all[i] == line;
        return count;
    }

    UnoAvr::Answered Answered()
    {
        return [this] { return AnswersTwice(*port); };
    }

    Bytes Status()
    {
        port->send("S");
        return port->read(5);
    }

    UnoAvr sim;
    std::unique_ptr<RawPort> port;
};

// ---- Status reply ---------------------------------------------------------------

TEST_F(Firmware, StatusReplyCarriesTheReadingsSetOnTheShield)
{
    struct Case {
        unsigned key, analog, status;
    } cases[] = {
        {0, 0, 0}, {1023, 1023, 15}, {505, 777, 5}, {256, 255, 10}, {768, 1, 8}, {1, 512, 1},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(sim.set("key", c.key));
        ASSERT_TRUE(sim.set("analog", c.analog));
        ASSERT_TRUE(sim.set("status", c.status));
        EXPECT_EQ(Hex(Status()), Hex(Reply(c.key, c.analog, c.status)))
            << "key " << c.key << ", analog " << c.analog << ", status " << c.status;
    }
}

TEST_F(Firmware, OpenStatusInputsReadOneThroughTheirPullUps)
{
    EXPECT_EQ(Status()[4], char(0x0F)) << "uno-avr starts with the four inputs open";
}

// The readings each named button gives must fall in the band the panel decodes for it.
TEST_F(Firmware, ButtonLadderReadingsFallInThePanelsKeyBands)
{
    struct Case {
        const char *button;
        unsigned low, high;
    } cases[] = {
        {"right", 0, 130},  {"up", 131, 320},     {"down", 321, 500},
        {"left", 501, 720}, {"select", 721, 800}, {"none", 801, 1023},
    };
    for (const Case &c : cases) {
        size_t from = sim.lines().size();
        sim.command(std::string("button ") + c.button);
        ASSERT_GE(sim.waitForPrefix("# key ", from), 0);
        Bytes reply = Status();
        ASSERT_EQ(reply.size(), 5u);
        unsigned key = ((unsigned char)reply[0] << 8 & 0x300) | (unsigned char)reply[1];
        EXPECT_GE(key, c.low) << c.button;
        EXPECT_LE(key, c.high) << c.button;
    }
}

// ---- Commands -------------------------------------------------------------------

TEST_F(Firmware, OutputCommandDrivesTheFourPins)
{
    struct Case {
        unsigned char bits;
        unsigned pins; // D2, D11, D12, D13 high, as "pins B " shows them
    } cases[] = {
        {0x01, 0x01}, {0x02, 0x02}, {0x04, 0x04},
        {0x08, 0x08}, {0x0F, 0x0F}, {0xF5, 0x05}, // bits 4..7 drive nothing
        {0x00, 0x00},
    };
    for (const Case &c : cases) {
        size_t from = sim.lines().size();
        port->send(Bytes("B") + char(c.bits));
        std::string wrong = sim.awaitOutputs(c.pins, from, Answered());
        EXPECT_TRUE(wrong.empty()) << "after B " << int(c.bits) << ": " << wrong;
    }
}

TEST_F(Firmware, PwmCommandSetsTheDuty)
{
    for (int value : {127, 1, 254, 255, 0, 200}) {
        size_t from = sim.lines().size();
        port->send(Bytes("A") + char(value));
        std::string wrong = sim.awaitLatest("pwm ", std::to_string(value), from, Answered());
        EXPECT_TRUE(wrong.empty()) << "after A " << value << " the duty on D3 is " << wrong;
    }
}

TEST_F(Firmware, LineCommandsShowOnTheLcd)
{
    struct Case {
        char letter;
        Bytes payload;
        const char *row;
        const char *shown;
    } cases[] = {
        {'T', Bytes("Hello\0", 6), "lcd0 ", "Hello           "},
        {'U', "All sixteen char", "lcd1 ", "All sixteen char"},
        {'T', Bytes("Hi\0left over txt", 16), "lcd0 ", "Hi              "}, // after 0x00: blank
        {'U', Bytes("\0", 1), "lcd1 ", "                "},
        {'T',
         "A\x01"
         "B\x1f"
         "C",
         "lcd0 ", "A B C           "}, // control bytes: blank
    };
    for (const Case &c : cases) {
        size_t from = sim.lines().size();
        port->send(Line(c.letter, c.payload));
        std::string wrong = sim.awaitLatest(c.row, c.shown, from, Answered());
        const char *other = c.row[3] == '0' ? "lcd1 " : "lcd0 ";
        EXPECT_TRUE(wrong.empty())
            << c.letter << " command: " << c.row << "shows " << wrong << ", expected \"" << c.shown
            << "\"" << (sim.latest(other) == c.shown ? "; the other row shows it" : "");
    }
}

// ---- A host that misbehaves -----------------------------------------------------

TEST_F(Firmware, CommandCutShortIsDroppedAfterTheGap)
{
    // Five bytes of a line, then silence: the board must not take the next command's
    // bytes as the rest of that line.
    port->send("Tabcde");
    std::this_thread::sleep_for(150ms);
    size_t from = sim.lines().size();
    port->send(Bytes("B") + char(0x03));
    std::string wrong = sim.awaitOutputs(0x03, from, Answered());
    EXPECT_TRUE(wrong.empty()) << "B 03 after a cut line: " << wrong;
    EXPECT_EQ(sim.latest("lcd0 "), "Quorel board    ") << "the cut line reached the LCD";

    // A PWM command without its value: were it kept, 'B' would become its value.
    port->send("A");
    std::this_thread::sleep_for(150ms);
    from = sim.lines().size();
    port->send(Bytes("B") + char(0x06));
    wrong = sim.awaitOutputs(0x06, from, Answered());
    EXPECT_TRUE(wrong.empty()) << "B 06 after a cut PWM command: " << wrong;
    EXPECT_EQ(sim.latest("pwm "), "0");

    EXPECT_EQ(Status().size(), 5u);
    EXPECT_EQ(port->drain(), "");
}

// On a busy machine uno-avr may not run for a while; the host's gap must still reach
// the firmware as it came, not shrunk to the moment uno-avr ran again. (Without the
// reset on open: after the bootloader has handed over, simavr runs the idle program
// far slower, see sim/avr/README.md, and a long pause is only partly caught up.)
TEST(FirmwareOnABusyMachine, CutCommandStaysCutAcrossAPauseOfUnoAvr)
{
    UnoAvr::Options options;
    options.args = {"--no-reset"};
    UnoAvr sim(options);
    ASSERT_TRUE(sim.started()) << "uno-avr did not start:\n" << sim.errors();
    RawPort port(sim.link());
    ASSERT_TRUE(port.ok());
    ASSERT_GE(sim.waitForPrefix("lcd1 9600"), 0) << sim.logText();
    port.send("Tabcde");
    std::this_thread::sleep_for(20ms); // uno-avr reads the tty every millisecond
    sim.signal(SIGSTOP);
    std::this_thread::sleep_for(200ms);
    size_t from = sim.lines().size();
    port.send(Bytes("B") + char(0x03));
    sim.signal(SIGCONT);
    std::string wrong = sim.awaitOutputs(0x03, from, [&] { return AnswersTwice(port); });
    EXPECT_TRUE(wrong.empty()) << "B 03 sent 220 ms after a cut line, uno-avr stopped for 200 ms "
                                  "of them: "
                               << wrong;
    EXPECT_EQ(sim.latest("lcd0 "), "Quorel board    ") << "the cut line reached the LCD";
    port.close();
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(Firmware, UnknownBytesAreIgnored)
{
    size_t from = sim.lines().size();
    port->send(Bytes("\0\xffxyz \r\n", 8));
    port->send(Bytes("B") + char(0x09));
    std::string wrong = sim.awaitOutputs(0x09, from, Answered());
    EXPECT_TRUE(wrong.empty()) << "B 09 after bytes that start no command: " << wrong;
    EXPECT_EQ(port->drain(), "") << "the board answered bytes that are no request";
    EXPECT_EQ(Status().size(), 5u);
}

TEST_F(Firmware, FloodOfRequestsGetsOnlyWholeReplies)
{
    ASSERT_TRUE(sim.set("key", 321));
    ASSERT_TRUE(sim.set("analog", 654));
    ASSERT_TRUE(sim.set("status", 6));
    port->send(Bytes(120, 'S'));
    // The first reply within a generous bound (a busy machine), then the rest as they come.
    Bytes got = port->read(5, 2s);
    got += port->drain(100ms);
    // Some requests go unanswered (five bytes take longer than one), but every byte
    // that comes belongs to a whole, correct reply.
    ASSERT_GT(got.size(), 0u);
    ASSERT_EQ(got.size() % 5, 0u) << got.size() << " bytes";
    for (size_t i = 0; i < got.size(); i += 5)
        ASSERT_EQ(Hex(got.substr(i, 5)), Hex(Reply(321, 654, 6))) << "reply " << i / 5;
    // And the board still takes commands.
    size_t from = sim.lines().size();
    port->send(Line('U', Bytes("after flood\0", 12)));
    std::string wrong = sim.awaitLatest("lcd1 ", "after flood     ", from, Answered());
    EXPECT_TRUE(wrong.empty()) << "the bottom row after the flood shows " << wrong;
}

TEST_F(Firmware, FloodOfJunkDoesNotTurnIntoCommands)
{
    // Bytes that start no command, far more than the board's 64-byte buffer, and a
    // command straight behind them.
    size_t from = sim.lines().size();
    port->send(Bytes(600, 'x') + "B" + char(0x0C));
    std::string wrong = sim.awaitOutputs(0x0C, from, Answered(), 20s);
    EXPECT_TRUE(wrong.empty()) << "B 0c behind 600 bytes of junk: " << wrong;
    EXPECT_EQ(sim.latest("pwm "), "0");
    EXPECT_EQ(port->drain(), "");
}

// ---- Reset on open --------------------------------------------------------------

TEST_F(Firmware, OpeningThePortResetsTheBoard)
{
    size_t from = sim.lines().size();
    port->send(Bytes("B") + char(0x0F));
    std::string wrong = sim.awaitOutputs(0x0F, from, Answered());
    ASSERT_TRUE(wrong.empty()) << "B 0f: " << wrong;
    port->close();
    int closed = sim.waitForLine("close");
    ASSERT_GE(closed, 0);

    port = std::make_unique<RawPort>(sim.link());
    ASSERT_TRUE(port->ok());
    int opened = sim.waitForLine("open", size_t(closed));
    ASSERT_GE(opened, 0);
    EXPECT_GE(sim.waitForLine("reset", size_t(opened)), 0);
    // The reset lets go of the outputs, and the program starts again from scratch.
    EXPECT_TRUE(sim.waitForLatest("pins B ", "00"));
    // What comes before the program runs is lost; the bootloader gives up on it.
    port->send(Bytes("A") + char(0x55));
    int lost = sim.waitForLine("~ 41", size_t(opened));
    EXPECT_GE(lost, 0) << sim.logText();
    EXPECT_GE(sim.waitForLine("~ 55", size_t(lost + 1)), 0) << sim.logText();
    EXPECT_GE(sim.waitForLine("start", size_t(opened)), 0);
    EXPECT_TRUE(WaitUntilAnswering());
    EXPECT_EQ(sim.latest("pwm "), "0");
    EXPECT_EQ(sim.latest("lcd0 "), "Quorel board    ");
}

TEST_F(Firmware, UntouchedBootloaderHoldsTheProgramForASecond)
{
    port->close();
    int closed = sim.waitForLine("close");
    ASSERT_GE(closed, 0);
    auto openedAt = Clock::now();
    port = std::make_unique<RawPort>(sim.link());
    int start = sim.waitForLine("start", size_t(closed));
    ASSERT_GE(start, 0);
    EXPECT_GE(Clock::now() - openedAt, 900ms) << "the program started before the bootloader's wait";
    EXPECT_TRUE(WaitUntilAnswering());
}

// The panel's requests reach the bootloader as garbage; it gives up on the first one it
// cannot use (16 ms on its watchdog) instead of waiting out its second. Against the
// untouched wait in the same run, so that a slow machine slows both.
TEST_F(Firmware, RequestsRightAfterTheOpenCutTheBootloadersWaitShort)
{
    auto startAfterOpen = [&](bool ask) {
        size_t from = sim.lines().size();
        port->close();
        int closed = sim.waitForLine("close", from);
        auto openedAt = Clock::now();
        port = std::make_unique<RawPort>(sim.link());
        while (closed >= 0 && Clock::now() - openedAt < 5s) {
            if (ask)
                port->send("S");
            if (sim.waitForLine("start", size_t(closed), ask ? 20ms : 1ms) >= 0)
                return Clock::now() - openedAt;
        }
        return Clock::duration(5s);
    };
    auto untouched = startAfterOpen(false);
    ASSERT_TRUE(WaitUntilAnswering());
    auto asked = startAfterOpen(true);
    EXPECT_LT(asked * 2, untouched)
        << "the program started "
        << std::chrono::duration_cast<std::chrono::milliseconds>(asked).count()
        << " ms after an open with requests, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(untouched).count()
        << " ms after one without: the bootloader waited out its second on a bad byte";
    EXPECT_TRUE(WaitUntilAnswering());
}

// A board whose auto-reset is cut (a common change for boards that must not restart
// when a program opens the port) keeps running across opens.
// ---- Behind the USB chip ------------------------------------------------------------

// The firmware behind a USB chip (uno-avr --usb, --usb-latency; sim/README.md): its replies
// reach the host whole and right, in packets, never sooner than the chip sends them, and a
// flood of requests still gets only whole replies. The times are lower bounds long enough
// (a second's ticks, a 300 ms timer) that a chip passing bytes straight on fails them.
struct Chip {
    const char *name;
    std::vector<std::string> args;
    long long tickNs;    // a reply comes no sooner than the next multiple of this
    long long latencyNs; // ... or than this after the request
};

void PrintTo(const Chip &c, std::ostream *os)
{
    *os << c.name;
}

class FirmwareBehindUsb : public ::testing::TestWithParam<Chip> {};

long long MonotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

TEST_P(FirmwareBehindUsb, RepliesComeWholeAndNoSoonerThanTheChipSendsThem)
{
    const Chip &chip = GetParam();
    UnoAvr::Options options;
    options.args = {"--no-reset"};
    options.args.insert(options.args.end(), chip.args.begin(), chip.args.end());
    UnoAvr sim(options);
    ASSERT_TRUE(sim.started()) << "uno-avr did not start:\n" << sim.errors();
    RawPort port(sim.link());
    ASSERT_TRUE(port.ok());
    // The firmware's setup (its LCD) takes a moment after the start.
    ASSERT_GE(sim.waitForPrefix("lcd1 "), 0) << sim.logText();
    ASSERT_TRUE(sim.set("key", 505));
    ASSERT_TRUE(sim.set("analog", 777));
    ASSERT_TRUE(sim.set("status", 5));
    port.drain();
    for (int i = 0; i < 2; i++) {
        const long long sent = MonotonicNs();
        port.send("S");
        Bytes reply = port.read(5, 3s);
        const long long in = MonotonicNs();
        EXPECT_EQ(Hex(reply), Hex(Reply(505, 777, 5))) << "reply " << i;
        if (chip.tickNs > 0) {
            EXPECT_GE(in, (sent / chip.tickNs + 1) * chip.tickNs)
                << "the reply came before the chip's next tick";
        }
        if (chip.latencyNs > 0) {
            EXPECT_GE(in - sent, chip.latencyNs)
                << "the reply came before the chip's timer ran out";
        }
    }
    port.send(Bytes(120, 'S'));
    Bytes got = port.drain(chip.tickNs > 0 ? 1500ms : 800ms);
    ASSERT_GT(got.size(), 0u);
    ASSERT_EQ(got.size() % 5, 0u) << got.size() << " bytes";
    for (size_t i = 0; i < got.size(); i += 5)
        ASSERT_EQ(Hex(got.substr(i, 5)), Hex(Reply(505, 777, 5))) << "reply " << i / 5;
    port.close();
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Chips, FirmwareBehindUsb,
    ::testing::Values(Chip{"ticks", {"--usb", "1000"}, 1'000'000'000, 0},
                      Chip{"latency", {"--usb-latency", "300"}, 0, 300'000'000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FirmwareWithoutAutoReset, OpeningThePortLeavesTheBoardRunning)
{
    UnoAvr::Options options;
    options.args = {"--no-reset"};
    UnoAvr sim(options);
    ASSERT_TRUE(sim.started()) << sim.errors();
    std::string greeting = sim.awaitLatest("lcd0 ", "Quorel board    ", 0, [] { return false; });
    ASSERT_TRUE(greeting.empty()) << "the top row shows " << greeting;
    for (int round = 0; round < 2; round++) {
        size_t from = sim.lines().size();
        RawPort port(sim.link());
        ASSERT_TRUE(port.ok());
        port.send("S");
        EXPECT_EQ(port.read(5).size(), 5u) << "round " << round << ": no answer at once";
        if (round == 0) {
            port.send(Bytes("B") + char(0x0F));
            std::string wrong = sim.awaitOutputs(0x0F, from, [&] { return AnswersTwice(port); });
            EXPECT_TRUE(wrong.empty()) << "B 0f: " << wrong;
        }
        port.close();
        ASSERT_GE(sim.waitForLine("close", from), 0);
        for (const std::string &line : sim.lines())
            EXPECT_NE(line, "reset");
    }
    EXPECT_EQ(sim.latest("pins B "), "0f");
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.errors(), "");
}

} // namespace
