// The calls of serial.h, written once for every platform: each checks its port number,
// holds the port's slot (port_slots.h), keeps the line's pace and the read's deadline,
// and leaves only the OS calls to the back end's device (serial_device.h). Also what the
// error codes mean.
#include "serial.h"

#include "port_slots.h"
#include "port_system.h"
#include "program.h"
#include "serial_device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

static_assert(COM_MAX_READ_TIMEOUT_MS == 60000, "the time-out's message names the bound");

namespace {

using engine::Hold;
using engine::PortSlot;
using engine::SerialClock;
using Millis = std::chrono::milliseconds;

// How far a writer may run ahead of the line (about 48 bytes at 9600 baud).
constexpr Millis MAX_AHEAD{50};

engine::PortTable ports;

thread_local int lastOsError = 0;

constexpr long STANDARD_BAUDS[] = {50,     75,      110,     134,     150,    200,    300,
                                   600,    1200,    1800,    2400,    4800,   9600,   19200,
                                   38400,  57600,   115200,  230400,  460800, 500000, 576000,
                                   921600, 1000000, 1152000, 1500000, 2000000};

// The device named in the call, else the one COM n resolves to (ports.h).
std::string resolveDevice(int port, const char *deviceName)
{
    if (deviceName != nullptr && deviceName[0] != '\0')
        return deviceName;
    return engine::deviceForOpen(port);
}

// Starts the line's clock at an open: a character's time on the wire (start bit, data
// bits, parity bit, stop bits), and nothing written yet.
void startLine(PortSlot &p, const engine::LineSettings &line)
{
    const int bits = 1 + line.dataBits + (line.parity != COM_PARITY_NONE ? 1 : 0) +
                     static_cast<int>(line.stopBits);
    p.charTime = std::chrono::duration_cast<SerialClock::duration>(
        std::chrono::duration<double>(double(bits) / double(line.baud)));
    p.wireFree = SerialClock::now();
    p.readFrom.store(p.wireFree.time_since_epoch().count());
    p.hungUp.store(false);
}

SerialClock::time_point sentBy(const PortSlot &p)
{
    return SerialClock::time_point(SerialClock::duration(p.readFrom.load()));
}

int readPort(PortSlot &p, char *buffer, int count)
{
    engine::SerialDevice &d = *p.device;
    const auto deadline = std::max(SerialClock::now(), sentBy(p)) + Millis(p.readTimeoutMs.load());
    int got = 0;
    while (got < count) {
        int n = d.readWithin(buffer + got, count - got, deadline);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        got += n;
        if (got == count)
            break;
        // What is here already is taken at once; the rest cannot come sooner than the
        // line carries it, so sleep that out rather than wake for every byte.
        n = d.readNow(buffer + got, count - got);
        if (n > 0) {
            got += n;
            continue;
        }
        std::this_thread::sleep_until(
            std::min(SerialClock::now() + (count - got) * p.charTime, deadline));
        // By then the rest is in, as a rule: taken without a wait first (nothing here is
        // an empty line or the hang-up, which the next wait tells apart).
        n = d.readNow(buffer + got, count - got);
        if (n > 0)
            got += n;
    }
    return got;
}

int drainPort(PortSlot &p, int quietMs, int maxMs, int &thrown)
{
    engine::SerialDevice &d = *p.device;
    quietMs = std::max(quietMs, 0);
    maxMs = std::max(maxMs, 0);
    const auto start = SerialClock::now();
    const auto end = start + Millis(maxMs);
    auto quietFrom = start; // last time anything arrived
    for (;;) {
        // The line is quiet only if nothing waits to be read either: a wait ended by its
        // time-out can leave bytes that came meanwhile (Wine on a busy machine ends such
        // reads empty with bytes already queued), and the line was not quiet then.
        const int waiting = d.inputWaiting();
        if (waiting < 0)
            return waiting;
        const auto now = SerialClock::now();
        if (waiting == 0 && now - quietFrom >= Millis(quietMs))
            return 0;
        if (now >= end)
            return 1;
        const int n = d.discardWithin(waiting, std::min(quietFrom + Millis(quietMs), end));
        if (n < 0)
            return n;
        if (n > 0) {
            thrown += n;
            quietFrom = SerialClock::now();
        }
    }
}

} // namespace

namespace engine {

bool lineSupported(const LineSettings &line, std::string &why)
{
    const bool standard = std::find(std::begin(STANDARD_BAUDS), std::end(STANDARD_BAUDS),
                                    line.baud) != std::end(STANDARD_BAUDS);
    if (standard && line.parity >= COM_PARITY_NONE && line.parity <= COM_PARITY_EVEN &&
        line.dataBits >= 5 && line.dataBits <= 8 &&
        (line.stopBits == COM_STOP_BITS_1 || line.stopBits == COM_STOP_BITS_2))
        return true;
    why = "unsupported settings: " + std::to_string(line.baud) + " baud, parity " +
          std::to_string(line.parity) + ", " + std::to_string(line.dataBits) + " data bits, " +
          std::to_string(line.stopBits) + " stop bits";
    return false;
}

void noteOsError(int err)
{
    lastOsError = err;
}

int serialSystemError(int err)
{
    lastOsError = err;
    return COM_ERR_SYSTEM;
}

int msLeft(SerialClock::time_point deadline)
{
    auto left = deadline - SerialClock::now();
    if (left <= SerialClock::duration::zero())
        return 0;
    return static_cast<int>(std::chrono::ceil<Millis>(left).count());
}

} // namespace engine

extern "C" {

int OpenComConfig(int port, const char *deviceName, long baudRate, ComParity parity, int dataBits,
                  ComStopBits stopBits, int inputQueueSize, int outputQueueSize)
{
    Hold call = ports.enter<engine::ExclusiveLife>(port);
    if (call.rc != 0) {
        std::fprintf(stderr, "%s: COM%d: %s\n", EngineProgramName(), port,
                     ComErrorMessage(call.rc));
        return call.rc;
    }
    PortSlot &p = *call.port;
    p.device.reset(); // an open port lets go of its old device first
    const engine::LineSettings line{baudRate, parity,         dataBits,
                                    stopBits, inputQueueSize, outputQueueSize};
    const std::string device = engine::serialOpenPath(resolveDevice(port, deviceName));
    std::string why;
    int rc = engine::openSerialDevice(device, line, p.device, why);
    if (rc == 0) {
        startLine(p, line);
        std::fprintf(stderr, "%s: COM%d is %s\n", EngineProgramName(), port, device.c_str());
    } else {
        p.device.reset();
        std::fprintf(stderr, "%s: COM%d (%s): %s\n", EngineProgramName(), port, device.c_str(),
                     why.c_str());
    }
    engine::notePortOpen(port, rc == 0); // the port's label says whether it is open
    return rc;
}

int CloseCom(int port)
{
    Hold call = ports.enter<engine::ExclusiveLife>(port);
    if (call.rc != 0)
        return call.rc;
    if (!call.port->isOpen())
        return COM_ERR_NOT_OPEN;
    call.port->device.reset();
    call.port->hungUp.store(false);
    engine::notePortOpen(port, false);
    return 0;
}

int ComWrt(int port, const char *buffer, int count)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    PortSlot &p = *call.port;
    if (count <= 0 || buffer == nullptr)
        return 0;
    std::lock_guard writer(p.writing);
    const auto start = SerialClock::now();
    const int done = engine::settle(p, p.device->write(buffer, count));
    if (done < 0)
        return done;
    // The bytes leave at the line's pace, after any that an earlier write queued; a read
    // that follows times out counting from when they have gone, so a request queued
    // behind a long command still gets its whole time-out. The writer does not wait for
    // it. (The OS would not tell: a pty or a USB bridge reports its bytes gone long
    // before they reach the far end.)
    p.wireFree = std::max(p.wireFree, start) + done * p.charTime;
    p.readFrom.store(p.wireFree.time_since_epoch().count());
    // A writer that outruns the line by more than a little waits, so the queue stays
    // short and a burst of commands is never cut by a full buffer.
    if (p.wireFree - SerialClock::now() > MAX_AHEAD)
        std::this_thread::sleep_until(p.wireFree - MAX_AHEAD);
    return done;
}

int ComWrtByte(int port, int byte)
{
    char c = static_cast<char>(byte & 0xFF);
    int rc = ComWrt(port, &c, 1);
    return rc < 0 ? rc : (rc == 1 ? 1 : 0);
}

int ComRd(int port, char *buffer, int count)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    if (count <= 0 || buffer == nullptr)
        return 0;
    return engine::settle(*call.port, readPort(*call.port, buffer, count));
}

int ComWaitSent(int port)
{
    SerialClock::time_point gone;
    {
        Hold call = ports.use(port);
        if (call.rc != 0)
            return call.rc;
        gone = sentBy(*call.port);
    }
    std::this_thread::sleep_until(gone); // not holding the port: a close need not wait
    // Where the OS keeps a queue of its own and says when it is empty, that too; a line
    // that takes nothing keeps the bytes there at most the write time-out.
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    return engine::settle(*call.port, call.port->device->waitOutputQueue(
                                          SerialClock::now() + engine::SERIAL_WRITE_TIMEOUT));
}

int ComInputWaiting(int port)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    return engine::settle(*call.port, call.port->device->inputWaiting());
}

int ComFlushInput(int port)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    return engine::settle(*call.port, call.port->device->flushInput());
}

int ComDrainUntilQuiet(int port, int quietMs, int maxMs, int *discarded)
{
    int thrown = 0;
    int rc;
    {
        Hold call = ports.use(port);
        rc = call.rc != 0
                 ? call.rc
                 : engine::settle(*call.port, drainPort(*call.port, quietMs, maxMs, thrown));
    }
    if (discarded != nullptr)
        *discarded = thrown;
    return rc;
}

int ComSetReadTimeout(int port, int milliseconds)
{
    if (!engine::validPort(port))
        return COM_ERR_BAD_PORT;
    if (milliseconds < 1 || milliseconds > COM_MAX_READ_TIMEOUT_MS)
        return COM_ERR_BAD_TIMEOUT;
    ports[port].readTimeoutMs.store(milliseconds);
    return 0;
}

void ComSetDeviceVariable(const char *prefix)
{
    // On Windows the resolution does not look at the variable (COM numbers are Windows'
    // own), so the prefix is kept and has no effect there.
    engine::setPortVariable(prefix);
}

int ComLastOsError(void)
{
    return lastOsError;
}

const char *ComErrorMessage(int code)
{
    switch (code) {
    case 0:
        return "no error";
    case COM_ERR_BAD_PORT:
        return "port number outside 1..255";
    case COM_ERR_NO_DEVICE:
        return "the device does not exist or cannot be opened";
    case COM_ERR_BUSY:
        return "another program holds the device";
    case COM_ERR_NOT_A_TTY:
        return "the device is not a terminal";
    case COM_ERR_BAD_SETTINGS:
        return "baud rate, parity, data bits or stop bits not supported";
    case COM_ERR_NOT_OPEN:
        return "the port is not open";
    case COM_ERR_HANGUP:
        return "the other side hung up; close the port and open it again";
    case COM_ERR_SYSTEM:
        return "an operating-system call failed";
    case COM_ERR_BAD_TIMEOUT:
        return "read time-out outside 1..60000 ms";
    default:
        return "unknown serial port error";
    }
}

} // extern "C"
