// The panel file and the id header agree: every id names a control of the right kind,
// every callback the file binds is a function of the program, and a person (or a
// screen reader) can tell what each control is.
#include "Quorel.h"
#include "gui_test.h"
#include "led.h"
#include "strip_chart.h"
#include "panel.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <dlfcn.h>

#include <set>

namespace {

// Six of the eight kinds pair up on one widget class and differ in a property: Light and
// StatusLight are both LedIndicator, told apart by describesColor(); Toggle and Button are both
// QAbstractButton, told apart by isCheckable(); Number and ByteNumber are both QSpinBox, told
// apart by the valueType property.
enum class Kind { Light, StatusLight, Toggle, Button, Number, ByteNumber, Text, Chart };

struct Expected {
    int id;
    const char *name;
    Kind kind;
    // Compared with isEnabled() straight after the panel is loaded, before anything has enabled or
    // disabled controls.
    bool startsDimmed;
};

// The kind test walks this table and not the header, so a new id gets checked once it has a row
// here.
const Expected controls[] = {
    {PANEL_KEY_5, "PANEL_KEY_5", Kind::Light, true},
    {PANEL_KEY_1, "PANEL_KEY_1", Kind::Light, true},
    {PANEL_KEY_4, "PANEL_KEY_4", Kind::Light, true},
    {PANEL_KEY_3, "PANEL_KEY_3", Kind::Light, true},
    {PANEL_KEY_2, "PANEL_KEY_2", Kind::Light, true},
    {PANEL_CONNECT, "PANEL_CONNECT", Kind::Toggle, false},
    {PANEL_BOTTOM_TEXT, "PANEL_BOTTOM_TEXT", Kind::Text, true},
    {PANEL_TOP_TEXT, "PANEL_TOP_TEXT", Kind::Text, true},
    {PANEL_ANALOG, "PANEL_ANALOG", Kind::Number, true},
    {PANEL_STATUS_3, "PANEL_STATUS_3", Kind::StatusLight, true},
    {PANEL_STATUS_2, "PANEL_STATUS_2", Kind::StatusLight, true},
    {PANEL_STATUS_1, "PANEL_STATUS_1", Kind::StatusLight, true},
    {PANEL_STATUS_0, "PANEL_STATUS_0", Kind::StatusLight, true},
    {PANEL_COM_PORT, "PANEL_COM_PORT", Kind::ByteNumber, false},
    {PANEL_PWM, "PANEL_PWM", Kind::ByteNumber, true},
    {PANEL_QUIT, "PANEL_QUIT", Kind::Button, false},
    {PANEL_OUTPUT_1, "PANEL_OUTPUT_1", Kind::Toggle, true},
    {PANEL_OUTPUT_2, "PANEL_OUTPUT_2", Kind::Toggle, true},
    {PANEL_OUTPUT_3, "PANEL_OUTPUT_3", Kind::Toggle, true},
    {PANEL_OUTPUT_4, "PANEL_OUTPUT_4", Kind::Toggle, true},
    {PANEL_RECORD, "PANEL_RECORD", Kind::Toggle, false},
    {PANEL_RECORD_STATUS, "PANEL_RECORD_STATUS", Kind::Text, false},
    {PANEL_LINK_HINT, "PANEL_LINK_HINT", Kind::Text, true},
    {PANEL_CHART, "PANEL_CHART", Kind::Chart, false},
    {PANEL_CHART_SPAN, "PANEL_CHART_SPAN", Kind::Number, false},
    {PANEL_CHART_PAUSE, "PANEL_CHART_PAUSE", Kind::Toggle, false},
    {PANEL_BOARD_PROGRAM, "PANEL_BOARD_PROGRAM", Kind::Button, false},
};

// Compared in both directions: a bound name that is absent here fails, and so does a name here
// that no control binds.
const std::set<std::string> callbackNames = {"Arduino_Connect",
                                             "Quit",
                                             "B1",
                                             "B2",
                                             "B3",
                                             "B4",
                                             "PWM_Set",
                                             "LCD_Top_String",
                                             "LCD_Bottom_String",
                                             "Record_File",
                                             "Chart_Span",
                                             "Chart_Pause",
                                             "Board_Program"};

class PanelFile : public testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can take a loaded
    // panel for granted.
    void SetUp() override { ASSERT_GE(handle = LoadPanel(0, "Quorel.uir", PANEL), 0); }
    void TearDown() override { DiscardPanel(handle); }
    // Zero counts as a valid handle in the check above, hence -1 for no panel.
    int handle = -1;
};

} // namespace

TEST_F(PanelFile, EveryIdOfTheHeaderIsAControlOfItsKind)
{
    for (const Expected &e : controls) {
        SCOPED_TRACE(e.name);
        QWidget *w = controlWidget(e.id);
        ASSERT_NE(w, nullptr) << "no control with this id in the panel file";
        // A control without the property yields an empty string, so it counts as not a byte.
        const bool byte = w->property("valueType").toString() == "uint8";
        switch (e.kind) {
        case Kind::Light:
        case Kind::StatusLight: {
            auto *led = qobject_cast<LedIndicator *>(w);
            ASSERT_NE(led, nullptr) << "not a light";
            EXPECT_EQ(led->describesColor(), e.kind == Kind::StatusLight)
                << "a status light must tell its colour, a key light whether it is lit";
            break;
        }
        case Kind::Toggle:
        case Kind::Button: {
            auto *b = qobject_cast<QAbstractButton *>(w);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->isCheckable(), e.kind == Kind::Toggle) << "toggle or push button";
            break;
        }
        case Kind::Number:
        case Kind::ByteNumber: {
            auto *spin = qobject_cast<QSpinBox *>(w);
            ASSERT_NE(spin, nullptr) << "not a number";
            // Checked both ways: a Number that carries uint8 fails just as a ByteNumber without it
            // does. The analog reading shows why it matters: its maximum of 1023 does not fit a
            // byte, which ends at 255.
            EXPECT_EQ(byte, e.kind == Kind::ByteNumber) << "value type";
            if (e.id == PANEL_ANALOG) {
                EXPECT_TRUE(spin->isReadOnly());
                EXPECT_EQ(spin->maximum(), 1023);
            }
            break;
        }
        case Kind::Text: {
            auto *line = qobject_cast<QLineEdit *>(w);
            ASSERT_NE(line, nullptr) << "not a line";
            if (e.id == PANEL_RECORD_STATUS) {
                EXPECT_TRUE(line->isReadOnly());
                // The record test in panel_state_test.cpp reads this line into a buffer of
                // PANEL_TEXT_MAX + 1 chars, the limit and its terminator; keep the two in step.
                EXPECT_EQ(line->maxLength(), PANEL_TEXT_MAX) << "room for a long file name";
            } else if (e.id == PANEL_LINK_HINT) {
                EXPECT_TRUE(line->isReadOnly());
                EXPECT_EQ(line->maxLength(), PANEL_TEXT_MAX) << "room for a long device name";
                EXPECT_TRUE(line->text().isEmpty()) << "a hint shows before any connect";
            } else {
                // The two Text rows left are PANEL_TOP_TEXT and PANEL_BOTTOM_TEXT, whose limit is
                // that of a line on the board.
                EXPECT_EQ(line->maxLength(), UNO_LINE_TEXT_MAX);
            }
            break;
        }
        case Kind::Chart: {
            auto *chart = qobject_cast<StripChart *>(w);
            ASSERT_NE(chart, nullptr) << "not a chart";
            // the analog reading, the key band and the four status bits, as the refresh
            // hands them over
            EXPECT_EQ(chart->traceCount(), 6);
            // Must agree with the starting value of PANEL_CHART_SPAN, checked below, or the number
            // would contradict the chart beside it.
            EXPECT_EQ(chart->span(), 10) << "the chart shows 10 s at first";
            break;
        }
        }
        // Applies to every kind. Qt also reports a control as disabled when a parent widget is, so
        // dimming a whole group would show up here too.
        EXPECT_EQ(!w->isEnabled(), e.startsDimmed) << "dimmed at start";
    }
    // The spin boxes from here on need no null check: the loop has already asserted that these ids
    // are QSpinBox controls, and a failed assertion leaves the test.
    QSpinBox *port = qobject_cast<QSpinBox *>(controlWidget(PANEL_COM_PORT));
    // The tests that connect through QUOREL_COM5 leave the number alone, so they depend on this
    // starting value.
    EXPECT_EQ(port->value(), 5) << "the port starts at COM 5";
    EXPECT_GE(port->minimum(), 1);
    QSpinBox *span = qobject_cast<QSpinBox *>(controlWidget(PANEL_CHART_SPAN));
    EXPECT_EQ(span->value(), 10);
    EXPECT_EQ(span->minimum(), 2);
    EXPECT_EQ(span->maximum(), 60);
    QSpinBox *pwm = qobject_cast<QSpinBox *>(controlWidget(PANEL_PWM));
    // The limits span exactly what the control's uint8 value type can hold, 0 to 255.
    EXPECT_EQ(pwm->minimum(), 0);
    EXPECT_EQ(pwm->maximum(), 255);
}

TEST_F(PanelFile, BindsOnlyTheProgramsCallbacksAndEveryOne)
{
    std::set<std::string> bound;
    // Any control leads to the panel's top-level window, and findChildren searches it recursively,
    // so controls nested in groups are visited too.
    QWidget *top = controlWidget(PANEL_CONNECT)->window();
    for (QWidget *w : top->findChildren<QWidget *>()) {
        const std::string name = w->property("callback").toString().toStdString();
        if (name.empty())
            continue;
        EXPECT_TRUE(callbackNames.count(name))
            << w->objectName().toStdString() << " binds " << name;
        // The lookup is by plain name among the symbols the running process exports, so a callback
        // needs C linkage as well as export; a C++ mangled name would not be found.
        EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name << " is not exported";
        bound.insert(name);
    }
    // A set, so several controls may share one callback. The window's own closeCallback is not
    // collected by the loop, so Quit still needs a control that binds it.
    EXPECT_EQ(bound, callbackNames) << "a callback has no control to raise it";
    EXPECT_EQ(top->property("closeCallback").toString(), "Quit")
        << "the close button must quit as Quit does";
    // Space on start-up switches the link on; no blinking text cursor costs the idle panel.
    EXPECT_EQ(top->property("initialFocus").toString(), "connectToggle");
}

TEST_F(PanelFile, EveryControlHasANameAndATip)
{
    QWidget *top = controlWidget(PANEL_CONNECT)->window();
    for (QWidget *w : top->findChildren<QWidget *>()) {
        // Labels and layout widgets carry neither property and are passed over. A callback
        // property that is present but empty still counts here, although the test above skips it.
        if (!w->property("controlId").isValid() && !w->property("callback").isValid())
            continue;
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_FALSE(w->accessibleName().isEmpty()) << "no accessible name";
        EXPECT_FALSE(w->toolTip().isEmpty()) << "no tooltip";
    }
}

// Each button a person clicks reaches its callback: the outputs flip their bits in turn.
TEST_F(PanelFile, ClickingEachOutputButtonFlipsItsBit)
{
    // The bits are the running total after each click, not the clicked output's own bit: three
    // more clicks take 0x01 to 0x0f, then a second click on Output 3 flips 0x04 back out and
    // leaves 0x0b.
    struct {
        int control;
        unsigned char bits;
    } clicks[] = {{PANEL_OUTPUT_1, 0x01},
                  {PANEL_OUTPUT_2, 0x03},
                  {PANEL_OUTPUT_3, 0x07},
                  {PANEL_OUTPUT_4, 0x0f},
                  {PANEL_OUTPUT_3, 0x0b}};
    // The device is a global that outlives each test, so its fields are set to a known start here
    // and put back at the end.
    device.panel = handle;
    device.outputBits = 0;
    // The output toggles start dimmed, and a disabled widget does not react to mouse clicks, so
    // without this no callback would run.
    EnablePanelControls(handle); // as a connect leaves them
    for (const auto &c : clicks) {
        auto *button = qobject_cast<QAbstractButton *>(controlWidget(c.control));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(device.outputBits, c.bits) << "after clicking " << button->text().toStdString();
    }
    DisablePanelControls(handle);
    device.outputBits = 0;
    device.streaming = 0; // as the test found it (a closed port leaves it alone anyway)
}

TEST_F(PanelFile, ClickingQuitQuits)
{
    // Cleared first, so that the 1 expected below can come from this run alone.
    device.quit = 0;
    // RunUserInterface blocks until the loop ends, so the click has to be queued beforehand; the
    // zero timer fires once the loop is turning.
    QTimer::singleShot(0, [] {
        QTest::mouseClick(qobject_cast<QAbstractButton *>(controlWidget(PANEL_QUIT)),
                          Qt::LeftButton);
    });
    QTimer::singleShot(5000, [] { QuitUserInterface(0); }); // bounds a Quit that never came
    RunUserInterface();
    EXPECT_EQ(device.quit.load(), 1) << "Quit was not raised";
    device.quit = 0;
}
