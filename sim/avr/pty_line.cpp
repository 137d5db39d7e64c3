/*
 * Sets up a pseudo-terminal and moves bytes through its master end without waiting. create() has
 * to succeed before the other calls, which all work on the descriptor it leaves in master_.
 * Whether a client is there is not stored: clientPresent() and read() each learn it from the
 * kernel at the moment of the call.
 */
#include "pty_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

PtyLine::~PtyLine()
{
    if (!linkPath_.empty()) {
        /* Only our own link: another instance may have taken the name since. */
        char target[256];
        // readlink() adds no terminator, so one byte of the buffer is kept back for it.
        ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (slaveName_ == target)
                unlink(linkPath_.c_str());
        }
    }
    if (master_ >= 0)
        close(master_);
}

bool PtyLine::create(const std::string &linkPath, std::string *error)
{
    // On the error returns below, master_ stays open and the destructor closes it.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        *error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slaveName_ = name;

    /* A slave never opened shows no hang-up on the master; open and close it once, so
     * that "nobody has it open" reads the same before the first client as after one. */
    int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return false;
    }

    termios tio;
    // The mode belongs to the terminal, not to this descriptor, so it outlasts the close below
    // while the master stays open.
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        tcsetattr(slave, TCSANOW, &tio);
    }
    close(slave);

    if (!linkPath.empty()) {
        struct stat st;
        // lstat() looks at the link itself, so a leftover link whose target is gone is still found
        // and replaced.
        if (lstat(linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                *error = linkPath + " exists and is not a symlink; not replacing it";
                return false;
            }
            unlink(linkPath.c_str());
        }
        if (symlink(slaveName_.c_str(), linkPath.c_str()) != 0) {
            *error = "cannot create the link " + linkPath + ": " + std::strerror(errno);
            return false;
        }
        // Recorded only once the link exists, so the destructor never considers a path that
        // create() refused.
        linkPath_ = linkPath;
    }
    return true;
}

bool PtyLine::clientPresent() const
{
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 0) < 0)
        return false;
    // A poll() result of 0 also lands here: no hang-up, just a client that has sent nothing.
    return !(p.revents & POLLHUP);
}

long PtyLine::read(uint8_t *buffer, size_t size)
{
    ssize_t n = ::read(master_, buffer, size);
    if (n > 0)
        return n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return -1; /* EIO: no client, nothing left */
}

bool PtyLine::write(const uint8_t *bytes, size_t count)
{
    while (count > 0) {
        ssize_t n = ::write(master_, bytes, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A full buffer (EAGAIN) ends here too, and earlier bytes may already have gone out:
            // of 5, perhaps 3.
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}
