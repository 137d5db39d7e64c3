// The panel core's rules for threads (engine/core/), once for both back ends: a worker's
// writes paced to the display frames, passes shown whole, news ending a worker's wait,
// and a discard or the end of the event loop releasing a waiting worker. The core has
// no GUI of its own; it runs here under the Qt back end's real event loop (offscreen),
// which every build has. What each back end shows of a worker's writes is in its own
// tests (tests/panel/, tests/panel_win32/).
#include "gui_test.h"
#include "shown_panel.h"
#include "led.h"
#include "panel.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// A toggle (1), a light (5) and a number up to 1023 (6).
const std::string crossThreadControls =
    panelControl("QPushButton", "toggle", 1, "",
                 "<property name=\"checkable\"><bool>true</bool></property>") +
    panelControl("LedIndicator", "light", 5, "") +
    panelControl("QSpinBox", "wide", 6, "",
                 "<property name=\"maximum\"><number>1023</number></property>");

class CrossThread : public ShownPanel {
protected:
    void SetUp() override { show("cross.uir", panelXml(crossThreadControls)); }
    // For a test that discards its panel and goes round again.
    void showAgain()
    {
        if (handle < 0)
            show("cross.uir", panelXml(crossThreadControls));
    }
};

// The two kinds of worker: one that ends each pass with EndPanelPass, and one that only
// writes (each write then a pass of its own).
struct WorkerKind {
    const char *what;
    bool endsPasses;
};
const WorkerKind workerKinds[] = {{"a worker that only writes", false},
                                  {"a worker that ends its passes", true}};

// One pass of a worker rewriting controls 6 and 5: 0, or the error that ends its loop.
int rewritePass(const WorkerKind &kind, int handle, int i)
{
    if (int r = SetCtrlVal(handle, 6, i % 1000))
        return r;
    if (int r = SetCtrlVal(handle, 5, i & 1))
        return r;
    return kind.endsPasses ? EndPanelPass(handle) : 0;
}

// Starts a worker once the event loop runs: it makes passes of `kind` on the panel until
// one fails, counting them in `passes`; then the failure is in `result` and `done` is set.
void startPassesInTheLoop(std::thread &worker, const WorkerKind &kind, int handle,
                          std::atomic<int> &passes, std::atomic<int> &result,
                          std::atomic<bool> &done)
{
    QTimer::singleShot(0, [&worker, &kind, handle, &passes, &result, &done] {
        worker = std::thread([&kind, handle, &passes, &result, &done] {
            int r = 0;
            for (int i = 1; (r = rewritePass(kind, handle, i)) == 0; ++i)
                ++passes;
            result = r;
            done = true;
        });
    });
}

} // namespace

// A worker rewriting a control in a loop makes one pass per frame: it neither spins
// nor falls behind, and the newest value is what shows.
TEST_F(CrossThread, WorkerWritesApplyOncePerFrame)
{
    for (const WorkerKind &kind : workerKinds) {
        SCOPED_TRACE(kind.what);
        std::atomic<bool> stop{false};
        std::atomic<int> passes{0};
        std::atomic<int> last{0};
        std::thread worker([&] {
            for (int i = 1; !stop; ++i) {
                if (rewritePass(kind, handle, i) != 0)
                    break;
                last = i % 1000;
                ++passes;
            }
        });
        waitFor([] { return false; }, std::chrono::milliseconds(500));
        stop = true;
        waitFor([] { return false; }, std::chrono::milliseconds(50));
        worker.join();
        // 500 ms is about 31 frames; a worker that spun would make millions of passes.
        EXPECT_GT(passes.load(), 5) << "the worker was held back";
        EXPECT_LT(passes.load(), 200) << "the worker did not wait for the frame: it spins";
        waitFor([&] { return widget<QSpinBox>(6)->value() == last.load(); });
        EXPECT_EQ(widget<QSpinBox>(6)->value(), last.load()) << "the newest value did not show";
        int seen = -1;
        GetCtrlVal(handle, 6, &seen);
        EXPECT_EQ(seen, last.load());
    }
}

// News from another thread (WakePanelPass) ends the wait of a pass that changed nothing
// at once: the worker looks again without waiting for the frame to end. A pass that
// changed something still waits for the frame that shows it, news or not.
TEST_F(CrossThread, NewsStartsAWaitingWorkersNextPassAtOnce)
{
    EXPECT_EQ(WakePanelPass(handle + 1000), PANEL_ERR_BAD_HANDLE);
    for (const bool changes : {false, true}) {
        SCOPED_TRACE(changes ? "passes that change the number" : "passes that change nothing");
        std::atomic<bool> stop{false};
        std::atomic<int> passes{0};
        std::atomic<int> news{0};
        std::thread worker([&] {
            for (int i = 1; !stop; ++i) {
                if (SetCtrlVal(handle, 6, changes ? i % 1000 : 7) != 0 || EndPanelPass(handle) != 0)
                    break;
                ++passes;
            }
        });
        std::thread source([&] {
            while (!stop && WakePanelPass(handle) == 0) {
                ++news;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        waitFor([] { return false; }, std::chrono::milliseconds(500));
        stop = true;
        waitFor([] { return false; }, std::chrono::milliseconds(50));
        worker.join();
        source.join();
        // 500 ms is about 31 frames; news came every millisecond or so.
        if (changes) {
            EXPECT_LT(passes.load(), 100) << "news let the passes outrun the frames";
        } else {
            EXPECT_GT(passes.load(), 62)
                << "the worker waited for the frame's end (" << news << " news)";
            EXPECT_GT(passes.load(), news.load() / 4) << "news went unheard";
            EXPECT_LT(passes.load(), news.load() + 100) << "the worker spins";
        }
    }
}

// No frame runs while this thread does not return to the event loop: a worker that
// wrote a change waits (in its next write, or at the end of its pass) until the discard
// releases it; then it and every later call on the handle fail.
TEST_F(CrossThread, DiscardReleasesAWaitingWorkerAndLaterCallsFail)
{
    for (const WorkerKind &kind : workerKinds) {
        SCOPED_TRACE(kind.what);
        ASSERT_NO_FATAL_FAILURE(showAgain());
        std::atomic<int> result{0};
        std::thread worker([&] {
            int r = 0;
            for (int i = 1; r == 0; ++i)
                r = rewritePass(kind, handle, i);
            result = r;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(DiscardPanel(handle), 0);
        worker.join();
        EXPECT_EQ(result.load(), PANEL_ERR_GONE);
        int value = 0;
        EXPECT_EQ(GetCtrlVal(handle, 6, &value), PANEL_ERR_GONE);
        EXPECT_EQ(SetCtrlAttribute(handle, 5, CTRL_ATTR_DIMMED, 1), PANEL_ERR_GONE);
        EXPECT_EQ(EndPanelPass(handle), PANEL_ERR_GONE);
        EXPECT_EQ(DiscardPanel(handle), PANEL_ERR_GONE);
        handle = -1;
    }
}

// While the event loop runs frames, a worker held by them (in a write or at the end of
// its pass) is released by a discard at once, not only when the loop ends.
TEST_F(CrossThread, ADiscardWhileTheLoopRunsReleasesAWaitingWorker)
{
    for (const WorkerKind &kind : workerKinds) {
        SCOPED_TRACE(kind.what);
        ASSERT_NO_FATAL_FAILURE(showAgain());
        std::atomic<int> result{0}, passes{0};
        std::atomic<bool> done{false};
        bool discarded = false, releasedInTheLoop = false;
        std::thread worker;
        startPassesInTheLoop(worker, kind, handle, passes, result, done);
        QTimer look;
        look.setInterval(1);
        QObject::connect(&look, &QTimer::timeout, [&] {
            if (!discarded && passes > 3) {
                DiscardPanel(handle);
                discarded = true;
            } else if (discarded && done) {
                releasedInTheLoop = true;
                QuitUserInterface(0);
            }
        });
        look.start();
        QTimer::singleShot(3000, [] { QuitUserInterface(0); });
        RunUserInterface();
        look.stop();
        ASSERT_TRUE(worker.joinable()) << "the loop ran no timer";
        if (!discarded)
            DiscardPanel(handle);
        handle = -1;
        worker.join();
        EXPECT_TRUE(discarded) << "the worker made " << passes << " passes in 3 s of frames";
        EXPECT_TRUE(releasedInTheLoop)
            << "the worker was let go by the end of the loop, not by the discard";
        EXPECT_EQ(result.load(), PANEL_ERR_GONE);
    }
}

// On the GUI thread a write shows at once and EndPanelPass has nothing to do; it still
// tells a bad handle.
TEST_F(CrossThread, EndPanelPassOnTheGuiThreadDoesNothing)
{
    ASSERT_EQ(SetCtrlVal(handle, 6, 321), 0);
    EXPECT_EQ(EndPanelPass(handle), 0);
    EXPECT_EQ(widget<QSpinBox>(6)->value(), 321);
    EXPECT_EQ(EndPanelPass(handle + 1000), PANEL_ERR_BAD_HANDLE);
}

// What a person sets is what the widget shows: a worker's later write of the value the
// control had before must show too.
TEST_F(CrossThread, AWorkersWriteShowsAfterThePersonChangedTheControl)
{
    auto *toggle = widget<QAbstractButton>(1);
    for (const WorkerKind &kind : workerKinds) {
        SCOPED_TRACE(kind.what);
        ASSERT_FALSE(toggle->isChecked());
        QTest::mouseClick(toggle, Qt::LeftButton);
        ASSERT_TRUE(toggle->isChecked());
        std::thread worker([&] {
            SetCtrlVal(handle, 1, 0);
            if (kind.endsPasses) {
                EndPanelPass(handle); // the first call ends a pass of writes shown alone
                SetCtrlVal(handle, 1, 0);
                EndPanelPass(handle);
            }
        });
        EXPECT_TRUE(waitFor([&] { return !toggle->isChecked(); })) << "the toggle stayed on";
        worker.join();
    }
}

// Inside the loop a worker's passes run; when the loop ends its next wait is released and
// fails, and until the loop runs again every pass fails at once. The loop runs once for
// each kind of worker: the second finds an earlier loop ended.
TEST_F(CrossThread, EndOfEventLoopReleasesAWaitingWorker)
{
    for (const WorkerKind &kind : workerKinds) {
        SCOPED_TRACE(kind.what);
        std::atomic<int> result{0}, passes{0};
        std::atomic<bool> done{false};
        std::thread worker;
        startPassesInTheLoop(worker, kind, handle, passes, result, done);
        QTimer::singleShot(100, [] { QuitUserInterface(0); });
        RunUserInterface();
        ASSERT_TRUE(worker.joinable()) << "the loop ran no timer";
        worker.join();
        EXPECT_GT(passes.load(), 0) << "the worker made no pass while the loop ran";
        EXPECT_EQ(result.load(), PANEL_ERR_GONE) << "the loop's end did not release the worker";
        // No frame runs now: a worker that would wait for one fails at once instead of
        // waiting for a loop that may never run again. (Should it wait, the discard
        // releases it.)
        std::atomic<bool> lateDone{false};
        std::thread late([&] {
            int r = 0;
            for (int i = 1; i <= 3 && r == 0; ++i)
                r = rewritePass(kind, handle, i);
            result = r;
            lateDone = true;
        });
        for (int ms = 0; ms < 2000 && !lateDone; ++ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool atOnce = lateDone;
        if (!atOnce) {
            DiscardPanel(handle);
            handle = -1;
        }
        late.join();
        ASSERT_TRUE(atOnce) << "a worker between two loops waited for a frame no loop would run";
        EXPECT_EQ(result.load(), PANEL_ERR_GONE) << "a pass between two loops did not fail";
    }
}

// ---- Passes: what a worker writes between two EndPanelPass calls ----------------------------

namespace {

// A panel of five lights and a number. Pass k shows k: the number k, and light k % 5
// alone lit.
const int passLights[] = {11, 12, 13, 14, 15};
const int passNumber = 20;

void writeLight(int handle, int i, bool lit)
{
    SetCtrlVal(handle, passLights[i], lit);
}

struct PassCase {
    const char *what;
    // Writes pass k; wasLit[i] is what the worker last wrote to light i.
    void (*write)(int handle, int k, bool *wasLit);
};
void PrintTo(const PassCase &c, std::ostream *os)
{
    *os << c.what;
}

void everyControlOnce(int handle, int k, bool *)
{
    SetCtrlVal(handle, passNumber, k);
    for (int i = 0; i < 5; ++i)
        writeLight(handle, i, i == k % 5);
}

void theNumberTwice(int handle, int k, bool *)
{
    SetCtrlVal(handle, passNumber, k);
    for (int i = 0; i < 3; ++i)
        writeLight(handle, i, i == k % 5);
    SetCtrlVal(handle, passNumber, k);
    for (int i = 3; i < 5; ++i)
        writeLight(handle, i, i == k % 5);
}

void everyLightOffThenOneOn(int handle, int k, bool *)
{
    for (int i = 0; i < 5; ++i)
        writeLight(handle, i, false);
    writeLight(handle, k % 5, true);
    SetCtrlVal(handle, passNumber, k);
}

void onlyTheLightsThatChange(int handle, int k, bool *wasLit)
{
    for (int i = 0; i < 5; ++i)
        if (wasLit[i] != (i == k % 5)) {
            wasLit[i] = i == k % 5;
            writeLight(handle, i, wasLit[i]);
        }
    SetCtrlVal(handle, passNumber, k);
}

std::string passPanel()
{
    std::string controls;
    for (int id : passLights)
        controls += panelControl("LedIndicator", "light" + std::to_string(id), id, "");
    return panelXml(controls +
                    panelControl("QSpinBox", "number", passNumber, "",
                                 "<property name=\"maximum\"><number>1023</number></property>"));
}

// What the panel shows now: "" if it is a whole pass, else what a person would see.
std::string halfAPass()
{
    const int number = qobject_cast<QSpinBox *>(controlWidget(passNumber))->value();
    std::string lit;
    for (int i = 0; i < 5; ++i)
        if (qobject_cast<LedIndicator *>(controlWidget(passLights[i]))->isLit())
            lit += (lit.empty() ? "" : " and ") + std::to_string(i);
    if (lit == std::to_string(number % 5))
        return "";
    return "number " + std::to_string(number) + " with " +
           (lit.empty() ? "no light" : "light " + lit) + " lit";
}

class Pass : public testing::TestWithParam<PassCase> {
protected:
    void SetUp() override
    {
        ASSERT_GE(handle = LoadPanel(0, writeTempFile("passes.uir", passPanel()).c_str(), 1), 0);
        DisplayPanel(handle);
    }
    void TearDown() override { DiscardPanel(handle); }
    int handle = -1;
};

} // namespace

// However a pass writes its controls (one a time, one of them twice, some only when they
// change), a frame shows all of it or none, also when the GUI thread is away a while.
TEST_P(Pass, AFrameShowsAWholePassNeverHalf)
{
    std::atomic<int> passes{0};
    // The worker runs until the event loop ends: its EndPanelPass then fails. It starts
    // inside the loop: once an earlier loop in this process has ended, a pass ended before
    // the next loop runs fails at once.
    std::thread worker;
    QTimer::singleShot(0, [&, write = GetParam().write] {
        worker = std::thread([&, write] {
            bool wasLit[5] = {};
            for (int k = 1;; ++k) {
                write(handle, k % 1000, wasLit);
                if (EndPanelPass(handle) != 0)
                    break;
                ++passes;
            }
        });
    });
    bool shown = false;
    int looks = 0, torn = 0;
    std::string firstTorn;
    QTimer look;
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, [&] {
        const std::string half = halfAPass();
        if (!shown) {
            shown = half.empty();
            return;
        }
        if (!half.empty() && torn++ == 0)
            firstTorn = half;
        // Now and then the GUI thread is away, as in a slow callback.
        if (++looks % 40 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(35));
    });
    look.start();
    QTimer::singleShot(1500, [] { QuitUserInterface(0); });
    RunUserInterface();
    ASSERT_TRUE(worker.joinable()) << "the loop ran no timer";
    worker.join();
    ASSERT_TRUE(shown) << "no whole pass showed: " << halfAPass();
    EXPECT_GT(passes.load(), 10) << "the lights did not go round twice";
    EXPECT_EQ(torn, 0) << torn << " of " << looks << " looks showed half a pass, first "
                       << firstTorn;
}

INSTANTIATE_TEST_SUITE_P(
    Panels, Pass,
    testing::Values(PassCase{"EveryControlOnce", everyControlOnce},
                    PassCase{"TheNumberTwice", theNumberTwice},
                    PassCase{"EveryLightOffThenOneOn", everyLightOffThenOneOn},
                    PassCase{"OnlyTheLightsThatChange", onlyTheLightsThatChange}),
    [](const testing::TestParamInfo<PassCase> &info) { return std::string(info.param.what); });
