// The child the process tests start: each first argument makes it do one thing a real
// program does to its parent (see `usage` below). It writes with the system's own
// calls, unbuffered, so that what it writes reaches the pipe when it says.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
// posix_spawn is handed the environment outright, so the copy started for `group` runs with this
// process's own.
extern char **environ;
#endif

namespace {

const char usage[] =
    "process_child: one of\n"
    "  args A...      each argument in hex, one a line\n"
    "  partial TEXT   TEXT with no line end, then sleeps\n"
    "  interleave N   o1; to stdout, e1; to stderr, ... up to N\n"
    "  exit N         exits with status N\n"
    "  handle N       'open' or 'closed': fd (handle) N in this process\n"
    "  stdin          reads standard input to its end: 'stdin <bytes>'\n"
    "  group          starts a copy that sleeps, says 'child <pid> grandchild <pid>', sleeps\n"
    "  bulk N         N bytes, byte i being i % 251, then ends\n"
    "  sleep          sleeps a minute\n"
    "  killself       ends by a signal (Linux), by TerminateProcess (Windows)\n";

void put(int stream, const std::string &text)
{
#ifdef _WIN32
    HANDLE out = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
#else
    size_t done = 0;
    // write may take fewer bytes than it was given, so the rest is sent from `done` on. An error
    // ends the loop and drops what is left without a word.
    while (done < text.size()) {
        ssize_t n = write(stream, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
#endif
}

void sleepAMinute()
{
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

bool handleOpen(unsigned long long value)
{
#ifdef _WIN32
    DWORD flags = 0;
    // The call fails for a number that is no handle of this process. The flags themselves are not
    // looked at.
    return GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), &flags) !=
           0;
#else
    // F_GETFD changes nothing and fails when the descriptor is not open, so it serves as a plain
    // test.
    return fcntl(static_cast<int>(value), F_GETFD) != -1;
#endif
}

std::string readStandardInput()
{
    std::string all;
    char buffer[256];
    for (;;) {
#ifdef _WIN32
        DWORD n = 0;
        // The end of the input shows in two ways: a read that succeeds with 0 bytes, or, for a
        // pipe whose writers are gone, a read that fails.
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) || n == 0)
            return all;
#else
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0)
            return all;
#endif
        all.append(buffer, static_cast<size_t>(n));
    }
}

// Starts this program again with `sleep`; its process id, or 0.
unsigned long startSleepingCopy(const std::string &self)
{
#ifdef _WIN32
    // The quotes keep a path with spaces as one argument: "C:\a b\process_child.exe" sleep.
    std::wstring line = L"\"";
    line += std::wstring(self.begin(), self.end());
    line += L"\" sleep";
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The program comes from `path`; `line` only makes the copy's arguments, and must be writable
    // since CreateProcessW may change it. FALSE keeps our handles from the copy.
    if (!CreateProcessW(path, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return 0;
    // Closing these handles does not end the copy; it runs on, known by its number alone.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
#else
    pid_t pid = 0;
    char *argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>("sleep"), nullptr};
    // posix_spawn does not search the PATH, so args[0] must be a path to this program. The copy
    // shares our standard output, so the pipe stays open while either process lives.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0)
        return 0;
    return static_cast<unsigned long>(pid);
#endif
}

int run(const std::vector<std::string> &args)
{
    const std::string mode = args.size() > 1 ? args[1] : "";
    const std::string first = args.size() > 2 ? args[2] : "";
    if (mode == "args") {
        for (size_t i = 2; i < args.size(); ++i) {
            std::string hex;
            // Unsigned, since a signed char of c3 would widen to ffffffc3 and be cut to "ff" by
            // the three-byte buffer.
            for (unsigned char ch : args[i]) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", ch);
                hex += two;
            }
            // Hex keeps a line end inside an argument from looking like the end of its line; an
            // empty argument gives an empty line.
            put(1, hex + "\n");
        }
        return 0;
    }
    if (mode == "partial") {
        put(1, first);
        sleepAMinute();
        return 0;
    }
    if (mode == "interleave") {
        const int n = std::atoi(first.c_str());
        for (int i = 1; i <= n; ++i) {
            put(1, "o" + std::to_string(i) + ";");
            put(2, "e" + std::to_string(i) + ";");
        }
        return 0;
    }
    if (mode == "exit")
        return std::atoi(first.c_str());
    // Base 0 takes the number in decimal, as the test sends it, or in hex after 0x.
    if (mode == "handle") {
        put(1, handleOpen(std::strtoull(first.c_str(), nullptr, 0)) ? "open\n" : "closed\n");
        return 0;
    }
    if (mode == "stdin") {
        put(1, "stdin " + std::to_string(readStandardInput().size()) + "\n");
        return 0;
    }
    if (mode == "group") {
        // The copy is started before anything is printed, so whoever reads the line knows that
        // both processes exist, or sees grandchild 0 when the start failed.
        const unsigned long pid = startSleepingCopy(args[0]);
#ifdef _WIN32
        const unsigned long self = GetCurrentProcessId();
#else
        const unsigned long self = static_cast<unsigned long>(getpid());
#endif
        put(1, "child " + std::to_string(self) + " grandchild " + std::to_string(pid) + "\n");
        sleepAMinute();
        return 0;
    }
    if (mode == "bulk") {
        const long n = std::atol(first.c_str());
        std::string bytes(static_cast<size_t>(n), '\0');
        // 251 divides no power of two, so a lost or doubled block shifts the pattern: after 256
        // missing bytes each value is 5 off.
        for (long i = 0; i < n; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<char>(i % 251);
        put(1, bytes);
        return 0;
    }
    if (mode == "killself") {
#ifdef _WIN32
        TerminateProcess(GetCurrentProcess(), 9);
#else
        // SIGKILL cannot be caught, so the return below is not reached here.
        raise(SIGKILL);
#endif
        return 0;
    }
    if (mode == "sleep") {
        sleepAMinute();
        return 0;
    }
    put(2, usage);
    return 2;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        // With -1 for the length the size counts the closing zero: "ab" gives 3, and the resize
        // below cuts it back to 2.
        int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<size_t>(size > 0 ? size : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
        arg.resize(std::strlen(arg.c_str()));
        args.push_back(arg);
    }
    return run(args);
}
#else
int main(int argc, char **argv)
{
    return run(std::vector<std::string>(argv, argv + argc));
}
#endif
