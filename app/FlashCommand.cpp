/* `quorel --flash [FILE] [--port N|DEVICE]`: the board program flashed from the command
 * line, with no window. Progress goes to standard error, one line per phase with its
 * percent added as it comes ("quorel: writing 3876 bytes: 10% 20% ..."), so that a
 * terminal and a log both show it; the last line says how it went. Standard output is
 * not written. Exit status: 0 written and verified, 1 failed, 2 a bad command line. */
#include "Flash.h"
#include "Quorel.h"

#include "ports.h"
#include "process.h"
#include "program.h"
#include "startup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The serial slot the port's check opens when the port was given as a device path. */
enum { FLASH_CHECK_SLOT = 255 };

/* What the command line's progress has shown so far. */
struct FlashProgress {
    FlashJob *job;
    FlashPhase phase; /* the phase whose line is open on standard error */
    int shownTenths;  /* the percent marks it shows, in tens */
};

static void FlashProgressEndLine(FlashProgress *progress)
{
    if (progress->phase == FLASH_WRITING || progress->phase == FLASH_VERIFYING)
        fputc('\n', stderr);
    progress->phase = FLASH_IDLE;
}

static void FlashProgressShow(FlashProgress *progress)
{
    const FlashJob *job = progress->job;
    if (job->phase != progress->phase) {
        FlashProgressEndLine(progress);
        progress->phase = job->phase;
        progress->shownTenths = 0;
        if (job->phase == FLASH_WRITING)
            fprintf(stderr, "%s: writing %ld bytes:", EngineProgramName(), job->hexBytes);
        else if (job->phase == FLASH_VERIFYING)
            fprintf(stderr, "%s: verifying:", EngineProgramName());
    }
    if (job->phase == FLASH_WRITING || job->phase == FLASH_VERIFYING)
        while (progress->shownTenths < job->percent / 10)
            fprintf(stderr, " %d%%", ++progress->shownTenths * 10);
    fflush(stderr);
}

static void FlashCommandOutput(void *data, const char *bytes, int count)
{
    FlashProgress *progress = (FlashProgress *)data;
    if (FlashTakeOutput(progress->job, bytes, count))
        FlashProgressShow(progress);
}

/* --port's value: a COM number resolves as the panel resolves it; anything else is a
 * device path. Returns 0 with device and *slot set, or -1 (said on standard error). */
static int FlashPortOf(const char *value, char *device, int size, int *slot)
{
    *slot = FLASH_CHECK_SLOT;
    if (value == NULL || value[0] == '\0') {
        fprintf(stderr, "%s: --port wants a COM number (1..255) or a device. Try '%s --help'.\n",
                EngineProgramName(), EngineProgramName());
        return -1;
    }
    const char *digits = value;
    if ((digits[0] == 'C' || digits[0] == 'c') && (digits[1] == 'O' || digits[1] == 'o') &&
        (digits[2] == 'M' || digits[2] == 'm') && digits[3] != '\0')
        digits += 3;
    if (strspn(digits, "0123456789") == strlen(digits) && strlen(digits) <= 3) {
        const int port = atoi(digits);
        if (port < 1 || port > 255) {
            fprintf(stderr, "%s: --port %s: COM numbers are 1..255. Try '%s --help'.\n",
                    EngineProgramName(), value, EngineProgramName());
            return -1;
        }
        if (ComResolvePort(port, device, size, NULL, NULL) != 0 || device[0] == '\0') {
            fprintf(stderr, "%s: COM%d resolves to no device\n", EngineProgramName(), port);
            return -1;
        }
        *slot = port;
        return 0;
    }
    if (strlen(value) + 1 > (size_t)size) {
        fprintf(stderr, "%s: --port: the device's name is too long\n", EngineProgramName());
        return -1;
    }
    memcpy(device, value, strlen(value) + 1);
    return 0;
}

static int FlashCommandFail(const FlashJob *job)
{
    fprintf(stderr, "%s: %s\n", EngineProgramName(), FlashResultLine(job));
    return 1;
}

int FlashFromCommandLine(void)
{
    char device[FLASH_PATH_MAX];
    int slot = UNO_DEFAULT_PORT;
    if (EngineOptionGiven("port")) {
        if (FlashPortOf(EngineOptionValue("port"), device, sizeof device, &slot) != 0)
            return 2;
    } else if (ComResolvePort(UNO_DEFAULT_PORT, device, sizeof device, NULL, NULL) != 0) {
        fprintf(stderr, "%s: COM%d resolves to no device\n", EngineProgramName(), UNO_DEFAULT_PORT);
        return 1;
    }
    const char *file = EngineOptionValue("flash");
    FlashJobInit(&commandFlash, file, device);
    if (file == NULL || file[0] == '\0')
        FlashFindShippedProgram(&commandFlash);
    /* The file first: a bad one is refused before the port is touched. */
    if (FlashCheckHex(&commandFlash) != 0 || FlashFindAvrdude(&commandFlash) != 0 ||
        FlashCheckPort(&commandFlash, slot) != 0)
        return FlashCommandFail(&commandFlash);
    fprintf(stderr, "%s: flashing %s (%ld bytes) onto %s\n", EngineProgramName(),
            commandFlash.hexPath, commandFlash.hexBytes, commandFlash.device);

    FlashProgress progress = {&commandFlash, FLASH_IDLE, 0};
    const char *argv[PROCESS_ARGS_MAX];
    while (FlashPrepare(&commandFlash, argv) > 0) {
        fprintf(stderr, "%s: asking the bootloader at %ld baud\n", EngineProgramName(),
                commandFlash.baud);
        progress.phase = FLASH_CONNECTING;
        const int status = ProcessRun(argv, FlashCommandOutput, &progress);
        FlashProgressEndLine(&progress);
        if (FlashEnded(&commandFlash, status) == FLASH_NEXT_FINISHED)
            break;
        fprintf(stderr, "%s: no answer at %ld baud\n", EngineProgramName(), commandFlash.baud);
    }
    if (commandFlash.phase != FLASH_DONE)
        return FlashCommandFail(&commandFlash);
    fprintf(stderr, "%s: %s\n", EngineProgramName(), FlashResultLine(&commandFlash));
    return 0;
}
