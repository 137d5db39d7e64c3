// Serial ports on Win32 communications handles. See serial.h for the contract.
//
// COM n is the Windows device \\.\COMn: COM numbers are Windows' own. The handle is
// opened for overlapped I/O, so that the reader thread waiting in ReadFile never holds
// up the writer thread (synchronous calls on one handle are serialised by Windows).
//
// Every COM number owns one slot of the ports' table (port_slots.h), whose `life` lock
// keeps its handle open while a call uses it. Writers also take the slot's `writing`
// mutex and keep to the line's pace there, as on POSIX: the slot knows when the last
// byte written will have left, and a read's time-out counts from then.
//
// A read is one ReadFile whose total time-out (COMMTIMEOUTS) is what is left of the
// read time-out: the driver returns as soon as it has the whole count, or with what
// came when the time-out passes (some drivers, Wine's among them, then fail the read
// with ERROR_TIMEOUT and the count; that is the same result). Drain reads what the
// input queue holds, else one byte with the rest of its wait as the time-out. The
// "return at once" time-outs (ReadIntervalTimeout MAXDWORD) are not used: Wine keeps
// an overlapped read with them waiting.
//
// A hang-up is sticky: the first call that sees it marks the slot, and every later
// call fails at once with COM_ERR_HANGUP until the port is closed and opened again.
// Which error a driver gives for a device that went away depends on the driver (a
// USB serial driver, a virtual port, Wine on a pseudo-terminal): see isUnplugged.

#include "serial.h"

#include "core/port_slots.h"
#include "core/port_system.h"
#include "program.h"

#include <windows.h>

#include <timeapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

using namespace portslots; // the ports' table and how each call starts on it

// A write that the line does not take within this time gives up with what it wrote.
constexpr Millis WRITE_TIMEOUT{1000};
// How far a writer may run ahead of the line (about 48 bytes at 9600 baud).
constexpr auto MAX_AHEAD = Millis(50);
// Output still queued when a port closes gets this long to leave first.
constexpr Millis CLOSE_DRAIN_LIMIT{250};
// The driver's queues, when the caller asks for none.
constexpr DWORD DEFAULT_QUEUE = 512;

struct Port {
    bool IsOpen() const { return handle != INVALID_HANDLE_VALUE; }
    std::shared_mutex life;               // shared: a call in flight; exclusive: open, close
    std::mutex writing;                   // one writer at a time
    HANDLE handle = INVALID_HANDLE_VALUE; // written only under `life` held exclusively
    bool savedValid = false;
    DCB savedState{};
    COMMTIMEOUTS savedTimeouts{};
    std::atomic<bool> hungUp{false};
    std::atomic<int> readTimeoutMs{COM_DEFAULT_READ_TIMEOUT_MS}; // kept across opens
    COMMTIMEOUTS current{}; // what the driver has now; by the reader thread
    bool currentValid = false;
    Clock::duration charTime{};          // one character on the wire; set at open
    Clock::time_point wireFree{};        // when the last byte written has left; under `writing`
    std::atomic<Clock::rep> readFrom{0}; // wireFree, for the reader
};

portslots::Table<Port> ports;

thread_local int lastOsError = 0;

int systemError(DWORD err)
{
    lastOsError = static_cast<int>(err);
    return COM_ERR_SYSTEM;
}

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

int failure(Port &p, DWORD err)
{
    return isUnplugged(err) ? HangUp(p) : systemError(err);
}

std::string deviceFor(int port, const char *deviceName)
{
    if (deviceName != nullptr && deviceName[0] != '\0')
        return deviceName;
    return "\\\\.\\COM" + std::to_string(port);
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

bool standardBaud(long baud)
{
    static constexpr long table[] = {50,     75,      110,     134,     150,    200,    300,
                                     600,    1200,    1800,    2400,    4800,   9600,   19200,
                                     38400,  57600,   115200,  230400,  460800, 500000, 576000,
                                     921600, 1000000, 1152000, 1500000, 2000000};
    return std::find(std::begin(table), std::end(table), baud) != std::end(table);
}

int msLeft(Clock::time_point deadline)
{
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    return static_cast<int>(std::chrono::ceil<Millis>(left).count());
}

// Gives the driver these read time-outs unless it has them already. The write
// time-out is always the one-second bound.
bool setReadTimeouts(Port &p, DWORD interval, DWORD multiplier, DWORD constant)
{
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = static_cast<DWORD>(WRITE_TIMEOUT.count());
    if (p.currentValid && std::memcmp(&t, &p.current, sizeof t) == 0)
        return true;
    if (!SetCommTimeouts(p.handle, &t))
        return false;
    p.current = t;
    p.currentValid = true;
    return true;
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
        Clock::now() + Millis(timeoutMs + (write ? WRITE_SLACK_MS : READ_SLACK_MS));
    DWORD waited;
    while ((waited = WaitForSingleObject(ov.hEvent, DWORD(msLeft(cancelAt)))) == WAIT_TIMEOUT &&
           Clock::now() < cancelAt) {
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

// Puts the device back as it was found and lets it go. `life` is held exclusively.
void release(Port &p)
{
    auto until = Clock::now() + CLOSE_DRAIN_LIMIT;
    DWORD out = 0, err = 0;
    while (queued(p.handle, nullptr, &out, err) && out > 0 && Clock::now() < until)
        Sleep(2);
    EscapeCommFunction(p.handle, CLRDTR);
    EscapeCommFunction(p.handle, CLRRTS);
    if (p.savedValid) {
        SetCommState(p.handle, &p.savedState);
        SetCommTimeouts(p.handle, &p.savedTimeouts);
    }
    CloseHandle(p.handle);
    p.handle = INVALID_HANDLE_VALUE;
    timeEndPeriod(1);
    p.savedValid = false;
    p.currentValid = false;
    p.hungUp.store(false);
}

int openDevice(Port &p, const std::string &device, long baud, int parity, int dataBits,
               int stopBits, int inputQueue, int outputQueue, std::string &why)
{
    int wide = MultiByteToWideChar(CP_UTF8, 0, device.c_str(), -1, nullptr, 0);
    std::wstring name(static_cast<size_t>(std::max(wide, 1)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, device.c_str(), -1, name.data(), wide);
    // Share mode 0: Windows opens a communications device exclusively anyway.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        lastOsError = static_cast<int>(err);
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
    if (!standardBaud(baud) || parity < 0 || parity > 2 || dataBits < 5 || dataBits > 8 ||
        (stopBits != 1 && stopBits != 2)) {
        why = "unsupported settings: " + std::to_string(baud) + " baud, parity " +
              std::to_string(parity) + ", " + std::to_string(dataBits) + " data bits, " +
              std::to_string(stopBits) + " stop bits";
        return fail(COM_ERR_BAD_SETTINGS);
    }
    COMMTIMEOUTS savedTimeouts{};
    GetCommTimeouts(h, &savedTimeouts);
    SetupComm(h, inputQueue > 0 ? DWORD(inputQueue) : DEFAULT_QUEUE,
              outputQueue > 0 ? DWORD(outputQueue) : DEFAULT_QUEUE);
    // Raw bytes, no flow control of any kind, no character replaced or dropped. DTR
    // and RTS come up as a terminal raises them on open (a real Uno resets then).
    DCB dcb = saved;
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.fBinary = TRUE;
    dcb.fParity = parity != 0;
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
    dcb.ByteSize = static_cast<BYTE>(dataBits);
    dcb.Parity = parity == 0 ? NOPARITY : (parity == 1 ? ODDPARITY : EVENPARITY);
    dcb.StopBits = stopBits == 1 ? ONESTOPBIT : TWOSTOPBITS;
    if (!SetCommState(h, &dcb)) {
        DWORD err = GetLastError();
        lastOsError = static_cast<int>(err);
        why = "cannot set settings: " + errorText(err);
        return fail(err == ERROR_INVALID_PARAMETER ? COM_ERR_BAD_SETTINGS : COM_ERR_SYSTEM);
    }
    // Whatever the device received before it was ours belongs to nobody.
    PurgeComm(h, PURGE_RXCLEAR);
    p.handle = h;
    p.currentValid = false;
    if (!setReadTimeouts(p, 0, 0, 1)) {
        DWORD err = GetLastError();
        lastOsError = static_cast<int>(err);
        why = "cannot set time-outs: " + errorText(err);
        SetCommState(h, &saved);
        p.handle = INVALID_HANDLE_VALUE;
        return fail(COM_ERR_SYSTEM);
    }
    int bits = 1 + dataBits + (parity != 0 ? 1 : 0) + stopBits;
    p.charTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(bits) / double(baud)));
    p.wireFree = Clock::now();
    p.readFrom.store(p.wireFree.time_since_epoch().count());
    p.savedState = saved;
    p.savedTimeouts = savedTimeouts;
    p.savedValid = true;
    p.hungUp.store(false);
    // Windows' timer ticks every 15.6 ms unless a program asks for finer: the line's
    // pacing, the waits for the next reply and the driver's read time-out would all be
    // rounded up to a tick, longer than a whole transaction at 9600 baud. While a port
    // is open the program asks for 1 ms (undone at its close).
    timeBeginPeriod(1);
    return 0;
}

int drainUntilQuiet(int port, int quietMs, int maxMs, int &thrown)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    Port &p = *call.port;
    quietMs = std::max(quietMs, 0);
    maxMs = std::max(maxMs, 0);
    auto start = Clock::now();
    auto end = start + Millis(maxMs);
    auto quietFrom = start; // last time anything arrived
    for (;;) {
        // The line is quiet only if the input queue is empty as well: a read ended by
        // its time-out can leave bytes that came meanwhile in the queue (Wine on a busy
        // machine ends such reads empty with bytes already waiting), and the line was
        // not quiet then.
        DWORD waiting = 0, err = 0;
        if (!queued(p.handle, &waiting, nullptr, err))
            return failure(p, err);
        auto now = Clock::now();
        if (waiting == 0 && now - quietFrom >= Millis(quietMs))
            return 0;
        if (now >= end)
            return 1;
        int wait = msLeft(std::min(quietFrom + Millis(quietMs), end));
        // What is queued, at once; else the first byte that comes within `wait`.
        char sink[256];
        DWORD want = waiting > 0 ? std::min<DWORD>(waiting, sizeof sink) : 1;
        if (!setReadTimeouts(p, 0, 0, DWORD(std::max(wait, 1))))
            return failure(p, GetLastError());
        DWORD n = 0;
        if (!transfer(p.handle, false, sink, want, DWORD(std::max(wait, 1)), n, err))
            return failure(p, err);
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
    Hold call = ports.enter<ExclusiveLife>(port);
    if (call.rc != 0) {
        std::fprintf(stderr, "%s: COM%d: %s\n", EngineProgramName(), port,
                     ComErrorMessage(call.rc));
        return call.rc;
    }
    Port &p = *call.port;
    if (p.handle != INVALID_HANDLE_VALUE)
        release(p);
    std::string device = deviceFor(port, deviceName);
    std::string why;
    int rc = openDevice(p, device, baudRate, parity, dataBits, stopBits, inputQueueSize,
                        outputQueueSize, why);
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
    if (call.port->handle == INVALID_HANDLE_VALUE)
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
    DWORD done = 0, err = 0;
    // The write time-out (one second) ends a write the line does not take with the
    // count written so far.
    if (!transfer(p.handle, true, const_cast<char *>(buffer), DWORD(count),
                  DWORD(WRITE_TIMEOUT.count()), done, err))
        return failure(p, err);
    // As on POSIX: the bytes leave at the line's pace, after those of earlier writes,
    // and the next read's time-out counts from when they have gone.
    p.wireFree = std::max(p.wireFree, start) + int(done) * p.charTime;
    p.readFrom.store(p.wireFree.time_since_epoch().count());
    if (p.wireFree - Clock::now() > MAX_AHEAD)
        std::this_thread::sleep_until(p.wireFree - MAX_AHEAD);
    return static_cast<int>(done);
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
    const auto deadline = std::max(Clock::now(), sent) + Millis(p.readTimeoutMs.load());
    // The whole count, or what came by the deadline: one read with the rest of the
    // time-out as its total (at least a millisecond: 0 would mean no time-out).
    const DWORD timeoutMs = DWORD(std::max(msLeft(deadline), 1));
    if (!setReadTimeouts(p, 0, 0, timeoutMs))
        return failure(p, GetLastError());
    DWORD got = 0, err = 0;
    if (!transfer(p.handle, false, buffer, DWORD(count), timeoutMs, got, err))
        return failure(p, err);
    return static_cast<int>(got);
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
    // The driver's output queue says whether the bytes have left it; a line that
    // takes nothing keeps them at most the write time-out.
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    Port &p = *call.port;
    auto until = Clock::now() + WRITE_TIMEOUT;
    for (;;) {
        DWORD out = 0, err = 0;
        if (!queued(p.handle, nullptr, &out, err))
            return failure(p, err);
        if (out == 0 || Clock::now() >= until)
            return 0;
        Sleep(1);
    }
}

int ComInputWaiting(int port)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    Port &p = *call.port;
    DWORD waiting = 0, err = 0;
    if (!queued(p.handle, &waiting, nullptr, err))
        return failure(p, err);
    return static_cast<int>(waiting);
}

int ComFlushInput(int port)
{
    Hold call = ports.use(port);
    if (call.rc != 0)
        return call.rc;
    Port &p = *call.port;
    DWORD waiting = 0, err = 0;
    if (!queued(p.handle, &waiting, nullptr, err))
        return failure(p, err);
    if (!PurgeComm(p.handle, PURGE_RXCLEAR))
        return failure(p, GetLastError());
    return static_cast<int>(waiting);
}

int ComDrainUntilQuiet(int port, int quietMs, int maxMs, int *discarded)
{
    int thrown = 0;
    int rc = drainUntilQuiet(port, quietMs, maxMs, thrown);
    if (discarded != nullptr)
        *discarded = thrown;
    return rc;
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
    (void)prefix;
}

int ComLastOsError(void)
{
    return lastOsError;
}

} // extern "C"
