/* Flashing the board program into the Uno through its bootloader, with avrdude.
 *
 * One flash is one FlashJob, filled and read by one thread (the command line's, or the
 * panel's GUI thread); nothing here starts a thread, allocates or keeps a global. The
 * steps, in order:
 *
 *   FlashJobInit            a clean job for a file and a device
 *   FlashCheckHex           the file is Intel HEX, every record's checksum holds, and its
 *                           program fits below the bootloader: checked before any port is
 *                           touched
 *   FlashFindShippedProgram the board program installed with Quorel, for a job given no file
 *   FlashFindAvrdude        avrdude: Linux's on PATH, Windows' beside quorel.exe
 *   FlashCheckPort          the device is there and no program holds it (opened and closed
 *                           again through the engine, as the panel's connect opens it)
 *   FlashPrepare            the argument list of the next try of avrdude
 *   FlashTakeOutput         avrdude's output as it comes: the phase and its percent
 *   FlashEnded              avrdude's end: try again at the older bootloader's baud, or done
 *   FlashResultLine         the one line that says how it went
 *
 * avrdude is run as a child process (process.h): ProcessRun on the command line,
 * ProcessStart from the panel. It first tries the Uno's bootloader at 115200 baud; when
 * nothing answered there (a "not in sync" or a programmer that does not respond, before
 * anything was written) FlashEnded asks for a second try at 57600, the baud of the older
 * Uno and Duemilanove bootloader. The result line says which baud answered.
 *
 * A failed check or try leaves `phase` FLASH_FAILED, `fault` saying what kind of failure
 * it was, and `result` the one line for the user (no program name in front, no line end).
 */
#ifndef QUOREL_FLASH_H
#define QUOREL_FLASH_H

#include "process.h"

/* The longest path the job keeps (bytes, with the 0). */
enum { FLASH_PATH_MAX = 1024 };
/* The longest line of avrdude's output the job gathers; the rest of a longer line is
 * dropped (a progress bar is counted as it comes, never gathered). */
enum { FLASH_LINE_MAX = 512 };
/* The result line's room (bytes, with the 0). */
enum { FLASH_RESULT_MAX = 1400 };

/* The Uno's application area: 32 KiB of flash less the bootloader's 512 bytes. */
enum { FLASH_APP_BYTES_MAX = 32256 };

/* The bauds tried, in order: the Uno's optiboot, then the older ATmega bootloader. */
enum { FLASH_BAUD_FIRST = 115200, FLASH_BAUD_OLDER = 57600 };
/* avrdude's attempts to get in sync per try (its default of 10 takes 110 s under Wine). */
enum { FLASH_SYNC_ATTEMPTS = 2 };

/* Where the flash has got to. */
enum FlashPhase : int {
    FLASH_IDLE = 0,       /* nothing started yet */
    FLASH_CONNECTING = 1, /* avrdude is talking to the bootloader and reading the signature */
    FLASH_WRITING = 2,    /* the program is being written */
    FLASH_VERIFYING = 3,  /* the flash is being read back and compared */
    FLASH_DONE = 4,       /* written and verified */
    FLASH_FAILED = 5      /* stopped: see fault and result */
};

/* What went wrong. */
enum FlashFault : int {
    FLASH_OK = 0,
    FLASH_FAULT_FILE = 1,       /* the file cannot be read */
    FLASH_FAULT_NOT_HEX = 2,    /* not Intel HEX, or a record's checksum fails */
    FLASH_FAULT_TOO_LARGE = 3,  /* the program reaches into the bootloader */
    FLASH_FAULT_NO_PROGRAM = 4, /* no file given and no shipped program found */
    FLASH_FAULT_NO_AVRDUDE = 5, /* avrdude is not installed (not beside quorel.exe) */
    FLASH_FAULT_NO_PORT = 6,    /* the device does not exist */
    FLASH_FAULT_PORT_BUSY = 7,  /* another program holds the device */
    FLASH_FAULT_NO_ANSWER = 8,  /* no bootloader answered at either baud */
    FLASH_FAULT_SIGNATURE = 9,  /* the chip is not an ATmega328P */
    FLASH_FAULT_CUT = 10,       /* it stopped halfway: killed, cancelled, cable pulled */
    FLASH_FAULT_VERIFY = 11,    /* the flash read back differs from the file */
    FLASH_FAULT_AVRDUDE = 12    /* avrdude failed in another way (its last line is said) */
};

/* What FlashEnded asks the caller to do next. */
enum FlashNext : int {
    FLASH_NEXT_FINISHED = 0, /* done or failed: read phase and FlashResultLine */
    FLASH_NEXT_TRY_AGAIN = 1 /* FlashPrepare the next try and run avrdude again */
};

/* One flash. Every field is written by the FlashXxx procedures only; the caller reads. */
struct FlashJob {
    char hexPath[FLASH_PATH_MAX];     /* the Intel HEX file to write */
    long hexBytes;                    /* program bytes in it (FlashCheckHex) */
    long hexEnd;                      /* one past its highest address (FlashCheckHex) */
    char device[FLASH_PATH_MAX];      /* the device avrdude opens: /dev/ttyACM0, COM5 */
    char avrdude[FLASH_PATH_MAX];     /* the avrdude to run: a path, or "avrdude" (PATH) */
    char avrdudeConf[FLASH_PATH_MAX]; /* its avrdude.conf, or "" for its own */
    int tryIndex;                     /* tries begun: 1 at 115200, 2 at 57600 */
    long baud;                        /* the baud of the try under way */
    FlashPhase phase;                 /* where the flash has got to */
    int percent;                      /* 0..100 of the phase (CONNECTING: of the read) */
    int sawWriteStart;                /* avrdude said it is writing flash, this try */
    int sawVerified;                  /* avrdude said the flash verified, this try */
    int sawNoSync;                    /* avrdude said nothing answered, this try */
    int sawSignature;                 /* avrdude said the signature is another chip's */
    int sawVerifyError;               /* avrdude said the read-back differs */
    int sawPortBusy;                  /* avrdude said the device is busy */
    int sawNoDevice;                  /* avrdude said the device is not there */
    char signature[32];               /* the signature avrdude read, "0x1e950f", or "" */
    char line[FLASH_LINE_MAX];        /* avrdude's output line being gathered */
    int lineLength;                   /* bytes of it in line */
    int inBar;                        /* the line is a progress bar: '#'s are counted */
    int barMarks;                     /* '#'s of the bar so far */
    char lastLine[FLASH_LINE_MAX];    /* avrdude's last line that was not a bar */
    FlashFault fault;                 /* what went wrong, FLASH_OK until something did */
    char result[FLASH_RESULT_MAX];    /* the one line that says how it went */
    char baudText[16];                /* the try's baud as avrdude's argument */
    char attempts[32];                /* "attempts=N", avrdude's argument */
    char write[FLASH_PATH_MAX + 16];  /* "flash:w:<file>:i", avrdude's argument */
};

/* A clean job: hexPath and device copied (either may be NULL or "" to be filled later;
 * a path too long for the job fails the file's check). */
void FlashJobInit(FlashJob *job, const char *hexPath, const char *device);

/* Reads job->hexPath as Intel HEX (data, end-of-file, extended segment and linear address
 * records) and checks every record's checksum and that the program ends at or below
 * FLASH_APP_BYTES_MAX. Returns 0 with hexBytes and hexEnd set, or -1 with the job failed. */
int FlashCheckHex(FlashJob *job);

/* Finds the board program shipped with Quorel: on Linux
 * <program folder>/../share/quorel/firmware/quorel-board.hex (installed), else
 * <program folder>/firmware/quorel-board.hex (the build tree); on Windows
 * quorel-board.hex beside quorel.exe. Copies the path into job->hexPath and returns 0,
 * or returns -1 with the job failed (FLASH_FAULT_NO_PROGRAM, naming where it looked). */
int FlashFindShippedProgram(FlashJob *job);

/* Sets job->avrdude (and avrdudeConf on Windows). The environment variable
 * QUOREL_AVRDUDE, when set, names the avrdude to run instead (a test's, a user's own
 * build). Returns 0, or -1 with the job failed (Windows: no avrdude.exe beside
 * quorel.exe). On Linux a missing avrdude shows when it is run (FlashEnded). */
int FlashFindAvrdude(FlashJob *job);

/* Opens job->device through the engine as the panel's connect does, in serial slot
 * `slot` (1..255, one this process does not have open), and closes it again. Returns
 * 0, or -1 with the job failed (FLASH_FAULT_NO_PORT, FLASH_FAULT_PORT_BUSY). */
int FlashCheckPort(FlashJob *job, int slot);

/* Begins the next try: fills argv (room for PROCESS_ARGS_MAX entries, NULL-terminated;
 * the strings live in the job) for avrdude at the try's baud, and sets the phase to
 * FLASH_CONNECTING. Returns the argument count, or -1 when no try is left or the job has
 * failed. */
int FlashPrepare(FlashJob *job, const char *argv[PROCESS_ARGS_MAX]);

/* Feeds `count` bytes of avrdude's output. Returns 1 when phase or percent changed (a
 * progress bar to redraw), else 0. */
int FlashTakeOutput(FlashJob *job, const char *bytes, int count);

/* avrdude has ended with `status` (ProcessRun/ProcessStart's: 0..255 or PROCESS_*).
 * Returns FLASH_NEXT_TRY_AGAIN when the older bootloader's baud is to be tried, else
 * FLASH_NEXT_FINISHED with phase FLASH_DONE or FLASH_FAILED and the result line set. */
FlashNext FlashEnded(FlashJob *job, int status);

/* Ends the job as cut off by the user (the panel's Cancel, before or after avrdude
 * ended): FLASH_FAULT_CUT unless it is already finished. */
void FlashCancelled(FlashJob *job);

/* The one line that says how it went: "flashed and verified 3876 bytes on /dev/ttyACM0
 * (the bootloader answered at 115200 baud)", or why not. "" while it runs. */
const char *FlashResultLine(const FlashJob *job);

/* `quorel --flash [FILE] [--port N|DEVICE]` (FlashCommand.cpp): the whole flash, with
 * its progress and its result on standard error. Returns the exit status: 0 written and
 * verified, 1 failed, 2 a bad command line. No window, no display. */
int FlashFromCommandLine(void);

/* A word for the phase: "connecting", "writing", "verifying", "done", "failed". */
const char *FlashPhaseName(FlashPhase phase);

#endif
