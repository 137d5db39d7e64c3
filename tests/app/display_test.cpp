// The display refresh paints the record onto the real panel.
#include "Quorel.h"
#include "gui_test.h"
#include "led.h"
#include "panel.h"

#include <gtest/gtest.h>

#include <QSpinBox>

#include <thread>

namespace {

class Refresh : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(handle = LoadPanel(0, "Quorel.uir", PANEL), 0);
        DisplayPanel(handle);
        device.panel = handle;
        device.quit = 0;
        device.keyReading = 0;
        device.analogReading = 0;
        device.statusBits = 0;
        worker = std::thread(DisplayDataFunction, &device);
    }
    void TearDown() override
    {
        UnoSetQuit(&device);
        DiscardPanel(handle);
        worker.join();
    }
    static LedIndicator *light(int id) { return qobject_cast<LedIndicator *>(controlWidget(id)); }
    static int litKey()
    {
        static const int keys[] = {PANEL_KEY_1, PANEL_KEY_2, PANEL_KEY_3, PANEL_KEY_4, PANEL_KEY_5};
        int lit = 0;
        for (int k : keys)
            if (light(k)->isLit())
                lit = lit == 0 ? k : -1; // -1: more than one
        return lit;
    }
    static unsigned colour(int id) { return light(id)->color().rgb() & 0xffffffu; }

    int handle = -1;
    std::thread worker;
};

} // namespace

TEST(KeyBand, BoundsAreInclusive)
{
    struct {
        uint32_t reading;
        int band;
    } cases[] = {{0, 1},   {130, 1}, {131, 2}, {320, 2}, {321, 3},  {500, 3},       {501, 4},
                 {720, 4}, {721, 5}, {800, 5}, {801, 0}, {1023, 0}, {0xffffffff, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(DisplayKeyBand(c.reading), c.band) << "reading " << c.reading;
}

TEST_F(Refresh, BeforeAnyReplyShowsZeroRightAndFourGrey)
{
    ASSERT_TRUE(waitFor([] { return litKey() == PANEL_KEY_1; }))
        << "the Right light is not lit at 0";
    EXPECT_EQ(qobject_cast<QSpinBox *>(controlWidget(PANEL_ANALOG))->value(), 0);
    for (int id : {PANEL_STATUS_0, PANEL_STATUS_1, PANEL_STATUS_2, PANEL_STATUS_3})
        EXPECT_EQ(colour(id), unsigned(STATUS_OFF_COLOR)) << "status light " << id;
}

TEST_F(Refresh, KeyReadingLightsItsBandOrNone)
{
    struct {
        uint32_t reading;
        int lit; // 0: none
    } cases[] = {{0, PANEL_KEY_1},   {130, PANEL_KEY_1}, {131, PANEL_KEY_2}, {320, PANEL_KEY_2},
                 {321, PANEL_KEY_3}, {500, PANEL_KEY_3}, {501, PANEL_KEY_4}, {720, PANEL_KEY_4},
                 {721, PANEL_KEY_5}, {800, PANEL_KEY_5}, {801, 0},           {1023, 0}};
    for (const auto &c : cases) {
        device.keyReading = c.reading;
        EXPECT_TRUE(waitFor([&] { return litKey() == c.lit; }))
            << "key reading " << c.reading << " should light control " << c.lit
            << ", lit: " << litKey();
    }
}

TEST_F(Refresh, StatusBitsColourTheirLightsAndTheHighBitsNothing)
{
    struct {
        uint8_t bits;
        bool green[4]; // controls 14, 13, 12, 11
    } cases[] = {{0x05, {true, false, true, false}},
                 {0x0a, {false, true, false, true}},
                 {0xf0, {false, false, false, false}},
                 {0xff, {true, true, true, true}}};
    const int lights[] = {PANEL_STATUS_0, PANEL_STATUS_1, PANEL_STATUS_2, PANEL_STATUS_3};
    for (const auto &c : cases) {
        device.statusBits = c.bits;
        auto shown = [&] {
            for (int i = 0; i < 4; ++i)
                if (colour(lights[i]) != unsigned(c.green[i] ? STATUS_ON_COLOR : STATUS_OFF_COLOR))
                    return false;
            return true;
        };
        EXPECT_TRUE(waitFor(shown)) << "status bits 0x" << std::hex << int(c.bits);
        EXPECT_EQ(
            light(lights[0])->accessibleDescription().startsWith(c.green[0] ? "green" : "grey"),
            true);
    }
}

TEST_F(Refresh, AnalogReadingShowsAsANumber)
{
    for (uint32_t v : {512u, 1023u, 0u, 7u}) {
        device.analogReading = v;
        EXPECT_TRUE(waitFor([&] {
            return qobject_cast<QSpinBox *>(controlWidget(PANEL_ANALOG))->value() == int(v);
        })) << "analog "
            << v;
    }
}

// A pass writes the five key lights one after another; a frame must never show part of
// one pass and part of another (two lights lit, or none while a key is held), also not
// when the GUI thread was busy elsewhere for a while, as it is in a command write.
TEST_F(Refresh, KeyLightsNeverShowHalfAPass)
{
    std::atomic<bool> stop{false};
    std::thread board([&] {
        // Held keys that light different lights: Left, Right, Select, Up.
        static const uint32_t readings[] = {623, 0, 741, 207};
        for (unsigned i = 0; !stop; ++i) {
            device.keyReading = readings[i % 4];
            UnoReadingsChanged(&device); // as the poller does: the refresh passes every frame
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    ASSERT_TRUE(waitFor([] { return litKey() > 0; }));
    int looks = 0, torn = 0, firstTorn = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        // Now and then the GUI thread is away as long as a command write to a silent
        // board keeps it.
        if (i % 40 == 39)
            std::this_thread::sleep_for(std::chrono::milliseconds(35));
        waitFor([] { return false; }, std::chrono::milliseconds(1));
        const int lit = litKey();
        ++looks;
        if (lit <= 0 && torn++ == 0)
            firstTorn = lit;
    }
    stop = true;
    board.join();
    EXPECT_EQ(torn, 0) << torn << " of " << looks << " looks showed "
                       << (firstTorn < 0 ? "two key lights lit" : "no key light lit");
}
