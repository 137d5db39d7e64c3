// Collects what the code under test writes to a standard stream (fd 1 or 2), with
// the Windows C run-time's descriptor calls.
#ifndef QUOREL_TESTS_WINE_CAPTURE_H
#define QUOREL_TESTS_WINE_CAPTURE_H

#include <io.h>

#include <cstdio>
#include <string>

class CaptureFd {
public:
    explicit CaptureFd(int fd) : fd_(fd)
    {
        std::fflush(stream());
        file_ = std::tmpfile();
        saved_ = _dup(fd_);
        _dup2(_fileno(file_), fd_);
    }
    ~CaptureFd() { Stop(); }
    CaptureFd(const CaptureFd &) = delete;
    CaptureFd &operator=(const CaptureFd &) = delete;

    // Ends the capture and gives what was written.
    std::string Stop()
    {
        if (saved_ >= 0) {
            std::fflush(stream());
            _dup2(saved_, fd_);
            _close(saved_);
            saved_ = -1;
            std::rewind(file_);
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
                text_.append(buf, n);
            std::fclose(file_);
        }
        return text_;
    }

private:
    std::FILE *stream() const { return fd_ == 1 ? stdout : stderr; }

    int fd_;
    std::FILE *file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

#endif
