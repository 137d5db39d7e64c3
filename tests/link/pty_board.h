// A scripted board on a pseudo-terminal, inside the test process: it answers each
// status request with the exact bytes a test sets, and can answer wrongly on purpose
// (stray bytes after a reply, a short reply, none at all). It logs every frame it
// takes with the time it came, in the frame-log words of uno-sim ("S", "A 7f",
// "T <32 hex>", "! 42" for a byte that came while a reply was still going out,
// "~ 41" for a byte its reset swallowed, "open", "close").
#ifndef QUOREL_TESTS_PTY_BOARD_H
#define QUOREL_TESTS_PTY_BOARD_H

#include "pty.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

class PtyBoard {
public:
    using Clock = std::chrono::steady_clock;

    struct Frame {
        double ms; // since the board started
        std::string text;
    };

    PtyBoard() : start_(Clock::now())
    {
        // Open and close the slave once, so that the master reports the slave's
        // state from the start (a pseudo-terminal never opened reports no hang-up).
        int s = open(pty_.Slave().c_str(), O_RDWR | O_NOCTTY);
        if (s >= 0)
            close(s);
        thread_ = std::thread([this] { Run(); });
    }
    ~PtyBoard()
    {
        stop_ = true;
        thread_.join();
    }
    PtyBoard(const PtyBoard &) = delete;
    PtyBoard &operator=(const PtyBoard &) = delete;

    const std::string &Device() const { return pty_.Slave(); }

    // The five bytes (or any other bytes) that answer each status request.
    void SetReply(const std::string &reply)
    {
        std::lock_guard<std::mutex> hold(lock_);
        reply_ = reply;
    }
    // Bytes sent after the next reply only, as a line glitch would, gapUs after its
    // last byte.
    void AddStrayAfterNextReply(const std::string &stray, int gapUs = 0)
    {
        std::lock_guard<std::mutex> hold(lock_);
        stray_ = stray;
        strayGapUs_ = gapUs;
    }
    // The next answer only: `ahead` and then the reply, its last byte gapUs after the
    // rest, as a glitch just before a reply and a hiccup inside it would make it.
    void CutNextReply(const std::string &ahead, int gapUs)
    {
        std::lock_guard<std::mutex> hold(lock_);
        ahead_ = ahead;
        aheadGapUs_ = gapUs;
    }
    // Bytes sent at once whenever a command (not a status request) has come, as noise
    // from the line would while the host is still writing.
    void SetNoiseAfterCommands(const std::string &noise)
    {
        std::lock_guard<std::mutex> hold(lock_);
        noise_ = noise;
    }
    // Wait this long before answering, so that a reply can straddle the read time-out.
    void SetDelayMs(int ms) { delayMs_ = ms; }
    // Answer no request at all.
    void SetSilent(bool silent) { silent_ = silent; }
    // Swallow what arrives for this long after each open, as the Uno's boot loader does.
    void SetResetMs(int ms) { resetMs_ = ms; }
    // Send each byte a 9600-baud byte time after the last (on by default).
    void SetPaced(bool paced) { paced_ = paced; }
    // The board is unplugged: the master goes away.
    void HangUp()
    {
        hangUp_ = true;
        while (!hungUp_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<Frame> Frames() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return frames_;
    }
    // The frame texts only, in order, without status requests when `withStatus` is false.
    std::vector<std::string> Texts(bool withStatus = true) const
    {
        std::vector<std::string> out;
        for (const Frame &f : Frames())
            if (withStatus || f.text != "S")
                out.push_back(f.text);
        return out;
    }
    int Count(const std::string &text) const
    {
        int n = 0;
        for (const Frame &f : Frames())
            if (f.text == text)
                ++n;
        return n;
    }
    int CountPrefix(char c) const
    {
        int n = 0;
        for (const Frame &f : Frames())
            if (!f.text.empty() && f.text[0] == c && (f.text.size() == 1 || f.text[1] == ' '))
                ++n;
        return n;
    }

private:
    double Now() const
    {
        return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    }
    void Log(const std::string &text)
    {
        std::lock_guard<std::mutex> hold(lock_);
        frames_.push_back({Now(), text});
    }

    void Run()
    {
        bool open = false;
        while (!stop_) {
            if (hangUp_) {
                pty_.HangUp();
                hungUp_ = true;
                return;
            }
            pollfd p{pty_.Master(), POLLIN, 0};
            int r = poll(&p, 1, 5);
            // What the program wrote before it closed is still to be read.
            ssize_t n = 0;
            if (r > 0 && (p.revents & POLLIN)) {
                if (!open) {
                    open = true;
                    openedAt_ = Clock::now();
                    Log("open");
                }
                char buf[256];
                n = read(pty_.Master(), buf, sizeof buf);
                for (ssize_t i = 0; i < n; ++i)
                    Take(static_cast<unsigned char>(buf[i]));
            }
            if (r > 0 && (p.revents & POLLHUP) && n <= 0) {
                if (open)
                    Log("close");
                open = false;
                command_.clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (!open && !(p.revents & POLLHUP)) {
                open = true;
                openedAt_ = Clock::now();
                Log("open");
            }
        }
    }

    static size_t Length(unsigned char cmd)
    {
        switch (cmd) {
        case 'S':
            return 1;
        case 'A':
        case 'B':
            return 2;
        case 'T':
        case 'U':
            return 17;
        default:
            return 0;
        }
    }

    void Take(unsigned char c)
    {
        if (Clock::now() - openedAt_ < std::chrono::milliseconds(resetMs_.load())) {
            Log("~ " + Hex(std::string(1, char(c))));
            return;
        }
        if (command_.empty() && Length(c) == 0) {
            Log("? " + Hex(std::string(1, char(c))));
            return;
        }
        command_ += char(c);
        if (command_.size() < Length(static_cast<unsigned char>(command_[0])))
            return;
        std::string cmd = command_;
        command_.clear();
        if (cmd == "S") {
            Log("S");
            Answer();
        } else {
            Log(std::string(1, cmd[0]) + " " + Hex(cmd.substr(1)));
            std::string noise;
            {
                std::lock_guard<std::mutex> hold(lock_);
                noise = noise_;
            }
            if (!noise.empty())
                pty_.Send(noise);
        }
    }

    void Answer()
    {
        if (silent_)
            return;
        if (delayMs_ > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
        std::string out;
        size_t strayFrom = 0;
        int strayGapUs = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            strayFrom = reply_.size();
            strayGapUs = strayGapUs_;
            out = reply_ + stray_;
            stray_.clear();
            if (!ahead_.empty() && !reply_.empty()) {
                out = ahead_ + reply_;
                strayFrom = out.size() - 1;
                strayGapUs = aheadGapUs_;
                ahead_.clear();
            }
        }
        std::string cameMeanwhile;
        for (size_t i = 0; i < out.size(); ++i) {
            if (i == strayFrom && strayGapUs > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(strayGapUs));
            pty_.Send(out.substr(i, 1));
            if (paced_)
                std::this_thread::sleep_for(std::chrono::microseconds(1042));
            // A byte that came while the reply was going out collided with it.
            pollfd p{pty_.Master(), POLLIN, 0};
            if (i + 1 < out.size() && poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                char buf[64];
                ssize_t n = read(pty_.Master(), buf, sizeof buf);
                for (ssize_t k = 0; k < n; ++k) {
                    Log("! " + Hex(std::string(1, buf[k])));
                    cameMeanwhile += buf[k];
                }
            }
        }
        for (char c : cameMeanwhile)
            Take(static_cast<unsigned char>(c));
    }

    Pty pty_;
    Clock::time_point start_;
    Clock::time_point openedAt_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<Frame> frames_;
    std::string reply_ = std::string(5, '\0');
    std::string stray_;
    int strayGapUs_ = 0;
    std::string ahead_;
    int aheadGapUs_ = 0;
    std::string noise_;
    std::string command_;
    std::atomic<bool> stop_{false}, hangUp_{false}, hungUp_{false};
    std::atomic<bool> silent_{false}, paced_{true};
    std::atomic<int> resetMs_{0}, delayMs_{0};
};

#endif
