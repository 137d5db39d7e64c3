// A program on the engine's own process entry with options of both kinds (a switch and
// an option with a value), as the panel program gets them later: it prints what its
// WinMain reads back and exits, so a test sees the whole road from argv to the program.
#include "startup.h"

#include <cstdio>

namespace {

const EngineOption probeOptions[] = {
    {"list-ports", nullptr, "List the serial ports and exit."},
    {"record", "FILE", "Record every frame to FILE."},
};

void show(const char *name)
{
    const char *value = EngineOptionValue(name);
    if (EngineOptionGiven(name) == 0)
        std::printf("%s: not given\n", name);
    else if (value == nullptr)
        std::printf("%s: given\n", name);
    else
        std::printf("%s: [%s]\n", name, value);
}

} // namespace

extern "C" const EngineProgramInfo ProgramInfo = {
    "options-probe", "1.2.3", "Prints the options it was given.", probeOptions, 2};

extern "C" int WinMain(void *, void *, char *, int)
{
    show("list-ports");
    show("record");
    show("no-such-option");
    return 0;
}
