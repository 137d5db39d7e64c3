// Serial ports on Win32 communications handles. See serial.h for the contract; the
// calls themselves are shared (serial_common.cpp), and this file gives their device
// (serial_device.h): the open, and each OS call on an open handle.
//
// COM n is the device Windows calls COMn (engine::platformDevice, through the shared
// resolution), opened in the device namespace as \\.\COMn. The handle is opened for
// overlapped I/O, so that the reader thread waiting in ReadFile never holds up the
// writer thread (synchronous calls on one handle are serialised by Windows).
//
// A read is one ReadFile whose total time-out (COMMTIMEOUTS) is what is left of the
// read time-out: the driver returns as soon as it has the whole count, or with what
// came when the time-out passes (some drivers, Wine's among them, then fail the read
// with ERROR_TIMEOUT and the count; that is the same result). A drain step reads what
// the input queue holds, else one byte with the rest of its wait as the time-out. The
// "return at once" time-outs (ReadIntervalTimeout MAXDWORD) are not used: Wine keeps
// an overlapped read with them waiting; so there is no read without a wait either.
//
// Which error a driver gives for a device that went away depends on the driver (a
// USB serial driver, a virtual port, Wine on a pseudo-terminal): see isUnplugged. Those
// are COM_ERR_HANGUP, which the shared part makes sticky.

#include "core/serial_device.h"

#include <windows.h>

#include <timeapi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace {

using engine::msLeft;
using engine::SerialClock;
using Millis = std::chrono::milliseconds;

// The driver's queues, when the caller asks for none.
constexpr DWORD DEFAULT_QUEUE = 512;

// The errors with which a read, a write or a status call fails once the device has
// gone: a USB serial driver gives ERROR_BAD_COMMAND or ERROR_ACCESS_DENIED, others
// ERROR_OPERATION_ABORTED; Wine on a pseudo-terminal whose far end closed fails
// writes with ERROR_NOT_READY and reads and status calls with ERROR_BROKEN_PIPE.
bool isUnplugged(DWORD err)
{
    return err == ERROR_BAD_COMMAND || err == ERROR_ACCESS_DENIED ||
           err == ERROR_OPERATION_ABORTED || err == ERROR_NOT_READY || err == ERROR_BROKEN_PIPE;
}

bool isTimeout(DWORD err)
{
    return err == ERROR_TIMEOUT || err == ERROR_SEM_TIMEOUT;
}

int failure(DWORD err)
{
    return isUnplugged(err) ? COM_ERR_HANGUP : engine::serialSystemError(static_cast<int>(err));
}

// The system's message for an error, on one line; the C library's words where POSIX
// has the same cause, so that the two back ends say the same.
std::string errorText(DWORD err)
{
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
        return std::strerror(ENOENT);
    char text[256] = {0};
    DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    for (char &c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    if (s.empty())
        s = "system error " + std::to_string(err);
    return s;
}

// How much longer than its own time-out a transfer may take before it is cancelled.
// The driver ends it by COMMTIMEOUTS, but not every driver does so on time: Wine, on a
// busy machine, has ended reads of replies that straddled their time-out only once the
// whole count was in (a reply 28 ms late, due to end 3 ms after a 30 ms time-out, read
// whole 3.4 ms after it). So a read gets one millisecond past its time-out and is then
// cancelled, which ends it with what came by then, as the time-out should have. A write,
// whose time-out only bounds a line that takes nothing, gets longer.
constexpr DWORD READ_SLACK_MS = 1;
constexpr DWORD WRITE_SLACK_MS = 500;

// One overlapped read or write, waited for at most timeoutMs and its slack and then
// cancelled (what it did so far counts, as at a time-out). Returns false with the error
// in `err`.
bool transfer(HANDLE h, bool write, void *buffer, DWORD count, DWORD timeoutMs, DWORD &done,
              DWORD &err)
{
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) {
        err = GetLastError();
        return false;
    }
    done = 0;
    BOOL ok = write ? WriteFile(h, buffer, count, nullptr, &ov)
                    : ReadFile(h, buffer, count, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
        err = GetLastError();
        CloseHandle(ov.hEvent);
        // Ended at once by its time-out: the count is in the OVERLAPPED.
        done = isTimeout(err) ? static_cast<DWORD>(ov.InternalHigh) : 0;
        return isTimeout(err);
    }
    // Windows counts a wait's time-out in clock ticks, so a wait can end a little early:
    // the clock says when it is time to cancel.
    const auto cancelAt =
        SerialClock::now() + Millis(timeoutMs + (write ? WRITE_SLACK_MS : READ_SLACK_MS));
    DWORD waited;
    while ((waited = WaitForSingleObject(ov.hEvent, DWORD(msLeft(cancelAt)))) == WAIT_TIMEOUT &&
           SerialClock::now() < cancelAt) {
    }
    if (waited != WAIT_OBJECT_0) {
        CancelIoEx(h, &ov);
        ok = GetOverlappedResult(h, &ov, &done, TRUE);
        CloseHandle(ov.hEvent);
        err = 0;
        return true; // cancelled at its bound: the count done so far, as at a time-out
    }
    ok = GetOverlappedResult(h, &ov, &done, TRUE);
    err = ok ? 0 : GetLastError();
    CloseHandle(ov.hEvent);
    // A time-out ends the transfer with the count done so far: not an error.
    return ok || isTimeout(err);
}

// Bytes waiting in the driver's input (in) or output (out) queue; false with the error.
bool queued(HANDLE h, DWORD *in, DWORD *out, DWORD &err)
{
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(h, &errors, &stat)) {
        err = GetLastError();
        return false;
    }
    if (in != nullptr)
        *in = stat.cbInQue;
    if (out != nullptr)
        *out = stat.cbOutQue;
    return true;
}

class CommHandle final : public engine::SerialDevice {
public:
    CommHandle(HANDLE h, const DCB &savedState, const COMMTIMEOUTS &savedTimeouts)
        : handle_(h), savedState_(savedState), savedTimeouts_(savedTimeouts)
    {
    }
    CommHandle(const CommHandle &) = delete;
    CommHandle &operator=(const CommHandle &) = delete;
    ~CommHandle() override;

    // Gives the driver these read time-outs unless it has them already. The write
    // time-out is always the one-second bound.
    bool setReadTimeouts(DWORD constant);

    int write(const char *bytes, int count) override;
    int readWithin(char *bytes, int count, SerialClock::time_point deadline) override;
    int readNow(char *, int) override { return 0; }
    int inputWaiting() override;
    int flushInput() override;
    int discardWithin(int waiting, SerialClock::time_point until) override;
    int waitOutputQueue(SerialClock::time_point until) override;

private:
    HANDLE handle_;
    DCB savedState_;
    COMMTIMEOUTS savedTimeouts_;
    COMMTIMEOUTS current_{}; // what the driver has now; by the reader thread
    bool currentValid_ = false;
};

// Puts the device back as it was found and lets it go.
CommHandle::~CommHandle()
{
    auto until = SerialClock::now() + engine::SERIAL_CLOSE_DRAIN_LIMIT;
    DWORD out = 0, err = 0;
    while (queued(handle_, nullptr, &out, err) && out > 0 && SerialClock::now() < until)
        Sleep(2);
    EscapeCommFunction(handle_, CLRDTR);
    EscapeCommFunction(handle_, CLRRTS);
    SetCommState(handle_, &savedState_);
    SetCommTimeouts(handle_, &savedTimeouts_);
    CloseHandle(handle_);
    timeEndPeriod(1);
}

bool CommHandle::setReadTimeouts(DWORD constant)
{
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = constant;
    t.WriteTotalTimeoutConstant = static_cast<DWORD>(engine::SERIAL_WRITE_TIMEOUT.count());
    if (currentValid_ && std::memcmp(&t, &current_, sizeof t) == 0)
        return true;
    if (!SetCommTimeouts(handle_, &t))
        return false;
    current_ = t;
    currentValid_ = true;
    return true;
}

int CommHandle::write(const char *bytes, int count)
{
    // The write time-out (one second) ends a write the line does not take with the
    // count written so far.
    DWORD done = 0, err = 0;
    if (!transfer(handle_, true, const_cast<char *>(bytes), DWORD(count),
                  DWORD(engine::SERIAL_WRITE_TIMEOUT.count()), done, err))
        return failure(err);
    return static_cast<int>(done);
}

int CommHandle::readWithin(char *bytes, int count, SerialClock::time_point deadline)
{
    // The whole count, or what came by the deadline: one read with the rest of the
    // time-out as its total (at least a millisecond: 0 would mean no time-out). Asked
    // again once the deadline has passed (a read that came back short waited it out),
    // it takes only what is queued already, and does not wait for nothing.
    const int left = msLeft(deadline);
    if (left == 0) {
        DWORD waiting = 0, err = 0;
        if (!queued(handle_, &waiting, nullptr, err))
            return failure(err);
        if (waiting == 0)
            return 0;
        count = std::min(count, static_cast<int>(waiting));
    }
    const DWORD timeoutMs = DWORD(std::max(left, 1));
    if (!setReadTimeouts(timeoutMs))
        return failure(GetLastError());
    DWORD got = 0, err = 0;
    if (!transfer(handle_, false, bytes, DWORD(count), timeoutMs, got, err))
        return failure(err);
    return static_cast<int>(got);
}

int CommHandle::inputWaiting()
{
    DWORD waiting = 0, err = 0;
    if (!queued(handle_, &waiting, nullptr, err))
        return failure(err);
    return static_cast<int>(waiting);
}

int CommHandle::flushInput()
{
    DWORD waiting = 0, err = 0;
    if (!queued(handle_, &waiting, nullptr, err))
        return failure(err);
    if (!PurgeComm(handle_, PURGE_RXCLEAR))
        return failure(GetLastError());
    return static_cast<int>(waiting);
}

int CommHandle::discardWithin(int waiting, SerialClock::time_point until)
{
    // What is queued, at once; else the first byte that comes by `until`.
    char sink[256];
    const DWORD want = waiting > 0 ? std::min<DWORD>(DWORD(waiting), sizeof sink) : 1;
    const DWORD wait = DWORD(std::max(msLeft(until), 1));
    if (!setReadTimeouts(wait))
        return failure(GetLastError());
    DWORD n = 0, err = 0;
    if (!transfer(handle_, false, sink, want, wait, n, err))
        return failure(err);
    return static_cast<int>(n);
}

int CommHandle::waitOutputQueue(SerialClock::time_point until)
{
    // The driver's output queue says whether the bytes have left it.
    for (;;) {
        DWORD out = 0, err = 0;
        if (!queued(handle_, nullptr, &out, err))
            return failure(err);
        if (out == 0 || SerialClock::now() >= until)
            return 0;
        Sleep(1);
    }
}

// A bare device name ("COM5", "CNCA0"): one of the device namespace's, not a path.
bool bareName(const std::string &device)
{
    return !device.empty() && device.find_first_of("\\/:") == std::string::npos;
}

} // namespace

namespace engine {

std::string serialOpenPath(const std::string &device)
{
    // Only the device namespace holds every COM port (COM10 and up are not in the DOS
    // names CreateFile takes bare).
    return bareName(device) ? "\\\\.\\" + device : device;
}

int openSerialDevice(const std::string &device, const LineSettings &line,
                     std::unique_ptr<SerialDevice> &opened, std::string &why)
{
    int wide = MultiByteToWideChar(CP_UTF8, 0, device.c_str(), -1, nullptr, 0);
    std::wstring name(static_cast<size_t>(std::max(wide, 1)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, device.c_str(), -1, name.data(), wide);
    // Share mode 0: Windows opens a communications device exclusively anyway.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        noteOsError(static_cast<int>(err));
        if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
            why = "in use by another program";
            return COM_ERR_BUSY;
        }
        why = errorText(err);
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
            err == ERROR_BAD_PATHNAME || err == ERROR_INVALID_NAME || err == ERROR_NOT_READY ||
            err == ERROR_DEV_NOT_EXIST || err == ERROR_BAD_UNIT || err == ERROR_GEN_FAILURE)
            return COM_ERR_NO_DEVICE;
        return COM_ERR_SYSTEM;
    }
    auto fail = [&](int code) {
        CloseHandle(h);
        return code;
    };
    DCB saved{};
    saved.DCBlength = sizeof saved;
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &saved)) {
        why = "not a terminal";
        return fail(COM_ERR_NOT_A_TTY);
    }
    if (!lineSupported(line, why))
        return fail(COM_ERR_BAD_SETTINGS);
    COMMTIMEOUTS savedTimeouts{};
    GetCommTimeouts(h, &savedTimeouts);
    SetupComm(h, line.inputQueue > 0 ? DWORD(line.inputQueue) : DEFAULT_QUEUE,
              line.outputQueue > 0 ? DWORD(line.outputQueue) : DEFAULT_QUEUE);
    // Raw bytes, no flow control of any kind, no character replaced or dropped. DTR
    // and RTS come up as a terminal raises them on open (a real Uno resets then).
    DCB dcb = saved;
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = static_cast<DWORD>(line.baud);
    dcb.fBinary = TRUE;
    dcb.fParity = line.parity != COM_PARITY_NONE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = static_cast<BYTE>(line.dataBits);
    dcb.Parity = line.parity == COM_PARITY_NONE  ? NOPARITY
                 : line.parity == COM_PARITY_ODD ? ODDPARITY
                                                 : EVENPARITY;
    dcb.StopBits = line.stopBits == COM_STOP_BITS_1 ? ONESTOPBIT : TWOSTOPBITS;
    if (!SetCommState(h, &dcb)) {
        DWORD err = GetLastError();
        noteOsError(static_cast<int>(err));
        why = "cannot set settings: " + errorText(err);
        return fail(err == ERROR_INVALID_PARAMETER ? COM_ERR_BAD_SETTINGS : COM_ERR_SYSTEM);
    }
    // Whatever the device received before it was ours belongs to nobody.
    PurgeComm(h, PURGE_RXCLEAR);
    // Windows' timer ticks every 15.6 ms unless a program asks for finer: the line's
    // pacing, the waits for the next reply and the driver's read time-out would all be
    // rounded up to a tick, longer than a whole transaction at 9600 baud. While a port
    // is open the program asks for 1 ms (undone when the handle is let go).
    timeBeginPeriod(1);
    auto port = std::make_unique<CommHandle>(h, saved, savedTimeouts);
    if (!port->setReadTimeouts(1)) {
        DWORD err = GetLastError();
        noteOsError(static_cast<int>(err));
        why = "cannot set time-outs: " + errorText(err);
        return COM_ERR_SYSTEM; // the handle goes back as it was found
    }
    opened = std::move(port);
    return 0;
}

} // namespace engine
