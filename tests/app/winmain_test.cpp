// Start-up and shutdown in-process: WinMain brings the panel up, runs, and tears down
// in order when Quit ends the loop.
#include "Quorel.h"
#include "gui_test.h"
#include "panel.h"
#include "startup.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <QTimer>

// WinMain does not return until its loop ends, so the timer is set beforehand and calls Quit from
// inside that loop, as a click would. The checks after the return read the globals that the
// shutdown leaves behind.
TEST(WinMain, QuitRightAfterStartEndsCleanly)
{
    bool panelShown = false;
    QTimer::singleShot(300, [&] {
        QWidget *w = controlWidget(PANEL_CONNECT);
        panelShown = w != nullptr && w->isVisible();
        Quit(panelHandle, 0, EVENT_COMMIT, nullptr, 0, 0);
    });
    std::string out;
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    EXPECT_TRUE(panelShown) << "the panel was not shown";
    EXPECT_EQ(device.quit.load(), 1);
    EXPECT_EQ(device.streaming.load(), 0);
    EXPECT_EQ(device.port.load(), 5);
    EXPECT_EQ(device.panel, panelHandle);
    int value = 0;
    // panelHandle keeps its old value after the panel is discarded, so a read through it must
    // report the panel gone.
    EXPECT_EQ(GetCtrlVal(panelHandle, PANEL_ANALOG, &value), PANEL_ERR_GONE)
        << "the panel was not discarded";
    // A wait that completes gives up the function's ID, so a second wait on the same ID is
    // refused. That refusal shows that WinMain already waited for the thread.
    EXPECT_EQ(CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, serialPollerId, 0),
              POOL_ERR_BAD_ID)
        << "the poller was not waited for";
    EXPECT_EQ(
        CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, displayRefreshId, 0),
        POOL_ERR_BAD_ID)
        << "the refresh was not waited for";
}

TEST(WinMain, CallbacksIgnoreEventsOtherThanCommit)
{
    // Any event code but commit does nothing and returns 0.
    device.outputBits = 0;
    // The globals are shared with the test above, which leaves quit at 1; without the reset the
    // check for 0 below would fail.
    device.quit = 0;
    device.streaming = 0;
    int (*callbacks[])(int, int, int, void *, int, int) = {
        Arduino_Connect,   Quit,        B1,         B2,         B3, B4, PWM_Set, LCD_Top_String,
        LCD_Bottom_String, Record_File, Chart_Span, Chart_Pause};
    for (auto cb : callbacks)
        for (int event : {0, 2, 3, 1000})
            EXPECT_EQ(cb(panelHandle, 0, event, nullptr, 0, 0), 0);
    EXPECT_EQ(device.outputBits, 0);
    EXPECT_EQ(device.quit.load(), 0);
    EXPECT_EQ(device.streaming.load(), 0);
    EXPECT_NE(recorder.state.load(), RECORD_RUNNING);
}
