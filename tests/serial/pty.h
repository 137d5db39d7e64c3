// A pseudo-terminal made by the test: the program opens its slave as a serial
// port, the test plays the far end on the master.
#ifndef QUOREL_TESTS_PTY_H
#define QUOREL_TESTS_PTY_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

// Bytes as the frame logs show them: two lower-case hex digits each, no spaces.
inline std::string Hex(const std::string &bytes)
{
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

#ifdef _WIN32
// On Windows the boards live on the Linux side (tests/wine/wine_board.h); only the
// capture of a standard stream is here.
#include "wine_capture.h"
#else
class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {0};
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0) {
            std::perror("pseudo-terminal");
            std::abort();
        }
        slave_ = name;
        // Non-blocking: a poll that reports the slave's close can be followed by a
        // reopen before the read, which would then block for good.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { HangUp(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &Slave() const { return slave_; }
    int Master() const { return master_; }

    // The far end goes away, as a board unplugged.
    void HangUp()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

    void Send(const std::string &bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd pfd{master_, POLLOUT, 0};
                poll(&pfd, 1, 10);
            } else if (n < 0 && errno != EINTR) {
                return;
            }
        }
    }

    // Up to `count` bytes the program sent, waiting at most `limit` for all of them.
    std::string Receive(size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(2)) const
    {
        std::string got;
        auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd pfd{master_, POLLIN, 0};
            if (poll(&pfd, 1, int(left.count())) <= 0)
                continue;
            char buf[256];
            ssize_t n = read(master_, buf, std::min(sizeof buf, count - got.size()));
            if (n > 0)
                got.append(buf, size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
        return got;
    }

private:
    int master_ = -1;
    std::string slave_;
};

// Collects what the code under test writes to a standard stream (fd 1 or 2).
class CaptureFd {
public:
    explicit CaptureFd(int fd) : fd_(fd)
    {
        std::fflush(fd == 1 ? stdout : stderr);
        char path[] = "/tmp/quorel-capture-XXXXXX";
        file_ = mkstemp(path);
        unlink(path);
        saved_ = dup(fd_);
        dup2(file_, fd_);
    }
    ~CaptureFd() { Stop(); }
    CaptureFd(const CaptureFd &) = delete;
    CaptureFd &operator=(const CaptureFd &) = delete;

    // Ends the capture and gives what was written.
    std::string Stop()
    {
        if (saved_ >= 0) {
            std::fflush(fd_ == 1 ? stdout : stderr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            lseek(file_, 0, SEEK_SET);
            char buf[4096];
            ssize_t n;
            while ((n = read(file_, buf, sizeof buf)) > 0)
                text_.append(buf, size_t(n));
            close(file_);
        }
        return text_;
    }

private:
    int fd_;
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};

#endif // _WIN32

#endif
