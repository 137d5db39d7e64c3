/*
 * Sends event lines to a file or standard output and keeps the latest ones of interest in memory.
 * Each call to line first updates the serial number and the history, then builds the whole output
 * line in a local buffer and writes it, so the screen's data is kept up even with no log open.
 */
#include "frame_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace unosim {

FrameLog::~FrameLog()
{
    // Standard output is borrowed, so it is left open.
    if (ownsFd_ && fd_ >= 0)
        ::close(fd_);
}

bool FrameLog::open(const std::string &path, std::string &error)
{
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        ownsFd_ = false;
        return true;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open log " + path + ": " + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    ownsFd_ = true;
    return true;
}

void FrameLog::line(Nanos at, std::string_view text)
{
    ++serial_;
    // The screen lists what the host sent and what became of the line, not the polling
    // nor the controls it echoes itself.
    if (!text.empty() && text != "S" && text[0] != 'R' && text[0] != '#') {
        // When full, entries 1 to 5 move down to 0 to 4, dropping the oldest and freeing slot 5
        // for the new line.
        if (historyCount_ == HISTORY) {
            for (size_t i = 1; i < HISTORY; ++i)
                history_[i - 1] = std::move(history_[i]);
            --historyCount_;
        }
        history_[historyCount_++] = std::string(text);
    }
    if (fd_ < 0)
        return;

    // A T or U line is the longest: 2 + 32 characters; marks are clipped well below 256.
    char buf[320];
    size_t len = 0;
    if (timestamps_) {
        // The fraction is padded to nine digits: 1500000000 ns becomes "1.500000000 ".
        int n = std::snprintf(buf, sizeof buf, "%lld.%09lld ",
                              static_cast<long long>(at / 1'000'000'000),
                              static_cast<long long>(at % 1'000'000'000));
        len = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // One byte is held back for the newline, so an overlong text is clipped but the line still
    // ends properly.
    size_t room = sizeof buf - len - 1;
    size_t take = text.size() < room ? text.size() : room;
    std::memcpy(buf + len, text.data(), take);
    len += take;
    buf[len++] = '\n';

    size_t done = 0;
    // A write may take only part of the line; the loop then goes on from the first byte not taken.
    while (done < len) {
        ssize_t n = ::write(fd_, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, or the loop could spin without progress.
        if (n <= 0) {
            if (!failed_) {
                std::fprintf(stderr,
                             "uno-sim: cannot write the frame log: %s (further lines are lost)\n",
                             n < 0 ? std::strerror(errno) : "nothing written");
                failed_ = true;
            }
            return;
        }
        done += static_cast<size_t>(n);
    }
}

} // namespace unosim
