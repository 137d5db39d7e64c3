// The panel's connect in-process: the real callbacks, the real poller on its own thread
// and the real engine, against a board on a pseudo-terminal that resets when its port
// opens. The connect waits for the board's first reply from the event loop: the loop
// goes on turning meanwhile, the PWM value reaches the board after the reset and first,
// and what is given during the wait follows it.
#include "Quorel.h"
#include "gui_test.h"
#include "panel.h"
#include "pty_board.h"

#include <gtest/gtest.h>

#include <QTimer>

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
        ASSERT_GE(handle = LoadPanel(0, "Quorel.uir", PANEL), 0);
        DisplayPanel(handle);
        panelHandle = handle;
        device.panel = handle;
        device.quit = 0;
        device.streaming = 0;
        device.port = 5;
        board.SetResetMs(RESET_MS);
        setenv("QUOREL_COM5", board.Device().c_str(), 1);
        poller = std::thread(SerialReadFunction, &device);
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

} // namespace
