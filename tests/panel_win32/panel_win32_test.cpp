// The Win32 panel back end under Wine: the panel file's failures, what assistive
// technology reads (in this process and from another), commit events from what a person
// does, and a worker's writes and chart points shown on the windows. (The panel core's
// rules for threads, the same on both back ends, are tested once: tests/panel_core/.)
// The panel windows are real: the tests need a display (a private Xvfb).
#include "panel.h"
#include "state.h"
#include "program.h"

#include <windows.h>

#include <commctrl.h>
#include <oleacc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <io.h>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const IID IID_ACCESSIBLE = {
    0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

struct Event {
    int control, event;
};
std::vector<Event> events;
int quitCommits = 0;
bool quitEndsTheLoop = false; // Quit does what the program's does: the loop ends

} // namespace

// The callbacks the panel file names; the test executable exports them, as the program does.
extern "C" {
#define RECORDING_CALLBACK(name)                                                                   \
    __declspec(dllexport) int name(int, int control, int event, void *, int, int)                  \
    {                                                                                              \
        events.push_back({control, event});                                                        \
        return 0;                                                                                  \
    }
RECORDING_CALLBACK(Arduino_Connect)
RECORDING_CALLBACK(B1)
RECORDING_CALLBACK(B2)
RECORDING_CALLBACK(B3)
RECORDING_CALLBACK(B4)
RECORDING_CALLBACK(PWM_Set)
RECORDING_CALLBACK(LCD_Top_String)
RECORDING_CALLBACK(LCD_Bottom_String)
RECORDING_CALLBACK(Chart_Span)
RECORDING_CALLBACK(Chart_Pause)
RECORDING_CALLBACK(Record_File)
RECORDING_CALLBACK(Board_Program)
__declspec(dllexport) int Quit(int, int control, int event, void *, int, int)
{
    events.push_back({control, event});
    ++quitCommits;
    if (quitEndsTheLoop)
        QuitUserInterface(0);
    return 0;
}
}

namespace {

// The ids of the panel contract (app/Quorel.h), as the file gives them.
enum {
    KEY_5 = 2,
    KEY_1 = 3,
    KEY_4 = 4,
    KEY_3 = 5,
    KEY_2 = 6,
    CONNECT = 7,
    BOTTOM_TEXT = 8,
    TOP_TEXT = 9,
    ANALOG = 10,
    STATUS_0 = 14,
    COM_PORT = 16,
    PWM = 17,
    QUIT = 18,
    OUTPUT_1 = 19,
    RECORD = 23,
    RECORD_STATUS = 24,
    CHART = 50,
    CHART_SPAN = 51,
    CHART_PAUSE = 52
};

std::string dataDir()
{
    return QUOREL_TEST_DATA; // the build folder, as Windows names it
}

std::string writeFile(const std::string &name, const std::string &content)
{
    const std::string path = dataDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What LoadPanel wrote to standard error.
struct StderrCapture {
    int saved = -1;
    std::string path = dataDir() + "/stderr.txt";
    StderrCapture()
    {
        std::fflush(stderr);
        saved = _dup(2);
        int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC, 0644);
        _dup2(fd, 2);
        _close(fd);
    }
    std::string take()
    {
        std::fflush(stderr);
        _dup2(saved, 2);
        _close(saved);
        saved = -1;
        return readAll(path);
    }
    ~StderrCapture()
    {
        if (saved >= 0)
            take();
    }
};

const char *HEAD =
    "<?xml version=\"1.0\"?><ui version=\"4.0\"><widget class=\"QWidget\" name=\"P\">"
    "<property name=\"panelNumber\"><number>1</number></property>";
const char *TAIL = "</widget></ui>";

std::string panelWith(const std::string &items)
{
    return std::string(HEAD) + "<layout class=\"QVBoxLayout\" name=\"l\">" + items + "</layout>" +
           TAIL;
}

std::string button(int id, const std::string &callback, const std::string &cls = "QPushButton")
{
    std::string s = "<item><widget class=\"" + cls + "\" name=\"b" + std::to_string(id) + "\">";
    if (id > 0)
        s += "<property name=\"controlId\"><number>" + std::to_string(id) + "</number></property>";
    if (!callback.empty())
        s += "<property name=\"callback\"><string>" + callback + "</string></property>";
    return s + "</widget></item>";
}

// Whether the event loop of runUntil is running (it has run a tick of its timer): a
// worker that must find the loop running waits for this. Once a loop has ended every
// wait of a worker ends at once (PANEL_ERR_GONE), until the next loop.
std::atomic<bool> loopRunning{false};

void waitForTheLoop()
{
    while (!loopRunning)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs the event loop until `done` or the time-out; false on the time-out.
bool runUntil(std::function<bool()> done, int ms = 5000)
{
    static std::function<bool()> condition;
    static std::chrono::steady_clock::time_point deadline;
    static bool timedOut;
    condition = std::move(done);
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    timedOut = false;
    UINT_PTR timer = SetTimer(nullptr, 0, 5, [](HWND, UINT, UINT_PTR, DWORD) {
        loopRunning = true;
        if (condition())
            QuitUserInterface(0);
        else if (std::chrono::steady_clock::now() > deadline) {
            timedOut = true;
            QuitUserInterface(0);
        }
    });
    RunUserInterface();
    loopRunning = false;
    KillTimer(nullptr, timer);
    return !timedOut;
}

// What a worker thread did; shared with it, so that a worker given up on (detached after
// a failure) never writes to a finished test.
struct WorkerState {
    std::atomic<bool> running{true};
    std::atomic<int> passes{0}; // passes the engine took (0 from every call)
    std::atomic<int> result{0}; // the first failure
    std::atomic<int> lastWritten{-1};
    std::atomic<long long> startNs{0};
};

// Waits up to five seconds for a worker to end; false (and the thread let go) if it did not.
bool joinWithin5s(std::thread &worker, const WorkerState &state)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (state.running && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (state.running) {
        worker.detach();
        return false;
    }
    worker.join();
    return true;
}

class Win32Panel : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_EQ(EngineInit(GetModuleHandleW(nullptr), 0, 0), 1);
        events.clear();
        quitCommits = 0;
        quitEndsTheLoop = false;
    }
    void TearDown() override
    {
        if (panel > 0)
            DiscardPanel(panel);
    }
    void load()
    {
        panel = LoadPanel(0, (dataDir() + "/Quorel.uir").c_str(), 1);
        ASSERT_GT(panel, 0);
        ASSERT_EQ(DisplayPanel(panel), 0);
        top = FindWindowW(L"QuorelPanel", nullptr);
        ASSERT_NE(top, nullptr);
    }
    HWND control(int id) { return GetDlgItem(top, 1000 + id); }
    std::wstring text(int id)
    {
        wchar_t buf[64] = {};
        GetWindowTextW(control(id), buf, 64);
        return buf;
    }
    // What assistive technology reads from a window, as a screen reader asks for it.
    struct Read {
        std::wstring name, description, value;
        long state = 0;
        std::wstring failure; // why nothing could be read
    };
    static Read accessible(HWND hwnd)
    {
        Read out;
        IAccessible *acc = nullptr;
        const HRESULT made = AccessibleObjectFromWindow(hwnd, DWORD(OBJID_CLIENT), IID_ACCESSIBLE,
                                                        reinterpret_cast<void **>(&acc));
        if (FAILED(made) || acc == nullptr) {
            out.failure =
                L"no accessible object: " + std::to_wstring(static_cast<unsigned long>(made));
            return out;
        }
        VARIANT self;
        self.vt = VT_I4;
        self.lVal = CHILDID_SELF;
        auto text = [&](HRESULT hr, BSTR s) {
            std::wstring t = SUCCEEDED(hr) && s != nullptr ? std::wstring(s) : L"";
            SysFreeString(s);
            return t;
        };
        BSTR s = nullptr;
        HRESULT hr = acc->get_accName(self, &s);
        out.name = text(hr, s);
        s = nullptr;
        hr = acc->get_accDescription(self, &s);
        out.description = text(hr, s);
        s = nullptr;
        hr = acc->get_accValue(self, &s);
        out.value = text(hr, s);
        VARIANT state;
        VariantInit(&state);
        if (SUCCEEDED(acc->get_accState(self, &state)) && state.vt == VT_I4)
            out.state = state.lVal;
        VariantClear(&state);
        acc->Release();
        return out;
    }
    static std::wstring accessibleName(HWND hwnd)
    {
        const Read r = accessible(hwnd);
        return r.failure.empty() ? r.name : L"(" + r.failure + L")";
    }
    static std::wstring accessibleDescription(HWND hwnd)
    {
        const Read r = accessible(hwnd);
        return r.failure.empty() ? r.description : L"(" + r.failure + L")";
    }
    // Whether a light looks lit on screen: the middle of a lit orange light is bright.
    static bool shownLit(HWND light)
    {
        RECT r{};
        GetClientRect(light, &r);
        HDC dc = GetDC(light);
        const COLORREF c = GetPixel(dc, r.right / 2, r.bottom / 2);
        ReleaseDC(light, dc);
        return GetRValue(c) > 150;
    }
    int panel = -1;
    HWND top = nullptr;
};

// ---- The panel file's failures -------------------------------------------------------

TEST_F(Win32Panel, ABadPanelFileFailsWithOneLineNamingTheFileAndFault)
{
    const std::string deep = [] {
        std::string s = HEAD;
        for (int i = 0; i < 70; ++i)
            s += "<widget class=\"QWidget\" name=\"w" + std::to_string(i) + "\">";
        for (int i = 0; i < 70; ++i)
            s += "</widget>";
        return s + TAIL;
    }();
    const std::string good = panelWith(button(18, "Quit"));
    const struct {
        const char *name;
        std::string content; // empty: no file at all
        int code;
        const char *said;
    } cases[] = {
        {"missing.uir", "", PANEL_ERR_FILE, "missing.uir"},
        {"truncated.uir", good.substr(0, good.size() / 2), PANEL_ERR_FILE, "truncated.uir"},
        {"malformed.uir", "<ui><widget></ui>", PANEL_ERR_FILE, "not well-formed"},
        {"not_ui.uir", "<html/>", PANEL_ERR_FILE, "not a Qt Designer file"},
        {"too_big.uir", good + std::string(300 * 1024, ' '), PANEL_ERR_FILE, "at most 262144"},
        {"too_deep.uir", deep, PANEL_ERR_FILE, "nested more than 64 deep"},
        {"wrong_number.uir", std::string(good).replace(good.find("<number>1<"), 10, "<number>2<"),
         PANEL_ERR_NO_PANEL, "holds no panel 1"},
        {"unknown_callback.uir", panelWith(button(18, "NoSuchFunction")), PANEL_ERR_CALLBACK,
         "NoSuchFunction"},
        {"libc_callback.uir", panelWith(button(18, "system")), PANEL_ERR_CALLBACK, "system"},
        {"line_break_callback.uir", panelWith(button(18, "No\nSuch")), PANEL_ERR_CALLBACK,
         "No\\nSuch"},
        {"duplicate_id.uir", panelWith(button(18, "Quit") + button(18, "")), PANEL_ERR_FILE,
         "controlId 18 is used twice"},
        {"label_control.uir", panelWith(button(6, "", "QLabel")), PANEL_ERR_FILE,
         "QLabel, which a panel cannot hold"},
        {"unknown_kind.uir", panelWith(button(0, "", "QCalendarWidget")), PANEL_ERR_FILE,
         "QCalendarWidget"},
        {"callback_no_id.uir", panelWith(button(0, "Quit")), PANEL_ERR_FILE,
         "names a callback but has no controlId"},
        {"doctype.uir", "<!DOCTYPE ui [<!ENTITY a \"b\">]>" + good, PANEL_ERR_FILE,
         "not well-formed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dataDir() + "/" + c.name;
        DeleteFileA(path.c_str());
        if (!c.content.empty())
            writeFile(c.name, c.content);
        StderrCapture capture;
        const int result = LoadPanel(0, path.c_str(), 1);
        const std::string said = capture.take();
        EXPECT_EQ(result, c.code) << said;
        EXPECT_NE(said.find(c.name), std::string::npos) << "the message names the file: " << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line: " << said;
    }
}

// Every file of the Linux loader's fuzz corpus loads or fails with a message; none
// crashes the loader or binds a callback outside the program.
TEST_F(Win32Panel, TheFuzzCorpusNeverCrashesTheLoader)
{
    WIN32_FIND_DATAA found;
    const std::string dir = QUOREL_CORPUS_DIR;
    int files = 0, loaded = 0;
    for (const std::string &folder : {dir, dataDir() + "/corpus"}) {
        HANDLE find = FindFirstFileA((folder + "/*.uir").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE)
            continue;
        do {
            const std::string path = folder + "/" + found.cFileName;
            SCOPED_TRACE(path);
            StderrCapture capture;
            const int result = LoadPanel(0, path.c_str(), 1);
            const std::string said = capture.take();
            if (result > 0) {
                EXPECT_EQ(said, "");
                DiscardPanel(result);
                ++loaded;
            } else {
                EXPECT_NE(said.find("panel file"), std::string::npos) << said;
            }
            ++files;
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    std::printf("replayed %d files of the corpus: %d loaded, %d refused\n", files, loaded,
                files - loaded);
    EXPECT_GT(files, 0) << "no corpus found in " << dir;
}

// ---- Commit events ---------------------------------------------------------------------

TEST_F(Win32Panel, OnlyWhatAPersonDoesCommits)
{
    load();
    // The program's own writes raise nothing.
    EXPECT_EQ(SetCtrlVal(panel, CONNECT, 1), 0);
    EXPECT_EQ(SetCtrlVal(panel, PWM, 77), 0);
    EXPECT_EQ(SetCtrlAttribute(panel, PWM, CTRL_ATTR_DIMMED, 0), 0);
    EXPECT_EQ(SetCtrlAttribute(panel, TOP_TEXT, CTRL_ATTR_DIMMED, 0), 0);
    EXPECT_EQ(SetCtrlAttribute(panel, OUTPUT_1, CTRL_ATTR_DIMMED, 0), 0);
    EXPECT_EQ(text(PWM), L"77");
    EXPECT_TRUE(runUntil([] { return false; }, 100) == false);
    EXPECT_TRUE(events.empty());

    struct Step {
        const char *what;
        std::function<void(Win32Panel &)> act;
        int control;
    };
    const Step steps[] = {
        {"a click on Output 1",
         [](Win32Panel &t) { SendMessageW(t.control(OUTPUT_1), BM_CLICK, 0, 0); }, OUTPUT_1},
        {"a click on Connect",
         [](Win32Panel &t) { SendMessageW(t.control(CONNECT), BM_CLICK, 0, 0); }, CONNECT},
        {"Return in PWM, unchanged",
         [](Win32Panel &t) {
             SetFocus(t.control(PWM));
             PostMessageW(t.control(PWM), WM_KEYDOWN, VK_RETURN, 0);
         },
         PWM},
        {"the up arrow in PWM",
         [](Win32Panel &t) {
             SetFocus(t.control(PWM));
             PostMessageW(t.control(PWM), WM_KEYDOWN, VK_UP, 0);
         },
         PWM},
        {"a new number, then focus elsewhere",
         [](Win32Panel &t) {
             SetFocus(t.control(PWM));
             SetWindowTextW(t.control(PWM), L"300");
             SetFocus(t.control(OUTPUT_1));
         },
         PWM},
        {"Return in the top line",
         [](Win32Panel &t) {
             SetFocus(t.control(TOP_TEXT));
             SetWindowTextW(t.control(TOP_TEXT), L"Hello\x00e9 \x0001world, this is too long");
             PostMessageW(t.control(TOP_TEXT), WM_KEYDOWN, VK_RETURN, 0);
         },
         TOP_TEXT},
        {"the close button", [](Win32Panel &t) { PostMessageW(t.top, WM_CLOSE, 0, 0); }, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        events.clear();
        s.act(*this);
        EXPECT_TRUE(runUntil([] { return !events.empty(); }, 2000));
        runUntil([] { return false; }, 50); // and nothing more
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].control, s.control);
        EXPECT_EQ(events[0].event, EVENT_COMMIT);
    }
    unsigned char on = 0, pwm = 0;
    char line[PANEL_TEXT_MAX + 1] = {};
    GetCtrlVal(panel, CONNECT, &on);
    GetCtrlVal(panel, PWM, &pwm);
    GetCtrlVal(panel, TOP_TEXT, line);
    EXPECT_EQ(on, 0) << "the click turned the toggle off again";
    EXPECT_EQ(pwm, 255) << "300 is past the range: the number holds its maximum";
    EXPECT_STREQ(line, "Hello world, thi") << "printable ASCII only, 16 at most";
    EXPECT_EQ(text(PWM), L"255");
    EXPECT_EQ(quitCommits, 1);

    // Focus leaving a number that did not change since its commit raises nothing.
    events.clear();
    SetFocus(control(PWM));
    SetFocus(control(OUTPUT_1));
    runUntil([] { return false; }, 50);
    EXPECT_TRUE(events.empty());
}

// ---- Mnemonics ---------------------------------------------------------------------------

// Alt+letter as the keyboard gives it to the focused window: the key down and up, which
// the loop's TranslateMessage turns into the WM_SYSCHAR the dialog manager acts on.
void postAltKey(HWND to, wchar_t key)
{
    const UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
    const LPARAM down = 1 | LPARAM(scan) << 16 | LPARAM(1) << 29;
    PostMessageW(to, WM_SYSKEYDOWN, key, down);
    PostMessageW(to, WM_SYSKEYUP, key, down | LPARAM(1) << 30 | LPARAM(1) << 31);
}

// Every mnemonic of the panel puts the keyboard on its own control; a button's or a
// toggle's also presses it once, a label's only moves the keyboard to what it names.
// Each is looked at as soon as the loop has handled the keys, so a mnemonic that goes
// astray fails here at once.
TEST_F(Win32Panel, EachMnemonicPutsTheKeyboardOnItsControl)
{
    load();
    for (int id : {int(PWM), int(TOP_TEXT), int(BOTTOM_TEXT), int(OUTPUT_1), OUTPUT_1 + 1,
                   OUTPUT_1 + 2, OUTPUT_1 + 3})
        ASSERT_EQ(SetCtrlAttribute(panel, id, CTRL_ATTR_DIMMED, 0), 0);
    constexpr int PORTS_LIST = -1; // the list of ports, a window of its own
    const struct {
        wchar_t key;
        const char *label; // as the panel shows it
        int control;       // where the keyboard must be
        int commits;       // the control whose callback runs, or 0 for none
    } mnemonics[] = {
        {L'O', "C&OM port:", COM_PORT, 0},
        {L'P', "&Ports...", PORTS_LIST, 0},
        {L'C', "&Connect", CONNECT, CONNECT},
        {L'Q', "&Quit", QUIT, QUIT},
        {L'S', "&Seconds shown:", CHART_SPAN, 0},
        {L'U', "Pa&use", CHART_PAUSE, CHART_PAUSE},
        {L'1', "Output &1", OUTPUT_1, OUTPUT_1},
        {L'2', "Output &2", OUTPUT_1 + 1, OUTPUT_1 + 1},
        {L'3', "Output &3", OUTPUT_1 + 2, OUTPUT_1 + 2},
        {L'4', "Output &4", OUTPUT_1 + 3, OUTPUT_1 + 3},
        {L'W', "P&WM:", PWM, 0},
        {L'T', "&Top line:", TOP_TEXT, 0},
        {L'B', "&Bottom line:", BOTTOM_TEXT, 0},
        {L'R', "&Record...", RECORD, RECORD},
    };
    // What the keyboard was on while the list of ports was open (the list closes again).
    static HWND focusInList;
    static bool listOpened;
    for (const auto &m : mnemonics) {
        SCOPED_TRACE(std::string("Alt+") + char(m.key) + " (" + m.label + ")");
        // From a control that is none of the mnemonic's own.
        const HWND from = control(m.control == CONNECT ? QUIT : CONNECT);
        SetFocus(from);
        ASSERT_EQ(GetFocus(), from);
        events.clear();
        focusInList = nullptr;
        listOpened = false;
        postAltKey(from, m.key);
        // The loop's timer comes once the posted keys are handled; a list that opened
        // is read and closed from inside its own loop.
        ASSERT_TRUE(runUntil([] {
            HWND list = FindWindowW(L"#32770", L"Ports");
            if (list == nullptr)
                return true;
            if (!listOpened) {
                listOpened = true;
                focusInList = IsChild(list, GetFocus()) ? GetFocus() : nullptr;
                PostMessageW(list, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            }
            return false;
        })) << "the list of ports did not close";
        const HWND focus = GetFocus();
        if (m.control == PORTS_LIST) {
            EXPECT_TRUE(listOpened) << "the list of ports did not open; the keyboard went to \""
                                    << accessibleName(focus) << "\"";
            EXPECT_NE(focusInList, nullptr) << "the list of ports opened without the keyboard";
        } else {
            EXPECT_FALSE(listOpened) << "the list of ports opened";
            EXPECT_EQ(focus, control(m.control))
                << "the keyboard went to \"" << accessibleName(focus) << "\", not to \""
                << accessibleName(control(m.control)) << "\"";
        }
        std::vector<int> committed;
        for (const Event &e : events)
            if (e.event == EVENT_COMMIT)
                committed.push_back(e.control);
        EXPECT_EQ(committed, m.commits ? std::vector<int>{m.commits} : std::vector<int>{})
            << (m.commits ? "the mnemonic should press its control once"
                          : "the mnemonic should only move the keyboard");
    }
}

// ---- Ending from outside ---------------------------------------------------------------

TEST_F(Win32Panel, TheSessionsEndAndCtrlCEndTheProgramAsItsCloseButtonDoes)
{
    load();
    quitEndsTheLoop = true;
    // Each way comes from another thread, as Windows sends it, once the loop runs; what
    // the sender sees when its call returns is kept.
    struct Way {
        const char *what;
        std::function<std::string()> send; // what went wrong, or ""
    };
    HWND window = top;
    const Way ways[] = {
        {"a log-off: WM_QUERYENDSESSION, then WM_ENDSESSION",
         [window] {
             DWORD_PTR allowed = 0, done = 0;
             if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                      5000, &allowed))
                 return std::string("WM_QUERYENDSESSION was not answered");
             if (allowed != TRUE)
                 return std::string("the panel refused the end of the session");
             if (quitCommits != 0)
                 return std::string("the query alone closed the panel");
             if (!SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                      5000, &done))
                 return std::string("WM_ENDSESSION was not answered");
             // Windows may end the process from here on: the close is done.
             return quitCommits == 1 ? std::string()
                                     : "WM_ENDSESSION returned with " +
                                           std::to_string(quitCommits) + " close callbacks run";
         }},
        {"a shut-down: WM_ENDSESSION alone",
         [window] {
             DWORD_PTR done = 0;
             SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 5000, &done);
             return quitCommits == 1 ? std::string() : std::string("no close callback by its end");
         }},
        {"Ctrl+C in the console",
         [] {
             // In a console (the run under a terminal, panel_win32_console), Wine gives
             // the event to the handler on a thread of its own. Without one (the run on
             // pipes) Wine takes the call but has nobody to give the event to, so the
             // handler is called here, on a thread of its own as Windows calls it.
             DWORD mode = 0;
             if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
                 if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
                     return "GenerateConsoleCtrlEvent failed (error " +
                            std::to_string(GetLastError()) + ")";
                 std::printf("Ctrl+C: through the console (GenerateConsoleCtrlEvent)\n");
             } else {
                 if (std::getenv("QUOREL_WINE_CONSOLE") != nullptr)
                     return std::string("run for the console, but no console here");
                 if (w32panel::onConsoleCtrl(CTRL_C_EVENT) != TRUE)
                     return std::string("the handler did not take the first Ctrl+C");
                 std::printf("Ctrl+C: no console here; the handler called\n");
             }
             return std::string();
         }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.what);
        events.clear();
        quitCommits = 0;
        std::string failure = "(not run)";
        std::thread sender([&] {
            waitForTheLoop();
            failure = way.send();
        });
        EXPECT_TRUE(runUntil([] { return false; }, 5000)) << "the loop did not end";
        sender.join();
        EXPECT_EQ(failure, "");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].control, 0) << "the close callback, as the close button raises it";
        EXPECT_EQ(events[0].event, EVENT_COMMIT);
    }

    // A second Ctrl+C before the program has ended is left to Windows' own handler,
    // which ends the process at once; the console's close is not taken either.
    EXPECT_EQ(w32panel::onConsoleCtrl(CTRL_C_EVENT), FALSE);
    EXPECT_EQ(w32panel::onConsoleCtrl(CTRL_BREAK_EVENT), FALSE);
    EXPECT_EQ(w32panel::onConsoleCtrl(CTRL_CLOSE_EVENT), FALSE);
    // A session's end that was called off closes nothing.
    events.clear();
    SendMessageW(top, WM_ENDSESSION, FALSE, 0);
    runUntil([] { return false; }, 100);
    EXPECT_TRUE(events.empty());
}

// The events assistive technology is sent, as a screen reader hooks them.
std::vector<std::pair<HWND, DWORD>> winEvents;

void CALLBACK onWinEvent(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG object, LONG child, DWORD,
                         DWORD)
{
    if (object == OBJID_CLIENT && child == CHILDID_SELF)
        winEvents.push_back({hwnd, event});
}

bool sawEvent(HWND hwnd, DWORD event)
{
    return std::find(winEvents.begin(), winEvents.end(), std::make_pair(hwnd, event)) !=
           winEvents.end();
}

// The outputs and Record are toggles the program sets; the recording's state is a line
// only the program writes, from the GUI thread or another.
TEST_F(Win32Panel, TheProgramSetsTheOutputsPressedAndTheRecordingsLine)
{
    load();
    for (int id : {int(OUTPUT_1), OUTPUT_1 + 1, OUTPUT_1 + 2, OUTPUT_1 + 3, int(RECORD)}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(SendMessageW(control(id), BM_GETCHECK, 0, 0), BST_UNCHECKED);
        EXPECT_EQ(SetCtrlVal(panel, id, 1), 0);
        EXPECT_EQ(SendMessageW(control(id), BM_GETCHECK, 0, 0), BST_CHECKED);
        unsigned char on = 0;
        EXPECT_EQ(GetCtrlVal(panel, id, &on), 0);
        EXPECT_EQ(on, 1);
        EXPECT_EQ(SetCtrlVal(panel, id, 0), 0);
        EXPECT_EQ(SendMessageW(control(id), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    }
    EXPECT_TRUE(GetWindowLongW(control(RECORD_STATUS), GWL_STYLE) & ES_READONLY);
    EXPECT_EQ(text(RECORD_STATUS), L"Not recording");
    EXPECT_EQ(SetCtrlText(panel, RECORD_STATUS, "Recording to C:\\r\xc3\xa9.csv: 12 rows"), 0);
    EXPECT_EQ(text(RECORD_STATUS), L"Recording to C:\\r??.csv: 12 rows");
    char back[PANEL_TEXT_MAX + 1] = "";
    EXPECT_EQ(GetCtrlVal(panel, RECORD_STATUS, back), 0);
    EXPECT_STREQ(back, "Recording to C:\\r??.csv: 12 rows");
    std::thread worker([this] { SetCtrlText(panel, RECORD_STATUS, "Recorded 40 rows"); });
    worker.join();
    EXPECT_TRUE(runUntil([this] { return text(RECORD_STATUS) == L"Recorded 40 rows"; }, 2000))
        << "a worker's text shows on the GUI thread's next turn";
    EXPECT_EQ(SetCtrlText(panel, OUTPUT_1, "x"), PANEL_ERR_BAD_ATTR) << "a button has no text";
    EXPECT_EQ(SetCtrlText(panel, RECORD_STATUS, nullptr), PANEL_ERR_BAD_ATTR);
    EXPECT_EQ(SetCtrlText(panel, 99, "x"), PANEL_ERR_BAD_CONTROL);
    EXPECT_TRUE(events.empty()) << "the program's own writes raise nothing";
}

TEST_F(Win32Panel, AssistiveTechnologyReadsNamesAndWhatTheLightsShow)
{
    load();
    // Every control by the name the file gives it.
    const struct {
        int id;
        const wchar_t *name;
    } names[] = {
        {COM_PORT, L"COM port"},
        {CONNECT, L"Connect"},
        {QUIT, L"Quit"},
        {ANALOG, L"Analog reading"},
        {KEY_1, L"Right key"},
        {KEY_2, L"Up key"},
        {KEY_3, L"Down key"},
        {KEY_4, L"Left key"},
        {KEY_5, L"Select key"},
        {STATUS_0, L"Status input 0"},
        {STATUS_0 - 1, L"Status input 1"},
        {STATUS_0 - 2, L"Status input 2"},
        {STATUS_0 - 3, L"Status input 3"},
        {OUTPUT_1, L"Flip output 1"},
        {OUTPUT_1 + 1, L"Flip output 2"},
        {OUTPUT_1 + 2, L"Flip output 3"},
        {OUTPUT_1 + 3, L"Flip output 4"},
        {PWM, L"PWM value"},
        {TOP_TEXT, L"Top LCD line"},
        {BOTTOM_TEXT, L"Bottom LCD line"},
        {RECORD, L"Record"},
        {RECORD_STATUS, L"Recording state"},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.id);
        EXPECT_EQ(accessibleName(control(n.id)), n.name);
    }
    EXPECT_EQ(accessibleName(top), L"Quorel front panel");
    // The group boxes too, wherever they are among the windows.
    static std::set<std::wstring> all;
    all.clear();
    EnumChildWindows(
        top,
        [](HWND h, LPARAM) {
            all.insert(accessibleName(h));
            return TRUE;
        },
        0);
    for (const wchar_t *group : {L"Link to the board", L"Readings from the board",
                                 L"Outputs of the board", L"LCD lines of the board"})
        EXPECT_EQ(all.count(group), 1u) << "the group " << group;

    // The lights say what they show.
    const int keys[] = {KEY_1, KEY_2, KEY_3, KEY_4, KEY_5};
    const int statuses[] = {STATUS_0, STATUS_0 - 1, STATUS_0 - 2, STATUS_0 - 3};
    for (int id : keys)
        EXPECT_EQ(accessibleDescription(control(id)), L"not lit, dimmed") << id;
    for (int id : statuses)
        EXPECT_EQ(accessibleDescription(control(id)), L"grey, dimmed") << id;
    EXPECT_NE(accessible(control(PWM)).state & STATE_SYSTEM_UNAVAILABLE, 0) << "PWM is dimmed";
    EXPECT_EQ(accessible(control(CONNECT)).state & STATE_SYSTEM_CHECKED, 0);

    // Changes, from the GUI thread and from a worker, are read and announced.
    HWINEVENTHOOK hook =
        SetWinEventHook(EVENT_OBJECT_STATECHANGE, EVENT_OBJECT_VALUECHANGE, nullptr, onWinEvent,
                        GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
    ASSERT_NE(hook, nullptr);
    winEvents.clear();
    SetCtrlAttribute(panel, KEY_4, CTRL_ATTR_DIMMED, 0);
    SetCtrlVal(panel, KEY_4, 1);
    SetCtrlAttribute(panel, PWM, CTRL_ATTR_DIMMED, 0);
    SetCtrlVal(panel, CONNECT, 1);
    auto state = std::make_shared<WorkerState>();
    std::thread worker([state, h = panel] {
        waitForTheLoop();
        int r = SetCtrlAttribute(h, STATUS_0, CTRL_ATTR_DIMMED, 0);
        if (r == 0)
            r = SetCtrlAttribute(h, STATUS_0, CTRL_ATTR_COLOR, 0x00ff00);
        if (r == 0)
            r = SetCtrlVal(h, ANALOG, 612);
        state->result = r;
        state->running = false;
    });
    runUntil([state] { return !state->running; }, 2000);
    if (!joinWithin5s(worker, *state)) {
        UnhookWinEvent(hook);
        FAIL() << "the worker's writes did not end";
    }
    EXPECT_EQ(state->result.load(), 0);
    const HWND status = control(STATUS_0), analog = control(ANALOG);
    EXPECT_TRUE(runUntil([status] { return accessibleDescription(status) == L"green"; }, 2000))
        << "the worker's colour is read: " << accessibleDescription(status);
    EXPECT_TRUE(runUntil([analog] { return accessible(analog).value == L"612"; }, 2000));
    runUntil([] { return false; }, 100); // the events arrive
    UnhookWinEvent(hook);
    EXPECT_EQ(accessibleDescription(control(KEY_4)), L"lit");
    EXPECT_EQ(accessibleDescription(status), L"green");
    EXPECT_EQ(accessible(control(PWM)).state & STATE_SYSTEM_UNAVAILABLE, 0) << "PWM is not dimmed";
    EXPECT_NE(accessible(control(CONNECT)).state & STATE_SYSTEM_CHECKED, 0) << "Connect is on";
    EXPECT_TRUE(sawEvent(control(KEY_4), EVENT_OBJECT_DESCRIPTIONCHANGE));
    EXPECT_TRUE(sawEvent(status, EVENT_OBJECT_DESCRIPTIONCHANGE));
    EXPECT_TRUE(sawEvent(control(CONNECT), EVENT_OBJECT_STATECHANGE));
    EXPECT_TRUE(sawEvent(analog, EVENT_OBJECT_VALUECHANGE));
}

// The analog number shows a dash at its minimum (the panel file's text for it, before the
// board's first reply) and the number everywhere else, on the screen and to a reader.
TEST_F(Win32Panel, TheAnalogNumberShowsItsMinimumAsADash)
{
    load();
    const HWND analog = control(ANALOG);
    const struct {
        int value;
        const wchar_t *shown;
    } cases[] = {{-1, L"\u2013"}, {0, L"0"}, {612, L"612"}, {-1, L"\u2013"}, {-5, L"\u2013"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SetCtrlVal(panel, ANALOG, c.value), 0);
        EXPECT_TRUE(runUntil([&] { return accessible(analog).value == c.shown; }, 2000))
            << "a reader hears " << w32panel::utf8(accessible(analog).value);
        EXPECT_EQ(text(ANALOG), c.shown);
    }
}

// Where a chart's traces begin: the first column of its lowest lane's own shade. Left of
// it is the margin that holds the lanes' names.
int tracesLeft(HWND chart)
{
    RECT r{};
    GetClientRect(chart, &r);
    HDC dc = GetDC(chart);
    int left = -1;
    for (int x = 0; x < r.right && left < 0; ++x)
        for (int y = r.bottom - 13; y < r.bottom - 2 && left < 0; ++y)
            if (GetPixel(dc, x, y) == RGB(0x1c, 0x28, 0x22))
                left = x;
    ReleaseDC(chart, dc);
    return left;
}

// The chart's text: light grey on its dark screen (the traces are green and grey-blue).
bool isText(COLORREF c)
{
    return GetRValue(c) >= 0xb0 && GetGValue(c) >= 0xb0 && GetBValue(c) >= 0xb0;
}

// What a chart's pixels show: per column of its main plot (from `left`), the mean row of
// the trace's green there, or -1 where there is none.
std::vector<double> traceRows(HWND chart, int plotHeight, int left)
{
    RECT r{};
    GetClientRect(chart, &r);
    HDC dc = GetDC(chart);
    std::vector<double> rows;
    for (int x = left + 1; x < r.right - 2; ++x) {
        double sum = 0;
        int n = 0;
        for (int y = 2; y < plotHeight; ++y) {
            const COLORREF c = GetPixel(dc, x, y);
            if (GetGValue(c) >= 150 && GetGValue(c) - std::max(GetRValue(c), GetBValue(c)) >= 60)
                sum += y, ++n;
        }
        rows.push_back(n > 0 ? sum / n : -1);
    }
    ReleaseDC(chart, dc);
    return rows;
}

TEST_F(Win32Panel, TheChartDrawsWhatAWorkerHandsItInSegments)
{
    load();
    const HWND chart = control(CHART);
    ASSERT_NE(chart, nullptr) << "the panel file's chart has a window";
    EXPECT_EQ(accessibleName(chart), L"Strip chart of the readings");
    EXPECT_EQ(accessibleDescription(chart), L"no readings");
    RECT r{};
    GetClientRect(chart, &r);
    // below the plot: five lanes of 12 pixels, 3 apart
    const int plotHeight = r.bottom - 5 * 15 - 2;
    ASSERT_GT(plotHeight, 40);

    // One second rising from 100 to 900, then, two seconds later, a new segment at 100.
    auto state = std::make_shared<WorkerState>();
    std::thread worker([state, h = panel] {
        waitForTheLoop();
        std::vector<PanelChartPoint> points;
        const long long start = 1'000'000'000'000LL;
        for (int i = 0; i <= 160; ++i) {
            PanelChartPoint p{};
            p.atNs = start + i * 6'250'000LL;
            p.segment = 1;
            p.values[0] = 100 + i * 5;
            p.values[2] = 1;
            p.values[4] = 1;
            points.push_back(p);
        }
        int r = PanelChartAppend(h, CHART, points.data(), int(points.size()));
        points.clear();
        for (int i = 0; i <= 80 && r == 0; ++i) {
            PanelChartPoint p{};
            p.atNs = start + 3'000'000'000LL + i * 6'250'000LL;
            p.segment = 2;
            p.values[0] = 100;
            p.values[1] = 4;
            points.push_back(p);
        }
        if (r == 0)
            r = PanelChartAppend(h, CHART, points.data(), int(points.size()));
        state->result = r;
        state->running = false;
    });
    runUntil([state] { return !state->running; }, 2000);
    ASSERT_TRUE(joinWithin5s(worker, *state)) << "the worker's appends did not end";
    EXPECT_EQ(state->result.load(), 0);
    const wchar_t *newest = L"Analog 100, Key Left, Status 0 0, Status 1 0, Status 2 0, Status 3 0";
    EXPECT_TRUE(runUntil([&] { return accessibleDescription(chart) == newest; }, 2000))
        << "the newest values are read: " << accessibleDescription(chart);
    int value = -1;
    EXPECT_EQ(GetCtrlVal(panel, CHART, &value), 0);
    EXPECT_EQ(value, 100);
    runUntil([] { return false; }, 100);

    const int left = tracesLeft(chart);
    ASSERT_GT(left, 0) << "the chart shows its lanes";
    const std::vector<double> rows = traceRows(chart, plotHeight, left);
    const auto drawn = [&](size_t from, size_t to) {
        int n = 0;
        for (size_t x = from; x < to && x < rows.size(); ++x)
            n += rows[x] >= 0;
        return n;
    };
    // 10 s across: the first segment over 3.5..2.5 s before the end, the second over the
    // last half second; nothing between them.
    const size_t w = rows.size();
    EXPECT_GT(drawn(w * 66 / 100, w * 74 / 100), int(w * 6 / 100)) << "the first segment";
    EXPECT_EQ(drawn(w * 77 / 100, w * 93 / 100), 0) << "no line across the gap";
    EXPECT_GT(drawn(w * 96 / 100, w), int(w * 2 / 100)) << "the second segment";
    double firstEnd = -1;
    for (size_t x = w * 74 / 100; x > 0 && firstEnd < 0; --x)
        firstEnd = rows[x];
    EXPECT_LT(firstEnd, plotHeight * 0.3) << "the first segment rises to 900";
    EXPECT_GT(rows[w - 2], plotHeight * 0.8) << "the second stays at 100";

    // Paused, the view stands still and says so.
    EXPECT_EQ(SetCtrlAttribute(panel, CHART, CTRL_ATTR_CHART_PAUSED, 1), 0);
    EXPECT_EQ(accessibleDescription(chart), std::wstring(newest) + L", paused");
    EXPECT_EQ(SetCtrlAttribute(panel, CHART, CTRL_ATTR_CHART_SPAN, 61), 0) << "clamped to 60";
    EXPECT_EQ(SetCtrlAttribute(panel, CHART, CTRL_ATTR_CHART_PAUSED, 2), PANEL_ERR_BAD_ATTR);
    EXPECT_EQ(SetCtrlVal(panel, CHART, 1), PANEL_ERR_BAD_ATTR) << "a chart takes points only";
    EXPECT_EQ(PanelChartAppend(panel, ANALOG, nullptr, 0), PANEL_ERR_BAD_ATTR) << "not a chart";
}

// The lanes' names and the span stand in a margin left of the traces, as on Qt: with
// every step trace drawn across its lane, no name covers one.
TEST_F(Win32Panel, TheChartNamesItsLanesInAMarginLeftOfTheTraces)
{
    SetCursorPos(0, 0); // no pointer over the chart: its readout would draw text there
    load();
    const HWND chart = control(CHART);
    ASSERT_NE(chart, nullptr) << "the panel file's chart has a window";
    RECT r{};
    GetClientRect(chart, &r);
    auto state = std::make_shared<WorkerState>();
    std::thread worker([state, h = panel] {
        waitForTheLoop();
        std::vector<PanelChartPoint> points;
        const long long start = 1'000'000'000'000LL;
        for (int i = 0; i <= 1600; ++i) { // ten seconds: the whole view
            PanelChartPoint p{};
            p.atNs = start + i * 6'250'000LL;
            p.segment = 1;
            p.values[0] = 512;
            p.values[1] = i / 160 % 6; // every key in turn, and high and low steps below
            for (int bit = 0; bit < 4; ++bit)
                p.values[2 + bit] = (i / 80 + bit) % 2;
            points.push_back(p);
        }
        state->result = PanelChartAppend(h, CHART, points.data(), int(points.size()));
        state->running = false;
    });
    runUntil([state] { return !state->running; }, 2000);
    ASSERT_TRUE(joinWithin5s(worker, *state)) << "the worker's appends did not end";
    EXPECT_EQ(state->result.load(), 0);
    runUntil([] { return false; }, 200);

    const int left = tracesLeft(chart);
    EXPECT_GE(left, 40) << "the traces start at column " << left
                        << ": no room left of them for a name like \"Status 3\"";
    HDC dc = GetDC(chart);
    const struct {
        const char *what;
        int top, bottom;
    } rows[] = {
        {"the span (\"10 s\")", 1, 14},
        {"Key", r.bottom - 75, r.bottom - 62},
        {"Status 0", r.bottom - 60, r.bottom - 47},
        {"Status 1", r.bottom - 45, r.bottom - 32},
        {"Status 2", r.bottom - 30, r.bottom - 17},
        {"Status 3", r.bottom - 15, r.bottom - 2},
    };
    for (const auto &row : rows) {
        int inMargin = 0, overTraces = 0;
        for (int y = row.top; y < row.bottom; ++y)
            for (int x = 0; x < r.right; ++x)
                if (isText(GetPixel(dc, x, y)))
                    ++(x < std::max(left, 0) ? inMargin : overTraces);
        EXPECT_GT(inMargin, 5) << row.what << " is not written left of the traces";
        EXPECT_EQ(overTraces, 0) << row.what << " is written over the traces";
    }
    ReleaseDC(chart, dc);
}

// A screen reader is another process: the panel's objects reach it marshalled. The demo
// shows a connected board's readings (the Left key lit, status inputs 0 and 2 green, the
// analog reading 612); with --worker its lights keep changing.
class OtherProcess {
public:
    explicit OtherProcess(const std::string &arguments)
    {
        std::string command = "\"" + dataDir() + "/panel_demo.exe\" " + arguments;
        STARTUPINFOA start{};
        start.cb = sizeof start;
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            dataDir().c_str(), &start, &info_))
            return;
        CloseHandle(info_.hThread);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (top_ == nullptr && std::chrono::steady_clock::now() < deadline &&
               WaitForSingleObject(info_.hProcess, 100) == WAIT_TIMEOUT)
            EnumWindows(
                [](HWND h, LPARAM self) {
                    auto *me = reinterpret_cast<OtherProcess *>(self);
                    DWORD pid = 0;
                    GetWindowThreadProcessId(h, &pid);
                    wchar_t cls[32] = {};
                    GetClassNameW(h, cls, 32);
                    if (pid == me->info_.dwProcessId && lstrcmpW(cls, L"QuorelPanel") == 0 &&
                        IsWindowVisible(h))
                        me->top_ = h;
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(this));
    }
    ~OtherProcess()
    {
        if (info_.hProcess == nullptr)
            return;
        TerminateProcess(info_.hProcess, 0);
        WaitForSingleObject(info_.hProcess, 5000);
        CloseHandle(info_.hProcess);
    }
    HWND top() const { return top_; }
    HWND control(int id) const { return GetDlgItem(top_, 1000 + id); }

private:
    PROCESS_INFORMATION info_{};
    HWND top_ = nullptr;
};

TEST_F(Win32Panel, AScreenReaderInAnotherProcessReadsThePanel)
{
    {
        OtherProcess demo("--readings");
        ASSERT_NE(demo.top(), nullptr) << "the demo's panel did not show";
        EXPECT_EQ(accessibleName(demo.top()), L"Quorel front panel");
        EXPECT_EQ(accessibleName(demo.control(PWM)), L"PWM value");
        EXPECT_EQ(accessibleName(demo.control(KEY_4)), L"Left key");
        EXPECT_EQ(accessibleDescription(demo.control(KEY_4)), L"lit");
        EXPECT_EQ(accessibleDescription(demo.control(KEY_1)), L"not lit");
        EXPECT_EQ(accessibleDescription(demo.control(STATUS_0)), L"green");
        EXPECT_EQ(accessibleDescription(demo.control(STATUS_0 - 1)), L"grey");
        EXPECT_EQ(accessible(demo.control(ANALOG)).value, L"612");
        EXPECT_NE(accessible(demo.control(CONNECT)).state & STATE_SYSTEM_CHECKED, 0);
    }
    OtherProcess demo("--readings --worker");
    ASSERT_NE(demo.top(), nullptr) << "the demo's panel did not show";
    const HWND left = demo.control(KEY_4);
    const std::wstring first = accessibleDescription(left);
    EXPECT_TRUE(first == L"lit" || first == L"not lit") << first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::wstring now = first;
    while (now == first && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = accessibleDescription(left);
    }
    EXPECT_NE(now, first) << "the Left key's description did not follow the light";
    EXPECT_TRUE(now == L"lit" || now == L"not lit") << now;
}

// ---- Calls for later ----------------------------------------------------------------------
// (A worker's passes, news and its release by a discard or the loop's end are the panel
// core's, the same on both back ends: tests/panel_core/.)

// A later call runs once, on the GUI thread, from the event loop, no sooner than due,
// whichever thread asked for it.
struct LaterRun {
    DWORD thread;
    std::chrono::steady_clock::time_point at;
};
std::vector<LaterRun> laterRuns; // GUI thread

void noteLaterRun(void *)
{
    laterRuns.push_back({GetCurrentThreadId(), std::chrono::steady_clock::now()});
}

TEST_F(Win32Panel, ACallLaterRunsOnTheGuiThreadOnceItIsDue)
{
    laterRuns.clear();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(PanelCallLater(30, noteLaterRun, nullptr), 0);
    std::thread other([] { EXPECT_EQ(PanelCallLater(0, noteLaterRun, nullptr), 0); });
    other.join();
    ASSERT_TRUE(runUntil([] { return laterRuns.size() >= 2; }));
    for (const LaterRun &run : laterRuns)
        EXPECT_EQ(run.thread, GetCurrentThreadId()) << "a later call ran off the GUI thread";
    EXPECT_GE(laterRuns[1].at - asked, std::chrono::milliseconds(30)) << "the 30 ms call ran early";
    // Nothing more runs: each call runs once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    runUntil([until] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(laterRuns.size(), 2u);
    EXPECT_EQ(PanelCallLater(-1, noteLaterRun, nullptr), PANEL_ERR_BAD_ATTR);
    EXPECT_EQ(PanelCallLater(0, nullptr, nullptr), PANEL_ERR_BAD_ATTR);
}

// ---- Progress bars ------------------------------------------------------------------------

// A panel of its own, titled `title` (its window is found by that), holding `items`.
std::string titledPanel(const std::string &title, const std::string &items,
                        const std::string &top = "")
{
    return "<?xml version=\"1.0\"?><ui version=\"4.0\"><widget class=\"QWidget\" name=\"" + title +
           "\"><property name=\"panelNumber\"><number>1</number></property>" + top +
           "<layout class=\"QVBoxLayout\" name=\"l\">" + items + "</layout>" + TAIL;
}

std::string progressBar(int id, const std::string &properties)
{
    return "<item><widget class=\"QProgressBar\" name=\"bar" + std::to_string(id) +
           "\"><property name=\"controlId\"><number>" + std::to_string(id) +
           "</number></property>" + properties + "</widget></item>";
}

class Win32ProgressBar : public Win32Panel {
public:
    void SetUp() override
    {
        Win32Panel::SetUp();
        // A bar as Designer writes it (its range and value), and one of a range of its own
        // without a value, beside a button.
        const std::string file = writeFile(
            "bars.uir",
            titledPanel("Bars",
                        progressBar(1, "<property name=\"value\"><number>24</number></property>") +
                            progressBar(2, "<property name=\"minimum\"><number>200</number>"
                                           "</property><property name=\"maximum\"><number>1200"
                                           "</number></property>") +
                            button(3, "B1")));
        panel = LoadPanel(0, file.c_str(), 1);
        ASSERT_GT(panel, 0);
        ASSERT_EQ(DisplayPanel(panel), 0);
        top = FindWindowW(L"QuorelPanel", L"Bars");
        ASSERT_NE(top, nullptr);
    }
    int shown(int id) { return int(SendMessageW(control(id), PBM_GETPOS, 0, 0)); }
};

TEST_F(Win32ProgressBar, StartsAtTheFilesValueOrItsMinimumInItsRange)
{
    ASSERT_NE(control(1), nullptr) << "the bar has no window";
    wchar_t cls[64] = {};
    GetClassNameW(control(1), cls, 64);
    EXPECT_EQ(std::wstring(cls), L"msctls_progress32");
    PBRANGE range{};
    SendMessageW(control(2), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 200);
    EXPECT_EQ(range.iHigh, 1200);
    EXPECT_EQ(shown(1), 24);
    EXPECT_EQ(shown(2), 200) << "a bar without a value in the file starts empty";
    int value = -1;
    ASSERT_EQ(GetCtrlVal(panel, 2, &value), 0);
    EXPECT_EQ(value, 200);
    // As wide as the row, a line of text high, as Qt lays it out.
    RECT bar{}, button{};
    GetWindowRect(control(1), &bar);
    GetWindowRect(control(3), &button);
    EXPECT_GT(bar.bottom - bar.top, 8) << "the bar is too thin to see";
    EXPECT_LT(bar.bottom - bar.top, 60);
    EXPECT_GE(bar.right - bar.left, button.right - button.left)
        << "the bar does not take the row's width";
}

TEST_F(Win32ProgressBar, TheValueWrittenIsClampedShownAndReadAsAPercentage)
{
    const struct {
        int id, written, value;
        const wchar_t *percent;
    } cases[] = {
        {1, 40, 40, L"40%"},      {1, 150, 100, L"100%"}, {1, -5, 0, L"0%"},
        {2, 700, 700, L"50%"},    {2, 0, 200, L"0%"},     {2, 1199, 1199, L"99%"},
        {2, 5000, 1200, L"100%"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " set to " + std::to_string(c.written));
        ASSERT_EQ(SetCtrlVal(panel, c.id, c.written), 0);
        int value = -1;
        ASSERT_EQ(GetCtrlVal(panel, c.id, &value), 0);
        EXPECT_EQ(value, c.value) << "the bar's value outside its range";
        EXPECT_EQ(shown(c.id), c.value) << "the bar shows another value";
        EXPECT_EQ(accessible(control(c.id)).value, c.percent)
            << "a reader hears " << w32panel::utf8(accessible(control(c.id)).value);
    }
    EXPECT_EQ(SetCtrlAttribute(panel, 1, CTRL_ATTR_COLOR, 0xff0000), PANEL_ERR_BAD_ATTR)
        << "a bar has no colour";
    EXPECT_TRUE(events.empty()) << "the program's writes raise nothing";
}

TEST_F(Win32ProgressBar, AWorkersValueShowsAndDimmingGreysTheBar)
{
    auto state = std::make_shared<WorkerState>();
    std::thread worker([state, h = panel] {
        waitForTheLoop();
        state->result = SetCtrlVal(h, 1, 77);
        state->running = false;
    });
    EXPECT_TRUE(runUntil([this] { return shown(1) == 77; }, 2000))
        << "a worker's progress never showed on the bar";
    ASSERT_TRUE(joinWithin5s(worker, *state)) << "the worker's write did not end";
    EXPECT_EQ(state->result.load(), 0);
    EXPECT_EQ(accessible(control(1)).value, L"77%");

    ASSERT_EQ(SetCtrlAttribute(panel, 1, CTRL_ATTR_DIMMED, 1), 0);
    EXPECT_FALSE(IsWindowEnabled(control(1)));
    EXPECT_NE(accessible(control(1)).state & STATE_SYSTEM_UNAVAILABLE, 0);
    ASSERT_EQ(SetCtrlAttribute(panel, 1, CTRL_ATTR_DIMMED, 0), 0);
    EXPECT_TRUE(IsWindowEnabled(control(1)));
}

// ---- Modal panels ---------------------------------------------------------------------------

// A click of the left button at a window's middle, and a key, as the person's mouse and
// keyboard give them (through the system's input queue, to whichever window is there).
void clickAt(HWND w)
{
    RECT r{};
    GetWindowRect(w, &r);
    SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, in, sizeof(INPUT));
}

void pressKey(WORD key)
{
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = key;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
}

// How a modal panel goes away: discarded by the program, or closed by its close button
// (it has no close callback).
struct ModalEnd {
    const char *what;
    const char *property; // how the file makes it modal: by hand, or as Designer writes it
    bool discard;
};
void PrintTo(const ModalEnd &end, std::ostream *os)
{
    *os << end.what;
}

const char *const MODAL = "<property name=\"modal\"><bool>true</bool></property>";
const char *const MODALITY =
    "<property name=\"windowModality\"><enum>Qt::ApplicationModal</enum></property>";

class Win32ModalPanel : public Win32Panel, public ::testing::WithParamInterface<ModalEnd> {
public:
    void SetUp() override
    {
        Win32Panel::SetUp();
        // The panel below: a button, and a toggle that has the keyboard.
        const std::string belowFile = writeFile(
            "below.uir",
            titledPanel("Below",
                        button(1, "B1") +
                            "<item><widget class=\"QPushButton\" name=\"b2\"><property "
                            "name=\"controlId\"><number>2</number></property><property "
                            "name=\"callback\"><string>B2</string></property><property "
                            "name=\"checkable\"><bool>true</bool></property></widget></item>",
                        "<property name=\"initialFocus\"><string>b2</string></property>"));
        const std::string modalFile =
            writeFile("modal.uir", titledPanel("Modal", button(9, "B3"), GetParam().property));
        panel = LoadPanel(0, belowFile.c_str(), 1);
        ASSERT_GT(panel, 0);
        ASSERT_EQ(DisplayPanel(panel), 0);
        top = FindWindowW(L"QuorelPanel", L"Below");
        ASSERT_NE(top, nullptr);
        SetWindowPos(top, nullptr, 20, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        modal = LoadPanel(0, modalFile.c_str(), 1);
        ASSERT_GT(modal, 0);
        ASSERT_EQ(DisplayPanel(modal), 0);
        modalTop = FindWindowW(L"QuorelPanel", L"Modal");
        ASSERT_NE(modalTop, nullptr);
        // Beside the panel below, so that a click on it lands on it and not on the modal one.
        RECT r{};
        GetWindowRect(top, &r);
        SetWindowPos(modalTop, nullptr, r.right + 40, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        runUntil([] { return false; }, 100);
    }
    void TearDown() override
    {
        if (modal > 0)
            DiscardPanel(modal);
        Win32Panel::TearDown();
    }
    int modal = -1;
    HWND modalTop = nullptr;
};

TEST_P(Win32ModalPanel, ThePanelBelowTakesNoInputUntilTheModalOneGoes)
{
    EXPECT_EQ(reinterpret_cast<HWND>(GetWindowLongPtrW(modalTop, GWLP_HWNDPARENT)), top)
        << "the modal panel is not owned by the panel shown before it";
    EXPECT_FALSE(IsWindowEnabled(top)) << "the panel below takes input";
    EXPECT_EQ(GetForegroundWindow(), modalTop);

    clickAt(GetDlgItem(top, 1001));
    runUntil([] { return false; }, 200);
    EXPECT_TRUE(events.empty()) << "a click reached the panel below the modal one";
    clickAt(GetDlgItem(modalTop, 1009));
    ASSERT_TRUE(runUntil([] { return !events.empty(); }, 2000))
        << "a click on the modal panel raised nothing";
    EXPECT_EQ(events[0].control, 9);

    events.clear();
    if (GetParam().discard) {
        DiscardPanel(modal);
        modal = -1;
    } else {
        PostMessageW(modalTop, WM_CLOSE, 0, 0);
    }
    EXPECT_TRUE(runUntil([this] { return GetForegroundWindow() == top; }, 2000))
        << "the panel below does not have the keyboard again";
    EXPECT_TRUE(IsWindowEnabled(top));
    EXPECT_EQ(GetFocus(), control(2)) << "the keyboard is not back where it was";
    pressKey(VK_SPACE);
    EXPECT_TRUE(runUntil([] { return events.size() == 1; }, 2000))
        << "a key does not reach the panel below once the modal one is " << GetParam().what;
    clickAt(control(1));
    EXPECT_TRUE(runUntil([] { return events.size() == 2; }, 2000))
        << "a click does not reach the panel below once the modal one is " << GetParam().what;
    unsigned char on = 0;
    EXPECT_EQ(GetCtrlVal(panel, 2, &on), 0);
    EXPECT_EQ(on, 1) << "the key did not reach the toggle that has the keyboard";
}

INSTANTIATE_TEST_SUITE_P(Panels, Win32ModalPanel,
                         ::testing::Values(ModalEnd{"discarded", MODAL, true},
                                           ModalEnd{"closed", MODAL, false},
                                           ModalEnd{"windowModality_discarded", MODALITY, true},
                                           ModalEnd{"windowModality_closed", MODALITY, false}),
                         [](const ::testing::TestParamInfo<ModalEnd> &info) {
                             return std::string(info.param.what);
                         });

// ---- The open-file dialog -------------------------------------------------------------------

// What the person does in the common dialog, a step on each look at it (its own message
// boxes are answered as they come), and what was seen. GUI thread only: the timer that
// plays it runs in the dialog's own loop.
struct DialogScript {
    std::vector<std::function<void(HWND)>> steps;
    size_t next = 0;
    int dialogsSeen = 0;
    int warnings = 0;
    HWND last = nullptr;
    std::vector<std::wstring> filters;
    int selectedFilter = -1;
    std::wstring title;
};
DialogScript *script = nullptr;

constexpr int FILTER_LIST = 0x470; // cmb1, the file dialog's list of filters

BOOL CALLBACK lookAtWindow(HWND w, LPARAM)
{
    wchar_t cls[32] = {};
    GetClassNameW(w, cls, 32);
    if (!IsWindowVisible(w) || std::wstring(cls) != L"#32770")
        return TRUE;
    if (GetDlgItem(w, FILTER_LIST) == nullptr) { // a message box of the dialog's
        ++script->warnings;
        PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return FALSE;
    }
    if (w != script->last) {
        script->last = w;
        ++script->dialogsSeen;
        const HWND list = GetDlgItem(w, FILTER_LIST);
        script->filters.clear();
        for (int i = 0; i < int(SendMessageW(list, CB_GETCOUNT, 0, 0)); ++i) {
            wchar_t text[256] = {};
            if (SendMessageW(list, CB_GETLBTEXTLEN, i, 0) < 256)
                SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
            script->filters.push_back(text);
        }
        script->selectedFilter = int(SendMessageW(list, CB_GETCURSEL, 0, 0));
        wchar_t title[128] = {};
        GetWindowTextW(w, title, 128);
        script->title = title;
    }
    if (script->next < script->steps.size())
        script->steps[script->next++](w);
    else
        PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return FALSE;
}

// Runs `call` (which opens a dialog) while a timer plays the script; the call's result.
int withDialog(DialogScript &s, const std::function<int()> &call)
{
    script = &s;
    const UINT_PTR timer = SetTimer(nullptr, 0, 100, [](HWND, UINT, UINT_PTR, DWORD) {
        EnumThreadWindows(GetCurrentThreadId(), lookAtWindow, 0);
    });
    const int result = call();
    KillTimer(nullptr, timer);
    script = nullptr;
    return result;
}

// Types a name into the dialog's name field and presses Open, as a person does.
void choose(HWND dialog, const std::string &file)
{
    HWND name = GetDlgItem(dialog, 0x47c); // cmb13, the name's box
    if (name == nullptr)
        name = GetDlgItem(dialog, 0x480); // edt1, in older dialogs
    SetWindowTextW(name, w32panel::wide(file).c_str());
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

struct FilterCase {
    const char *what;
    const char *filter;
    std::vector<const wchar_t *> listed; // empty: malformed, refused with a line on stderr
};
void PrintTo(const FilterCase &c, std::ostream *os)
{
    *os << c.what;
}
const FilterCase FILTER_CASES[] = {
    {"Intel HEX", "Intel HEX (*.hex *.ihx)", {L"Intel HEX (*.hex *.ihx)", L"All files (*.*)"}},
    {"spaces around",
     "  Intel HEX  ( *.hex   *.ihx ) ",
     {L"Intel HEX (*.hex *.ihx)", L"All files (*.*)"}},
    {"none", nullptr, {L"All files (*.*)"}},
    {"empty", "", {L"All files (*.*)"}},
    {"no parentheses", "Intel HEX", {}},
    {"unclosed", "Intel HEX (*.hex", {}},
    {"no description", "(*.hex)", {}},
    {"no patterns", "Intel HEX ( )", {}},
    {"semicolons", "Intel HEX (*.hex;*.ihx)", {}},
    {"text after", "Intel HEX (*.hex) files", {}},
    {"stray parenthesis", "Intel ) HEX (*.hex)", {}},
    {"line break", "Intel\nHEX (*.hex)", {}},
};

class Win32OpenFileDialog : public Win32Panel, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Win32OpenFileDialog, TheFilterIsListedFirstOrRefused)
{
    load();
    const FilterCase &c = GetParam();
    DialogScript s;
    char path[512] = "untouched";
    int result = 0;
    std::string err;
    {
        StderrCapture capture;
        result = withDialog(s, [&] {
            return PanelOpenFileDialog("Board program", c.filter, path, int(sizeof path));
        });
        err = capture.take();
    }
    if (c.listed.empty()) {
        EXPECT_EQ(result, PANEL_ERR_BAD_ATTR) << "a malformed filter was taken";
        EXPECT_EQ(s.dialogsSeen, 0) << "a dialog opened for a malformed filter";
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "expected one line, got: " << err;
        EXPECT_NE(err.find("malformed"), std::string::npos) << err;
        return;
    }
    EXPECT_EQ(result, 0) << "a cancelled dialog chose a file";
    EXPECT_STREQ(path, "untouched");
    EXPECT_EQ(s.dialogsSeen, 1);
    ASSERT_EQ(s.filters.size(), c.listed.size());
    for (size_t i = 0; i < c.listed.size(); ++i)
        EXPECT_EQ(s.filters[i], c.listed[i]);
    EXPECT_EQ(s.selectedFilter, 0) << "the dialog starts on another filter";
    EXPECT_EQ(s.title, L"Board program");
    EXPECT_TRUE(err.empty()) << err;
}

INSTANTIATE_TEST_SUITE_P(Filters, Win32OpenFileDialog, ::testing::ValuesIn(FILTER_CASES),
                         [](const ::testing::TestParamInfo<FilterCase> &info) {
                             std::string n = info.param.what;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST_F(Win32Panel, TheOpenDialogTakesAnExistingFileOnly)
{
    load();
    const std::string hex = writeFile("board program.hex", ":00000001FF\n");
    std::string windowsPath = hex;
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');

    // A file that is not there is refused by the dialog itself; then the person cancels.
    DialogScript refused;
    refused.steps = {[&](HWND d) { choose(d, windowsPath + ".gone"); }};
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
    chosen.steps = {[&](HWND d) { choose(d, windowsPath); }};
    EXPECT_EQ(withDialog(chosen,
                         [&] {
                             return PanelOpenFileDialog("Board program", "Intel HEX (*.hex *.ihx)",
                                                        path, int(sizeof path));
                         }),
              1);
    EXPECT_EQ(std::string(path), windowsPath);
    EXPECT_TRUE(events.empty()) << "the dialog's clicks reached the panel";

    // A name longer than the room for it is refused with a line, not cut short.
    DialogScript tooLong;
    tooLong.steps = chosen.steps;
    char small[8] = "";
    int result = 0;
    std::string err;
    {
        StderrCapture capture;
        result = withDialog(tooLong, [&] {
            return PanelOpenFileDialog("Board program", nullptr, small, int(sizeof small));
        });
        err = capture.take();
    }
    EXPECT_EQ(result, PANEL_ERR_BAD_ATTR);
    EXPECT_NE(err.find("too long"), std::string::npos) << err;
    EXPECT_EQ(PanelOpenFileDialog("Board program", nullptr, nullptr, 10), PANEL_ERR_BAD_ATTR);
    std::string offThread;
    std::thread worker([&] {
        char p[64];
        offThread = std::to_string(PanelOpenFileDialog("Board program", nullptr, p, 64));
    });
    worker.join();
    EXPECT_EQ(offThread, std::to_string(PANEL_ERR_BAD_ATTR))
        << "a dialog opened off the GUI thread";
}

} // namespace

// A test that crashes or hangs ends the run at once with a line that names it, rather
// than leaving Wine's crash dialog or a stuck process on the display.
namespace {

constexpr int TEST_TIME_LIMIT_S = 60;
std::mutex currentLock;
std::string current = "(before the first test)";    // guarded by currentLock
std::chrono::steady_clock::time_point currentStart; // guarded by currentLock

void endRun(const char *what)
{
    std::string name;
    {
        std::lock_guard lock(currentLock);
        name = current;
    }
    std::fprintf(stderr, "panel_win32_test: %s in %s\n", what, name.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 2);
}

LONG WINAPI onCrash(EXCEPTION_POINTERS *e)
{
    char what[96];
    std::snprintf(what, sizeof what, "crashed (exception 0x%08lx at %p)",
                  static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode),
                  e->ExceptionRecord->ExceptionAddress);
    endRun(what);
    return EXCEPTION_EXECUTE_HANDLER;
}

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &info) override
    {
        std::lock_guard lock(currentLock);
        current = std::string(info.test_suite_name()) + "." + info.name();
        currentStart = std::chrono::steady_clock::now();
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        std::lock_guard lock(currentLock);
        current = "(between tests)";
        currentStart = std::chrono::steady_clock::now();
    }
};

} // namespace

int main(int argc, char **argv)
{
    EngineSetProgramName(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(onCrash);
    {
        std::lock_guard lock(currentLock);
        currentStart = std::chrono::steady_clock::now();
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            bool late;
            {
                std::lock_guard lock(currentLock);
                late = std::chrono::steady_clock::now() - currentStart >
                       std::chrono::seconds(TEST_TIME_LIMIT_S);
            }
            if (late)
                endRun(("no end after " + std::to_string(TEST_TIME_LIMIT_S) + " s").c_str());
        }
    }).detach();
    return RUN_ALL_TESTS();
}
