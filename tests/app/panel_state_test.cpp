// What the panel's toggles show after an attempt that came to nothing: a connect whose
// port does not open, a recording whose file dialog was cancelled. Each toggle must
// come back out, or the panel says it is connected (or recording) when it is not. The
// real callbacks, the real engine and widgets; the clicks are the widgets' own.
#include "Quorel.h"
#include "gui_test.h"
#include "panel.h"
#include "shown_panel.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QStringList>
#include <QTimer>

#include <cstdlib>
#include <string>

namespace {

class PanelToggles : public testing::Test {
protected:
    void SetUp() override { ASSERT_GE(handle = ShowProgramPanel(), 0); }
    void TearDown() override
    {
        UnoStopStreaming(&device);
        DiscardPanel(handle);
        unsetenv("QUOREL_COM5");
    }
    QAbstractButton *Button(int id) { return qobject_cast<QAbstractButton *>(controlWidget(id)); }
    int Value(int id)
    {
        unsigned char on = 0xff;
        GetCtrlVal(handle, id, &on);
        return on;
    }

    int handle = -1;
};

TEST_F(PanelToggles, AConnectWhosePortDoesNotOpenLeavesConnectOut)
{
    setenv("QUOREL_COM5", "/nonexistent/quorel-no-board", 1);
    QAbstractButton *connect = Button(PANEL_CONNECT);
    ASSERT_NE(connect, nullptr);
    testing::internal::CaptureStdout();
    const std::string said = captureStderr([&] { connect->click(); });
    testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("/nonexistent/quorel-no-board"), std::string::npos) << said;
    EXPECT_FALSE(connect->isChecked())
        << "after a connect that failed the Connect button stays pressed in: the panel "
           "looks connected to a board it never opened";
    EXPECT_EQ(Value(PANEL_CONNECT), 0) << "the program reads Connect as on";
    EXPECT_EQ(device.streaming.load(), 0);
}

TEST_F(PanelToggles, ACancelledRecordDialogLeavesRecordOutAndNothingRecording)
{
    QAbstractButton *record = Button(PANEL_RECORD);
    ASSERT_NE(record, nullptr);
    // The file dialog runs its own loop inside the click: it is cancelled from there.
    bool cancelled = false;
    QStringList filters;
    QString firstFilter;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
            if (auto *files = qobject_cast<QFileDialog *>(dialog)) {
                filters = files->nameFilters();
                firstFilter = files->selectedNameFilter();
            }
            dialog->reject();
            cancelled = true;
        }
    });
    look.start(20);
    record->click();
    look.stop();
    ASSERT_TRUE(cancelled) << "no file dialog came up";
    // A recording is a CSV file: the dialog shows those first, and every file on request.
    EXPECT_EQ(filters, QStringList({"CSV files (*.csv)", "All files (*)"}))
        << "the file dialog's types: " << filters.join(" | ").toStdString();
    EXPECT_EQ(firstFilter, "CSV files (*.csv)")
        << "the file dialog shows at first: " << firstFilter.toStdString();
    EXPECT_FALSE(record->isChecked())
        << "after the file dialog was cancelled the Record button stays pressed in, "
           "though nothing records";
    EXPECT_EQ(Value(PANEL_RECORD), 0) << "the program reads Record as on";
    EXPECT_EQ(recorder.state.load(), RECORD_IDLE);
    char line[PANEL_TEXT_MAX + 1] = "";
    GetCtrlVal(handle, PANEL_RECORD_STATUS, line);
    EXPECT_STREQ(line, "Not recording");
}

// Each output button stays pressed in while its own output is on, and only then: a
// person clicking through them sees exactly the outputs the board was told to switch.
TEST_F(PanelToggles, EachOutputButtonShowsItsOwnOutput)
{
    const int buttons[] = {PANEL_OUTPUT_1, PANEL_OUTPUT_2, PANEL_OUTPUT_3, PANEL_OUTPUT_4};
    const struct {
        int clicked;
        unsigned char on; // the outputs on afterwards, bit 0 for Output 1
    } clicks[] = {{PANEL_OUTPUT_1, 0x01}, {PANEL_OUTPUT_3, 0x05}, {PANEL_OUTPUT_4, 0x0d},
                  {PANEL_OUTPUT_1, 0x0c}, {PANEL_OUTPUT_2, 0x0e}, {PANEL_OUTPUT_3, 0x0a},
                  {PANEL_OUTPUT_4, 0x02}, {PANEL_OUTPUT_2, 0x00}};
    device.outputBits = 0;
    EnablePanelControls(handle); // as a connect leaves them
    for (const auto &c : clicks) {
        QAbstractButton *clicked = Button(c.clicked);
        ASSERT_NE(clicked, nullptr);
        const std::string name = clicked->text().remove(QLatin1Char('&')).toStdString();
        testing::internal::CaptureStderr(); // the command goes to a closed port
        clicked->click();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(device.outputBits, c.on) << "after a click on " << name;
        for (int i = 0; i < 4; ++i) {
            const bool on = (c.on >> i) & 1;
            QAbstractButton *b = Button(buttons[i]);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->isChecked(), on)
                << "after a click on " << name << ", Output " << i + 1 << " looks "
                << (on ? "off" : "on") << " while its output is " << (on ? "on" : "off");
            EXPECT_EQ(Value(buttons[i]), on ? 1 : 0);
        }
    }
    device.outputBits = 0;
}

} // namespace
