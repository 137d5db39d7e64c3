// ProcessRun: a child run to its end on the calling thread, its output handed to the
// caller as it comes. Needs no GUI (the command line's flash runs it with no window).
#include "process.h"

#include "core/process_system.h"

using namespace engine;

extern "C" int ProcessRun(const char *const argv[], ProcessOutputFunction output, void *data)
{
    if (countArguments(argv) < 0)
        return PROCESS_BAD_ARGS;
    ChildSystem child;
    if (int started = startChild(argv, false, child))
        return started;
    char piece[PROCESS_CHUNK_MAX];
    int count;
    while ((count = readChild(child, piece, sizeof piece)) > 0)
        if (output != nullptr)
            output(data, piece, count);
    waitChild(child);
    return reapChild(child);
}
