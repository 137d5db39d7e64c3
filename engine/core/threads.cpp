// The default thread pool: a thread per run, joined when the run is waited for.
#include "threads.h"

#include "program.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace {

std::mutex poolLock;
std::map<int, std::thread> runs; // guarded by poolLock
std::set<int> returned;          // runs whose function has returned; guarded by poolLock
std::condition_variable runReturned;
int nextId = 1; // guarded by poolLock

// A process that ends by exit() while runs are still going (the display went away, say)
// must not destroy their threads: the C++ run-time would abort it. So at exit the pool
// waits for them, a bounded time, since a run's function ends only when the program
// has told it to; if one is still going, the process leaves at once, without running
// what follows exit(), rather than with an abort.
constexpr auto EXIT_WAIT = std::chrono::seconds(3);

void waitForRunsAtExit()
{
    std::unique_lock lock(poolLock);
    const bool ended = runReturned.wait_for(lock, EXIT_WAIT, [] {
        for (auto &[id, thread] : runs)
            if (returned.count(id) == 0)
                return false;
        return true;
    });
    if (!ended) {
        std::fprintf(stderr, "%s: a thread did not end; leaving without cleaning up\n",
                     EngineProgramName());
        std::fflush(nullptr);
        _exit(1);
    }
    for (auto &[id, thread] : runs)
        thread.join();
    runs.clear();
    returned.clear();
}

} // namespace

extern "C" int CmtScheduleThreadPoolFunction(int pool, ThreadFunction function, void *data, int *id)
{
    if (pool != DEFAULT_THREAD_POOL_HANDLE || function == nullptr)
        return POOL_ERR_BAD_POOL;
    static const bool waitsAtExit = std::atexit(waitForRunsAtExit) == 0;
    (void)waitsAtExit;
    std::lock_guard lock(poolLock);
    try {
        int runId = nextId++;
        runs.emplace(runId, std::thread([function, data, runId] {
                         function(data);
                         {
                             std::lock_guard done(poolLock);
                             returned.insert(runId);
                         }
                         runReturned.notify_all();
                     }));
        if (id != nullptr)
            *id = runId;
        return 0;
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "%s: cannot start a pool thread: %s\n", EngineProgramName(), e.what());
        return POOL_ERR_NO_THREAD;
    }
}

extern "C" int CmtWaitForThreadPoolFunctionCompletion(int pool, int id, int option)
{
    if (pool != DEFAULT_THREAD_POOL_HANDLE || option != 0)
        return POOL_ERR_BAD_POOL;
    std::thread run;
    {
        std::lock_guard lock(poolLock);
        auto it = runs.find(id);
        if (it == runs.end() || it->second.get_id() == std::this_thread::get_id())
            return POOL_ERR_BAD_ID; // unknown, already waited for, or a run waiting for itself
        run = std::move(it->second);
        runs.erase(it);
    }
    run.join();
    std::lock_guard lock(poolLock);
    returned.erase(id);
    return 0;
}
