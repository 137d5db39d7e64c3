// What a platform gives the child processes of engine/process.h: starting a program,
// reading its output, killing it, and its end. engine/core/process_run.cpp and
// process_start.cpp build ProcessRun, ProcessStart and ProcessCancel on these; each
// back end (engine/linux/process.cpp, engine/win32/process.cpp) gives them.
// Private to engine/.
#ifndef QUOREL_ENGINE_CORE_PROCESS_SYSTEM_H
#define QUOREL_ENGINE_CORE_PROCESS_SYSTEM_H

#include "process.h"

#include <cstdint>

namespace engine {

// The number of arguments up to argv's NULL, or PROCESS_BAD_ARGS for no list, an empty
// one, or one longer than PROCESS_ARGS_MAX.
inline int countArguments(const char *const argv[])
{
    if (argv == nullptr || argv[0] == nullptr)
        return PROCESS_BAD_ARGS;
    int count = 0;
    while (argv[count] != nullptr)
        if (++count > PROCESS_ARGS_MAX)
            return PROCESS_BAD_ARGS;
    return count;
}

// A child as the platform knows it: a process id (Linux) or handle (Windows), the read
// end of its output pipe, and what stops it whole (its process group on Linux, its job
// object on Windows). Only the platform's file reads the fields.
struct ChildSystem {
    std::intptr_t process = -1;
    std::intptr_t output = -1;
    std::intptr_t group = -1; // Windows: the job; Linux: a pidfd of the child, or -1
    std::intptr_t event = -1; // Windows: the event of the output's reads
    bool ownGroup = false;
    bool reaped = false;
};

// Starts argv[0] (argv ends with a NULL; the caller has checked it): its standard input
// reads nothing, its standard output and error go to one pipe whose read end is
// child.output, and it inherits no other handle. ownGroup: the child and whatever it
// starts can be killed whole by killChild (Linux: its own process group; Windows always
// has a job). Returns 0, PROCESS_NOT_FOUND or PROCESS_START_FAILED (one line on
// standard error saying why for the latter; the former has no line: the caller says
// what the missing program means to the user).
int startChild(const char *const argv[], bool ownGroup, ChildSystem &child);

// Waits for output: the bytes read into buffer (1..size), or 0 once the output is over
// (the child closed it, or the child ended and what it wrote has been read). Retries
// on interruptions.
int readChild(ChildSystem &child, char *buffer, int size);

// Kills the child (the whole of it, when started with ownGroup) at once. Safe from any
// thread, but only until reapChild; the caller keeps that order.
void killChild(ChildSystem &child);

// After readChild has returned 0: waits until the child has ended, leaving it to
// reapChild (so killChild stays safe until then: the process is still there to name).
void waitChild(ChildSystem &child);

// After waitChild: its end, and releases what the platform held for it (on Windows the
// job, whose closing ends what the child left running). Returns the exit status
// (0..255) or PROCESS_KILLED. killChild must not be called after it.
int reapChild(ChildSystem &child);

// From the panel back end (its ending.cpp): the GUI is up (EngineInit), so ProcessStart
// may hand output to the event loop; the GUI is going down (EngineClose, or a display
// that went away): every child still running is killed, what it wrote and its end are
// dropped, and its reader has ended by the time this returns. GUI thread.
void processesGuiUp();
void processesGuiDown();

} // namespace engine

#endif
