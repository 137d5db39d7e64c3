/* Sharing the board over MQTT: what the panel publishes under quorel/<id>/ and the
 * commands it takes from there.
 *
 *   status   retained "online" / "offline" (the broker's last will says "offline" when
 *            the panel dies)
 *   reading  retained JSON of the newest reply, when it changes, at most once a frame
 *   replies  every reply, as the recording's CSV rows, a batch at most every 100 ms (QoS 1)
 *   outputs  retained JSON of what the panel has sent: outputs, PWM, both LCD lines
 *   lost     retained: how many replies could not be handed to the broker's queue
 *   error    one message per command refused, saying why
 *   set/output/1..4, set/pwm, set/top, set/bottom: commands, taken with --mqtt-commands
 *
 * Threads. The main thread starts and stops the sharing (ShareStart, ShareStop). The
 * share thread, ShareThreadFunction, follows the device's reply and command histories
 * as the recording does, so the poller never waits for it, and publishes through the
 * engine's MQTT client, whose queue never waits either. Commands come in on the
 * client's thread, are checked there and wait in the record's command ring until the
 * GUI thread applies them (PanelCallLater) through the panel's own controls and
 * Command* procedures, in the order they came.
 */
#ifndef QUOREL_SHARE_H
#define QUOREL_SHARE_H

#include "Uno.h"
#include "mqtt.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum {
    SHARE_ID_MAX = 64,        /* bytes of the board's name in the topics */
    SHARE_TOPIC_MAX = 128,    /* bytes of a topic, its 0 counted */
    SHARE_PASSWORD_MAX = 256, /* bytes of a password, its 0 counted */
    SHARE_BATCH_MS = 100,     /* the longest a reply waits for its batch */
    SHARE_FRAME_MS = 16,      /* reading: at most one a display frame */
    SHARE_BATCH_ROWS = 1024,  /* the most rows in one batch */
    SHARE_COMMANDS_MAX = 64,  /* commands waiting for the GUI thread */
    SHARE_PAYLOAD_MAX = 32,   /* the longest command payload taken */
    SHARE_MESSAGE_MAX = 256   /* an error message */
};

/* A command taken from the broker, checked, waiting for the GUI thread. */
enum ShareCommandKind : int { SHARE_SET_OUTPUT, SHARE_SET_PWM, SHARE_SET_TOP, SHARE_SET_BOTTOM };

struct ShareCommand {
    ShareCommandKind kind;
    /* the output's bit (UNO_OUTPUT_*) or the PWM value */
    int value;
    /* SHARE_SET_OUTPUT: 1 for on */
    int on;
    /* an LCD line: printable ASCII, 0-terminated */
    char text[UNO_LINE_TEXT_MAX + 1];
};

struct Sharer {
    /* the client, or null while not sharing: main thread opens it before the share thread
     * starts and closes it after it ended; the threads publish through it */
    MqttClient *client;
    /* the board's name in the topics and the topics' common start "quorel/<id>/": main
     * thread writes before the client opens */
    char id[SHARE_ID_MAX + 1];
    char prefix[SHARE_TOPIC_MAX];
    /* 1 with --mqtt-commands: main thread writes before the client opens */
    int commandsAllowed;
    /* the share thread must do a last pass and return: main thread sets */
    std::atomic<uint8_t> stop;
    /* bumped by the poller when a reply changes the reading (ShareNews), and by a stop:
     * the share thread waits for it to move, or for its batch's time */
    std::atomic<uint32_t> news;
    std::mutex wakeLock;
    std::condition_variable woken;
    /* the reading the poller last told of: poller thread only */
    uint32_t newsAnalog;
    int newsBand;
    int newsStatus;
    /* the share thread runs: main thread only */
    int running;
    int threadId;
    UnoDevice *dev;

    /* ---- the share thread's own ---- */
    /* the replies' rows count time from here (steady clock, ns) */
    int64_t startNs;
    uint64_t replyCursor, commandCursor;
    /* replies the history overwrote before they were read, or the queue refused */
    uint64_t repliesLost, repliesLostSaid;
    uint64_t commandsLost;
    UnoReplyEntry replies[SHARE_BATCH_ROWS];
    UnoCommandEntry commands[64];
    /* the batch being filled, its rows and when its first row came */
    char batch[SHARE_BATCH_ROWS * 96];
    int batchLength, batchRows;
    int64_t lastBatchNs;
    /* the newest reply, whether it differs from the reading published, when one was */
    UnoReplyEntry newest;
    int haveNewest, readingDue;
    uint32_t shownAnalog;
    int shownBand;
    int shownStatus;
    int64_t lastReadingNs;
    /* what the panel has sent: -1 for not yet */
    int sentOutputs, sentPwm;
    char sentTop[UNO_LINE_TEXT_MAX + 1], sentBottom[UNO_LINE_TEXT_MAX + 1];
    int sentTopKnown, sentBottomKnown;
    int outputsDue;
    /* the broker's state as the panel's line shows it, and the connects seen */
    char stateShown[MQTT_STATE_MAX];
    int stateCodeShown;
    unsigned connectsSeen;

    /* ---- the commands ---- */
    /* filled by the client's thread at head, emptied by the GUI thread at tail */
    ShareCommand pending[SHARE_COMMANDS_MAX];
    std::atomic<uint32_t> pendingHead, pendingTail;
    /* a set/ message came without --mqtt-commands, and that was said: client's thread */
    int refusedSaid;
};

/* What the sharing needs to know, as the options give it. */
struct ShareSettings {
    const char *url;      /* --mqtt */
    const char *id;       /* --mqtt-id, or null for com<n> */
    const char *user;     /* --mqtt-user, or null */
    const char *password; /* from the file or the environment, or null */
    const char *caFile, *certFile, *keyFile;
    int commandsAllowed; /* --mqtt-commands */
};

/* Reads the MQTT options and shares the board on dev with them (ShareOpen). Returns 0
 * (also when no --mqtt was given: nothing is shared); 2 for options that do not fit
 * together or cannot be read, said on standard error. Main thread, after the panel is
 * loaded, before the poller starts. */
int ShareStart(Sharer *share, UnoDevice *dev);
/* Opens the client and starts the share thread on dev; share must be the program's
 * `sharer` (the poller's news, ShareNews, tells that one). Returns 0, or 2 with the
 * reason on standard error. Main thread, before the poller starts. */
int ShareOpen(Sharer *share, UnoDevice *dev, const ShareSettings *settings);
/* Publishes what is left, says "offline", closes the client. Harmless when not
 * sharing. Main thread, after the link has stopped. */
void ShareStop(Sharer *share);
/* The share thread; data is the Sharer. */
int ShareThreadFunction(void *data);
/* The poller's news of each reply while sharing (the record's replyStored): the
 * display's (DisplayNews), and a wake-up of the share thread when the reading changed,
 * so that it does not wake for every reply. Poller thread. */
void ShareNews(UnoDevice *dev);

/* The name of a board in the topics made safe: letters, digits, '-', '_' and '.' kept,
 * anything else (a '/', '+', '#', a space, a byte past ASCII) '_', at most
 * SHARE_ID_MAX bytes. Returns 1 when it had to change something. Any thread. */
int ShareSafeId(const char *given, char *out, int size);

/* Checks one message under prefix "set/": the command into *out (returns 1), or why not
 * into why (returns 0). Any thread. */
int ShareParseCommand(const char *what, const char *payload, int length, ShareCommand *out,
                      char *why, int size);

/* The reading's JSON for one reply read at wall-clock time unixMs into out (size bytes);
 * returns its length. */
int ShareReadingJson(const UnoReplyEntry *e, int64_t unixMs, char *out, int size);

#endif
