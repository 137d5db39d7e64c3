// ProcessStart and ProcessCancel under the real event loop (Qt's, offscreen, on Linux;
// Win32's under Wine, the same file): the output handed to the GUI thread as it comes
// and before the end, the GUI thread never waiting for the child, a cancel that kills
// the child and what it started, and the end of the GUI killing what still runs.
#include "panel.h"
#include "process.h"

#include "process_child_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Set in SetUp by the thread that brings the GUI up, before a child is started; the callbacks
// compare their own thread with it.
std::thread::id guiThread;

// What a started child handed over, and how.
struct Seen {
    std::string output;
    int pieces = 0;
    int ends = 0;
    // A value no test expects, so a status that was never handed over cannot pass for a real one.
    int status = INT_MIN;
    bool offTheGuiThread = false;
    bool pieceAfterEnd = false;
    bool insideStart = false; // set around ProcessStart by the test
    bool calledInsideStart = false;
    // Runs after the counts are brought up to date, so `pieces` is 1 during the step for the first
    // piece.
    std::function<void(Seen &)> onPiece; // a test's own step after each piece
    std::function<void(Seen &)> onEnd;
    // Filled in when ProcessStart returns. A step in onPiece can use it because callbacks come
    // later, from the event loop, and not inside the start.
    int handle = 0;
};

void seenOutput(void *data, const char *bytes, int count)
{
    auto *s = static_cast<Seen *>(data);
    // The flags are joined with |=, so one bad call among many stays recorded to the end of the
    // test.
    s->offTheGuiThread |= std::this_thread::get_id() != guiThread;
    s->pieceAfterEnd |= s->ends > 0;
    s->calledInsideStart |= s->insideStart;
    s->output.append(bytes, static_cast<size_t>(count));
    ++s->pieces;
    if (s->onPiece)
        s->onPiece(*s);
}

void seenEnd(void *data, int status)
{
    auto *s = static_cast<Seen *>(data);
    s->offTheGuiThread |= std::this_thread::get_id() != guiThread;
    s->calledInsideStart |= s->insideStart;
    // Counted before onEnd runs and never reset, so a second end shows as 2 and a piece that
    // follows it is caught by seenOutput.
    ++s->ends;
    s->status = status;
    if (s->onEnd)
        s->onEnd(*s);
}

// Starts the child with `seen` as the callbacks' data. The caller must keep `seen` in place until
// the end has come. `path` and the list die when this returns, while the child may still run, so
// nothing may need them after ProcessStart itself.
int startChild(Seen &seen, const std::vector<std::string> &args)
{
    const std::string path = childPath();
    std::vector<const char *> argv{path.c_str()};
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    seen.insideStart = true;
    seen.handle = ProcessStart(argv.data(), seenOutput, seenEnd, &seen);
    seen.insideStart = false;
    return seen.handle;
}

// Runs the event loop until done() holds (checked every 5 ms by a later call, which
// also counts the loop's turns in `ticks`) or 10 s pass; returns done().
struct LoopRun {
    std::function<bool()> done;
    Clock::time_point deadline;
    int ticks = 0;
};

void tick(void *data)
{
    auto *run = static_cast<LoopRun *>(data);
    ++run->ticks;
    // Each turn either quits or asks for the next one, never both. So no tick is left waiting with
    // a pointer to `run`, which lives on runLoopUntil's stack.
    if (run->done() || Clock::now() > run->deadline)
        QuitUserInterface(0);
    else
        PanelCallLater(5, tick, run);
}

bool runLoopUntil(const std::function<bool()> &done, int *ticks = nullptr)
{
    LoopRun run{done, Clock::now() + std::chrono::seconds(10)};
    PanelCallLater(0, tick, &run);
    RunUserInterface();
    if (ticks != nullptr)
        *ticks = run.ticks;
    // Asks once more after the loop, which tells success from the time limit. A `done` that counts
    // its calls is therefore called one time more than the loop turned, and must stay true once it
    // has been.
    return done();
}

// Whether the process numbered `pid` has ended (gone, or a zombie nobody reaped yet).
bool processEnded(unsigned long pid)
{
#ifdef _WIN32
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr)
        return true;
    // A process that has ended can still be opened while someone holds a handle to it, so opening
    // it proves nothing. A wait of 0 ms asks whether it has ended without blocking.
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
#else
    // Signal 0 is not delivered; it only asks whether the process exists. A zombie still answers,
    // so the state has to be read as well.
    if (kill(static_cast<pid_t>(pid), 0) != 0)
        return true;
    FILE *stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr)
        return true;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // The state follows the program's name, which stands in parentheses and may hold some itself.
    // In "12 (a) b) Z 1" only the last one leads to the Z.
    const char *state = read ? std::strrchr(line, ')') : nullptr;
    return state == nullptr || (state[1] == ' ' && (state[2] == 'Z' || state[2] == 'X'));
#endif
}

// Asks every 10 ms without turning the event loop, so the process has to die with no further help
// from the GUI thread.
bool processEndsWithin(unsigned long pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!processEnded(pid)) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// "child P grandchild Q\n" from the child's `group`: P and Q.
bool groupPids(const std::string &output, unsigned long &child, unsigned long &grandchild)
{
    // The line end shows that the second number is whole: output cut after "grandchild 34" would
    // parse too, though the rest of 345 was still to come.
    return std::sscanf(output.c_str(), "child %lu grandchild %lu", &child, &grandchild) == 2 &&
           output.find('\n') != std::string::npos;
}

class ProcessStartLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        // The 0 keeps a platform already set in the environment, so the tests can still be run on
        // a real screen.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
        guiThread = std::this_thread::get_id();
        // There is no TearDown, so when the tests share one process the GUI is still up here from
        // the one before, and EngineInit must answer 1 then too.
        ASSERT_EQ(EngineInit(nullptr, 0, 0), 1) << "the GUI did not come up";
    }
};

TEST_F(ProcessStartLoop, OutputComesOnTheGuiThreadInOrderThenTheEndOnce)
{
    Seen seen;
    ASSERT_GT(startChild(seen, {"interleave", "300"}), 0);
    // Waits for the end and not for the text: whatever was handed over by then is all there will
    // be, and the checks below see it whole.
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; })) << "the child's end never came";
    std::string expected;
    for (int i = 1; i <= 300; ++i)
        expected += "o" + std::to_string(i) + ";e" + std::to_string(i) + ";";
    EXPECT_EQ(seen.output, expected) << "the flash dialog would show avrdude's output garbled";
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.ends, 1);
    EXPECT_FALSE(seen.pieceAfterEnd) << "output came after the end (the last progress lost)";
    EXPECT_FALSE(seen.offTheGuiThread) << "a callback ran off the GUI thread";
    EXPECT_FALSE(seen.calledInsideStart);
}

TEST_F(ProcessStartLoop, LargeOutputComesWholeAndTheStatusWithIt)
{
    Seen seen;
    ASSERT_GT(startChild(seen, {"bulk", "1000000"}), 0);
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; }));
    // The size comes first: the loop below runs over what arrived, and would find nothing wrong in
    // output that was merely cut short.
    ASSERT_EQ(seen.output.size(), 1000000u) << "output was lost or doubled on its way";
    for (size_t i = 0; i < seen.output.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(seen.output[i]), i % 251) << "byte " << i;
    EXPECT_FALSE(seen.pieceAfterEnd);
    EXPECT_EQ(seen.status, 0);
}

TEST_F(ProcessStartLoop, OutputThatWaitedForABusyGuiThreadStillComesBeforeTheEnd)
{
    // The first piece keeps the GUI thread busy (a long callback) while the child writes
    // the rest and ends (less than the pipe and the queue hold): all of it waits, and must come in order, the end last.
    Seen seen;
    // Runs on the GUI thread, so the sleep holds up the whole event loop, as a slow panel would.
    seen.onPiece = [](Seen &s) {
        if (s.pieces == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    ASSERT_GT(startChild(seen, {"bulk", "200000"}), 0);
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; }));
    EXPECT_FALSE(seen.pieceAfterEnd) << "the end came before the output (the flash's last "
                                        "lines, its verdict, would be lost)";
    ASSERT_EQ(seen.output.size(), 200000u);
    for (size_t i = 0; i < seen.output.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(seen.output[i]), i % 251) << "byte " << i;
    EXPECT_EQ(seen.status, 0);
}

TEST_F(ProcessStartLoop, ACancelBeforeTheEndIsHandedOverMakesItKilled)
{
    // The child has ended (most likely) while the GUI thread was busy; the person's
    // Cancel came before the panel heard of it: the panel says cancelled, not done.
    Seen seen;
    ASSERT_GT(startChild(seen, {"exit", "0"}), 0);
    // The loop is not running, so the end cannot be handed over yet, even though the child exits
    // at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ProcessCancel(seen.handle), 0);
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; }));
    // The child's own status was 0. The cancel wins because it came before the end was delivered.
    EXPECT_EQ(seen.status, PROCESS_KILLED);
}

TEST_F(ProcessStartLoop, ExitStatusesComeThroughTheEnd)
{
    for (int status : {0, 1, 3, 255}) {
        SCOPED_TRACE("exit " + std::to_string(status));
        // A fresh one for each status; the loop below waits for its end, so no callback can come
        // for it after it is gone.
        Seen seen;
        ASSERT_GT(startChild(seen, {"exit", std::to_string(status)}), 0);
        ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; }));
        EXPECT_EQ(seen.status, status) << "a failed flash would be shown as a good one";
    }
}

TEST_F(ProcessStartLoop, OutputWithoutALineEndComesWhileTheChildRuns)
{
    Seen seen;
    ASSERT_GT(startChild(seen, {"partial", "Writing | ####"}), 0);
    // The child sleeps for a minute and the loop gives up after 10 s, so the text can only have
    // come while the child ran. It is compared whole, as it may arrive in pieces.
    ASSERT_TRUE(runLoopUntil([&] { return seen.output == "Writing | ####"; }))
        << "avrdude's progress bar (no line end) would not show until it ended; got ["
        << seen.output << "]";
    EXPECT_EQ(seen.ends, 0) << "the child (which sleeps) was said to have ended";
    EXPECT_EQ(ProcessCancel(seen.handle), 0);
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; })) << "Cancel did not stop the child";
    EXPECT_EQ(seen.status, PROCESS_KILLED);
    // The handle counts until the end has been handed over and not beyond: the same call gave 0
    // above and is refused now.
    EXPECT_EQ(ProcessCancel(seen.handle), PROCESS_BAD_HANDLE)
        << "a child whose end was handed over was still taken for running";
}

TEST_F(ProcessStartLoop, CancelKillsTheChildAndWhatItStarted)
{
    Seen seen;
    ASSERT_GT(startChild(seen, {"group"}), 0);
    unsigned long child = 0, grandchild = 0;
    ASSERT_TRUE(runLoopUntil([&] { return groupPids(seen.output, child, grandchild); }))
        << "the child never said its process ids: [" << seen.output << "]";
    // Must be checked before the wait below: on Linux kill(0, 0) reaches our own process group and
    // /proc/0/stat does not exist, so processEnded would call process 0 ended and the test would
    // pass for nothing.
    ASSERT_NE(grandchild, 0u) << "the child could not start its own child";
    EXPECT_EQ(ProcessCancel(seen.handle), 0);
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; })) << "Cancel did not end the child";
    EXPECT_EQ(seen.status, PROCESS_KILLED);
    // Five seconds is far less than the minute both processes sleep, so neither can have ended by
    // itself.
    EXPECT_TRUE(processEndsWithin(child, std::chrono::seconds(5)));
    EXPECT_TRUE(processEndsWithin(grandchild, std::chrono::seconds(5)))
        << "what the child started still runs after Cancel (it would hold the port)";
}

TEST_F(ProcessStartLoop, TheGuiThreadKeepsTurningWhileTheChildRuns)
{
    Seen seen;
    ASSERT_GT(startChild(seen, {"sleep"}), 0);
    int ticks = 0;
    // Forty turns at 5 ms are about 200 ms. A GUI thread waiting for the child would not get
    // there; an early end stops the loop too, and the next line tells the two apart.
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0 || ++ticks >= 40; }));
    EXPECT_EQ(seen.ends, 0);
    // A cancel from another thread, as a worker of the program's might.
    std::thread canceller([&] { EXPECT_EQ(ProcessCancel(seen.handle), 0); });
    // The GUI thread stands still here until the cancel returns, so a ProcessCancel that needed
    // the event loop to turn would hang.
    canceller.join();
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; }));
    EXPECT_EQ(seen.status, PROCESS_KILLED);
}

TEST_F(ProcessStartLoop, CancelFromTheOutputFunctionEndsItThere)
{
    Seen seen;
    seen.onPiece = [](Seen &s) {
        if (s.pieces == 1) {
            // Called from inside the output function, so ProcessCancel must not wait for that
            // function to return. The child prints one line and then sleeps, so the end can come
            // only through this cancel.
            EXPECT_EQ(ProcessCancel(s.handle), 0);
        }
    };
    ASSERT_GT(startChild(seen, {"group"}), 0);
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; }));
    EXPECT_EQ(seen.status, PROCESS_KILLED);
    EXPECT_EQ(seen.ends, 1);
    EXPECT_FALSE(seen.pieceAfterEnd);
}

TEST_F(ProcessStartLoop, ChildrenSideBySideKeepTheirOwnOutput)
{
    constexpr int COUNT = 6;
    Seen seen[COUNT];
    for (int i = 0; i < COUNT; ++i)
        ASSERT_GT(startChild(seen[i], {"args", "child " + std::to_string(i)}), 0);
    for (int i = 1; i < COUNT; ++i)
        EXPECT_NE(seen[i].handle, seen[i - 1].handle);
    // Holds only when every child has ended; one that still runs keeps the loop going.
    ASSERT_TRUE(runLoopUntil([&] {
        for (const Seen &s : seen)
            if (s.ends == 0)
                return false;
        return true;
    }));
    for (int i = 0; i < COUNT; ++i) {
        std::string hex;
        for (unsigned char ch : "child " + std::to_string(i)) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", ch);
            hex += two;
        }
        // Each child was given its own number, so "child 0" must come back as 6368696c642030 and a
        // line end, and no other child's text can match.
        EXPECT_EQ(seen[i].output, hex + "\n") << "child " << i << " got another's output";
        EXPECT_EQ(seen[i].status, 0);
    }
}

TEST_F(ProcessStartLoop, AnEndFunctionMayStartTheNextChild)
{
    Seen first, second;
    // The next child is started while the first one's end is still being handed over, so
    // ProcessStart must be callable from there. `second` outlives the loop that delivers its end.
    first.onEnd = [&second](Seen &) { EXPECT_GT(startChild(second, {"exit", "4"}), 0); };
    ASSERT_GT(startChild(first, {"exit", "0"}), 0);
    // Waiting for the second is enough, as only the first one's end starts it.
    ASSERT_TRUE(runLoopUntil([&] { return second.ends > 0; }));
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 4);
}

TEST_F(ProcessStartLoop, AProgramThatIsNotThereIsReportedThroughTheEnd)
{
    Seen seen;
    const char *argv[] = {"quorel-no-such-program", "-p", nullptr};
    seen.insideStart = true;
    // Called directly, as startChild always puts the real child's path first. A missing program
    // still gets a handle; the reason comes later as the status of the end, so a panel has one
    // place to learn of failures.
    seen.handle = ProcessStart(argv, seenOutput, seenEnd, &seen);
    seen.insideStart = false;
    ASSERT_GT(seen.handle, 0);
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; }));
    EXPECT_EQ(seen.status, PROCESS_NOT_FOUND) << "a missing avrdude would not be named as such";
    EXPECT_TRUE(seen.output.empty());
    EXPECT_FALSE(seen.calledInsideStart);
}

TEST_F(ProcessStartLoop, BadCallsStartNothing)
{
    const std::string path = childPath();
    const char *argv[] = {path.c_str(), "exit", "0", nullptr};
    Seen seen;
    // The list itself is good, so only the missing end function can be the reason for the refusal.
    EXPECT_EQ(ProcessStart(argv, seenOutput, nullptr, &seen), PROCESS_BAD_ARGS);
    EXPECT_EQ(ProcessStart(nullptr, seenOutput, seenEnd, &seen), PROCESS_BAD_ARGS);
    EXPECT_EQ(ProcessCancel(0), PROCESS_BAD_HANDLE);
    EXPECT_EQ(ProcessCancel(-3), PROCESS_BAD_HANDLE);
    // No child had this number, though it is positive: the handle has to be looked up and not only
    // checked for its sign.
    EXPECT_EQ(ProcessCancel(INT_MAX), PROCESS_BAD_HANDLE);
    // No output function: the output is read and dropped, and the end still comes.
    ASSERT_GT(ProcessStart(argv, nullptr, seenEnd, &seen), 0);
    ASSERT_TRUE(runLoopUntil([&] { return seen.ends > 0; }));
    EXPECT_EQ(seen.status, 0);
}

// Last, as it takes the GUI down (and brings it up again for any test after it).
TEST_F(ProcessStartLoop, TheGuisEndKillsTheChildrenStillRunning)
{
    Seen seen;
    ASSERT_GT(startChild(seen, {"group"}), 0);
    unsigned long child = 0, grandchild = 0;
    ASSERT_TRUE(runLoopUntil([&] { return groupPids(seen.output, child, grandchild); }));
    ASSERT_NE(grandchild, 0u);
    // The loop is not running and both processes sleep, so only the closing itself can end them.
    EngineClose();
    EXPECT_TRUE(processEndsWithin(child, std::chrono::seconds(5)))
        << "avrdude would run on (holding the port) after the panel closed";
    EXPECT_TRUE(processEndsWithin(grandchild, std::chrono::seconds(5)));
    EXPECT_EQ(ProcessCancel(seen.handle), PROCESS_BAD_HANDLE);
    const std::string path = childPath();
    const char *argv[] = {path.c_str(), "exit", "0", nullptr};
    // A good list and both functions, so what is refused is the start without a GUI.
    EXPECT_EQ(ProcessStart(argv, seenOutput, seenEnd, &seen), PROCESS_NO_GUI);
    ASSERT_EQ(EngineInit(nullptr, 0, 0), 1);
    int turns = 0;
    // Twenty turns give an end that was wrongly left in the queue time to arrive. `seen` is still
    // alive, so it would be counted and not written to freed memory.
    runLoopUntil([&] { return ++turns >= 20; });
    EXPECT_EQ(seen.ends, 0) << "an end came for a child the GUI's end had dropped";
}

} // namespace
