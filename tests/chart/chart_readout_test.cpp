// What the pointer over the strip chart reads out: the reply under it, with its time
// before the view's end, and nothing over a stretch where no replies came (a gap in the
// replies, the time between two connects).
#include "core/chart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

PanelChartPoint at(long long ms, unsigned segment, int analog, int key)
{
    PanelChartPoint p{};
    p.atNs = ms * 1'000'000;
    p.segment = segment;
    p.values[0] = analog;
    p.values[1] = key;
    return p;
}

TEST(ChartReadout, ThePointerReadsTheReplyUnderItAndNothingOverAGap)
{
    // A 10-second view 500 pixels wide (20 ms a pixel): replies every 10 ms from 0 to
    // 4 s, none for 3 s (a disconnect), then a new connect's replies up to 10 s.
    constexpr int WIDTH = 500;
    const chart::Rect plot{40, 0, WIDTH, 100};
    const std::vector<chart::Trace> traces = chart::parseTraces("Analog:1023;Key:5:None,Right");
    chart::Data data;
    std::vector<PanelChartPoint> points;
    for (long long ms = 0; ms <= 4000; ms += 10)
        points.push_back(at(ms, 1, int(ms / 10 % 1000), ms < 2000 ? 0 : 1));
    for (long long ms = 7000; ms <= 10000; ms += 10)
        points.push_back(at(ms, 2, 900, 1));
    ASSERT_TRUE(data.append(points.data(), int(points.size())));
    ASSERT_EQ(data.rightNs(), 10'000'000'000LL);
    auto xOf = [&](long long ms) { return plot.left + int(ms * WIDTH / 10'000); };

    struct Case {
        const char *where;
        long long ms;        // the time under the pointer
        const char *readout; // "" for none
    } cases[] = {
        {"on a reply of the first connect", 1000, "-9.00 s   Analog 100   Key None"},
        {"where the key was pressed", 3000, "-7.00 s   Analog 300   Key Right"},
        {"on the last reply before the gap", 4000, "-6.00 s   Analog 400   Key Right"},
        {"a quarter of a second into the gap", 4250, ""},
        {"half a second into the gap", 4500, ""},
        {"the middle of the gap", 5500, ""},
        {"half a second before the next connect", 6500, ""},
        {"a quarter of a second before it", 6750, ""},
        {"on the next connect's first reply", 7000, "-3.00 s   Analog 900   Key Right"},
        {"on the newest reply", 10000, "-0.00 s   Analog 900   Key Right"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        EXPECT_EQ(chart::readout(data, traces, plot, xOf(c.ms)), c.readout)
            << "the pointer " << c.where << " (" << c.ms / 1000.0
            << " s) read this out; a gap in the replies must read out nothing";
    }
    EXPECT_EQ(chart::readout(data, traces, plot, plot.left - 5), "")
        << "left of the plot the pointer is on no trace";
}

} // namespace
