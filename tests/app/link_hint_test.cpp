// The hint beside the link for a board that says nothing: WinMain runs as in the program,
// a click on the real Connect toggle connects to uno-sim on its pseudo-terminal, and
// every change of the hint's text is noted with its time from the click (Qt's offscreen
// platform, the real event loop). A board that stays silent gets the hint once, about
// 3 s after the connect, naming its device; a board that answers never gets it; the first
// reply of a late board takes it away; a disconnect takes it away, and only a connect's
// own 3 s bring it back.
#include "Quorel.h"
#include "gui_test.h"
#include "panel.h"
#include "sim_board.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The hint a silent board on `device` gets.
std::string HintFor(const std::string &device)
{
    return "no answer from the board on " + device +
           " - is the board program on it? Board program... flashes it";
}

struct Change {
    long atMs; // from the watch's start
    std::string text;
};

// Every change of the hint's text from start() on, through the widget's own signal, so
// that none is missed however short.
class HintWatch {
public:
    void start()
    {
        line_ = qobject_cast<QLineEdit *>(controlWidget(PANEL_LINK_HINT));
        ASSERT_NE(line_, nullptr) << "the panel has no link hint";
        begin_ = Clock::now();
        link_ = QObject::connect(line_, &QLineEdit::textChanged, [this](const QString &text) {
            changes.push_back({MsSinceStart(), text.toStdString()});
        });
    }
    void stop() { QObject::disconnect(link_); }
    long MsSinceStart() const
    {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin_).count());
    }
    std::string Shown() const { return line_ != nullptr ? line_->text().toStdString() : ""; }
    // Usable (and so in the Tab order) only while it shows something.
    bool Usable() const { return line_ != nullptr && line_->isEnabled(); }
    QLineEdit *Line() const { return line_; }
    std::string Dump() const
    {
        std::string out;
        for (const Change &c : changes)
            out += "  at " + std::to_string(c.atMs) + " ms: \"" + c.text + "\"\n";
        return out.empty() ? "  (the hint never changed)\n" : out;
    }
    std::vector<Change> changes;

private:
    QLineEdit *line_ = nullptr;
    Clock::time_point begin_;
    QMetaObject::Connection link_;
};

void ClickConnect()
{
    auto *toggle = qobject_cast<QAbstractButton *>(controlWidget(PANEL_CONNECT));
    ASSERT_NE(toggle, nullptr);
    QTest::mouseClick(toggle, Qt::LeftButton);
}

void ClickQuit()
{
    auto *quit = qobject_cast<QAbstractButton *>(controlWidget(PANEL_QUIT));
    ASSERT_NE(quit, nullptr);
    QTest::mouseClick(quit, Qt::LeftButton);
}

// What a change must be: the hint shown (or cleared) within [fromMs, toMs] of the start.
struct Expected {
    bool shown;
    long fromMs;
    long toMs;
};

// Checks the changes against what was expected, one for one, in order.
void ExpectChanges(const HintWatch &watch, const std::vector<Expected> &expected,
                   const std::string &device, const char *board)
{
    ASSERT_EQ(watch.changes.size(), expected.size())
        << board << ": the hint should have " << (expected.empty() ? "never shown" : "changed")
        << " as expected; it changed so:\n"
        << watch.Dump();
    for (size_t i = 0; i < expected.size(); ++i) {
        const Change &c = watch.changes[i];
        const Expected &e = expected[i];
        SCOPED_TRACE(board);
        EXPECT_EQ(c.text, e.shown ? HintFor(device) : "")
            << "change " << i << " shows the wrong text:\n"
            << watch.Dump();
        EXPECT_GE(c.atMs, e.fromMs) << "change " << i << " came too soon:\n" << watch.Dump();
        EXPECT_LE(c.atMs, e.toMs) << "change " << i << " came too late:\n" << watch.Dump();
    }
}

// A board, how long the panel is watched after one connect, and the hint's changes.
struct HintCase {
    const char *name;
    const char *board;
    std::vector<std::string> simOptions;
    long watchMs;
    std::vector<Expected> changes;
};

const HintCase HINT_CASES[] = {
    // No board program: the hint once, 3 s after the connect, and never again.
    {"Silent", "a board that never answers", {"--mode", "silent"}, 7000, {{true, 2990, 4500}}},
    // The Uno's usual reset: its first reply long before 3 s.
    {"AnswersAfterItsReset", "a board answering after a 1.2 s reset", {}, 5000, {}},
    {"AnswersAtOnce", "a board answering at once", {"--no-reset"}, 4000, {}},
    // A reset longer than the hint's wait: the hint, then the first reply clears it.
    {"AnswersLate",
     "a board whose first reply comes after 4.5 s",
     {"--reset-ms", "4500"},
     8000,
     {{true, 2990, 4400}, {false, 4500, 6500}}},
};

// A case reads as its board in a test's report.
void PrintTo(const HintCase &c, std::ostream *os)
{
    *os << c.board;
}

class LinkHint : public testing::TestWithParam<HintCase> {};

} // namespace

TEST_P(LinkHint, ShowsOnceForASilentBoardAndGoesWithTheFirstReply)
{
    const HintCase &c = GetParam();
    SimBoard board(c.simOptions);
    setenv("QUOREL_COM5", board.Device().c_str(), 1);
    HintWatch watch;
    bool usableAtEnd = false;
    QTimer::singleShot(0, [&] {
        watch.start();
        ClickConnect();
        waitFor([] { return false; }, std::chrono::milliseconds(c.watchMs));
        watch.stop();
        usableAtEnd = watch.Usable();
        ClickQuit();
    });
    ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    unsetenv("QUOREL_COM5");
    ExpectChanges(watch, c.changes, board.Device(), c.board);
    const bool showsAtEnd = !c.changes.empty() && c.changes.back().shown;
    EXPECT_EQ(usableAtEnd, showsAtEnd)
        << c.board << ": the hint line is " << (usableAtEnd ? "usable" : "dimmed") << " while it "
        << (showsAtEnd ? "shows the hint" : "is empty");
}

INSTANTIATE_TEST_SUITE_P(Boards, LinkHint, testing::ValuesIn(HINT_CASES),
                         [](const testing::TestParamInfo<HintCase> &info) {
                             return std::string(info.param.name);
                         });

// A disconnect takes the hint away at once, and the next connect starts its 3 s again.
TEST(LinkHintLink, ADisconnectClearsItAndTheNextConnectWaitsItsOwnThreeSeconds)
{
    SimBoard board({"--mode", "silent"});
    setenv("QUOREL_COM5", board.Device().c_str(), 1);
    HintWatch watch;
    long offAt = -1, againAt = -1;
    std::string afterOff = "not looked at";
    bool tabReachesIt = false, usableAfterOff = true;
    QTimer::singleShot(0, [&] {
        watch.start();
        ClickConnect();
        waitFor([&] { return !watch.changes.empty(); }, std::chrono::seconds(5));
        // Shown, the hint is the next stop after Connect for a person on the keyboard.
        QWidget *toggle = controlWidget(PANEL_CONNECT);
        toggle->activateWindow();
        toggle->setFocus();
        QTest::keyClick(toggle, Qt::Key_Tab);
        tabReachesIt = QApplication::focusWidget() == watch.Line();
        offAt = watch.MsSinceStart();
        ClickConnect(); // off
        afterOff = watch.Shown();
        usableAfterOff = watch.Usable();
        waitFor([] { return false; }, std::chrono::milliseconds(3500));
        againAt = watch.MsSinceStart();
        ClickConnect(); // on again
        waitFor([] { return false; }, std::chrono::milliseconds(5000));
        watch.stop();
        ClickQuit();
    });
    ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    unsetenv("QUOREL_COM5");
    EXPECT_EQ(afterOff, "") << "the hint stayed on the panel after the link was switched off";
    EXPECT_TRUE(tabReachesIt) << "Tab from Connect did not reach the hint it shows";
    EXPECT_FALSE(usableAfterOff) << "the empty hint line stayed in the Tab order";
    ExpectChanges(
        watch,
        {{true, 2990, 4500}, {false, offAt, offAt + 50}, {true, againAt + 2990, againAt + 4500}},
        board.Device(), "a silent board, disconnected and connected again");
}

// A connect made again within the 3 s of the one before: the hint comes 3 s after the
// newer one, not when the older one's 3 s are up.
TEST(LinkHintLink, AConnectMadeAgainStartsTheThreeSecondsAgain)
{
    SimBoard board({"--mode", "silent"});
    setenv("QUOREL_COM5", board.Device().c_str(), 1);
    HintWatch watch;
    long againAt = -1;
    QTimer::singleShot(0, [&] {
        watch.start();
        ClickConnect();
        waitFor([] { return false; }, std::chrono::milliseconds(2000));
        ClickConnect(); // off
        againAt = watch.MsSinceStart();
        ClickConnect(); // on again
        waitFor([] { return false; }, std::chrono::milliseconds(5000));
        watch.stop();
        ClickQuit();
    });
    ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    unsetenv("QUOREL_COM5");
    ExpectChanges(watch, {{true, againAt + 2990, againAt + 4500}}, board.Device(),
                  "a silent board, connected again after 2 s");
}
