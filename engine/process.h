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
 * it holds (on Windows the list is quoted so that the program's C run-time splits it
 * back into the same arguments; a batch file, which only cmd.exe runs, is refused with
 * PROCESS_START_FAILED). A name without a folder is looked up on PATH, and on PATH
 * only (on Windows not in the current folder first, and with .exe added when the name
 * has no extension). Names and arguments are UTF-8. The child's standard input reads
 * nothing (an empty input); its standard output and standard error both go to one
 * stream the caller reads, in the order the child wrote them, as bytes (no text is cut
 * into lines: a program that draws a progress bar with characters and no line ends is
 * read as it draws). The child inherits no other handle of the program (no serial
 * port, no recording), whether or not the handle was made inheritable, and its
 * environment and current folder are the program's.
 *
 * Output is handed over in pieces of at most PROCESS_CHUNK_MAX bytes, as soon as the
 * child has written them (nothing waits for a line end or a full buffer).
 *
 * A child's end is one of: it exited with a status 0..255 (on Windows, an exit code
 * above 255 is an end from outside, a crash's status or a TerminateProcess, and is
 * PROCESS_KILLED); it was killed by a signal or by ProcessCancel (PROCESS_KILLED); it
 * could not be started (PROCESS_NOT_FOUND when no such program is there, with no line
 * on standard error, as the caller knows what the missing program means to the user;
 * PROCESS_START_FAILED otherwise, with one line on standard error saying why). The end
 * is the child's own, not that of programs it started: output that such a program
 * writes after the child has ended is not read (on Linux before 5.3, which cannot
 * tell the child's end to a reader, the end comes when the output ends).
 *
 * What a child starts: a child of ProcessStart runs in a process group (Linux) or a
 * job (Windows) of its own, and ProcessCancel and the end of the GUI kill all of it. A
 * child of ProcessRun stays in the program's process group on Linux, so that Ctrl+C on
 * a terminal stops it with the program; on Windows it has a job too, closed when it
 * ends or when the program ends. On Windows whatever a child left running ends with
 * the child; on Linux it is left to run (there is seldom any: avrdude starts none).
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
    PROCESS_START_FAILED = -3, /* the system would not start it, or it is a batch file
                                  (said on standard error) */
    PROCESS_BAD_ARGS = -4,     /* no arguments, NULL ones, more than PROCESS_ARGS_MAX,
                                  or (ProcessStart) a NULL end function */
    PROCESS_NO_GUI = -5,       /* ProcessStart before EngineInit brought the GUI up */
    PROCESS_BAD_HANDLE = -6    /* ProcessCancel: no such running program */
};

/* A piece of the child's output: `bytes[0 .. count)`, not 0-terminated. */
typedef void (*ProcessOutputFunction)(void *data, const char *bytes, int count);
/* The child has ended: `status` is its exit status (0..255) or a PROCESS_* below 0. */
typedef void (*ProcessEndFunction)(void *data, int status);

/* Runs argv[0] with the arguments argv[0 .. ] up to a NULL (argv[0] is the child's own
 * argv[0] too), on the calling thread, until
 * it ends: each piece of its output goes to output(data, ...) on this thread as it comes
 * (output may be NULL: the output is read and dropped). No GUI is needed.
 * Returns the exit status (0..255) or a PROCESS_* below 0. */
int ProcessRun(const char *const argv[], ProcessOutputFunction output, void *data);

/* Starts argv[0] as ProcessRun does, but returns at once: the GUI thread's event loop
 * hands each piece of output to output(data, ...) and, once, the end to
 * ended(data, status), between two events, as a panel callback runs (so neither may be
 * called from inside ProcessStart itself). Every piece of output is handed over before
 * the end. A program that cannot be started is reported through ended as well. The
 * child is started on a thread of its own, which reads its output; output the GUI
 * thread has not yet taken (it is busy, or its loop is not running) holds the child
 * back once about 256 KB wait, as a full pipe would. Safe from any thread, once
 * EngineInit has brought the GUI up.
 * Returns a handle (> 0) for ProcessCancel, or PROCESS_BAD_ARGS, PROCESS_NO_GUI or
 * PROCESS_START_FAILED (no thread to read it; one line on standard error): then
 * nothing is started and ended is never called. If the event loop ends while the child
 * runs, the child goes on (its output waits, as above) until the loop runs again or
 * EngineClose, which kills it and drops what was not handed over: ended is not called. */
int ProcessStart(const char *const argv[], ProcessOutputFunction output, ProcessEndFunction ended,
                 void *data);

/* Stops a child started by ProcessStart: it is killed at once, with whatever it started,
 * and its end comes through ended as PROCESS_KILLED, after the output it wrote before.
 * A cancel that succeeds always makes the end PROCESS_KILLED, also when the child had
 * ended by itself before the end was handed over (the person's Cancel came first).
 * Safe from any thread, and from the child's own output function. Returns 0, or
 * PROCESS_BAD_HANDLE when the handle names no child whose end has not yet been handed
 * over. */
int ProcessCancel(int handle);

#ifdef __cplusplus
}
#endif

#endif
