// The device link against the real board program: UnoConnect, the poller and UnoWrite
// through the engine's serial ports, talking to the firmware in uno-avr. The readings
// come from the simulated shield's pins; what the board did comes from uno-avr's log.
#include "Uno.h"
#include "serial.h"
#include "uno_avr_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int PORT = 9;

bool Eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class LinkToFirmware : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.started()) << "uno-avr did not start:\n" << sim.errors();
        setenv(("QUOREL_COM" + std::to_string(PORT)).c_str(), sim.link().c_str(), 1);
        // As WinMain leaves the record before the workers start.
        dev.port = PORT;
        dev.quit = 0;
        dev.streaming = 0;
        poller = std::thread([this] { SerialReadFunction(&dev); });
    }
    void TearDown() override
    {
        Disconnect();
        UnoSetQuit(&dev);
        poller.join();
        EXPECT_EQ(sim.stop(), 0);
        EXPECT_EQ(sim.errors(), "");
    }

    // As the panel's connect does it: open, then wait for the board's first reply.
    void Connect()
    {
        ASSERT_EQ(UnoConnect(&dev), 0);
        UnoAwaitFirstReply(&dev);
    }
    // As the panel's disconnect does it: stop streaming, wait out a transaction, close.
    void Disconnect()
    {
        UnoStopStreaming(&dev);
        UnoDisconnect(&dev);
    }
    void Write(const std::string &bytes) { UnoWrite(&dev, bytes.data(), int(bytes.size())); }
    void WriteLine(char letter, const char *text)
    {
        char command[UNO_LINE_CMD_LEN];
        UnoBuildLineCommand(letter, text, command);
        UnoWrite(&dev, command, UNO_LINE_CMD_LEN);
    }

    // For a wait on the board: true once the poller has stored three replies since the
    // call. The first may answer a request that went out before; the two after it answer
    // requests sent after whatever was done before the call (a command written, a
    // reading set on the shield), so the board has carried it out before them, and the
    // second comes after an LCD row's 2 ms of rest.
    UnoAvr::Answered Answered(int replies = 3)
    {
        const uint32_t since = dev.readingsVersion.load() / 2;
        return [this, since, replies] {
            return Eventually([&] { return dev.readingsVersion.load() / 2 >= since + replies; },
                              2s);
        };
    }

    // Waits until done() holds, or no longer can: the board has answered since the call
    // (or crashed), and the poller stores each reply as it comes.
    bool Comes(const std::function<bool()> &done)
    {
        UnoAvr::Answered answered = Answered();
        Eventually([&] { return done() || sim.crashed() || answered(); });
        return done();
    }

    // Waits until the record holds these readings; "" then, else what it holds. It stops
    // waiting once the board has answered since the readings were set: the poller stores
    // each reply as it comes, so the record will not change any more.
    std::string ReadingsAre(uint32_t key, uint32_t analog, uint8_t status)
    {
        UnoAvr::Answered answered = Answered();
        auto match = [&] {
            uint32_t k = 0, a = 0;
            uint8_t s = 0;
            UnoLoadReadings(&dev, &k, &a, &s);
            return k == key && a == analog && s == status;
        };
        auto end = Clock::now() + 10s;
        while (!match()) {
            if (sim.crashed() || answered() || Clock::now() > end)
                return match() ? ""
                               : Readings() + StatusHint(status) +
                                     (sim.crashed() ? "; the board has crashed" : "");
            std::this_thread::sleep_for(2ms);
        }
        return "";
    }
    // Which status inputs read high, when they are what is wrong.
    std::string StatusHint(uint8_t expected)
    {
        uint8_t status = dev.statusBits.load();
        if (status == expected)
            return "";
        return " (high: " + StatusPins(status) + "; expected high: " + StatusPins(expected) + ")";
    }
    std::string Readings()
    {
        return "key " + std::to_string(dev.keyReading.load()) + ", analog " +
               std::to_string(dev.analogReading.load()) + ", status " +
               std::to_string(dev.statusBits.load());
    }

    UnoAvr sim;
    UnoDevice dev{};
    std::thread poller;
};

TEST_F(LinkToFirmware, ReadingsOnTheShieldReachTheRecord)
{
    ASSERT_TRUE(sim.set("key", 505));
    ASSERT_TRUE(sim.set("analog", 777));
    ASSERT_TRUE(sim.set("status", 5));
    Connect();
    std::string wrong = ReadingsAre(505, 777, 5);
    EXPECT_TRUE(wrong.empty()) << "expected key 505, analog 777, status 5; the record has "
                               << wrong;

    struct Case {
        long key, analog, status;
    } cases[] = {{0, 0, 0}, {1023, 1023, 15}, {144, 512, 10}, {740, 1, 8}};
    for (const Case &c : cases) {
        ASSERT_TRUE(sim.set("key", c.key));
        ASSERT_TRUE(sim.set("analog", c.analog));
        ASSERT_TRUE(sim.set("status", c.status));
        wrong = ReadingsAre(uint32_t(c.key), uint32_t(c.analog), uint8_t(c.status));
        EXPECT_TRUE(wrong.empty()) << "expected key " << c.key << ", analog " << c.analog
                                   << ", status " << c.status << "; the record has " << wrong;
    }
}

TEST_F(LinkToFirmware, EachOutputBitDrivesItsPin)
{
    Connect();
    struct Case {
        unsigned char bits;
        unsigned pins; // D2, D11, D12, D13 high, as "pins B " shows them
    } cases[] = {{0x01, 0x01}, {0x03, 0x03}, {0x07, 0x07}, {0x0F, 0x0F},
                 {0x0E, 0x0E}, {0x0C, 0x0C}, {0x08, 0x08}, {0x00, 0x00}};
    for (const Case &c : cases) {
        size_t from = sim.lines().size();
        Write(std::string("B") + char(c.bits));
        std::string wrong = sim.awaitOutputs(c.pins, from, Answered());
        EXPECT_TRUE(wrong.empty()) << "after B " << int(c.bits) << ": " << wrong;
    }
    // Every command above has been answered after: the log is complete.
    EXPECT_GE(sim.waitForLine("pins B 0f", 0, 0ms), 0) << sim.logText();
}

TEST_F(LinkToFirmware, PwmChangesTheDuty)
{
    Connect();
    for (int value : {200, 1, 255, 0, 128}) {
        size_t from = sim.lines().size();
        Write(std::string("A") + char(value));
        std::string wrong = sim.awaitLatest("pwm ", std::to_string(value), from, Answered());
        EXPECT_TRUE(wrong.empty()) << "after A " << value << " the duty on D3 is " << wrong;
    }
}

TEST_F(LinkToFirmware, BothLinesAppearOnTheLcd)
{
    Connect();
    size_t from = sim.lines().size();
    WriteLine('T', "Quorel top");
    WriteLine('U', "Bottom, 16 chars");
    UnoAvr::Answered answered = Answered();
    std::string wrong = sim.awaitLatest("lcd0 ", "Quorel top      ", from, answered);
    EXPECT_TRUE(wrong.empty()) << "the top row shows " << wrong;
    wrong = sim.awaitLatest("lcd1 ", "Bottom, 16 chars", from, answered);
    EXPECT_TRUE(wrong.empty()) << "the bottom row shows " << wrong;
    from = sim.lines().size();
    WriteLine('T', "");
    wrong = sim.awaitLatest("lcd0 ", "                ", from, Answered());
    EXPECT_TRUE(wrong.empty()) << "after an empty top line the top row shows " << wrong;
    // The status requests around the commands kept running.
    ASSERT_TRUE(sim.set("key", 329));
    EXPECT_TRUE(Comes([&] { return dev.keyReading.load() == 329; })) << Readings();
}

// The open resets the board, whose bootloader swallows what comes first. The connect
// goes on only once the program answers, so a command sent straight after it counts.
TEST_F(LinkToFirmware, PwmSentRightAfterConnectSurvivesTheReset)
{
    Connect();
    size_t from = sim.lines().size();
    Write(std::string("A") + char(0x7f));
    std::string wrong = sim.awaitLatest("pwm ", "127", from, Answered());
    EXPECT_TRUE(wrong.empty()) << "the duty on D3 is " << wrong << "\n" << sim.logText();
    // uno-avr logs the program's start and a command it reads before the board can act
    // on it: after the wait above the log holds both, if they ever come.
    int start = sim.waitForLine("start", 0, 0ms);
    int pwm = sim.waitForLine("A 7f", 0, 0ms);
    ASSERT_GE(start, 0);
    EXPECT_GT(pwm, start) << "the PWM command went out before the program ran:\n" << sim.logText();
}

TEST_F(LinkToFirmware, ReconnectResetsTheBoardAndReadingsResume)
{
    Connect();
    size_t from = sim.lines().size();
    Write(std::string("B") + char(0x05));
    std::string wrong = sim.awaitOutputs(0x05, from, Answered());
    ASSERT_TRUE(wrong.empty()) << "B 05: " << wrong;
    Disconnect();
    int closed = sim.waitForLine("close");
    ASSERT_GE(closed, 0);

    ASSERT_TRUE(sim.set("analog", 300));
    Connect();
    int opened = sim.waitForLine("open", size_t(closed));
    ASSERT_GE(opened, 0);
    EXPECT_GE(sim.waitForLine("reset", size_t(opened)), 0);
    EXPECT_TRUE(sim.waitForLatest("pins B ", "00")) << "the reset leaves the outputs off";
    EXPECT_TRUE(Comes([&] { return dev.analogReading.load() == 300; })) << Readings();
    from = sim.lines().size();
    Write(std::string("B") + char(0x0a));
    wrong = sim.awaitOutputs(0x0a, from, Answered());
    EXPECT_TRUE(wrong.empty()) << "B 0a after the reconnect: " << wrong;
}

} // namespace
