// The display refresh paints the record onto the real panel.
#include "Quorel.h"
#include "gui_test.h"
#include "led.h"
#include "panel.h"
#include "strip_chart.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QSpinBox>
#include <QTimer>

#include <cmath>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
        device.replied = 1; // the readings the cases set are the board's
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
    static void lookAtTheKeyLights(bool &someLit, int &looks, int &torn, int &firstTorn);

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
        EXPECT_EQ(KeyBandOf(c.reading), c.band) << "reading " << c.reading;
}

// Until the board's first reply the record's readings are no readings of the board:
// whatever they hold, the panel shows the analog number as not read (a dash), no key
// light and four grey lights. From the first reply on they show as they are, a zero key
// reading lighting Right.
TEST_F(Refresh, BeforeTheFirstReplyNoReadingShows)
{
    auto *analog = qobject_cast<QSpinBox *>(controlWidget(PANEL_ANALOG));
    const int lights[] = {PANEL_STATUS_0, PANEL_STATUS_1, PANEL_STATUS_2, PANEL_STATUS_3};
    const struct {
        uint32_t key, analog;
        uint8_t status;
    } records[] = {{0, 0, 0}, {623, 512, 0x0f}, {741, 1023, 0x05}};
    for (const auto &r : records) {
        // First a reply the panel shows (Select, analog 300, status 0x0a), so that what
        // follows is seen to be painted, not the panel as it was loaded.
        device.keyReading = 760;
        device.analogReading = 300;
        device.statusBits = 0x0a;
        device.replied = 1;
        UnoReadingsChanged(&device);
        ASSERT_TRUE(waitFor([&] { return litKey() == PANEL_KEY_5 && analog->value() == 300; }))
            << "the refresh did not show a reply";
        device.replied = 0;
        device.keyReading = r.key;
        device.analogReading = r.analog;
        device.statusBits = r.status;
        UnoReadingsChanged(&device);
        auto notRead = [&] {
            for (int id : lights)
                if (colour(id) != unsigned(STATUS_OFF_COLOR))
                    return false;
            return litKey() == 0 && analog->text() == QString::fromUtf8("\u2013");
        };
        EXPECT_TRUE(waitFor(notRead))
            << "with no reply yet (record: key " << r.key << ", analog " << r.analog << ", status "
            << int(r.status) << ") the panel shows analog \"" << analog->text().toStdString()
            << "\" and key light " << litKey();
    }
    // The first reply: key 0, analog 0, no status bit.
    device.keyReading = 0;
    device.analogReading = 0;
    device.statusBits = 0;
    device.replied = 1;
    UnoReadingsChanged(&device);
    EXPECT_TRUE(waitFor([&] { return litKey() == PANEL_KEY_1 && analog->text() == "0"; }))
        << "after a reply of key 0, analog 0 the panel shows analog \""
        << analog->text().toStdString() << "\" and key light " << litKey();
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
// The looks are taken inside the event loop, as the program's are: once a loop has ended
// (an earlier case of this process may have run one), passes are no longer paced by
// frames until a loop runs again.
TEST_F(Refresh, KeyLightsNeverShowHalfAPass)
{
    int looks = 0, torn = 0, firstTorn = 0;
    bool someLit = false;
    QTimer::singleShot(0, [&] {
        lookAtTheKeyLights(someLit, looks, torn, firstTorn);
        QuitUserInterface(0);
    });
    RunUserInterface();
    ASSERT_TRUE(someLit) << "no key light was ever lit";
    EXPECT_EQ(torn, 0) << torn << " of " << looks << " looks showed "
                       << (firstTorn < 0 ? "two key lights lit" : "no key light lit");
}

void Refresh::lookAtTheKeyLights(bool &someLit, int &looks, int &torn, int &firstTorn)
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
    someLit = waitFor([] { return litKey() > 0; });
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
}

namespace {

// The replies of one stretch of the lanes' test: what the board reported.
struct LaneReply {
    uint16_t key, analog;
    uint8_t status;
};

// What a trace of the chart, by its name, must show of a reply: the analog reading, the
// key's band (0 None, 1 Right .. 5 Select) or one status bit.
int ShownOf(const std::string &trace, const LaneReply &r)
{
    if (trace == "Analog")
        return r.analog;
    if (trace == "Key")
        return r.key <= 130   ? 1
               : r.key <= 320 ? 2
               : r.key <= 500 ? 3
               : r.key <= 720 ? 4
               : r.key <= 800 ? 5
                              : 0;
    if (trace.size() == 8 && trace.rfind("Status ", 0) == 0 && trace[7] >= '0' && trace[7] <= '3')
        return (r.status >> (trace[7] - '0')) & 1;
    return -1;
}

// The mean row of the pixels in column x of `r` that differ from the ground there (the
// pixel at `groundY`), leaving out row `skipY`; -1 where the column holds none.
double TraceRow(const QImage &image, int x, const chart::Rect &r, int groundY, int skipY = -1)
{
    const QRgb ground = image.pixel(x, groundY);
    double sum = 0;
    int n = 0;
    for (int y = r.top; y < r.top + r.height; ++y)
        if (y != skipY && image.pixel(x, y) != ground) {
            sum += y;
            ++n;
        }
    return n > 0 ? sum / n : -1;
}

} // namespace

// Each of the chart's traces shows its own part of every reply: the analog reading as
// the line, and in the lane named for it the key's band or one status bit. Six stretches
// of replies raise one input at a time; each lane must be high in its own stretch only,
// at its value's height, and the description must name the same values.
TEST_F(Refresh, EachChartLaneShowsItsOwnPartOfTheReplies)
{
    auto *chart = qobject_cast<StripChart *>(controlWidget(PANEL_CHART));
    ASSERT_NE(chart, nullptr);
    const LaneReply stretches[] = {
        {1023, 100, 0x00}, // key None, every status bit 0
        {750, 300, 0x00},  // Select: the key's top value
        {1023, 700, 0x01}, // one status bit at a time
        {1023, 900, 0x02}, {1023, 1000, 0x04},
        {400, 200, 0x08}, // Down: the key's middle, with status bit 3
    };
    constexpr long long STRETCH_MS = 1500, EVERY_MS = 20;
    // The refresh follows the replies stored after its start: it has started once it has
    // lit a key light.
    ASSERT_TRUE(waitFor([] { return litKey() != 0; })) << "the display refresh never ran";
    // The chart takes the replies' own times: far from any other test's.
    const long long startNs = 7'000'000'000'000LL;
    size_t given = 0;
    for (size_t s = 0; s < std::size(stretches); ++s)
        for (long long t = 0; t < STRETCH_MS; t += EVERY_MS) {
            UnoReplyEntry e{};
            e.atNs = startNs + (long long)(s * STRETCH_MS + t) * 1'000'000;
            e.segment = 1;
            e.keyReading = stretches[s].key;
            e.analogReading = stretches[s].analog;
            e.statusBits = stretches[s].status;
            UnoHistoryAppend(&device.replies, &e); // as the poller stores a reply
            ++given;
        }
    UnoReadingsChanged(&device);
    ASSERT_TRUE(waitFor([&] { return chart->pointCount() >= given; }))
        << "the chart got " << chart->pointCount() << " of the " << given << " replies";

    const std::vector<chart::Trace> traces = chart::parseTraces(chart->traces().toStdString());
    std::set<std::string> names;
    for (const chart::Trace &t : traces)
        names.insert(t.name);
    ASSERT_EQ(names, (std::set<std::string>{"Analog", "Key", "Status 0", "Status 1", "Status 2",
                                            "Status 3"}))
        << "the chart's traces: " << chart->traces().toStdString();
    ASSERT_EQ(traces[0].name, "Analog") << "the line is not the analog reading";

    // The newest reply, as assistive technology reads it.
    std::string described;
    for (const chart::Trace &t : traces)
        described += (described.empty() ? "" : ", ") + t.name + " " +
                     chart::valueText(t, ShownOf(t.name, stretches[std::size(stretches) - 1]));
    EXPECT_TRUE(waitFor([&] { return chart->accessibleDescription().toStdString() == described; }))
        << "assistive technology hears \"" << chart->accessibleDescription().toStdString()
        << "\" for the newest reply, which is \"" << described << "\"";

    const QImage image = chart->grab().toImage();
    const chart::Layout l = chart->layOut();
    ASSERT_EQ(l.lanes.size() + 1, traces.size());
    // The view ends at the newest reply (to within a column) and shows the chart's span.
    const double newestMs = double((std::size(stretches) * STRETCH_MS) - EVERY_MS);
    const double spanMs = chart->span() * 1000.0;
    ASSERT_GE(spanMs, newestMs + 500) << "the stretches do not fit the chart's view";
    for (size_t s = 0; s < std::size(stretches); ++s) {
        // A few columns in the middle half of the stretch.
        for (const double within : {0.3, 0.5, 0.7}) {
            const double atMs = double(s * STRETCH_MS) + within * STRETCH_MS;
            for (size_t i = 0; i < traces.size(); ++i) {
                const chart::Trace &t = traces[i];
                const int value = ShownOf(t.name, stretches[s]);
                const chart::Rect r = i == 0 ? l.plot : chart::inset(l.lanes[i - 1], 2);
                const int x =
                    r.left + int(std::lround((atMs - (newestMs - spanMs)) / spanMs * r.width));
                // A lane's top rows are outside its trace; the plot's top is above 1000.
                const int ground = i == 0 ? l.plot.top : l.lanes[i - 1].top;
                const int middle = i == 0 ? l.plot.top + l.plot.height / 2 : -1;
                const double row = TraceRow(image, x, r, ground, middle);
                const double expected = r.top + (1.0 - double(value) / t.maximum) * (r.height - 1);
                EXPECT_NEAR(row, expected, i == 0 ? 2.5 : 1.0)
                    << "stretch " << s << " (key " << stretches[s].key << ", analog "
                    << stretches[s].analog << ", status 0x" << std::hex << int(stretches[s].status)
                    << std::dec << "): " << (i == 0 ? "the line" : "the lane") << " of " << t.name
                    << " should show " << chart::valueText(t, value) << " at row "
                    << std::lround(expected) << ", it is drawn "
                    << (row < 0 ? std::string("nowhere")
                                : "at row " + std::to_string(std::lround(row)));
            }
        }
    }
}
