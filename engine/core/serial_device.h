// What a serial back end gives the calls of serial.h, which are written once, in
// serial_common.cpp: the device opened and set up, and each OS call on it. Private to
// the engine.
//
// The shared part does everything around those calls: the port number checked, its slot
// found and held (port_slots.h), the device name resolved, the line's pace and each
// read's deadline kept, a hang-up made sticky, the lines on standard error. A device
// call returns a count (0 or more) or a COM_ERR_*: COM_ERR_HANGUP once the device has
// gone (the shared part then fails every later call on the port at once), and for any
// other OS failure what serialSystemError returns.
//
//   posix/serial.cpp   a tty through termios and poll()
//   win32/serial.cpp   a communications handle with overlapped I/O
#ifndef QUOREL_ENGINE_CORE_SERIAL_DEVICE_H
#define QUOREL_ENGINE_CORE_SERIAL_DEVICE_H

#include "serial.h"

#include <chrono>
#include <memory>
#include <string>

namespace engine {

using SerialClock = std::chrono::steady_clock;

// A write that the line does not take within this time ends with what it wrote. Far
// longer than any command takes at 9600 baud; it only bounds a stuck line.
constexpr std::chrono::milliseconds SERIAL_WRITE_TIMEOUT{1000};
// Output still queued when a port closes gets this long to leave before the settings are
// put back (17 bytes at 9600 baud take 18 ms).
constexpr std::chrono::milliseconds SERIAL_CLOSE_DRAIN_LIMIT{250};

// The line an open asks for, as OpenComConfig was given it.
struct LineSettings {
    long baud;
    ComParity parity;
    int dataBits;
    ComStopBits stopBits;
    int inputQueue; // bytes; 0 or less: the back end's own size
    int outputQueue;
};

// Whether the line is one every back end takes: a standard baud rate, a parity and stop
// bits of their enums, 5 to 8 data bits. When not, `why` gets the line for standard error.
bool lineSupported(const LineSettings &line, std::string &why);

// Keeps an OS error (errno, or GetLastError's code) for ComLastOsError on this thread.
void noteOsError(int err);
// The same, for a call that fails with it: returns COM_ERR_SYSTEM.
int serialSystemError(int err);

// Milliseconds left until `deadline`, rounded up so that a wait never ends early.
int msLeft(SerialClock::time_point deadline);

// One open device. Its calls come with the port's slot held (a close waits for them); a
// read, a drain step, an input count or flush from the reader thread, a write from the
// writer thread, and at most one of each at a time.
class SerialDevice {
public:
    // Puts the device's settings back, drops the modem lines and lets the device go.
    virtual ~SerialDevice() = default;

    // Writes count bytes (1 or more), waiting for room at most SERIAL_WRITE_TIMEOUT;
    // returns how many the device took.
    virtual int write(const char *bytes, int count) = 0;
    // Waits until something has come or `deadline` passes, and reads up to count bytes
    // (1 or more) of it; 0 when the deadline passed with nothing. A back end may wait
    // for the whole count (Windows does).
    virtual int readWithin(char *bytes, int count, SerialClock::time_point deadline) = 0;
    // Reads up to count bytes of what has come, without waiting; 0 when nothing has, or
    // when the back end cannot read without a wait (the next readWithin then takes it).
    virtual int readNow(char *bytes, int count) = 0;
    // The count of bytes received and not yet read.
    virtual int inputWaiting() = 0;
    // Discards every byte received and not yet read; returns how many.
    virtual int flushInput() = 0;
    // A step of a drain: waits until something has come or `until` passes and discards
    // what came (`waiting` is what inputWaiting said just before). Returns the count
    // discarded, 0 when nothing came.
    virtual int discardWithin(int waiting, SerialClock::time_point until) = 0;
    // Waits, until `until` at most, for the OS's own output queue to empty, where the
    // OS says when it has (else at once). Returns 0.
    virtual int waitOutputQueue(SerialClock::time_point until) = 0;
};

// The back end's open of `device` for `line`: the device claimed, set raw at the line's
// settings, what it received before it was ours discarded. Returns 0 with the device in
// `opened`, or a COM_ERR_* with the reason in `why`.
int openSerialDevice(const std::string &device, const LineSettings &line,
                     std::unique_ptr<SerialDevice> &opened, std::string &why);

// The path the back end opens for `device`, as it names it in its lines.
std::string serialOpenPath(const std::string &device);

} // namespace engine

#endif
