// uno-sim as its users meet it: the real binary started with --link and --log in a
// fresh folder, its tty opened through the link with plain termios, its control lines
// written to its standard input, its frame log read back from the file.
//
// Waits are bounded by generous time-outs that only catch a hang; where a test needs
// to know the simulator has applied a control line, it waits for the line's echo in
// the log. The few checks of time are lower bounds the simulator guarantees (a late or
// resetting board never answers early), never upper ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
// Bounds the log, exit and link waits; Tty::read() takes its own limit in milliseconds, as a test
// that expects no answer has to sit its whole limit out.
constexpr auto HANG = std::chrono::seconds(5); // only ever reached when something hangs

// Replies are compared as hex text so that a failed check prints readable bytes. Each byte gives
// two digits and a space: {0x03, 0xff} becomes "03 ff ", and no bytes give an empty string.
std::string hex(const Bytes &b)
{
    std::string out;
    // Two digits, the space and the terminating null fill these four bytes exactly.
    char buf[4];
    for (std::uint8_t c : b) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    return out;
}

// Splits "<seconds>.<9 digits> event" into its time (in ns) and the event; false if
// the line does not start with such a time.
bool splitStamp(const std::string &line, long long &ns, std::string &event)
{
    size_t dot = line.find('.');
    // With the dot at index d, the nine digits end at d + 9, the space is at d + 10 and the event
    // starts at d + 11. The size check comes before line[dot + 10] is read; an event of no
    // characters still passes.
    if (dot == 0 || dot == std::string::npos || line.size() < dot + 11 || line[dot + 10] != ' ')
        return false;
    // Everything before the space except the dot must be a digit, so a sign or a letter never
    // reaches stoll() below.
    for (size_t i = 0; i < dot + 10; ++i) {
        if (i != dot && !std::isdigit(static_cast<unsigned char>(line[i])))
            return false;
    }
    // Exactly nine decimals are required, so the fraction already counts nanoseconds:
    // "12.000000005 S" gives 12000000005 and "S".
    ns = std::stoll(line.substr(0, dot)) * 1'000'000'000 + std::stoll(line.substr(dot + 1, 9));
    event = line.substr(dot + 11);
    return true;
}

// Reads the system's monotonic clock directly, so that the result can be compared with stamps
// written by another process.
long long monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string join(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += "  " + l + "\n";
    return out;
}

// ---- The simulator process ---------------------------------------------------------------

class Sim {
public:
    // Makes a fresh folder and starts the simulator in a child process. It returns without waiting
    // for the simulator to get going, so call ready() before using the link, or waitExit() where
    // the start should fail.
    explicit Sim(std::vector<std::string> args)
    {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/uno-sim-test-XXXXXX";
        char *d = mkdtemp(tmpl);
        if (!d)
            throw std::runtime_error("mkdtemp failed");
        dir_ = d;
        link_ = dir_ + "/tty";
        log_ = dir_ + "/frames";
        err_ = dir_ + "/stderr";
        out_ = dir_ + "/stdout";

        // The caller's arguments go last, so that a test can override the default --link and --log
        // by giving the option again.
        std::vector<std::string> argv = {UNO_SIM_PATH, "--link", link_, "--log", log_};
        argv.insert(argv.end(), args.begin(), args.end());
        int in[2];
        if (pipe(in) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            close(in[0]);
            // The child must drop its copy of the write end. Holding it would keep its own
            // standard input open, and it would never see the end of input after closeStdin().
            close(in[1]);
            // execv() wants writable char pointers ended by a null one. They point into the
            // strings of argv, which must stay unchanged until the call.
            std::vector<char *> cargs;
            for (std::string &a : argv)
                cargs.push_back(a.data());
            cargs.push_back(nullptr);
            execv(cargs[0], cargs.data());
            // Reached only if execv() failed. _exit() skips the exit handlers and buffered output
            // that the child copied from the test process; waitExit() would then report 127.
            _exit(127);
        }
        close(in[0]);
        // The parent keeps only the write end, through which control() feeds the simulator.
        stdin_ = in[1];
    }

    // Stops the simulator first, then reads what it left on stderr, then deletes the folder; the
    // stderr file lies in that folder, so the deletion has to be last. A process already reaped by
    // exited() has pid_ at -1 and is not signalled again.
    ~Sim()
    {
        if (stdin_ >= 0)
            close(stdin_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = waitFor(pid_);
            // A simulator that had to be killed after a hang fails here as well, since WIFEXITED
            // is false for a death by signal.
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                << "uno-sim did not end cleanly on SIGTERM (status " << st << "); its stderr:\n"
                << stderrText();
        }
        // A sanitizer build of the simulator reports here.
        std::string err = stderrText();
        // Checked even when the test itself saw the process end, so a report also fails tests that
        // expect an error exit.
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        // The error_code form reports a failed removal without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    const std::string &link() const { return link_; }

    // Waits for the link to name a tty; false if the simulator ended instead.
    bool ready()
    {
        auto end = Clock::now() + HANG;
        while (Clock::now() < end) {
            struct stat st {};
            // stat() follows the link, so this holds only once the link exists and leads to a
            // character device. A dangling link fails the call and is tried again.
            if (stat(link_.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
                return true;
            // Ends the wait at once when the simulator refused to start, instead of using up the
            // whole time-out.
            if (exited())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::string target() const
    {
        // readlink() adds no terminating null, so the string is built from the returned length. A
        // missing link gives an empty string, which the hang-up test reads as "not plugged in
        // yet".
        char buf[PATH_MAX];
        ssize_t n = readlink(link_.c_str(), buf, sizeof buf - 1);
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }

    // Returns as soon as the line is in the pipe, which does not mean that it was applied; set()
    // waits for that. A failed ASSERT leaves only this method, and the calling test goes on.
    void control(const std::string &line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void closeStdin()
    {
        close(stdin_);
        // Keeps the destructor from closing the same number again, which may belong to another
        // open file by then.
        stdin_ = -1;
    }

    // Reads the file anew on each call, so two calls in one test may see different lengths.
    std::vector<std::string> log() const { return readLines(log_); }
    std::string stderrText() const
    {
        std::ifstream f(err_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string stdoutText() const
    {
        std::ifstream f(out_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Waits until the log holds `line` (at or after index `from`), with or without a
    // timestamp before it; returns its index.
    long waitForLine(const std::string &line, size_t from = 0) const
    {
        auto end = Clock::now() + HANG;
        for (;;) {
            std::vector<std::string> lines = log();
            // Tests pass the log's length from before their action as `from`, so that an equal
            // line from an earlier step does not satisfy the wait.
            for (size_t i = from; i < lines.size(); ++i) {
                long long ns = 0;
                std::string event;
                if (lines[i] == line || (splitStamp(lines[i], ns, event) && event == line)) {
                    return static_cast<long>(i);
                }
            }
            if (Clock::now() >= end) {
                // A time-out marks the test as failed but does not stop it, and the caller gets -1
                // in place of an index.
                ADD_FAILURE() << "the frame log never showed \"" << line << "\"; it has:\n"
                              << join(lines);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Sends a control line and waits for its echo, so that it is in force.
    void set(const std::string &line, const std::string &echo)
    {
        // Has to be read before the line is sent. Taken afterwards, it could already count the
        // echo, and the wait would miss it.
        size_t from = log().size();
        control(line);
        waitForLine(echo, from);
    }

    // Also reaps the process: the call that finds it ended stores the wait status and sets pid_ to
    // -1. The number may be given to a new process after that, so nothing must signal it or wait
    // for it again.
    bool exited()
    {
        if (pid_ <= 0)
            return true;
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            pid_ = -1;
            return true;
        }
        return false;
    }

    // Waits for the process to end; its exit status, or -1 on a hang or a signal.
    int waitExit()
    {
        // exited() does the reaping, so status_ is filled in when the loop ends. On a time-out
        // pid_ stays set, and the destructor still stops the process.
        auto end = Clock::now() + HANG;
        while (!exited()) {
            if (Clock::now() >= end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    // Call it only while the process has not been reaped. After that pid_ is -1, which kill()
    // takes to mean every process the caller may signal.
    void signal(int sig) { kill(pid_, sig); }

private:
    static std::vector<std::string> readLines(const std::string &path)
    {
        std::vector<std::string> lines;
        std::ifstream f(path);
        std::string l;
        // A line is complete only with its newline; the simulator writes whole lines.
        std::stringstream ss;
        ss << f.rdbuf();
        std::string all = ss.str();
        size_t start = 0;
        // Text after the last newline is left out until a later call finds it complete: "open\nS"
        // gives just "open". A file that does not exist yet gives no lines.
        for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines.push_back(all.substr(start, nl - start));
        }
        return lines;
    }

    // Reaps the process, killing it if it hangs; its wait status.
    static int waitFor(pid_t pid)
    {
        auto end = Clock::now() + HANG;
        int st = 0;
        // With WNOHANG, waitpid() returns 0 for as long as the child is still running.
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (Clock::now() >= end) {
                kill(pid, SIGKILL);
                // This wait may block, because SIGKILL cannot be caught or ignored. The status it
                // fetches shows a death by signal, which the destructor reports.
                waitpid(pid, &st, 0);
                return st;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return st;
    }

    std::string dir_, link_, log_, err_, out_;
    // -1 means that there is no process left to signal or reap.
    pid_t pid_ = -1;
    int stdin_ = -1;
    // The raw wait status, set by exited(); take it apart with WIFEXITED and WEXITSTATUS.
    int status_ = 0;
};

// ---- The host's side of the line -----------------------------------------------------------

class Tty {
public:
    explicit Tty(const std::string &path)
    {
        // O_NOCTTY keeps the tty from becoming the test's controlling terminal. O_NONBLOCK makes
        // an empty line return EAGAIN instead of blocking, so that the time limit in read() holds.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0)
            return;
        termios t{};
        tcgetattr(fd_, &t);
        // Raw mode turns off echo, line buffering and special characters. Without it the 0x03 that
        // starts many replies would be taken as the interrupt character instead of data.
        cfmakeraw(&t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Tty() { shut(); }
    Tty(const Tty &) = delete;
    Tty &operator=(const Tty &) = delete;

    bool ok() const { return fd_ >= 0; }
    // May be called more than once: the first call sets fd_ to -1, and later ones, the
    // destructor's included, do nothing.
    void shut()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    // Hands over all bytes in one write, so that they follow each other without a gap; a partial
    // write fails the check. The failure leaves only this method.
    void send(const Bytes &b)
    {
        ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    void send(const std::string &s) { send(Bytes(s.begin(), s.end())); }

    // Reads until `count` bytes came, `ms` passed, or the line hung up.
    Bytes read(size_t count, int ms)
    {
        Bytes got;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < count) {
            // The time left is worked out anew on each pass, so `ms` limits the whole call and not
            // the wait for each piece.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            // A time-out or an error ends the call with whatever has come so far. A hang-up also
            // wakes poll(), without being asked for, and shows in the read below.
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            std::uint8_t buf[64];
            // Never takes more than was asked for. Extra bytes stay in the tty for the next call,
            // which is how tests find noise or leftovers behind a reply.
            ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0) {
                // EAGAIN means only that nothing was there after all. End of file or another error
                // is what a tty gives once its other end is gone.
                if (n < 0 && errno == EAGAIN)
                    continue;
                hungUp_ = true;
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // One status transaction: the reply, whole or not.
    Bytes status()
    {
        // A board that sends fewer than five bytes costs the full two seconds, so tests that
        // expect a short reply call send() and read() with a smaller limit.
        send(std::string("S"));
        return read(5, 2000);
    }

    bool hungUp() const { return hungUp_; }

private:
    int fd_ = -1;
    // Never cleared again, so a test may ask some reads after the hang-up happened.
    bool hungUp_ = false;
};

// Joins a high and a low byte into a ten-bit reading; the mask drops higher bits. {0x02, 0x6f}
// gives 512 + 111 = 623. The caller must make sure that r[at + 1] exists.
int reading(const Bytes &r, size_t at)
{
    return ((r[at] * 256) & 0x300) | r[at + 1];
}

// The ways the board's bytes reach the tty: straight off its wire, and behind each model
// of a USB chip (at its default period). Every fault mode must work behind each.
struct Bridge {
    const char *name;
    std::vector<std::string> args;
};
const Bridge BRIDGES[] = {
    {"no USB chip", {}}, {"behind --usb", {"--usb"}}, {"behind --usb-latency", {"--usb-latency"}}};

std::vector<std::string> with(std::vector<std::string> args, const Bridge &bridge)
{
    args.insert(args.end(), bridge.args.begin(), bridge.args.end());
    return args;
}

// The status line of a simulator with the given arguments, opened and ready to talk.
struct Bench {
    // If the link never appears, tty stays null, so tests check it before use.
    explicit Bench(std::vector<std::string> args) : sim(std::move(args))
    {
        if (!sim.ready()) {
            ADD_FAILURE() << "uno-sim did not make its tty link; its stderr:\n" << sim.stderrText();
            return;
        }
        tty = std::make_unique<Tty>(sim.link());
        if (!tty->ok())
            ADD_FAILURE() << "cannot open " << sim.link() << ": " << std::strerror(errno);
        // With "open" already logged, a log length taken later in the test cannot be followed by a
        // late "open" line.
        sim.waitForLine("open");
    }
    // Declared before tty and so destroyed after it: the host closes the line before the simulator
    // is told to stop.
    Sim sim;
    std::unique_ptr<Tty> tty;
};

// ---- Status replies --------------------------------------------------------------------------

struct ReplyCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> controls; // line, its echo in the log
    Bytes reply;
};

TEST(UnoSimReply, CarriesTheShieldsInputs)
{
    // A reply is the A0 reading, the analog reading, each with its high byte first, and then the
    // status byte. For the second case, left is 623 = 0x026f and 1000 is 0x03e8, followed by 09.
    const ReplyCase cases[] = {
        {"defaults: no button, pot mid-way, inputs low", {}, {}, {0x03, 0xff, 0x02, 0x00, 0x00}},
        {"start values from the command line",
         {"--button", "left", "--analog", "1000", "--status", "9"},
         {},
         {0x02, 0x6f, 0x03, 0xe8, 0x09}},
        {"lowest values",
         {"--key", "0", "--analog", "0", "--status", "0"},
         {},
         {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"highest values",
         {"--key", "1023", "--analog", "1023", "--status", "15"},
         {},
         {0x03, 0xff, 0x03, 0xff, 0x0f}},
        {"values changed on standard input",
         {},
         {{"button up", "# key 207 (up)"},
          {"analog 5", "# analog 5"},
          {"status 10", "# status 10"}},
         {0x00, 0xcf, 0x00, 0x05, 0x0a}},
        {"a raw A0 reading",
         {},
         {{"key 784", "# key 784 (select)"}},
         {0x03, 0x10, 0x02, 0x00, 0x00}},
        {"no pacing answers the same",
         {"--no-pace", "--analog", "300"},
         {},
         {0x03, 0xff, 0x01, 0x2c, 0x00}},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // Without a reset the board can answer right after the open, and no test case has to wait
        // one out.
        args.push_back("--no-reset");
        Bench b(args);
        if (!b.tty)
            continue;
        // Control lines and tty bytes travel separately. Waiting for each echo makes sure that the
        // new value is in force before the request goes out.
        for (const auto &[line, echo] : c.controls)
            b.sim.set(line, echo);
        EXPECT_EQ(hex(b.tty->status()), hex(c.reply)) << "the host would read the wrong readings";
        // The next transaction gives the same: replies are whole and nothing is left over.
        EXPECT_EQ(hex(b.tty->status()), hex(c.reply));
    }
}

TEST(UnoSimReply, EachButtonReadsWellInsideItsHostBand)
{
    struct Case {
        const char *button;
        int reading;
        int lo, hi; // the host's band for the button
    };
    // The bands join without gaps from 0 to 1023. select lies nearest to an edge, at 741 - 721 =
    // 20 above its lower one, still outside the margin of 10 checked below.
    const Case cases[] = {{"right", 0, 0, 130},      {"up", 207, 131, 320},
                          {"down", 407, 321, 500},   {"left", 623, 501, 720},
                          {"select", 741, 721, 800}, {"none", 1023, 801, 1023}};
    Bench b({"--no-reset"});
    ASSERT_TRUE(b.tty);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        b.sim.set(std::string("button ") + c.button,
                  "# key " + std::to_string(c.reading) + " (" + c.button + ")");
        Bytes r = b.tty->status();
        // Must stop the test on a short reply, because reading() does not check its index.
        ASSERT_EQ(r.size(), 5u);
        int key = reading(r, 0);
        EXPECT_EQ(key, c.reading);
        // A shield's ladder drifts a little with its resistors; keep clear of the edges.
        if (c.lo > 0) {
            EXPECT_GE(key, c.lo + 10) << "too close to the band below";
        }
        if (c.hi < 1023) {
            EXPECT_LE(key, c.hi - 10) << "too close to the band above";
        }
    }
}

TEST(UnoSimReply, LogsEachReplyWhenAsked)
{
    Bench b({"--no-reset", "--log-replies", "--analog", "100", "--status", "3"});
    ASSERT_TRUE(b.tty);
    ASSERT_EQ(b.tty->status().size(), 5u);
    long s = b.sim.waitForLine("S");
    long r = b.sim.waitForLine("R 1023 100 3");
    // The reply's line must come directly after its request, with its three values in decimal.
    EXPECT_EQ(r, s + 1);
}

// ---- The frame log ---------------------------------------------------------------------------

TEST(UnoSimLog, EveryCommandFrameIsLoggedExactly)
{
    Bench b({"--no-reset"});
    ASSERT_TRUE(b.tty);
    // The payload has to be exactly sixteen bytes: "Hi", one null and 13 spaces. The null is added
    // as a single char because a string built from a plain literal would end there.
    std::string top = "Hi";
    top += '\0';
    top += std::string(13, ' ');
    // The literal is split after each hex escape, since "\x7fB" would be read as one longer
    // escape. The last command is given its length so that its zero byte is kept.
    b.tty->send("A\x7f"
                "B\x05"
                "T" +
                top + "U0123456789abcdef" + "\x7e" + std::string("B\x00", 2));
    // The bytes are handled in order, so an answer to this request means that every command before
    // it has been taken.
    ASSERT_EQ(b.tty->status().size(), 5u);
    b.sim.waitForLine("S");
    b.tty->shut();
    b.sim.waitForLine("close");
    std::vector<std::string> want = {
        "open",
        "A 7f",
        "B 05",
        "T 48690020202020202020202020202020",
        "U 30313233343536373839616263646566",
        "? 7e",
        "B 00",
        "S",
        "close",
    };
    EXPECT_EQ(b.sim.log(), want) << "log:\n" << join(b.sim.log());
}

TEST(UnoSimLog, PayloadBytesAreNeverCommands)
{
    // A line of capital S's is sixteen payload bytes, not sixteen status requests.
    Bench b({"--no-reset"});
    ASSERT_TRUE(b.tty);
    b.tty->send("TSSSSSSSSSSSSSSSS");
    // Waiting for the logged frame first makes sure the board has taken all the bytes before the
    // silence is measured.
    b.sim.waitForLine("T 53535353535353535353535353535353");
    EXPECT_TRUE(b.tty->read(1, 100).empty()) << "the board answered a payload byte";
    b.tty->send("A"
                "S");
    b.sim.waitForLine("A 53");
    EXPECT_TRUE(b.tty->read(1, 100).empty()) << "the board answered a PWM value of 0x53";
    std::vector<std::string> lines = b.sim.log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "S"), 0) << join(lines);
}

TEST(UnoSimLog, ACommandCutShortIsDroppedAndTheNextOneWorks)
{
    struct Case {
        std::string bytes;
        std::string logged;
    };
    // Each frame stops early: 5 of 16 payload bytes, 0 of 1 and 15 of 16. The log names the
    // command and how many payload bytes had come.
    const Case cases[] = {
        {"T12345", "x T 5 bytes"}, {"A", "x A 0 bytes"}, {"Uabcdefghijklmno", "x U 15 bytes"}};
    Bench b({"--no-reset"});
    ASSERT_TRUE(b.tty);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        size_t from = b.sim.log().size();
        b.tty->send(c.bytes);
        // The next request must wait for this line. Sent sooner, its 'S' would be taken as one of
        // the missing payload bytes.
        b.sim.waitForLine(c.logged, from);
        // The firmware forgot it: an 'S' now is a status request, not payload.
        EXPECT_EQ(b.tty->status().size(), 5u);
        b.sim.waitForLine("S", from);
    }
}

TEST(UnoSimLog, ABytePutOnTheLineDuringAReplyIsFlagged)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int gapMs;    // between the request and the output command
        size_t reply; // reply bytes the host then reads
        bool flagged;
    };
    const Case cases[] = {
        // Written right behind the request: both bytes reach the board while the reply
        // is going out.
        {"right behind the request", {}, 0, 5, true},
        {"right behind, unpaced", {"--no-pace"}, 0, 5, true},
        // A late reply is on the line from its request on, all the while it is late.
        {"while a late reply is pending", {"--mode", "late", "--late-ms", "300"}, 50, 5, true},
        // A silent board has no reply on the line to cut into.
        {"after a request a silent board ignores", {"--mode", "silent"}, 0, 0, false},
    };
    for (const Bridge &bridge : BRIDGES)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + bridge.name);
            std::vector<std::string> args = with(c.args, bridge);
            args.push_back("--no-reset");
            Bench b(args);
            ASSERT_TRUE(b.tty);
            if (c.gapMs == 0) {
                b.tty->send(std::string("SB\x01"));
            } else {
                b.tty->send(std::string("S"));
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
                b.tty->send(std::string("B\x01"));
            }
            Bytes r = b.tty->read(5, c.reply ? 2000 : 200);
            EXPECT_EQ(r.size(), c.reply) << hex(r);
            long taken = b.sim.waitForLine("B 01");
            std::vector<std::string> lines = b.sim.log();
            std::vector<std::string> want = {"open", "S"};
            if (c.flagged)
                want.insert(want.end(), {"! 42", "! 01"});
            want.push_back("B 01");
            EXPECT_EQ(lines, want) << "a flagged byte is still taken, right after its flag";
            EXPECT_EQ(taken, static_cast<long>(want.size()) - 1);
        }
}

TEST(UnoSimLog, ACommandAfterTheWholeReplyIsNotFlagged)
{
    // The first round merely repeats --no-reset, so it runs with pacing on; the second turns
    // pacing off.
    for (const char *pace : {"--no-reset", "--no-pace"}) {
        SCOPED_TRACE(pace);
        Bench b({"--no-reset", pace});
        ASSERT_TRUE(b.tty);
        // The command leaves as soon as the fifth reply byte has been read, the earliest moment at
        // which a host may send it.
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(b.tty->status().size(), 5u);
            b.tty->send(std::string("B\x01", 2));
        }
        b.sim.waitForLine("B 01");
        // One more whole transaction makes sure the last of the five commands was handled before
        // the log is judged.
        ASSERT_EQ(b.tty->status().size(), 5u);
        b.tty->shut();
        b.sim.waitForLine("close");
        for (const std::string &l : b.sim.log())
            EXPECT_NE(l[0], '!') << "a well-behaved host was flagged:\n" << join(b.sim.log());
    }
}

TEST(UnoSimLog, OpenAndCloseAreLogged)
{
    Sim sim({"--no-reset"});
    ASSERT_TRUE(sim.ready());
    for (int round = 0; round < 3; ++round) {
        size_t from = sim.log().size();
        Tty tty(sim.link());
        ASSERT_TRUE(tty.ok());
        ASSERT_EQ(tty.status().size(), 5u);
        tty.shut();
        sim.waitForLine("close", from);
        std::vector<std::string> want;
        // The whole log is compared in each round, so it grows by three lines at a time and any
        // extra or missing line shows.
        for (int i = 0; i <= round; ++i)
            want.insert(want.end(), {"open", "S", "close"});
        ASSERT_EQ(sim.log(), want) << join(sim.log());
    }
    // An open and a close with nothing in between are seen too.
    size_t from = sim.log().size();
    {
        Tty tty(sim.link());
    }
    // The indexes are checked too: "open" must be the very next line and "close" the one after it.
    EXPECT_EQ(sim.waitForLine("open", from), static_cast<long>(from));
    EXPECT_EQ(sim.waitForLine("close", from), static_cast<long>(from) + 1);
}

TEST(UnoSimLog, TimestampsAreMonotonicSecondsWithNanoseconds)
{
    long long started = monotonicNs();
    Bench b({"--no-reset", "--timestamps"});
    ASSERT_TRUE(b.tty);
    ASSERT_EQ(b.tty->status().size(), 5u);
    std::vector<std::string> lines;
    auto end = Clock::now() + HANG;
    // Reads the raw lines, because waitForLine() matches with the stamp removed and returns only
    // an index. The log is fetched afresh on each pass before its length is tested.
    while ((lines = b.sim.log()).size() < 2 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Taken after both lines were read, so neither stamp may be later than this.
    long long finished = monotonicNs();
    ASSERT_EQ(lines.size(), 2u) << join(lines);
    const char *events[] = {"open", "S"};
    long long before = started;
    for (size_t i = 0; i < 2; ++i) {
        long long ns = 0;
        std::string event;
        ASSERT_TRUE(splitStamp(lines[i], ns, event))
            << "not \"<seconds>.<9 digits> event\": " << lines[i];
        EXPECT_EQ(event, events[i]);
        // The monotonic clock of this machine, in order.
        EXPECT_GE(ns, before) << lines[i];
        EXPECT_LE(ns, finished) << lines[i];
        before = ns;
    }
}

// ---- The reset delay --------------------------------------------------------------------------

TEST(UnoSimReset, BytesRightAfterTheOpenAreEaten)
{
    Sim sim({"--reset-ms", "600"});
    ASSERT_TRUE(sim.ready());
    Tty tty(sim.link());
    ASSERT_TRUE(tty.ok());
    // Taken after open() returned, when the reset may already be running. The time measured can
    // thus be slightly short of 600 ms, hence the 590 checked below.
    auto opened = Clock::now();
    tty.send(std::string("SA\x10"));
    EXPECT_TRUE(tty.read(1, 200).empty()) << "a board in its bootloader answered";
    // Poll as a host would until the sketch runs; the first answer cannot come early.
    Bytes r;
    Clock::time_point asked;
    for (int i = 0; i < 100 && r.size() < 5; ++i) {
        // Set again for every try, so in the end it is the sending time of the request that was
        // answered. A try that is eaten waits two seconds inside status().
        asked = Clock::now();
        r = tty.status();
        if (r.size() < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(r.size(), 5u) << "the board never came out of reset";
    EXPECT_GE(asked - opened, std::chrono::milliseconds(590)) << "the reset ended too soon";
    std::vector<std::string> lines = sim.log();
    ASSERT_GE(lines.size(), 6u) << join(lines);
    // Only the first five lines are fixed: the three bytes sent at the start show up as eaten.
    // Requests from the polling loop may add further "~ 53" lines before the final "S".
    std::vector<std::string> head(lines.begin(), lines.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"open", "reset", "~ 53", "~ 41", "~ 10"}))
        << join(lines);
    EXPECT_EQ(lines.back(), "S") << "the answered request is logged as one";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "A 10"), 0) << "an eaten command was applied";
}

TEST(UnoSimReset, EveryOpenResetsTheBoard)
{
    Sim sim({"--reset-ms", "100"});
    ASSERT_TRUE(sim.ready());
    for (int round = 0; round < 2; ++round) {
        size_t from = sim.log().size();
        Tty tty(sim.link());
        ASSERT_TRUE(tty.ok());
        EXPECT_EQ(sim.waitForLine("open", from), static_cast<long>(from));
        // "reset" has to follow "open" directly, in the second round as in the first.
        EXPECT_EQ(sim.waitForLine("reset", from), static_cast<long>(from) + 1);
        tty.shut();
        sim.waitForLine("close", from);
    }
}

// ---- Misbehaviour ---------------------------------------------------------------------------

TEST(UnoSimModes, RepliesAreCutAsTheModeSays)
{
    struct Case {
        const char *mode;
        size_t bytes;
    };
    const Case cases[] = {{"normal", 5}, {"silent", 0}, {"partial", 3}};
    for (const Bridge &bridge : BRIDGES)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.mode) + ", " + bridge.name);
            Bench b(with({"--no-reset", "--mode", c.mode}, bridge));
            ASSERT_TRUE(b.tty);
            for (int i = 0; i < 2; ++i) {
                b.tty->send(std::string("S"));
                Bytes r = b.tty->read(5, c.bytes == 5 ? 2000 : 300);
                EXPECT_EQ(r.size(), c.bytes) << hex(r);
                if (c.bytes > 0 && !r.empty()) {
                    EXPECT_EQ(r[0], 0x03);
                }
            }
            b.sim.waitForLine("S");
        }
}

TEST(UnoSimModes, ModeCanChangeWhileRunning)
{
    Bench b({"--no-reset"});
    ASSERT_TRUE(b.tty);
    struct Step {
        const char *control, *echo;
        size_t bytes;
    };
    const Step steps[] = {{"mode silent", "# mode silent", 0},
                          {"mode partial", "# mode partial", 3},
                          {"mode late 20", "# mode late 20", 5},
                          {"mode normal", "# mode normal", 5}};
    EXPECT_EQ(b.tty->status().size(), 5u);
    for (const Step &st : steps) {
        SCOPED_TRACE(st.control);
        // The echo has to come before the request, or the board could still answer in the previous
        // mode.
        b.sim.set(st.control, st.echo);
        b.tty->send(std::string("S"));
        EXPECT_EQ(b.tty->read(5, st.bytes == 5 ? 2000 : 300).size(), st.bytes);
    }
}

TEST(UnoSimModes, ALateBoardAnswersWholeButNotEarly)
{
    for (const Bridge &bridge : BRIDGES) {
        SCOPED_TRACE(bridge.name);
        Bench b(with({"--no-reset", "--mode", "late", "--late-ms", "150"}, bridge));
        ASSERT_TRUE(b.tty);
        b.tty->send(std::string("S"));
        EXPECT_TRUE(b.tty->read(1, 100).empty()) << "the late board answered early";
        EXPECT_EQ(b.tty->read(5, 2000).size(), 5u);
    }
}

TEST(UnoSimModes, GarbageFollowsEachReplyUnasked)
{
    for (const Bridge &bridge : BRIDGES) {
        SCOPED_TRACE(bridge.name);
        Bench b(with({"--no-reset", "--mode", "garbage", "--seed", "7"}, bridge));
        ASSERT_TRUE(b.tty);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(hex(b.tty->status()), hex({0x03, 0xff, 0x02, 0x00, 0x00}));
            Bytes noise = b.tty->read(16, 300);
            EXPECT_GE(noise.size(), 1u) << "no line noise after reply " << i;
            EXPECT_LE(noise.size(), 7u) << hex(noise);
        }
    }
}

TEST(UnoSimModes, HangupCutsTheNthReplyAndReopenPlugsInANewTty)
{
    for (const Bridge &bridge : BRIDGES) {
        SCOPED_TRACE(bridge.name);
        Bench b(
            with({"--no-reset", "--mode", "hangup", "--hangup-after", "3", "--reopen"}, bridge));
        ASSERT_TRUE(b.tty);
        std::string first = b.sim.target();
        EXPECT_EQ(b.tty->status().size(), 5u);
        EXPECT_EQ(b.tty->status().size(), 5u);
        // The plug comes out after two bytes of the third reply; bytes the host had not
        // read by then (or a USB chip still held) are lost with the tty, as they are when a
        // USB cable is pulled.
        Bytes cut = b.tty->status();
        EXPECT_LE(cut.size(), 2u) << "the third reply should stop after two bytes: " << hex(cut);
        const Bytes head = {0x03, 0xff};
        EXPECT_EQ(hex(cut),
                  hex(Bytes(head.begin(),
                            head.begin() + static_cast<long>(std::min(cut.size(), head.size())))))
            << "what came of the cut reply should be its first bytes";
        EXPECT_TRUE(b.tty->read(1, 2000).empty());
        EXPECT_TRUE(b.tty->hungUp()) << "the host did not see a hang-up";
        b.sim.waitForLine("hangup");

        // The board comes back under a new name, behind the same link.
        auto end = Clock::now() + HANG;
        while ((b.sim.target().empty() || b.sim.target() == first) && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(b.sim.target().empty()) << "the link was not made again";
        EXPECT_NE(b.sim.target(), first) << "a reopened board should have a new tty";
        b.tty->shut();
        Tty again(b.sim.link());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(hex(again.status()), hex({0x03, 0xff, 0x02, 0x00, 0x00}));
        b.sim.waitForLine("# board on " + b.sim.target() + " (link " + b.sim.link() + ")");
    }
}

TEST(UnoSimModes, HangupOnStandardInputRemovesTheLink)
{
    Bench b({"--no-reset"});
    ASSERT_TRUE(b.tty);
    // This line is answered by a plain "hangup" in the log, without the "# " of other echoes.
    b.sim.control("hangup");
    b.sim.waitForLine("hangup");
    EXPECT_TRUE(b.tty->read(1, 2000).empty());
    EXPECT_TRUE(b.tty->hungUp());
    struct stat st {};
    // lstat() looks at the link itself, so a link left dangling would be found too.
    EXPECT_NE(lstat(b.sim.link().c_str(), &st), 0) << "the link still names a tty that is gone";
    // Plugged in again on request.
    b.sim.control("reopen");
    ASSERT_TRUE(b.sim.ready());
    Tty again(b.sim.link());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.status().size(), 5u);
}

// ---- The line between two opens ----------------------------------------------------------------

TEST(UnoSimLine, BytesTheHostLeftUnreadDoNotGreetTheNextOpen)
{
    Sim sim({"--no-reset", "--timestamps"});
    ASSERT_TRUE(sim.ready());
    for (int i = 0; i < 3; ++i) {
        size_t from = sim.log().size();
        Tty tty(sim.link());
        ASSERT_TRUE(tty.ok());
        tty.send(std::string("S"));
        // Takes one byte of five, which leaves the rest of the reply unread when the tty is
        // closed.
        ASSERT_EQ(tty.read(1, 2000).size(), 1u);
        // Closed with four bytes of the reply still to come; opened again once the
        // board has seen the close (a reopen faster than the simulator wakes up is
        // past what it can tell apart).
        tty.shut();
        sim.waitForLine("close", from);
    }
    Tty tty(sim.link());
    ASSERT_TRUE(tty.ok());
    // Room for the twelve bytes that three rounds could have left behind.
    Bytes stale = tty.read(16, 200);
    EXPECT_TRUE(stale.empty()) << "stale reply bytes from an earlier open: " << hex(stale)
                               << "\nlog:\n"
                               << join(sim.log());
    EXPECT_EQ(tty.status().size(), 5u);
}

// ---- The process ------------------------------------------------------------------------------

TEST(UnoSimProcess, QuitsOnQuitAndOnSignalsAndRemovesItsLink)
{
    struct Case {
        const char *how;
        int signal; // 0: "quit" on standard input
    };
    for (Case c : {Case{"quit", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
        SCOPED_TRACE(c.how);
        Sim sim({});
        ASSERT_TRUE(sim.ready());
        std::string link = sim.link();
        if (c.signal) {
            sim.signal(c.signal);
        } else {
            sim.control("quit");
        }
        // Reaps the process as well, so the destructor does not send it another signal.
        EXPECT_EQ(sim.waitExit(), 0);
        struct stat st {};
        // Checked while `sim` still exists, because its destructor deletes the folder and with it
        // any link left behind.
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the simulator";
    }
}

TEST(UnoSimProcess, HeadlessPrintsOneLineOnStderrAndNothingOnStdout)
{
    Sim sim({});
    ASSERT_TRUE(sim.ready());
    sim.control("quit");
    // Output is read only after the process has ended, when nothing more can be added to it.
    ASSERT_EQ(sim.waitExit(), 0);
    EXPECT_EQ(sim.stdoutText(), "");
    std::string err = sim.stderrText();
    std::string want = "uno-sim: board on /dev/pts/";
    // rfind() with position 0 looks only at the start of the text, so this asks whether stderr
    // begins with `want`.
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
    std::string rest = err.size() > want.size() ? err.substr(want.size()) : "";
    // Finds where the tty's number ends: "7 (link ...)" gives 1. If nothing follows the digits the
    // result is npos, and the check below then compares an empty string and fails.
    size_t digits = rest.find_first_not_of("0123456789");
    EXPECT_GT(digits, 0u) << err;
    EXPECT_EQ(rest.substr(digits == std::string::npos ? rest.size() : digits),
              " (link " + sim.link() + ")\n")
        << "one line naming the tty and the link: " << err;
}

TEST(UnoSimProcess, LogsToStandardOutputWhenAsked)
{
    Sim sim({"--no-reset", "--log", "-"}); // the later --log wins
    ASSERT_TRUE(sim.ready());
    {
        Tty tty(sim.link());
        ASSERT_TRUE(tty.ok());
        ASSERT_EQ(tty.status().size(), 5u);
    }
    // The log goes to standard output here, so waitForLine() cannot be used; the captured output
    // is polled instead.
    auto end = Clock::now() + HANG;
    while (sim.stdoutText().find("close\n") == std::string::npos && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sim.control("quit");
    ASSERT_EQ(sim.waitExit(), 0);
    EXPECT_EQ(sim.stdoutText(), "open\nS\nclose\n");
}

TEST(UnoSimProcess, BadControlLinesAreReportedAndSurvived)
{
    Bench b({"--no-reset"});
    ASSERT_TRUE(b.tty);
    // Covers a missing value, values just outside the range, trailing characters, unknown names,
    // extra words, unprintable bytes and an unknown command.
    const char *bad[] = {"key",        "key 1024",      "key -1",    "key 12x",
                         "status 16",  "button middle", "mode loud", "mode normal 5",
                         "hangup now", "\x01\x02\xff",  "jump"};
    for (const char *line : bad)
        b.sim.control(line);
    b.sim.control(std::string(5000, 'k')); // far longer than any control line
    // Control lines are handled in order, so this echo shows that all the bad ones before it were
    // dealt with and their messages can be looked for.
    b.sim.set("mark still here", "# mark still here");
    EXPECT_EQ(b.tty->status().size(), 5u);
    std::string err = b.sim.stderrText();
    EXPECT_NE(err.find("key needs an A0 reading (0..1023)"), std::string::npos) << err;
    EXPECT_NE(err.find("unknown control \"jump\""), std::string::npos) << err;
    EXPECT_NE(err.find("longer than"), std::string::npos) << err;
    // Standard input ending is no reason to stop.
    b.sim.closeStdin();
    // Answering after the end of its standard input shows that the board still works; exited()
    // below confirms that the process is still there.
    EXPECT_EQ(b.tty->status().size(), 5u);
    EXPECT_FALSE(b.sim.exited());
}

TEST(UnoSimProcess, BadCommandLinesFailWithAMessage)
{
    const std::vector<std::string> cases[] = {
        {"--key", "2000"},   {"--button", "middle"}, {"--mode", "loud"}, {"--analog"},
        {"--status", "x"},   {"--frobnicate"},       {"--no-pace=1"},    {"--usb", "0"},
        {"--usb-latency=x"}, {"--usb=1001"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        Sim sim(args);
        EXPECT_EQ(sim.waitExit(), 2);
        EXPECT_NE(sim.stderrText().find("uno-sim: "), std::string::npos);
    }
}

TEST(UnoSimProcess, RefusesToReplaceAFileWithItsLink)
{
    // mkstemp() fills in the name and creates an ordinary file, which the simulator is then told
    // to use as its link.
    char tmpl[] = "/tmp/uno-sim-file-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    Sim sim({"--link", tmpl}); // the later --link wins
    EXPECT_EQ(sim.waitExit(), 1);
    struct stat st {};
    // lstat() does not follow links, so a link put in the file's place would fail the S_ISREG
    // check below.
    EXPECT_EQ(lstat(tmpl, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the file was replaced";
    // The file lies outside the simulator's own folder, so the destructor of `sim` would not
    // remove it.
    unlink(tmpl);
}

// ---- The line's pace ---------------------------------------------------------------------------

// Bytes the host writes together still cross the 9600-baud wire one after the other: a
// request behind a line command reaches the board 18 byte times (18.75 ms) after the
// write, and its reply is in 5.2 ms later. A board that answered sooner would hide a
// host that does not wait for its command to leave.
TEST(UnoSimPace, BytesWrittenTogetherReachTheBoardAtTheLinesPace)
{
    Bench b({"--no-reset"});
    ASSERT_TRUE(b.tty);
    const std::string line = std::string("T") + "sixteen chars.." + '\0';
    ASSERT_EQ(line.size(), 17u);
    const auto start = Clock::now();
    b.tty->send(line + "S");
    const Bytes reply = b.tty->read(5, 2000);
    const auto took = Clock::now() - start;
    ASSERT_EQ(reply.size(), 5u) << "no whole reply to the request behind the line command";
    EXPECT_GE(took, std::chrono::milliseconds(20))
        << "the reply came " << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
        << " us after the write: the simulated board took 18 bytes written together as if "
           "they had crossed the wire at once";
}

} // namespace

namespace {

// ---- Behind a USB chip --------------------------------------------------------------------------

// Behind the chip the board's bytes reach the tty in packets: at the chip's ticks, or its
// latency time after the first byte, or at once when a full packet (64 bytes) waits; never
// sooner than the board sent them. The checks of time are lower bounds, each long enough
// (a second, or 300 ms) that a chip passing bytes straight on fails it by far; the one
// upper bound (a full packet leaves before the timer) has the whole second of margin.
TEST(UnoSimUsb, TheBoardsBytesReachTheTtyInPacketsAndNeverSooner)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int requests;        // written together
        long long tickNs;    // the reply comes no sooner than the next multiple of this
        long long latencyNs; // ... or than this after the write
        size_t firstPacket;  // bytes of the first read that comes (0: not checked)
    };
    const Case cases[] = {
        {"ticks of a second", {"--usb", "1000"}, 1, 1'000'000'000, 0, 5},
        {"latency timer of 300 ms", {"--usb-latency", "300"}, 1, 0, 300'000'000, 5},
        {"the Uno's 4 ms ticks, still at the line's pace", {"--usb"}, 1, 0, 6'250'000, 0},
        // 20 replies at once (no pace): the first 64 bytes leave full, the other 36 wait
        // for the timer.
        {"a full packet leaves at once", {"--usb-latency", "1000", "--no-pace"}, 20, 0, 0, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(with(c.args, {"", {"--no-reset"}}));
        ASSERT_TRUE(b.tty);
        const long long sent = monotonicNs();
        b.tty->send(std::string(static_cast<size_t>(c.requests), 'S'));
        const size_t want = 5 * static_cast<size_t>(c.requests);
        Bytes first = b.tty->read(c.firstPacket ? c.firstPacket : want, 3000);
        const long long firstAt = monotonicNs();
        if (c.firstPacket == 64) {
            EXPECT_EQ(first.size(), 64u) << "the full packet did not come";
            EXPECT_LT(firstAt - sent, 1'000'000'000)
                << "a full packet waited for the chip's timer instead of leaving at once";
            Bytes rest = b.tty->read(want - 64, 3000);
            EXPECT_EQ(rest.size(), want - 64);
            EXPECT_GE(monotonicNs() - sent, 1'000'000'000)
                << "the bytes behind the full packet came before the latency timer ran out";
            continue;
        }
        EXPECT_EQ(hex(first), hex({0x03, 0xff, 0x02, 0x00, 0x00}));
        if (c.tickNs > 0) {
            EXPECT_GE(firstAt, (sent / c.tickNs + 1) * c.tickNs)
                << "the reply came before the chip's next tick";
        }
        if (c.latencyNs > 0) {
            EXPECT_GE(firstAt - sent, c.latencyNs)
                << "the reply came sooner than the chip's timer (or the line) allows";
        }
    }
}

} // namespace

namespace {

// A reply the USB chip still held when the host closed the tty goes nowhere: a new open
// must not get it when the chip's timer runs out.
TEST(UnoSimUsb, BytesTheChipHeldAtACloseDoNotGreetTheNextOpen)
{
    const std::vector<std::string> chips[] = {{"--usb", "300"}, {"--usb-latency", "300"}};
    for (const auto &chip : chips) {
        SCOPED_TRACE(chip[0]);
        std::vector<std::string> args = {"--no-reset"};
        args.insert(args.end(), chip.begin(), chip.end());
        Sim sim(args);
        ASSERT_TRUE(sim.ready());
        {
            Tty tty(sim.link());
            ASSERT_TRUE(tty.ok());
            sim.waitForLine("open");
            tty.send(std::string("S"));
            sim.waitForLine("S");
            // The whole reply has left the board (6.4 ms) and waits in the chip.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sim.waitForLine("close");
        Tty tty(sim.link());
        ASSERT_TRUE(tty.ok());
        Bytes stale = tty.read(16, 700);
        EXPECT_TRUE(stale.empty())
            << "the chip's packet for the closed open greeted the next: " << hex(stale);
        EXPECT_EQ(tty.status().size(), 5u);
    }
}

} // namespace
