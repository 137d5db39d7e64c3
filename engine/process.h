/* Child processes: run another program with its arguments, read what it writes, stop it.
 *
 * Index
 *   ProcessRun      runs a program to its end on the calling thread, handing its output
 *                   to a function as it comes
 *   ProcessStart    starts a program whose output and end the event loop hands to
 *                   functions on the GUI thread; the panel never waits for it
 *   ProcessCancel   stops a program started so
 *   PROCESS_*       results
 *
 * Principles of operation
 *
 * A program is given as a list of arguments, the program's path first, and is started
 * directly: no shell (or, on Windows, no command interpreter) reads the list, so no
 * argument is ever taken as a command, a redirection or a pattern, whatever characters
 * it holds (on Windows the list is quoted so that the program's run-time splits it back
 * into the same arguments). A path without a folder is looked up on PATH. Names and
 * arguments are UTF-8. The child's standard input reads nothing (an empty input); its
 * standard output and standard error both go to one stream the caller reads, in the
 * order the child wrote them, as bytes (no text is cut into lines: a program that draws
 * a progress bar with characters and no line ends is read as it draws). The child
 * inherits no other handle of the program (no serial port, no recording), and its
 * environment is the program's.
 *
 * Output is handed over in pieces of at most PROCESS_CHUNK_MAX bytes, as soon as the
 * child has written them (nothing waits for a line end or a full buffer).
 *
 * A child's end is one of: it exited with a status (0..255 on Linux; Windows' exit code,
 * cut to 0..255 when it is larger); it was killed by a signal or by ProcessCancel
 * (PROCESS_KILLED); it could not be started (PROCESS_NOT_FOUND when no such program is
 * there, PROCESS_START_FAILED otherwise, with one line on standard error saying why).
 */
#ifndef QUOREL_ENGINE_PROCESS_H
#define QUOREL_ENGINE_PROCESS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The largest piece of output handed over in one call. */
#define PROCESS_CHUNK_MAX 4096
/* The most arguments a program is given, its path included. */
#define PROCESS_ARGS_MAX 64

enum {
    PROCESS_KILLED = -1,       /* ended by a signal, or stopped by ProcessCancel */
    PROCESS_NOT_FOUND = -2,    /* no such program (not on PATH, or no such file) */
    PROCESS_START_FAILED = -3, /* the system would not start it (said on standard error) */
    PROCESS_BAD_ARGS = -4,     /* no arguments, NULL ones, more than PROCESS_ARGS_MAX,
                                  or (ProcessStart) a NULL end function */
    PROCESS_NO_GUI = -5,       /* ProcessStart before EngineInit brought the GUI up */
    PROCESS_BAD_HANDLE = -6    /* ProcessCancel: no such running program */
};

/* A piece of the child's output: `bytes[0 .. count)`, not 0-terminated. */
typedef void (*ProcessOutputFunction)(void *data, const char *bytes, int count);
/* The child has ended: `status` is its exit status (0..255) or a PROCESS_* below 0. */
typedef void (*ProcessEndFunction)(void *data, int status);

/* Runs argv[0] with the arguments argv[0 .. ] up to a NULL, on the calling thread, until
 * it ends: each piece of its output goes to output(data, ...) on this thread as it comes
 * (output may be NULL: the output is read and dropped). No GUI is needed.
 * Returns the exit status (0..255) or a PROCESS_* below 0. */
int ProcessRun(const char *const argv[], ProcessOutputFunction output, void *data);

/* Starts argv[0] as ProcessRun does, but returns at once: the GUI thread's event loop
 * hands each piece of output to output(data, ...) and, once, the end to
 * ended(data, status), between two events, as a panel callback runs (so neither may be
 * called from inside ProcessStart itself). Every piece of output is handed over before
 * the end. A program that cannot be started is reported through ended as well.
 * Returns a handle (> 0) for ProcessCancel, or PROCESS_BAD_ARGS or PROCESS_NO_GUI (then
 * nothing is started and ended is never called). If the event loop ends while the child
 * runs, EngineClose kills it and drops what was not handed over. */
int ProcessStart(const char *const argv[], ProcessOutputFunction output, ProcessEndFunction ended,
                 void *data);

/* Stops a child started by ProcessStart: it is killed (the whole program, at once), and
 * its end comes through ended as PROCESS_KILLED, after the output it wrote before.
 * Safe from any thread. Returns 0, or PROCESS_BAD_HANDLE when the handle names no child
 * whose end has not yet been handed over. */
int ProcessCancel(int handle);

#ifdef __cplusplus
}
#endif

#endif
