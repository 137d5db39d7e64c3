/* Serial ports, numbered as COM ports: on Linux a tty through termios and poll(), on
 * Windows a communications handle with overlapped I/O. Both behave as described here.
 *
 * Principles of operation
 *
 * A port is named by its COM number, 1 to 255. COM n is the device ports.h resolves it
 * to. On Linux: the one the environment variable <prefix><n> names, when the program
 * has named a prefix with ComSetDeviceVariable and the variable is set and not empty
 * (with the prefix "SERIAL_COM", SERIAL_COM5=/dev/ttyACM0 makes COM5 /dev/ttyACM0);
 * else the device COM n is bound to; else the one USB serial device present; else the
 * platform's own device for that number, /dev/ttyS<n-1>. On Windows COM numbers are
 * Windows' own: COM n is the device Windows calls COMn, opened as \\.\COMn. A device
 * name passed to OpenComConfig overrides them all (on Windows a bare name such as
 * "COM12" is looked up among the devices, as \\.\COM12).
 *
 * OpenComConfig puts the line into raw mode at the asked baud rate, with the asked
 * character format and no flow control, and takes it exclusively: a device another
 * program holds fails to open instead of interleaving bytes. On Linux the device is
 * opened with O_NOCTTY and claimed with TIOCEXCL and flock(LOCK_EX|LOCK_NB), and it is
 * asked for low latency (ASYNC_LOW_LATENCY, which lowers a USB bridge's latency timer)
 * where its driver offers that, quietly going without where it does not; on Windows a
 * communications device opens exclusively anyway, and the program asks for the 1 ms
 * timer while a port is open. The original settings are kept and put back on close;
 * on close the modem lines (DTR, RTS) drop, as a serial terminal leaves them (on
 * Linux HUPCL drops them too if the process ends without closing). Output still queued
 * at close gets a bounded moment (250 ms) to leave first.
 * One line on standard error says which device a port opened, or why it did not;
 * standard output is never written.
 *
 * Threads: one reader thread (ComRd, ComFlushInput, ComDrainUntilQuiet) and one
 * writer thread may use a port at once; writes from several threads are serialised
 * by the port. Open and close may come from any thread: a close waits for a call in
 * flight on that port to return (a read: at most one read time-out; a drain: its
 * maxMs; a write to a stuck line: at most one second), so a device is never pulled
 * out from under it, and an open on a port number waits the same way.
 * Each port number has its own slot, found by indexing; ports never wait for each
 * other.
 *
 * Pace: a write queues its bytes and returns; the port keeps the time they take on
 * the wire at its baud rate, and the next read's time-out counts from when they have
 * gone, so a status request queued behind a long command still gets its whole wait.
 * A writer more than 50 ms of wire time ahead of the line waits until it is not.
 *
 * Time-outs: ComRd waits at most the port's read time-out (COM_DEFAULT_READ_TIMEOUT_MS
 * until ComSetReadTimeout sets another) for the whole count, counted from when the
 * bytes written last have left, and returns as soon as it has it; after part of the
 * count it sleeps for the time the rest needs on the wire instead of waking for every
 * byte (on Windows the driver itself waits for the whole count). A hang-up (the USB
 * device gone, a pseudo-terminal's other side closed; on Linux POLLHUP, a read of 0 or
 * EIO, on Windows the errors a driver gives for a device that went away) is an error,
 * never a time-out, and never makes a caller spin: every later call on the port fails
 * at once until it is closed and opened again.
 *
 * Results: a negative value is an error code (COM_ERR_*); ComErrorMessage names it.
 * COM_ERR_SYSTEM carries an OS error (errno on Linux, GetLastError's code on Windows),
 * which ComLastOsError gives right after the call that failed, on the thread that made
 * it.
 */
#ifndef QUOREL_ENGINE_SERIAL_H
#define QUOREL_ENGINE_SERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* The read time-out of a port until ComSetReadTimeout sets one, in milliseconds: a
 * generous wait, for a device whose pace the engine does not know. A program that
 * knows its device sets a time-out that fits it. */
#define COM_DEFAULT_READ_TIMEOUT_MS 1000

/* The longest read time-out ComSetReadTimeout takes, in milliseconds. A close waits
 * for a read in flight, so a longer one would hold up a close (and a program's exit)
 * for more than a minute. */
#define COM_MAX_READ_TIMEOUT_MS 60000

enum {
    COM_ERR_BAD_PORT = -1,     /* port number outside 1..255 */
    COM_ERR_NO_DEVICE = -2,    /* the device does not exist or cannot be opened */
    COM_ERR_BUSY = -3,         /* another program holds the device */
    COM_ERR_NOT_A_TTY = -4,    /* the device is not a terminal */
    COM_ERR_BAD_SETTINGS = -5, /* baud, parity, data or stop bits not supported */
    COM_ERR_NOT_OPEN = -6,     /* the port is not open */
    COM_ERR_HANGUP = -7,       /* the other side hung up; close and open again */
    COM_ERR_SYSTEM = -8,       /* an OS call failed: see ComLastOsError */
    COM_ERR_BAD_TIMEOUT = -9,  /* a read time-out outside 1..COM_MAX_READ_TIMEOUT_MS */
};

/* A character's parity bit (OpenComConfig). */
enum ComParity : int {
    COM_PARITY_NONE = 0,
    COM_PARITY_ODD = 1,
    COM_PARITY_EVEN = 2,
};

/* A character's stop bits (OpenComConfig). */
enum ComStopBits : int {
    COM_STOP_BITS_1 = 1,
    COM_STOP_BITS_2 = 2,
};

/* Sets the read time-out of COM port (1..255) in milliseconds, 1 to
 * COM_MAX_READ_TIMEOUT_MS: for its current open, if it is open, and for every later
 * open of that number until set again. May be called whether the port is open or
 * not, from any thread; a read already waiting keeps the time-out it began with.
 * Returns 0, COM_ERR_BAD_PORT, or COM_ERR_BAD_TIMEOUT (the setting is then
 * unchanged). */
int ComSetReadTimeout(int port, int milliseconds);

/* Sets the port-naming rule: COM n is the device named by the environment variable
 * <prefix><n> when that is set and not empty (the first step of ports.h's resolution).
 * NULL or "" (the start value) means no variable. The prefix is copied. Applies to every open
 * from then on, on any thread. On Windows, COM numbers are Windows' own: the call is
 * accepted and ignored. */
void ComSetDeviceVariable(const char *prefix);

/* Opens the port. deviceName "" (or NULL) means the port's default device.
 * dataBits 5..8; a parity or stop bits outside their enum fail as COM_ERR_BAD_SETTINGS.
 * The queue sizes are the driver's queues on Windows (0 or less: 512 bytes each); on
 * Linux they are accepted and ignored, the kernel's tty buffers being larger than any
 * queue asked here. Opening a port that is already open closes it first. Returns 0, or
 * a COM_ERR_*. */
int OpenComConfig(int port, const char *deviceName, long baudRate, ComParity parity, int dataBits,
                  ComStopBits stopBits, int inputQueueSize, int outputQueueSize);

/* Closes the port and puts the device's settings back. Closing a port that is not
 * open is harmless and returns COM_ERR_NOT_OPEN. */
int CloseCom(int port);

/* Writes count bytes (queued; they leave at the line's pace, after the bytes of earlier
 * writes; returns at once unless the line is more than 50 ms behind). Returns the count written, or a COM_ERR_*. A write that the device has not
 * taken within one second (the far end stopped reading) ends with the count written
 * so far. */
int ComWrt(int port, const char *buffer, int count);

/* Writes one byte; returns 1, or a COM_ERR_*. */
int ComWrtByte(int port, int byte);

/* Reads up to count bytes, waiting at most the read time-out for all of them; returns
 * the count read (0..count; less than count means the time-out passed), or a
 * COM_ERR_* (a hang-up, or the port not open). Bytes read before a hang-up are
 * dropped with it. */
int ComRd(int port, char *buffer, int count);

/* Waits until every byte written so far has left the wire (at the line's pace, as
 * ComWrt counts it). Returns 0, or a COM_ERR_*. */
int ComWaitSent(int port);

/* The count of bytes received and not yet read, or a COM_ERR_*. Takes nothing. */
int ComInputWaiting(int port);

/* Discards every byte received and not yet read. Returns how many it discarded, or a
 * COM_ERR_*. */
int ComFlushInput(int port);

/* Waits until the port has received nothing for quietMs milliseconds, discarding
 * what arrives, but no longer than maxMs in all. Returns 0 once quiet, 1 when maxMs
 * passed first, or a COM_ERR_*. If discarded is not NULL it gets the count of bytes
 * thrown away (also when the call fails). Used to find the gap after a frame: bytes
 * there mean the frame was not what it seemed. */
int ComDrainUntilQuiet(int port, int quietMs, int maxMs, int *discarded);

/* A one-line English message for a COM_ERR_* code. */
const char *ComErrorMessage(int code);

/* The OS error of the last COM_ERR_SYSTEM on the calling thread: errno on Linux,
 * GetLastError's code on Windows. */
int ComLastOsError(void);

#ifdef __cplusplus
}
#endif

#endif
