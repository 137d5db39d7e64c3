// The process entry on Linux: prepares the process, reads the command line (argv's bytes
// as typed), runs WinMain, closes the engine.
#include "core/command_line.h"
#include "panel.h"
#include "program.h"
#include "startup.h"

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    EngineSetProgramName(argc > 0 ? argv[0] : nullptr);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    // Before anything of the GUI: --help, --version and a bad command line end here.
    const int status =
        readCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (status >= 0)
        return status;

    void *instance = dlopen(nullptr, RTLD_NOW);
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    const int result = WinMain(instance, nullptr, commandLine.data(), 1);
    EngineClose();
    std::fflush(stdout);
    return result;
}
