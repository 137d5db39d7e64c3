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

    bool ReadingsAre(uint32_t key, uint32_t analog, uint8_t status)
    {
        return Eventually([&] {
            return dev.keyReading.load() == key && dev.analogReading.load() == analog &&
                   dev.statusBits.load() == status;
        });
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
    EXPECT_TRUE(ReadingsAre(505, 777, 5)) << Readings();

    struct Case {
        long key, analog, status;
    } cases[] = {{0, 0, 0}, {1023, 1023, 15}, {144, 512, 10}, {740, 1, 8}};
    for (const Case &c : cases) {
        ASSERT_TRUE(sim.set("key", c.key));
        ASSERT_TRUE(sim.set("analog", c.analog));
        ASSERT_TRUE(sim.set("status", c.status));
        EXPECT_TRUE(ReadingsAre(uint32_t(c.key), uint32_t(c.analog), uint8_t(c.status)))
            << "expected key " << c.key << ", analog " << c.analog << ", status " << c.status
            << "; the record has " << Readings();
    }
}

TEST_F(LinkToFirmware, EachOutputBitDrivesItsPin)
{
    Connect();
    struct Case {
        unsigned char bits;
        const char *pins;
    } cases[] = {{0x01, "01"}, {0x03, "03"}, {0x07, "07"}, {0x0F, "0f"},
                 {0x0E, "0e"}, {0x0C, "0c"}, {0x08, "08"}, {0x00, "00"}};
    for (const Case &c : cases) {
        Write(std::string("B") + char(c.bits));
        EXPECT_TRUE(sim.waitForLatest("pins B ", c.pins))
            << "after B " << int(c.bits) << " the pins show " << sim.latest("pins B ");
    }
    EXPECT_GE(sim.waitForLine("pins B 0f"), 0);
}

TEST_F(LinkToFirmware, PwmChangesTheDuty)
{
    Connect();
    for (int value : {200, 1, 255, 0, 128}) {
        Write(std::string("A") + char(value));
        EXPECT_TRUE(sim.waitForLatest("pwm ", std::to_string(value)))
            << "after A " << value << " the duty is " << sim.latest("pwm ");
    }
}

TEST_F(LinkToFirmware, BothLinesAppearOnTheLcd)
{
    Connect();
    WriteLine('T', "Quorel top");
    WriteLine('U', "Bottom, 16 chars");
    EXPECT_TRUE(sim.waitForLatest("lcd0 ", "Quorel top      ")) << sim.latest("lcd0 ");
    EXPECT_TRUE(sim.waitForLatest("lcd1 ", "Bottom, 16 chars")) << sim.latest("lcd1 ");
    WriteLine('T', "");
    EXPECT_TRUE(sim.waitForLatest("lcd0 ", "                ")) << sim.latest("lcd0 ");
    // The status requests around the commands kept running.
    ASSERT_TRUE(sim.set("key", 329));
    EXPECT_TRUE(Eventually([&] { return dev.keyReading.load() == 329; })) << Readings();
}

// The open resets the board, whose bootloader swallows what comes first. The connect
// goes on only once the program answers, so a command sent straight after it counts.
TEST_F(LinkToFirmware, PwmSentRightAfterConnectSurvivesTheReset)
{
    Connect();
    Write(std::string("A") + char(0x7f));
    EXPECT_TRUE(sim.waitForLatest("pwm ", "127")) << sim.logText();
    int start = sim.waitForLine("start");
    int pwm = sim.waitForLine("A 7f");
    ASSERT_GE(start, 0);
    EXPECT_GT(pwm, start) << "the PWM command went out before the program ran:\n" << sim.logText();
}

TEST_F(LinkToFirmware, ReconnectResetsTheBoardAndReadingsResume)
{
    Connect();
    Write(std::string("B") + char(0x05));
    ASSERT_TRUE(sim.waitForLatest("pins B ", "05"));
    Disconnect();
    int closed = sim.waitForLine("close");
    ASSERT_GE(closed, 0);

    ASSERT_TRUE(sim.set("analog", 300));
    Connect();
    int opened = sim.waitForLine("open", size_t(closed));
    ASSERT_GE(opened, 0);
    EXPECT_GE(sim.waitForLine("reset", size_t(opened)), 0);
    EXPECT_TRUE(sim.waitForLatest("pins B ", "00")) << "the reset leaves the outputs off";
    EXPECT_TRUE(Eventually([&] { return dev.analogReading.load() == 300; })) << Readings();
    Write(std::string("B") + char(0x0a));
    EXPECT_TRUE(sim.waitForLatest("pins B ", "0a"));
}

} // namespace
