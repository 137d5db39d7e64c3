// `quorel --flash` as a user runs it, against uno-avr running the Uno's bootloader, with
// the real avrdude: the shipped program written and verified, then read back by avrdude
// on its own and answering S; and every bad input refused with one clear line, leaving
// the board as it was or recoverable.
#include "uno_avr_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A program run to its end (or stopped), its standard output and error each in a file;
// `env` is added to the environment ("NAME=value"; "NAME=" removes nothing, it sets "").
class Program {
public:
    Program(std::vector<std::string> args, const std::string &dir,
            std::vector<std::string> env = {})
        : out_(dir + "/out.txt"), err_(dir + "/err.txt")
    {
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string &set : env)
                replaced |= entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
            if (!replaced)
                environment.push_back(entry);
        }
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char *> envp;
        for (std::string &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            setpgid(0, 0); // its own group, so that a stop takes avrdude along
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out);
        close(err);
    }
    ~Program()
    {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // The exit status once it ends; -1 if it had to be killed at the limit (a hang).
    int wait(std::chrono::seconds limit = 90s)
    {
        const auto until = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (Clock::now() > until) {
                ::kill(-pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return ReadFile(out_); }
    std::string err() const { return ReadFile(err_); }
    // The last line on standard error: the result.
    std::string result() const
    {
        const std::vector<std::string> lines = Lines(err());
        return lines.empty() ? "" : lines.back();
    }

private:
    pid_t pid_ = -1;
    std::string out_, err_;
};

// The processes whose parent is `parent` and whose name is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string &name)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0)
            continue;
        const std::string stat = ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
            stat.substr(open + 1, close - open - 1) == name)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// The status reply, asked for as the panel does (9600 8N1, `S`) until it comes whole; ""
// if it does not come within the limit.
std::string AskStatus(const std::string &port, std::chrono::seconds limit = 5s)
{
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return "";
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(fd, TCSANOW, &tio);
    std::string reply;
    const auto until = Clock::now() + limit;
    while (reply.size() < 5 && Clock::now() < until) {
        reply.clear();
        if (write(fd, "S", 1) != 1)
            break;
        const auto replyBy = Clock::now() + 100ms;
        while (reply.size() < 5 && Clock::now() < replyBy) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char bytes[16];
                const ssize_t n = read(fd, bytes, sizeof bytes);
                if (n > 0)
                    reply.append(bytes, size_t(n));
            }
        }
    }
    close(fd);
    return reply.size() >= 5 ? reply.substr(0, 5) : "";
}

size_t CountPrefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &line : lines)
        n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Intel HEX records of `bytes` at `address` (16 bytes a record), and the end record.
std::string HexRecords(long address, const std::vector<unsigned char> &bytes, bool end = true)
{
    std::string text;
    char line[64];
    for (size_t at = 0; at < bytes.size(); at += 16) {
        const size_t n = std::min<size_t>(16, bytes.size() - at);
        const long a = address + long(at);
        unsigned sum = unsigned(n) + unsigned(a >> 8 & 0xFF) + unsigned(a & 0xFF);
        snprintf(line, sizeof line, ":%02zX%04lX00", n, a & 0xFFFF);
        text += line;
        for (size_t i = 0; i < n; ++i) {
            snprintf(line, sizeof line, "%02X", bytes[at + i]);
            text += line;
            sum += bytes[at + i];
        }
        snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    if (end)
        text += ":00000001FF\n";
    return text;
}

class FlashCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dirTemplate[] = "/tmp/quorel-flash-command-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
        // A program of nothing: the flash below the bootloader stays erased.
        blank = dir + "/blank.hex";
        std::ofstream(blank) << ":00000001FF\n";
        flashFile = dir + "/flash.bin";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // uno-avr with nothing but the bootloader (the Uno's, unless `bootloader` names
    // another) in its flash, kept in flashFile.
    std::unique_ptr<UnoAvr> Board(const std::string &bootloader = "")
    {
        UnoAvr::Options options;
        options.args = {"--firmware", blank, "--flash-file", flashFile};
        if (!bootloader.empty())
            options.args.insert(options.args.end(), {"--bootloader", bootloader});
        return std::make_unique<UnoAvr>(options);
    }

    // avrdude on its own reads the board's flash back against `hex`: 0 when it matches.
    int VerifyWithAvrdude(const std::string &port, const std::string &hex, std::string *output)
    {
        Program avrdude({AVRDUDE_PATH, "-c", "arduino", "-p", "m328p", "-P", port, "-b", "115200",
                         "-x", "attempts=2", "-U", "flash:v:" + hex + ":i"},
                        dir);
        const int status = avrdude.wait();
        *output = avrdude.err();
        return status;
    }

    std::string dir, blank, flashFile;
};

// The shipped program by every way of naming the port: it is written and verified, it
// reads back as the file for avrdude alone, and the board then answers S.
TEST_F(FlashCommand, WritesTheShippedProgramWhichReadsBackAndAnswers)
{
    struct Case {
        const char *what;
        std::vector<std::string> args; // "LINK" is the board's tty
        std::vector<std::string> env;
    } cases[] = {
        {"--port and the device", {"--flash", "--port", "LINK"}, {}},
        {"--port and a COM number", {"--flash", "--port", "7"}, {"QUOREL_COM7=LINK"}},
        {"--port COM7", {"--flash", "--port=COM7"}, {"QUOREL_COM7=LINK"}},
        {"the panel's own port (COM5)", {"--flash"}, {"QUOREL_COM5=LINK"}},
        {"the file named", {"--flash", FIRMWARE_HEX, "--port", "LINK"}, {}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(flashFile);
        auto sim = Board();
        ASSERT_TRUE(sim->started()) << sim->errors();
        std::vector<std::string> args = {QUOREL_PATH};
        for (std::string &arg : c.args)
            args.push_back(arg == "LINK" ? sim->link() : arg);
        for (std::string &e : c.env)
            if (e.size() > 5 && e.compare(e.size() - 4, 4, "LINK") == 0)
                e = e.substr(0, e.size() - 4) + sim->link();
        Program flash(args, dir, c.env);
        ASSERT_EQ(flash.wait(), 0) << "quorel --flash failed:\n" << flash.err() << sim->logText();
        EXPECT_EQ(flash.result(), "quorel: flashed and verified 3876 bytes on " + sim->link() +
                                      " (the bootloader answered at 115200 baud)")
            << flash.err();
        EXPECT_EQ(flash.out(), "") << "standard output carries the program's log only";
        // Progress: a writing and a verifying line, each up to 100%.
        const std::string err = flash.err();
        EXPECT_NE(err.find("writing 3876 bytes: 10% 20%"), std::string::npos) << err;
        EXPECT_NE(err.find("verifying: 10%"), std::string::npos) << err;
        EXPECT_NE(err.find("90% 100%\n"), std::string::npos) << err;

        std::string avrdude;
        EXPECT_EQ(VerifyWithAvrdude(sim->link(), FIRMWARE_HEX, &avrdude), 0)
            << "the board's flash does not read back as the shipped program:\n"
            << avrdude;
        EXPECT_EQ(AskStatus(sim->link()).size(), 5u) << "the flashed program did not answer S:\n"
                                                     << sim->logText();
    }
}

// The program copied as an install lays it out (bin/quorel beside
// share/quorel/firmware/quorel-board.hex) flashes the program found there; alone, it
// says where it looked.
TEST_F(FlashCommand, TheShippedProgramIsFoundWhereTheInstallPutsIt)
{
    namespace fs = std::filesystem;
    const std::string installed = dir + "/prefix", alone = dir + "/alone";
    fs::create_directories(installed + "/bin");
    fs::create_directories(installed + "/share/quorel/firmware");
    fs::create_directories(alone + "/bin");
    fs::copy_file(QUOREL_PATH, installed + "/bin/quorel");
    fs::copy_file(QUOREL_PATH, alone + "/bin/quorel");
    fs::copy_file(FIRMWARE_HEX, installed + "/share/quorel/firmware/quorel-board.hex");

    auto sim = Board();
    ASSERT_TRUE(sim->started()) << sim->errors();
    Program flash({installed + "/bin/quorel", "--flash", "--port", sim->link()}, dir);
    ASSERT_EQ(flash.wait(), 0) << "the installed program did not flash the program installed "
                                  "beside it:\n"
                               << flash.err();
    EXPECT_NE(flash.err().find("flashing " + installed +
                               "/bin/../share/quorel/firmware/quorel-board.hex"),
              std::string::npos)
        << flash.err();

    Program lost({alone + "/bin/quorel", "--flash", "--port", sim->link()}, dir);
    EXPECT_EQ(lost.wait(), 1) << lost.err();
    EXPECT_EQ(lost.result(), "quorel: no board program given, and the one shipped with Quorel is "
                             "not there (" +
                                 alone +
                                 "/bin/../share/quorel/firmware/quorel-board.hex); reinstall "
                                 "Quorel, or name a .hex file")
        << lost.err();
}

// Bad input, each with one clear line and status 1; a bad file is refused before the
// port is even opened (so it is refused so while the port is busy), and nothing is
// written to the board.
TEST_F(FlashCommand, EachBadInputGetsOneClearLineAndLeavesTheBoardAsItWas)
{
    std::vector<unsigned char> program(64, 0x11);
    const std::string good = HexRecords(0, program);
    std::string badSum = good;
    badSum[badSum.find('\n') - 1] ^= 1; // the first record's checksum off by one
    struct File {
        const char *name;
        std::string text;
    } files[] = {
        {"text.hex", "this is not a board program\n"},
        {"bad-sum.hex", badSum},
        {"cut-short.hex", HexRecords(0, program, false)},
        {"too-large.hex", HexRecords(32256 - 16, std::vector<unsigned char>(32, 0x22))},
        {"no-data.hex", ":00000001FF\n"},
        {"digits.hex", ":10000000ZZ\n:00000001FF\n"},
    };
    for (const File &f : files)
        std::ofstream(dir + "/" + f.name, std::ios::binary) << f.text;
    const std::string emptyPath = dir + "/no-avrdude-here";
    std::filesystem::create_directory(emptyPath);

    struct Case {
        const char *what;
        std::vector<std::string> args; // "LINK": the board's tty; "DIR": the test's folder
        std::vector<std::string> env;
        bool portTouched; // whether the flash gets as far as the port
        std::string line; // the last line on standard error, "LINK"/"DIR" filled in
    } cases[] = {
        {"a file that is not Intel HEX",
         {"--flash", "DIR/text.hex", "--port", "LINK"},
         {},
         false,
         "quorel: DIR/text.hex is not an Intel HEX file: line 1 does not begin with ':'"},
        {"a checksum that fails",
         {"--flash", "DIR/bad-sum.hex", "--port", "LINK"},
         {},
         false,
         "quorel: DIR/bad-sum.hex is not an Intel HEX file: line 1 fails its checksum"},
        {"a file cut short",
         {"--flash", "DIR/cut-short.hex", "--port", "LINK"},
         {},
         false,
         "quorel: DIR/cut-short.hex is not a whole Intel HEX file: it ends without its "
         "end-of-file record (cut short?)"},
        {"a record that is no hex",
         {"--flash", "DIR/digits.hex", "--port", "LINK"},
         {},
         false,
         "quorel: DIR/digits.hex is not an Intel HEX file: line 1 holds a character that is no "
         "hex digit"},
        {"a program into the bootloader",
         {"--flash", "DIR/too-large.hex", "--port", "LINK"},
         {},
         false,
         "quorel: DIR/too-large.hex is too large for the Uno: its program reaches byte 32272, "
         "past the 32256 bytes below the bootloader"},
        {"a file with no program",
         {"--flash", "DIR/no-data.hex", "--port", "LINK"},
         {},
         false,
         "quorel: DIR/no-data.hex holds no program (no data before its end)"},
        {"no such file",
         {"--flash", "DIR/none.hex", "--port", "LINK"},
         {},
         false,
         "quorel: cannot read DIR/none.hex: No such file or directory"},
        {"avrdude not installed",
         {"--flash", "--port", "LINK"},
         {"PATH=DIR/no-avrdude-here"},
         true,
         "quorel: avrdude is not installed; install it with: sudo apt install avrdude"},
        {"no such port",
         {"--flash", "--port", "DIR/ttyNone"},
         {},
         false,
         "quorel: there is no port DIR/ttyNone: is the board plugged in? (quorel --list-ports "
         "lists the ports)"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto sim = Board();
        ASSERT_TRUE(sim->started()) << sim->errors();
        auto fill = [&](std::string text) {
            for (const auto &[from, to] :
                 std::map<std::string, std::string>{{"LINK", sim->link()}, {"DIR", dir}})
                for (size_t at; (at = text.find(from)) != std::string::npos;)
                    text.replace(at, from.size(), to);
            return text;
        };
        std::vector<std::string> args = {QUOREL_PATH};
        for (const std::string &arg : c.args)
            args.push_back(fill(arg));
        std::vector<std::string> env;
        for (const std::string &e : c.env)
            env.push_back(fill(e));
        // A flash refused before the port is touched is refused the same while another
        // program holds the port: had it opened the port first, it would say busy.
        int holder = -1;
        if (!c.portTouched) {
            holder = open(sim->link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        Program flash(args, dir, env);
        EXPECT_EQ(flash.wait(), 1) << flash.err();
        EXPECT_EQ(flash.result(), fill(c.line)) << flash.err();
        EXPECT_EQ(flash.out(), "");
        if (holder >= 0)
            close(holder);
        EXPECT_EQ(CountPrefix(sim->lines(), "flash "), 0u) << "the board was written:\n"
                                                           << sim->logText();
    }
}

// Another program holds the port (as the panel's link does): the flash does not fight
// it for the line.
TEST_F(FlashCommand, ABusyPortIsRefused)
{
    auto sim = Board();
    ASSERT_TRUE(sim->started()) << sim->errors();
    const int holder = open(sim->link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    Program flash({QUOREL_PATH, "--flash", "--port", sim->link()}, dir);
    EXPECT_EQ(flash.wait(), 1) << flash.err();
    EXPECT_EQ(flash.result(), "quorel: " + sim->link() +
                                  " is busy: another program has it open (close it, or its link, "
                                  "and flash again)")
        << flash.err();
    close(holder);
    EXPECT_EQ(CountPrefix(sim->lines(), "flash "), 0u) << sim->logText();
}

// The board's bootloader is not the Uno's 115200 one: the older one at 57600 is found,
// a board with none gets the hint, another chip is refused before anything is written.
TEST_F(FlashCommand, BootloadersOtherThanTheUnosAreToldApart)
{
    struct Case {
        const char *what;
        std::string bootloader;
        int status;
        std::string line; // "LINK" is the board's tty
        bool written;
    } cases[] = {
        {"the older bootloader's 57600 baud", BOOTLOADER_57600, 0,
         "quorel: flashed and verified 3876 bytes on LINK (the bootloader answered at 57600 baud)",
         true},
        {"no bootloader at all", blank, 1,
         "quorel: no bootloader answered on LINK; press reset just before flashing, or check the "
         "port",
         false},
        {"an ATmega328 (not P)", BOOTLOADER_NOT_P, 1,
         "quorel: the chip on LINK is not an ATmega328P (its signature reads 0x1e9514); Quorel's "
         "board program is for an Uno, nothing was written",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(flashFile);
        auto sim = Board(c.bootloader);
        ASSERT_TRUE(sim->started()) << sim->errors();
        Program flash({QUOREL_PATH, "--flash", "--port", sim->link()}, dir);
        EXPECT_EQ(flash.wait(), c.status) << flash.err() << sim->logText();
        std::string line = c.line;
        line.replace(line.find("LINK"), 4, sim->link());
        EXPECT_EQ(flash.result(), line) << flash.err();
        EXPECT_EQ(CountPrefix(sim->lines(), "flash ") > 0, c.written) << sim->logText();
        if (c.written) {
            EXPECT_EQ(AskStatus(sim->link()).size(), 5u) << sim->logText();
        }
    }
}

// avrdude killed halfway through the write (the cable pulled): the flash says so, the
// bootloader is untouched, and the next flash writes and verifies the whole program.
TEST_F(FlashCommand, AFlashCutOffHalfwayIsSaidAndTheNextOneWorks)
{
    auto sim = Board();
    ASSERT_TRUE(sim->started()) << sim->errors();
    {
        Program cut({QUOREL_PATH, "--flash", "--port", sim->link()}, dir);
        const auto until = Clock::now() + 30s;
        while (CountPrefix(sim->lines(), "flash ") < 8 && Clock::now() < until)
            std::this_thread::sleep_for(2ms);
        ASSERT_GE(CountPrefix(sim->lines(), "flash "), 8u) << "the flash did not get going:\n"
                                                           << cut.err() << sim->logText();
        const std::vector<pid_t> avrdude = ChildrenNamed(cut.pid(), "avrdude");
        ASSERT_EQ(avrdude.size(), 1u) << "no avrdude under quorel to cut off";
        ::kill(avrdude[0], SIGKILL);
        EXPECT_EQ(cut.wait(), 1) << cut.err();
        EXPECT_EQ(cut.result(), "quorel: the flash on " + sim->link() +
                                    " was cut off while it ran; the bootloader is untouched, "
                                    "so flash again")
            << cut.err();
    }
    EXPECT_LT(CountPrefix(sim->lines(), "flash "), 20u)
        << "the program was all written before the cut:\n"
        << sim->logText();

    Program again({QUOREL_PATH, "--flash", "--port", sim->link()}, dir);
    ASSERT_EQ(again.wait(), 0) << "the flash after the cut failed:\n"
                               << again.err() << sim->logText();
    std::string avrdude;
    EXPECT_EQ(VerifyWithAvrdude(sim->link(), FIRMWARE_HEX, &avrdude), 0) << avrdude;
    EXPECT_EQ(AskStatus(sim->link()).size(), 5u) << sim->logText();
}

} // namespace
