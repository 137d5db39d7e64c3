/* The device link: the bytes on the wire, the port's open and close, command writes,
 * and the handshake that keeps them apart from the poller's transactions (the poller
 * itself is UnoPoller.cpp). See Uno.h for the record and the threads. */
#include "Uno.h"

#include "ports.h"
#include "serial.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

/* ---- The port's name ----------------------------------------------------------- */

/* COM n is the device that the environment variable QUOREL_COM<n> names, when set
 * (QUOREL_COM5=/dev/ttyACM0), else the device COM n is bound to, else the one USB
 * serial device present, else the platform's own device for COM n. */
static const char UNO_DEVICE_VARIABLE[] = "QUOREL_COM";

/* The boards the port list names by their USB ids. The CH340 and FTDI bridges are on
 * many boards; on a clone of the Uno they stand where the Uno has its own. */
static const ComBoardName UNO_BOARD_NAMES[] = {
    {"2341:0043", "Arduino Uno"},
    {"2341:0001", "Arduino Uno"},
    {"2a03:0043", "Arduino Uno (arduino.org)"},
    {"1a86:7523", "USB serial (maybe an Uno clone)"},
    {"0403:6001", "USB serial (maybe an Uno clone)"},
};

/* ---- The wire ----------------------------------------------------------------- */

int UnoBuildLineCommand(char letter, const char *text, char out[UNO_LINE_CMD_LEN])
{
    /* The 20-byte work buffer: 18 spaces and a 0x00, the letter and a 0x00 over its
     * start, the text from index 1 with its 0x00 after it; indices 0..16 go out. A
     * 16-character text puts its 0x00 at index 17, which is not sent. */
    char buf[20];
    memset(buf, ' ', 18);
    buf[18] = '\0';
    buf[19] = '\0';
    buf[0] = letter;
    buf[1] = '\0';
    size_t len = text != nullptr ? strnlen(text, UNO_LINE_TEXT_MAX) : 0;
    memcpy(buf + 1, text != nullptr ? text : "", len);
    buf[1 + len] = '\0';
    memcpy(out, buf, UNO_LINE_CMD_LEN);
    return UNO_LINE_CMD_LEN;
}

uint32_t UnoDecodeReading(unsigned char high, unsigned char low)
{
    return ((static_cast<uint32_t>(high) * 256u) & 0x300u) | low;
}

int UnoStatusInput(uint8_t status, int input)
{
    return input >= 0 && input < UNO_STATUS_INPUTS ? (status >> input) & 1 : 0;
}

const char *UnoCommandName(int letter)
{
    switch (letter) {
    case UNO_CMD_STATUS:
        return "Status request";
    case UNO_CMD_PWM:
        return "PWM";
    case UNO_CMD_OUTPUTS:
        return "Outputs";
    case UNO_CMD_TOP:
        return "Top line";
    case UNO_CMD_BOTTOM:
        return "Bottom line";
    default:
        return nullptr;
    }
}

/* ---- Streaming and the poller's wake-up ---------------------------------------- */

/* The idle poller sleeps until the record's wake-up counter moves: every change of
 * streaming or quit bumps it, under wakeLock, and notifies `woken`. The link's waits
 * are a mutex and a condition variable, not atomic waits: the C++ library of the
 * Windows build (MinGW-w64's libstdc++ 12) notifies an atomic wait without the lock its
 * sleeper takes, so a wake-up can be lost and the sleeper sleep for good. */
static void UnoWakePoller(UnoDevice *dev)
{
    {
        std::lock_guard<std::mutex> hold(dev->wakeLock);
        dev->wakeups.fetch_add(1);
    }
    dev->woken.notify_all();
}

void UnoSetStreaming(UnoDevice *dev, uint8_t on)
{
    dev->streaming.store(on ? 1 : 0);
    UnoWakePoller(dev);
}

void UnoSetQuit(UnoDevice *dev)
{
    dev->quit.store(1);
    UnoWakePoller(dev);
    UnoReadingsChanged(dev);
}

void UnoStopStreaming(UnoDevice *dev)
{
    /* Clearing streaming and then seeing serialBusy at 0 means no transaction is on
     * the line and none starts until streaming is set again (see SerialReadFunction). */
    UnoSetStreaming(dev, 0);
    std::unique_lock<std::mutex> hold(dev->busyLock);
    dev->busyDropped.wait(hold, [dev] { return dev->serialBusy.load() == 0; });
}

/* ---- News for the display ------------------------------------------------------ */

/* The same lock-then-notify as the poller's wake-up: a reader that found the count
 * unmoved under newsLock is waiting by the time a writer that bumped it takes the
 * lock. With nobody waiting, the notification costs no system call. */
uint32_t UnoReadingsNews(const UnoDevice *dev)
{
    return dev->readingsNews.load();
}

void UnoReadingsChanged(UnoDevice *dev)
{
    dev->readingsNews.fetch_add(1);
    {
        std::lock_guard<std::mutex> hold(dev->newsLock);
    }
    dev->newsCame.notify_all();
}

void UnoAwaitReadings(UnoDevice *dev, uint32_t seen, int maxMs)
{
    std::unique_lock<std::mutex> hold(dev->newsLock);
    dev->newsCame.wait_for(hold, std::chrono::milliseconds(maxMs), [dev, seen] {
        return dev->readingsNews.load() != seen || dev->quit.load() != 0;
    });
}

/* ---- The first reply after an open ------------------------------------------- */

/* Each successful open gets a number (the record's openCount); the poller notes the
 * open it saw settle (settledOpen): a complete reply came, or the port failed
 * outright. A connect waits for that. */
int UnoFirstReplyIn(UnoDevice *dev)
{
    const uint32_t open = dev->openCount.load();
    std::lock_guard<std::mutex> hold(dev->settleLock);
    if (static_cast<int32_t>(dev->settledOpen - open) >= 0)
        return 1;
    return std::chrono::steady_clock::now() - dev->openedAt >=
           std::chrono::milliseconds(UNO_CONNECT_WAIT_MS);
}

void UnoAwaitFirstReply(UnoDevice *dev)
{
    const uint32_t open = dev->openCount.load();
    std::unique_lock<std::mutex> hold(dev->settleLock);
    dev->settled.wait_until(
        hold, dev->openedAt + std::chrono::milliseconds(UNO_CONNECT_WAIT_MS),
        [dev, open] { return static_cast<int32_t>(dev->settledOpen - open) >= 0; });
}

/* ---- Connect and disconnect --------------------------------------------------- */

void UnoNamePorts(void)
{
    ComSetDeviceVariable(UNO_DEVICE_VARIABLE);
    ComNameBoards(UNO_BOARD_NAMES, sizeof UNO_BOARD_NAMES / sizeof UNO_BOARD_NAMES[0]);
}

int UnoConnect(UnoDevice *dev)
{
    printf("in UnoConnect()\n");
    dev->baudRate = UNO_BAUD;
    dev->parity = UNO_PARITY;
    dev->dataBits = UNO_DATA_BITS;
    dev->stopBits = UNO_STOP_BITS;
    dev->inputQueueSize = UNO_QUEUE_SIZE;
    dev->outputQueueSize = UNO_QUEUE_SIZE;
    printf("\tOpening the COM port\n");
    int port = dev->port.load();
    /* The program's port-naming rule and the Uno's read time-out, given to the port
     * layer before each open (a number outside 1..255 is refused by the open). */
    UnoNamePorts();
    ComSetReadTimeout(port, UNO_READ_TIMEOUT_MS);
    int result = OpenComConfig(port, dev->deviceName, dev->baudRate, dev->parity, dev->dataBits,
                               dev->stopBits, dev->inputQueueSize, dev->outputQueueSize);
    if (result < 0) {
        /* A failed open: streaming off and the port closed, by the link itself and
         * without the handshake (the port layer keeps this close apart from a
         * transaction the poller may have started, had streaming been on).
         * Arduino_Connect then also stops the poller and disconnects, which logs the
         * disconnect: both are asked for, and a second close of a port that is not
         * open is harmless. */
        printf("\tCOM Port failed to open\n");
        UnoSetStreaming(dev, 0);
        CloseCom(port);
        return 1;
    }
    printf("\tCOM Port opened successfully\n");
    dev->openedAt = std::chrono::steady_clock::now();
    dev->openCount.fetch_add(1);
    /* Cleared before streaming starts, so that the first reply is not wiped. */
    dev->statusBits.store(0);
    UnoReadingsChanged(dev);
    dev->outputBits = 0;
    /* Streaming is on as soon as the port is open, so that UnoConnect's caller finds
     * the link polling; Arduino_Connect switches it on once more after the connect,
     * which only sets the flag it finds set and wakes the poller again. */
    UnoSetStreaming(dev, 1);
    /* The board's reset swallows what arrives until its program runs: the caller's
     * next command waits for UnoFirstReplyIn. */
    return 0;
}

int UnoDisconnect(UnoDevice *dev)
{
    printf("in UnoDisconnect()\n");
    /* The poller's last use of the port may outlast its transaction: the check of the
     * quiet behind a reply runs after serialBusy has dropped. The close waits for it, so
     * that the check never meets a port closed under it (and reports a failure that did
     * not happen). With streaming off no new check starts. */
    {
        std::unique_lock<std::mutex> hold(dev->busyLock);
        dev->busyDropped.wait(hold, [dev] { return dev->replyCheck.load() == 0; });
    }
    CloseCom(dev->port.load());
    return 0;
}

/* ---- Commands ----------------------------------------------------------------- */

/* A command that did not go out whole is said on standard error: what it was, on which
 * port, and why. */
static void UnoReportFailedWrite(int port, const char *bytes, int count, int written)
{
    const int letter = count > 0 ? static_cast<unsigned char>(bytes[0]) : -1;
    const char *name = UnoCommandName(letter);
    char what[32];
    if (name != nullptr)
        snprintf(what, sizeof what, "the %s command", name);
    else
        snprintf(what, sizeof what, "a command of %d bytes", count);
    if (written < 0)
        fprintf(stderr, "quorel: COM%d: %s was not sent: %s\n", port, what,
                ComErrorMessage(written));
    else
        fprintf(stderr, "quorel: COM%d: %s was cut short: %d of its %d bytes went out\n", port,
                what, written, count);
}

int UnoWrite(UnoDevice *dev, const char *bytes, int count)
{
    const uint8_t wasStreaming = dev->streaming.load();
    UnoStopStreaming(dev);
    const int port = dev->port.load();
    const int written = ComWrt(port, bytes, count);
    if (written == count && count > 0) {
        UnoCommandEntry entry;
        entry.atNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
        entry.segment = dev->openCount.load();
        entry.length = uint8_t(count < UNO_COMMAND_MAX ? count : UNO_COMMAND_MAX);
        memcpy(entry.bytes, bytes, entry.length);
        UnoCommandHistoryAppend(&dev->commands, &entry);
    }
    if (written != count)
        UnoReportFailedWrite(port, bytes, count, written);
    /* A port that is not open (or no port at all) has no transaction to go back to:
     * streaming stays as it was. */
    const bool noPort = written == COM_ERR_NOT_OPEN || written == COM_ERR_BAD_PORT;
    UnoSetStreaming(dev, noPort ? wasStreaming : 1);
    return written == count ? 0 : 1;
}
