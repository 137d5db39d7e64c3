// The strip chart on a real X server (tests/support/with-xvfb): a worker thread's frames
// reach the chart's window with the GUI thread doing nothing, every point a worker hands
// in is kept whichever thread draws it, an expose shows the newest frame, and a panel
// discarded while a worker draws ends cleanly.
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

constexpr int CHART = 7, NUMBER = 6;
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
  <item><widget class="QSpinBox" name="number">
   <property name="controlId" stdset="0"><number>6</number></property>
   <property name="maximum"><number>1000000</number></property>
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

// Maps a window over the whole screen and takes it away again: the chart's window is
// exposed.
void coverAndUncover()
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, w);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    xcb_destroy_window(c, w);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// Loads and shows the panel; its handle, or 0 with the test failed.
int showPanel(StripChart **chart)
{
    const int handle = LoadPanel(0, writeTempFile("chart.uir", chartPanel).c_str(), 1);
    EXPECT_GT(handle, 0);
    if (handle <= 0 || DisplayPanel(handle) != 0)
        return 0;
    *chart = static_cast<StripChart *>(controlWidget(CHART));
    EXPECT_NE(*chart, nullptr);
    if (*chart == nullptr)
        return 0;
    const bool exposed = waitFor([&] {
        QWindow *top = (*chart)->window()->windowHandle();
        return top != nullptr && top->isExposed();
    });
    EXPECT_TRUE(exposed);
    return exposed ? handle : 0;
}

class ChartOnX11 : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under tests/support/with-xvfb";
        handle = showPanel(&chart);
        ASSERT_GT(handle, 0);
    }
    // Low, with the event loop running: the first frames go through Qt and set up the
    // chart's own window. The window, x of the newest column and the height.
    void drawLow(xcb_window_t *window, int *x, int *h)
    {
        std::atomic<int> result{-1};
        std::thread low([&] { result = feed(handle, &atNs, 100, 400); });
        waitFor([&] { return result != -1; }, std::chrono::seconds(5));
        low.join();
        ASSERT_EQ(result.load(), 0);
        waitFor([] { return false; }, std::chrono::milliseconds(100));
        *window = xcb_window_t(chart->winId());
        *x = chart->width() - 3;
        *h = chart->height();
        ASSERT_GT(traceRow(*window, *x, *h), *h / 2) << "the low trace is drawn in the lower half";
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
    xcb_window_t window = 0;
    int x = 0, h = 0;
    ASSERT_NO_FATAL_FAILURE(drawLow(&window, &x, &h));

    // High, while the GUI thread only waits for the worker: the worker's frames alone
    // move the trace on screen.
    std::atomic<int> result{-1};
    std::thread high([&] { result = feed(handle, &atNs, 900, 400); });
    high.join();
    EXPECT_EQ(result.load(), 0);
    const int highRow = traceRow(window, x, h);
    EXPECT_GE(highRow, 0) << "the trace is in the newest column";
    EXPECT_LT(highRow, h / 3) << "the high trace is drawn near the top";

    // The worker has stopped (as at a disconnect); the window is covered and uncovered:
    // it shows the newest frame again, not Qt's older copy of it.
    coverAndUncover();
    waitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(traceRow(window, x, h), highRow) << "after an expose";
}

// A worker as fast as a board can answer, while another makes the frames carry a control
// too: whether a point is drawn on the worker or handed to the GUI's frame, none is lost.
TEST_F(ChartOnX11, EveryPointAWorkerHandsInIsKept)
{
    constexpr int N = 3000;
    std::atomic<bool> done{false}, numberDone{false};
    const int panel = handle;
    std::thread number([&, panel] {
        for (int i = 0; !done; ++i) {
            SetCtrlVal(panel, NUMBER, i);
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
        numberDone = true;
    });
    std::atomic<int> result{0};
    std::thread worker([&, panel] {
        for (int i = 0; i < N && result == 0; ++i) {
            atNs += 1'000'000;
            const PanelChartPoint p = point(atNs, (i * 37) % 1024);
            result = PanelChartAppend(panel, CHART, &p, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
    });
    waitFor([&] { return numberDone.load(); }, std::chrono::seconds(30));
    worker.join();
    number.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(waitFor([&] { return chart->pointCount() == size_t(N); }))
        << "points lost: " << N - long(chart->pointCount());
}

// A worker that draws on every call (once a display frame, many points each, so that a
// frame takes a while) and a panel discarded under it, a few times at different moments:
// the calls end cleanly, with no X error.
TEST_F(ChartOnX11, APanelDiscardedWhileAWorkerDrawsEndsItsCallsCleanly)
{
    constexpr int ROUNDS = 8, BATCH = 2000;
    std::vector<PanelChartPoint> batch(BATCH);
    const std::string err = captureStderr([&] {
        for (int round = 0; round < ROUNDS; ++round) {
            if (round > 0)
                handle = showPanel(&chart);
            ASSERT_GT(handle, 0);
            std::atomic<int> calls{0}, result{0};
            std::thread worker([&, panel = handle] {
                while (result == 0) {
                    for (int i = 0; i < BATCH; ++i)
                        batch[size_t(i)] = point(atNs + i * 100, (i * 37) % 1024);
                    atNs += 17'000'000;
                    result = PanelChartAppend(panel, CHART, batch.data(), BATCH);
                    ++calls;
                    std::this_thread::sleep_for(std::chrono::milliseconds(17));
                }
            });
            waitFor([&] { return calls > 5; });
            waitFor([] { return false; }, std::chrono::milliseconds(7 * round));
            EXPECT_EQ(DiscardPanel(handle), 0);
            handle = 0;
            worker.join();
            EXPECT_EQ(result.load(), PANEL_ERR_GONE)
                << "the worker's next call finds the panel gone";
        }
        waitFor([] { return false; }, std::chrono::milliseconds(100));
    });
    EXPECT_EQ(err, "") << "no X errors and no warnings";
}
