/*
 * Runs uno-avr as a child process and turns its log file into answers a test can wait for. The
 * constructor sets up the paths, forks and polls for the tty link. After that commands go down a
 * pipe to the child's standard input, and what the board did comes back through the log, which
 * lines() reads afresh for each query. The waits poll that log against a steady-clock deadline.
 * pid_ is positive only while there is a child still to be reaped; once it is reaped, exitStatus_
 * holds the result for later callers.
 */
#include "uno_avr_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so output() gives "" when standard output
// was not kept.
static std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

UnoAvr::UnoAvr(const Options &options)
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/quorel-avr-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        // dir_ is still empty and pid_ still -1 here, so started() is false and the destructor
        // removes nothing.
        return;
    }
    dir_ = dirTemplate;
    link_ = dir_ + "/tty";
    log_ = dir_ + "/frames.log";
    err_ = dir_ + "/stderr.txt";
    out_ = dir_ + "/stdout.txt";
    // Runs once the directory exists but before the fork, so uno-avr finds whatever the hook put
    // at the link path.
    if (options.beforeStart)
        options.beforeStart(link_);

    std::vector<std::string> args = {UNO_AVR_PATH, "--firmware", FIRMWARE_ELF, "--link",
                                     link_,        "--log",      log_};
    // The test's own arguments come last, which lets them give an option such as --firmware a
    // second time.
    args.insert(args.end(), options.args.begin(), options.args.end());
    // argv points into the strings of args, so args must not change or go away before execv.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int in[2];
    // Close-on-exec keeps uno-avr from inheriting the write end of its own input, which would stop
    // it from ever seeing end of file. The copies dup2 makes below do not carry the flag, so the
    // standard descriptors survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return;
    }
    int errFd = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int outFd = open(options.keepStdout ? out_.c_str() : "/dev/null",
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Ends with the test, even when the test dies first.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. One that died between fork
        // and prctl shows as a changed parent id, which is why the id was taken before the fork.
        if (getppid() != parent)
            _exit(127);
        dup2(in[0], STDIN_FILENO);
        if (errFd >= 0)
            dup2(errFd, STDERR_FILENO);
        if (outFd >= 0)
            dup2(outFd, STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and the parent sees status 127.
        _exit(127);
    }
    close(in[0]);
    if (errFd >= 0)
        close(errFd);
    if (outFd >= 0)
        close(outFd);
    stdin_ = in[1];
    if (pid_ < 0)
        return;

    // Start-up ends in one of three ways: the link appears, the child exits, or ten seconds pass.
    // Only the first makes started() true.
    auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        struct stat st;
        // stat follows symlinks, so a stale link whose target does not exist is not taken for the
        // new one. An ordinary file at that path does count.
        if (stat(link_.c_str(), &st) == 0) {
            linkReady_ = true;
            break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped now and its id may be reused, so it is forgotten and its status
            // kept. A refused firmware that exits with 1 is still reported as 1 by a later
            // waitForExit().
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
}

UnoAvr::~UnoAvr()
{
    // The process has to end before its directory is removed, or it could still be writing there.
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        // The overload with an error code is used because an exception must not leave a
        // destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
}

void UnoAvr::command(const std::string &line)
{
    std::string text = line + "\n";
    // Once waitForExit() has closed the pipe, stdin_ is -1 and the command is dropped without a
    // message.
    if (stdin_ >= 0 && write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::fprintf(stderr, "test: cannot write to uno-avr: %s\n", std::strerror(errno));
}

bool UnoAvr::set(const std::string &what, long value)
{
    // Counted before sending, so an equal echo from an earlier set() is not taken for this one's.
    size_t from = lines().size();
    command(what + " " + std::to_string(value));
    return waitForLine("# " + what + " " + std::to_string(value), from) >= 0;
}

std::vector<std::string> UnoAvr::lines() const
{
    std::vector<std::string> result;
    std::ifstream in(log_);
    std::string line;
    // A line is complete only once its newline is there.
    while (std::getline(in, line)) {
        if (in.eof())
            break;
        result.push_back(line);
    }
    return result;
}

int UnoAvr::waitForLine(const std::string &line, size_t from, std::chrono::milliseconds limit) const
{
    auto end = Clock::now() + limit;
    for (;;) {
        // The log is searched before the clock is looked at, so even a limit of zero gives one
        // full search.
        std::vector<std::string> all = lines();
        for (size_t i = from; i < all.size(); i++)
            if (all[i] == line)
                return static_cast<int>(i);
        if (Clock::now() > end)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
}

int UnoAvr::waitForPrefix(const std::string &prefix, size_t from,
                          std::chrono::milliseconds limit) const
{
    auto end = Clock::now() + limit;
    for (;;) {
        std::vector<std::string> all = lines();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].compare(0, prefix.size(), prefix) == 0)
                return static_cast<int>(i);
        if (Clock::now() > end)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
}

std::string UnoAvr::latest(const std::string &prefix) const
{
    std::vector<std::string> all = lines();
    // Counts down from the end and stops after index 0; with an empty log the body never runs.
    for (size_t i = all.size(); i-- > 0;)
        if (all[i].compare(0, prefix.size(), prefix) == 0)
            return all[i].substr(prefix.size());
    return "";
}

bool UnoAvr::waitForLatest(const std::string &prefix, const std::string &value,
                           std::chrono::milliseconds limit) const
{
    auto end = Clock::now() + limit;
    // An old line satisfies this at once. To wait for the effect of a command, use awaitLatest(),
    // which tells old lines from new.
    while (latest(prefix) != value) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string UnoAvr::logText() const
{
    std::string text;
    for (const std::string &line : lines())
        text += "  " + line + "\n";
    return text;
}

bool UnoAvr::crashed() const
{
    std::vector<std::string> all = lines();
    // Going backwards, whichever of the two lines is met first is the later one and decides:
    // "crash" then "reset" gives false. With neither, the board counts as running.
    for (size_t i = all.size(); i-- > 0;) {
        if (all[i] == "crash")
            return true;
        if (all[i] == "reset")
            return false;
    }
    return false;
}

std::string UnoAvr::awaitLatest(const std::string &prefix, const std::string &value, size_t from,
                                const Answered &answered, std::chrono::milliseconds limit) const
{
    auto end = Clock::now() + limit;
    bool settled = false;
    for (;;) {
        std::vector<std::string> all = lines();
        std::string shown;
        bool fresh = false; // shown by a line since `from`
        for (size_t i = 0; i < all.size(); i++)
            if (all[i].compare(0, prefix.size(), prefix) == 0) {
                shown = all[i].substr(prefix.size());
                // The last matching line decides. With `from` 20 and the latest match at index 12,
                // fresh is false even if the value is the wanted one.
                fresh = i >= from;
            }
        // What was there before the command counts only once the board has shown that
        // the command did not change it.
        if (shown == value && (fresh || settled))
            return "";
        // settled was set in the previous pass, so the log has been read once more since the
        // answer. Without that extra read, a line logged just before the answer could be missed.
        if (settled)
            return "\"" + shown + "\" (" +
                   (crashed() ? "the board has crashed" : "and the board has answered since") + ")";
        if (Clock::now() > end)
            return "\"" + shown + "\" (after " + std::to_string(limit.count()) + " ms)";
        // crashed() is asked first, so a crashed board is not kept waiting on answered(). There is
        // no sleep after settling; the last read follows at once.
        if (crashed() || answered())
            settled = true;
        else
            std::this_thread::sleep_for(5ms);
    }
}

static const char *const OUTPUT_PINS[4] = {"D2", "D11", "D12", "D13"};
static const char *const STATUS_PINS[4] = {"A2", "A3", "A4", "A5"};

// Bit i stands for names[i], and bits above 3 are ignored: 0x05 gives "D2 D12" for the outputs.
static std::string PinNames(const char *const names[4], unsigned bits)
{
    std::string text;
    for (int i = 0; i < 4; i++)
        if (bits >> i & 1)
            text += std::string(text.empty() ? "" : " ") + names[i];
    return text.empty() ? "none" : text;
}

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Taken as unsigned, since a negative char would index before the table. Byte 0x9c gives
    // digits 9 and 12, so "9c".
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string OutputPins(unsigned bits)
{
    return PinNames(OUTPUT_PINS, bits);
}

std::string StatusPins(unsigned bits)
{
    return PinNames(STATUS_PINS, bits);
}

// "output 2 lit pin D12, expected D11 (pins B 04)"
static std::string DescribeOutputs(unsigned shown, unsigned wanted)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", shown);
    std::string text;
    // Clearing the lowest set bit leaves zero only if it was the sole one: 4 & 3 is 0, but 6 & 5
    // is 4.
    auto single = [](unsigned bits) { return bits != 0 && (bits & (bits - 1)) == 0; };
    // With 04 shown and 02 wanted, wrong is 4 and missing is 2. Each is a single bit, so the
    // message can name one output and the two pins; other mixtures list all the pins.
    unsigned wrong = shown & ~wanted, missing = wanted & ~shown;
    if (single(wrong) && single(missing)) {
        int output = 1;
        while ((1u << (output - 1)) != missing)
            output++;
        text = "output " + std::to_string(output) + " lit pin " + OutputPins(wrong) +
               ", expected " + OutputPins(missing);
    } else {
        text = "pins high: " + OutputPins(shown) + ", expected: " + OutputPins(wanted);
    }
    return text + " (pins B " + hex + ")";
}

std::string UnoAvr::awaitOutputs(unsigned bits, size_t from, const Answered &answered,
                                 std::chrono::milliseconds limit) const
{
    const std::string prefix = "pins B ";
    auto state = [&](const std::string &line) {
        return unsigned(std::strtoul(line.c_str() + prefix.size(), nullptr, 16)) & 0x0F;
    };
    // The state before the command comes from the last pin line before `from`. With 05 before and
    // 06 wanted, bits 0 and 1 change, so kept is 0x0C and a change in either of those two is an
    // error. If no such line exists, that check is left out.
    bool known = false;
    unsigned before = 0;
    std::vector<std::string> all = lines();
    for (size_t i = 0; i < std::min(from, all.size()); i++)
        if (all[i].compare(0, prefix.size(), prefix) == 0) {
            before = state(all[i]);
            known = true;
        }
    // The outputs that the command leaves as they were.
    const unsigned kept = ~(before ^ bits) & 0x0F;

    auto end = Clock::now() + limit;
    bool settled = false;
    // checked is the first line not yet tested for a wrong change, so a brief wrong level is
    // caught even when a later line has put it right.
    for (size_t checked = from;;) {
        all = lines();
        bool any = false, fresh = false;
        unsigned shown = 0;
        for (size_t i = 0; i < all.size(); i++) {
            if (all[i].compare(0, prefix.size(), prefix) != 0)
                continue;
            any = true;
            fresh = i >= from;
            shown = state(all[i]);
            if (i >= checked && known && ((shown ^ before) & kept) != 0)
                return DescribeOutputs(shown, bits) + "; " + OutputPins((shown ^ before) & kept) +
                       " changed, which the command leaves as it was";
        }
        // The outputs as they were before the command count only once the board has shown
        // that the command did not change them.
        if (any && shown == bits && (!known || fresh || settled))
            return "";
        checked = std::max(checked, all.size());
        if (settled)
            return DescribeOutputs(shown, bits) + (crashed()
                                                       ? ", and the board has crashed"
                                                       : ", and the board has answered since");
        if (Clock::now() > end)
            return DescribeOutputs(shown, bits) + " after " + std::to_string(limit.count()) + " ms";
        if (crashed() || answered())
            settled = true;
        else
            std::this_thread::sleep_for(5ms);
    }
}

int UnoAvr::stop()
{
    if (pid_ <= 0)
        return exitStatus_;
    // Only a child not yet reaped gets here, so calling stop() again, as the destructor does, just
    // returns the stored status.
    command("quit");
    return waitForExit();
}

void UnoAvr::signal(int number)
{
    // The guard matters: kill() with -1 would signal every process the test may signal.
    if (pid_ > 0)
        kill(pid_, number);
}

int UnoAvr::waitForExit(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return exitStatus_;
    if (stdin_ >= 0)
        close(stdin_);
    stdin_ = -1;
    int status = 0;
    auto end = Clock::now() + limit;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon and leaves no zombie.
            waitpid(pid_, &status, 0);
            pid_ = -1;
            exitStatus_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitStatus_;
}

std::string UnoAvr::errors() const
{
    return ReadFile(err_);
}

std::string UnoAvr::output() const
{
    return ReadFile(out_);
}
