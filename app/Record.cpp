/* The recording to CSV. See Record.h. */
#include "Record.h"

#include "KeyBand.h"
#include "files.h"
#include "threads.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstring>

// Merges the device's reply and command histories by time into one CSV file. RecordStart opens the
// file, puts both cursors at the end of the histories and schedules RecordThreadFunction, which
// repeats RecordPass until stop is set. A pass fills the two buffers through RecordTake, merges
// them into rows in out and hands the block to RecordWrite. Faults go through RecordFail. The
// thread uses the file and buffers without a lock, so RecordStop must have waited for it before
// they are set up anew.
const char RECORD_HEADER[] = "time_s,row,key_reading,key_band,analog_reading,status_0,status_1,"
                             "status_2,status_3,command,value\n";

static int64_t RecordNowNs(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* ---- The file ------------------------------------------------------------------------- */

/* Stops the recording on a fault: says why on standard error and for the panel, closes
 * the file. Recorder thread, or RecordStart. */
static void RecordFail(Recorder *rec, const char *why)
{
    // The message is complete before the state below turns FAILED, since RecordShow reads it as
    // soon as it sees that state.
    snprintf(rec->message, sizeof rec->message, "%s", why);
    fprintf(stderr, "quorel: %s\n", why);
    if (rec->file != nullptr) {
        fclose(rec->file);
        rec->file = nullptr;
    }
    rec->state.store(RECORD_FAILED);
}

/* Writes len bytes of whole rows and flushes them. On a fault the file is cut back to
 * the rows before them and the recording stops; returns 0 then, else 1. */
static int RecordWrite(Recorder *rec, const char *bytes, size_t len, uint64_t rows)
{
    // Cleared first because a short write need not set errno; a 0 left here makes the message say
    // "write failed" instead of naming an old, unrelated error.
    errno = 0;
    if (fwrite(bytes, 1, len, rec->file) == len && fflush(rec->file) == 0) {
        // Grows only once the flush has succeeded, so it is the length to cut back to. The header
        // adds to it too but passes 0 rows, so rows counts data alone.
        rec->written += long(len);
        rec->rows.fetch_add(rows);
        return 1;
    }
    // Saved before clearerr and FileCutBack, whose own calls may change errno.
    const int error = errno;
    clearerr(rec->file);
    (void)FileCutBack(rec->file, rec->written);
    char why[RECORD_MESSAGE_MAX];
    snprintf(why, sizeof why,
             "recording to %s stopped: cannot write: %s (the %" PRIu64 " rows before are kept)",
             rec->path, error != 0 ? strerror(error) : "write failed", rec->rows.load());
    RecordFail(rec, why);
    return 0;
}

/* ---- Rows ----------------------------------------------------------------------------- */

int RecordReplyRow(int64_t startNs, const UnoReplyEntry *e, char *out)
{
    const double at = double(e->atNs - startNs) / 1e9;
    // Nine filled columns, then two commas for the empty command and value, which makes the
    // header's eleven. A reply 1234 ms after startNs begins "1.234,reply,".
    return snprintf(out, RECORD_ROW_MAX, "%.3f,reply,%u,%s,%u,%d,%d,%d,%d,,\n", at,
                    unsigned(e->keyReading), KeyBandName(KeyBandOf(e->keyReading)),
                    unsigned(e->analogReading), UnoStatusInput(e->statusBits, 0),
                    UnoStatusInput(e->statusBits, 1), UnoStatusInput(e->statusBits, 2),
                    UnoStatusInput(e->statusBits, 3));
}

static int RecordCommandRow(const Recorder *rec, const UnoCommandEntry *e, char *out)
{
    const double at = double(e->atNs - rec->startNs) / 1e9;
    // A command without bytes gives letter 0 and falls to the default case as "0x00,0".
    const int letter = e->length > 0 ? static_cast<unsigned char>(e->bytes[0]) : 0;
    const unsigned value = e->length > 1 ? static_cast<unsigned char>(e->bytes[1]) : 0;
    switch (letter) {
    case UNO_CMD_PWM:
    case UNO_CMD_OUTPUTS:
        return snprintf(out, RECORD_ROW_MAX, "%.3f,command,,,,,,,,%s,%u\n", at,
                        UnoCommandName(letter), value);
    case UNO_CMD_TOP:
    case UNO_CMD_BOTTOM: {
        /* The line's text: up to its 0 byte, quoted, a quote doubled. */
        char text[2 * UNO_COMMAND_MAX + 1];
        // n can run ahead of i, as each quote takes two places: AB"C is stored as AB""C. Control
        // characters become '?', so a newline in the text cannot break the row.
        int n = 0;
        for (int i = 1; i < e->length && e->bytes[i] != '\0'; ++i) {
            const char c = e->bytes[i];
            if (c == '"')
                text[n++] = '"';
            text[n++] = (c >= 0x20 && c <= 0x7e) ? c : '?';
        }
        text[n] = '\0';
        return snprintf(out, RECORD_ROW_MAX, "%.3f,command,,,,,,,,%s,\"%s\"\n", at,
                        UnoCommandName(letter), text);
    }
    default:
        return snprintf(out, RECORD_ROW_MAX, "%.3f,command,,,,,,,,0x%02X,%u\n", at,
                        unsigned(letter), value);
    }
}

/* ---- The recorder thread -------------------------------------------------------------- */

/* Reads what the histories hold into the recorder's buffers and says, once per lot, what
 * was lost. */
static void RecordTake(Recorder *rec)
{
    int got;
    while (
        rec->replyCount < UNO_HISTORY_LEN &&
        (got = UnoHistoryRead(&rec->dev->replies, &rec->replyCursor, rec->replies + rec->replyCount,
                              UNO_HISTORY_LEN - rec->replyCount, &rec->repliesLost)) > 0) {
        /* A reply read before the recording started (stored a moment later) is not its. */
        int kept = rec->replyCount;
        // Closes the gaps in place: kept never passes i, so no entry is overwritten before it is
        // looked at. With 2 held and 3 read, of which the middle one is too old, the count becomes
        // 4.
        for (int i = rec->replyCount; i < rec->replyCount + got; ++i)
            if (rec->replies[i].atNs >= rec->startNs)
                rec->replies[kept++] = rec->replies[i];
        rec->replyCount = kept;
    }
    while (rec->commandCount < UNO_COMMAND_HISTORY_LEN &&
           (got = UnoCommandHistoryRead(
                &rec->dev->commands, &rec->commandCursor, rec->commands + rec->commandCount,
                UNO_COMMAND_HISTORY_LEN - rec->commandCount, &rec->commandsLost)) > 0)
        rec->commandCount += got;
    if (rec->repliesLost > rec->repliesLostSaid) {
        fprintf(stderr,
                "quorel: recording to %s: %" PRIu64
                " replies were lost (the recorder fell behind); no rows stand in for them\n",
                rec->path, rec->repliesLost - rec->repliesLostSaid);
        rec->repliesLostSaid = rec->repliesLost;
    }
    if (rec->commandsLost > rec->commandsLostSaid) {
        fprintf(stderr,
                "quorel: recording to %s: %" PRIu64
                " commands were lost (the recorder fell behind); no rows stand in for them\n",
                rec->path, rec->commandsLost - rec->commandsLostSaid);
        rec->commandsLostSaid = rec->commandsLost;
    }
}

/* One pass: the rows up to RECORD_HOLD_MS ago (all of them when `all`, or when a buffer
 * is full), in time order, written and flushed. Returns 0 when the recording stopped on
 * a fault. */
static int RecordPass(Recorder *rec, bool all)
{
    RecordTake(rec);
    // Judged before any row leaves the buffers, and kept in filled for RecordThreadFunction, which
    // must know on its last pass whether the rings may hold more.
    const bool full =
        rec->replyCount == UNO_HISTORY_LEN || rec->commandCount == UNO_COMMAND_HISTORY_LEN;
    rec->filled = full;
    // A full buffer holds nothing back, or the next RecordTake might find no room while the rings
    // fill up. Otherwise rows younger than 100 ms stay: at 5,000,000,000 ns the limit is
    // 4,900,000,000.
    const int64_t until =
        all || full ? INT64_MAX : RecordNowNs() - int64_t(RECORD_HOLD_MS) * 1000000;
    size_t len = 0;
    int r = 0, c = 0;
    for (;;) {
        const bool reply = r < rec->replyCount && rec->replies[r].atNs <= until;
        const bool command = c < rec->commandCount && rec->commands[c].atNs <= until;
        if (!reply && !command)
            break;
        // A two-way merge that relies on each buffer being in time order; on equal times the reply
        // goes first. Replies at 10 and 30 with commands at 20 and 30 come out as reply 10,
        // command 20, reply 30, command 30.
        if (reply && (!command || rec->replies[r].atNs <= rec->commands[c].atNs))
            len += size_t(RecordReplyRow(rec->startNs, &rec->replies[r++], rec->out + len));
        else
            len += size_t(RecordCommandRow(rec, &rec->commands[c++], rec->out + len));
    }
    memmove(rec->replies, rec->replies + r, size_t(rec->replyCount - r) * sizeof rec->replies[0]);
    rec->replyCount -= r;
    memmove(rec->commands, rec->commands + c,
            size_t(rec->commandCount - c) * sizeof rec->commands[0]);
    rec->commandCount -= c;
    // Looked at even when there is nothing to write, so a removed file is noticed while no rows
    // come.
    if (!FileStillThere(rec->file, rec->path)) {
        char why[RECORD_MESSAGE_MAX];
        snprintf(why, sizeof why,
                 "recording to %s stopped: the file was removed or replaced (%" PRIu64
                 " rows had been written to it)",
                 rec->path, rec->rows.load());
        RecordFail(rec, why);
        return 0;
    }
    if (len == 0)
        return 1;
    return RecordWrite(rec, rec->out, len, uint64_t(r + c));
}

int RecordThreadFunction(void *data)
{
    Recorder *rec = static_cast<Recorder *>(data);
    for (;;) {
        // Read before the pass, so that once it is seen set, a whole pass still follows and takes
        // what was stored before the stop.
        const bool last = rec->stop.load() != 0;
        if (!RecordPass(rec, last))
            return 0;
        /* The last pass goes on while a full buffer may have left entries in the rings. */
        if (last && rec->filled)
            continue;
        if (last)
            break;
        // RecordStop sets stop under this same lock, so the request cannot fall between the test
        // of stop and the start of the wait and cost a whole pause.
        std::unique_lock lock(rec->wakeLock);
        rec->woken.wait_for(lock, std::chrono::milliseconds(RECORD_PASS_MS),
                            [rec] { return rec->stop.load() != 0; });
    }
    if (fclose(rec->file) != 0) {
        // The stream is gone even when fclose fails; without this RecordFail would close it a
        // second time.
        rec->file = nullptr;
        char why[RECORD_MESSAGE_MAX];
        snprintf(why, sizeof why, "recording to %s: the file could not be closed: %s", rec->path,
                 strerror(errno));
        RecordFail(rec, why);
        return 0;
    }
    rec->file = nullptr;
    return 0;
}

/* ---- Start and stop --------------------------------------------------------------------- */

int RecordStart(Recorder *rec, UnoDevice *dev, const char *path)
{
    RecordStop(rec);
    char why[RECORD_MESSAGE_MAX];
    rec->rows.store(0);
    // 1023 bytes still fit with the closing 0. Longer names are refused, not cut, because a cut
    // name would be another file; 64 bytes are kept for show.
    if (strlen(path) >= sizeof rec->path) {
        snprintf(rec->path, sizeof rec->path, "%.64s...", path);
        snprintf(why, sizeof why, "cannot record: the file name is longer than %d bytes",
                 RECORD_PATH_MAX - 1);
        RecordFail(rec, why);
        return -1;
    }
    snprintf(rec->path, sizeof rec->path, "%s", path);
    errno = 0;
    rec->file = FileOpen(path, "wb");
    if (rec->file == nullptr) {
        snprintf(why, sizeof why, "cannot record to %s: %s", path,
                 errno != 0 ? strerror(errno) : "the file cannot be opened");
        RecordFail(rec, why);
        return -1;
    }
    rec->dev = dev;
    rec->written = 0;
    rec->replyCount = 0;
    rec->commandCount = 0;
    rec->filled = false;
    rec->repliesLost = rec->repliesLostSaid = 0;
    rec->commandsLost = rec->commandsLostSaid = 0;
    rec->startNs = RecordNowNs();
    rec->replyCursor = UnoHistoryEnd(&dev->replies);
    rec->commandCursor = UnoCommandHistoryEnd(&dev->commands);
    if (!RecordWrite(rec, RECORD_HEADER, strlen(RECORD_HEADER), 0))
        return -1;
    rec->stop.store(0);
    // Set before the thread is scheduled; set after, it could overwrite a FAILED the thread had
    // already stored.
    rec->state.store(RECORD_RUNNING);
    if (CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, RecordThreadFunction, rec,
                                      &rec->threadId) != 0) {
        snprintf(why, sizeof why, "cannot record to %s: no thread to write it from", path);
        RecordFail(rec, why);
        return -1;
    }
    rec->running = 1;
    return 0;
}

void RecordStop(Recorder *rec)
{
    // A fault ends the thread but leaves running at 1, so the pool function is still waited for
    // here.
    if (!rec->running)
        return;
    {
        std::lock_guard lock(rec->wakeLock);
        rec->stop.store(1);
    }
    rec->woken.notify_all();
    CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, rec->threadId, 0);
    rec->running = 0;
    // Only RUNNING becomes IDLE. A FAILED set by the thread stays, and RecordShow goes on giving
    // the reason.
    int running = RECORD_RUNNING;
    rec->state.compare_exchange_strong(running, RECORD_IDLE);
}

int RecordShow(Recorder *rec, char *text, int size)
{
    const int state = rec->state.load();
    if (state == RECORD_FAILED)
        snprintf(text, size_t(size), "%s", rec->message);
    else if (state == RECORD_RUNNING)
        snprintf(text, size_t(size), "Recording to %s: %" PRIu64 " rows", rec->path,
                 rec->rows.load());
    else if (rec->path[0] != '\0')
        snprintf(text, size_t(size), "Recorded %" PRIu64 " rows to %s", rec->rows.load(),
                 rec->path);
    else
        snprintf(text, size_t(size), "Not recording");
    return state;
}
