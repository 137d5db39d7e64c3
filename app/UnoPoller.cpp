/* The status poller: one thread asks the board for its readings over and over while
 * streaming is on, tells a reply from the noise around it (the line has no framing),
 * and stores each whole reply in the record and its history. See Uno.h for the record
 * and the handshake with the writers. */
#include "Uno.h"

#include "serial.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

/* ---- Timing ------------------------------------------------------------------- */

/* Three byte times of silence after a reply (a byte at 9600 baud 8N1 is ten bit times,
 * 1.04 ms) mean the board has stopped sending; rounded up to whole milliseconds. */
enum { UNO_QUIET_MS = 4 };

/* After a sign of bytes that belong to no reply, the poller stays on guard this long.
 * See UnoTransaction. */
enum { UNO_GUARD_MS = 2000 };

/* One byte on the wire at UNO_BAUD 8N1: ten bit times, 1.04 ms (rounded to the
 * nanosecond). */
static constexpr std::chrono::nanoseconds UNO_BYTE_TIME{(10 * 1000000000LL + UNO_BAUD / 2) /
                                                        UNO_BAUD};

/* A reply cannot be in sooner than the request and its five bytes take on the wire
 * (six byte times, 6.25 ms). Once a board has shown that it answers at the line's pace
 * (UNO_PACED_RUN replies in a row no sooner than UNO_PACED_US), five bytes that come
 * sooner are not its reply: at least one of them came before it (one byte early is
 * 5.2 ms). (A pseudo-terminal board with no wire answers at once and never turns this
 * on.) */
enum { UNO_PACED_US = 5750, UNO_PACED_RUN = 8 };

/* Nor can the first byte of a reply be in sooner than the request and that byte take on
 * the wire (two byte times, 2.08 ms), the next byte sooner than one byte time later, and
 * so on. So once the next request has gone, a byte the input holds beyond what its reply
 * can have sent by then trailed the reply before it (or came ahead of this one). This is
 * how many bytes of a reply can be in `since` the request was written; a quarter of a
 * byte time is allowed for a board's UART that starts its answer on the request's stop
 * bit and a clock a little fast. See UnoTransaction. */
static int UnoReplyBytesBy(std::chrono::steady_clock::duration since)
{
    const auto bytes = (since + UNO_BYTE_TIME / 4) / UNO_BYTE_TIME - 1;
    return bytes < 0 ? 0 : int(bytes);
}

/* A transaction that fails at the port (closed, hung up) ends at once, and only a
 * connect, a disconnect, a command or quit can change that: each of them wakes the
 * poller. So it waits for one, and streaming at a dead port costs no core; the bound
 * only keeps a lost wake-up from stopping the poller for good. */
enum { UNO_FAILED_PAUSE_MS = 250 };

/* ---- The poller's waits -------------------------------------------------------- */

/* Until the wake-up counter is no longer `seen`. */
static void UnoAwaitWakeup(UnoDevice *dev, uint32_t seen)
{
    std::unique_lock<std::mutex> hold(dev->wakeLock);
    dev->woken.wait(hold, [dev, seen] { return dev->wakeups.load() != seen; });
}

/* The poller's transaction is over: serialBusy drops, and a writer waiting for that
 * hears of it. The lock taken between the two means a writer that found serialBusy
 * raised is already waiting when the notification comes. */
static void UnoDropBusy(UnoDevice *dev)
{
    dev->serialBusy.store(0);
    {
        std::lock_guard<std::mutex> hold(dev->busyLock);
    }
    dev->busyDropped.notify_all();
}

/* The check after a transaction is over: a disconnect waiting for it may close the port. */
static void UnoEndReplyCheck(UnoDevice *dev)
{
    dev->replyCheck.store(0);
    {
        std::lock_guard<std::mutex> hold(dev->busyLock);
    }
    dev->busyDropped.notify_all();
}

/* After a failed transaction: until the next wake-up after `seen`, at most the bound. */
static void UnoPauseAfterFailure(UnoDevice *dev, uint32_t seen)
{
    std::unique_lock<std::mutex> hold(dev->wakeLock);
    dev->woken.wait_for(hold, std::chrono::milliseconds(UNO_FAILED_PAUSE_MS),
                        [dev, seen] { return dev->wakeups.load() != seen; });
}

/* ---- Reporting the line's trouble ---------------------------------------------- */

/* What the transactions run into, so that trouble on the line is reported on standard
 * error once when it starts and once when it is over, not thirty times a second: a
 * fault is said when it follows good replies, and "answers again" only after a run
 * of good ones, so a board that fails every other reply gives one line, not dozens.
 * Right after an open the board is still in its reset and says nothing: that is
 * reported only if it lasts longer than a reset does. */
enum UnoLineState {
    UNO_LINE_WAITING,
    UNO_LINE_OK,
    UNO_LINE_SHORT,
    UNO_LINE_EXTRA,
    UNO_LINE_FAILED
};

enum { UNO_GOOD_RUN = 20 }; /* good replies in a row that end a fault */

struct UnoLineWatch {
    UnoLineState state; /* UNO_LINE_OK, or the fault reported */
    uint32_t open;      /* the open the state belongs to */
    std::chrono::steady_clock::time_point since;
    int goodRun; /* good replies in a row while in a fault */
    int faults;  /* faulty transactions since the fault was reported */
    std::chrono::steady_clock::time_point guardUntil; /* on guard against stray bytes until then */
    int pacedRun; /* replies in a row that came at the line's pace, up to UNO_PACED_RUN */
    bool pending; /* a whole reply waits for the next transaction's start to count */
    unsigned char pendingReply[UNO_REPLY_LEN];
    /* when the latest whole reply was read (the pending one, or the one UnoCheckReply
     * checks) */
    std::chrono::steady_clock::time_point readAt;
};

static void UnoReport(int port, UnoLineWatch *watch, UnoLineState now, int detail)
{
    if (watch->state == UNO_LINE_WAITING) {
        if (now == UNO_LINE_WAITING)
            return;
        if (now == UNO_LINE_OK) {
            watch->state = UNO_LINE_OK;
            return;
        }
        if (now != UNO_LINE_FAILED) {
            auto waited = std::chrono::steady_clock::now() - watch->since;
            if (waited < std::chrono::milliseconds(UNO_CONNECT_WAIT_MS))
                return;
            fprintf(stderr,
                    "quorel: COM%d: the board has not answered since the port opened; "
                    "is it running its program?\n",
                    port);
            watch->state = now;
            watch->goodRun = 0;
            watch->faults = 1;
            return;
        }
    }
    if (now == UNO_LINE_OK) {
        if (watch->state == UNO_LINE_OK || ++watch->goodRun < UNO_GOOD_RUN)
            return;
        fprintf(stderr, "quorel: COM%d: the board answers again (%d faulty replies before)\n", port,
                watch->faults);
        watch->state = UNO_LINE_OK;
        return;
    }
    watch->goodRun = 0;
    if (watch->state != UNO_LINE_OK && (watch->state == now || now != UNO_LINE_FAILED)) {
        ++watch->faults;
        return;
    }
    if (now == UNO_LINE_SHORT)
        fprintf(stderr,
                "quorel: COM%d: the board sent %d of the 5 reply bytes within %d ms; "
                "keeping the last readings\n",
                port, detail, UNO_READ_TIMEOUT_MS);
    else if (now == UNO_LINE_EXTRA)
        fprintf(stderr,
                "quorel: COM%d: %d unexpected bytes came with a status reply; "
                "keeping the last readings\n",
                port, detail);
    else
        fprintf(stderr, "quorel: COM%d: status request failed: %s\n", port,
                ComErrorMessage(detail));
    watch->state = now;
    watch->faults = 1;
}

/* ---- A whole reply ------------------------------------------------------------- */

/* Each successful open gets a number (the record's openCount); the poller notes the
 * open it saw settle (settledOpen): a complete reply came, or the port failed
 * outright. A connect waits for that (UnoFirstReplyIn, UnoAwaitFirstReply). */
static void UnoNoteSettled(UnoDevice *dev, uint32_t open)
{
    {
        std::lock_guard<std::mutex> hold(dev->settleLock);
        if (static_cast<int32_t>(open - dev->settledOpen) <= 0)
            return;
        dev->settledOpen = open;
    }
    dev->settled.notify_all();
}

/* Stores the readings of a whole reply, read at readAt, adds it to the history and
 * notes the open settled. */
static void UnoStoreReply(UnoDevice *dev, const unsigned char reply[UNO_REPLY_LEN], uint32_t open,
                          std::chrono::steady_clock::time_point readAt)
{
    UnoReplyEntry entry;
    entry.atNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(readAt.time_since_epoch()).count();
    entry.segment = open;
    entry.keyReading = uint16_t(UnoDecodeReading(reply[0], reply[1]));
    entry.analogReading = uint16_t(UnoDecodeReading(reply[2], reply[3]));
    entry.statusBits = reply[4];
    const uint32_t version = dev->readingsVersion.load();
    dev->readingsVersion.store(version + 1);
    dev->keyReading.store(entry.keyReading);
    dev->analogReading.store(entry.analogReading);
    dev->statusBits.store(reply[4]);
    dev->replied.store(1);
    dev->readingsVersion.store(version + 2);
    UnoHistoryAppend(&dev->replies, &entry);
    UnoReadingsChanged(dev);
    UnoNoteSettled(dev, open);
    if (dev->replyStored != nullptr)
        dev->replyStored(dev);
}

/* The version before and after the three loads is the same even number only if no store
 * of a reply fell between them (all of these accesses are sequentially consistent). A
 * reader meets a store in progress for the few instructions it takes, so the retry is
 * short. */
int UnoLoadReadings(const UnoDevice *dev, uint32_t *key, uint32_t *analog, uint8_t *status)
{
    for (;;) {
        const uint32_t before = dev->readingsVersion.load();
        *key = dev->keyReading.load();
        *analog = dev->analogReading.load();
        *status = dev->statusBits.load();
        const int replied = dev->replied.load();
        if (before % 2 == 0 && dev->readingsVersion.load() == before)
            return replied;
        std::this_thread::yield();
    }
}

/* The check of a whole reply from a board with no wire runs once the transaction has
 * ended (a command may go out meanwhile: the reply is in, and the board listens); the
 * reply counts if nothing follows it. Returns false when the port failed outright. */
static bool UnoCheckReply(UnoDevice *dev, const unsigned char reply[UNO_REPLY_LEN],
                          UnoLineWatch *watch)
{
    int extra = 0;
    int rc = ComDrainUntilQuiet(dev->port.load(), UNO_QUIET_MS, UNO_READ_TIMEOUT_MS, &extra);
    if (rc < 0) {
        UnoReport(dev->port.load(), watch, UNO_LINE_FAILED, rc);
        return false;
    }
    if (extra > 0) {
        watch->guardUntil =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(UNO_GUARD_MS);
        UnoReport(dev->port.load(), watch, UNO_LINE_EXTRA, extra);
        return true;
    }
    UnoReport(dev->port.load(), watch, UNO_LINE_OK, 0);
    UnoStoreReply(dev, reply, watch->open, watch->readAt);
    return true;
}

/* The pending reply is voided by `stray` bytes seen behind it; they are reported unless
 * they may have been the next reply's head (then the fault may be the poller's own). */
static void UnoVoidPending(UnoDevice *dev, UnoLineWatch *watch, int stray, bool report)
{
    watch->pending = false;
    watch->guardUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(UNO_GUARD_MS);
    if (report)
        UnoReport(dev->port.load(), watch, UNO_LINE_EXTRA, stray);
}

/* ---- One transaction ----------------------------------------------------------- */

/* One status request and its reply. Returns false when the port failed outright
 * (closed or hung up), true otherwise.
 *
 * The line has no framing. Anything still in the input before the request is thrown
 * away (once any command ahead of it has left the wire), and readings are stored only
 * from a reply of exactly five bytes that the line then leaves quiet: bytes right
 * behind the five mean they were not one reply (stray bytes, noise, the tail of a
 * late reply), and the reply is voided. So a reading is stored only once it is known
 * to be one reply, never a mix of noise and a reply's head. Five bytes that come
 * sooner than a board that answers at the line's pace can send a reply are voided too.
 *
 * How the quiet behind a reply is seen depends on the board:
 *  - One that answers at the line's pace, on a clean line: the reply waits for the
 *    next transaction (pending). The next request goes out at once, and the reply
 *    counts if the input was empty when it went and, when the next reply's first byte
 *    comes, holds no more than that reply can have sent by then (UnoReplyBytesBy).
 *    Readings come one transaction late and the line never idles.
 *  - One with no wire (a pseudo-terminal board answers at once): three byte times of
 *    quiet (UNO_QUIET_MS) after the transaction (UnoCheckReply), so that a command can
 *    go out meanwhile.
 *  - Any sign of bytes that belong to no reply (stray input before a request, bytes
 *    right behind a reply, a short read) puts the poller on guard for UNO_GUARD_MS:
 *    then the quiet is awaited inside the transaction, so that no command cuts into
 *    the tail of a late reply or into noise.
 *
 * *checkAfter is set when the reply is whole but waits for UnoCheckReply before it
 * counts. */
static bool UnoTransaction(UnoDevice *dev, unsigned char reply[UNO_REPLY_LEN], UnoLineWatch *watch,
                           bool *checkAfter)
{
    using std::chrono::microseconds;
    using std::chrono::steady_clock;
    *checkAfter = false;
    uint32_t open = dev->openCount.load();
    if (open != watch->open) {
        watch->open = open;
        watch->state = UNO_LINE_WAITING;
        watch->since = steady_clock::now();
        watch->goodRun = 0;
        watch->faults = 0;
        watch->pending = false;
    }
    /* A command may still be going out ahead of the request. Whatever arrives until
     * it has gone cannot be the reply (the board has not had the request), so the
     * throw-away waits for the line to be free. */
    int rc = ComWaitSent(dev->port.load());
    /* Before the request goes: no byte of its reply can be in sooner than the wire
     * allows after this. */
    const auto now = steady_clock::now();
    if (rc >= 0)
        rc = ComFlushInput(dev->port.load());
    if (rc > 0) {
        watch->guardUntil = now + std::chrono::milliseconds(UNO_GUARD_MS);
        if (watch->pending)
            UnoVoidPending(dev, watch, rc, true);
    }
    if (rc >= 0)
        rc = ComWrtByte(dev->port.load(), UNO_CMD_STATUS);
    /* The pending reply's judgement, at the first byte that comes after this request:
     * by then this reply can have sent at most UnoReplyBytesBy(the time since the
     * request) bytes, and more in the input means bytes came behind the pending reply
     * (or ahead of this one), and both replies are voided. The count is taken before
     * the time it is held against, so a late wake-up only allows more. No byte at all
     * within the time-out means nothing came behind the pending reply either. So the
     * pending reply is judged at the wake-up this read takes anyway. */
    char got[UNO_REPLY_LEN];
    int count = 0;
    int strayAhead = 0; /* bytes that came ahead of this reply */
    const bool judging = rc >= 0 && watch->pending;
    if (judging) {
        rc = count = ComRd(dev->port.load(), got, 1);
        int waiting = 0;
        if (rc > 0)
            rc = waiting = ComInputWaiting(dev->port.load());
        if (rc >= 0) {
            const auto firstAt = steady_clock::now();
            const int couldHave = UnoReplyBytesBy(firstAt - now);
            if (count + waiting > couldHave) {
                strayAhead = count + waiting - couldHave;
                UnoVoidPending(dev, watch, strayAhead, true);
            } else {
                watch->pending = false;
                memcpy(reply, watch->pendingReply, UNO_REPLY_LEN);
                UnoReport(dev->port.load(), watch, UNO_LINE_OK, 0);
                UnoStoreReply(dev, reply, open, watch->readAt);
            }
            /* The rest of a reply begun by then cannot be in sooner than the line
             * carries it: slept out, so that the read below does not wake for it. But a
             * first byte later than the line brings one by more than a byte time was
             * held up on its way (a USB bridge hands bytes over in packets, every few
             * ms), and the rest may come in the next packet sooner than that: then the
             * read waits for it, or the next request would miss the bridge's next
             * packet too. */
            const int rest = UNO_REPLY_LEN - count - waiting;
            const bool heldUp = firstAt - now > 3 * UNO_BYTE_TIME;
            if (count > 0 && rest > 0 && !heldUp)
                std::this_thread::sleep_until(firstAt + rest * UNO_BYTE_TIME);
            rc = count;
        }
    }
    /* The reply, or its rest after its first byte (none when the judgement's read met
     * only silence: its time-out has passed). */
    if (rc >= 0 && (!judging || count > 0) && count < UNO_REPLY_LEN) {
        const int more = ComRd(dev->port.load(), got + count, UNO_REPLY_LEN - count);
        rc = more < 0 ? more : (count += more);
    }
    /* Five bytes sooner than a paced board can answer: some came before the reply. */
    bool early = false;
    const auto readAt = steady_clock::now();
    if (rc >= 0 && count == UNO_REPLY_LEN) {
        const bool paced = readAt - now >= microseconds(UNO_PACED_US);
        early = !paced && watch->pacedRun >= UNO_PACED_RUN;
        if (paced && watch->pacedRun < UNO_PACED_RUN)
            ++watch->pacedRun;
        else if (!paced && !early)
            watch->pacedRun = 0;
    }
    int extra = 0;
    /* A short reply, or a line on guard: the rest may still be coming, so the check
     * runs inside the transaction, and no command cuts into it. */
    const bool checkNow = count < UNO_REPLY_LEN || now < watch->guardUntil;
    if (rc >= 0 && checkNow) {
        rc = ComDrainUntilQuiet(dev->port.load(), UNO_QUIET_MS, UNO_READ_TIMEOUT_MS, &extra);
    } else if (rc >= 0) {
        rc = extra = ComFlushInput(dev->port.load());
    }
    if (rc >= 0 && early && extra == 0)
        extra = UNO_REPLY_LEN;
    if (rc >= 0 && strayAhead > 0 && extra == 0)
        extra = strayAhead;
    /* Silence from a board still in the reset its open gave it (no reply yet, no byte at
     * all, the line then quiet too) is no sign of stray bytes: else every connect would
     * start its first replies on guard. */
    const bool resetSilence = count == 0 && extra == 0 && watch->state == UNO_LINE_WAITING;
    if (rc >= 0 && ((count < UNO_REPLY_LEN && !resetSilence) || extra > 0))
        watch->guardUntil = steady_clock::now() + std::chrono::milliseconds(UNO_GUARD_MS);
    if (rc < 0) {
        watch->pending = false;
        UnoReport(dev->port.load(), watch, UNO_LINE_FAILED, rc);
        UnoNoteSettled(dev, open); /* no reply can come through this open */
        return false;
    }
    if (count < UNO_REPLY_LEN) {
        UnoReport(dev->port.load(), watch, UNO_LINE_SHORT, count);
        return true;
    }
    if (extra > 0) {
        UnoReport(dev->port.load(), watch, UNO_LINE_EXTRA, extra);
        return true;
    }
    watch->readAt = readAt;
    if (!checkNow && watch->pacedRun >= UNO_PACED_RUN) {
        memcpy(watch->pendingReply, got, UNO_REPLY_LEN);
        watch->pending = true;
        return true;
    }
    memcpy(reply, got, UNO_REPLY_LEN);
    if (!checkNow) {
        *checkAfter = true;
        return true;
    }
    UnoReport(dev->port.load(), watch, UNO_LINE_OK, 0);
    UnoStoreReply(dev, reply, open, readAt);
    return true;
}

/* ---- The poller ---------------------------------------------------------------- */

int SerialReadFunction(void *data)
{
    UnoDevice *dev = static_cast<UnoDevice *>(data);
    unsigned char reply[UNO_REPLY_LEN] = {0, 0, 0, 0, 0};
    UnoLineWatch watch = {UNO_LINE_OK,
                          dev->openCount.load(),
                          std::chrono::steady_clock::now(),
                          0,
                          0,
                          {},
                          0,
                          false,
                          {},
                          {}};
    while (dev->quit.load() == 0) {
        /* The poller's half of the handshake: raise serialBusy, THEN test streaming;
         * a writer clears streaming, THEN tests serialBusy (Dekker's pattern). All
         * four accesses are sequentially consistent, so they fall in one total order.
         * If the writer's test saw serialBusy at 0, every later raise of ours falls
         * after that test, hence after the writer's clear, and the test of streaming
         * that follows the raise sees 0 and starts nothing. If instead our test saw
         * streaming at 1, our raise fell before the writer's clear and so before its
         * test, which sees 1 and waits for the transaction to end. Either way the
         * test and the raise act as one step against the writer; with weaker orders
         * both sides could miss the other's store. */
        for (;;) {
            dev->serialBusy.store(1);
            if (dev->streaming.load() != 1) {
                UnoDropBusy(dev);
                break;
            }
            uint32_t seen = dev->wakeups.load();
            bool checkAfter = false;
            bool alive = UnoTransaction(dev, reply, &watch, &checkAfter);
            /* The check is raised before serialBusy drops, so a disconnect that has seen
             * the drop also sees the check and waits for it (UnoDisconnect). */
            const bool check = alive && checkAfter;
            if (check)
                dev->replyCheck.store(1);
            UnoDropBusy(dev);
            if (check) {
                alive = UnoCheckReply(dev, reply, &watch);
                UnoEndReplyCheck(dev);
            }
            if (!alive)
                UnoPauseAfterFailure(dev, seen);
        }
        /* Idle until streaming or quit changes. The counter is read before the flags,
         * so a change after the test still wakes the wait. */
        uint32_t wakeups = dev->wakeups.load();
        if (dev->quit.load() != 0)
            break;
        if (dev->streaming.load() == 1)
            continue;
        UnoAwaitWakeup(dev, wakeups);
    }
    return 0;
}
