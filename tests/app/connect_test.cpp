// The panel's connect in-process: the real callbacks, the real poller on its own thread
// and the real engine, against a board on a pseudo-terminal that resets when its port
// opens. The connect waits for the board's first reply from the event loop: the loop
// goes on turning meanwhile, the PWM value reaches the board after the reset and first,
// and what is given during the wait follows it.
#include "Quorel.h"
#include "gui_test.h"
#include "panel.h"
#include "shown_panel.h"
#include "pty_board.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int RESET_MS = 1200;

class Connect : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(handle = ShowProgramPanel(), 0);
        board.SetResetMs(RESET_MS);
        setenv("QUOREL_COM5", board.Device().c_str(), 1);
        poller = std::thread([this] {
            SerialReadFunction(&device);
            pollerEnded = true;
        });
    }
    void TearDown() override
    {
        UnoStopStreaming(&device);
        UnoSetQuit(&device);
        UnoDisconnect(&device);
        poller.join();
        DiscardPanel(handle);
        unsetenv("QUOREL_COM5");
    }
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> out;
        for (const std::string &t : board.Texts(false))
            if (t != "open" && t != "close" && t[0] != '~')
                out.push_back(t);
        return out;
    }

    PtyBoard board;
    int handle = -1;
    std::thread poller;
    std::atomic<bool> pollerEnded{false};
};

TEST_F(Connect, TheLoopTurnsThroughTheResetAndTheCommandsFollowThePwmValue)
{
    SetCtrlVal(handle, PANEL_PWM, 77);
    SetCtrlVal(handle, PANEL_CONNECT, 1);
    testing::internal::CaptureStdout();
    Arduino_Connect(handle, PANEL_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, "in UnoConnect()\n\tOpening the COM port\n\tCOM Port opened successfully\n");
    EXPECT_EQ(Commands(), std::vector<std::string>{}) << "a command went out while the board reset";

    // A timer due well inside the reset fires, and an output flipped then is held.
    bool fired = false;
    QTimer::singleShot(RESET_MS / 4, [&] {
        fired = true;
        B3(handle, PANEL_OUTPUT_3, EVENT_COMMIT, nullptr, 0, 0);
    });
    ASSERT_TRUE(waitFor([&] { return fired; }, std::chrono::milliseconds(RESET_MS)));
    EXPECT_EQ(Commands(), std::vector<std::string>{}) << "a command went out while the board reset";

    ASSERT_TRUE(waitFor([&] { return Commands().size() >= 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(Commands(), (std::vector<std::string>{"A 4d", "B 04"}));
    EXPECT_GT(board.Count("~ 53"), 0)
        << "the board's reset swallowed no request: the test proves nothing";
}

TEST_F(Connect, ADisconnectDuringTheWaitDropsThePwmValue)
{
    SetCtrlVal(handle, PANEL_CONNECT, 1);
    testing::internal::CaptureStdout();
    Arduino_Connect(handle, PANEL_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
    SetCtrlVal(handle, PANEL_CONNECT, 0);
    Arduino_Connect(handle, PANEL_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, "in UnoConnect()\n\tOpening the COM port\n\tCOM Port opened successfully\nin "
                    "UnoDisconnect()\n");
    // Past the longest wait for a first reply: nothing goes out to the closed port.
    waitFor([] { return false; }, std::chrono::milliseconds(2700));
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_EQ(device.streaming.load(), 0);
}

// The data controls (the readings and what goes to the board: its outputs, PWM and LCD)
// are usable only while the link is on: a person sees them dimmed after a disconnect and
// after a connect that failed, and the controls that switch the link, pick its port,
// record and view the chart stay usable throughout.
TEST_F(Connect, TheDataControlsAreDimmedWhileTheLinkIsOff)
{
    static const struct {
        int id;
        const char *name;
    } data[] = {{PANEL_KEY_1, "the Right light"},
                {PANEL_KEY_2, "the Up light"},
                {PANEL_KEY_3, "the Down light"},
                {PANEL_KEY_4, "the Left light"},
                {PANEL_KEY_5, "the Select light"},
                {PANEL_ANALOG, "the analog number"},
                {PANEL_PWM, "PWM"},
                {PANEL_TOP_TEXT, "the top line"},
                {PANEL_BOTTOM_TEXT, "the bottom line"},
                {PANEL_STATUS_0, "status light 0"},
                {PANEL_STATUS_1, "status light 1"},
                {PANEL_STATUS_2, "status light 2"},
                {PANEL_STATUS_3, "status light 3"},
                {PANEL_OUTPUT_1, "Output 1"},
                {PANEL_OUTPUT_2, "Output 2"},
                {PANEL_OUTPUT_3, "Output 3"},
                {PANEL_OUTPUT_4, "Output 4"}},
      always[] = {{PANEL_CONNECT, "Connect"},  {PANEL_COM_PORT, "the COM port"},
                  {PANEL_QUIT, "Quit"},        {PANEL_RECORD, "Record"},
                  {PANEL_CHART, "the chart"},  {PANEL_CHART_SPAN, "Seconds shown"},
                  {PANEL_CHART_PAUSE, "Pause"}};
    for (const auto &c : data)
        ASSERT_NE(controlWidget(c.id), nullptr) << c.name;
    for (const auto &c : always)
        ASSERT_NE(controlWidget(c.id), nullptr) << c.name;
    const std::string noBoard = "/nonexistent/quorel-no-board";
    const struct {
        const char *what;
        int on;             // the Connect toggle as the person left it
        const char *device; // COM 5's device; nullptr: the board
        bool linked;        // the link is on afterwards
    } steps[] = {
        {"a connect", 1, nullptr, true},
        {"a disconnect", 0, nullptr, false},
        {"a connect again", 1, nullptr, true},
        {"a disconnect again", 0, nullptr, false},
        {"a connect to a port with no board", 1, noBoard.c_str(), false},
        {"a connect after that", 1, nullptr, true},
        {"the last disconnect", 0, nullptr, false},
    };
    for (const auto &s : steps) {
        setenv("QUOREL_COM5", s.device != nullptr ? s.device : board.Device().c_str(), 1);
        SetCtrlVal(handle, PANEL_CONNECT, s.on);
        testing::internal::CaptureStdout(); // the program's log of the connect
        captureStderr([&] { Arduino_Connect(handle, PANEL_CONNECT, EVENT_COMMIT, nullptr, 0, 0); });
        testing::internal::GetCapturedStdout();
        unsigned char on = 0;
        GetCtrlVal(handle, PANEL_CONNECT, &on);
        EXPECT_EQ(on != 0, s.linked)
            << "after " << s.what << " Connect shows the link " << (on ? "on" : "off");
        waitFor([&] {
            for (const auto &c : data)
                if (controlWidget(c.id)->isEnabled() != s.linked)
                    return false;
            return true;
        });
        for (const auto &c : data)
            EXPECT_EQ(controlWidget(c.id)->isEnabled(), s.linked)
                << "after " << s.what << " " << c.name << " is " << (s.linked ? "dimmed" : "usable")
                << ", with the link " << (s.linked ? "on" : "off");
        for (const auto &c : always)
            EXPECT_TRUE(controlWidget(c.id)->isEnabled())
                << "after " << s.what << " " << c.name << " is dimmed";
        // An output pressed with the link off must not show as on: nothing reached the
        // board.
        if (!s.linked)
            for (int id : {PANEL_OUTPUT_1, PANEL_OUTPUT_2, PANEL_OUTPUT_3, PANEL_OUTPUT_4}) {
                auto *button = qobject_cast<QAbstractButton *>(controlWidget(id));
                ASSERT_NE(button, nullptr);
                const bool wasOn = button->isChecked();
                QTest::mouseClick(button, Qt::LeftButton);
                EXPECT_EQ(button->isChecked(), wasOn)
                    << "after " << s.what << " pressing " << button->text().toStdString()
                    << " turned it " << (wasOn ? "off" : "on") << " with the link off";
            }
    }
}

// Quit while the link polls a board that answers: the poller ends (and with it the
// program, which waits for it), and the board hears nothing more.
TEST_F(Connect, QuitWhileConnectedEndsThePollerAndTheLine)
{
    SetCtrlVal(handle, PANEL_CONNECT, 1);
    testing::internal::CaptureStdout();
    Arduino_Connect(handle, PANEL_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
    ASSERT_TRUE(waitFor([&] { return board.Count("S") > 3; }, std::chrono::seconds(5)))
        << "the board was never polled: the test proves nothing";
    Quit(handle, PANEL_QUIT, EVENT_COMMIT, nullptr, 0, 0);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("in UnoDisconnect()\n"), std::string::npos) << said;
    EXPECT_TRUE(waitFor([&] { return pollerEnded.load(); }, std::chrono::seconds(2)))
        << "after Quit the poller goes on polling the closed port: the program never ends";
    EXPECT_TRUE(waitFor([&] { return board.Count("close") == 1; }, std::chrono::seconds(2)))
        << "Quit left the board's port open";
}

// Whatever is given while the board resets after a connect goes out once it has
// answered, after the PWM value: an output flipped, a line entered, or both.
TEST_F(Connect, WhatIsGivenDuringTheWaitGoesOutAfterThePwmValue)
{
    board.SetResetMs(300);
    struct Case {
        const char *what;
        bool output, line;
        std::vector<char> letters; // the commands the board gets, in order
    };
    const Case cases[] = {
        {"nothing given", false, false, {'A'}},
        {"an output flipped", true, false, {'A', 'B'}},
        {"a line entered", false, true, {'A', 'T', 'U'}},
        {"an output flipped and a line entered", true, true, {'A', 'B', 'T', 'U'}},
    };
    SetCtrlText(handle, PANEL_TOP_TEXT, "given meanwhile");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = Commands().size();
        testing::internal::CaptureStdout(); // the link's log, not the test's failures
        SetCtrlVal(handle, PANEL_CONNECT, 1);
        Arduino_Connect(handle, PANEL_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
        testing::internal::GetCapturedStdout();
        if (c.output)
            B1(handle, PANEL_OUTPUT_1, EVENT_COMMIT, nullptr, 0, 0);
        if (c.line)
            LCD_Top_String(handle, PANEL_TOP_TEXT, EVENT_COMMIT, nullptr, 0, 0);
        EXPECT_EQ(Commands().size(), before) << "a command went out while the board reset";
        waitFor([&] { return Commands().size() >= before + c.letters.size(); },
                std::chrono::seconds(5));
        waitFor([] { return false; }, std::chrono::milliseconds(100)); // and nothing more
        std::vector<char> letters;
        for (size_t i = before; i < Commands().size(); ++i)
            letters.push_back(Commands()[i][0]);
        EXPECT_EQ(letters, c.letters)
            << "what was given while the board reset did not reach it after the PWM value";
        testing::internal::CaptureStdout();
        SetCtrlVal(handle, PANEL_CONNECT, 0);
        Arduino_Connect(handle, PANEL_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
        testing::internal::GetCapturedStdout();
    }
}

} // namespace
