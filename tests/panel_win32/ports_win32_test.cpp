// The port label and the list of ports of the Win32 panel under Wine: the devices come
// from a list the test gives the port layer; choosing a port sets the COM number, as
// COM numbers are Windows' own. The windows are real: the test needs a display.
#include "panel.h"
#include "state.h"
#include "ports.h"
#include "serial.h"
#include "program.h"

#include <windows.h>

#include <commctrl.h>
#include <oleacc.h>

#include <gtest/gtest.h>

#ifdef UNO_SIM_PATH
#include "wine_board.h"
#endif

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// The callbacks the panel file names; the test executable exports them, as the program does.
extern "C" {
// Each use defines an exported function that ignores its six arguments and returns 0, so a
// callback fired during a test changes nothing. The uses must stay inside the extern "C" block,
// which keeps the exported names unmangled.
#define IGNORED_CALLBACK(name)                                                                     \
    __declspec(dllexport) int name(int, int, int, void *, int, int)                                \
    {                                                                                              \
        return 0;                                                                                  \
    }
IGNORED_CALLBACK(Arduino_Connect)
IGNORED_CALLBACK(B1)
IGNORED_CALLBACK(B2)
IGNORED_CALLBACK(B3)
IGNORED_CALLBACK(B4)
IGNORED_CALLBACK(PWM_Set)
IGNORED_CALLBACK(LCD_Top_String)
IGNORED_CALLBACK(LCD_Bottom_String)
IGNORED_CALLBACK(Quit)
IGNORED_CALLBACK(Chart_Span)
IGNORED_CALLBACK(Chart_Pause)
IGNORED_CALLBACK(Record_File)
IGNORED_CALLBACK(Board_Program)
}

namespace {

// The interface asked for in description(). It has to agree with the IAccessible pointer that
// receives the result there.
const IID IID_ACCESSIBLE = {
    0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The control number of the COM number field, used with SetCtrlVal and GetCtrlVal; it must match
// the panel file.
constexpr int COM_PORT = 16;

// Builds one device entry. Fields not set here stay zeroed, and a text too long for its field is
// cut and still terminated.
ComPortInfo port(const char *device, const char *usbId, const char *product)
{
    ComPortInfo p{};
    std::snprintf(p.device, sizeof p.device, "%s", device);
    std::snprintf(p.usbId, sizeof p.usbId, "%s", usbId);
    std::snprintf(p.product, sizeof p.product, "%s", product);
    return p;
}

// The USB ids match the entries of names below. The bridge's product text differs from its board
// name, so a label reading "USB serial (maybe an Uno clone)" shows that the name came from that
// table.
const ComPortInfo uno = port("COM3", "2341:0043", "Arduino Uno (COM3)");
const ComPortInfo bridge = port("COM5", "1a86:7523", "USB-SERIAL CH340 (COM5)");
const ComBoardName names[] = {{"2341:0043", "Arduino Uno"},
                              {"1a86:7523", "USB serial (maybe an Uno clone)"}};

// Replaces the whole list. An empty vector gives a count of 0, meaning no devices, unlike the null
// and -1 passed in PortsOnWindows.
void give(std::vector<ComPortInfo> list)
{
    ComSetPortList(list.data(), static_cast<int>(list.size()));
}

// Runs the thread's messages for a while.
void pump(int ms = 100)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        MSG msg;
        // PeekMessageW does not wait, so an empty queue cannot hold the loop past its deadline.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::wstring textOf(HWND hwnd)
{
    wchar_t text[512] = {0};
    GetWindowTextW(hwnd, text, 512);
    return text;
}

// Reads what a screen reader gets for the window. Failures come back as text in parentheses, so a
// failed comparison shows which step went wrong.
std::wstring description(HWND hwnd)
{
    IAccessible *acc = nullptr;
    if (AccessibleObjectFromWindow(hwnd, DWORD(OBJID_CLIENT), IID_ACCESSIBLE,
                                   reinterpret_cast<void **>(&acc)) != S_OK)
        return L"(no accessible object)";
    VARIANT self;
    self.vt = VT_I4;
    // Asks about the window itself, not one of its children.
    self.lVal = CHILDID_SELF;
    BSTR text = nullptr;
    std::wstring out = L"(no description)";
    if (acc->get_accDescription(self, &text) == S_OK && text != nullptr) {
        out = text;
        // The caller owns the returned string; it is freed once copied into out.
        SysFreeString(text);
    }
    acc->Release();
    return out;
}

// Gives each test a freshly loaded panel with two known devices, and discards it afterwards.
class PortsOnTheWin32Panel : public testing::Test {
protected:
    void SetUp() override
    {
        // Names and devices are set before the panel loads, so its first label can be checked
        // without a later change to the list.
        ComNameBoards(names, 2);
        give({uno, bridge});
        ASSERT_GT(handle = LoadPanel(0, "Quorel.uir", 1), 0);
        DisplayPanel(handle);
        pump();
        top = FindWindowW(nullptr, L"Quorel: Arduino Uno front panel");
        ASSERT_NE(top, nullptr);
        // The panel's state is read from the window's user data; the tests use its child window
        // handles directly.
        panel = reinterpret_cast<w32panel::Panel *>(GetWindowLongPtrW(top, GWLP_USERDATA));
        ASSERT_NE(panel, nullptr);
        ASSERT_NE(panel->portLabel, nullptr) << "no port label on the panel";
        ASSERT_NE(panel->portsButton, nullptr) << "no Ports button on the panel";
    }
    void TearDown() override
    {
        DiscardPanel(handle);
        pump(50);
    }
    std::wstring label() const { return textOf(panel->portLabel); }

    int handle = -1;
    HWND top = nullptr;
    w32panel::Panel *panel = nullptr;
};

} // namespace

TEST_F(PortsOnTheWin32Panel, TheLabelFollowsTheNumberAndTheDevices)
{
    // No number has been written yet: the panel starts at 5, which is the bridge's port.
    EXPECT_EQ(label(), L"COM5 \u00b7 USB serial (maybe an Uno clone)");
    EXPECT_EQ(description(panel->portLabel), label()) << "a screen reader hears it";
    // The label is read with no pump in between, so it has to change within the SetCtrlVal call
    // itself.
    SetCtrlVal(handle, COM_PORT, 3);
    EXPECT_EQ(label(), L"COM3 \u00b7 Arduino Uno") << "the number written";
    SetWindowTextW(panel->portNumber, L"9");
    EXPECT_EQ(label(), L"COM9 \u00b7 no device") << "the number typed";
    SetCtrlVal(handle, COM_PORT, 3);
    give({bridge});
    // Unlike a new number, a changed device list is given time to reach the label through the
    // message loop.
    pump();
    EXPECT_EQ(label(), L"COM3 \u00b7 no device") << "the Uno unplugged";
    EXPECT_EQ(description(panel->portLabel), label());
}

namespace {

// What the list showed, seen from a timer that runs inside its modal loop.
struct Seen {
    // The driver's progress: 0 waits for the full list, 1 for the shortened one, 2 is done. The
    // row counts start at -1 so that a list never seen cannot pass for an empty one.
    int step = 0;
    int rowsAtFirst = -1, rowsAfterUnplug = -1;
    std::wstring firstRow;
} seen;

// Acts once per tick, so the dialog's loop runs between the unplugging and the next count. Ticks
// before the dialog exists do nothing and the timer tries again.
void CALLBACK driveTheList(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND dialog = FindWindowW(L"#32770", L"Ports");
    if (dialog == nullptr)
        return;
    HWND list = GetDlgItem(dialog, 100);
    const int rows = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    if (seen.step == 0) {
        seen.rowsAtFirst = rows;
        wchar_t text[64] = {0};
        LVITEMW item{};
        item.pszText = text;
        item.cchTextMax = 64;
        // Row 0 goes in the message's first parameter; the zeroed item selects the first column.
        SendMessageW(list, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&item));
        seen.firstRow = text;
        give({uno}); // the bridge unplugged while the list is open
        seen.step = 1;
    } else if (seen.step == 1) {
        seen.rowsAfterUnplug = rows;
        LVITEMW state{};
        // The mask names the bits to change and the state gives their values, so both are set to
        // selected and focused.
        state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
        seen.step = 2;
        // The timer is stopped before OK is sent, so no later tick acts on a closing dialog.
        KillTimer(nullptr, timer);
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
}

} // namespace

TEST_F(PortsOnTheWin32Panel, ChoosingAPortInTheListSetsTheNumber)
{
    // With no window, SetTimer makes up its own id, which the callback receives and uses to stop
    // it.
    const UINT_PTR timer = SetTimer(nullptr, 0, 150, driveTheList);
    ASSERT_NE(timer, 0u);
    // The click opens the list, modal: this returns once the timer has chosen a port.
    SendMessageW(top, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED),
                 reinterpret_cast<LPARAM>(panel->portsButton));
    // The first tick sees COM3 and COM5. COM5 then goes, the next tick counts one row and picks
    // it, and the number moves from 5 to 3.
    EXPECT_EQ(seen.rowsAtFirst, 2);
    EXPECT_EQ(seen.firstRow, L"COM3");
    EXPECT_EQ(seen.rowsAfterUnplug, 1) << "a device that vanished leaves the open list";
    unsigned char number = 0;
    ASSERT_EQ(GetCtrlVal(handle, COM_PORT, &number), 0);
    EXPECT_EQ(number, 3) << "the chosen port's number";
    EXPECT_EQ(label(), L"COM3 \u00b7 Arduino Uno");
}

TEST(PortsOnWindows, NothingIsBoundAndTheListComesFromTheSystem)
{
    EXPECT_EQ(ComBindPort(5, "COM3"), COM_ERR_BAD_SETTINGS) << "COM numbers are Windows' own";
    // Drops the list left by earlier tests and returns to the system's own devices.
    ComSetPortList(nullptr, -1);
    char device[COM_PORT_TEXT];
    int from = 0;
    ASSERT_EQ(ComResolvePort(5, device, sizeof device, &from, nullptr), 0);
    EXPECT_STREQ(device, "COM5");
    EXPECT_EQ(from, COM_FROM_DEFAULT);
    // The machine may have no ports at all, so a count of zero passes too.
    EXPECT_GE(ComListPorts(nullptr, 0), 0);
}

#ifdef UNO_SIM_PATH
// While the panel's port is open the label says so, whether the list of ports knows the
// device or not (Wine's COM ports are in no list; nor are virtual ones on Windows), and
// after the close it says again what is there. The open and the close come from another
// thread, as the program's poller makes them.
TEST_F(PortsOnTheWin32Panel, TheLabelSaysThePortIsOpenWhileItIs)
{
    SimBoard board({});
    const std::wstring com = L"COM" + std::to_wstring(board.Com());
    const std::string comName = "COM" + std::to_string(board.Com());
    // The simulated board's number is known only at run time, so its list entry is built here.
    const ComPortInfo known =
        port(comName.c_str(), "2341:0043", ("Arduino Uno (" + comName + ")").c_str());
    const struct {
        const char *list;
        std::vector<ComPortInfo> devices;
        std::wstring open;
    } cases[] = {
        {"the list does not know the port", {}, com + L" \u00b7 open"},
        {"the list knows it as an Uno", {known}, com + L" \u00b7 Arduino Uno \u00b7 open"},
    };
    // Pumps until the label matches or five seconds pass, since a change made on another thread
    // needs this thread's messages. The accessible description must match as well.
    const auto labelSays = [&](const std::wstring &text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (label() != text && std::chrono::steady_clock::now() < end)
            pump(10);
        return label() == text && description(panel->portLabel) == text;
    };
    // Waits for the call without pumping, so a call that sent a message to this thread's windows
    // and waited for the reply would hang here. The initial 1 counts as failure.
    const auto onAnotherThread = [](auto call) {
        int rc = 1;
        std::thread t([&] { rc = call(); });
        t.join();
        return rc;
    };
    SetCtrlVal(handle, COM_PORT, board.Com());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        give(c.devices);
        pump();
        // The closed text differs by case: "no device" for the empty list, "Arduino Uno" for the
        // known one. It is kept so the label can be checked against it after the close.
        const std::wstring before = label();
        EXPECT_EQ(before.find(L"open"), std::wstring::npos)
            << "before the open: " << before.c_str();
        ASSERT_EQ(onAnotherThread([&] {
                      return OpenComConfig(board.Com(), "", 9600, COM_PARITY_NONE, 8,
                                           COM_STOP_BITS_1, 512, 512);
                  }),
                  0)
            << "the board's port does not open";
        EXPECT_TRUE(labelSays(c.open)) << "open, the label says: " << label().c_str();
        // The close must succeed before the next case opens the same port again.
        EXPECT_EQ(onAnotherThread([&] { return CloseCom(board.Com()); }), 0);
        EXPECT_TRUE(labelSays(before)) << "after the close: " << label().c_str();
    }
}
#endif

int main(int argc, char **argv)
{
    EngineSetProgramName(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    // The tests load panels, so the engine must be running first; if it does not start, the
    // program ends with 1 and runs none.
    if (EngineInit(GetModuleHandleW(nullptr), 0, 0) != 1)
        return 1;
    const int result = RUN_ALL_TESTS();
    EngineClose();
    return result;
}
