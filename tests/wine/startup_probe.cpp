// A program on the engine's Windows entry with a WinMain of its own, for the start-up
// test (tests/wine/startup_test): it logs two lines a second apart, names itself on
// standard error and returns the number its --exit option gives. The panel back end is
// not part of it, so it has the engine's close call itself, and logs it.
#include "panel.h"
#include "program.h"
#include "startup.h"

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <thread>

extern "C" void EngineClose(void)
{
    std::printf("engine closed\n");
}

namespace {
const EngineOption probeOptions[] = {{"exit", "CODE", "Return CODE from WinMain."}};
} // namespace

extern "C" const EngineProgramInfo ProgramInfo = {"startup_probe", "1.0", "Logs two lines.",
                                                  probeOptions, 1};

extern "C" int WinMain(void *instance, void *previousInstance, char *, int)
{
    std::fprintf(stderr, "%s: started\n", EngineProgramName());
    std::printf("log line 1 (instance %s, previous %s)\n", instance != nullptr ? "set" : "null",
                previousInstance != nullptr ? "set" : "null");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("log line 2\n");
    const char *code = EngineOptionValue("exit");
    return code != nullptr ? std::atoi(code) : 0;
}
