// The process entry on Windows: prepares the process, reads the command line, runs
// WinMain, closes the engine.
//
// The program is a GUI-subsystem executable (-mwindows), so Windows gives it no
// console of its own. Its entry is wWinMain (linked with -municode, so the C run-time
// calls it); the application's WinMain is an ordinary function it calls, with the
// signature startup.h gives it. The log lines must still reach a person:
//   - standard output redirected to a file or a pipe: the lines go there, each whole
//     as soon as it is printed;
//   - started from a console (cmd, PowerShell) and not redirected: standard output
//     and standard error are reopened on that console;
//   - started from the desktop: there is nowhere to write, and nothing is written.

// windows.h declares Windows' own WinMain, with handle types; the application's has
// the engine's plain types. Keep Windows' declaration out of the way under another name.
#define WinMain WindowsDeclaredWinMain
#include <windows.h>

#include <shellapi.h>
#undef WinMain

#include "core/command_line.h"
#include "narrow.h"
#include "panel.h"
#include "program.h"
#include "startup.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A file or a pipe, as opposed to a console or nothing at all.
bool redirected(DWORD which)
{
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return false;
    DWORD type = GetFileType(h);
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

// Standard output and standard error go where a person sees them.
void connectOutput()
{
    const bool outRedirected = redirected(STD_OUTPUT_HANDLE);
    const bool errRedirected = redirected(STD_ERROR_HANDLE);
    if (!(outRedirected && errRedirected) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!outRedirected && std::freopen("CONOUT$", "w", stdout) != nullptr)
            SetStdHandle(STD_OUTPUT_HANDLE, CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                        OPEN_EXISTING, 0, nullptr));
        if (!errRedirected && std::freopen("CONOUT$", "w", stderr) != nullptr)
            SetStdHandle(STD_ERROR_HANDLE, CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                       OPEN_EXISTING, 0, nullptr));
    }
    // The Windows C run-time has no line buffering (it takes _IOLBF for full
    // buffering), so standard output is unbuffered: each printf still leaves in one
    // write, a whole log line at a time.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// The arguments after the program's name: Windows gives them as UTF-16, split here as
// CommandLineToArgvW splits them; the parser reads them as UTF-8, as the options keep them.
std::vector<std::string> arguments()
{
    std::vector<std::string> args;
    int argc = 0;
    if (wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 1; i < argc; ++i)
            args.push_back(narrow(argv[i]));
        LocalFree(argv);
    }
    return args;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int showWindow)
{
    wchar_t path[MAX_PATH + 1] = {0};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        EngineSetProgramName(narrow(path, CP_UTF8).c_str());
    connectOutput();

    // Before anything of the GUI: --help, --version and a bad command line end here,
    // printing into the console or the file the program was started with.
    const int status = readCommandLine(arguments());
    if (status >= 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        return status;
    }

    // Windows gives WinMain the command line after the program's name, in the ANSI
    // code page.
    std::string line = narrow(commandLine != nullptr ? commandLine : L"", CP_ACP);
    const int result = WinMain(instance, nullptr, line.data(), showWindow);
    EngineClose();
    std::fflush(stdout);
    std::fflush(stderr);
    // As a POSIX exit status: -1 is 255, not 4294967295.
    return result & 0xFF;
}
