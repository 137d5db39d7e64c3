/* The recording: every reply the poller stores and every command the panel sends,
 * written as rows of a CSV file while they come, from a pool thread of its own.
 *
 * The main thread starts and stops it (RecordStart, RecordStop) and reads its state
 * for the panel (RecordShow); the recorder thread, RecordThreadFunction, reads the
 * device's reply and command histories and writes the file. Rows go out in time order,
 * each pass held back RECORD_HOLD_MS so that a reply stored a little after it was read
 * still comes before a later command; the file is flushed after every pass, at least
 * once a second. A write that fails (the disk is full, the file is gone) stops the
 * recording with a message; the rows written before it stay whole. */
#ifndef QUOREL_RECORD_H
#define QUOREL_RECORD_H

#include "Uno.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

enum { RECORD_PATH_MAX = 1024, RECORD_MESSAGE_MAX = 1280 };
/* A pass every RECORD_PASS_MS; rows younger than RECORD_HOLD_MS wait for the next. */
enum { RECORD_PASS_MS = 200, RECORD_HOLD_MS = 100 };
/* The largest pass: a full reply ring and command ring, each row at most this long. */
enum { RECORD_ROW_MAX = 96 };

enum RecordState {
    RECORD_IDLE,    /* no recording, none stopped by a fault since the last start */
    RECORD_RUNNING, /* a recording runs */
    RECORD_FAILED   /* the last recording stopped on a fault: see message */
};

struct Recorder {
    /* RECORD_*: the main thread sets RUNNING and IDLE, the recorder thread FAILED */
    std::atomic<int> state;
    /* the file, as given: main thread writes before the thread starts */
    char path[RECORD_PATH_MAX];
    /* why the recording stopped: the recorder thread writes before it sets FAILED */
    char message[RECORD_MESSAGE_MAX];
    /* rows written, the header not counted: recorder thread writes, anyone reads */
    std::atomic<uint64_t> rows;
    /* the recorder thread must write what is left and return: main thread sets */
    std::atomic<uint8_t> stop;
    /* the recorder thread runs (its pool run waits to be waited for): main thread only */
    int running;
    int threadId;
    /* wakes the recorder's pause early for a stop */
    std::mutex wakeLock;
    std::condition_variable woken;

    /* The recorder thread's own, set up by RecordStart before it runs. */
    UnoDevice *dev;
    FILE *file;
    /* bytes of the file known written and flushed: whole rows only */
    long written;
    int64_t startNs;
    uint64_t replyCursor, commandCursor;
    uint64_t repliesLost, commandsLost;
    uint64_t repliesLostSaid, commandsLostSaid;
    /* read from the histories but not yet written */
    UnoReplyEntry replies[UNO_HISTORY_LEN];
    int replyCount;
    UnoCommandEntry commands[UNO_COMMAND_HISTORY_LEN];
    int commandCount;
    /* the last pass filled a buffer: the rings may hold more */
    bool filled;
    char out[(int(UNO_HISTORY_LEN) + int(UNO_COMMAND_HISTORY_LEN)) * int(RECORD_ROW_MAX)];
};

/* The header row of the file. */
extern const char RECORD_HEADER[];

/* One reply's row, its time counted from startNs (steady clock, ns), into out
 * (RECORD_ROW_MAX bytes); returns its length. Any thread: the MQTT sharing sends the
 * same rows. */
int RecordReplyRow(int64_t startNs, const UnoReplyEntry *e, char *out);

/* Opens path (made anew, or emptied) and writes the header, then starts the recorder
 * thread on dev's histories: rows begin with the replies read and commands sent from
 * now on. Returns 0; or -1 when the file cannot be written, with the message on
 * standard error and in rec->message (state RECORD_FAILED). Main thread. */
int RecordStart(Recorder *rec, UnoDevice *dev, const char *path);
/* Has the recorder write every row left, close the file and return, and waits for it.
 * Harmless when no recording runs. Main thread. */
void RecordStop(Recorder *rec);
/* The recorder thread; data is the Recorder. Returns 0. */
int RecordThreadFunction(void *data);

/* What the panel says of the recording, into text (size bytes): whether one runs, its
 * file and its row count, or why it stopped. Returns the state. Main thread (reads
 * what the recorder thread left once it stopped). */
int RecordShow(Recorder *rec, char *text, int size);

#endif
