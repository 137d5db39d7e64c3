// uno-sim's frame log, read as it grows: one frame a line, "<seconds> <text>". Shared by
// the Linux board (sim_board.h) and the Windows one under Wine (tests/wine/wine_board.h),
// which differ only in how they read the file.
#ifndef QUOREL_TESTS_FRAME_LOG_H
#define QUOREL_TESTS_FRAME_LOG_H

#include <cstdlib>
#include <string>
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

#endif
