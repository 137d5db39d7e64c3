// The program's name for the engine's messages.
#include "program.h"

#include <cstring>

namespace {

// The setter reduces a path to its last component and stores it here; until then readers get this
// default.
char programName[64] = "engine";

} // namespace

extern "C" void EngineSetProgramName(const char *nameOrPath)
{
    if (nameOrPath == nullptr || *nameOrPath == '\0')
        return;
    const char *name = nameOrPath;
    for (const char *p = nameOrPath; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    size_t length = std::strlen(name);
    // "bin/flash.exe" gives flash, while a bare ".exe" stays whole.
    if (length > 4 && (std::strcmp(name + length - 4, ".exe") == 0 ||
                       std::strcmp(name + length - 4, ".EXE") == 0))
        length -= 4;
    // A path such as "bin/" leaves nothing, so the earlier name stays.
    if (length == 0)
        return;
    // Cuts to 63 bytes, leaving room for the terminator.
    if (length >= sizeof programName)
        length = sizeof programName - 1;
    std::memcpy(programName, name, length);
    programName[length] = '\0';
}

extern "C" const char *EngineProgramName(void)
{
    return programName;
}
