// The default thread pool: runs on threads of their own, side by side, each waited for
// once; on every platform the engine is built for.
#include "threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Meeting {
    std::atomic<int> arrived{0};
    int total = 0;
    std::atomic<bool> allMet{false};
};

// Each run waits until all have started: only runs side by side can all get there.
int Meet(void *data)
{
    auto *m = static_cast<Meeting *>(data);
    m->arrived.fetch_add(1);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (m->arrived.load() < m->total && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    if (m->arrived.load() == m->total)
        m->allMet = true;
    return 0;
}

TEST(ThreadPool, RunsSideBySideWithIdsOfTheirOwnEachWaitedForOnce)
{
    Meeting m;
    m.total = 4;
    std::set<int> ids;
    for (int i = 0; i < m.total; ++i) {
        int id = 0;
        ASSERT_EQ(CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, Meet, &m, &id), 0);
        EXPECT_GT(id, 0);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 4u) << "two runs got one id";
    for (int id : ids)
        EXPECT_EQ(CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, id, 0), 0);
    EXPECT_TRUE(m.allMet.load()) << "the runs did not run at the same time";
    for (int id : ids)
        EXPECT_EQ(CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, id, 0),
                  POOL_ERR_BAD_ID)
            << "a run was waited for twice";
    // Ids are never reused.
    int next = 0;
    Meeting one;
    one.total = 1;
    ASSERT_EQ(CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, Meet, &one, &next), 0);
    EXPECT_EQ(ids.count(next), 0u);
    EXPECT_EQ(CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, next, 0), 0);
}

TEST(ThreadPool, OnlyTheDefaultPoolAndKnownIds)
{
    Meeting m;
    m.total = 1;
    int id = 0;
    EXPECT_EQ(CmtScheduleThreadPoolFunction(7, Meet, &m, &id), POOL_ERR_BAD_POOL);
    EXPECT_EQ(CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, nullptr, &m, &id),
              POOL_ERR_BAD_POOL);
    EXPECT_EQ(CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, 999999, 0),
              POOL_ERR_BAD_ID);
    // A run whose id is not asked for still runs, and ends on its own (it outlives
    // this test, so its data does too).
    static Meeting loose;
    loose.total = 1;
    ASSERT_EQ(CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, Meet, &loose, nullptr), 0);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!loose.allMet.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(loose.allMet.load()) << "a run without an id did not run";
    ASSERT_EQ(CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, Meet, &m, &id), 0);
    EXPECT_EQ(CmtWaitForThreadPoolFunctionCompletion(7, id, 0), POOL_ERR_BAD_POOL);
    EXPECT_EQ(CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, id, 1),
              POOL_ERR_BAD_POOL);
    EXPECT_EQ(CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, id, 0), 0);
}

// ---- A process that ends with runs still going -------------------------------------

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
int ReturnAfterAMoment(void *)
{
    std::this_thread::sleep_for(200ms);
    std::fprintf(stderr, "the run returned\n");
    return 0;
}

// exit() while a run is still going (the display went away, say): the process waits for
// the run to return and ends then, not only once the pool's bound (3 s) has passed.
TEST(ThreadPool, AnExitWithARunGoingEndsOnceTheRunReturns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a child with no runs of earlier tests
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, ReturnAfterAMoment, nullptr,
                                          nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "the run returned");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s) << "the program ended "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after exit(), though its one run returned after 200 ms: the "
                           "pool sat out its whole bound instead of hearing the run return";
}
#endif

} // namespace
