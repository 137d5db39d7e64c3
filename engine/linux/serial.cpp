// Serial ports on Linux: a tty through termios and poll(). See serial.h for the
// contract; the calls themselves are shared (serial_common.cpp), and this file gives
// their device (serial_device.h): the open, and each OS call on an open tty.
//
// A hang-up (the USB device gone, a pseudo-terminal's other side closed: POLLHUP, a read
// of 0, EIO) is COM_ERR_HANGUP, which the shared part makes sticky.

#include "core/serial_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using engine::msLeft;
using engine::SerialClock;
using engine::serialSystemError;

bool baudConstant(long baud, speed_t &out)
{
    struct Entry {
        long baud;
        speed_t code;
    };
    static constexpr Entry BAUD_CODES[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000},
    };
    for (const Entry &e : BAUD_CODES) {
        if (e.baud == baud) {
            out = e.code;
            return true;
        }
    }
    return false;
}

// Builds raw settings from the device's current ones; false when the baud rate has no
// constant here.
bool rawSettings(termios &t, const engine::LineSettings &line)
{
    speed_t speed;
    if (!baudConstant(line.baud, speed))
        return false;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static constexpr tcflag_t SIZE_FLAGS[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |=
        SIZE_FLAGS[line.dataBits - 5] | CLOCAL | CREAD | HUPCL; // HUPCL: lines drop even if we die
    if (line.parity != COM_PARITY_NONE) {
        t.c_cflag |= PARENB;
        if (line.parity == COM_PARITY_ODD)
            t.c_cflag |= PARODD;
    }
    if (line.stopBits == COM_STOP_BITS_2)
        t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return cfsetispeed(&t, speed) == 0 && cfsetospeed(&t, speed) == 0;
}

// Asks the driver to hand on received bytes at once (ASYNC_LOW_LATENCY: a USB bridge's
// driver lowers its chip's latency timer, an FTDI's from 16 ms to 1 ms). Where the
// driver does not offer it (a pty, most drivers) the port works as it is: nothing is
// said, and nothing fails. True when it set the flag, for the close to clear it again.
bool askLowLatency(int fd)
{
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0)
        return false;
    info.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &info) == 0;
}

// Puts the driver's latency back as the open found it.
void dropLowLatency(int fd)
{
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0)
        return;
    info.flags &= ~ASYNC_LOW_LATENCY;
    (void)ioctl(fd, TIOCSSERIAL, &info);
}

class Tty final : public engine::SerialDevice {
public:
    Tty(int fd, const termios &saved, bool lowLatency)
        : fd_(fd), saved_(saved), lowLatency_(lowLatency)
    {
    }
    Tty(const Tty &) = delete;
    Tty &operator=(const Tty &) = delete;
    ~Tty() override;

    int write(const char *bytes, int count) override;
    int readWithin(char *bytes, int count, SerialClock::time_point deadline) override;
    int readNow(char *bytes, int count) override;
    int inputWaiting() override;
    int flushInput() override;
    int discardWithin(int waiting, SerialClock::time_point until) override;
    int waitOutputQueue(SerialClock::time_point) override { return 0; }

private:
    int fd_;
    termios saved_;   // the settings to put back
    bool lowLatency_; // the open set ASYNC_LOW_LATENCY
};

// Puts the device back as it was found and lets it go.
Tty::~Tty()
{
    // Give bytes still queued a bounded moment to leave, so that putting the old
    // settings back does not change the line under them.
    auto until = SerialClock::now() + engine::SERIAL_CLOSE_DRAIN_LIMIT;
    int queued = 0;
    while (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 && SerialClock::now() < until)
        poll(nullptr, 0, 2);
    // The modem lines drop on close whatever the old settings say (a pseudo-terminal
    // has none and refuses; that is fine).
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd_, TIOCMBIC, &lines);
    tcsetattr(fd_, TCSANOW, &saved_);
    if (lowLatency_)
        dropLowLatency(fd_);
    ioctl(fd_, TIOCNXCL);
    close(fd_); // also drops the flock
}

int Tty::write(const char *bytes, int count)
{
    const auto deadline = SerialClock::now() + engine::SERIAL_WRITE_TIMEOUT;
    int done = 0;
    while (done < count) {
        ssize_t n = ::write(fd_, bytes + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            if (errno == EIO || errno == EPIPE)
                return COM_ERR_HANGUP;
            return serialSystemError(errno);
        }
        int wait = msLeft(deadline);
        if (wait == 0)
            break;
        pollfd pfd{fd_, POLLOUT, 0};
        int r = poll(&pfd, 1, wait);
        if (r < 0 && errno != EINTR)
            return serialSystemError(errno);
        if (r > 0 && (pfd.revents & (POLLHUP | POLLERR)))
            return COM_ERR_HANGUP;
        if (r > 0 && (pfd.revents & POLLNVAL))
            return serialSystemError(EBADF);
    }
    return done;
}

// With VMIN=0 and VTIME=0 a read of an empty line gives 0 at once, so the wait is
// poll()'s, and a read of 0 after poll() said readable is the hang-up.
int Tty::readWithin(char *bytes, int count, SerialClock::time_point deadline)
{
    for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        int r = poll(&pfd, 1, msLeft(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return serialSystemError(errno);
        }
        if (r == 0) {
            if (msLeft(deadline) == 0)
                return 0;
            continue;
        }
        if (pfd.revents & (POLLHUP | POLLERR))
            return COM_ERR_HANGUP;
        if (pfd.revents & POLLNVAL)
            return serialSystemError(EBADF);
        ssize_t n = read(fd_, bytes, static_cast<size_t>(count));
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0 || errno == EIO)
            return COM_ERR_HANGUP;
        if (errno != EINTR && errno != EAGAIN)
            return serialSystemError(errno);
    }
}

int Tty::readNow(char *bytes, int count)
{
    ssize_t n = read(fd_, bytes, static_cast<size_t>(count));
    return n > 0 ? static_cast<int>(n) : 0;
}

int Tty::inputWaiting()
{
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0) {
        if (errno == EIO)
            return COM_ERR_HANGUP;
        return serialSystemError(errno);
    }
    return std::max(waiting, 0);
}

int Tty::flushInput()
{
    int waiting = 0;
    // Nothing there, nothing to discard: a byte that comes in the meantime stays for
    // the next read to count, rather than going uncounted with a flush. (On a port
    // that has hung up the count fails, and the flush below says so.)
    if (ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0)
        return 0;
    if (waiting < 0)
        waiting = 0;
    if (tcflush(fd_, TCIFLUSH) != 0) {
        if (errno == EIO)
            return COM_ERR_HANGUP;
        return serialSystemError(errno);
    }
    return waiting;
}

int Tty::discardWithin(int, SerialClock::time_point until)
{
    pollfd pfd{fd_, POLLIN, 0};
    int r = poll(&pfd, 1, msLeft(until));
    if (r < 0)
        return errno == EINTR ? 0 : serialSystemError(errno);
    if (r == 0)
        return 0;
    if (pfd.revents & (POLLHUP | POLLERR))
        return COM_ERR_HANGUP;
    if (pfd.revents & POLLNVAL)
        return serialSystemError(EBADF);
    char sink[256];
    ssize_t n = read(fd_, sink, sizeof sink);
    if (n == 0 || (n < 0 && errno == EIO))
        return COM_ERR_HANGUP;
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        return serialSystemError(errno);
    return n > 0 ? static_cast<int>(n) : 0;
}

} // namespace

namespace engine {

std::string serialOpenPath(const std::string &device)
{
    return device;
}

int openSerialDevice(const std::string &device, const LineSettings &line,
                     std::unique_ptr<SerialDevice> &opened, std::string &why)
{
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        why = std::strerror(err);
        if (err == EBUSY) {
            why = "in use by another program";
            return COM_ERR_BUSY;
        }
        if (err == ENOENT || err == ENXIO || err == ENODEV || err == ENOTDIR || err == EACCES ||
            err == EPERM || err == EIO) {
            noteOsError(err);
            return COM_ERR_NO_DEVICE;
        }
        return serialSystemError(err);
    }
    bool claimed = false; // TIOCEXCL is ours to clear
    auto fail = [&](int code) {
        if (claimed)
            ioctl(fd, TIOCNXCL);
        close(fd);
        return code;
    };
    // An OS call failed: `err` for ComLastOsError, `doing` and its message for the
    // line on standard error.
    auto failOs = [&](int err, const char *doing, int code = COM_ERR_SYSTEM) {
        why = std::string(doing) + ": " + std::strerror(err);
        noteOsError(err);
        return fail(code);
    };
    if (!isatty(fd)) {
        why = "not a terminal";
        return fail(COM_ERR_NOT_A_TTY);
    }
    // The lock comes before TIOCEXCL: when another holder has the device, we must not
    // touch the exclusive flag it set (clearing it on our way out would drop its claim).
    // flock also holds against root, which TIOCEXCL does not stop.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) {
            why = "in use by another program";
            return fail(COM_ERR_BUSY);
        }
        return failOs(err, "cannot lock");
    }
#ifdef TIOCGEXCL
    // A program that holds the tty with TIOCEXCL alone keeps everyone out but root;
    // as root we would open it anyway, share it and clear its claim at our close.
    int held = 0;
    if (ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) {
        why = "in use by another program";
        return fail(COM_ERR_BUSY);
    }
#endif
    if (ioctl(fd, TIOCEXCL) != 0)
        return failOs(errno, "cannot take exclusively");
    claimed = true;
    termios saved{};
    if (tcgetattr(fd, &saved) != 0)
        return failOs(errno, "cannot read settings");
    termios raw = saved;
    if (!lineSupported(line, why))
        return fail(COM_ERR_BAD_SETTINGS);
    if (!rawSettings(raw, line)) {
        why = "no termios speed for " + std::to_string(line.baud) + " baud";
        return fail(COM_ERR_BAD_SETTINGS);
    }
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        int err = errno;
        return failOs(err, "cannot set settings",
                      err == EINVAL ? COM_ERR_BAD_SETTINGS : COM_ERR_SYSTEM);
    }
    const bool lowLatency = askLowLatency(fd);
    // Whatever the device received before it was ours belongs to nobody.
    tcflush(fd, TCIFLUSH); // not TCOFLUSH: on a pty that drops what the far end has yet to read
    opened = std::make_unique<Tty>(fd, saved, lowLatency);
    return 0;
}

} // namespace engine
