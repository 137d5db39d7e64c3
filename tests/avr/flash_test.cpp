// Uploads through the Uno's bootloader in uno-avr, with the real avrdude, as the Arduino
// IDE and the panel's flash do it: `avrdude -c arduino -p m328p -b 115200`. The board
// starts with nothing but the bootloader in its flash, so a verify that passes has read
// back what the bootloader wrote.
#include "uno_avr_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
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

// avrdude, run on the board's tty; its standard output and error go to one file.
class Avrdude {
public:
    Avrdude(const std::string &port, long baud, const std::string &hex,
            const std::string &outputPath)
        : output_(outputPath)
    {
        std::vector<std::string> args = {AVRDUDE_PATH, "-c", "arduino", "-p", "m328p", "-P", port,
                                         "-b", std::to_string(baud),
                                         // One sync attempt: a board that is not listening
                                         // is told apart in seconds, not a minute.
                                         "-x", "attempts=1", "-U", "flash:w:" + hex + ":i"};
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out);
    }
    ~Avrdude()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Its exit status once it ends (-1 if it had to be killed at the limit).
    int wait(std::chrono::seconds limit = 60s)
    {
        auto until = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    // Pulls the plug: avrdude dies at once, as with the cable pulled.
    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string output() const { return ReadFile(output_); }

private:
    pid_t pid_ = -1;
    std::string output_;
};

// The status reply, asked for as the panel does (9600 8N1, `S`) until it comes whole; ""
// if it does not come within the limit.
std::string AskStatus(const std::string &port, std::chrono::seconds limit = 5s)
{
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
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
    auto until = Clock::now() + limit;
    // A reply that has begun to come is kept: the rest of it comes first, before any
    // reply to the next request (on a busy machine a reply can take longer than the wait
    // below, and its start thrown away made the next one look shifted by those bytes).
    while (reply.size() < 5 && Clock::now() < until) {
        if (write(fd, "S", 1) != 1)
            break;
        // A reply is 5 bytes at 9600 baud, about 6 ms; wait well past that.
        auto replyBy = Clock::now() + 100ms;
        while (reply.size() < 5 && Clock::now() < replyBy) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char bytes[16];
                ssize_t n = read(fd, bytes, sizeof bytes);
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

class FlashThroughTheBootloader : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dirTemplate[] = "/tmp/quorel-avr-flash-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
        // A program of nothing: the flash below the bootloader stays erased.
        blank = dir + "/blank.hex";
        std::ofstream(blank) << ":00000001FF\n";
        flashFile = dir + "/flash.bin";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // uno-avr with nothing but the bootloader in its flash, kept in flashFile.
    std::unique_ptr<UnoAvr> Board(std::vector<std::string> more = {})
    {
        UnoAvr::Options options;
        options.args = {"--firmware", blank, "--flash-file", flashFile};
        options.args.insert(options.args.end(), more.begin(), more.end());
        return std::make_unique<UnoAvr>(options);
    }

    std::string dir, blank, flashFile;
};

TEST_F(FlashThroughTheBootloader, WritesTheShippedProgramWhichThenAnswersAndStaysAfterARestart)
{
    auto sim = Board();
    ASSERT_TRUE(sim->started()) << sim->errors();
    EXPECT_EQ(AskStatus(sim->link(), 2s), "") << "a board with an empty flash answered";

    Avrdude avrdude(sim->link(), 115200, FIRMWARE_HEX, dir + "/avrdude.txt");
    ASSERT_EQ(avrdude.wait(), 0) << "the upload failed:\n" << avrdude.output() << sim->logText();
    EXPECT_NE(avrdude.output().find("bytes of flash verified"), std::string::npos)
        << avrdude.output();

    // The bootloader starts the program after the upload; it answers as a board does
    // after power-on: the status inputs, all open, read high.
    std::string reply = AskStatus(sim->link());
    ASSERT_EQ(reply.size(), 5u) << "the flashed program did not answer S:\n" << sim->logText();
    EXPECT_EQ(Hex(reply.substr(4)), "0f")
        << "the open status inputs read low after the resets of the upload";
    EXPECT_TRUE(sim->waitForLatest("lcd0 ", "Quorel board    ")) << sim->logText();

    struct stat st;
    ASSERT_EQ(stat(flashFile.c_str(), &st), 0) << "no flash file after the upload";
    EXPECT_EQ(st.st_size, 32768);
    ASSERT_EQ(sim->stop(), 0);

    // A new uno-avr on the same flash file runs the program that was uploaded.
    auto again = Board();
    ASSERT_TRUE(again->started()) << again->errors();
    EXPECT_EQ(AskStatus(again->link()).size(), 5u)
        << "the program was gone after a restart of uno-avr:\n"
        << again->logText();
}

// The cable pulled halfway through an upload: the pages written so far are the new
// program's, the rest are still erased, and the bootloader is untouched, so the next
// upload works.
TEST_F(FlashThroughTheBootloader, UploadCutOffHalfwayLeavesTheBootloaderForTheNext)
{
    auto sim = Board();
    ASSERT_TRUE(sim->started()) << sim->errors();
    {
        Avrdude cut(sim->link(), 115200, FIRMWARE_HEX, dir + "/cut.txt");
        auto until = Clock::now() + 30s;
        while (CountPrefix(sim->lines(), "flash ") < 8 && Clock::now() < until)
            std::this_thread::sleep_for(2ms);
        ASSERT_GE(CountPrefix(sim->lines(), "flash "), 8u) << "the upload did not get going:\n"
                                                           << cut.output() << sim->logText();
        cut.kill();
    }
    ASSERT_GE(sim->waitForLine("close"), 0);
    // The board was cut off with most of the program unwritten.
    EXPECT_LT(CountPrefix(sim->lines(), "flash "), 20u) << sim->logText();

    Avrdude avrdude(sim->link(), 115200, FIRMWARE_HEX, dir + "/avrdude.txt");
    ASSERT_EQ(avrdude.wait(), 0) << "the upload after the cut failed:\n"
                                 << avrdude.output() << sim->logText();
    EXPECT_NE(avrdude.output().find("bytes of flash verified"), std::string::npos)
        << avrdude.output();
    EXPECT_EQ(AskStatus(sim->link()).size(), 5u)
        << "the program did not answer after the second upload:\n"
        << sim->logText();
}

// An Uno with its auto-reset cut: opening the port leaves the program running, and the
// reset button pressed as avrdude starts lets the upload in.
TEST_F(FlashThroughTheBootloader, WithTheAutoResetCutTheResetButtonLetsAnUploadIn)
{
    auto sim = Board({"--no-reset"});
    ASSERT_TRUE(sim->started()) << sim->errors();
    size_t from = sim->lines().size();
    Avrdude avrdude(sim->link(), 115200, FIRMWARE_HEX, dir + "/avrdude.txt");
    int opened = sim->waitForLine("open", from);
    ASSERT_GE(opened, 0) << sim->logText();
    EXPECT_LT(sim->waitForLine("reset", size_t(opened), 0ms), 0) << "the open reset the board";
    sim->command("reset");
    ASSERT_EQ(avrdude.wait(), 0) << "the upload after the reset button failed:\n"
                                 << avrdude.output() << sim->logText();
    EXPECT_NE(avrdude.output().find("bytes of flash verified"), std::string::npos)
        << avrdude.output();
}

// avrdude finds no bootloader to talk to. At 57600 baud (the older Uno bootloader's
// rate) the Uno's optiboot, at 115200, hears garbage; with --reset-ms 0 it starts the
// program at once and never listens.
TEST_F(FlashThroughTheBootloader, NoUploadWhereTheBootloaderIsNotListening)
{
    struct Case {
        const char *what;
        long baud;
        std::vector<std::string> args;
    } cases[] = {
        {"at 57600 baud", 57600, {}},
        {"with --reset-ms 0", 115200, {"--reset-ms", "0"}},
    };
    for (const Case &c : cases) {
        auto sim = Board(c.args);
        ASSERT_TRUE(sim->started()) << c.what << ": " << sim->errors();
        Avrdude avrdude(sim->link(), c.baud, FIRMWARE_HEX, dir + "/avrdude.txt");
        EXPECT_NE(avrdude.wait(), 0) << c.what << ": the upload worked";
        EXPECT_NE(avrdude.output().find("not in sync"), std::string::npos) << c.what << ":\n"
                                                                           << avrdude.output();
        EXPECT_EQ(CountPrefix(sim->lines(), "flash "), 0u) << c.what << ":\n" << sim->logText();
    }
}

} // namespace
