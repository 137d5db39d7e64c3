// The default thread pool: a thread per run, joined when the run is waited for.
#include "threads.h"

#include "program.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

std::mutex poolLock;
std::map<int, std::thread> runs; // guarded by poolLock
int nextId = 1;                  // guarded by poolLock

} // namespace

extern "C" int CmtScheduleThreadPoolFunction(int pool, ThreadFunction function, void *data, int *id)
{
    if (pool != DEFAULT_THREAD_POOL_HANDLE || function == nullptr)
        return POOL_ERR_BAD_POOL;
    std::lock_guard lock(poolLock);
    try {
        int runId = nextId++;
        std::thread run([function, data] { function(data); });
        if (id == nullptr) {
            // Nobody can wait for a run whose id was not asked for: it ends on its own
            // (kept, its thread would end the process at exit, never joined).
            run.detach();
            return 0;
        }
        runs.emplace(runId, std::move(run));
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
    return 0;
}
