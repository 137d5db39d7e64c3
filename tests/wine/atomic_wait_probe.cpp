// Why the device link never sleeps on std::atomic::wait in the Windows build: two
// threads hand a counter to each other with atomic wait and notify, and a watchdog
// says whether they got through. MinGW-w64's libstdc++ 12 has no platform wait on
// Windows and falls back to a condition variable that notify_all signals without the
// mutex its sleeper takes, so a notification that comes between the sleeper's last
// look at the value and its wait is lost, and the sleeper sleeps for good.
//   wine-run DIR atomic_wait_probe.exe [HAND_OVERS]
// Prints how many hand-overs were done; exit 0 when all were, 1 when they stopped.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char **argv)
{
    const long total = argc > 1 ? std::atol(argv[1]) : 200000;
    std::atomic<unsigned> value{0};
    std::atomic<long> done{0};
    auto handOver = [&](unsigned parity) {
        for (long i = 0; i < total; ++i) {
            const unsigned mine = unsigned(2 * i) + parity;
            unsigned now;
            while ((now = value.load()) != mine)
                value.wait(now);
            value.store(mine + 1);
            value.notify_all();
            if (parity == 1)
                done.store(i + 1);
        }
    };
    std::thread first(handOver, 0u);
    std::thread second(handOver, 1u);
    long last = -1;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long now = done.load();
        if (now == total) {
            first.join();
            second.join();
            std::printf("all %ld hand-overs done\n", total);
            return 0;
        }
        if (now == last) {
            std::printf("stopped after %ld of %ld hand-overs: a wake-up was lost\n", now, total);
            std::fflush(stdout);
            std::_Exit(1);
        }
        last = now;
    }
}
