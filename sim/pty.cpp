#include "pty.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace unosim {

namespace {

std::string osError(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Raw 8N1 at 9600, as the host will set it too.
bool makeRaw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

} // namespace

// ---- The pair ------------------------------------------------------------------------

Pty::Pty(Pty &&other) noexcept
{
    *this = std::move(other);
}

Pty &Pty::operator=(Pty &&other) noexcept
{
    if (this != &other) {
        close();
        master_ = other.master_;
        watch_ = other.watch_;
        slave_ = std::move(other.slave_);
        hostOpen_ = other.hostOpen_;
        writeFailed_ = other.writeFailed_;
        warnedExclusive_ = other.warnedExclusive_;
        other.master_ = -1;
        other.watch_ = -1;
        other.hostOpen_ = false;
    }
    return *this;
}

Pty::~Pty()
{
    close();
}

bool Pty::create(std::string &error)
{
    close();
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0) {
        error = osError("cannot make a pseudo-terminal (posix_openpt)");
        return false;
    }
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        error = osError("cannot unlock the pseudo-terminal");
        ::close(m);
        return false;
    }
    char name[PATH_MAX];
    if (ptsname_r(m, name, sizeof name) != 0) {
        error = osError("cannot name the pseudo-terminal");
        ::close(m);
        return false;
    }

    // Watch before the first open so that no open of the host's can slip past.
    int w = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w >= 0 && inotify_add_watch(w, name, IN_OPEN | IN_CLOSE) < 0) {
        ::close(w);
        w = -1;
    }

    // Opening and closing the slave once puts the master into the "closed" state
    // (POLLHUP); a slave never opened shows nothing at all.
    int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) {
        error = osError("cannot open the pseudo-terminal's slave");
        if (w >= 0)
            ::close(w);
        ::close(m);
        return false;
    }
    bool raw = makeRaw(s);
    int rawErrno = errno;
    ::close(s);
    if (!raw) {
        errno = rawErrno;
        error = osError("cannot set the pseudo-terminal to raw");
        if (w >= 0)
            ::close(w);
        ::close(m);
        return false;
    }

    master_ = m;
    watch_ = w;
    slave_ = name;
    hostOpen_ = false;
    writeFailed_ = false;
    warnedExclusive_ = false;
    readWatch(); // our own open and close
    return true;
}

void Pty::close()
{
    if (watch_ >= 0)
        ::close(watch_);
    if (master_ >= 0)
        ::close(master_);
    watch_ = -1;
    master_ = -1;
    hostOpen_ = false;
}

// ---- Seeing the host -----------------------------------------------------------------

namespace {
constexpr Nanos LOOK_CLOSED = 10 * MILLISECOND; // without inotify
constexpr Nanos LOOK_UNDECIDED = 1 * MILLISECOND;
constexpr Nanos UNDECIDED_LIMIT = 100 * MILLISECOND;
} // namespace

Pty::WatchEvents Pty::readWatch()
{
    WatchEvents seen;
    if (watch_ < 0)
        return seen;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(watch_, buf, sizeof buf);
        if (n <= 0)
            break;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            if (ev->mask & IN_CLOSE) {
                seen.closed = true;
                seen.openedAfterClose = false;
            }
            if (ev->mask & IN_CLOSE_WRITE)
                seen.closedWriter = true;
            if (ev->mask & IN_OPEN)
                seen.opened = seen.openedAfterClose = true;
            // A lost event may have been any; the level will tell.
            if (ev->mask & IN_Q_OVERFLOW)
                seen.opened = seen.closed = seen.closedWriter = true;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    return seen;
}

void Pty::settle(Nanos now, WatchEvents seen, bool levelCounts, std::vector<Change> &out)
{
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0)
        return;
    bool levelOpen = !(p.revents & POLLHUP);
    bool unread = p.revents & POLLIN;

    if (hostOpen_) {
        undecidedSince_ = NEVER;
        if (seen.closed) {
            out.push_back(Change::Closed);
            hostOpen_ = false;
            if (seen.openedAfterClose) {
                // Closed and opened again (and perhaps closed once more).
                out.push_back(Change::Opened);
                hostOpen_ = true;
                if (!levelOpen) {
                    out.push_back(Change::Closed);
                    hostOpen_ = false;
                }
            } else if (levelOpen) {
                undecidedSince_ = now;
            }
        } else if (!levelOpen) {
            out.push_back(Change::Closed); // its event was lost
            hostOpen_ = false;
        }
        return;
    }

    bool undecided = undecidedSince_ != NEVER;
    if (undecided && !levelOpen)
        undecided = false; // that close has finished
    bool levelSays = levelOpen && (levelCounts || watch_ < 0 ||
                                   (undecided && now - undecidedSince_ >= UNDECIDED_LIMIT));
    if (seen.opened || unread || levelSays) {
        // Open now, or opened (and written to) and closed again since the last look.
        out.push_back(Change::Opened);
        hostOpen_ = true;
        undecided = false;
        if (!levelOpen) {
            out.push_back(Change::Closed);
            hostOpen_ = false;
        }
    }
    if (!undecided)
        undecidedSince_ = NEVER;
}

void Pty::changes(Nanos now, std::vector<Change> &out)
{
    if (master_ < 0)
        return;
    settle(now, readWatch(), false, out);
}

Nanos Pty::nextLook(Nanos now) const
{
    if (master_ < 0 || hostOpen_)
        return NEVER;
    if (undecidedSince_ != NEVER)
        return now + LOOK_UNDECIDED;
    return watch_ < 0 ? now + LOOK_CLOSED : NEVER;
}

void Pty::dropStaleInput(Nanos now, std::vector<Change> &out)
{
    // Also when the host has opened again already: nothing was written since its close.
    if (master_ < 0)
        return;
    int s = ::open(slave_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s >= 0) {
        tcflush(s, TCIFLUSH);
        ::close(s);
    } else if (errno == EBUSY && !warnedExclusive_ && geteuid() != 0) {
        // A pseudo-terminal's slave keeps TIOCEXCL past its last close (while the master
        // lives), unlike a real serial port: whoever set it must clear it before closing.
        std::fprintf(stderr,
                     "uno-sim: the program that closed %s left it exclusive (TIOCEXCL); only root "
                     "can open it "
                     "again unless that program clears it (TIOCNXCL) before it closes\n",
                     slave_.c_str());
        warnedExclusive_ = true;
    }
    // Our own open and close are among these events, and may have swallowed an open of
    // the host's. Our open is read-only, so a close of a writer is the host's; an open
    // event after our close is the host's; and, our close being over, an open level is
    // the host's unless its own close is still going on.
    WatchEvents seen = readWatch();
    WatchEvents host = seen;
    if (s >= 0) {
        host.opened = seen.closedWriter || seen.openedAfterClose;
        host.closed = seen.closedWriter;
    }
    settle(now, host, undecidedSince_ == NEVER, out);
}

// ---- Bytes ---------------------------------------------------------------------------

long Pty::read(std::uint8_t *buf, size_t max)
{
    if (master_ < 0 || max == 0)
        return 0;
    for (;;) {
        ssize_t n = ::read(master_, buf, max);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1; // EIO: the slave is closed and nothing is left
    }
}

size_t Pty::write(const std::uint8_t *bytes, size_t count)
{
    if (master_ < 0 || !hostOpen_)
        return count;
    for (;;) {
        ssize_t n = ::write(master_, bytes, count);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        // EIO: the host closed it a moment ago; the poll will show the hang-up. Anything
        // else is reported once; the bytes are lost as on a broken cable.
        if (errno != EIO && !writeFailed_) {
            std::fprintf(stderr, "uno-sim: write to %s failed: %s\n", slave_.c_str(),
                         std::strerror(errno));
            writeFailed_ = true;
        }
        return count;
    }
}

// ---- The link ------------------------------------------------------------------------

bool Link::point(const std::string &target, std::string &error)
{
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = path_ + " exists and is not a symbolic link; not replacing it";
        return false;
    }
    std::string tmp = path_ + ".uno-sim-" + std::to_string(getpid());
    ::unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) {
        error = osError(("cannot make the link " + path_).c_str());
        return false;
    }
    if (rename(tmp.c_str(), path_.c_str()) != 0) {
        error = osError(("cannot make the link " + path_).c_str());
        ::unlink(tmp.c_str());
        return false;
    }
    target_ = target;
    return true;
}

void Link::remove()
{
    if (path_.empty() || target_.empty())
        return;
    char buf[PATH_MAX];
    ssize_t n = readlink(path_.c_str(), buf, sizeof buf - 1);
    if (n >= 0) {
        buf[n] = '\0';
        if (target_ == buf)
            ::unlink(path_.c_str());
    }
    target_.clear();
}

} // namespace unosim
