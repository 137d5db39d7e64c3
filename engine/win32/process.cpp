// Child processes on Windows: CreateProcessW with the argument list quoted for the C
// run-time's split, a pipe for the child's standard output and error (the only handles
// it inherits), and a job object that holds the child and whatever it starts, so that
// a cancel and the program's own end (the job's last handle closed) end all of it.
#include "core/process_system.h"
#include "program.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "core/one_line.h"

namespace engine {

namespace {

std::wstring wide(const char *utf8, bool &valid)
{
    valid = true;
    if (*utf8 == '\0')
        return {};
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (size <= 0) {
        valid = false;
        return {};
    }
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out.data(), size);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

std::string systemMessage(DWORD error)
{
    wchar_t *text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out;
    if (n > 0) {
        int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr,
                                       nullptr);
        out.assign(static_cast<size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr,
                            nullptr);
        while (!out.empty() &&
               (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
            out.pop_back();
    }
    LocalFree(text);
    // Windows' text may name the program as an insert it was not given.
    for (size_t at; (at = out.find("%1")) != std::string::npos;)
        out.replace(at, 2, "the program");
    return out + " (error " + std::to_string(error) + ")";
}

int startFailed(const char *program, const std::string &why)
{
    std::fprintf(stderr, "%s: cannot start %s: %s\n", EngineProgramName(), oneLine(program).c_str(),
                 why.c_str());
    return PROCESS_START_FAILED;
}

// One argument as the C run-time's split gives it back: left alone when it has no
// space, tab or quote (and is not empty); otherwise in quotes, each quote after its
// backslashes doubled and one more, the backslashes before the closing quote doubled.
// Nothing else is special to it (& | < > ^ % are cmd.exe's, and no cmd.exe reads this).
void appendQuoted(std::wstring &line, const std::wstring &arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

bool endsWithNoCase(const std::wstring &text, const wchar_t *tail)
{
    const size_t n = wcslen(tail);
    return text.size() >= n && _wcsicmp(text.c_str() + text.size() - n, tail) == 0;
}

// The program's file: a name with a folder as it is, a bare name looked up on PATH
// only (not in the current folder, where anyone may have left a file of that name),
// with .exe added when it has no extension. Empty when there is none.
std::wstring findProgram(const std::wstring &name)
{
    if (name.empty())
        return {};
    if (name.find_first_of(L"\\/:") != std::wstring::npos)
        return GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES ? std::wstring() : name;
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0)
        return {};
    std::wstring path(size, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                              found.data(), nullptr);
        if (n == 0)
            return {};
        if (n < found.size()) {
            found.resize(n);
            return found;
        }
        found.resize(n);
    }
}

// A pipe whose read end this program reads with overlapped calls (so that the reader
// can also wait for the child's end), and whose write end the child inherits.
bool makeOutputPipe(HANDLE &readEnd, HANDLE &writeEnd)
{
    static std::atomic<unsigned> count{0};
    wchar_t name[96];
    swprintf(name, 96, L"\\\\.\\pipe\\quorel-output-%lu-%u-%llu", GetCurrentProcessId(),
             count.fetch_add(1), static_cast<unsigned long long>(GetTickCount64()));
    readEnd = CreateNamedPipeW(
        name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
        0, nullptr);
    if (readEnd == INVALID_HANDLE_VALUE)
        return false;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    writeEnd = CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (writeEnd == INVALID_HANDLE_VALUE) {
        CloseHandle(readEnd);
        return false;
    }
    return true;
}

struct Handles {
    HANDLE readEnd = INVALID_HANDLE_VALUE, writeEnd = INVALID_HANDLE_VALUE;
    HANDLE input = INVALID_HANDLE_VALUE, job = nullptr, event = nullptr;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    std::vector<char> attributeSpace;
    ~Handles()
    {
        if (attributes != nullptr)
            DeleteProcThreadAttributeList(attributes);
        for (HANDLE h : {readEnd, writeEnd, input})
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        for (HANDLE h : {job, event})
            if (h != nullptr)
                CloseHandle(h);
    }
};

} // namespace

int startChild(const char *const argv[], bool, ChildSystem &child)
{
    bool valid = true;
    const std::wstring name = wide(argv[0], valid);
    if (!valid)
        return startFailed(argv[0], "the name is not UTF-8");
    const std::wstring program = findProgram(name);
    if (program.empty())
        return PROCESS_NOT_FOUND;
    // A batch file runs in cmd.exe, which would read the arguments again as commands.
    if (endsWithNoCase(program, L".bat") || endsWithNoCase(program, L".cmd"))
        return startFailed(argv[0], "a batch file is not started (cmd.exe would read its "
                                    "arguments as commands)");
    std::wstring line = L"\"" + program + L"\"";
    for (int i = 1; argv[i] != nullptr; ++i) {
        const std::wstring arg = wide(argv[i], valid);
        if (!valid)
            return startFailed(argv[0], "argument " + std::to_string(i) + " is not UTF-8");
        line += L' ';
        appendQuoted(line, arg);
    }
    if (line.size() >= 32767)
        return startFailed(argv[0], "the command line is longer than Windows takes");

    Handles h;
    if (!makeOutputPipe(h.readEnd, h.writeEnd))
        return startFailed(argv[0], systemMessage(GetLastError()));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    h.input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
    h.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    h.job = CreateJobObjectW(nullptr, nullptr);
    if (h.input == INVALID_HANDLE_VALUE || h.event == nullptr || h.job == nullptr)
        return startFailed(argv[0], systemMessage(GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(h.job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return startFailed(argv[0], systemMessage(GetLastError()));

    // Only these two handles reach the child, whatever else of ours is inheritable
    // (a serial port, another thread's pipe being set up at this moment).
    HANDLE inherited[2] = {h.input, h.writeEnd};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    h.attributeSpace.resize(size);
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(h.attributeSpace.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return startFailed(argv[0], systemMessage(GetLastError()));
    h.attributes = attributes;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
        return startFailed(argv[0], systemMessage(GetLastError()));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = h.input;
    startup.StartupInfo.hStdOutput = h.writeEnd;
    startup.StartupInfo.hStdError = h.writeEnd;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so that nothing it starts escapes the job.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return PROCESS_NOT_FOUND;
        return startFailed(argv[0], systemMessage(error));
    }
    if (!AssignProcessToJobObject(h.job, info.hProcess)) {
        const DWORD error = GetLastError();
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return startFailed(argv[0], "cannot hold it in a job: " + systemMessage(error));
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    child.process = reinterpret_cast<std::intptr_t>(info.hProcess);
    child.output = reinterpret_cast<std::intptr_t>(h.readEnd);
    child.group = reinterpret_cast<std::intptr_t>(h.job);
    child.event = reinterpret_cast<std::intptr_t>(h.event);
    child.reaped = false;
    h.readEnd = INVALID_HANDLE_VALUE;
    h.job = nullptr;
    h.event = nullptr;
    return 0;
}

int readChild(ChildSystem &child, char *buffer, int size)
{
    HANDLE output = reinterpret_cast<HANDLE>(child.output);
    HANDLE event = reinterpret_cast<HANDLE>(child.event);
    HANDLE process = reinterpret_cast<HANDLE>(child.process);
    for (;;) {
        OVERLAPPED read{};
        read.hEvent = event;
        ResetEvent(event);
        DWORD count = 0;
        if (ReadFile(output, buffer, static_cast<DWORD>(size), &count, &read)) {
            if (count > 0)
                return static_cast<int>(count);
            continue; // the child wrote nothing (a write of no bytes)
        }
        if (GetLastError() != ERROR_IO_PENDING)
            return 0; // ERROR_BROKEN_PIPE: every writer has closed it
        HANDLE waits[2] = {event, process};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
            if (GetOverlappedResult(output, &read, &count, FALSE)) {
                if (count > 0)
                    return static_cast<int>(count);
                continue;
            }
            return 0;
        }
        // The child has ended: what it wrote is in the pipe (whatever it left running
        // may hold the pipe open, and is not waited for).
        CancelIoEx(output, &read);
        if (GetOverlappedResult(output, &read, &count, TRUE) && count > 0)
            return static_cast<int>(count);
        DWORD waiting = 0;
        if (PeekNamedPipe(output, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0)
            continue;
        return 0;
    }
}

void killChild(ChildSystem &child)
{
    if (child.reaped)
        return;
    TerminateJobObject(reinterpret_cast<HANDLE>(child.group), 1);
}

void waitChild(ChildSystem &child)
{
    WaitForSingleObject(reinterpret_cast<HANDLE>(child.process), INFINITE);
}

int reapChild(ChildSystem &child)
{
    DWORD code = 0;
    const bool known = GetExitCodeProcess(reinterpret_cast<HANDLE>(child.process), &code) != 0;
    child.reaped = true;
    // The job's last handle: what the child left running ends here.
    for (std::intptr_t *h : {&child.process, &child.output, &child.group, &child.event})
        if (*h != -1) {
            CloseHandle(reinterpret_cast<HANDLE>(*h));
            *h = -1;
        }
    // 0..255 as the program's own exit; anything larger is an end from outside (a
    // crash's status, a TerminateProcess), not an answer of the program's.
    if (!known || code > 255)
        return PROCESS_KILLED;
    return static_cast<int>(code);
}

} // namespace engine
