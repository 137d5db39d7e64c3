/* The reply history: every reply the poller stored, in order, in a ring that any
 * number of readers (the strip chart, the recorder) follow at their own pace without a
 * lock. The poller is the only writer. A reader that falls more than the ring's length
 * behind loses the oldest entries and is told how many. The command history is the same
 * for the commands the main thread sent (UnoWrite), its only writer. */
#ifndef QUOREL_UNO_HISTORY_H
#define QUOREL_UNO_HISTORY_H

#include <atomic>
#include <cstdint>

/* One reply as the poller stored it. */
struct UnoReplyEntry {
    /* steady clock, ns, when the reply was read */
    int64_t atNs;
    /* the open it came on (openCount): a change starts a new trace segment */
    uint32_t segment;
    uint16_t keyReading;
    uint16_t analogReading;
    uint8_t statusBits;
};

/* A power of two; about 27 s of replies at the line's rate. */
enum { UNO_HISTORY_LEN = 4096 };

/* One entry's words, each an atomic so that a reader may copy a slot while the writer
 * fills it; the counters below tell the reader whether its copy held. */
struct UnoHistorySlot {
    std::atomic<int64_t> atNs;
    /* segment << 32 | keyReading << 16 | analogReading */
    std::atomic<uint64_t> readings;
    std::atomic<uint8_t> statusBits;
};

struct UnoHistory {
    /* entry n lives in slots[n % UNO_HISTORY_LEN] */
    UnoHistorySlot slots[UNO_HISTORY_LEN];
    /* entries begun: the writer raises it before it fills a slot */
    std::atomic<uint64_t> started;
    /* entries complete: the writer raises it once the slot is filled */
    std::atomic<uint64_t> written;
};

static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert((UNO_HISTORY_LEN & (UNO_HISTORY_LEN - 1)) == 0);

/* Adds one entry. The poller only. */
void UnoHistoryAppend(UnoHistory *h, const UnoReplyEntry *e);

/* Copies up to max entries from *cursor on into out and moves *cursor on; entries
 * overwritten before they could be read are skipped and added to *lost. No lock; any
 * number of readers, each with its own cursor (0 = from the oldest entry kept; see
 * UnoHistoryEnd). Returns the count copied. */
int UnoHistoryRead(const UnoHistory *h, uint64_t *cursor, UnoReplyEntry *out, int max,
                   uint64_t *lost);

/* The cursor of the next entry to come: a reader that starts here sees only new ones. */
uint64_t UnoHistoryEnd(const UnoHistory *h);

/* ---- The command history ----------------------------------------------------------- */

/* The longest command: a line command, its letter and 16 bytes. */
enum { UNO_COMMAND_MAX = 17 };

/* One command as it went out. */
struct UnoCommandEntry {
    /* steady clock, ns, when it had been written to the port */
    int64_t atNs;
    /* the open it went out on (openCount) */
    uint32_t segment;
    /* bytes[0] is the command letter */
    uint8_t length;
    char bytes[UNO_COMMAND_MAX];
};

/* A power of two: a person's commands come a few a second at most. */
enum { UNO_COMMAND_HISTORY_LEN = 1024 };

struct UnoCommandSlot {
    std::atomic<int64_t> atNs;
    /* segment << 32 | length */
    std::atomic<uint64_t> head;
    /* the bytes, eight to a word, the first in the lowest byte */
    std::atomic<uint64_t> bytes[(UNO_COMMAND_MAX + 7) / 8];
};

struct UnoCommandHistory {
    UnoCommandSlot slots[UNO_COMMAND_HISTORY_LEN];
    std::atomic<uint64_t> started;
    std::atomic<uint64_t> written;
};

static_assert((UNO_COMMAND_HISTORY_LEN & (UNO_COMMAND_HISTORY_LEN - 1)) == 0);

/* As UnoHistoryAppend, UnoHistoryRead and UnoHistoryEnd, for commands. A length above
 * UNO_COMMAND_MAX keeps the first UNO_COMMAND_MAX bytes. */
void UnoCommandHistoryAppend(UnoCommandHistory *h, const UnoCommandEntry *e);
int UnoCommandHistoryRead(const UnoCommandHistory *h, uint64_t *cursor, UnoCommandEntry *out,
                          int max, uint64_t *lost);
uint64_t UnoCommandHistoryEnd(const UnoCommandHistory *h);

#endif
