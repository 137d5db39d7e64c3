// uno-sim's frame log, read as it grows: one frame a line, "<seconds> <text>", and what
// the tests ask of it. Shared by the Linux board (sim_board.h) and the Windows one under
// Wine (tests/wine/wine_board.h), which differ in how they start the simulator and talk
// to it.
#ifndef QUOREL_TESTS_FRAME_LOG_H
#define QUOREL_TESTS_FRAME_LOG_H

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

struct LogFrame {
    double ms; // the simulator's monotonic clock (steady_clock on Linux), in ms
    std::string text;
};

// Moves every whole line of `pending` (bytes read from the log so far) into `frames`;
// a line cut short by the read stays in `pending` for the next one.
inline void TakeFrameLines(std::string &pending, std::vector<LogFrame> &frames)
{
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        size_t sp = line.find(' ');
        LogFrame f{0, line};
        if (sp != std::string::npos) {
            f.ms = std::strtod(line.substr(0, sp).c_str(), nullptr) * 1e3;
            f.text = line.substr(sp + 1);
        }
        frames.push_back(f);
    }
}

// A board's frame log and its control lines. A board names its log's file once it knows
// it, and says how a control line reaches the simulator.
class LoggedBoard {
public:
    using Frame = LogFrame;

    virtual ~LoggedBoard() = default;

    // A control line: "key 784", "mode partial", "hangup", "mark TEXT"...
    virtual void Tell(const std::string &line) const = 0;
    // A control line, and the wait until the simulator has applied it (its mark echoes).
    bool TellAndWait(const std::string &line)
    {
        std::string mark = "sync " + std::to_string(++marks_);
        Tell(line);
        Tell("mark " + mark);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            for (const Frame &f : Frames())
                if (f.text == "# mark " + mark)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Every frame the log holds so far.
    std::vector<Frame> Frames()
    {
        std::ifstream log(logPath_, std::ios::binary);
        if (log) {
            log.seekg(offset_);
            std::ostringstream rest;
            rest << log.rdbuf();
            pending_ += rest.str();
            offset_ += std::streamoff(rest.str().size());
        }
        TakeFrameLines(pending_, frames_);
        return frames_;
    }
    // The frame texts in order; without status requests, replies and notes when
    // `withStatus` is false.
    std::vector<std::string> Texts(bool withStatus = true)
    {
        std::vector<std::string> out;
        for (const Frame &f : Frames()) {
            bool status = f.text == "S" || f.text.rfind("R ", 0) == 0 || f.text[0] == '#';
            if (withStatus || !status)
                out.push_back(f.text);
        }
        return out;
    }
    int Count(const std::string &text)
    {
        int n = 0;
        for (const Frame &f : Frames())
            n += f.text == text;
        return n;
    }
    int CountPrefix(char c)
    {
        int n = 0;
        for (const Frame &f : Frames())
            n += !f.text.empty() && f.text[0] == c && (f.text.size() == 1 || f.text[1] == ' ');
        return n;
    }
    // The whole log, for a failure message.
    std::string Dump()
    {
        std::string all;
        for (const Frame &f : Frames())
            all += std::to_string(f.ms) + " " + f.text + "\n";
        return all;
    }

protected:
    void ReadLogFrom(const std::string &path) { logPath_ = path; }

private:
    std::string logPath_;
    int marks_ = 0;
    std::streamoff offset_ = 0;
    std::string pending_;
    std::vector<Frame> frames_;
};

#endif
