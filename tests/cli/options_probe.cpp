// A program on the engine's own process entry with options of every kind (a switch, an
// option with a value, one whose value may be left out, and two the settings file may
// give), as the panel program gets them later: it prints what its
// WinMain reads back and exits, so a test sees the whole road from argv to the program.
#include "startup.h"

#include <cstdio>

namespace {

const EngineOption probeOptions[] = {
    {"list-ports", nullptr, "List the serial ports and exit."},
    {"record", "FILE", "Record every frame to FILE."},
    {"flash", "[FILE]", "Flash FILE, or the program shipped."},
    // Two the settings file may give as well: one with a value, a switch.
    {"board-id", "NAME", "The board's name.", 1},
    {"share", nullptr, "Share the board.", 1},
    // How --help lays out what does not fit (options_probe_help.txt): no help at all, a
    // line break in the help, lines that fill the column to the last place, a word
    // longer than a line.
    {"x", nullptr, ""},
    {"lines", "VALUE",
     "Short help\nwith a new line and aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk "
     "llll mmmm nnnn oooo pppp qqqq rrrr ssss."},
    {"exact", nullptr,
     "abcdefghijklmnopqrstuvwxyzabcdefghijk abcdefghijklmnopqrstuvwxyzabcdefghijk "
     "abcdefghijklmnopqrstuvwxyzabcdefghijkl abcdefghijklmnopqrstuvwxyzabcdefghijklm "
     "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
    {"a-rather-long-option-name", "NUMBER",
     "A help line long enough that it has to be wrapped at a space before the end of the "
     "line, and then wrapped once more, with "
     "averyveryveryveryveryveryveryveryveryveryveryverylongwordinit."},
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

extern "C" const EngineProgramInfo ProgramInfo = {"options-probe", "1.2.3",
                                                  "Prints the options it was given.", probeOptions,
                                                  sizeof probeOptions / sizeof probeOptions[0]};

extern "C" int WinMain(void *, void *, char *, int)
{
    show("list-ports");
    show("record");
    show("flash");
    show("board-id");
    show("share");
    show("no-such-option");
    return 0;
}
