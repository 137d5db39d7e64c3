/* The flash of a board program through avrdude (Flash.h): the file's check, where the
 * program and avrdude are, avrdude's arguments, its output read as it comes, and the
 * one line that says how it went. */
#include "Flash.h"

#include "BoardHex.h"
#include "files.h"
#include "serial.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Small helpers ------------------------------------------------------------------- */

/* Copies from into to (size bytes); 0 when it fit, -1 when it did not (to is then ""). */
static int FlashCopy(char *to, int size, const char *from)
{
    // A NULL from counts as an empty string, so to always ends up terminated whichever way this
    // goes. The 0 needs room too: a 32-byte buffer takes 31 characters and refuses 32.
    const size_t length = from != NULL ? strlen(from) : 0;
    if (length + 1 > (size_t)size) {
        to[0] = '\0';
        return -1;
    }
    memcpy(to, from != NULL ? from : "", length + 1);
    return 0;
}

/* Ends the job as failed with `fault` and the result line made from format. */
static int FlashFail(FlashJob *job, FlashFault fault, const char *format, ...)
{
    // The arguments may point at other strings in the job, such as hexPath or lastLine, but must
    // not point at result, which is being written here. The constant -1 lets a step fail the job
    // and return in one statement.
    va_list args;
    va_start(args, format);
    vsnprintf(job->result, sizeof job->result, format, args);
    va_end(args);
    job->fault = fault;
    job->phase = FLASH_FAILED;
    return -1;
}

// A finished job is final: the feeding, ending and cancelling calls all ask this first, so a late
// call cannot replace the result already set.
static int FlashFinished(const FlashJob *job)
{
    return job->phase == FLASH_DONE || job->phase == FLASH_FAILED;
}

static int FlashFileThere(const char *path)
{
    // "There" means that it opens for reading, so a file that exists but may not be read counts as
    // missing.
    FILE *file = FileOpen(path, "rb");
    if (file == NULL)
        return 0;
    fclose(file);
    return 1;
}

/* ---- The job and its file ------------------------------------------------------------ */

void FlashJobInit(FlashJob *job, const char *hexPath, const char *device)
{
    // Zeroing is relied on later: tryIndex 0 means no try begun, an empty avrdude gets the default
    // name in FlashPrepare, and an empty avrdudeConf leaves out the -C option.
    memset(job, 0, sizeof *job);
    job->phase = FLASH_IDLE;
    job->fault = FLASH_OK;
    if (FlashCopy(job->hexPath, sizeof job->hexPath, hexPath) != 0)
        FlashFail(job, FLASH_FAULT_FILE, "the board program's file name is too long");
    else if (FlashCopy(job->device, sizeof job->device, device) != 0)
        FlashFail(job, FLASH_FAULT_NO_PORT, "the port's name is too long");
}

int FlashCheckHex(FlashJob *job)
{
    // A job that has already failed keeps its first fault and message. This lets a caller run the
    // steps in a row and look only at the last return value.
    if (job->phase == FLASH_FAILED)
        return -1;
    const char *path = job->hexPath;
    FILE *file = FileOpen(path, "rb");
    if (file == NULL)
        return FlashFail(job, FLASH_FAULT_FILE, "cannot read %s: %s", path, strerror(errno));
    BoardHexInfo info;
    // Cleared first, so that a value found after the read belongs to the read and not to some
    // earlier call; 0 then means that no reason is known.
    errno = 0;
    const BoardHexFault fault = BoardHexRead(file, &info);
    // Kept before fclose, which may change errno.
    const int readError = errno;
    fclose(file);
    switch (fault) {
    case BOARD_HEX_OK:
        break;
    case BOARD_HEX_READ_ERROR:
        return FlashFail(job, FLASH_FAULT_FILE, "cannot read %s: %s", path,
                         readError != 0 ? strerror(readError) : "read failed");
    case BOARD_HEX_NO_END:
        return FlashFail(job, FLASH_FAULT_NOT_HEX,
                         "%s is not a whole Intel HEX file: it ends without its end-of-file "
                         "record (cut short?)",
                         path);
    case BOARD_HEX_EMPTY:
        return FlashFail(job, FLASH_FAULT_NOT_HEX, "%s holds no program (no data before its end)",
                         path);
    // The remaining faults belong to one record, so the message gives its line number and the
    // reader's own words for the fault.
    default:
        return FlashFail(job, FLASH_FAULT_NOT_HEX, "%s is not an Intel HEX file: line %ld %s", path,
                         info.line, BoardHexFaultText(fault));
    }
    // endAddress is one past the highest byte, so equality still fits: an end of 32256 has its
    // last byte at 32255, while 32257 is refused.
    if (info.endAddress > FLASH_APP_BYTES_MAX)
        return FlashFail(job, FLASH_FAULT_TOO_LARGE,
                         "%s is too large for the Uno: its program reaches byte %ld, past the %d "
                         "bytes below the bootloader",
                         path, info.endAddress, FLASH_APP_BYTES_MAX);
    // These are set only once the file has passed. The count of data bytes and the end address
    // differ when the program has gaps or does not start at 0; the size check needs the end, the
    // messages show the count.
    job->hexBytes = info.dataBytes;
    job->hexEnd = info.endAddress;
    return 0;
}

/* ---- Where the program and avrdude are ----------------------------------------------- */

#ifdef _WIN32
#define FLASH_SEPARATOR "\\"
#else
// A string rather than a character, so that it joins the literals around it in the path's format:
// "%s" "/" "%s" becomes "%s/%s".
#define FLASH_SEPARATOR "/"
#endif

// Tries the places in order and takes the first file that opens. It only sets hexPath; the
// contents still have to go through FlashCheckHex.
int FlashFindShippedProgram(FlashJob *job)
{
    if (job->phase == FLASH_FAILED)
        return -1;
    char folder[FLASH_PATH_MAX];
    if (FileProgramFolder(folder, sizeof folder) != 0)
        return FlashFail(job, FLASH_FAULT_NO_PROGRAM,
                         "no board program given, and the program's own folder is unknown (%s)",
                         strerror(errno));
#ifdef _WIN32
    const char *const places[] = {"quorel-board.hex"};
#else
    /* Installed (bin/ beside share/), then the build tree. */
    const char *const places[] = {"../share/quorel/firmware/quorel-board.hex",
                                  "firmware/quorel-board.hex"};
#endif
    // The first place looked in, kept for the failure message. It stays empty when that path did
    // not fit.
    char first[FLASH_PATH_MAX] = "";
    for (size_t i = 0; i < sizeof places / sizeof places[0]; ++i) {
        char path[FLASH_PATH_MAX];
        const int n = snprintf(path, sizeof path, "%s" FLASH_SEPARATOR "%s", folder, places[i]);
        // snprintf returns the length it wanted, so n at or above the size means the path was cut.
        // Such a path could name a different file, so the place is skipped.
        if (n < 0 || (size_t)n >= sizeof path)
            continue;
        if (i == 0)
            FlashCopy(first, sizeof first, path);
        // This copy cannot fail, since path and hexPath have the same size.
        if (FlashFileThere(path))
            return FlashCopy(job->hexPath, sizeof job->hexPath, path);
    }
    return FlashFail(job, FLASH_FAULT_NO_PROGRAM,
                     "no board program given, and the one shipped with Quorel is not there (%s); "
                     "reinstall Quorel, or name a .hex file",
                     first);
}

int FlashFindAvrdude(FlashJob *job)
{
    if (job->phase == FLASH_FAILED)
        return -1;
    // A variable that is set but empty counts as not set. The value is taken without looking for
    // the file, and avrdudeConf stays empty, so that avrdude finds its own configuration.
    const char *own = getenv("QUOREL_AVRDUDE");
    if (own != NULL && own[0] != '\0') {
        if (FlashCopy(job->avrdude, sizeof job->avrdude, own) != 0)
            return FlashFail(job, FLASH_FAULT_NO_AVRDUDE, "QUOREL_AVRDUDE is too long");
        return 0;
    }
#ifdef _WIN32
    char folder[FLASH_PATH_MAX];
    if (FileProgramFolder(folder, sizeof folder) != 0)
        return FlashFail(job, FLASH_FAULT_NO_AVRDUDE,
                         "avrdude.exe cannot be found: the program's own folder is unknown");
    snprintf(job->avrdude, sizeof job->avrdude, "%s\\avrdude.exe", folder);
    snprintf(job->avrdudeConf, sizeof job->avrdudeConf, "%s\\avrdude.conf", folder);
    if (!FlashFileThere(job->avrdude))
        return FlashFail(job, FLASH_FAULT_NO_AVRDUDE,
                         "avrdude.exe is not beside quorel.exe (%s); reinstall Quorel",
                         job->avrdude);
    if (!FlashFileThere(job->avrdudeConf))
        return FlashFail(job, FLASH_FAULT_NO_AVRDUDE,
                         "avrdude.conf is not beside quorel.exe (%s); reinstall Quorel",
                         job->avrdudeConf);
#else
    // A bare name, looked up when it is run. FlashEnded compares against exactly this text to
    // choose between "not installed" and "no avrdude at" a path, so the two must stay the same.
    FlashCopy(job->avrdude, sizeof job->avrdude, "avrdude");
#endif
    return 0;
}

int FlashCheckPort(FlashJob *job, int slot)
{
    if (job->phase == FLASH_FAILED)
        return -1;
    // A trial open with 8 data bits, no parity and 1 stop bit at the first try's baud. It finds a
    // missing or busy port before avrdude is started.
    const int rc = OpenComConfig(slot, job->device, FLASH_BAUD_FIRST, COM_PARITY_NONE, 8,
                                 COM_STOP_BITS_1, 0, 0);
    if (rc == 0) {
        // The port must be released here, because avrdude opens the same device itself.
        CloseCom(slot);
        return 0;
    }
    if (rc == COM_ERR_BUSY)
        return FlashFail(job, FLASH_FAULT_PORT_BUSY,
                         "%s is busy: another program has it open (close it, or its link, and "
                         "flash again)",
                         job->device);
    if (rc == COM_ERR_NO_DEVICE)
        return FlashFail(job, FLASH_FAULT_NO_PORT,
                         "there is no port %s: is the board plugged in? (quorel --list-ports "
                         "lists the ports)",
                         job->device);
    // Any other error code is filed under the no-port fault too, with the engine's text giving the
    // actual reason.
    return FlashFail(job, FLASH_FAULT_NO_PORT, "%s cannot be opened: %s", job->device,
                     ComErrorMessage(rc));
}

/* ---- A try of avrdude ---------------------------------------------------------------- */

static void FlashStartTry(FlashJob *job)
{
    // Everything learned from the output belongs to one try. If sawNoSync survived from the first,
    // an unrelated failure of the second would be reported as a bootloader that did not answer.
    // tryIndex is left alone, as it counts across tries.
    job->phase = FLASH_CONNECTING;
    job->percent = 0;
    job->sawWriteStart = job->sawVerified = job->sawNoSync = 0;
    job->sawSignature = job->sawVerifyError = job->sawPortBusy = job->sawNoDevice = 0;
    job->signature[0] = '\0';
    job->lineLength = job->inBar = job->barMarks = 0;
    job->lastLine[0] = '\0';
}

int FlashPrepare(FlashJob *job, const char *argv[PROCESS_ARGS_MAX])
{
    // With both tries used this returns -1 without failing the job, so a caller's loop ends and
    // any result stays as it is.
    if (job->phase == FLASH_FAILED || job->phase == FLASH_DONE || job->tryIndex >= 2)
        return -1;
    // Counted before the baud is chosen: the first call makes it 1 and picks 115200, the second
    // makes it 2 and picks 57600.
    job->tryIndex += 1;
    job->baud = job->tryIndex == 1 ? FLASH_BAUD_FIRST : FLASH_BAUD_OLDER;
    snprintf(job->baudText, sizeof job->baudText, "%ld", job->baud);
    snprintf(job->attempts, sizeof job->attempts, "attempts=%d", FLASH_SYNC_ATTEMPTS);
    /* avrdude takes the format after the last ':', so a Windows path's drive is kept. */
    const int n = snprintf(job->write, sizeof job->write, "flash:w:%s:i", job->hexPath);
    if (n < 0 || (size_t)n >= sizeof job->write)
        return FlashFail(job, FLASH_FAULT_FILE, "the board program's file name is too long");
    FlashStartTry(job);
    if (job->avrdude[0] == '\0')
        FlashCopy(job->avrdude, sizeof job->avrdude, "avrdude");
    int argc = 0;
    // The entries point into the job and are not copies, so the job must stay in place and
    // unchanged while argv is in use. There are 14 arguments, or 16 with -C and its file, and the
    // closing NULL takes one more entry.
    argv[argc++] = job->avrdude;
    if (job->avrdudeConf[0] != '\0') {
        argv[argc++] = "-C";
        argv[argc++] = job->avrdudeConf;
    }
    /* As the Arduino IDE uploads to an Uno: the bootloader's own protocol, no chip erase
     * (the bootloader erases each page as it writes it). */
    const char *const rest[] = {"-c",          "arduino", "-p",          "m328p", "-P",
                                job->device,   "-b",      job->baudText, "-D",    "-x",
                                job->attempts, "-U",      job->write};
    for (size_t i = 0; i < sizeof rest / sizeof rest[0]; ++i)
        argv[argc++] = rest[i];
    argv[argc] = NULL;
    return argc;
}

/* ---- avrdude's output ---------------------------------------------------------------- */

static int FlashHas(const char *line, const char *words)
{
    // The match is case-sensitive, which is why some callers search for a fragment such as
    // "xpected signature": it fits both "Expected" and "expected".
    return strstr(line, words) != NULL;
}

/* One whole line of avrdude's (a bar's line has its marks taken out). */
static void FlashTakeLine(FlashJob *job, const char *line)
{
    // Only "signature = " is skipped, so the 0x stays in the copy. From "signature = 0x1e950f
    // (probably m328p)" the span stops at the space and leaves "0x1e950f"; a longer run is cut to
    // 31 characters.
    const char *signature = strstr(line, "signature = 0x");
    if (signature != NULL) {
        signature += strlen("signature = ");
        size_t n = strspn(signature, "0123456789abcdefABCDEFx");
        if (n >= sizeof job->signature)
            n = sizeof job->signature - 1;
        memcpy(job->signature, signature, n);
        job->signature[n] = '\0';
    }
    if (FlashHas(line, "xpected signature"))
        job->sawSignature = 1;
    if (FlashHas(line, "not in sync") || FlashHas(line, "programmer is not responding"))
        job->sawNoSync = 1;
    // The write is noticed from this announcement as well as from its bar, so either form of
    // output is enough to mark the flash as begun.
    if (strncmp(line, "avrdude", 7) == 0 && FlashHas(line, "writing") && FlashHas(line, "flash"))
        job->sawWriteStart = 1;
    if (FlashHas(line, "bytes of flash verified"))
        job->sawVerified = 1;
    // A checksum mismatch concerns a record of the HEX file and not the chip's contents, so it
    // must not count as a failed verification.
    if (FlashHas(line, "mismatch") && !FlashHas(line, "checksum"))
        job->sawVerifyError = 1;
    // An open failure is sorted by its reason: words for a missing device are looked for first,
    // then those for one in use. A reason that fits neither counts as a missing device.
    if (FlashHas(line, "open port") || FlashHas(line, "open device")) {
        if (FlashHas(line, "No such file") || FlashHas(line, "cannot find") ||
            FlashHas(line, "not find"))
            job->sawNoDevice = 1;
        else if (FlashHas(line, "busy") || FlashHas(line, "denied"))
            job->sawPortBusy = 1;
        else
            job->sawNoDevice = 1;
    }
    /* The line a failure is told by: avrdude's last error, not its farewell and not the
     * modem-line warning every pseudo-terminal gives. */
    if ((FlashHas(line, "error") || FlashHas(line, "rror:")) && !FlashHas(line, "TIOCM"))
        FlashCopy(job->lastLine, sizeof job->lastLine, line);
}

static void FlashEndLine(FlashJob *job)
{
    // The index is in range because FlashTakeOutput stops storing at FLASH_LINE_MAX - 1. An empty
    // line, as between the two characters of "\r\n", matches nothing and does no harm.
    job->line[job->lineLength] = '\0';
    FlashTakeLine(job, job->line);
    job->lineLength = 0;
    job->inBar = 0;
}

// The bytes may be split anywhere, because the partial line and the bar's count stay in the job
// between calls: "Wri" in one call and "ting |" in the next still start a bar.
int FlashTakeOutput(FlashJob *job, const char *bytes, int count)
{
    if (FlashFinished(job) || bytes == NULL)
        return 0;
    const FlashPhase phaseBefore = job->phase;
    const int percentBefore = job->percent;
    for (int i = 0; i < count; ++i) {
        const char c = bytes[i];
        if (c == '\n' || c == '\r') {
            FlashEndLine(job);
            continue;
        }
        if (job->inBar && c == '#') {
            /* A bar is 50 marks. */
            job->barMarks += 1;
            // Each mark is worth 2 percent, so 5 marks give 10 and 50 give 100. The cap keeps
            // percent in range if more arrive.
            job->percent = job->barMarks * 2 > 100 ? 100 : job->barMarks * 2;
            continue;
        }
        // Bytes past the room are dropped, but reading goes on to the line's end, so the next line
        // starts clean.
        if (job->lineLength < FLASH_LINE_MAX - 1)
            job->line[job->lineLength++] = c;
        // Tested as the ninth byte arrives and not at the line's end, since a bar's line ends only
        // after its marks have come and the progress would show too late.
        if (!job->inBar && job->lineLength == 9 &&
            (memcmp(job->line, "Writing |", 9) == 0 || memcmp(job->line, "Reading |", 9) == 0)) {
            job->inBar = 1;
            job->barMarks = 0;
            job->percent = 0;
            // A "Reading" bar means two things. Before any write it is avrdude reading from the
            // chip, so the phase stays connecting and only the percent moves; after a write it is
            // the read-back, so the phase becomes verifying.
            if (job->line[0] == 'W') {
                job->sawWriteStart = 1;
                job->phase = FLASH_WRITING;
            } else if (job->sawWriteStart) {
                job->phase = FLASH_VERIFYING;
            }
        }
    }
    // Compares the state before and after the whole block, so several marks in one block ask for a
    // single redraw.
    return job->phase != phaseBefore || job->percent != percentBefore;
}

/* ---- The end of a try ---------------------------------------------------------------- */

static void FlashSayCut(FlashJob *job, const char *how)
{
    // Whether writing had begun decides what the user is told about the board; the fault is the
    // same either way.
    if (job->sawWriteStart)
        FlashFail(job, FLASH_FAULT_CUT,
                  "the flash on %s was cut off %s; the bootloader is untouched, so flash again",
                  job->device, how);
    else
        FlashFail(job, FLASH_FAULT_CUT,
                  "the flash on %s was stopped %s before anything was written; the board is as "
                  "it was",
                  job->device, how);
}

FlashNext FlashEnded(FlashJob *job, int status)
{
    // Must come first: after a cancel the child still ends and reports a status, and the cancel's
    // message has to stand.
    if (FlashFinished(job))
        return FLASH_NEXT_FINISHED;
    // Output may end without a line end. The last piece is taken now, so that the words in it
    // count in the decisions below.
    if (job->lineLength > 0)
        FlashEndLine(job);
    // Success needs both the exit status and the verified line. A status of 0 alone goes on to the
    // failure cases.
    if (status == 0 && job->sawVerified) {
        job->phase = FLASH_DONE;
        job->percent = 100;
        job->fault = FLASH_OK;
        snprintf(job->result, sizeof job->result,
                 "flashed and verified %ld bytes on %s (the bootloader answered at %ld baud)",
                 job->hexBytes, job->device, job->baud);
        return FLASH_NEXT_FINISHED;
    }
    // The two named codes are tested before the general status < 0 below, which would otherwise
    // hide their more exact messages.
    if (status == PROCESS_NOT_FOUND) {
#ifdef _WIN32
        FlashFail(job, FLASH_FAULT_NO_AVRDUDE, "%s cannot be run; reinstall Quorel", job->avrdude);
#else
        if (strcmp(job->avrdude, "avrdude") == 0)
            FlashFail(job, FLASH_FAULT_NO_AVRDUDE,
                      "avrdude is not installed; install it with: sudo apt install avrdude");
        else
            FlashFail(job, FLASH_FAULT_NO_AVRDUDE, "there is no avrdude at %s", job->avrdude);
#endif
        return FLASH_NEXT_FINISHED;
    }
    if (status == PROCESS_KILLED) {
        FlashSayCut(job, "while it ran");
        return FLASH_NEXT_FINISHED;
    }
    if (status < 0) {
        FlashFail(job, FLASH_FAULT_AVRDUDE, "avrdude (%s) could not be started", job->avrdude);
        return FLASH_NEXT_FINISHED;
    }
    // Several flags can be set in one try, so the order of these cases decides which cause is
    // told. The port cases require that no write had begun: once it has, a port error means an
    // interrupted flash and not a missing or busy port.
    if (job->sawNoDevice && !job->sawWriteStart) {
        FlashFail(job, FLASH_FAULT_NO_PORT,
                  "there is no port %s: is the board plugged in? (quorel --list-ports lists the "
                  "ports)",
                  job->device);
    } else if (job->sawPortBusy && !job->sawWriteStart) {
        FlashFail(job, FLASH_FAULT_PORT_BUSY,
                  "%s is busy: another program has it open (close it, or its link, and flash "
                  "again)",
                  job->device);
    } else if (job->sawSignature) {
        FlashFail(job, FLASH_FAULT_SIGNATURE,
                  "the chip on %s is not an ATmega328P (its signature reads %s); Quorel's board "
                  "program is for an Uno, nothing was written",
                  job->device, job->signature[0] != '\0' ? job->signature : "otherwise");
    } else if (job->sawVerifyError) {
        FlashFail(job, FLASH_FAULT_VERIFY,
                  "the flash on %s does not read back as written (verification failed); flash "
                  "again",
                  job->device);
    } else if (job->sawNoSync && !job->sawWriteStart) {
        // Returns without setting a fault, so the job is still unfinished and FlashPrepare accepts
        // it. The first try's silence leads to 57600; the second's, with tryIndex at 2, ends the
        // job.
        if (job->tryIndex < 2)
            return FLASH_NEXT_TRY_AGAIN;
        FlashFail(job, FLASH_FAULT_NO_ANSWER,
                  "no bootloader answered on %s; press reset just before flashing, or check the "
                  "port",
                  job->device);
    } else if (job->sawWriteStart) {
        // Writing had begun and nothing above explains the end, so it is told as a cut.
        FlashSayCut(job, "while writing");
    } else {
        // The last resort gives the raw status and avrdude's last error line. With no such line
        // both the colon and the text are empty, and the message ends after the status.
        FlashFail(job, FLASH_FAULT_AVRDUDE, "avrdude failed on %s (status %d)%s%s", job->device,
                  status, job->lastLine[0] != '\0' ? ": " : "", job->lastLine);
    }
    return FLASH_NEXT_FINISHED;
}

void FlashCancelled(FlashJob *job)
{
    // Cancelling after the end changes nothing, so a flash that was already verified stays done.
    if (!FlashFinished(job))
        FlashSayCut(job, "by Cancel");
}

const char *FlashResultLine(const FlashJob *job)
{
    // The text returned lives in the job, so it lasts only as long as the job and changes if the
    // job is set up again.
    return FlashFinished(job) ? job->result : "";
}

const char *FlashPhaseName(FlashPhase phase)
{
    switch (phase) {
    case FLASH_IDLE:
        return "waiting";
    case FLASH_CONNECTING:
        return "connecting";
    case FLASH_WRITING:
        return "writing";
    case FLASH_VERIFYING:
        return "verifying";
    case FLASH_DONE:
        return "done";
    case FLASH_FAILED:
        return "failed";
    }
    // Reached only by a value outside the enum, which its int type can hold; there is a word for
    // that case too, so the caller never gets NULL.
    return "failed";
}
