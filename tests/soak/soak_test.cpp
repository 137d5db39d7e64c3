// The soak: WinMain runs as in the program, with its poller and display refresh on the
// pool, connected to uno-sim at 9600 baud. On the GUI thread, ten thousand commands go
// out through the panel's own callbacks (B1..B4, PWM_Set, LCD_Top_String and
// LCD_Bottom_String, each with its controls set first), in a seeded order and at
// seeded pauses, while the poller asks for status at full speed and the board's
// inputs move under control lines. Another thread samples the record's readings
// as the display refresh does; the GUI thread looks at the panel's indicators.
//
// The simulator's frame log is the oracle: no command byte inside a status
// transaction; exactly the commands sent, whole and in order; every reading the record
// held is one the board sent (key, analog and status together), and the panel's
// analog number one it sent in the two seconds before. Memory must stay flat. Panel
// lights that no recent reply gives are counted and printed.
//
// QUOREL_SOAK_COMMANDS (default 10000) and QUOREL_SOAK_SEED (default 1) change the
// run; a failure leaves the frame log in a file and says where.
#include "Quorel.h"
#include "core/chart.h"
#include "gui_test.h"
#include "led.h"
#include "link_fixture.h"
#include "panel.h"
#include "sim_board.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using linktest::Readings;
using Clock = std::chrono::steady_clock;

long EnvNumber(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0) {
        std::fprintf(stderr, "soak: %s=%s is not a positive number; using %ld\n", name, text,
                     fallback);
        return fallback;
    }
    return value;
}

double MonotonicMs(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// ---- The plan: every command, pause and input change, made before the run -----------
// (so that the run itself allocates nothing that would show as growth)

enum Action {
    OUTPUT_1,
    OUTPUT_2,
    OUTPUT_3,
    OUTPUT_4,
    PWM,
    LINES_FROM_TOP,
    LINES_FROM_BOTTOM,
    ACTIONS
};

struct Step {
    Action action;
    int pwm;                 // PWM: the value set on the control
    std::string top, bottom; // LINES_*: the texts set on the two lines
    int pauseMs;             // before the next step
    std::string input;       // a control line for the board first, or empty
};

struct Plan {
    std::vector<Step> steps;
    std::vector<std::string> frames; // what the board must log, in order
    std::vector<std::string> inputs; // every control line, in order
};

std::string ByteFrame(char letter, unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%c %02x", letter, value & 0xffu);
    return text;
}

// The 16 payload bytes of a line: the text, and when it is shorter, a 0x00 and spaces.
std::string LineFrame(char letter, const std::string &text)
{
    std::string payload = text;
    if (payload.size() < 16)
        payload += '\0';
    payload.resize(16, ' ');
    return std::string(1, letter) + " " + Hex(payload);
}

std::string RandomText(std::mt19937 &rng)
{
    // Some texts are made of the command letters, so that a payload taken for
    // commands would show as wrong frames.
    static const char letters[] = "STUAB";
    const size_t length = rng() % 17;
    const bool commandLetters = rng() % 4 == 0;
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += commandLetters ? letters[rng() % 5] : char(0x20 + rng() % 95);
    return text;
}

// A change of one of the board's inputs. One input at a time, so that readings taken
// as the poller stores them (key, analog, status one after another) still match a
// reply whole.
std::string RandomInput(std::mt19937 &rng)
{
    static const int buttons[] = {0, 207, 407, 623, 741, 1023};
    switch (rng() % 3) {
    case 0:
        return "key " + std::to_string(rng() % 2 ? buttons[rng() % 6] : int(rng() % 1024));
    case 1:
        return "analog " + std::to_string(rng() % 1024);
    default:
        return "status " + std::to_string(rng() % 16);
    }
}

enum { INPUT_EVERY = 16 };   // steps between two input changes
enum { PWM_AT_CONNECT = 0 }; // the PWM control as the connect finds it

Plan MakePlan(long commands, unsigned seed)
{
    std::mt19937 rng(seed);
    Plan plan;
    plan.frames.push_back(ByteFrame('A', PWM_AT_CONNECT)); // Arduino_Connect sends the PWM value
    unsigned outputs = 0;                                  // UnoConnect clears them
    long left = commands;
    while (left > 0) {
        Step s{};
        do
            s.action = Action(rng() % ACTIONS);
        while (left < 2 && s.action >= LINES_FROM_TOP);
        switch (s.action) {
        case OUTPUT_1:
        case OUTPUT_2:
        case OUTPUT_3:
        case OUTPUT_4:
            outputs ^= 1u << (s.action - OUTPUT_1);
            plan.frames.push_back(ByteFrame('B', outputs));
            left -= 1;
            break;
        case PWM:
            s.pwm = int(rng() % 256);
            plan.frames.push_back(ByteFrame('A', unsigned(s.pwm)));
            left -= 1;
            break;
        default:
            s.top = RandomText(rng);
            s.bottom = RandomText(rng);
            plan.frames.push_back(LineFrame('T', s.top));
            plan.frames.push_back(LineFrame('U', s.bottom));
            left -= 2;
            break;
        }
        // Commands back to back, and commands at any moment of a transaction.
        s.pauseMs = rng() % 5 < 2 ? 0 : int(1 + rng() % 10);
        if (plan.steps.size() % INPUT_EVERY == INPUT_EVERY - 1) {
            s.input = RandomInput(rng);
            plan.inputs.push_back(s.input);
        }
        plan.steps.push_back(std::move(s));
    }
    return plan;
}

// ---- Memory ----------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool FREED_MEMORY_KEPT = true; // ASan's quarantine: the resident size grows by design
#else
constexpr bool FREED_MEMORY_KEPT = false;
#endif

struct Memory {
    long rssKb = -1, peakKb = -1; // VmRSS, VmHWM
};

Memory MemoryNow()
{
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            m.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
        else if (line.rfind("VmHWM:", 0) == 0)
            m.peakKb = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return m;
}

// ---- The record, sampled from its own thread -----------------------------------------

struct Sighting {
    double firstMs; // monotonic, as the frame log counts it
    long times;
};

class RecordSampler {
public:
    void Start(UnoDevice *dev)
    {
        dev_ = dev;
        worker_ = std::thread([this] { Run(); });
    }
    void Stop()
    {
        stop_ = true;
        if (worker_.joinable())
            worker_.join();
    }
    ~RecordSampler() { Stop(); }

    long Samples() const { return samples_; }
    const std::map<std::tuple<uint32_t, uint32_t, unsigned>, Sighting> &Seen() const
    {
        return seen_;
    }

private:
    Readings Now() const
    {
        return {dev_->keyReading.load(), dev_->analogReading.load(), dev_->statusBits.load()};
    }

    void Run()
    {
        // Until the board's first reply the record holds the start values, which no
        // board sent.
        const Readings start = Now();
        while (!stop_ && Now() == start)
            std::this_thread::sleep_for(200us);
        while (!stop_) {
            // The poller stores the three one after another: a look that straddles a
            // store is taken again, so that a sample is the record as it stood.
            Readings r = Now();
            for (Readings again = Now(); !(again == r); again = Now())
                r = again;
            auto it = seen_
                          .try_emplace(std::make_tuple(r.key, r.analog, r.status),
                                       Sighting{MonotonicMs(Clock::now()), 0})
                          .first;
            ++it->second.times;
            ++samples_;
            std::this_thread::sleep_for(500us);
        }
    }

    UnoDevice *dev_ = nullptr;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    long samples_ = 0;
    std::map<std::tuple<uint32_t, uint32_t, unsigned>, Sighting> seen_;
};

// ---- The panel, looked at between commands --------------------------------------------

struct PanelLook {
    double ms; // monotonic, as the frame log counts it
    int analog;
    unsigned keysLit;   // bit n-1: key light n (Right 1 .. Select 5)
    unsigned statusLit; // bit n: status light n green; 0x100: a light neither green nor grey
};

PanelLook LookAtPanel()
{
    static const int keys[] = {PANEL_KEY_1, PANEL_KEY_2, PANEL_KEY_3, PANEL_KEY_4, PANEL_KEY_5};
    static const int status[] = {PANEL_STATUS_0, PANEL_STATUS_1, PANEL_STATUS_2, PANEL_STATUS_3};
    PanelLook look{MonotonicMs(Clock::now()),
                   qobject_cast<QSpinBox *>(controlWidget(PANEL_ANALOG))->value(), 0, 0};
    for (int i = 0; i < 5; ++i)
        if (qobject_cast<LedIndicator *>(controlWidget(keys[i]))->isLit())
            look.keysLit |= 1u << i;
    for (int i = 0; i < 4; ++i) {
        unsigned rgb =
            qobject_cast<LedIndicator *>(controlWidget(status[i]))->color().rgb() & 0xffffffu;
        if (rgb == STATUS_ON_COLOR)
            look.statusLit |= 1u << i;
        else if (rgb != STATUS_OFF_COLOR)
            look.statusLit |= 0x100;
    }
    return look;
}

// The light a key reading lights (bit n-1 for light n), none above 800.
unsigned KeyLight(uint32_t key)
{
    static const struct {
        uint32_t upTo;
        unsigned light;
    } bands[] = {{130, 1}, {320, 2}, {500, 3}, {720, 4}, {800, 5}};
    for (const auto &b : bands)
        if (key <= b.upTo)
            return 1u << (b.light - 1);
    return 0;
}

// ---- A stuck run ends with a message, not at the test runner's time-out --------------

// Our own children (uno-sim) by pid: _exit would leave them running.
void EndChildren()
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return;
    while (dirent *e = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text))
            continue;
        size_t paren = text.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            kill(std::atoi(e->d_name), SIGTERM);
    }
    closedir(proc);
}

class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit)
    {
        worker_ = std::thread([this] { Run(); });
    }
    ~Watchdog()
    {
        {
            std::lock_guard hold(lock_);
            done_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }
    void Progress(const char *where, long step)
    {
        std::lock_guard hold(lock_);
        where_ = where;
        step_ = step;
        last_ = Clock::now();
    }

private:
    void Run()
    {
        std::unique_lock hold(lock_);
        last_ = Clock::now();
        while (!done_) {
            wake_.wait_for(hold, 1s);
            if (!done_ && Clock::now() - last_ > limit_) {
                std::fprintf(stderr,
                             "soak: stuck for %lld s %s (step %ld); streaming %d, serialBusy %d\n",
                             static_cast<long long>(limit_.count()), where_, step_,
                             int(device.streaming.load()), int(device.serialBusy.load()));
                EndChildren();
                std::_Exit(1);
            }
        }
    }

    std::chrono::seconds limit_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    const char *where_ = "starting";
    long step_ = 0;
    Clock::time_point last_;
    std::thread worker_;
};

// ---- The run ---------------------------------------------------------------------------

// The GUI thread's part: connect, then one step per timer shot, then Quit.
class Driver {
public:
    Driver(const Plan &plan, SimBoard &board, Watchdog &watchdog, long warmUp)
        : plan_(plan), board_(board), watchdog_(watchdog), warmUp_(warmUp)
    {
        // Room for every look, its pages touched now: the test's own record must not
        // grow the process while its memory is watched.
        looks.resize(plan.steps.size());
        looks.clear();
        tick_.setSingleShot(true);
        QObject::connect(&tick_, &QTimer::timeout, [this] { Next(); });
    }

    void Begin()
    {
        watchdog_.Progress("connecting", 0);
        SetCtrlVal(panelHandle, PANEL_COM_PORT, 5);
        SetCtrlVal(panelHandle, PANEL_PWM, PWM_AT_CONNECT);
        SetCtrlVal(panelHandle, PANEL_CONNECT, 1);
        Arduino_Connect(panelHandle, PANEL_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
        unsigned char on = 0;
        GetCtrlVal(panelHandle, PANEL_CONNECT, &on);
        if (on != 1) {
            ADD_FAILURE() << "the panel did not connect to the board";
            End();
            return;
        }
        sampler.Start(&device);
        begun = Clock::now();
        // The connect goes on from the event loop once the board, past its reset, has
        // answered: the steps begin when its PWM value has reached the board.
        AfterConnect();
    }

    RecordSampler sampler;
    Memory atWarmUp, atEnd;
    Clock::time_point begun, ended;
    long stepsDone = 0;
    std::vector<PanelLook> looks; // room for all is made before the run

private:
    void AfterConnect()
    {
        if (board_.CountPrefix('A') == 0) {
            QTimer::singleShot(5, [this] { AfterConnect(); });
            return;
        }
        tick_.start(0);
    }

    void Next()
    {
        const Step &s = plan_.steps[size_t(stepsDone)];
        if (!s.input.empty())
            board_.Tell(s.input);
        Do(s);
        ++stepsDone;
        watchdog_.Progress("sending commands", stepsDone);
        if (stepsDone == warmUp_)
            atWarmUp = MemoryNow();
        if (stepsDone > warmUp_)
            looks.push_back(LookAtPanel());
        if (stepsDone < long(plan_.steps.size()))
            tick_.start(s.pauseMs);
        else
            End();
    }

    static void SetText(int control, const std::string &text)
    {
        auto *line = qobject_cast<QLineEdit *>(controlWidget(control));
        line->setText(QString::fromLatin1(text.data(), qsizetype(text.size())));
    }

    static void Do(const Step &s)
    {
        static const struct {
            int control;
            PanelCallback callback;
        } outputs[] = {
            {PANEL_OUTPUT_1, B1}, {PANEL_OUTPUT_2, B2}, {PANEL_OUTPUT_3, B3}, {PANEL_OUTPUT_4, B4}};
        switch (s.action) {
        case OUTPUT_1:
        case OUTPUT_2:
        case OUTPUT_3:
        case OUTPUT_4: {
            const auto &o = outputs[s.action - OUTPUT_1];
            o.callback(panelHandle, o.control, EVENT_COMMIT, nullptr, 0, 0);
            break;
        }
        case PWM:
            SetCtrlVal(panelHandle, PANEL_PWM, s.pwm);
            PWM_Set(panelHandle, PANEL_PWM, EVENT_COMMIT, nullptr, 0, 0);
            break;
        case LINES_FROM_TOP:
        case LINES_FROM_BOTTOM:
            SetText(PANEL_TOP_TEXT, s.top);
            SetText(PANEL_BOTTOM_TEXT, s.bottom);
            if (s.action == LINES_FROM_TOP)
                LCD_Top_String(panelHandle, PANEL_TOP_TEXT, EVENT_COMMIT, nullptr, 0, 0);
            else
                LCD_Bottom_String(panelHandle, PANEL_BOTTOM_TEXT, EVENT_COMMIT, nullptr, 0, 0);
            break;
        case ACTIONS:
            break;
        }
    }

    void End()
    {
        ended = Clock::now();
        atEnd = MemoryNow();
        watchdog_.Progress("quitting", stepsDone);
        Quit(panelHandle, PANEL_QUIT, EVENT_COMMIT, nullptr, 0, 0);
    }

    const Plan &plan_;
    SimBoard &board_;
    Watchdog &watchdog_;
    long warmUp_;
    QTimer tick_;
};

// ---- What the board logged --------------------------------------------------------------

struct BoardLog {
    std::vector<std::string> commands;                          // A, B, T and U frames, in order
    std::vector<size_t> commandAt;                              // their index in the log
    std::set<std::tuple<uint32_t, uint32_t, unsigned>> replies; // every R line
    struct Reply {
        double ms;
        uint32_t key, analog;
        unsigned status;
    };
    std::vector<Reply> timedReplies; // the same, with their times, in order
    std::vector<size_t> collisions, unknown, cut, eaten, otherEaten; // '!', '?', 'x', '~' lines
    long requests = 0;
    std::vector<size_t> opens, closes, hangups;
};

BoardLog ReadLog(const std::vector<SimBoard::Frame> &frames)
{
    BoardLog log;
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string &t = frames[i].text;
        const char kind = t.empty() ? ' ' : t[0];
        const bool word = t.size() == 1 || (t.size() > 1 && t[1] == ' ');
        if (t == "S") {
            ++log.requests;
        } else if (word && (kind == 'A' || kind == 'B' || kind == 'T' || kind == 'U')) {
            log.commands.push_back(t);
            log.commandAt.push_back(i);
        } else if (word && kind == 'R') {
            unsigned key = 0, analog = 0, status = 0;
            if (std::sscanf(t.c_str(), "R %u %u %u", &key, &analog, &status) == 3) {
                log.replies.insert({key, analog, status});
                log.timedReplies.push_back({frames[i].ms, key, analog, status});
            }
        } else if (word && kind == '!') {
            log.collisions.push_back(i);
        } else if (word && kind == '?') {
            log.unknown.push_back(i);
        } else if (word && kind == 'x') {
            log.cut.push_back(i);
        } else if (word && kind == '~') {
            (t == "~ 53" ? log.eaten : log.otherEaten).push_back(i);
        } else if (t == "open") {
            log.opens.push_back(i);
        } else if (t == "close") {
            log.closes.push_back(i);
        } else if (t == "hangup") {
            log.hangups.push_back(i);
        }
    }
    return log;
}

// A few lines of the log around index i, for a failure message.
std::string Around(const std::vector<SimBoard::Frame> &frames, size_t i, size_t before = 4,
                   size_t after = 2)
{
    std::ostringstream os;
    for (size_t j = i > before ? i - before : 0; j < frames.size() && j <= i + after; ++j)
        os << (j == i ? "  > " : "    ") << std::fixed << frames[j].ms << " " << frames[j].text
           << "\n";
    return os.str();
}

std::string SaveLog(SimBoard &board)
{
    std::string path = "/tmp/quorel-soak-" + std::to_string(getpid()) + ".log";
    std::ofstream(path) << board.Dump();
    return path;
}

std::string Format(const Readings &r)
{
    std::ostringstream os;
    os << r;
    return os.str();
}

} // namespace

TEST(Soak, CommandsArriveWholeAndInOrderBetweenPollsAndReadingsAreTheBoards)
{
    const long commands = EnvNumber("QUOREL_SOAK_COMMANDS", 10000);
    const unsigned seed = unsigned(EnvNumber("QUOREL_SOAK_SEED", 1));

    const Plan plan = MakePlan(commands, seed);
    const long warmUp = std::min<long>(500, long(plan.steps.size()) / 10);

    SimBoard board({"--log-replies"}); // paced at 9600 baud, with the reset delay of an Uno
    setenv("QUOREL_COM5", board.Device().c_str(), 1);
    Watchdog watchdog(60s);
    Driver driver(plan, board, watchdog, warmUp);
    QTimer::singleShot(0, [&] { driver.Begin(); });
    ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    driver.sampler.Stop();
    unsetenv("QUOREL_COM5");
    ASSERT_EQ(driver.stepsDone, long(plan.steps.size())) << "the run ended early";

    // Bytes written before the close are still taken; the board logs them, then the close.
    watchdog.Progress("reading the frame log", driver.stepsDone);
    std::vector<SimBoard::Frame> frames;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        frames = board.Frames();
        if (!frames.empty() && frames.back().text == "close")
            break;
    }
    const BoardLog log = ReadLog(frames);

    // No command byte inside a status transaction.
    EXPECT_TRUE(log.collisions.empty())
        << log.collisions.size()
        << " command bytes reached the board while a status reply was on the line; "
        << "the first:\n"
        << Around(frames, log.collisions.front());
    // Exactly the commands sent, each whole, in order.
    EXPECT_TRUE(log.unknown.empty() && log.cut.empty() && log.otherEaten.empty())
        << log.unknown.size() << " unknown command bytes, " << log.cut.size()
        << " commands cut short, " << log.otherEaten.size()
        << " command bytes eaten by a reset; the first:\n"
        << Around(frames, !log.unknown.empty() ? log.unknown.front()
                          : !log.cut.empty()   ? log.cut.front()
                                               : log.otherEaten.front());
    size_t same = 0;
    while (same < log.commands.size() && same < plan.frames.size() &&
           log.commands[same] == plan.frames[same])
        ++same;
    const bool allArrived = same == log.commands.size() && same == plan.frames.size();
    EXPECT_TRUE(allArrived) << "the board got " << log.commands.size() << " commands for the "
                            << plan.frames.size() << " sent; they part at command " << same
                            << ": sent "
                            << (same < plan.frames.size() ? plan.frames[same] : "nothing")
                            << ", got "
                            << (same < log.commands.size() ? log.commands[same] : "nothing") << "\n"
                            << (same < log.commands.size() ? Around(frames, log.commandAt[same])
                                                           : "");
    // One open for the whole run: no reconnect, no reset of the board in between.
    auto before = [&](const std::vector<size_t> &at) {
        const size_t last = log.commandAt.empty() ? 0 : log.commandAt.back();
        return std::count_if(at.begin(), at.end(), [last](size_t i) { return i < last; });
    };
    EXPECT_TRUE(before(log.opens) == 1 && before(log.closes) == 0 && log.hangups.empty())
        << "before the last command the port opened " << before(log.opens) << " times and closed "
        << before(log.closes) << " times; the board hung up " << log.hangups.size() << " times";

    // Every reading the record held is one the board sent, key, analog and status together.
    EXPECT_GT(driver.sampler.Samples(), 0) << "the record never held a reading from the board";
    for (const auto &[r, seen] : driver.sampler.Seen())
        EXPECT_EQ(log.replies.count(r), 1u)
            << "the record held " << Format({std::get<0>(r), std::get<1>(r), std::get<2>(r)})
            << ", which the board never sent: first at " << std::fixed << seen.firstMs
            << " ms (monotonic), " << seen.times << " samples";

    // Every indicator showed what the board sent shortly before. A refresh pass writes
    // the lights one after another; a frame that showed half of one would light two
    // keys, or none, or a mix of two status bytes.
    const double recentMs = 2000;
    long lightsOfNoReply = 0;
    int printed = 0;
    for (const PanelLook &look : driver.looks) {
        bool analog = false, keys = false, status = false;
        auto from =
            std::lower_bound(log.timedReplies.begin(), log.timedReplies.end(), look.ms - recentMs,
                             [](const BoardLog::Reply &r, double ms) { return r.ms < ms; });
        for (auto r = from; r != log.timedReplies.end() && r->ms <= look.ms; ++r) {
            analog = analog || int(r->analog) == look.analog;
            keys = keys || KeyLight(r->key) == look.keysLit;
            status = status || (r->status & 0x0fu) == look.statusLit;
        }
        std::ostringstream what;
        what << "analog " << look.analog << ", key lights 0x" << std::hex << look.keysLit
             << ", status lights 0x" << look.statusLit << std::dec << " at " << std::fixed
             << look.ms << " ms (monotonic)";
        EXPECT_TRUE(analog) << "the panel showed an analog reading the board had not sent in the "
                            << recentMs << " ms before: " << what.str();
        if (!keys || !status) {
            ++lightsOfNoReply;
            if (++printed <= 20)
                std::printf("soak: the panel showed %s lights that no reply of the %.0f ms before "
                            "gives: %s\n",
                            !keys && !status ? "key and status"
                            : !keys          ? "key"
                                             : "status",
                            recentMs, what.str().c_str());
        }
    }

    EXPECT_EQ(lightsOfNoReply, 0)
        << "the panel showed lights that no reply gives (half a refresh pass)";

    // Memory stays flat: past the warm-up the program holds nothing that grows but the
    // chart's points, which fill its longest view (chart::SPAN_MAX, 60 s) and then go by
    // age. At the run's reply rate that is SPAN_MAX x replies/s points of
    // sizeof(PanelChartPoint) (48) bytes, ten to a block of the chart's deque (480 bytes
    // and the allocator's 16): 50 bytes a point (at the soak's some 57 replies a second,
    // 167 KiB; at the line's top rate of 160 a second, 469 KiB). The record's sampler
    // (this test's) adds a map node of some 80 bytes a distinct reading. Beyond those
    // two, the default run grew by some 20 KiB (the allocator's free lists, Qt's caches):
    // 128 KiB is allowed for that. A chart that kept points by count alone grows by 50
    // bytes a reply for as long as the run lasts past its first minute: some 250 KiB in
    // the default run (it grew 436 KiB, against 196 KiB without that fault), 5 MB in 14
    // minutes of a board at the line's top rate.
    const double seconds = std::chrono::duration<double>(driver.ended - driver.begun).count();
    const double repliesPerSecond = double(log.requests) / std::max(seconds, 1.0);
    const long chartKb = long(chart::SPAN_MAX * repliesPerSecond * 50 / 1024);
    const long samplerKb = long(driver.sampler.Seen().size() * 80 / 1024);
    const long boundKb = chartKb + samplerKb + 128;
    const Memory &start = driver.atWarmUp, &end = driver.atEnd;
    if (FREED_MEMORY_KEPT)
        std::printf(
            "soak: memory growth not checked: AddressSanitizer keeps freed memory in quarantine "
            "(LeakSanitizer looks for leaks at exit)\n");
    else
        EXPECT_TRUE(end.rssKb - start.rssKb <= boundKb && end.peakKb - start.peakKb <= boundKb)
            << "memory grew by more than the program needs (" << boundKb << " kB: " << chartKb
            << " for the chart's minute of replies, " << samplerKb
            << " for this test's sampler, 128 for the allocator): VmRSS " << start.rssKb
            << " kB after warm-up, " << end.rssKb << " kB at the end; VmHWM " << start.peakKb
            << " kB, then " << end.peakKb << " kB";

    std::printf("soak: seed %u: %ld commands (+1 at connect) in %.1f s, %.1f commands/s, %ld "
                "status transactions "
                "(%.1f/s), %zu input changes; the board got %zu commands (%s), %zu bytes inside a "
                "transaction; record: %ld samples, "
                "%zu distinct readings; panel: %zu looks, %ld with lights of no reply; VmRSS %ld "
                "kB after warm-up, "
                "%ld kB at the end; VmHWM %ld kB, then %ld kB\n",
                seed, commands, seconds, double(commands) / seconds, log.requests,
                double(log.requests) / seconds, plan.inputs.size(), log.commands.size(),
                allArrived ? "all, in order" : "NOT the ones sent", log.collisions.size(),
                driver.sampler.Samples(), driver.sampler.Seen().size(), driver.looks.size(),
                lightsOfNoReply, start.rssKb, end.rssKb, start.peakKb, end.peakKb);
    if (HasFailure())
        std::printf("soak: the frame log is in %s\n", SaveLog(board).c_str());
}
