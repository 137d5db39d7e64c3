/* The reply and command history rings. See UnoHistory.h.
 *
 * The writer of entry n raises `started` to n + 1, then fills slot n % length with
 * release stores, then raises `written` to n + 1 (release). A reader takes `written`
 * (acquire), so every entry below it is filled; it copies them with acquire loads, and
 * then reads `started`. If any word it copied came from a later entry's filling, that
 * store was a release after the raise of `started`, so the reader sees the later entry
 * begun: every entry below started - length may have been overwritten mid-copy and is
 * dropped as lost. The rest held. (Release and acquire on each word rather than fences:
 * the ThreadSanitizer build cannot follow fences. On x86 both are plain moves.) */
#include "UnoHistory.h"

#include <cstring>

/* ---- What both rings share ---------------------------------------------------------- */

/* The first entry that may still be read from a ring of `length`, once `begun` entries
 * have been started. */
static uint64_t UnoRingOldest(uint64_t begun, uint64_t length)
{
    return begun > length ? begun - length : 0;
}

/* Copies entry `index` of the ring into out[at]. */
typedef void (*UnoRingCopy)(const void *ring, uint64_t index, void *out, int at);
/* Moves out[from .. from + count) to out[0 ..). */
typedef void (*UnoRingShift)(void *out, int from, int count);

static int UnoRingRead(const void *ring, const std::atomic<uint64_t> *started,
                       const std::atomic<uint64_t> *written, uint64_t length, UnoRingCopy copy,
                       UnoRingShift shift, uint64_t *cursor, void *out, int max, uint64_t *lost)
{
    for (;;) {
        const uint64_t end = written->load(std::memory_order_acquire);
        uint64_t from = *cursor;
        if (from > end) /* a cursor from another ring, or from the future: start anew */
            from = end;
        /* The entry being filled may already be over the oldest one. */
        const uint64_t oldest = UnoRingOldest(end + 1, length);
        if (from < oldest) {
            *lost += oldest - from;
            from = oldest;
        }
        uint64_t count = end - from;
        if (max <= 0 || count == 0) {
            *cursor = from;
            return 0;
        }
        if (count > uint64_t(max))
            count = uint64_t(max);
        for (uint64_t i = 0; i < count; ++i)
            copy(ring, from + i, out, int(i));
        const uint64_t held = UnoRingOldest(started->load(std::memory_order_relaxed), length);
        *cursor = from + count;
        if (held <= from)
            return int(count);
        const uint64_t gone = held - from;
        if (gone >= count) { /* all of it overwritten: go on from where the writer is */
            *lost += count;
            continue;
        }
        *lost += gone;
        shift(out, int(gone), int(count - gone));
        return int(count - gone);
    }
}

/* ---- Replies ------------------------------------------------------------------------ */

enum : uint64_t { UNO_HISTORY_MASK = UNO_HISTORY_LEN - 1 };

void UnoHistoryAppend(UnoHistory *h, const UnoReplyEntry *e)
{
    const uint64_t n = h->written.load(std::memory_order_relaxed);
    h->started.store(n + 1, std::memory_order_relaxed);
    UnoHistorySlot *slot = &h->slots[n & UNO_HISTORY_MASK];
    slot->atNs.store(e->atNs, std::memory_order_release);
    slot->readings.store(uint64_t(e->segment) << 32 | uint64_t(e->keyReading) << 16 |
                             e->analogReading,
                         std::memory_order_release);
    slot->statusBits.store(e->statusBits, std::memory_order_release);
    h->written.store(n + 1, std::memory_order_release);
}

uint64_t UnoHistoryEnd(const UnoHistory *h)
{
    return h->written.load(std::memory_order_acquire);
}

static void UnoHistoryCopy(const void *ring, uint64_t index, void *out, int at)
{
    const UnoHistorySlot *slot =
        &static_cast<const UnoHistory *>(ring)->slots[index & UNO_HISTORY_MASK];
    UnoReplyEntry *e = static_cast<UnoReplyEntry *>(out) + at;
    const uint64_t readings = slot->readings.load(std::memory_order_acquire);
    e->atNs = slot->atNs.load(std::memory_order_acquire);
    e->segment = uint32_t(readings >> 32);
    e->keyReading = uint16_t(readings >> 16);
    e->analogReading = uint16_t(readings);
    e->statusBits = slot->statusBits.load(std::memory_order_acquire);
}

static void UnoHistoryShift(void *out, int from, int count)
{
    UnoReplyEntry *e = static_cast<UnoReplyEntry *>(out);
    memmove(e, e + from, size_t(count) * sizeof *e);
}

int UnoHistoryRead(const UnoHistory *h, uint64_t *cursor, UnoReplyEntry *out, int max,
                   uint64_t *lost)
{
    return UnoRingRead(h, &h->started, &h->written, UNO_HISTORY_LEN, UnoHistoryCopy,
                       UnoHistoryShift, cursor, out, max, lost);
}

/* ---- Commands ----------------------------------------------------------------------- */

enum : uint64_t { UNO_COMMAND_MASK = UNO_COMMAND_HISTORY_LEN - 1 };
enum { UNO_COMMAND_WORDS = (UNO_COMMAND_MAX + 7) / 8 };

void UnoCommandHistoryAppend(UnoCommandHistory *h, const UnoCommandEntry *e)
{
    const int length = e->length < int(UNO_COMMAND_MAX) ? int(e->length) : int(UNO_COMMAND_MAX);
    const uint64_t n = h->written.load(std::memory_order_relaxed);
    h->started.store(n + 1, std::memory_order_relaxed);
    UnoCommandSlot *slot = &h->slots[n & UNO_COMMAND_MASK];
    slot->atNs.store(e->atNs, std::memory_order_release);
    slot->head.store(uint64_t(e->segment) << 32 | uint64_t(length), std::memory_order_release);
    for (int w = 0; w < UNO_COMMAND_WORDS; ++w) {
        uint64_t word = 0;
        for (int b = 0; b < 8 && w * 8 + b < length; ++b)
            word |= uint64_t(static_cast<unsigned char>(e->bytes[w * 8 + b])) << (8 * b);
        slot->bytes[w].store(word, std::memory_order_release);
    }
    h->written.store(n + 1, std::memory_order_release);
}

uint64_t UnoCommandHistoryEnd(const UnoCommandHistory *h)
{
    return h->written.load(std::memory_order_acquire);
}

static void UnoCommandHistoryCopy(const void *ring, uint64_t index, void *out, int at)
{
    const UnoCommandSlot *slot =
        &static_cast<const UnoCommandHistory *>(ring)->slots[index & UNO_COMMAND_MASK];
    UnoCommandEntry *e = static_cast<UnoCommandEntry *>(out) + at;
    e->atNs = slot->atNs.load(std::memory_order_acquire);
    const uint64_t head = slot->head.load(std::memory_order_acquire);
    e->segment = uint32_t(head >> 32);
    e->length = uint8_t(head & 0xFF);
    if (e->length > UNO_COMMAND_MAX) /* only a torn copy, which the reader drops */
        e->length = UNO_COMMAND_MAX;
    for (int w = 0; w < UNO_COMMAND_WORDS; ++w) {
        const uint64_t word = slot->bytes[w].load(std::memory_order_acquire);
        for (int b = 0; b < 8 && w * 8 + b < UNO_COMMAND_MAX; ++b)
            e->bytes[w * 8 + b] = char((word >> (8 * b)) & 0xFF);
    }
}

static void UnoCommandHistoryShift(void *out, int from, int count)
{
    UnoCommandEntry *e = static_cast<UnoCommandEntry *>(out);
    memmove(e, e + from, size_t(count) * sizeof *e);
}

int UnoCommandHistoryRead(const UnoCommandHistory *h, uint64_t *cursor, UnoCommandEntry *out,
                          int max, uint64_t *lost)
{
    return UnoRingRead(h, &h->started, &h->written, UNO_COMMAND_HISTORY_LEN, UnoCommandHistoryCopy,
                       UnoCommandHistoryShift, cursor, out, max, lost);
}
