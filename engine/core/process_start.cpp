// ProcessStart and ProcessCancel: a child whose output the event loop hands over.
//
// Each child has a reader thread of its own, which starts the program and then sits in
// the blocking read of its output. What it reads, and at last the child's end, goes on
// the child's queue, and one later call (PanelCallLater) at a time hands the queue to
// the caller's functions on the GUI thread, in order: so every piece comes before the
// end whatever order the event loop runs its timers in, and the GUI thread never
// waits for the child. A queue that the GUI thread does not empty (it is busy, or its
// loop is not running) holds the reader back once it is full, and the child with it,
// as a pipe would.
//
// Lock order: the table's lock, then a child's. Neither is held while a caller's
// function runs, so those may start and cancel children themselves.
#include "core/one_line.h"
#include "core/process_system.h"
#include "panel.h"
#include "process.h"
#include "program.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace engine {

namespace {

// Pieces waiting for the GUI thread before the reader waits for it (about 256 KB).
constexpr size_t QUEUED_PIECES_MAX = 64;

struct Handover {
    std::string bytes;
    bool end = false;
    int status = 0;
};

struct Child {
    int handle = 0;
    ProcessOutputFunction output = nullptr;
    ProcessEndFunction ended = nullptr;
    void *data = nullptr;
    std::vector<std::string> args;
    std::thread reader;

    std::mutex lock; // what follows, and the system child's kill against its reaping
    std::condition_variable room;
    ChildSystem system;
    bool started = false;   // startChild succeeded
    bool cancelled = false; // ProcessCancel or the GUI's end: the end is PROCESS_KILLED
    bool dropped = false;   // the GUI went down: nobody takes the queue any more
    bool handoverPosted = false;
    std::deque<Handover> queue;

    bool handingOver = false; // GUI thread: a handover is running its functions
};

// The table outlives the program's end (it is never destroyed): a program that exits
// without EngineClose, its children still running, must not have their readers'
// threads destroyed under them.
std::mutex tableLock;
auto &children = *new std::map<int, std::shared_ptr<Child>>; // until their end is handed over
int nextHandle = 1;
bool guiIsUp = false;

void handOver(void *data);

// Asks the GUI thread for a handover unless one is on its way (the child's lock held).
void askForHandoverLocked(Child &child)
{
    if (!child.handoverPosted &&
        PanelCallLater(0, handOver,
                       reinterpret_cast<void *>(static_cast<intptr_t>(child.handle))) == 0)
        child.handoverPosted = true;
}

// Queues `item` (the child's lock held) for the GUI thread.
void queueLocked(Child &child, Handover item)
{
    child.queue.push_back(std::move(item));
    askForHandoverLocked(child);
}

void readerRuns(std::shared_ptr<Child> child)
{
    std::vector<const char *> argv;
    for (const std::string &arg : child->args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    {
        std::lock_guard<std::mutex> held(child->lock);
        if (child->cancelled) {
            queueLocked(*child, Handover{{}, true, PROCESS_KILLED});
            return;
        }
    }
    // Started without the lock, so that a cancel (or a handover of another child)
    // does not wait for the system to start a program; a cancel meanwhile is seen after.
    ChildSystem started;
    const int failed = startChild(argv.data(), true, started);
    {
        std::lock_guard<std::mutex> held(child->lock);
        if (failed != 0) {
            queueLocked(*child, Handover{{}, true, child->cancelled ? PROCESS_KILLED : failed});
            return;
        }
        child->system = started;
        child->started = true;
        if (child->cancelled)
            killChild(child->system);
    }
    char piece[PROCESS_CHUNK_MAX];
    int count;
    while ((count = readChild(child->system, piece, sizeof piece)) > 0) {
        std::unique_lock<std::mutex> held(child->lock);
        child->room.wait(held,
                         [&] { return child->queue.size() < QUEUED_PIECES_MAX || child->dropped; });
        if (!child->dropped)
            queueLocked(*child, Handover{std::string(piece, static_cast<size_t>(count)), false, 0});
    }
    waitChild(child->system);
    std::lock_guard<std::mutex> held(child->lock);
    const int status = reapChild(child->system);
    if (!child->dropped)
        queueLocked(*child, Handover{{}, true, child->cancelled ? PROCESS_KILLED : status});
}

// On the GUI thread: hands what the child's queue held when it began to the caller's
// functions; asks again if more came meanwhile.
void handOver(void *data)
{
    const int handle = static_cast<int>(reinterpret_cast<intptr_t>(data));
    std::shared_ptr<Child> child;
    {
        std::lock_guard<std::mutex> held(tableLock);
        auto it = children.find(handle);
        if (it == children.end())
            return;
        child = it->second;
    }
    // A function of the caller's that runs an event loop of its own (a modal dialog)
    // comes back here: the handover already running keeps the order.
    if (child->handingOver)
        return;
    child->handingOver = true;
    size_t left;
    {
        std::lock_guard<std::mutex> held(child->lock);
        left = child->queue.size();
    }
    for (; left > 0; --left) {
        Handover item;
        {
            std::lock_guard<std::mutex> held(child->lock);
            if (child->queue.empty()) // the GUI went down inside a function of the caller's
                break;
            item = std::move(child->queue.front());
            child->queue.pop_front();
            child->room.notify_one();
        }
        if (!item.end) {
            if (child->output != nullptr)
                child->output(child->data, item.bytes.data(), static_cast<int>(item.bytes.size()));
            continue;
        }
        // The end: from here the handle names nothing (a cancel that came first makes it
        // PROCESS_KILLED; one that comes later is refused).
        {
            std::lock_guard<std::mutex> table(tableLock);
            children.erase(handle);
            std::lock_guard<std::mutex> held(child->lock);
            if (child->cancelled)
                item.status = PROCESS_KILLED;
        }
        child->reader.join(); // it has queued its last and is returning
        child->ended(child->data, item.status);
        return;
    }
    child->handingOver = false;
    std::lock_guard<std::mutex> held(child->lock);
    child->handoverPosted = false;
    if (!child->queue.empty())
        askForHandoverLocked(*child);
}

} // namespace

void processesGuiUp()
{
    std::lock_guard<std::mutex> held(tableLock);
    guiIsUp = true;
}

void processesGuiDown()
{
    std::map<int, std::shared_ptr<Child>> running;
    {
        std::lock_guard<std::mutex> held(tableLock);
        guiIsUp = false;
        running.swap(children);
    }
    for (auto &[handle, child] : running) {
        std::lock_guard<std::mutex> held(child->lock);
        child->cancelled = true;
        child->dropped = true;
        child->queue.clear();
        if (child->started && !child->system.reaped)
            killChild(child->system);
        child->room.notify_one();
    }
    for (auto &[handle, child] : running)
        if (child->reader.joinable())
            child->reader.join();
}

} // namespace engine

using namespace engine;

extern "C" int ProcessStart(const char *const argv[], ProcessOutputFunction output,
                            ProcessEndFunction ended, void *data)
{
    const int count = countArguments(argv);
    if (count < 0 || ended == nullptr)
        return PROCESS_BAD_ARGS;
    auto child = std::make_shared<Child>();
    child->output = output;
    child->ended = ended;
    child->data = data;
    child->args.assign(argv, argv + count);
    std::lock_guard<std::mutex> held(tableLock);
    if (!guiIsUp)
        return PROCESS_NO_GUI;
    // After the largest handle the count starts again at 1, past those still in use.
    while (children.count(nextHandle) != 0)
        nextHandle = nextHandle == INT32_MAX ? 1 : nextHandle + 1;
    child->handle = nextHandle;
    nextHandle = nextHandle == INT32_MAX ? 1 : nextHandle + 1;
    // In the table first: the reader's first handover looks the child up there (and
    // waits for this lock to do so).
    children.emplace(child->handle, child);
    try {
        child->reader = std::thread(readerRuns, child);
    } catch (const std::system_error &e) {
        children.erase(child->handle);
        std::fprintf(stderr, "%s: cannot start %s: no thread to read it (%s)\n",
                     EngineProgramName(), oneLine(child->args[0]).c_str(), e.what());
        return PROCESS_START_FAILED;
    }
    return child->handle;
}

extern "C" int ProcessCancel(int handle)
{
    std::lock_guard<std::mutex> table(tableLock);
    auto it = children.find(handle);
    if (it == children.end())
        return PROCESS_BAD_HANDLE;
    Child &child = *it->second;
    std::lock_guard<std::mutex> held(child.lock);
    child.cancelled = true;
    if (child.started && !child.system.reaped)
        killChild(child.system);
    return 0;
}
