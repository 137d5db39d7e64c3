// uno-sim as a board for the tests that run under Wine: the same calls as the
// SimBoard of the Linux tests (tests/link/sim_board.h), with the simulator on the
// Linux side. tests/wine/wine-board starts it there on a pseudo-terminal of its own and
// makes the Wine prefix's dosdevices/com<n> a link to that tty, so that the program
// opens it as \\.\COM<n>; the control lines go to the simulator through a file it
// follows, and its frame log is read back through Wine's Z: drive, which is /.
//
// The run's directory comes from the environment (QUOREL_WINE_RUN, set by
// tests/wine/wine-run); each test program takes its COM numbers from
// QUOREL_WINE_COM_BASE on, so that programs run side by side never share one.
#ifndef QUOREL_TESTS_WINE_BOARD_H
#define QUOREL_TESTS_WINE_BOARD_H

#include <windows.h>

#include "frame_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class SimBoard : public LoggedBoard {
public:
    // Starts uno-sim with these options on top of the ones the tests always need.
    explicit SimBoard(const std::vector<std::string> &options)
    {
        static int boards = 0;
        const char *run = std::getenv("QUOREL_WINE_RUN");
        const char *prefix = std::getenv("WINEPREFIX");
        const char *base = std::getenv("QUOREL_WINE_COM_BASE");
        if (run == nullptr || prefix == nullptr) {
            std::fprintf(stderr, "SimBoard: QUOREL_WINE_RUN and WINEPREFIX must be set "
                                 "(run the test through tests/wine/wine-run)\n");
            std::abort();
        }
        ++boards;
        com_ = (base != nullptr ? std::atoi(base) : 10) + boards % 20;
        // Process ids repeat in a new prefix: the time makes the name the board's own.
        dir_ = std::string(run) + "/board-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(GetTickCount64()) + "-" + std::to_string(boards);
        std::string command = "start.exe /wait /unix " WINE_BOARD_PATH " " + dir_ + " " + prefix +
                              "/dosdevices/com" + std::to_string(com_) + " " UNO_SIM_PATH;
        for (const std::string &o : options)
            command += " " + o;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &si, &pi)) {
            std::fprintf(stderr, "SimBoard: cannot run %s (error %lu)\n", command.c_str(),
                         GetLastError());
            std::abort();
        }
        WaitForSingleObject(pi.hProcess, 15000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // Ready once the launcher says so.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (GetFileAttributesA(Windows("ready").c_str()) == INVALID_FILE_ATTRIBUTES &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        device_ = "\\\\.\\COM" + std::to_string(com_);
        ReadLogFrom(Windows("frames.log"));
    }

    ~SimBoard() override
    {
        Tell("quit");
        // The launcher removes the directory once the simulator has ended.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (GetFileAttributesA(Windows("").c_str()) != INVALID_FILE_ATTRIBUTES &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    const std::string &Device() const { return device_; }
    // Milliseconds to add to Wine's performance counter to get the frame log's clock.
    double ClockOffsetMs() const
    {
        std::ifstream ready(Windows("ready"));
        double seconds = 0;
        ready >> seconds;
        return seconds * 1e3;
    }
    int Com() const { return com_; }

    void Tell(const std::string &line) const override
    {
        std::ofstream control(Windows("control"), std::ios::binary | std::ios::app);
        control << line << '\n';
    }

private:
    // A file of the board's directory as Windows names it, through the Z: drive.
    std::string Windows(const std::string &name) const
    {
        std::string path = "Z:" + dir_ + (name.empty() ? "" : "/" + name);
        for (char &c : path)
            if (c == '/')
                c = '\\';
        return path;
    }

    std::string dir_, device_;
    int com_ = 0;
};

#endif
