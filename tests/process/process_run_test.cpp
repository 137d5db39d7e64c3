// ProcessRun: a child started straight from a list of arguments (no shell), its output
// and error read as one stream as they come, its status, and what it must not get from
// us (our input, our other handles). Runs on Linux and, the same file, under Wine.
#include "process.h"

#include "process_child_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// What one run handed over: the bytes joined in order of arrival, and the size of each call's
// piece, so that a test can check the content and the way it was cut up.
struct Collected {
    std::string bytes;
    std::vector<int> pieces;
};

// The output function given to ProcessRun; `data` is the Collected that runChild passed along. The
// count decides the length, so zero bytes, which `bulk` sends, are kept.
void collect(void *data, const char *bytes, int count)
{
    auto *c = static_cast<Collected *>(data);
    c->bytes.append(bytes, static_cast<size_t>(count));
    c->pieces.push_back(count);
}

// Runs the child with `args` after its path; its status, the output in `out`.
int runChild(const std::vector<std::string> &args, Collected &out)
{
    const std::string path = childPath();
    // The list only points into `path` and `args`, which both live until ProcessRun has returned
    // with the child's status.
    std::vector<const char *> argv{path.c_str()};
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    // The list carries no count: the null pointer marks its end.
    argv.push_back(nullptr);
    return ProcessRun(argv.data(), collect, &out);
}

// Must give just what the child's `args` mode prints for one argument: "a b" becomes "612062" and
// a line end. A change to either form has to be made in both.
std::string hexLine(const std::string &text)
{
    std::string hex;
    for (unsigned char ch : text) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", ch);
        hex += two;
    }
    return hex + "\n";
}

// Arguments a file name or an option can hold: each must reach the child as it was,
// whatever a shell or Windows' quoting would make of it.
const char *const awkwardArguments[] = {
    "plain",
    "two words",
    "",
    "\"quoted\"",
    "in\"side",
    "back\\slash",
    "trailing\\",
    "two trailing\\\\",
    "\\\"",
    "\\\\\"",
    "ends in a quote\"",
    "& | < > ^ % ! ( ) ; $ ` * ? ~ # '",
    "%PATH%",
    "$HOME",
    "*",
    "tab\there",
    "new\nline",
    " leading and trailing ",
    "C:\\Program Files\\Quorel\\",
    "\\\\server\\share\\a b\\",
    "--flash=board program.hex",
    "Gr\xc3\xbc\xc3\x9f"
    "e \xce\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
};

// Each argument goes alone to a fresh child, so a failure names the one that was changed. The
// status is checked first, as output from a child that failed would say little.
TEST(ProcessRun, EveryArgumentArrivesAsItWasGiven)
{
    for (const char *arg : awkwardArguments) {
        SCOPED_TRACE(std::string("argument [") + arg + "]");
        Collected out;
        ASSERT_EQ(runChild({"args", arg}, out), 0);
        EXPECT_EQ(out.bytes, hexLine(arg)) << "the program started got another argument than "
                                              "the one given (a file name would be wrong)";
    }
}

// Neighbours matter here: a backslash at the end of one argument, if it escaped the closing quote
// on Windows, would draw the next argument into it, and an empty one could vanish. Since the child
// prints one line for each argument, either would change the lines and not only their content.
TEST(ProcessRun, ManyArgumentsArriveInOrderAndApart)
{
    std::vector<std::string> args{"args"};
    std::string expected;
    for (const char *arg : awkwardArguments) {
        args.push_back(arg);
        expected += hexLine(arg);
    }
    Collected out;
    ASSERT_EQ(runChild(args, out), 0);
    EXPECT_EQ(out.bytes, expected) << "arguments ran together, split, or came in another order";
}

TEST(ProcessRun, TheChildsExitStatusIsReturned)
{
    // 255 is the largest status a Linux parent sees, as only the low 8 bits are passed on; 256
    // would come back as 0.
    for (int status : {0, 1, 2, 42, 255}) {
        SCOPED_TRACE("exit " + std::to_string(status));
        Collected out;
        EXPECT_EQ(runChild({"exit", std::to_string(status)}, out), status)
            << "a failed upload would be taken for a good one, or the other way round";
    }
}

#ifndef _WIN32
// Linux only: on Windows the child's TerminateProcess leaves an ordinary exit status, 9, which
// cannot be told from a child that returned 9.
TEST(ProcessRun, AChildKilledBySignalIsReportedKilled)
{
    Collected out;
    EXPECT_EQ(runChild({"killself"}, out), PROCESS_KILLED)
        << "a child that died of a signal was taken for one that exited";
}
#endif

TEST(ProcessRun, OutputAndErrorComeAsOneStreamInTheOrderWritten)
{
    Collected out;
    // The child writes o1; to one stream and e1; to the other, in turn and unbuffered. The order
    // survives only if both streams lead into one pipe; with a pipe for each, the reader could not
    // tell which piece came first.
    ASSERT_EQ(runChild({"interleave", "50"}, out), 0);
    std::string expected;
    for (int i = 1; i <= 50; ++i)
        expected += "o" + std::to_string(i) + ";e" + std::to_string(i) + ";";
    EXPECT_EQ(out.bytes, expected)
        << "avrdude's messages (on its standard error) would be lost or out of order";
}

TEST(ProcessRun, LargeOutputComesWholeInBoundedPieces)
{
    Collected out;
    // More than a Linux pipe holds by default (64 KiB), so the child can end only if its output is
    // read while it runs.
    ASSERT_EQ(runChild({"bulk", "300000"}, out), 0);
    ASSERT_EQ(out.bytes.size(), 300000u) << "output was lost or doubled";
    // The child's pattern starts again every 251 bytes: byte 250 is 250, byte 251 is 0, byte 256
    // is 5. ASSERT stops at the first wrong byte, where EXPECT could print hundreds of thousands
    // of messages.
    for (size_t i = 0; i < out.bytes.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(out.bytes[i]), i % 251) << "byte " << i << " is wrong";
    // An output function may count on this: it is not called with an empty piece, nor with one
    // above PROCESS_CHUNK_MAX.
    for (int piece : out.pieces) {
        EXPECT_GT(piece, 0);
        EXPECT_LE(piece, PROCESS_CHUNK_MAX);
    }
}

TEST(ProcessRun, OutputNobodyWantsIsStillReadSoTheChildEnds)
{
    const std::string path = childPath();
    // Built by hand because runChild always passes `collect`, and this test needs a run with no
    // output function.
    const char *argv[] = {path.c_str(), "bulk", "300000", nullptr};
    EXPECT_EQ(ProcessRun(argv, nullptr, nullptr), 0)
        << "a child whose output is not read would block on a full pipe";
}

TEST(ProcessRun, TheChildReadsAnEmptyInput)
{
    // Our own input holds bytes, so that a child given it (not an empty one) reads them.
#ifdef _WIN32
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    DWORD written = 0;
    // Five bytes fit in the pipe's buffer, so this write returns though nobody reads yet.
    WriteFile(writeEnd, "ours\n", 5, &written, nullptr);
    // Closed before the child starts, so that a child wrongly given our input reads 5 bytes and
    // then the end. With a writer still open it would wait for more, and the test would hang
    // instead of failing.
    CloseHandle(writeEnd);
    HANDLE savedInput = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, readEnd);
#else
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "ours\n", 5), 5);
    // As on Windows: with no writer left, a child that got this pipe would say "stdin 5" and end.
    close(ends[1]);
    const int savedInput = dup(0);
    // Descriptor 0 is now the pipe's read end, and is what a child would inherit by default. The
    // other number for it is closed next, so restoring 0 later drops the pipe altogether.
    dup2(ends[0], 0);
    close(ends[0]);
#endif
    Collected out;
    const int status = runChild({"stdin"}, out);
#ifdef _WIN32
    SetStdHandle(STD_INPUT_HANDLE, savedInput);
    CloseHandle(readEnd);
#else
    // Put back before the first ASSERT below, which leaves the function when it fails; the tests
    // that follow would otherwise run with the pipe as their input.
    dup2(savedInput, 0);
    close(savedInput);
#endif
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out.bytes, "stdin 0\n") << "the child read our input (avrdude could wait on a "
                                         "terminal for ever)";
}

TEST(ProcessRun, TheChildDoesNotInheritOurOtherHandles)
{
    // A handle made inheritable on purpose, as a library or the serial layer might leave
    // one: the serial port held by avrdude after us would stay busy.
#ifdef _WIN32
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE held = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // An inherited handle keeps its value in the child, so the child can be asked about this very
    // number.
    const std::string number = std::to_string(reinterpret_cast<uintptr_t>(held));
#else
    int held = open("/dev/null", O_RDONLY); // no O_CLOEXEC, on purpose
    ASSERT_GE(held, 0);
    // An inherited descriptor keeps its number across the start, so "open" from the child would
    // mean that this one came through.
    const std::string number = std::to_string(held);
#endif
    Collected out;
    EXPECT_EQ(runChild({"handle", number}, out), 0);
    EXPECT_EQ(out.bytes, "closed\n") << "the child got a handle of ours (the serial port would "
                                        "stay open in avrdude)";
#ifdef _WIN32
    CloseHandle(held);
#else
    close(held);
#endif
}

#ifndef _WIN32
TEST(ProcessRun, AProgramStartedWithItsStandardStreamsClosedStillReadsItsChild)
{
    // A program started from a desktop may have no input and no output at all: the
    // pipe then gets their numbers, and the child's own streams must not land on it.
    const int savedIn = dup(0), savedOut = dup(1);
    // Both copies must exist before 0 and 1 are closed, or there would be nothing to restore them
    // from.
    ASSERT_GE(savedIn, 0);
    ASSERT_GE(savedOut, 0);
    // New descriptors take the lowest free numbers, so a pipe made after these two calls gets 0
    // and 1, the very numbers the child's own input and output must have. Standard error stays
    // open.
    close(0);
    close(1);
    Collected out;
    const int status = runChild({"interleave", "3"}, out);
    // Restored ahead of the checks, since gtest prints its failures to standard output.
    dup2(savedIn, 0);
    dup2(savedOut, 1);
    close(savedIn);
    close(savedOut);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.bytes, "o1;e1;o2;e2;o3;e3;") << "the child's output was lost";
}
#endif

TEST(ProcessRun, AnArgumentThatIsNotUtf8)
{
    // The bytes ff and fe occur nowhere in valid UTF-8, so no conversion to UTF-16 can carry them
    // faithfully.
    const std::string broken = "bad \xff\xfe byte";
    Collected out;
#ifdef _WIN32
    // Windows takes arguments as UTF-16: there is no way to pass it as it is.
    EXPECT_EQ(runChild({"args", broken}, out), PROCESS_START_FAILED);
    // The refusal must come before anything runs: no output may have been handed over.
    EXPECT_TRUE(out.bytes.empty());
#else
    // Linux takes bytes: it arrives as it was.
    EXPECT_EQ(runChild({"args", broken}, out), 0);
    EXPECT_EQ(out.bytes, hexLine(broken));
#endif
}

TEST(ProcessRun, AProgramWithoutAFolderIsLookedUpOnThePath)
{
    const std::string folder = childFolder();
    const char *old = std::getenv("PATH");
    // Copied at once, as changing the PATH below may make the pointer from getenv invalid.
    const std::string saved = old != nullptr ? old : "";
#ifdef _WIN32
    const std::string path = folder.substr(0, folder.size() - 1) + ";" + saved;
    _putenv_s("PATH", path.c_str());
#else
    // childFolder ends in a slash, which is cut off: "/b/tests/" goes in as "/b/tests". It stands
    // first, so a program of the same name elsewhere on the PATH is not taken instead.
    const std::string path = folder.substr(0, folder.size() - 1) + ":" + saved;
    setenv("PATH", path.c_str(), 1);
#endif
    // A bare name, with no folder and no ".exe": on Windows the lookup has to find
    // process_child.exe from it. Status 7 shows that it was our child that ran.
    const char *argv[] = {"process_child", "exit", "7", nullptr};
    const int status = ProcessRun(argv, nullptr, nullptr);
#ifdef _WIN32
    _putenv_s("PATH", saved.c_str());
#else
    setenv("PATH", saved.c_str(), 1);
#endif
    EXPECT_EQ(status, 7) << "avrdude, installed on the PATH, would not be found";
}

std::filesystem::path fromUtf8(const std::string &utf8)
{
    // The u8string tells path that the bytes are UTF-8. From a plain string Windows would read
    // them in its own code page and make another folder name.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

TEST(ProcessRun, AProgramInAFolderWithSpacesAndSymbolsStarts)
{
    // Where an installer puts the uploader: C:\Program Files\..., or a user's own
    // folder with any characters in its name.
    const std::string folder = childFolder() +
                               "folder with spaces & (symbols) %x% ^ Gr\xc3\xbc\xc3\x9f"
                               "e";
    // The file name is what follows the folder in the child's path: "/b/tests/process_child"
    // without its first 9 characters is "process_child".
    const std::string copy = folder + "/" + childPath().substr(childFolder().size());
    std::error_code error;
    std::filesystem::create_directories(fromUtf8(folder), error);
    // Overwriting lets the test pass over a copy left by a run that was broken off.
    std::filesystem::copy_file(fromUtf8(childPath()), fromUtf8(copy),
                               std::filesystem::copy_options::overwrite_existing, error);
    // One check serves both calls: if the folder could not be made, the copy into it fails too and
    // sets `error`.
    ASSERT_FALSE(error) << error.message();
    const char *argv[] = {copy.c_str(), "exit", "5", nullptr};
    EXPECT_EQ(ProcessRun(argv, nullptr, nullptr), 5)
        << "avrdude in a folder whose name has spaces would not start";
    std::filesystem::remove_all(fromUtf8(folder), error);
}

// One way for a start to fail: the text for the trace, the name or path given as the program, and
// the code ProcessRun must return for it.
struct StartCase {
    const char *what;
    std::string program;
    int expected;
};

TEST(ProcessRun, AProgramThatCannotStartSaysWhy)
{
#ifdef _WIN32
    const std::string noFolder = "Z:\\no\\such\\folder\\avrdude.exe";
    const std::string notAProgram = childFolder() + "process_run_test.cpp.txt";
    FILE *f = std::fopen(notAProgram.c_str(), "w");
#else
    const std::string noFolder = "/no/such/folder/avrdude";
    const std::string notAProgram = childFolder() + "not-a-program";
    FILE *f = std::fopen(notAProgram.c_str(), "w");
#endif
    // The file has to be there: without it the third case would be a path to no file, which has
    // another code.
    ASSERT_NE(f, nullptr);
    std::fputs("text, not a program\n", f);
    std::fclose(f);
    const StartCase cases[] = {
        {"a name on no folder of the PATH", "quorel-no-such-program", PROCESS_NOT_FOUND},
        {"a path to no file", noFolder, PROCESS_NOT_FOUND},
        {"a file that is no program", notAProgram, PROCESS_START_FAILED},
        {"an empty name", "", PROCESS_NOT_FOUND},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.what);
        const char *argv[] = {c.program.c_str(), "x", nullptr};
        Collected out;
        EXPECT_EQ(ProcessRun(argv, collect, &out), c.expected)
            << "the user would be told the wrong reason the upload did not start";
        // None of these programs ran, so even a failed start must not hand text to the output
        // function.
        EXPECT_TRUE(out.bytes.empty());
    }
    std::remove(notAProgram.c_str());
}

TEST(ProcessRun, ABadListOfArgumentsStartsNothing)
{
    const std::string path = childPath();
    // The limit counts the program's path but not the closing null: this list is one over it, and
    // `most` below meets it exactly.
    std::vector<const char *> tooMany(PROCESS_ARGS_MAX + 1, "x");
    tooMany[0] = path.c_str();
    tooMany.push_back(nullptr);
    std::vector<const char *> most(PROCESS_ARGS_MAX, "x");
    most[0] = path.c_str();
    most[1] = "args";
    most.push_back(nullptr);
    const char *empty[] = {nullptr};
    EXPECT_EQ(ProcessRun(nullptr, nullptr, nullptr), PROCESS_BAD_ARGS);
    EXPECT_EQ(ProcessRun(empty, nullptr, nullptr), PROCESS_BAD_ARGS);
    EXPECT_EQ(ProcessRun(tooMany.data(), nullptr, nullptr), PROCESS_BAD_ARGS);
    Collected out;
    EXPECT_EQ(ProcessRun(most.data(), collect, &out), 0) << "the longest list allowed was refused";
    // The program's path and "args" are not printed. Each remaining "x" comes back as "78" and a
    // line end, 3 bytes; a limit of 10 would give 8 lines, 24 bytes.
    EXPECT_EQ(out.bytes.size(), static_cast<size_t>(PROCESS_ARGS_MAX - 2) * 3);
}

} // namespace
