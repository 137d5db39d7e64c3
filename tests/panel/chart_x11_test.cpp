// The strip chart on a real X server (tests/support/with-xvfb): a worker thread's frames
// reach the chart's window with the GUI thread doing nothing, and a panel discarded while
// a worker draws ends cleanly.
#include "gui_test.h"
#include "panel.h"
#include "strip_chart.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int CHART = 7;
constexpr unsigned TRACE = 0x30e060; // the main trace's colour

const std::string chartPanel = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>P</class>
<widget class="QWidget" name="P">
 <property name="panelNumber" stdset="0"><number>1</number></property>
 <property name="geometry"><rect><x>0</x><y>0</y><width>460</width><height>220</height></rect></property>
 <layout class="QVBoxLayout" name="l">
  <item><widget class="StripChart" name="chart">
   <property name="controlId" stdset="0"><number>7</number></property>
   <property name="traces"><string>Level:1023;Key:2:Off,On</string></property>
  </widget></item>
 </layout>
</widget>
<customwidgets><customwidget><class>StripChart</class><extends>QWidget</extends><header>strip_chart.h</header></customwidget></customwidgets>
</ui>
)";

PanelChartPoint point(long long atNs, int level)
{
    PanelChartPoint p{};
    p.atNs = atNs;
    p.segment = 1;
    p.values[0] = level;
    return p;
}

// A worker that hands the chart a point at `level` every 20 ms (more than a display
// frame) for `ms`, from time `*atNs` on; the first error ends it.
int feed(int handle, long long *atNs, int level, int ms)
{
    for (int t = 0; t < ms; t += 20) {
        *atNs += 20'000'000;
        const PanelChartPoint p = point(*atNs, level);
        if (const int err = PanelChartAppend(handle, CHART, &p, 1); err != 0)
            return err;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// The topmost row of column x of the window where the main trace is, read from the X
// server on a connection of the test's own; -1 where the trace is not there.
int traceRow(xcb_window_t window, int x, int height)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    int row = -1;
    xcb_get_image_reply_t *image =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, int16_t(x), 0, 1,
                                          uint16_t(height), ~0u),
                            nullptr);
    if (image != nullptr) {
        const auto *pixels = reinterpret_cast<const uint32_t *>(xcb_get_image_data(image));
        const int n = xcb_get_image_data_length(image) / 4;
        for (int y = 0; y < n && row < 0; ++y)
            if ((pixels[y] & 0xffffff) == TRACE)
                row = y;
        std::free(image);
    }
    xcb_disconnect(c);
    return row;
}

class ChartOnX11 : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under tests/support/with-xvfb";
        handle = LoadPanel(0, writeTempFile("chart.uir", chartPanel).c_str(), 1);
        ASSERT_GT(handle, 0);
        ASSERT_EQ(DisplayPanel(handle), 0);
        chart = static_cast<StripChart *>(controlWidget(CHART));
        ASSERT_NE(chart, nullptr);
        ASSERT_TRUE(waitFor([&] {
            return chart->window()->windowHandle() != nullptr &&
                   chart->window()->windowHandle()->isExposed();
        }));
    }
    void TearDown() override
    {
        if (handle > 0)
            DiscardPanel(handle);
    }

    int handle = 0;
    StripChart *chart = nullptr;
    long long atNs = 1'000'000'000;
};

} // namespace

TEST_F(ChartOnX11, AWorkersFramesReachTheWindowWhileTheGuiThreadDoesNothing)
{
    // Low, with the event loop running: the first frames go through Qt and set up the
    // chart's own window.
    std::atomic<int> result{-1};
    std::thread low([&] { result = feed(handle, &atNs, 100, 400); });
    waitFor([&] { return result != -1; }, std::chrono::seconds(5));
    low.join();
    ASSERT_EQ(result.load(), 0);
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    const xcb_window_t window = xcb_window_t(chart->winId());
    const int x = chart->width() - 3, h = chart->height();
    const int lowRow = traceRow(window, x, h);
    ASSERT_GT(lowRow, h / 2) << "the low trace is drawn in the lower half";

    // High, while the GUI thread only waits for the worker: the worker's frames alone
    // move the trace on screen.
    std::thread high([&] { result = feed(handle, &atNs, 900, 400); });
    high.join();
    EXPECT_EQ(result.load(), 0);
    const int highRow = traceRow(window, x, h);
    EXPECT_GE(highRow, 0) << "the trace is in the newest column";
    EXPECT_LT(highRow, h / 3) << "the high trace is drawn near the top (low one at " << lowRow
                              << ")";
}

TEST_F(ChartOnX11, APanelDiscardedWhileAWorkerDrawsEndsItsCallsCleanly)
{
    std::atomic<bool> started{false};
    std::atomic<int> result{0};
    const int panel = handle;
    std::thread worker([&, panel] {
        for (int i = 0; result == 0 && i < 100'000; ++i) {
            atNs += 5'000'000;
            const PanelChartPoint p = point(atNs, (i * 37) % 1024);
            result = PanelChartAppend(panel, CHART, &p, 1);
            started = true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const std::string err = captureStderr([&] {
        waitFor([&] { return started.load(); });
        waitFor([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(DiscardPanel(handle), 0);
        handle = 0;
        worker.join();
        waitFor([] { return false; }, std::chrono::milliseconds(100));
    });
    EXPECT_EQ(result.load(), PANEL_ERR_GONE) << "the worker's next call finds the panel gone";
    EXPECT_EQ(err, "") << "no X errors and no warnings";
}
