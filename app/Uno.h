/* The device link: the record shared by the three threads, the bytes on the wire,
 * and the operations that open, close, write to and poll the board (Uno.cpp: the wire
 * and the link; UnoPoller.cpp: the status poller).
 *
 * Threads: the main thread (start-up and every panel callback) calls UnoConnect,
 * UnoDisconnect and UnoWrite; the poller, SerialReadFunction, runs on a pool thread;
 * the display refresh only reads the readings. A writer clears `streaming` and waits
 * for `serialBusy` to drop before it touches the line; the poller raises `serialBusy`
 * and then tests `streaming`, both sequentially consistent, so a writer that has seen
 * `serialBusy` at 0 after clearing `streaming` knows no transaction runs until
 * `streaming` is set again. The check of a reply that follows a transaction (a command
 * may go out during it) raises `replyCheck` before `serialBusy` drops; a disconnect
 * waits for it to drop too before it closes the port. */
#ifndef QUOREL_UNO_H
#define QUOREL_UNO_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "UnoHistory.h"
#include "serial.h"

/* ---- The device record -------------------------------------------------------- */

struct UnoDevice {
    /* COM number of every serial call: WinMain seeds UNO_DEFAULT_PORT, Arduino_Connect sets
     * it on a connect; the main thread and the poller read it */
    std::atomic<uint8_t> port;
    /* device handed to OpenComConfig, empty for the port's default: the program leaves it
     * empty; the Windows link tests name their board's COM device with it. Main thread */
    char deviceName[64];
    /* line settings (UNO_BAUD...), stored by UnoConnect before each open: main thread */
    int32_t baudRate;
    /* parity: main thread */
    ComParity parity;
    /* data bits per character: main thread */
    int32_t dataBits;
    /* stop bits per character: main thread */
    ComStopBits stopBits;
    /* the port's input queue in bytes: main thread */
    int32_t inputQueueSize;
    /* the port's output queue in bytes: main thread */
    int32_t outputQueueSize;
    /* 1 while the poller has a status transaction on the line: poller writes, writers wait */
    std::atomic<int32_t> serialBusy;
    /* 1 while the poller checks the quiet behind a reply after its transaction (a command
     * may go out meanwhile, the port must stay open): poller writes, UnoDisconnect waits */
    std::atomic<int32_t> replyCheck;
    /* the poller may start transactions: main thread writes, poller reads */
    std::atomic<uint8_t> streaming;
    /* both workers must return: Quit sets; workers read */
    std::atomic<uint8_t> quit;
    /* latest analog reading 0..1023: poller writes, refresh reads */
    std::atomic<uint32_t> analogReading;
    /* last PWM value sent: written with each PWM command, main thread only (the program
     * does not read it back) */
    unsigned char pwmValue;
    /* host copy of the four outputs UNO_OUTPUT_1..4: B1..B4 flip, UnoConnect clears; main
     * thread only */
    unsigned char outputBits;
    /* latest status byte, bits 0..3 light the status lights: poller writes, UnoConnect clears */
    std::atomic<uint8_t> statusBits;
    /* latest key-ladder reading 0..1023: poller writes, refresh decodes */
    std::atomic<uint32_t> keyReading;
    /* 1 once the board has sent a reply since the program started, never cleared: the
     * poller sets it with the first reply's readings, the refresh reads it (until then no
     * reading on the panel is the board's) */
    std::atomic<uint8_t> replied;
    /* handle of the panel the refresh paints: WinMain sets before the workers start; the
     * refresh and the main thread read it */
    int32_t panel;
    /* called on the poller's thread after each reply it stores, null for none: WinMain sets
     * it before the workers start (the refresh's news, DisplayNews; with --mqtt the share's,
     * ShareNews, which passes it on to DisplayNews) */
    void (*replyStored)(UnoDevice *dev);
    /* The link's own state: how the poller is woken, how a writer waits for its transaction,
     * how a connect learns that its open has settled and how a reader takes a reply's readings
     * as one set. Shared through the record like everything else, so each record has its own.
     *
     * bumped by every change of streaming or quit: main thread writes, the idle poller waits
     * for it to move */
    std::atomic<uint32_t> wakeups;
    /* held for each bump of wakeups and by the poller's timed pause, so that it misses none */
    std::mutex wakeLock;
    /* notified with each bump: main thread notifies, the idle poller and its pause after a
     * failure wait */
    std::condition_variable woken;
    /* taken by a writer waiting for serialBusy to drop, and by the poller between the drop and
     * its notification, so that the writer misses none */
    std::mutex busyLock;
    /* notified when serialBusy drops: poller notifies, writers wait */
    std::condition_variable busyDropped;
    /* odd while the poller stores a reply's three readings, moved on by each reply: poller
     * writes, UnoLoadReadings reads */
    std::atomic<uint32_t> readingsVersion;
    /* number of the latest successful open: UnoConnect writes, poller reads */
    std::atomic<uint32_t> openCount;
    /* guards settledOpen: the poller and UnoConnect take it */
    std::mutex settleLock;
    /* notified when settledOpen moves on: poller notifies, UnoConnect waits */
    std::condition_variable settled;
    /* latest open settled (first reply in, or port failed), under settleLock: poller writes,
     * UnoConnect reads */
    uint32_t settledOpen;
    /* when the latest open succeeded: UnoConnect writes, UnoFirstReplyIn reads (main
     * thread only) */
    std::chrono::steady_clock::time_point openedAt;
    /* bumped once a change of what the panel shows is in the record (a reply stored with its
     * history entry, the connect's clear of the status bits) and by quit: UnoReadingsChanged
     * and UnoSetQuit write, the display refresh waits for it to move (UnoAwaitReadings) */
    std::atomic<uint32_t> readingsNews;
    /* held for each bump of readingsNews and by the refresh's wait, so that it misses none */
    std::mutex newsLock;
    /* notified with each bump: the refresh waits */
    std::condition_variable newsCame;
    /* every reply stored, in order, with when it was read and its open: the poller appends
     * (UnoStoreReply), the chart and the recorder read */
    UnoHistory replies;
    /* every command UnoWrite put on the port, in order: main thread appends, the recorder
     * reads */
    UnoCommandHistory commands;
};

static_assert(std::atomic<uint8_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

/* ---- The wire ----------------------------------------------------------------- */

enum {
    UNO_CMD_STATUS = 0x53,  /* 'S': answered by a five-byte reply */
    UNO_CMD_PWM = 0x41,     /* 'A', value */
    UNO_CMD_OUTPUTS = 0x42, /* 'B', bits */
    UNO_CMD_TOP = 0x54,     /* 'T', 16 payload bytes */
    UNO_CMD_BOTTOM = 0x55,  /* 'U', 16 payload bytes */
};
/* A value command (PWM, outputs) is its letter and one byte; a line command its letter
 * and 16 payload bytes. */
enum { UNO_REPLY_LEN = 5, UNO_VALUE_CMD_LEN = 2, UNO_LINE_TEXT_MAX = 16, UNO_LINE_CMD_LEN = 17 };

/* The line: 9600 baud, no parity, 8 data bits, 1 stop bit; 512-byte queues. */
enum { UNO_BAUD = 9600, UNO_DATA_BITS = 8, UNO_QUEUE_SIZE = 512 };
constexpr ComParity UNO_PARITY = COM_PARITY_NONE;
constexpr ComStopBits UNO_STOP_BITS = COM_STOP_BITS_1;
/* The COM port until the user names another. */
enum { UNO_DEFAULT_PORT = 5 };

/* The outputs command's four bits, one per output. */
enum { UNO_OUTPUT_1 = 0x01, UNO_OUTPUT_2 = 0x02, UNO_OUTPUT_3 = 0x04, UNO_OUTPUT_4 = 0x08 };
/* The status byte's four inputs are its bits 0..3 (4..7 are not used). */
enum { UNO_STATUS_INPUTS = 4 };

/* Status input `input` (0..UNO_STATUS_INPUTS-1) of a status byte: 1 when on, else 0. */
int UnoStatusInput(uint8_t status, int input);

/* A command's name by its letter ("PWM", "Outputs", "Top line", "Bottom line",
 * "Status request"), or NULL for a letter that is no command. */
const char *UnoCommandName(int letter);

/* Builds the 17-byte line command for `letter` and `text` into out: the letter, then
 * the text; a text shorter than 16 is followed by one 0x00 and spaces to fill 16.
 * A longer text is clipped to 16 characters. Returns UNO_LINE_CMD_LEN. */
int UnoBuildLineCommand(char letter, const char *text, char out[UNO_LINE_CMD_LEN]);

/* One reading from a reply's high and low byte: ((high * 256) & 0x300) | low. */
uint32_t UnoDecodeReading(unsigned char high, unsigned char low);

/* ---- Timing -------------------------------------------------------------------- */

/* The port's read time-out: how long ComRd waits for a whole reply, counted from when
 * the request has left the wire. A real Uno answers in 8-13 ms through its USB bridge;
 * 30 ms is more than twice that, so scheduling jitter on a loaded desktop never turns
 * a good reply into a short one, and short enough that a silent board costs a command
 * or Quit at most about 35 ms. See the README's "The read time-out". */
enum { UNO_READ_TIMEOUT_MS = 30 };

/* A real Uno resets when its port opens and its boot loader swallows what arrives for
 * one to two seconds. A connect waits at most this long for the first reply; a board
 * silent for longer than this after an open is reported. */
enum { UNO_CONNECT_WAIT_MS = 2500 };

/* ---- The link ----------------------------------------------------------------- */

/* Gives the port layer the program's port-naming rule and the names of the boards it
 * knows by their USB ids (the port label, the port list and --list-ports use them). */
void UnoNamePorts(void);
/* The latest reply's readings as one set: never a field of one reply with those of the
 * next (the poller stores them one after the other). Any thread. Gives 1 when they are a
 * reply's, 0 while no reply has come since the program started (the readings are then
 * the record's start values, not the board's). */
int UnoLoadReadings(const UnoDevice *dev, uint32_t *key, uint32_t *analog, uint8_t *status);

/* What a display shows of the record changes only through these: a writer of the
 * readings, the history or the status bits calls UnoReadingsChanged once they are in,
 * and a reader that has shown all there was waits in UnoAwaitReadings for the next
 * change (or quit) instead of looking again and again. UnoReadingsNews gives the count
 * to wait on: read it before the readings. Any thread. */
uint32_t UnoReadingsNews(const UnoDevice *dev);
void UnoReadingsChanged(UnoDevice *dev);
/* Until readingsNews is no longer `seen` or quit is set, at most maxMs. */
void UnoAwaitReadings(UnoDevice *dev, uint32_t seen, int maxMs);

/* Opens the port named by dev->port and starts streaming; 0 when it opened, 1 when it
 * did not. It does not wait for the board: see UnoFirstReplyIn. */
int UnoConnect(UnoDevice *dev);
/* After a successful UnoConnect: 1 once the board can take a command, else 0. A real
 * Uno resets when its port opens and its boot loader swallows what arrives until its
 * program runs, so a command counts only after the board's first reply (or once the
 * port has failed, or a board that stays silent has had the longest reset, 2.5 s).
 * Main thread. */
int UnoFirstReplyIn(UnoDevice *dev);
/* Waits (blocking) until UnoFirstReplyIn would give 1: for a caller with no event loop
 * to go on from. Main thread. */
void UnoAwaitFirstReply(UnoDevice *dev);
/* Closes the port dev->port names, once the poller is done with it. Always 0. Callers
 * stop the poller first (UnoStopStreaming). */
int UnoDisconnect(UnoDevice *dev);
/* Writes count bytes between two status transactions, then turns streaming on; bytes
 * that went out are added to the command history. Returns 0 when all of them went out;
 * else 1, with a message on standard error. A closed port takes nothing and leaves
 * streaming as it was (a poller let loose on it would only fail). Main thread. */
int UnoWrite(UnoDevice *dev, const char *bytes, int count);
/* The status poller; data is the UnoDevice. Returns 0 once quit is set. */
int SerialReadFunction(void *data);

/* Turns streaming on or off, waking an idle poller. */
void UnoSetStreaming(UnoDevice *dev, uint8_t on);
/* Stops the poller between transactions: clears streaming, then waits until no status
 * transaction is on the line (serialBusy 0), without spinning. Afterwards none starts
 * until streaming is set again, so the caller may write to or close the port. */
void UnoStopStreaming(UnoDevice *dev);
/* Sets quit and wakes an idle poller and a waiting refresh so that they see it. */
void UnoSetQuit(UnoDevice *dev);

#endif
