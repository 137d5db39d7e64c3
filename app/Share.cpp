/* Sharing the board over MQTT. See Share.h. */
#include "Quorel.h"

#include "startup.h"
#include "threads.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Carries the board's replies and the commands sent to it to an MQTT broker, and turns messages
// that come back into panel actions. The share thread, ShareThreadFunction, reads both histories
// and publishes readings, row batches, outputs and losses; ShareNews wakes it when a reading
// changes. ShareMessage, on the client's thread, checks a message and queues it in the pending
// ring, which ShareApplyCommands empties on the GUI thread. ShareOpen sets the fields the share
// thread needs before scheduling it, and ShareStop must end that thread before closing the client
// it publishes through.
static int64_t ShareSteadyNs(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock time, used only to date a reading. It can be set forward or back while the program
// runs, so intervals are measured with ShareSteadyNs.
static int64_t ShareUnixMs(void)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/* prefix + leaf: the prefix is at most 73 bytes ("quorel/", the id, "/") and every leaf
 * is short, so it always fits; a leaf that would not is cut. */
static void ShareTopic(const Sharer *share, const char *leaf, char *out)
{
    size_t n = strlen(share->prefix);
    memcpy(out, share->prefix, n);
    for (; *leaf != '\0' && n < SHARE_TOPIC_MAX - 1; ++leaf)
        out[n++] = *leaf;
    out[n] = '\0';
}

/* ---- The id, the reading and the commands: what goes over the wire ------------------- */

int ShareSafeId(const char *given, char *out, int size)
{
    // Works byte by byte, so a character of two UTF-8 bytes becomes two underscores. "lab 1/a"
    // gives "lab_1_a" and 1; '/', '+' and '#' have a meaning of their own in MQTT topics. An empty
    // id passes unchanged with 0.
    int changed = 0, n = 0;
    for (const char *c = given; *c != '\0'; ++c) {
        if (n >= size - 1 || n >= SHARE_ID_MAX) {
            changed = 1;
            break;
        }
        const char ch = *c;
        const bool safe = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
        out[n++] = safe ? ch : '_';
        changed |= !safe;
    }
    out[n] = '\0';
    return changed;
}

/* Days since 1970-01-01 to year, month, day (the proleptic Gregorian calendar), so the
 * time is UTC alike on every platform, with no time-zone calls. */
static void ShareCivilDate(int64_t days, int *year, int *month, int *day)
{
    // Shifted so that the counted year starts in March and a leap day falls at its end; mp 0 is
    // therefore March. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which
    // gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    days += 719468;
    // Rounds down for negative days too, where plain division would round toward zero: -1 gives
    // era -1, not 0.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = int(doy - (153 * mp + 2) / 5 + 1);
    *month = int(mp < 10 ? mp + 3 : mp - 9);
    *year = int(yoe + era * 400 + (*month <= 2));
}

int ShareReadingJson(const UnoReplyEntry *e, int64_t unixMs, char *out, int size)
{
    // Rounded down, so that msOfDay stays from 0 to 86399999 before 1970 as well: unixMs -1 is day
    // -1 and 86399999, which prints as 23:59:59.999.
    const int64_t days = (unixMs >= 0 ? unixMs : unixMs - 86399999) / 86400000;
    const int64_t msOfDay = unixMs - days * 86400000;
    int year, month, day;
    ShareCivilDate(days, &year, &month, &day);
    const KeyBand band = KeyBandOf(e->keyReading);
    char key[16];
    if (band == KEY_NONE)
        snprintf(key, sizeof key, "null");
    else
        snprintf(key, sizeof key, "\"%s\"", KeyBandName(band));
    return snprintf(out, size_t(size),
                    "{\"analog\":%u,\"key\":%s,\"status\":[%d,%d,%d,%d],"
                    "\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"}",
                    unsigned(e->analogReading), key, UnoStatusInput(e->statusBits, 0),
                    UnoStatusInput(e->statusBits, 1), UnoStatusInput(e->statusBits, 2),
                    UnoStatusInput(e->statusBits, 3), year, month, day, int(msOfDay / 3600000),
                    int(msOfDay / 60000 % 60), int(msOfDay / 1000 % 60), int(msOfDay % 1000));
}

/* A payload as an error message may quote it: printable ASCII, at most 32 bytes. */
static void ShareQuote(const char *payload, int length, char *out)
{
    int n = 0;
    for (int i = 0; i < length && n < SHARE_PAYLOAD_MAX; ++i) {
        const unsigned char c = static_cast<unsigned char>(payload[i]);
        // A double quote is replaced too, since ShareRefuse puts the text between quotes; control
        // characters could otherwise break up the one-line message.
        out[n++] = (c >= 0x20 && c < 0x7f && c != '"') ? char(c) : '?';
    }
    out[n] = '\0';
}

// Returns 1 with out filled, or 0 with the reason in why; after a 0, out holds no command and must
// not be used.
int ShareParseCommand(const char *what, const char *payload, int length, ShareCommand *out,
                      char *why, int size)
{
    memset(out, 0, sizeof *out);
    if (strncmp(what, "output/", 7) == 0) {
        const char *n = what + 7;
        if (n[0] < '1' || n[0] > '4' || n[1] != '\0') {
            snprintf(why, size_t(size), "no output %.8s: the outputs are 1 to 4", n);
            return 0;
        }
        if (length != 1 || (payload[0] != '0' && payload[0] != '1')) {
            snprintf(why, size_t(size), "an output takes 0 or 1");
            return 0;
        }
        out->kind = SHARE_SET_OUTPUT;
        // One bit per output: "output/3" gives 1 << 2 = 4, which ShareApplyCommands tests against
        // outputBits.
        out->value = 1 << (n[0] - '1');
        out->on = payload[0] == '1';
        return 1;
    }
    if (strcmp(what, "pwm") == 0) {
        int value = 0;
        // Three digits at most keep value below 1000, so it cannot overflow before the range test:
        // "300" runs 3, 30, 300 and is refused, while "007" is taken as 7. An empty payload is
        // refused as well.
        bool digits = length >= 1 && length <= 3;
        for (int i = 0; digits && i < length; ++i) {
            digits = payload[i] >= '0' && payload[i] <= '9';
            value = value * 10 + (payload[i] - '0');
        }
        if (!digits || value > 255) {
            snprintf(why, size_t(size), "the PWM value is a whole number from 0 to 255");
            return 0;
        }
        out->kind = SHARE_SET_PWM;
        out->value = value;
        return 1;
    }
    if (strcmp(what, "top") == 0 || strcmp(what, "bottom") == 0) {
        if (length > UNO_LINE_TEXT_MAX) {
            snprintf(why, size_t(size), "an LCD line holds at most %d characters",
                     int(UNO_LINE_TEXT_MAX));
            return 0;
        }
        for (int i = 0; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(payload[i]);
            // c is unsigned, so bytes from 0x80 up are caught by the upper limit. A 0 byte is
            // refused too, so text ends exactly at length; an empty payload passes as an empty
            // line.
            if (c < 0x20 || c > 0x7e) {
                snprintf(why, size_t(size), "an LCD line takes printable ASCII only");
                return 0;
            }
            out->text[i] = char(c);
        }
        out->text[length] = '\0';
        out->kind = what[0] == 't' ? SHARE_SET_TOP : SHARE_SET_BOTTOM;
        return 1;
    }
    snprintf(why, size_t(size), "no such command (set/output/1..4, set/pwm, set/top, set/bottom)");
    return 0;
}

/* One line on standard error and one message on `error`. */
static void ShareRefuse(Sharer *share, const char *what, const char *payload, int length,
                        const char *why)
{
    char quoted[SHARE_PAYLOAD_MAX + 1];
    ShareQuote(payload, length, quoted);
    char message[SHARE_MESSAGE_MAX];
    const int n = snprintf(message, sizeof message, "set/%s \"%s\" refused: %s", what, quoted, why);
    fprintf(stderr, "quorel: MQTT: %s\n", message);
    char topic[SHARE_TOPIC_MAX];
    ShareTopic(share, "error", topic);
    // snprintf returns the length the uncut message would have; when that does not fit, the length
    // sent is what message really holds.
    MqttPublish(share->client, topic, message,
                n < int(sizeof message) ? n : int(sizeof message) - 1, 1, 0);
}

/* ---- Commands: from the client's thread to the GUI thread ----------------------------- */

/* The panel is connected to the board: its Connect toggle is on. */
static int ShareLinkOn(void)
{
    unsigned char on = 0;
    GetCtrlVal(device.panel, PANEL_CONNECT, &on);
    return on == 1;
}

/* On the GUI thread: every command waiting, in the order they came, each as the panel's
 * own control would send it. */
static void ShareApplyCommands(void *)
{
    // The call carries no data, so it works on the global sharer. Several calls may be scheduled
    // for one burst; the first can take all that waits, and a later one then finds the ring empty
    // and returns.
    Sharer *share = &sharer;
    for (;;) {
        const uint32_t tail = share->pendingTail.load();
        if (tail == share->pendingHead.load())
            return;
        // Copied before the tail moves: from then on ShareMessage may fill the slot with a new
        // command.
        const ShareCommand c = share->pending[tail % SHARE_COMMANDS_MAX];
        share->pendingTail.store(tail + 1);
        // Indexed by kind, so the order must follow the SHARE_SET_* values.
        static const char *const NAMES[] = {"output", "pwm", "top", "bottom"};
        // Asked anew for each command, as the link can go off while commands wait. The refusal
        // quotes an empty payload, since only the parsed command is queued.
        if (!ShareLinkOn() || device.quit.load() != 0) {
            ShareRefuse(share, NAMES[c.kind], "", 0, "the panel is not connected to the board");
            continue;
        }
        switch (c.kind) {
        case SHARE_SET_OUTPUT:
            // The message names a state but the panel's command flips, so it is sent only when the
            // two differ: with outputBits 5, value 4 and on 1 the bit is already set and nothing
            // goes out.
            if (((device.outputBits & c.value) != 0) != (c.on != 0))
                CommandFlipOutput(static_cast<unsigned char>(c.value));
            break;
        case SHARE_SET_PWM:
            // CommandSendPwm is given the panel and no value, so the control has to hold the new
            // one first; in the same way the LCD text is set before CommandSendLines.
            SetCtrlVal(device.panel, PANEL_PWM, static_cast<unsigned char>(c.value));
            CommandSendPwm(device.panel);
            break;
        case SHARE_SET_TOP:
        case SHARE_SET_BOTTOM:
            SetCtrlText(device.panel, c.kind == SHARE_SET_TOP ? PANEL_TOP_TEXT : PANEL_BOTTOM_TEXT,
                        c.text);
            CommandSendLines();
            break;
        }
    }
}

/* On the client's thread: a message on quorel/<id>/set/... */
static void ShareMessage(void *data, const char *topic, const char *payload, int length)
{
    Sharer *share = static_cast<Sharer *>(data);
    const size_t prefix = strlen(share->prefix);
    if (strncmp(topic, share->prefix, prefix) != 0 || strncmp(topic + prefix, "set/", 4) != 0)
        return;
    const char *what = topic + prefix + 4;
    if (!share->commandsAllowed) {
        // Said once only, so a client that keeps sending cannot flood standard error and the error
        // topic.
        if (!share->refusedSaid) {
            share->refusedSaid = 1;
            ShareRefuse(share, what, payload, length,
                        "the panel takes no commands (start it with --mqtt-commands); "
                        "this is said once");
        }
        return;
    }
    if (length > SHARE_PAYLOAD_MAX) {
        ShareRefuse(share, what, payload, length, "the payload is too long");
        return;
    }
    ShareCommand c;
    char why[SHARE_MESSAGE_MAX];
    if (!ShareParseCommand(what, payload, length, &c, why, sizeof why)) {
        ShareRefuse(share, what, payload, length, why);
        return;
    }
    // head and tail count up and are reduced to a slot by %, so their difference is the number
    // waiting: 10 and 7 mean 3. While sharing runs, this thread alone moves head and the GUI
    // thread alone moves tail, which is why no lock is taken.
    const uint32_t head = share->pendingHead.load();
    if (head - share->pendingTail.load() >= SHARE_COMMANDS_MAX) {
        ShareRefuse(share, what, payload, length, "too many commands waiting for the panel");
        return;
    }
    // The slot is filled before head moves, because ShareApplyCommands may read it as soon as head
    // takes it in.
    share->pending[head % SHARE_COMMANDS_MAX] = c;
    share->pendingHead.store(head + 1);
    if (PanelCallLater(0, ShareApplyCommands, nullptr) != 0)
        ShareRefuse(share, what, payload, length, "the panel is closing");
}

/* ---- The share thread ------------------------------------------------------------------ */

static void SharePublish(Sharer *share, const char *leaf, const char *payload, int length, int qos,
                         int retain)
{
    char topic[SHARE_TOPIC_MAX];
    ShareTopic(share, leaf, topic);
    MqttPublish(share->client, topic, payload, length, qos, retain);
}

/* The batch out, QoS 1; a batch the queue refuses is counted as lost. */
static void ShareSendBatch(Sharer *share, int64_t now)
{
    // Set even for an empty batch; otherwise the batch would stay overdue and ShareThreadFunction
    // would wake every millisecond.
    share->lastBatchNs = now;
    if (share->batchRows == 0)
        return;
    char topic[SHARE_TOPIC_MAX];
    ShareTopic(share, "replies", topic);
    // A refused batch is not tried again: its rows are added to the same count that UnoHistoryRead
    // is given for the replies it missed.
    if (MqttPublish(share->client, topic, share->batch, share->batchLength, 1, 0) != MQTT_OK)
        share->repliesLost += uint64_t(share->batchRows);
    share->batchLength = 0;
    share->batchRows = 0;
}

static void ShareSendReading(Sharer *share, int64_t now)
{
    const UnoReplyEntry *e = &share->newest;
    char json[160];
    // The reply carries steady time only, so its age is taken off the wall clock: a reply
    // 250,000,000 ns old is dated 250 ms back.
    const int64_t unixMs = ShareUnixMs() - (now - e->atNs) / 1000000;
    const int n = ShareReadingJson(e, unixMs, json, sizeof json);
    SharePublish(share, "reading", json, n, 0, 1);
    // What was sent is remembered for ShareTakeReplies, which makes a reading due only when it
    // differs from this.
    share->shownAnalog = e->analogReading;
    share->shownBand = KeyBandOf(e->keyReading);
    share->shownStatus = e->statusBits;
    share->lastReadingNs = now;
    share->readingDue = 0;
}

static void ShareJsonText(const char *text, int known, char *out, int size)
{
    if (!known) {
        snprintf(out, size_t(size), "null");
        return;
    }
    int n = 0;
    out[n++] = '"';
    // The 4 leaves room for an escaped pair, the closing quote and the 0. Callers give 2 *
    // UNO_LINE_TEXT_MAX + 4 bytes, enough even for a full line of quotes, each of which takes two.
    for (const char *c = text; *c != '\0' && n < size - 4; ++c) {
        if (*c == '"' || *c == '\\')
            out[n++] = '\\';
        out[n++] = *c;
    }
    out[n++] = '"';
    out[n] = '\0';
}

static void ShareSendOutputs(Sharer *share)
{
    char top[2 * UNO_LINE_TEXT_MAX + 4], bottom[2 * UNO_LINE_TEXT_MAX + 4], outputs[32], pwm[16];
    ShareJsonText(share->sentTop, share->sentTopKnown, top, sizeof top);
    ShareJsonText(share->sentBottom, share->sentBottomKnown, bottom, sizeof bottom);
    // Below 0 means that no such command has been seen since ShareOpen; null then says the state
    // is unknown, not off.
    if (share->sentOutputs < 0)
        snprintf(outputs, sizeof outputs, "null");
    else
        snprintf(outputs, sizeof outputs, "[%d,%d,%d,%d]", (share->sentOutputs & UNO_OUTPUT_1) != 0,
                 (share->sentOutputs & UNO_OUTPUT_2) != 0, (share->sentOutputs & UNO_OUTPUT_3) != 0,
                 (share->sentOutputs & UNO_OUTPUT_4) != 0);
    if (share->sentPwm < 0)
        snprintf(pwm, sizeof pwm, "null");
    else
        snprintf(pwm, sizeof pwm, "%d", share->sentPwm);
    char json[256];
    const int n =
        snprintf(json, sizeof json, "{\"outputs\":%s,\"pwm\":%s,\"top\":%s,\"bottom\":%s}", outputs,
                 pwm, top, bottom);
    SharePublish(share, "outputs", json, n, 1, 1);
    share->outputsDue = 0;
}

/* What the panel has sent, from the command history. */
static void ShareTakeCommands(Sharer *share)
{
    const int max = int(sizeof share->commands / sizeof share->commands[0]);
    int got;
    while ((got = UnoCommandHistoryRead(&share->dev->commands, &share->commandCursor,
                                        share->commands, max, &share->commandsLost)) > 0) {
        for (int i = 0; i < got; ++i) {
            const UnoCommandEntry *e = &share->commands[i];
            // A command used here has at least one byte after its letter; without this test
            // bytes[1] would be read past the command's end.
            if (e->length < 2)
                continue;
            const int letter = static_cast<unsigned char>(e->bytes[0]);
            const int value = static_cast<unsigned char>(e->bytes[1]);
            char *line = nullptr;
            // Only the last value of each kind is kept, so several commands in one pass give one
            // message on outputs.
            if (letter == UNO_CMD_OUTPUTS)
                share->sentOutputs = value;
            else if (letter == UNO_CMD_PWM)
                share->sentPwm = value;
            else if (letter == UNO_CMD_TOP) {
                line = share->sentTop;
                share->sentTopKnown = 1;
            } else if (letter == UNO_CMD_BOTTOM) {
                line = share->sentBottom;
                share->sentBottomKnown = 1;
            } else
                continue;
            if (line != nullptr) {
                int n = 0;
                for (int b = 1; b < e->length && e->bytes[b] != '\0' && n < UNO_LINE_TEXT_MAX; ++b)
                    line[n++] = e->bytes[b];
                line[n] = '\0';
            }
            share->outputsDue = 1;
        }
    }
}

/* Every reply since the last pass into the batch, and the newest of them. */
static void ShareTakeReplies(Sharer *share, int64_t now)
{
    int got;
    while ((got = UnoHistoryRead(&share->dev->replies, &share->replyCursor, share->replies,
                                 SHARE_BATCH_ROWS, &share->repliesLost)) > 0) {
        for (int i = 0; i < got; ++i) {
            // Sent before the row is added, so the batch never holds more than SHARE_BATCH_ROWS
            // rows.
            if (share->batchRows == SHARE_BATCH_ROWS)
                ShareSendBatch(share, now);
            share->batchLength += RecordReplyRow(share->startNs, &share->replies[i],
                                                 share->batch + share->batchLength);
            ++share->batchRows;
        }
        // Only the newest of each lot is compared, while every reply read goes into the batch. A
        // change that is back to the shown value within one lot makes no reading due.
        share->newest = share->replies[got - 1];
        share->haveNewest = 1;
        const UnoReplyEntry *e = &share->newest;
        // The key counts by band, so a key reading that moves within its band makes nothing due.
        // The flag is only set here; ShareSendReading clears it.
        if (e->analogReading != share->shownAnalog ||
            KeyBandOf(e->keyReading) != share->shownBand || e->statusBits != share->shownStatus)
            share->readingDue = 1;
    }
}

/* The broker's state on the panel's line and, as it changes, on standard error; after a
 * reconnect the retained values again (a broker that restarted has lost them). */
static void ShareShowState(Sharer *share)
{
    char text[MQTT_STATE_MAX];
    unsigned connects = 0;
    const int code = MqttState(share->client, text, sizeof text, &connects);
    // connectsSeen starts at 0, so the first connection counts as a new one too. Only values known
    // by then are made due.
    if (connects != share->connectsSeen) {
        share->connectsSeen = connects;
        if (share->haveNewest)
            share->readingDue = 1;
        if (share->sentOutputs >= 0 || share->sentPwm >= 0 || share->sentTopKnown ||
            share->sentBottomKnown)
            share->outputsDue = 1;
        // A mark, not a count: ShareThreadFunction calls ShareSayLost on it even when nothing was
        // lost, so a total of 0 is published too.
        share->repliesLostSaid = UINT64_MAX; /* the count again */
    }
    if (strcmp(text, share->stateShown) == 0)
        return;
    snprintf(share->stateShown, sizeof share->stateShown, "%s", text);
    char line[MQTT_STATE_MAX + 8];
    snprintf(line, sizeof line, "MQTT: %s", text);
    SetCtrlText(share->dev->panel, PANEL_MQTT_STATUS, line);
    if (code != share->stateCodeShown) {
        share->stateCodeShown = code;
        fprintf(stderr, "quorel: %s\n", line);
    }
}

/* Replies lost: said once per burst on standard error, and the total on `lost` once
 * the broker takes it. */
static void ShareSayLost(Sharer *share)
{
    if (share->repliesLost == share->repliesLostSaid)
        return;
    // The mark from ShareShowState is left out here: the total goes out again after a reconnect
    // without a second message about replies already reported.
    if (share->repliesLostSaid != UINT64_MAX && share->repliesLost > share->repliesLostSaid)
        fprintf(stderr,
                "quorel: MQTT: %" PRIu64
                " replies could not be handed to the broker (its queue was full); %" PRIu64
                " in all\n",
                share->repliesLost - share->repliesLostSaid, share->repliesLost);
    char count[24];
    const int n = snprintf(count, sizeof count, "%" PRIu64, share->repliesLost);
    char topic[SHARE_TOPIC_MAX];
    ShareTopic(share, "lost", topic);
    // repliesLostSaid takes the total only when the message was accepted, so a refused total above
    // 0 stays due for the next pass.
    if (MqttPublish(share->client, topic, count, n, 1, 1) == MQTT_OK)
        share->repliesLostSaid = share->repliesLost;
    else if (share->repliesLostSaid == UINT64_MAX)
        share->repliesLostSaid = 0;
}

/* Bumps the share thread's news and wakes it; the lock between means a thread that
 * found the count unchanged is already waiting when the notification comes. */
static void ShareWake(Sharer *share)
{
    {
        std::lock_guard<std::mutex> hold(share->wakeLock);
        share->news.fetch_add(1);
    }
    share->woken.notify_all();
}

void ShareNews(UnoDevice *dev)
{
    // Called first, so the display gets its news even when the early return below finds nothing
    // changed for the sharing.
    DisplayNews(dev);
    Sharer *share = &sharer;
    uint32_t key, analog;
    uint8_t status;
    UnoLoadReadings(dev, &key, &analog, &status);
    const int band = KeyBandOf(key);
    // Unchanged replies do not wake the share thread; it finds them in the history at its next
    // timed pass. The news fields are kept apart from the shown fields, which the share thread
    // writes.
    if (analog == share->newsAnalog && band == share->newsBand && status == share->newsStatus)
        return;
    share->newsAnalog = analog;
    share->newsBand = band;
    share->newsStatus = status;
    ShareWake(share);
}

int ShareThreadFunction(void *data)
{
    Sharer *share = static_cast<Sharer *>(data);
    for (;;) {
        // Stop and news are both read before the work. A stop seen here still gets a full pass,
        // and news that comes during the pass ends the wait below at once instead of going unseen.
        const bool last = share->stop.load() != 0;
        const uint32_t news = share->news.load();
        const int64_t now = ShareSteadyNs();
        // Comes first because a reconnect makes values due, which this same pass can then send.
        ShareShowState(share);
        ShareTakeReplies(share, now);
        ShareTakeCommands(share);
        // Changes closer together than SHARE_FRAME_MS are merged into one reading, the newest. The
        // last pass does not wait for the frame, or the final value would not go out.
        if (share->readingDue && (last || now - share->lastReadingNs >= SHARE_FRAME_MS * 1000000LL))
            ShareSendReading(share, now);
        if (share->outputsDue)
            ShareSendOutputs(share);
        if (last || now - share->lastBatchNs >= SHARE_BATCH_MS * 1000000LL)
            ShareSendBatch(share, now);
        if (share->repliesLost != 0 || share->repliesLostSaid == UINT64_MAX)
            ShareSayLost(share);
        if (last)
            return 0;
        // Until the next reply, the frame a changed reading waits for, or the batch's
        // time, whichever comes first.
        int64_t waitNs = share->lastBatchNs + SHARE_BATCH_MS * 1000000LL - now;
        if (share->readingDue) {
            const int64_t frame = share->lastReadingNs + SHARE_FRAME_MS * 1000000LL - now;
            if (frame < waitNs)
                waitNs = frame;
        }
        // Rounded up, as a wait cut short would wake the thread before anything is due: 2,500,000
        // ns becomes 3 ms. Overdue work waits 1 ms.
        const int waitMs = waitNs <= 0 ? 1 : int((waitNs + 999999) / 1000000);
        std::unique_lock<std::mutex> hold(share->wakeLock);
        share->woken.wait_for(hold, std::chrono::milliseconds(waitMs),
                              [share, news] { return share->news.load() != news; });
    }
}

/* ---- Start and stop --------------------------------------------------------------------- */

/* The password: from --mqtt-password-file (its first line) or QUOREL_MQTT_PASSWORD; never
 * from the command line, where the process list would show it. Returns 0 when one was
 * wanted and could not be read. */
static int ShareReadPassword(char *out, int size)
{
    out[0] = '\0';
    const char *file = EngineOptionValue("mqtt-password-file");
    // When the file option is given, the environment is not looked at. An empty file counts as no
    // password, which is no error.
    if (file != nullptr) {
        FILE *f = fopen(file, "rb");
        if (f == nullptr) {
            fprintf(stderr, "quorel: --mqtt-password-file %s cannot be read: %s\n", file,
                    strerror(errno));
            return 0;
        }
        const bool got = fgets(out, size, f) != nullptr;
        fclose(f);
        if (!got)
            out[0] = '\0';
        out[strcspn(out, "\r\n")] = '\0';
        return 1;
    }
    const char *env = getenv("QUOREL_MQTT_PASSWORD");
    if (env != nullptr) {
        // Refused, not cut: a shortened password would only fail later, at the broker.
        if (strlen(env) >= size_t(size)) {
            fprintf(stderr, "quorel: QUOREL_MQTT_PASSWORD is longer than %d bytes\n", size - 1);
            return 0;
        }
        snprintf(out, size_t(size), "%s", env);
    }
    return 1;
}

int ShareStart(Sharer *share, UnoDevice *dev)
{
    static const char *const NEEDS_URL[] = {"mqtt-id",      "mqtt-user", "mqtt-password-file",
                                            "mqtt-ca",      "mqtt-cert", "mqtt-key",
                                            "mqtt-commands"};
    // Without --mqtt this returns 0 with nothing started, so 0 alone does not mean that sharing
    // runs. One of the other options given alone is an error, so a forgotten --mqtt is noticed.
    if (!EngineOptionGiven("mqtt")) {
        for (const char *name : NEEDS_URL)
            if (EngineOptionGiven(name)) {
                fprintf(stderr, "quorel: --%s needs --mqtt URL\n", name);
                return 2;
            }
        return 0;
    }
    char password[SHARE_PASSWORD_MAX];
    if (!ShareReadPassword(password, sizeof password))
        return 2;
    ShareSettings settings = {};
    settings.url = EngineOptionValue("mqtt");
    settings.id = EngineOptionValue("mqtt-id");
    settings.user = EngineOptionValue("mqtt-user");
    // Points into the local buffer, so settings must not be used once the memset below has run.
    settings.password = password[0] != '\0' ? password : nullptr;
    settings.caFile = EngineOptionValue("mqtt-ca");
    settings.certFile = EngineOptionValue("mqtt-cert");
    settings.keyFile = EngineOptionValue("mqtt-key");
    settings.commandsAllowed = EngineOptionGiven("mqtt-commands");
    const int opened = ShareOpen(share, dev, &settings);
    memset(password, 0, sizeof password);
    return opened;
}

int ShareOpen(Sharer *share, UnoDevice *dev, const ShareSettings *settings)
{
    const char *given = settings->id;
    char fallback[16];
    snprintf(fallback, sizeof fallback, "com%u", unsigned(dev->port.load()));
    if (given == nullptr || given[0] == '\0')
        given = fallback;
    if (ShareSafeId(given, share->id, sizeof share->id))
        fprintf(stderr, "quorel: the MQTT id \"%.80s\" is not topic-safe; the topics use \"%s\"\n",
                given, share->id);
    // The prefix and commandsAllowed must be set before MqttOpen, as ShareMessage reads both;
    // ShareTopic needs the prefix for the topics below.
    snprintf(share->prefix, sizeof share->prefix, "quorel/%s/", share->id);
    share->commandsAllowed = settings->commandsAllowed;
    if (settings->user == nullptr && settings->password != nullptr)
        fprintf(stderr, "quorel: an MQTT password without --mqtt-user is not used\n");

    char willTopic[SHARE_TOPIC_MAX], setTopic[SHARE_TOPIC_MAX], clientId[SHARE_ID_MAX + 16];
    ShareTopic(share, "status", willTopic);
    // '#' takes in every level below, so one subscription covers both set/pwm and set/output/1.
    ShareTopic(share, "set/#", setTopic);
    snprintf(clientId, sizeof clientId, "quorel-%s", share->id);
    const char *subscriptions[] = {setTopic};
    MqttConfig config = {};
    config.url = settings->url;
    config.clientId = clientId;
    config.user = settings->user;
    config.password = settings->user != nullptr ? settings->password : nullptr;
    config.caFile = settings->caFile;
    config.certFile = settings->certFile;
    config.keyFile = settings->keyFile;
    config.willTopic = willTopic;
    // The will is what the broker itself publishes when the connection breaks without a goodbye.
    // Will, birth and goodbye share one topic, so its newest message tells whether the panel is
    // there.
    config.willPayload = "offline";
    config.willRetain = 1;
    config.birthTopic = willTopic;
    config.birthPayload = "online";
    config.goodbyeTopic = willTopic;
    config.goodbyePayload = "offline";
    config.subscriptions = subscriptions;
    config.subscriptionCount = 1;
    config.onMessage = ShareMessage;
    config.messageData = share;
    const int opened = MqttOpen(&config, &share->client);
    if (opened != MQTT_OK) {
        fprintf(stderr, "quorel: --mqtt %s: %s\n", config.url != nullptr ? config.url : "",
                MqttErrorText(opened));
        return 2;
    }
    share->dev = dev;
    share->stop.store(0);
    share->startNs = ShareSteadyNs();
    // Both cursors start at the end, so nothing from before this moment is shared. Commands sent
    // earlier are not seen either, and their values stay null on outputs until the next command of
    // that kind.
    share->replyCursor = UnoHistoryEnd(&dev->replies);
    share->commandCursor = UnoCommandHistoryEnd(&dev->commands);
    // Start values that stand for "nothing yet", so that the first reply counts as a change.
    share->newsAnalog = UINT32_MAX;
    share->newsBand = -1;
    share->newsStatus = -1;
    share->shownAnalog = UINT32_MAX;
    share->shownBand = -1;
    share->shownStatus = -1;
    share->sentOutputs = -1;
    share->sentPwm = -1;
    share->stateCodeShown = -1;
    share->stateShown[0] = '\0';
    share->batchLength = share->batchRows = 0;
    share->lastBatchNs = share->lastReadingNs = 0;
    share->haveNewest = share->readingDue = share->outputsDue = 0;
    share->sentTopKnown = share->sentBottomKnown = 0;
    share->repliesLost = share->repliesLostSaid = share->commandsLost = 0;
    share->connectsSeen = 0;
    share->refusedSaid = 0;
    share->pendingHead.store(0);
    share->pendingTail.store(0);
    // Scheduled only after the fields above are set, as the thread reads them without a lock from
    // its first pass on.
    if (CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL_HANDLE, ShareThreadFunction, share,
                                      &share->threadId) != 0) {
        fprintf(stderr, "quorel: MQTT: no thread to share the board from\n");
        MqttClose(share->client, 0);
        share->client = nullptr;
        return 2;
    }
    share->running = 1;
    // ShareNews works on the global sharer, so share has to be that object for the wake-ups to
    // reach this thread.
    dev->replyStored = ShareNews;
    return 0;
}

void ShareStop(Sharer *share)
{
    if (share->running) {
        // Set before ShareWake, so the woken thread finds it at the top of its loop and makes its
        // last pass.
        share->stop.store(1);
        ShareWake(share);
        CmtWaitForThreadPoolFunctionCompletion(DEFAULT_THREAD_POOL_HANDLE, share->threadId, 0);
        share->running = 0;
    }
    // Tested apart from running, so a second call, or one after a failed thread start, does
    // nothing.
    if (share->client != nullptr) {
        /* What is queued has a second to go out, then the goodbye says "offline". */
        MqttClose(share->client, 1000);
        share->client = nullptr;
    }
}
