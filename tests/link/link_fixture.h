// What the link tests share: a device record as WinMain leaves it, the poller on a
// thread of its own, and helpers that read the record as the display refresh does.
#ifndef QUOREL_TESTS_LINK_FIXTURE_H
#define QUOREL_TESTS_LINK_FIXTURE_H

#include "Uno.h"
#include "pty.h"
#include "serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <pthread.h>
#include <stdlib.h>

// The environment calls the tests use, in the Windows C run-time's words.
inline int setenv(const char *name, const char *value, int)
{
    return _putenv_s(name, value);
}
inline int unsetenv(const char *name)
{
    return _putenv_s(name, "");
}
#else
#include <pthread.h>
#include <time.h>
#endif

namespace linktest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The read time-out the link gives its port, 30 ms: what these tests expect of the
// link's timing (a silent board costs one of them per transaction).
constexpr int READ_TIMEOUT_MS = 30;

inline const std::string CONNECT_FAILED =
    "in UnoConnect()\n\tOpening the COM port\n\tCOM Port failed to open\n";
inline const std::string CONNECTED =
    "in UnoConnect()\n\tOpening the COM port\n\tCOM Port opened successfully\n";
inline const std::string DISCONNECTED = "in UnoDisconnect()\n";

struct Readings {
    uint32_t key, analog;
    unsigned status;
    bool operator==(const Readings &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Readings &r)
{
    return os << "{key " << r.key << ", analog " << r.analog << ", status " << r.status << "}";
}

// The five reply bytes that carry these readings.
inline std::string Reply(uint32_t key, uint32_t analog, unsigned status)
{
    return {char(key >> 8), char(key & 0xFF), char(analog >> 8), char(analog & 0xFF), char(status)};
}

inline bool Eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s)
{
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Link : public ::testing::Test {
protected:
    // As WinMain leaves the record before the workers start.
    void SetUp() override
    {
        dev.port = 5;
        dev.quit = 0;
        dev.streaming = 0;
    }
    void TearDown() override
    {
        StopPoller();
        CloseCom(dev.port);
        unsetenv("QUOREL_COM5");
    }

    // COM5 is this device from now on.
#ifdef _WIN32
    // (On Windows a port's device is Windows' own; the record names the board's.)
    void Attach(const std::string &device)
    {
        std::snprintf(dev.deviceName, sizeof dev.deviceName, "%s", device.c_str());
    }
#else
    void Attach(const std::string &device)
    {
        setenv("QUOREL_COM5", device.c_str(), 1);
    }
#endif

    void StartPoller()
    {
        pollerDone = false;
        poller = std::thread([this] {
            SerialReadFunction(&dev);
            pollerDone = true;
        });
    }
    // What Quit does, then waits for the poller.
    void StopPoller()
    {
        if (!poller.joinable())
            return;
        UnoStopStreaming(&dev);
        UnoSetQuit(&dev);
        poller.join();
    }

    // A connect as the panel makes it, with its standard output caught: UnoConnect, then
    // the wait for the board's first reply.
    int Connect(std::string *said = nullptr)
    {
        CaptureFd out(1);
        int rc = UnoConnect(&dev);
        if (rc == 0)
            UnoAwaitFirstReply(&dev);
        std::string text = out.Stop();
        if (said)
            *said = text;
        return rc;
    }
    // What a disconnect from the panel does: stop streaming, wait, close. Gives the
    // standard output.
    std::string Disconnect()
    {
        UnoStopStreaming(&dev);
        CaptureFd out(1);
        EXPECT_EQ(UnoDisconnect(&dev), 0);
        return out.Stop();
    }
    void Write(const std::string &bytes)
    {
        EXPECT_EQ(UnoWrite(&dev, bytes.data(), int(bytes.size())), 0);
    }

    Readings Now() const
    {
        return {dev.keyReading.load(), dev.analogReading.load(), dev.statusBits.load()};
    }

    // CPU time the poller thread has used, in milliseconds.
    double PollerCpuMs()
    {
#ifdef _WIN32
        FILETIME created, exited, kernel, user;
        if (!GetThreadTimes(pthread_gethandle(poller.native_handle()), &created, &exited, &kernel,
                            &user))
            return -1;
        auto ticks = [](const FILETIME &t) {
            return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
        };
        return (ticks(kernel) + ticks(user)) / 1e4; // 100 ns units
#else
        clockid_t id;
        if (pthread_getcpuclockid(poller.native_handle(), &id) != 0)
            return -1;
        timespec ts{};
        clock_gettime(id, &ts);
        return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
#endif
    }
    // Share of one core the poller uses over `span`.
    double PollerLoad(std::chrono::milliseconds span = 500ms)
    {
        double before = PollerCpuMs();
        auto start = Clock::now();
        std::this_thread::sleep_for(span);
        double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return (PollerCpuMs() - before) / wall;
    }

    // What the readings showed while a board misbehaved.
    struct Watched {
        int samples = 0;       // looks at the record
        int wrong = 0;         // looks that saw readings not allowed
        std::string first;     // the first wrong readings seen
        bool complete = false; // the board saw all the requests waited for
    };

    // Looks at the readings, as the display refresh would, while `requests` more
    // status requests reach the board (for at most `limit`), and counts the looks that
    // saw readings other than `allowed`.
    template <class Board>
    Watched WatchReadings(Board &board, int requests, const std::vector<Readings> &allowed,
                          std::chrono::milliseconds limit = 20s)
    {
        Watched w;
        int until = board.Count("S") + requests;
        auto end = Clock::now() + limit;
        while (board.Count("S") < until && Clock::now() < end) {
            for (int i = 0; i < 50; ++i) {
                Readings r = Now();
                bool ok = false;
                for (const Readings &a : allowed)
                    ok = ok || r == a;
                ++w.samples;
                if (!ok && w.wrong++ == 0) {
                    std::ostringstream os;
                    os << r;
                    w.first = os.str();
                }
                std::this_thread::sleep_for(100us);
            }
        }
        w.complete = board.Count("S") >= until;
        return w;
    }

    static void ExpectNeverWrong(const Watched &w, const char *what)
    {
        EXPECT_TRUE(w.complete) << "the board saw too few status requests";
        EXPECT_EQ(w.wrong, 0) << what << ": " << w.wrong << " of " << w.samples << " looks, first "
                              << w.first;
    }

    UnoDevice dev{};
    std::thread poller;
    std::atomic<bool> pollerDone{false};
};

} // namespace linktest

#endif
