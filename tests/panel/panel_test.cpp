// The panel engine in-process, on a real Qt event loop (offscreen): loading panel files,
// commit events from what a person does, and writes from worker threads.
#include "gui_test.h"
#include "shown_panel.h"
#include "panel.h"
#include "led.h"
#include "strip_chart.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QSpinBox>
#include <QKeyEvent>
#include <QTest>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// The panel handle is not recorded, so a test with two panels on screen can tell their events
// apart by control id alone. That is why the modal panel's button has id 9 while the panel below
// uses 1 and 2.
struct Event {
    int control;
    int event;
};
// PanelTestCommit appends here without a lock, and the tests read it between turns of the event
// loop on the same thread. The vector outlives each test, so fixtures that check it clear it in
// SetUp before their panel is shown.
std::vector<Event> events; // GUI thread only
int closes = 0;

// The tests address these controls by their literal ids, 1 to 7, so renumbering one means changing
// every test that uses it. Control 3 is declared uint8 and is read into an unsigned char; control
// 6 has no valueType and is read into an int. The chart's two traces match values[0] and values[1]
// of a point.
const std::string fixtureControls =
    panelControl("QPushButton", "toggle", 1, "PanelTestCommit",
                 "<property name=\"checkable\"><bool>true</bool></property>") +
    panelControl("QPushButton", "button", 2, "PanelTestCommit") +
    panelControl("QSpinBox", "number", 3, "PanelTestCommit",
                 "<property name=\"valueType\" stdset=\"0\"><string>uint8</string></property>"
                 "<property name=\"maximum\"><number>255</number></property>") +
    panelControl("QLineEdit", "line", 4, "PanelTestCommit",
                 "<property name=\"maxLength\"><number>16</number></property>") +
    panelControl("LedIndicator", "light", 5, "") +
    panelControl("QSpinBox", "wide", 6, "",
                 "<property name=\"maximum\"><number>1023</number></property>") +
    panelControl("StripChart", "chart", 7, "",
                 "<property name=\"traces\"><string>Level:1023;Key:2:Off,On</string></property>");

// The focus name must be that of a control in fixtureControls: "line" is control 4, which
// TheNamedControlHasTheKeyboardFirst expects to hold the focus.
const std::string closeProperty =
    "<property name=\"closeCallback\" stdset=\"0\"><string>PanelTestClose</string></property>"
    "<property name=\"initialFocus\" stdset=\"0\"><string>line</string></property>";

} // namespace

// Panel files name this function as text, so it needs C linkage, and it must stay outside the
// unnamed namespace for the loader to find it by that name. It records whatever event it is given;
// the tests themselves check that it is EVENT_COMMIT.
extern "C" int PanelTestCommit(int, int control, int event, void *, int, int)
{
    events.push_back({control, event});
    return 0;
}

// Counts commits only and does nothing to the window. The panel therefore stays up after a close
// request, which CloseButtonRaisesTheCloseCallback relies on.
extern "C" int PanelTestClose(int, int, int event, void *, int, int)
{
    if (event == EVENT_COMMIT)
        ++closes;
    return 0;
}

// Exported by the test program, but data: no panel may call it.
extern "C" {
// It has external linkage so that the "callback that is data" case is refused for what the symbol
// is, not because the name cannot be found. Inside the unnamed namespace the case would still pass
// but would prove nothing.
int PanelTestNotAFunction = 0;
}

namespace {

// Widgets nested `depth` deep inside the panel.
std::string nestedWidgets(int depth)
{
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<item><widget class=\"QWidget\" name=\"w" + std::to_string(i) +
                "\"><layout class=\"QVBoxLayout\" name=\"l" + std::to_string(i) + "\">";
        // Appending gives the right nesting here because the closing tags are the same at every
        // level, so their order does not matter. Depth 2 gives w0 around w1, followed by two
        // identical closing runs.
        close += "</layout></widget></item>";
    }
    return open + close;
}

} // namespace

// ---- Loading -------------------------------------------------------------------------

struct LoadCase {
    // Also becomes the test's name once other characters are turned into underscores, so two cases
    // must still differ after that change.
    const char *what;
    std::string fileName;
    std::string text; // empty: the file does not exist
    // The number asked of LoadPanel, not the one in the file: the "wrong panel number" case asks
    // for 2 and expects the message "no panel 2".
    int panelNumber;
    int expected;
    // A fragment the one line on stderr must contain. It is matched anywhere in the line, so it
    // should be a part that singles out this fault.
    const char *messageHas;
};

class LoadFailure : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadFailure, FailsWithOneLineNamingFileAndFault)
{
    const LoadCase &c = GetParam();
    // An empty text means the file is not written at all and the path points into a directory that
    // does not exist. Otherwise the text goes to a temporary file, whose path the message must
    // repeat.
    std::string path =
        c.text.empty() ? "/nonexistent/quorel/" + c.fileName : writeTempFile(c.fileName, c.text);
    int handle = 0;
    std::string err = captureStderr([&] { handle = LoadPanel(0, path.c_str(), c.panelNumber); });
    EXPECT_EQ(handle, c.expected) << c.what;
    // This has to stop the test before the next check. For an empty string size() - 1 wraps round
    // to npos, which is also what find returns when there is no line break, so silence would pass
    // as "one line".
    ASSERT_FALSE(err.empty()) << c.what << ": nothing said on stderr";
    // The first line break must be the last character, which rules out both a second line and a
    // line left unfinished.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << c.what << ": expected one line, got: " << err;
    EXPECT_NE(err.find(path), std::string::npos)
        << c.what << ": the line does not name the file: " << err;
    EXPECT_NE(err.find(c.messageHas), std::string::npos) << c.what << ": " << err;
}

// Each text is meant to have one fault, so that the expected code and fragment belong to it. The
// oversized file, for example, is an otherwise ordinary panel with 300 KiB inside an XML comment.
// The callback name with a line break must be printed escaped, or the message would be two lines.
// "system" and "abort" exist in the process but come from the C library, and must be refused all
// the same.
INSTANTIATE_TEST_SUITE_P(
    Panels, LoadFailure,
    testing::Values(
        LoadCase{"missing", "missing.uir", "", 1, PANEL_ERR_FILE, "No such file"},
        LoadCase{"not XML", "garbage.uir", "this is not a panel\x01\x02", 1, PANEL_ERR_FILE,
                 "line"},
        LoadCase{"truncated", "truncated.uir", panelXml(fixtureControls).substr(0, 300), 1,
                 PANEL_ERR_FILE, "line"},
        LoadCase{"wrong panel number", "p1.uir", panelXml(""), 2, PANEL_ERR_NO_PANEL, "no panel 2"},
        LoadCase{"unknown callback", "cb.uir",
                 panelXml(panelControl("QPushButton", "b", 1, "NoSuchCallback")), 1,
                 PANEL_ERR_CALLBACK, "NoSuchCallback"},
        LoadCase{"callback name holding a line break", "break.uir",
                 panelXml(panelControl("QPushButton", "b", 1, "No\nSuch")), 1, PANEL_ERR_CALLBACK,
                 "No\\nSuch"},
        LoadCase{"callback from the C library", "libc.uir",
                 panelXml(panelControl("QPushButton", "b", 1, "system")), 1, PANEL_ERR_CALLBACK,
                 "system"},
        LoadCase{"callback that is data", "data.uir",
                 panelXml(panelControl("QPushButton", "b", 1, "PanelTestNotAFunction")), 1,
                 PANEL_ERR_CALLBACK, "PanelTestNotAFunction"},
        LoadCase{
            "close callback from the C library", "abort.uir",
            panelXml(
                "",
                "<property name=\"closeCallback\" stdset=\"0\"><string>abort</string></property>"),
            1, PANEL_ERR_CALLBACK, "abort"},
        LoadCase{"nested too deep", "deep.uir", panelXml(nestedWidgets(100)), 1, PANEL_ERR_FILE,
                 "nested more than"},
        LoadCase{"too large", "large.uir", panelXml("<!--" + std::string(300 * 1024, 'x') + "-->"),
                 1, PANEL_ERR_FILE, "at most"},
        LoadCase{"unknown close callback", "close.uir",
                 panelXml("", "<property name=\"closeCallback\" "
                              "stdset=\"0\"><string>NoClose</string></property>"),
                 1, PANEL_ERR_CALLBACK, "NoClose"},
        LoadCase{
            "callback without id", "noid.uir",
            panelXml("<item><widget class=\"QPushButton\" name=\"b\"><property name=\"callback\" "
                     "stdset=\"0\"><string>PanelTestCommit</string></property></widget></item>"),
            1, PANEL_ERR_FILE, "no controlId"},
        LoadCase{"duplicate id", "dup.uir",
                 panelXml(panelControl("QPushButton", "a", 3, "") +
                          panelControl("QPushButton", "b", 3, "")),
                 1, PANEL_ERR_FILE, "used twice"},
        LoadCase{"unsupported control", "kind.uir", panelXml(panelControl("QSlider", "s", 3, "")),
                 1, PANEL_ERR_FILE, "QSlider"},
        LoadCase{"byte number out of range", "range.uir",
                 panelXml(panelControl(
                     "QSpinBox", "n", 3, "",
                     "<property name=\"valueType\" stdset=\"0\"><string>uint8</string></property>"
                     "<property name=\"maximum\"><number>1000</number></property>")),
                 1, PANEL_ERR_FILE, "one byte"}),
    [](const testing::TestParamInfo<LoadCase> &info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter's name and
        // requires the names to be unique. "not XML" becomes "not_XML".
        std::string n = info.param.what;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// ---- A loaded fixture panel ----------------------------------------------------------------

class PanelTest : public ShownPanel {
protected:
    // The records are reset before the panel is shown, so anything a callback raised during
    // loading or showing would still be seen by the test.
    void SetUp() override
    {
        events.clear();
        closes = 0;
        show("fixture.uir", panelXml(fixtureControls, closeProperty));
    }
};

TEST_F(PanelTest, ValuesComeOutInTheControlsOwnType)
{
    // Starts at a value that is neither 0, 1 nor 255, so a GetCtrlVal that returned 0 without
    // writing the byte would fail the checks below.
    unsigned char byte = 0xAA;
    int number = -1;
    char text[PANEL_TEXT_MAX + 1];

    ASSERT_EQ(SetCtrlVal(handle, 1, 7), 0);
    ASSERT_EQ(GetCtrlVal(handle, 1, &byte), 0);
    EXPECT_EQ(byte, 1) << "a toggle set to a non-zero value reads as on";
    // 300 tells clamping from truncation: clamped it reads 255, while cutting it to one byte would
    // give 44.
    ASSERT_EQ(SetCtrlVal(handle, 3, 300), 0);
    ASSERT_EQ(GetCtrlVal(handle, 3, &byte), 0);
    EXPECT_EQ(byte, 255) << "a byte number clamps to its range";
    ASSERT_EQ(SetCtrlVal(handle, 6, 1000), 0);
    ASSERT_EQ(GetCtrlVal(handle, 6, &number), 0);
    EXPECT_EQ(number, 1000);
    // The write was made on the GUI thread, so the widget must hold the value at once, with no
    // turn of the event loop. Writes from a worker are waited for instead.
    EXPECT_EQ(widget<QSpinBox>(6)->value(), 1000);

    QTest::keyClicks(widget<QLineEdit>(4), "hello");
    ASSERT_EQ(GetCtrlVal(handle, 4, text), 0);
    EXPECT_STREQ(text, "hello");

    EXPECT_EQ(SetCtrlVal(handle, 4, 1), PANEL_ERR_BAD_ATTR) << "a text takes no number";
    EXPECT_EQ(SetCtrlAttribute(handle, 1, CTRL_ATTR_COLOR, 0xff0000), PANEL_ERR_BAD_ATTR)
        << "only lights have a colour";
    EXPECT_EQ(SetCtrlVal(handle, 99, 1), PANEL_ERR_BAD_CONTROL);
    EXPECT_EQ(SetCtrlVal(12345, 1, 1), PANEL_ERR_BAD_HANDLE);
}

TEST_F(PanelTest, LightsAndDimmingReachTheWidgetsAndAssistiveTechnology)
{
    auto *light = widget<LedIndicator>(5);
    ASSERT_EQ(SetCtrlVal(handle, 5, 1), 0);
    EXPECT_TRUE(light->isLit());
    EXPECT_EQ(light->accessibleDescription(), "lit");
    ASSERT_EQ(SetCtrlAttribute(handle, 5, CTRL_ATTR_COLOR, 0x00FF00), 0);
    // QColor::rgb() carries an opaque alpha in its top byte, so it is masked off before comparing
    // with the plain RGB value.
    EXPECT_EQ(light->color().rgb() & 0xffffff, 0x00FF00u);
    // Switches the description from the lit state to the colour's name. The colour set after it
    // must then change the description by itself, with no further call.
    light->setDescribeColor(true);
    EXPECT_EQ(light->accessibleDescription(), "green");
    ASSERT_EQ(SetCtrlAttribute(handle, 5, CTRL_ATTR_COLOR, 0xC0C0C0), 0);
    EXPECT_EQ(light->accessibleDescription(), "grey");

    ASSERT_EQ(SetCtrlAttribute(handle, 3, CTRL_ATTR_DIMMED, 1), 0);
    EXPECT_FALSE(widget<QSpinBox>(3)->isEnabled());
    ASSERT_EQ(SetCtrlAttribute(handle, 3, CTRL_ATTR_DIMMED, 0), 0);
    EXPECT_TRUE(widget<QSpinBox>(3)->isEnabled());
}

// What a person does raises one commit event; what the program writes raises none.
TEST_F(PanelTest, CommitEventsComeFromThePersonOnly)
{
    auto *toggle = widget<QAbstractButton>(1);
    auto *number = widget<QSpinBox>(3);
    auto *line = widget<QLineEdit>(4);

    SetCtrlVal(handle, 1, 1);
    SetCtrlVal(handle, 1, 0);
    SetCtrlVal(handle, 3, 42);
    // Gives a callback that was queued rather than called directly its chance to run. Without this
    // the list could be empty merely because the event loop had not turned.
    QCoreApplication::processEvents();
    EXPECT_TRUE(events.empty()) << "the program's own writes raised a callback";

    QTest::mouseClick(toggle, Qt::LeftButton);
    unsigned char on = 0;
    GetCtrlVal(handle, 1, &on);
    EXPECT_EQ(on, 1) << "the callback must see the toggle's new state";
    // The space bar toggles the button a second time, so the first two events both come from
    // control 1 and the click on the push button gives the third.
    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Space);
    QTest::mouseClick(widget<QAbstractButton>(2), Qt::LeftButton);
    ASSERT_EQ(events.size(), 3u);
    for (const Event &e : events)
        EXPECT_EQ(e.event, EVENT_COMMIT);
    EXPECT_EQ(events[0].control, 1);
    EXPECT_EQ(events[1].control, 1);
    EXPECT_EQ(events[2].control, 2);

    // A number: typing commits once on Return; Return on an unchanged value commits
    // again; an arrow step commits; focus leaving commits only a changed value.
    events.clear();
    number->setFocus();
    // The spin box still shows the 42 written earlier. Selecting it makes the typed digits replace
    // it, so the value becomes 77.
    number->selectAll();
    QTest::keyClicks(number, "77");
    QCoreApplication::processEvents();
    EXPECT_TRUE(events.empty()) << "a number committed while being typed";
    QTest::keyClick(number, Qt::Key_Return);
    // waitFor returns as soon as the first commit is there. The extra round of events after it
    // lets a second commit for the same Return arrive, so that the count of exactly one means
    // something.
    waitFor([] { return !events.empty(); }, std::chrono::milliseconds(500));
    QCoreApplication::processEvents();
    ASSERT_EQ(events.size(), 1u) << "Return after typing must commit exactly once";
    unsigned char byte = 0;
    GetCtrlVal(handle, 3, &byte);
    EXPECT_EQ(byte, 77);
    QTest::keyClick(number, Qt::Key_Return);
    waitFor([] { return events.size() >= 2; }, std::chrono::milliseconds(500));
    EXPECT_EQ(events.size(), 2u) << "Return on an unchanged number sends it again";
    // Steps from 77 to 78 and commits at once. The value is thus already sent when the focus moves
    // on, which is why leaving the field must add no fourth event.
    QTest::keyClick(number, Qt::Key_Up);
    waitFor([] { return events.size() >= 3; }, std::chrono::milliseconds(500));
    EXPECT_EQ(events.size(), 3u) << "an arrow step commits";
    line->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(events.size(), 3u) << "focus leaving an unchanged number committed";

    // A line commits on Return only.
    events.clear();
    QTest::keyClicks(line, "abc");
    QCoreApplication::processEvents();
    EXPECT_TRUE(events.empty());
    QTest::keyClick(line, Qt::Key_Return);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].control, 4);
}

// Types text as a keyboard would, any character, one key event each.
static void typeText(QWidget *w, const QString &text)
{
    // The key code is 0 and the character travels as the event's text, so a character with no key
    // of its own, such as an accented letter, can be typed too. sendEvent delivers before it
    // returns, so the events can live on the stack.
    for (QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(w, &press);
        QApplication::sendEvent(w, &release);
    }
}

// Typing and pasting are refused differently. A typed character that is not allowed is dropped
// alone and its neighbours stay, whereas a paste holding one such character is refused as a whole.
// The length case types 19 characters into a field of 16 and keeps the first 16.
TEST_F(PanelTest, TextTakesOnlyPrintableAsciiUpToItsLength)
{
    auto *line = widget<QLineEdit>(4);
    struct {
        const char *typed;
        const char *kept;
    } cases[] = {
        {"Hello, world!", "Hello, world!"},
        {"0123456789abcdefXYZ", "0123456789abcdef"},
        {"caf\xc3\xa9 ok", "caf ok"},
        {"tab\there", "tabhere"},
    };
    for (const auto &c : cases) {
        line->clear();
        line->setFocus();
        typeText(line, QString::fromUtf8(c.typed));
        char text[PANEL_TEXT_MAX + 1];
        GetCtrlVal(handle, 4, text);
        EXPECT_STREQ(text, c.kept) << "typed: " << c.typed;
    }
    // The field is emptied first, so an empty result shows that the whole paste was turned away.
    line->clear();
    line->insert(QString::fromUtf8("pasted \xe2\x82\xac text"));
    char text[PANEL_TEXT_MAX + 1];
    GetCtrlVal(handle, 4, text);
    EXPECT_STREQ(text, "") << "a paste with a character the LCD cannot show must be refused";
}

// The calls that make widgets or a modal dialog belong to the GUI thread: from a worker
// they fail and make nothing (a widget made there would live on a thread with no event
// loop, and Qt aborts on it).
struct GuiOnlyCall {
    const char *what;
    // A plain function pointer, so the lambdas in the table may capture nothing; the panel file is
    // passed in instead, and the dialog calls ignore it.
    int (*call)(const std::string &panelFile);
    // The code differs by call: LoadPanel reports PANEL_ERR_NO_GUI, the two file dialogs
    // PANEL_ERR_BAD_ATTR.
    int refused;
};
const GuiOnlyCall guiOnlyCalls[] = {
    {"LoadPanel", [](const std::string &file) { return LoadPanel(0, file.c_str(), 1); },
     PANEL_ERR_NO_GUI},
    {"PanelSaveFileDialog",
     [](const std::string &) {
         char path[64];
         return PanelSaveFileDialog("Record to", "readings.csv", path, int(sizeof path));
     },
     PANEL_ERR_BAD_ATTR},
    {"PanelOpenFileDialog",
     [](const std::string &) {
         char path[64];
         return PanelOpenFileDialog("Board program", "Intel HEX (*.hex)", path, int(sizeof path));
     },
     PANEL_ERR_BAD_ATTR},
};

TEST_F(PanelTest, CallsOfTheGuiThreadOnlyAreRefusedOnAWorker)
{
    // The file is a valid panel, so a refusal of LoadPanel can only be due to the thread it was
    // called on.
    const std::string file = writeTempFile("worker.uir", panelXml(fixtureControls));
    for (const GuiOnlyCall &c : guiOnlyCalls) {
        SCOPED_TRACE(c.what);
        const int windowsBefore = int(QApplication::topLevelWidgets().size());
        int result = 0;
        std::thread worker([&] { result = c.call(file); });
        // The GUI thread blocks here without running events, so a call that waited for the GUI
        // thread before refusing would hang the test. After the join the widgets can be counted
        // with no worker still running.
        worker.join();
        EXPECT_EQ(result, c.refused) << "the call went ahead off the GUI thread";
        EXPECT_EQ(int(QApplication::topLevelWidgets().size()), windowsBefore)
            << "a window was made off the GUI thread";
    }
}

TEST_F(PanelTest, TheNamedControlHasTheKeyboardFirst)
{
    // focusWidget() of the window tells which child holds the focus inside it, whether or not the
    // window is the active one.
    EXPECT_EQ(controlWidget(1)->window()->focusWidget(), controlWidget(4));
}

TEST_F(PanelTest, CloseButtonRaisesTheCloseCallback)
{
    QWidget *top = controlWidget(1)->window();
    // close() returns false when the close event was not accepted: the request has gone to the
    // callback, and the window stays until the program discards the panel.
    EXPECT_FALSE(top->close()) << "the window closed instead of asking the program";
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(top->isVisible());
}

namespace {

// Counts a widget's paints.
class PaintCounter : public QObject {
public:
    int paints = 0;
    // Returning false passes every event on, so the chart still paints as usual while its paints
    // are counted.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Takes milliseconds and stores nanoseconds: 20 becomes 20,000,000. The fields not set here are
// zeroed. The key indexes the names in the trace's description, so 0 is read out as "Off" and 1 as
// "On".
PanelChartPoint chartPoint(long long atMs, unsigned segment, int level, int key)
{
    PanelChartPoint p{};
    p.atNs = atMs * 1'000'000;
    p.segment = segment;
    p.values[0] = level;
    p.values[1] = key;
    return p;
}

} // namespace

// A worker hands a chart points; the chart takes them with the frame, draws only while
// they come, stands still while paused, and tells assistive technology the newest.
TEST_F(PanelTest, AChartTakesAWorkersPointsAndDrawsOnlyWhileTheyCome)
{
    auto *chart = widget<StripChart>(7);
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->accessibleDescription(), "no readings");
    const PanelChartPoint one = chartPoint(0, 1, 1, 0);
    // The refusals come before any point is accepted. A rejected call that stored its point all
    // the same would put a reading at time 0 into the chart.
    EXPECT_EQ(SetCtrlVal(handle, 7, 1), PANEL_ERR_BAD_ATTR) << "a chart takes points only";
    EXPECT_EQ(PanelChartAppend(handle, 6, &one, 1), PANEL_ERR_BAD_ATTR) << "not a chart";
    EXPECT_EQ(PanelChartAppend(handle, 7, &one, -1), PANEL_ERR_BAD_ATTR);
    EXPECT_EQ(PanelChartAppend(handle, 7, nullptr, 1), PANEL_ERR_BAD_ATTR);
    EXPECT_EQ(PanelChartAppend(handle, 99, &one, 1), PANEL_ERR_BAD_CONTROL);
    EXPECT_EQ(SetCtrlAttribute(handle, 1, CTRL_ATTR_CHART_SPAN, 5), PANEL_ERR_BAD_ATTR)
        << "only charts have a span";

    PaintCounter counter;
    chart->installEventFilter(&counter);
    std::atomic<int> result{0};
    std::thread worker([&] {
        // Thirty batches of two points, 10 ms apart in their own time. The last batch has i = 29,
        // and its second point is at 590 ms with level 110 + 580 = 690 and key 1, hence the "Level
        // 690, Key On" expected below.
        for (int i = 0; i < 30 && result == 0; ++i) {
            const PanelChartPoint batch[2] = {chartPoint(i * 20, 1, 100 + i * 20, i % 2),
                                              chartPoint(i * 20 + 10, 1, 110 + i * 20, 1)};
            result = PanelChartAppend(handle, 7, batch, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The join holds the GUI thread, so no events run while the points are handed over. The
    // description is therefore waited for afterwards, when the event loop turns again.
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(waitFor([&] { return chart->accessibleDescription() == "Level 690, Key On"; }))
        << chart->accessibleDescription().toStdString();
    int newest = -1;
    EXPECT_EQ(GetCtrlVal(handle, 7, &newest), 0);
    EXPECT_EQ(newest, 690);
    EXPECT_GT(counter.paints, 0) << "the chart drew the points";

    // No points, no drawing; an older point is dropped.
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    // Counting starts afresh only after 100 ms of events, so that frames still due for the last
    // points are not taken for drawing by an idle chart.
    counter.paints = 0;
    // At 5 ms this point is older than the newest, at 590 ms. It is dropped without an error: the
    // call returns 0, and neither the description nor the value read changes.
    const PanelChartPoint old = chartPoint(5, 1, 5, 0);
    EXPECT_EQ(PanelChartAppend(handle, 7, &old, 1), 0);
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(counter.paints, 0) << "an idle chart costs no drawing";
    EXPECT_EQ(chart->accessibleDescription(), "Level 690, Key On") << "the old point was dropped";
    EXPECT_EQ(GetCtrlVal(handle, 7, &newest), 0);
    EXPECT_EQ(newest, 690);

    // Paused: newer points are taken (and read) but the view stands still.
    ASSERT_EQ(SetCtrlAttribute(handle, 7, CTRL_ATTR_CHART_PAUSED, 1), 0);
    EXPECT_TRUE(chart->isPaused());
    waitFor([] { return false; }, std::chrono::milliseconds(50));
    // Reset once more after the pause has had time to show, since the pause may itself repaint the
    // chart. What is counted from here is drawing caused by the later point.
    counter.paints = 0;
    std::thread paused([&] {
        const PanelChartPoint later = chartPoint(2000, 2, 900, 0);
        result = PanelChartAppend(handle, 7, &later, 1);
    });
    paused.join();
    EXPECT_TRUE(waitFor([&] {
        return chart->accessibleDescription() == "Level 900, Key Off, paused";
    })) << chart->accessibleDescription().toStdString();
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(counter.paints, 0) << "a paused chart does not move";
    EXPECT_EQ(SetCtrlAttribute(handle, 7, CTRL_ATTR_CHART_PAUSED, 2), PANEL_ERR_BAD_ATTR);
    ASSERT_EQ(SetCtrlAttribute(handle, 7, CTRL_ATTR_CHART_SPAN, 1), 0);
    EXPECT_EQ(chart->span(), 2) << "a span below 2 s is clamped";
    // The counter is a local and the chart outlives it, so the filter is taken off before the
    // counter goes.
    chart->removeEventFilter(&counter);
}

namespace {

// Hands the chart of the fixture `seconds` of a board's replies, `perSecond` of them a
// second from `fromMs` on, in the batches a display frame would carry; their times are
// added to `fed`. The chart takes its times from the points: no clock runs.
void FeedChart(int handle, long long fromMs, double seconds, int perSecond,
               std::vector<long long> &fed)
{
    constexpr int BATCH = 16;
    // Each time is worked out from the index rather than by adding a rounded step, so rounding
    // does not build up. At 160 a second the offsets are 0, 6, 12, 18 and 25 ms, and point 160
    // falls exactly one second after the first.
    const long long count = (long long)(seconds * perSecond);
    std::vector<PanelChartPoint> batch;
    for (long long i = 0; i < count; ++i) {
        const long long atMs = fromMs + i * 1000 / perSecond;
        batch.push_back(chartPoint(atMs, 1, int(i * 37 % 1024), int(i / 40 % 2)));
        fed.push_back(atMs * 1'000'000);
        // The second condition sends the last points even when they do not fill a batch; without
        // it a count that is not a multiple of 16 would lose its tail.
        if (batch.size() == BATCH || i + 1 == count) {
            // A fatal assertion leaves only the function it stands in, and that function must
            // return void. This is why the times come back through fed and not as a result.
            ASSERT_EQ(PanelChartAppend(handle, 7, batch.data(), int(batch.size())), 0);
            batch.clear();
        }
    }
}

// The points the longest view can show: those of the last SPAN_MAX seconds up to the
// newest.
size_t InLongestView(const std::vector<long long> &fed)
{
    // fed must be in ascending order and not empty. The bound is inclusive: a point exactly
    // SPAN_MAX old counts as shown, so an unbroken run of 160 a second gives 60 x 160 + 1 = 9,601
    // points.
    const long long from = fed.back() - chart::SPAN_MAX * chart::NS;
    return size_t(fed.end() - std::lower_bound(fed.begin(), fed.end(), from));
}

} // namespace

// Hours of replies must not pile up: past its longest view (60 s) the chart lets go of
// points by their age, whatever its view and however the replies came. A board answers
// some 160 times a second: 14 minutes of replies are 134,400 points, some 6 MB.
TEST_F(PanelTest, AChartKeepsOnlyWhatItsLongestViewCanShow)
{
    auto *chart = widget<StripChart>(7);
    ASSERT_NE(chart, nullptr);
    struct Run {
        // The silence is added to the clock before the run's first point. Together with several
        // runs in a case it lets the rate change, or the replies stop, part way through.
        double silenceBefore, seconds; // in seconds
        int perSecond;
    };
    const struct {
        const char *what;
        int span;
        std::vector<Run> runs;
    } cases[] = {
        {"14 minutes of a board answering at the line's pace", 10, {{0, 14 * 60, 160}}},
        {"3 minutes in the shortest view", 2, {{0, 3 * 60, 160}}},
        {"a board that answers again after two minutes of silence",
         10,
         {{0, 50, 160}, {120, 20, 160}}},
        {"a slow board for 5 minutes, then a fast one for 30 s",
         60,
         {{0, 5 * 60, 20}, {0, 30, 160}}},
    };
    long long atMs = 1000;
    for (const auto &c : cases) {
        ASSERT_EQ(SetCtrlAttribute(handle, 7, CTRL_ATTR_CHART_SPAN, c.span), 0);
        std::vector<long long> fed;
        // Each case begins long after the last one's points left the view.
        atMs += 10 * 60 * 1000;
        for (const Run &r : c.runs) {
            atMs += (long long)(r.silenceBefore * 1000);
            FeedChart(handle, atMs, r.seconds, r.perSecond, fed);
            // Moves to one reply's interval after the last point, 6 ms at 160 a second and 50 ms
            // at 20, so that the next run follows on and its first point is not older than the
            // newest.
            atMs = fed.back() / 1'000'000 + 1000 / r.perSecond;
        }
        // Both bounds matter. Fewer points than shown would leave a hole in the longest view, and
        // more than one extra would mean that old points are piling up. The points were added on
        // this thread, so the count can be read at once.
        const size_t shown = InLongestView(fed), kept = chart->pointCount();
        EXPECT_TRUE(kept >= shown && kept <= shown + 1)
            << c.what << ": the chart keeps " << kept << " points ("
            << kept * sizeof(PanelChartPoint) / 1024 << " KiB), where its longest view shows "
            << shown << " of the " << fed.size() << " given";
    }
    ASSERT_EQ(SetCtrlAttribute(handle, 7, CTRL_ATTR_CHART_SPAN, chart::SPAN_DEFAULT), 0);
}

// While paused the chart keeps what its frozen view shows, however long the pause and
// whatever comes meanwhile; running again, it lets go of all but the newest minute.
TEST(ChartPoints, APausedViewKeepsItsPointsAndLetsThemGoOnceRunning)
{
    const chart::Rect r{50, 1, 400, 120};
    // The chart's data is used directly, without a panel or a widget, so the test depends on no
    // frame or event loop.
    chart::Data data;
    data.setSpan(chart::SPAN_MAX);
    // The number of columns must match the width of the rectangle passed to columns().
    data.setColumns(r.width);
    std::vector<long long> fed;
    auto feed = [&](double seconds) {
        // A later feed goes on 6 ms after the last point, so the series has no gap and its times
        // keep rising. The first starts at 1000 ms.
        const long long from = fed.empty() ? 1000 : fed.back() / 1'000'000 + 6;
        for (long long i = 0; i < (long long)(seconds * 160); ++i) {
            const PanelChartPoint p = chartPoint(from + i * 1000 / 160, 1, int(i * 37 % 1024), 0);
            ASSERT_TRUE(data.append(&p, 1));
            fed.push_back(p.atNs);
        }
    };
    // The sizes are compared first because std::equal is given no end for b and would read past it
    // if b were shorter.
    auto same = [](const std::vector<chart::Column> &a, const std::vector<chart::Column> &b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](auto &x, auto &y) { return x.top == y.top && x.bottom == y.bottom; });
    };
    // 90 seconds is more than the longest view, so the view is completely filled when it is
    // frozen.
    feed(90);
    data.setPaused(true);
    std::vector<chart::Column> frozen, later;
    data.columns(0, 1023, r, false, frozen);
    // Three minutes bring 28,800 more points, and by age alone everything the frozen view shows
    // would have been dropped by then. The equal columns prove that the pause holds those points
    // back.
    feed(3 * 60);
    data.columns(0, 1023, r, false, later);
    // The right edge's column alone may change: the line from the last point in view now
    // runs on towards the next one, past the edge.
    frozen.pop_back();
    later.pop_back();
    EXPECT_TRUE(same(frozen, later))
        << "after three minutes of replies the paused view shows other traces than it froze";
    data.setPaused(false);
    // One more second of points after the pause gives the chart the chance to drop what it had
    // held. Of the 271 seconds fed in all, only the last 60 and at most one older point may
    // remain.
    feed(1);
    const size_t shown = InLongestView(fed);
    EXPECT_TRUE(data.size() >= shown && data.size() <= shown + 1)
        << "running again after a pause, the chart keeps " << data.size()
        << " points, where its longest view shows " << shown << " of the " << fed.size()
        << " given";
}

// The chart's pixel columns: those from a column on are the tail of the whole view's
// (a frame that draws the newest few gets what a whole drawing would), and with the
// view's end on whole columns a later view is the earlier one moved by whole columns.
TEST(ChartColumns, AFewColumnsAreTheTailOfTheViewAndTheViewMovesByWholeColumns)
{
    constexpr int WIDTH = 400;
    const chart::Rect r{50, 1, WIDTH, 120};
    chart::Data data;
    data.setColumns(WIDTH);
    // 9 s of a swinging reading every 6 ms, a gap of half a second, then a new segment.
    std::vector<PanelChartPoint> points;
    // The level swings between 312 and 711, and the key walks through 0 to 5, the range used for
    // the stepped trace. From point 1000 on the times are shifted by 500 ms and the segment
    // changes, so both joins lie inside the series.
    for (int i = 0; i < 1500; ++i) {
        const long long at = 1000 + i * 6LL + (i >= 1000 ? 500 : 0);
        points.push_back(chartPoint(at, i >= 1000 ? 2 : 1, 512 + (i * 37 % 400) - 200, i / 50 % 6));
    }
    ASSERT_TRUE(data.append(points.data(), int(points.size())));
    auto same = [](const chart::Column &a, const chart::Column &b) {
        return a.top == b.top && a.bottom == b.bottom;
    };
    std::vector<chart::Column> whole, part;
    for (const bool step : {false, true}) {
        const int trace = step ? 1 : 0, maximum = step ? 5 : 1023;
        data.columns(trace, maximum, r, step, whole);
        // There is one column more than the width, because the column at the right edge itself is
        // included.
        ASSERT_EQ(whole.size(), size_t(WIDTH + 1));
        // The starts include both ends: 0 must give the whole view, and WIDTH just the last
        // column, 401 - 400 = 1. Column c of the part is compared with column first + c of the
        // whole.
        for (const int first : {0, 1, 150, WIDTH - 2, WIDTH}) {
            data.columns(trace, maximum, r, step, part, first);
            ASSERT_EQ(part.size(), whole.size() - size_t(first)) << first;
            for (size_t c = 0; c < part.size(); ++c)
                EXPECT_TRUE(same(part[c], whole[size_t(first) + c]))
                    << (step ? "steps" : "line") << ", from " << first << ", column " << c;
        }
    }

    // Points that move the view's end by a few columns: all but the newest two columns
    // (the newest point's, which gained a line, and the edge) and the left edge's are
    // the earlier ones moved left.
    const long long before = data.rightColumn();
    data.columns(0, 1023, r, false, whole);
    const PanelChartPoint later[] = {chartPoint(points.back().atNs / 1'000'000 + 40, 2, 700, 0),
                                     chartPoint(points.back().atNs / 1'000'000 + 80, 2, 300, 0)};
    ASSERT_TRUE(data.append(later, 2));
    const long long moved = data.rightColumn() - before;
    // With no movement the loop below would compare a view with itself shifted by nothing; with
    // ten columns or more it would no longer be the small step meant here.
    ASSERT_GT(moved, 0);
    ASSERT_LT(moved, 10);
    data.columns(0, 1023, r, false, part);
    // Column 0 is left out for the left edge, and the limit leaves out old columns 399 and 400. If
    // the view moved by 3, new column 1 is compared with old column 4, and so on up to new 395
    // with old 398.
    for (long long c = 1; c + moved < WIDTH - 1; ++c)
        EXPECT_TRUE(same(part[size_t(c)], whole[size_t(c + moved)])) << "column " << c;
    // The grid moves with them: its lines are on whole seconds.
    std::vector<long long> grid;
    data.gridTimes(grid);
    // An empty grid would let the loop below pass without checking a single line.
    ASSERT_FALSE(grid.empty());
    for (long long at : grid)
        EXPECT_EQ(at % chart::NS, 0);
}

// ---- Functions the event loop runs later ----------------------------------------------------

struct LaterRun {
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
};

// PanelCallLater takes a plain function and an untyped pointer. The pointer must be to a
// std::vector<LaterRun>, which has to live until the call has run.
static void noteLaterRun(void *data)
{
    static_cast<std::vector<LaterRun> *>(data)->push_back(
        {std::this_thread::get_id(), std::chrono::steady_clock::now()});
}

TEST_F(PanelTest, ACallLaterRunsOnTheGuiThreadOnceItIsDue)
{
    std::vector<LaterRun> runs; // written by the GUI thread only
    // Taken before the call is asked for, so the 30 ms are measured from a moment no later than
    // the request, and a run that is on time cannot look early.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(PanelCallLater(30, noteLaterRun, &runs), 0);
    // Asked for second and from another thread, but due at once, so it must run first: runs[0] is
    // this call and runs[1] the one due in 30 ms. This thread passes only the vector's address and
    // does not touch the vector.
    std::thread other([&] { EXPECT_EQ(PanelCallLater(0, noteLaterRun, &runs), 0); });
    other.join();
    ASSERT_TRUE(waitFor([&] { return runs.size() == 2; }));
    for (const LaterRun &run : runs)
        EXPECT_EQ(run.thread, std::this_thread::get_id()) << "a later call ran off the GUI thread";
    EXPECT_GE(runs[1].at - asked, std::chrono::milliseconds(30)) << "the 30 ms call ran early";
    EXPECT_LE(runs[0].at, runs[1].at) << "the call due at once ran after the one due in 30 ms";
    // Nothing more runs: each call runs once.
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(runs.size(), 2u);
    EXPECT_EQ(PanelCallLater(-1, noteLaterRun, &runs), PANEL_ERR_BAD_ATTR);
    EXPECT_EQ(PanelCallLater(0, nullptr, nullptr), PANEL_ERR_BAD_ATTR);
}

// ---- Progress bars --------------------------------------------------------------------------

namespace {

// A bar as Designer writes it (its range and value) and one with a range of its own and
// no value.
const std::string progressControls =
    panelControl("QProgressBar", "bar", 1, "",
                 "<property name=\"value\"><number>24</number></property>") +
    panelControl("QProgressBar", "bytes", 2, "",
                 "<property name=\"minimum\"><number>200</number></property>"
                 "<property name=\"maximum\"><number>1200</number></property>");

struct ProgressCase {
    int id, written, value;
    const char *percent; // what assistive technology reads
};
// The percentage is the place within the bar's own range, cut down and not rounded. Bar 2 runs
// from 200 to 1200, so 700 is 500 of 1000, or 50%, and 1199 is 99.9%, read as 99%. Values outside
// the range are clamped to its ends first: 0 becomes 200 and 5000 becomes 1200.
const ProgressCase progressCases[] = {
    {1, 40, 40, "40%"}, {1, 150, 100, "100%"},  {1, -5, 0, "0%"},        {2, 700, 700, "50%"},
    {2, 0, 200, "0%"},  {2, 1199, 1199, "99%"}, {2, 5000, 1200, "100%"},
};

} // namespace

class ProgressBarTest : public ShownPanel {
protected:
    void SetUp() override { show("progress.uir", panelXml(progressControls)); }
    QString readValue(int id)
    {
        // Reads the value through Qt's accessibility interface, as a screen reader would. If there
        // is none, the text returned makes the comparison fail with a readable message instead of
        // a null pointer.
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(controlWidget(id));
        return a != nullptr ? a->text(QAccessible::Value) : QStringLiteral("(nothing to read)");
    }
};

TEST_F(ProgressBarTest, StartsAtTheFilesValueOrItsMinimum)
{
    int value = -1;
    ASSERT_EQ(GetCtrlVal(handle, 1, &value), 0);
    EXPECT_EQ(value, 24);
    ASSERT_EQ(GetCtrlVal(handle, 2, &value), 0);
    EXPECT_EQ(value, 200) << "a bar without a value in the file starts empty";
    EXPECT_EQ(widget<QProgressBar>(2)->value(), 200);
}

TEST_F(ProgressBarTest, TheValueWrittenIsClampedShownAndReadAsAPercentage)
{
    for (const ProgressCase &c : progressCases) {
        SCOPED_TRACE(std::to_string(c.id) + " set to " + std::to_string(c.written));
        ASSERT_EQ(SetCtrlVal(handle, c.id, c.written), 0);
        int value = -1;
        ASSERT_EQ(GetCtrlVal(handle, c.id, &value), 0);
        EXPECT_EQ(value, c.value) << "the bar's value outside its range";
        EXPECT_EQ(widget<QProgressBar>(c.id)->value(), c.value) << "the bar shows another value";
        EXPECT_EQ(readValue(c.id).toStdString(), c.percent);
    }
    EXPECT_EQ(SetCtrlAttribute(handle, 1, CTRL_ATTR_COLOR, 0xff0000), PANEL_ERR_BAD_ATTR)
        << "a bar has no colour";
}

TEST_F(ProgressBarTest, AWorkersValueShowsAndDimmingGreysTheBar)
{
    std::thread worker([this] { EXPECT_EQ(SetCtrlVal(handle, 1, 77), 0); });
    // While the join blocks this thread no events are processed, so the worker's value may reach
    // the bar only later. This is why it is waited for, while the dimming written from this thread
    // is checked at once.
    worker.join();
    EXPECT_TRUE(waitFor([this] { return widget<QProgressBar>(1)->value() == 77; }))
        << "a worker's progress never showed on the bar";
    ASSERT_EQ(SetCtrlAttribute(handle, 1, CTRL_ATTR_DIMMED, 1), 0);
    EXPECT_FALSE(widget<QProgressBar>(1)->isEnabled());
    ASSERT_EQ(SetCtrlAttribute(handle, 1, CTRL_ATTR_DIMMED, 0), 0);
    EXPECT_TRUE(widget<QProgressBar>(1)->isEnabled());
}

// ---- Modal panels ---------------------------------------------------------------------------

namespace {

// How a panel file makes its panel modal (as written by hand, or by Designer's property
// editor), and how the panel goes away: discarded by the program, or closed by its close
// button (it has no close callback).
const char *const MODAL_PROPERTY =
    "<property name=\"modal\" stdset=\"0\"><bool>true</bool></property>";
const char *const MODALITY_PROPERTY =
    "<property name=\"windowModality\"><enum>Qt::ApplicationModal</enum></property>";
struct ModalEnd {
    const char *what;
    const char *property;
    // Is given both the handle and the window because the two ways of ending need different ones:
    // discarding takes the handle, closing the window.
    void (*end)(int modal, QWidget *top);
};
// GoogleTest finds this by argument type when it prints a parameter. Without it a failure would
// show the bytes of the struct instead of the case's name.
void PrintTo(const ModalEnd &end, std::ostream *os)
{
    *os << end.what;
}
// Both ways of declaring a panel modal are paired with both ways of ending it. The names matter
// beyond the output: the test looks for "discarded" in them to learn whether the handle is already
// gone.
const ModalEnd modalEnds[] = {
    {"discarded", MODAL_PROPERTY, [](int modal, QWidget *) { DiscardPanel(modal); }},
    {"closed", MODAL_PROPERTY, [](int, QWidget *top) { top->close(); }},
    {"windowModality_discarded", MODALITY_PROPERTY,
     [](int modal, QWidget *) { DiscardPanel(modal); }},
    {"windowModality_closed", MODALITY_PROPERTY, [](int, QWidget *top) { top->close(); }},
};

} // namespace

class ModalPanelTest : public ShownPanel, public testing::WithParamInterface<ModalEnd> {
protected:
    void SetUp() override
    {
        events.clear();
        // The panel below: a button and a toggle that has the keyboard.
        show("below.uir",
             panelXml(panelControl("QPushButton", "belowButton", 1, "PanelTestCommit") +
                          panelControl("QPushButton", "belowToggle", 2, "PanelTestCommit",
                                       "<property name=\"checkable\"><bool>true</bool></property>"),
                      "<property name=\"initialFocus\" stdset=\"0\"><string>belowToggle</string>"
                      "</property>"));
        below = controlWidget(1)->window();
        std::string xml = panelXml(panelControl("QPushButton", "modalButton", 9, "PanelTestCommit"),
                                   GetParam().property);
        // Renames the modal panel's own widget from P to M by replacing the first match, which is
        // 8 characters long. If panelXml stopped writing the name in this form, find would give
        // npos and replace would throw.
        xml.replace(xml.find("name=\"P\""), 8, "name=\"M\"");
        modal = LoadPanel(0, writeTempFile("modal.uir", xml).c_str(), 1);
        ASSERT_GE(modal, 0);
        ASSERT_EQ(DisplayPanel(modal), 0);
        // The lookup by id must succeed before top can be set from it, and a modal window has to
        // be on screen before its blocking can be tried.
        ASSERT_TRUE(waitFor([] { return controlWidget(9) && controlWidget(9)->isVisible(); }));
        top = controlWidget(9)->window();
    }
    void TearDown() override
    {
        // The modal panel goes first, then the one below it. A test that has already discarded it
        // sets modal to -1; one that merely closed its window leaves the handle to be discarded
        // here.
        if (modal >= 0)
            DiscardPanel(modal);
        ShownPanel::TearDown();
    }
    // A click and a key press as the window system gives them to a window.
    static void click(QWidget *w)
    {
        QWidget *window = w->window();
        // The click goes to the window's handle at the position of the widget's centre, not to the
        // widget. Qt's own delivery then decides who gets it, and that includes a modal window
        // blocking the others.
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                          w->mapTo(window, w->rect().center()));
    }
    static void pressSpace(QWidget *window)
    {
        // No widget is named, so the key goes to whichever one has the focus in that window. The
        // test uses this to show that the toggle below has kept the keyboard.
        QTest::keyClick(window->windowHandle(), Qt::Key_Space);
    }
    QWidget *below = nullptr, *top = nullptr;
    int modal = -1;
};

TEST_P(ModalPanelTest, ThePanelBelowTakesNoInputUntilTheModalOneGoes)
{
    EXPECT_EQ(top->windowModality(), Qt::ApplicationModal);
    ASSERT_NE(top->windowHandle(), nullptr);
    // The transient parent is what tells the window system to keep the modal panel above the one
    // shown before it.
    EXPECT_EQ(top->windowHandle()->transientParent(), below->windowHandle())
        << "the modal panel does not stay above the panel shown before it";

    click(controlWidget(1));
    pressSpace(below);
    // Nothing is waited for here: the false condition lets events run for 50 ms, so that input
    // which did get through would have been recorded before the check.
    waitFor([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(events.empty()) << "a click or a key reached the panel below the modal one";
    click(controlWidget(9));
    ASSERT_TRUE(waitFor([] { return !events.empty(); }))
        << "a click on the modal panel raised nothing";
    EXPECT_EQ(events[0].control, 9);

    events.clear();
    GetParam().end(modal, top);
    // Matches both "discarded" and "windowModality_discarded". Clearing the handle keeps TearDown
    // from discarding the same panel twice.
    if (std::string(GetParam().what).find("discarded") != std::string::npos)
        modal = -1;
    // The window below becomes active again through events, so the key must wait for that, or it
    // might be pressed before the panel has the keyboard.
    EXPECT_TRUE(waitFor([this] { return QApplication::activeWindow() == below; }))
        << "the panel below does not have the keyboard again";
    pressSpace(below);
    click(controlWidget(1));
    // One event comes from the space bar on the toggle and one from the click on the button. The
    // toggle's value is read afterwards to show that the key went to it.
    EXPECT_TRUE(waitFor([] { return events.size() == 2; }))
        << "the panel below still takes no click or key once the modal one is " << GetParam().what;
    unsigned char on = 0;
    EXPECT_EQ(GetCtrlVal(handle, 2, &on), 0);
    EXPECT_EQ(on, 1) << "the key did not reach the toggle that has the keyboard";
}

INSTANTIATE_TEST_SUITE_P(Panels, ModalPanelTest, testing::ValuesIn(modalEnds),
                         [](const testing::TestParamInfo<ModalEnd> &info) {
                             // The names are used as they stand, so each must consist of letters,
                             // digits and underscores only.
                             return std::string(info.param.what);
                         });

// ---- The open-file dialog -------------------------------------------------------------------

namespace {

// What the person does in the dialog, a step on each look at it (the dialog's own
// message boxes are answered as they come): the steps, and what was seen.
struct DialogScript {
    // One step is taken on each timer tick that finds the dialog on screen. Once they are used up
    // the dialog is cancelled, so an empty list means cancelling at first sight.
    std::vector<std::function<void(QFileDialog *)>> steps;
    int dialogsSeen = 0;
    int warnings = 0; // message boxes the dialog raised
    // This and the two strings below are copied when a dialog is first seen, because the dialog
    // itself may be gone by the time the call returns.
    QStringList filters;
    QString selectedFilter, title;
};

// Runs `call` (which opens a dialog) while a timer plays the script on whatever modal
// window is up; the call's result.
int withDialog(DialogScript &script, const std::function<int()> &call)
{
    // The call blocks in the dialog's own event loop, and the timer fires inside that loop. It
    // must therefore be running before the call, and it ends with this function.
    QTimer timer;
    size_t next = 0;
    // A QPointer becomes null when its dialog is destroyed, so a second dialog is counted even if
    // it were made at the same address.
    QPointer<QFileDialog> last;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        // A message box raised by the dialog is the active modal window in its place, so it is
        // dealt with first and uses up no step. Its answer is queued, so the box closes after this
        // handler has returned.
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            ++script.warnings;
            QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
            return;
        }
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (dialog == nullptr || !dialog->isVisible())
            return;
        if (dialog != last) {
            last = dialog;
            ++script.dialogsSeen;
            script.filters = dialog->nameFilters();
            script.selectedFilter = dialog->selectedNameFilter();
            script.title = dialog->windowTitle();
        }
        if (next < script.steps.size())
            script.steps[next++](dialog);
        else
            QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
    });
    timer.start(20);
    return call();
}

void choose(QFileDialog *dialog, const QString &file)
{
    // Typed into its name field, as a person does (the folder's listing comes later).
    if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        name->setText(file);
    else
        dialog->selectFile(file);
    // Queued, so that accepting the dialog, and any message box that raises, runs outside the
    // timer's handler and later ticks can still answer the box.
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
}

struct FilterCase {
    const char *what;
    const char *filter;
    // In the order expected of the dialog: the filter asked for, tidied of extra spaces, then "All
    // files (*)", which the call adds by itself.
    std::vector<const char *> listed; // empty: malformed, refused with a line on stderr
};
void PrintTo(const FilterCase &c, std::ostream *os)
{
    *os << c.what;
}
// A null and an empty filter both mean "All files" alone. Anything else must be a description and
// one group of patterns separated by spaces, with nothing after it. Qt's own ";;" list is refused
// as well, since the caller gives a single filter.
const FilterCase filterCases[] = {
    {"Intel HEX", "Intel HEX (*.hex *.ihx)", {"Intel HEX (*.hex *.ihx)", "All files (*)"}},
    {"spaces around",
     "  Intel HEX  ( *.hex   *.ihx ) ",
     {"Intel HEX (*.hex *.ihx)", "All files (*)"}},
    {"one pattern", "Board programs (*.hex)", {"Board programs (*.hex)", "All files (*)"}},
    {"none", nullptr, {"All files (*)"}},
    {"empty", "", {"All files (*)"}},
    {"no parentheses", "Intel HEX", {}},
    {"unclosed", "Intel HEX (*.hex", {}},
    {"no description", "(*.hex)", {}},
    {"no patterns", "Intel HEX ( )", {}},
    {"semicolons", "Intel HEX (*.hex;*.ihx)", {}},
    {"bar", "Intel HEX (*.hex|*.ihx)", {}},
    {"text after", "Intel HEX (*.hex) files", {}},
    {"two groups", "Intel HEX (*.hex) (*.ihx)", {}},
    {"line break", "Intel\nHEX (*.hex)", {}},
    {"Qt's own list", "Intel HEX (*.hex);;All files (*)", {}},
};

} // namespace

class OpenFileDialogTest : public ShownPanel, public testing::WithParamInterface<FilterCase> {
protected:
    void SetUp() override { show("opener.uir", panelXml(fixtureControls)); }
};

TEST_P(OpenFileDialogTest, TheFilterIsListedFirstOrRefused)
{
    const FilterCase &c = GetParam();
    DialogScript script;
    // The text shows whether a cancelled dialog wrote to the caller's buffer.
    char path[512] = "untouched";
    int result = 0;
    const std::string err = captureStderr([&] {
        result = withDialog(script, [&] {
            return PanelOpenFileDialog("Board program", c.filter, path, int(sizeof path));
        });
    });
    if (c.listed.empty()) {
        EXPECT_EQ(result, PANEL_ERR_BAD_ATTR) << "a malformed filter was taken";
        // The refusal must come before any window opens, so the script must have seen no dialog at
        // all.
        EXPECT_EQ(script.dialogsSeen, 0) << "a dialog opened for a malformed filter";
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "expected one line, got: " << err;
        // This also catches silence, which the check before it lets through: for an empty string
        // both of its sides are npos.
        EXPECT_NE(err.find("malformed"), std::string::npos) << err;
        return;
    }
    // 0 means cancelled and 1 that a file was chosen; errors have codes of their own.
    EXPECT_EQ(result, 0) << "a cancelled dialog chose a file";
    EXPECT_STREQ(path, "untouched");
    EXPECT_EQ(script.dialogsSeen, 1);
    QStringList listed;
    for (const char *f : c.listed)
        listed << QString::fromUtf8(f);
    EXPECT_EQ(script.filters, listed);
    EXPECT_EQ(script.selectedFilter, listed.first()) << "the dialog starts on another filter";
    EXPECT_EQ(script.title, QStringLiteral("Board program"));
    EXPECT_EQ(err.find("malformed"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Filters, OpenFileDialogTest, testing::ValuesIn(filterCases),
                         [](const testing::TestParamInfo<FilterCase> &info) {
                             std::string n = info.param.what;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST_F(PanelTest, TheOpenDialogTakesAnExistingFileOnly)
{
    const std::string hex = writeTempFile("board program.hex", ":00000001FF\n");
    const QString missing = QString::fromStdString(hex) + QStringLiteral(".gone");

    // A file that is not there is refused by the dialog itself; then the person cancels.
    DialogScript refused;
    // After this one step the script is empty. The dialog's complaint about the missing file is
    // answered, the dialog is still open, and the next tick cancels it, hence the result 0.
    refused.steps = {[&](QFileDialog *d) { choose(d, missing); }};
    char path[512] = "untouched";
    EXPECT_EQ(withDialog(refused,
                         [&] {
                             return PanelOpenFileDialog("Board program", "Intel HEX (*.hex *.ihx)",
                                                        path, int(sizeof path));
                         }),
              0)
        << "the dialog gave back a file that does not exist";
    EXPECT_STREQ(path, "untouched");

    // The file chosen comes back whole.
    DialogScript chosen;
    chosen.steps = {[&](QFileDialog *d) { choose(d, QString::fromStdString(hex)); }};
    EXPECT_EQ(withDialog(chosen,
                         [&] {
                             return PanelOpenFileDialog("Board program", "Intel HEX (*.hex *.ihx)",
                                                        path, int(sizeof path));
                         }),
              1);
    EXPECT_EQ(std::string(path), hex);
    EXPECT_TRUE(events.empty()) << "the dialog's clicks reached the panel";

    // A name longer than the room for it is refused with a line, not cut short.
    DialogScript tooLong;
    tooLong.steps = chosen.steps;
    // Seven characters and the terminator cannot hold the path, whose file name alone has 17. The
    // choice itself succeeds, so the refusal comes after the dialog has closed.
    char small[8] = "";
    int result = 0;
    const std::string err = captureStderr([&] {
        result = withDialog(tooLong, [&] {
            return PanelOpenFileDialog("Board program", nullptr, small, int(sizeof small));
        });
    });
    EXPECT_EQ(result, PANEL_ERR_BAD_ATTR);
    EXPECT_NE(err.find("too long"), std::string::npos) << err;
    // Called without a script: a missing buffer must be refused before a dialog opens, as nobody
    // would be there to close it and the test would hang.
    EXPECT_EQ(PanelOpenFileDialog("Board program", nullptr, nullptr, 10), PANEL_ERR_BAD_ATTR);
}
