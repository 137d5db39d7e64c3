// The frame log: one line per event on the line, each written with a single write(2)
// as it happens, so another process can tail the file and never sees half a line.
// It also keeps the last few command lines for the live screen.
#ifndef UNO_SIM_FRAME_LOG_H
#define UNO_SIM_FRAME_LOG_H

#include <array>
#include <string>
#include <string_view>

#include "clock.h"

namespace unosim {

class FrameLog {
public:
    FrameLog() = default;
    FrameLog(const FrameLog &) = delete;
    FrameLog &operator=(const FrameLog &) = delete;
    ~FrameLog();

    // Opens (and truncates) `path`; "-" is standard output. False with a message.
    bool open(const std::string &path, std::string &error);
    // Prefix every line with "<seconds>.<9-digit ns> " of the event's monotonic time.
    void setTimestamps(bool on) { timestamps_ = on; }

    // Writes one line (without its newline) for an event at time `at`. Without a file
    // only the screen's history keeps it. A failed write is reported once on stderr.
    void line(Nanos at, std::string_view text);

    // The last lines other than status requests, replies and control echoes, oldest
    // first, for the screen; `count` of the slots are filled.
    static constexpr size_t HISTORY = 6;
    const std::array<std::string, HISTORY> &history() const { return history_; }
    size_t historyCount() const { return historyCount_; }
    // Rises with every line; the screen compares it to know it must redraw.
    unsigned long serial() const { return serial_; }

private:
    int fd_ = -1;
    bool ownsFd_ = false;
    bool timestamps_ = false;
    bool failed_ = false;
    std::array<std::string, HISTORY> history_{};
    size_t historyCount_ = 0;
    unsigned long serial_ = 0;
};

} // namespace unosim

#endif
