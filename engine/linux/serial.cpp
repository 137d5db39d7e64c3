// Serial ports on POSIX termios + poll(). See serial.h for the contract.
//
// Every COM number owns one slot of the ports' table (port_slots.h), whose `life` lock
// keeps its descriptor open: a close waits for the call in flight (at most one read
// time-out, a drain's bound, or a write's time on the wire). Writers also take the
// slot's `writing` mutex, so that two writers' bytes never interleave, and keep to the line's pace
// there: the slot knows when the last byte written will have left.
//
// A hang-up is sticky: the first call that sees it marks the slot, and every later
// call fails at once with COM_ERR_HANGUP, so a caller that loops on a dead port sleeps
// in its own pacing instead of spinning in poll().

#include "serial.h"

#include "core/port_system.h"
#include "core/port_slots.h"
#include "program.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

using namespace portslots; // the ports' table and how each call starts on it

// A write that the line does not take within this time gives up with what it wrote.
// Far longer than any command takes at 9600 baud; it only bounds a stuck line.
constexpr Millis WRITE_TIMEOUT{1000};
// How far a writer may run ahead of the line (about 48 bytes at 9600 baud).
constexpr auto MAX_AHEAD = std::chrono::milliseconds(50);

// Output still queued when a port closes gets this long to leave before the settings
// are put back (17 bytes at 9600 baud take 18 ms).
constexpr Millis CLOSE_DRAIN_LIMIT{250};

struct Port {
    bool IsOpen() const { return fd >= 0; }
    std::shared_mutex life;  // shared: a call in flight; exclusive: open, close
    std::mutex writing;      // one writer at a time
    int fd = -1;             // written only under `life` held exclusively
    bool savedValid = false; // `saved` holds the settings to put back
    termios saved{};
    std::atomic<bool> hungUp{false};
    Clock::duration charTime{};          // one character on the wire; set at open
    Clock::time_point wireFree{};        // when the last byte written has left; under `writing`
    std::atomic<Clock::rep> readFrom{0}; // wireFree, for the reader: its time-out counts from then
    // Kept across close and open: the number's setting, not the open's.
    std::atomic<int> readTimeoutMs{COM_DEFAULT_READ_TIMEOUT_MS};
};

portslots::Table<Port> ports;

thread_local int lastOsError = 0;

int systemError(int err)
{
    lastOsError = err;
    return COM_ERR_SYSTEM;
}

// The device named in the call, else the one COM n resolves to (ports.h).
std::string resolveDevice(int port, const char *deviceName)
{
    if (deviceName != nullptr && deviceName[0] != '\0')
        return deviceName;
    return engine::DeviceForOpen(port);
}

bool baudConstant(long baud, speed_t &out)
{
    struct Entry {
        long baud;
        speed_t code;
    };
    static constexpr Entry table[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000},
    };
    for (const Entry &e : table) {
        if (e.baud == baud) {
            out = e.code;
            return true;
        }
    }
    return false;
}

// Builds raw settings from the device's current ones; false when one is unsupported.
bool rawSettings(termios &t, long baud, int parity, int dataBits, int stopBits)
{
    speed_t speed;
    if (!baudConstant(baud, speed) || parity < 0 || parity > 2 || dataBits < 5 || dataBits > 8 ||
        (stopBits != 1 && stopBits != 2))
        return false;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[dataBits - 5] | CLOCAL | CREAD | HUPCL; // HUPCL: lines drop even if we die
    if (parity != 0) {
        t.c_cflag |= PARENB;
        if (parity == 1)
            t.c_cflag |= PARODD;
    }
    if (stopBits == 2)
        t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return cfsetispeed(&t, speed) == 0 && cfsetospeed(&t, speed) == 0;
}

// Milliseconds left until `deadline`, rounded up so that a poll never ends early.
int msLeft(Clock::time_point deadline)
{
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    return static_cast<int>(std::chrono::ceil<Millis>(left).count());
}

// Puts the device back as it was found and lets it go. `life` is held exclusively.
void release(Port &p)
{
    // Give bytes still queued a bounded moment to leave, so that putting the old
    // settings back does not change the line under them.
    auto until = Clock::now() + CLOSE_DRAIN_LIMIT;
    int queued = 0;
    while (ioctl(p.fd, TIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < until)
        poll(nullptr, 0, 2);
    // The modem lines drop on close whatever the old settings say (a pseudo-terminal
    // has none and refuses; that is fine).
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(p.fd, TIOCMBIC, &lines);
    if (p.savedValid)
        tcsetattr(p.fd, TCSANOW, &p.saved);
    ioctl(p.fd, TIOCNXCL);
    close(p.fd); // also drops the flock
    p.fd = -1;
    p.savedValid = false;
    p.hungUp.store(false);
}

// Opens and configures; `life` is held exclusively. Returns 0 or an error, and in
// `why` a reason for the message line.
int openDevice(Port &p, const std::string &device, long baud, int parity, int dataBits,
               int stopBits, std::string &why)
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
            lastOsError = err;
            return COM_ERR_NO_DEVICE;
        }
        return systemError(err);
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
        lastOsError = err;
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
    if (!rawSettings(raw, baud, parity, dataBits, stopBits)) {
        why = "unsupported settings: " + std::to_string(baud) + " baud, parity " +
              std::to_string(parity) + ", " + std::to_string(dataBits) + " data bits, " +
              std::to_string(stopBits) + " stop bits";
        return fail(COM_ERR_BAD_SETTINGS);
    }
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        int err = errno;
        return failOs(err, "cannot set settings",
                      err == EINVAL ? COM_ERR_BAD_SETTINGS : COM_ERR_SYSTEM);
    }
    // Whatever the device received before it was ours belongs to nobody.
    tcflush(fd, TCIFLUSH); // not TCOFLUSH: on a pty that drops what the far end has yet to read
    p.fd = fd;
    // Start bit, data bits, parity bit, stop bits.
    int bits = 1 + dataBits + (parity != 0 ? 1 : 0) + stopBits;
    p.charTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(bits) / double(baud)));
    p.wireFree = Clock::now();
    p.saved = saved;
    p.savedValid = true;
    p.hungUp.store(false);
    return 0;
}

int drainUntilQuiet(int port, int quietMs, int maxMs, int &thrown)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    Port &p = *call.port;
    if (quietMs < 0)
        quietMs = 0;
    if (maxMs < 0)
        maxMs = 0;
    auto start = Clock::now();
    auto end = start + Millis(maxMs);
    auto quietFrom = start; // last time anything arrived
    for (;;) {
        auto now = Clock::now();
        if (now - quietFrom >= Millis(quietMs))
            return 0;
        if (now >= end)
            return 1;
        auto until = std::min(quietFrom + Millis(quietMs), end);
        pollfd pfd{p.fd, POLLIN, 0};
        int r = poll(&pfd, 1, msLeft(until));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return systemError(errno);
        }
        if (r == 0)
            continue;
        if (pfd.revents & (POLLHUP | POLLERR))
            return HangUp(p);
        if (pfd.revents & POLLNVAL)
            return systemError(EBADF);
        char sink[256];
        ssize_t n = read(p.fd, sink, sizeof sink);
        if (n == 0 || (n < 0 && errno == EIO))
            return HangUp(p);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return systemError(errno);
        if (n > 0) {
            thrown += static_cast<int>(n);
            quietFrom = Clock::now();
        }
    }
}

} // namespace

extern "C" {

int OpenComConfig(int port, const char *deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize)
{
    (void)inputQueueSize;
    (void)outputQueueSize;
    Hold call = ports.enter<ExclusiveLife>(port);
    if (call.rc != 0) {
        std::fprintf(stderr, "%s: COM%d: %s\n", EngineProgramName(), port,
                     ComErrorMessage(call.rc));
        return call.rc;
    }
    Port &p = *call.port;
    if (p.fd >= 0)
        release(p);
    std::string device = resolveDevice(port, deviceName);
    std::string why;
    int rc = openDevice(p, device, baudRate, parity, dataBits, stopBits, why);
    if (rc == 0)
        std::fprintf(stderr, "%s: COM%d is %s\n", EngineProgramName(), port, device.c_str());
    else
        std::fprintf(stderr, "%s: COM%d (%s): %s\n", EngineProgramName(), port, device.c_str(),
                     why.c_str());
    engine::NotePortOpen(port, rc == 0); // the port's label says whether it is open
    return rc;
}

int CloseCom(int port)
{
    Hold call = ports.enter<ExclusiveLife>(port);
    if (call.rc != 0)
        return call.rc;
    if (call.port->fd < 0)
        return COM_ERR_NOT_OPEN;
    release(*call.port);
    engine::NotePortOpen(port, false);
    return 0;
}

int ComWrt(int port, const char *buffer, int count)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    Port &p = *call.port;
    if (count <= 0 || buffer == nullptr)
        return 0;
    std::lock_guard writer(p.writing);
    auto start = Clock::now();
    auto deadline = start + WRITE_TIMEOUT;
    int done = 0;
    while (done < count) {
        ssize_t n = write(p.fd, buffer + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            if (errno == EIO || errno == EPIPE)
                return HangUp(p);
            return systemError(errno);
        }
        int wait = msLeft(deadline);
        if (wait == 0)
            break;
        pollfd pfd{p.fd, POLLOUT, 0};
        int r = poll(&pfd, 1, wait);
        if (r < 0 && errno != EINTR)
            return systemError(errno);
        if (r > 0 && (pfd.revents & (POLLHUP | POLLERR)))
            return HangUp(p);
        if (r > 0 && (pfd.revents & POLLNVAL))
            return systemError(EBADF);
    }
    // The bytes leave at the line's pace, after any that an earlier write queued; a read
    // that follows times out counting from when they have gone, so a request queued
    // behind a long command still gets its whole time-out. The writer does not wait for
    // it. (tcdrain would not tell: a pty or a USB bridge reports its bytes gone long
    // before they reach the far end.)
    p.wireFree = std::max(p.wireFree, start) + done * p.charTime;
    p.readFrom.store(p.wireFree.time_since_epoch().count());
    // A writer that outruns the line by more than a little waits, so the queue stays
    // short and a burst of commands is never cut by a full buffer.
    if (p.wireFree - Clock::now() > MAX_AHEAD)
        std::this_thread::sleep_until(p.wireFree - MAX_AHEAD);
    return done;
}

int ComSetReadTimeout(int port, int milliseconds)
{
    if (!ValidPort(port))
        return COM_ERR_BAD_PORT;
    if (milliseconds < 1 || milliseconds > COM_MAX_READ_TIMEOUT_MS)
        return COM_ERR_BAD_TIMEOUT;
    ports[port].readTimeoutMs.store(milliseconds);
    return 0;
}

void ComSetDeviceVariable(const char *prefix)
{
    engine::SetPortVariable(prefix);
}

int ComRd(int port, char *buffer, int count)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    Port &p = *call.port;
    if (count <= 0 || buffer == nullptr)
        return 0;
    const auto sent = Clock::time_point(Clock::duration(p.readFrom.load()));
    auto deadline = std::max(Clock::now(), sent) + Millis(p.readTimeoutMs.load());
    int got = 0;
    // With VMIN=0 and VTIME=0 a read of an empty line gives 0 at once, so the wait is
    // poll()'s, and a read of 0 after poll() said readable is the hang-up.
    while (got < count) {
        pollfd pfd{p.fd, POLLIN, 0};
        int r = poll(&pfd, 1, msLeft(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return systemError(errno);
        }
        if (r == 0) {
            if (msLeft(deadline) == 0)
                break;
            continue;
        }
        if (pfd.revents & (POLLHUP | POLLERR))
            return HangUp(p);
        if (pfd.revents & POLLNVAL)
            return systemError(EBADF);
        ssize_t n = read(p.fd, buffer + got, static_cast<size_t>(count - got));
        if (n > 0) {
            got += static_cast<int>(n);
            if (got == count)
                break;
            // What is here already is taken at once; the rest cannot come sooner than
            // the line carries it, so sleep that out rather than wake for every byte.
            n = read(p.fd, buffer + got, static_cast<size_t>(count - got));
            if (n > 0) {
                got += static_cast<int>(n);
                continue;
            }
            std::this_thread::sleep_until(
                std::min(Clock::now() + (count - got) * p.charTime, deadline));
            // By then the rest is in, as a rule: taken without a poll first (a read of 0
            // here is an empty line or the hang-up, which the poll then tells apart).
            n = read(p.fd, buffer + got, static_cast<size_t>(count - got));
            if (n > 0)
                got += static_cast<int>(n);
            continue;
        }
        if (n == 0 || errno == EIO)
            return HangUp(p);
        if (errno != EINTR && errno != EAGAIN)
            return systemError(errno);
    }
    return got;
}

int ComWaitSent(int port)
{
    Clock::time_point gone;
    {
        Hold call = ports.use(port);
        if (call.rc != 0)
            return call.rc;
        gone = Clock::time_point(Clock::duration(call.port->readFrom.load()));
    }
    std::this_thread::sleep_until(gone); // not holding the port: a close need not wait
    return 0;
}

int ComInputWaiting(int port)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    Port &p = *call.port;
    int waiting = 0;
    if (ioctl(p.fd, FIONREAD, &waiting) != 0) {
        if (errno == EIO)
            return HangUp(p);
        return systemError(errno);
    }
    return std::max(waiting, 0);
}

int ComFlushInput(int port)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    Port &p = *call.port;
    int waiting = 0;
    // Nothing there, nothing to discard: a byte that comes in the meantime stays for
    // the next read to count, rather than going uncounted with a flush. (On a port
    // that has hung up the count fails, and the flush below says so.)
    if (ioctl(p.fd, FIONREAD, &waiting) == 0 && waiting == 0)
        return 0;
    if (waiting < 0)
        waiting = 0;
    if (tcflush(p.fd, TCIFLUSH) != 0) {
        if (errno == EIO)
            return HangUp(p);
        return systemError(errno);
    }
    return waiting;
}

int ComDrainUntilQuiet(int port, int quietMs, int maxMs, int *discarded)
{
    int thrown = 0;
    int rc = drainUntilQuiet(port, quietMs, maxMs, thrown);
    if (discarded != nullptr)
        *discarded = thrown;
    return rc;
}

int ComLastOsError(void)
{
    return lastOsError;
}

} // extern "C"
