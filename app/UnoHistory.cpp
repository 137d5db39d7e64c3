/* The reply history ring. See UnoHistory.h.
 *
 * The writer of entry n raises `started` to n + 1, then fills slot n % UNO_HISTORY_LEN
 * with release stores, then raises `written` to n + 1 (release). A reader takes
 * `written` (acquire), so every entry below it is filled; it copies them with acquire
 * loads, and then reads `started`. If any word it copied came from a later entry's
 * filling, that store was a release after the raise of `started`, so the reader sees
 * the later entry begun: every entry below started - UNO_HISTORY_LEN may have been
 * overwritten mid-copy and is dropped as lost. The rest held. (Release and acquire on
 * each word rather than fences: the ThreadSanitizer build cannot follow fences. On
 * x86 both are plain moves.) */
#include "UnoHistory.h"

#include <cstring>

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

/* The first entry that may still be read, once `begun` entries have been started. */
static uint64_t UnoHistoryOldest(uint64_t begun)
{
    return begun > UNO_HISTORY_LEN ? begun - UNO_HISTORY_LEN : 0;
}

int UnoHistoryRead(const UnoHistory *h, uint64_t *cursor, UnoReplyEntry *out, int max,
                   uint64_t *lost)
{
    for (;;) {
        const uint64_t end = h->written.load(std::memory_order_acquire);
        uint64_t from = *cursor;
        if (from > end) /* a cursor from another ring, or from the future: start anew */
            from = end;
        /* The entry being filled may already be over the oldest one. */
        const uint64_t oldest = UnoHistoryOldest(end + 1);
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
        for (uint64_t i = 0; i < count; ++i) {
            const UnoHistorySlot *slot = &h->slots[(from + i) & UNO_HISTORY_MASK];
            const uint64_t readings = slot->readings.load(std::memory_order_acquire);
            out[i].atNs = slot->atNs.load(std::memory_order_acquire);
            out[i].segment = uint32_t(readings >> 32);
            out[i].keyReading = uint16_t(readings >> 16);
            out[i].analogReading = uint16_t(readings);
            out[i].statusBits = slot->statusBits.load(std::memory_order_acquire);
        }
        const uint64_t held = UnoHistoryOldest(h->started.load(std::memory_order_relaxed));
        *cursor = from + count;
        if (held <= from)
            return int(count);
        const uint64_t gone = held - from;
        if (gone >= count) { /* all of it overwritten: go on from where the writer is */
            *lost += count;
            continue;
        }
        *lost += gone;
        memmove(out, out + gone, size_t(count - gone) * sizeof *out);
        return int(count - gone);
    }
}
