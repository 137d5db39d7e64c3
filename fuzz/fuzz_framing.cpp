// The device link's framing against a board whose answers come from the input.
//
// One pseudo-terminal for the whole run: the link opens its slave as COM5, the
// poller runs on its own thread, commands go out through UnoWrite from a writer
// thread (the panel's main thread), and this thread plays the board on the master.
//
// Each input is a script. Its first five bytes are the board's good reply. Then, for
// up to eight status requests, the board answers with 0 to 12 bytes of the input,
// possibly in two pieces, late, with stray bytes behind, and a command may be
// written meanwhile. Then the board answers every request with the good reply, once
// and exactly, and nothing else.
//
// The script's bytes, in order: the good reply (5 bytes); then for each request a
// byte `how`, its bits 0-3 the answer's length (mod 13), and what its other bits ask
// for: 0x10 the answer in two pieces (a byte: the cut, mod length + 1, and in bits 4-7
// the pause between them, mod 9 ms); 0x80 a late answer (a byte: the pause, mod 9 ms);
// the answer's bytes; 0x20 a command (a byte: bits 0-1 A, B, T or U, bits 2-3 whether
// it goes before, inside or after the answer or after the stray bytes, bits 4-7 a
// line's text length less one; then the value or the text); 0x40 stray bytes after
// the answer (a byte: their count less one, mod 6, and in bits 3-7 the pause before
// them, mod 9 ms; then the bytes). Answers under five bytes cost a read time-out
// each, so an input has at most two; later ones get five bytes more.
//
// What must hold (a violation aborts, so libFuzzer keeps the input):
//  - the board receives only status requests and the commands written, in order,
//    each whole and with nothing inside it;
//  - no command is written while the poller reads a status reply;
//  - every UnoWrite returns within a second, and the poller keeps asking;
//  - once the board answers cleanly, the record holds the good reply within
//    RESYNC_LIMIT requests.
// Readings the board never sent as a whole reply, seen while it misbehaved, are
// counted, not failed; the counts are printed when the run ends.
//
// The link reports line faults on standard error; those lines are dropped unless
// QUOREL_FUZZ_VERBOSE=1.
#include "Uno.h"
#include "serial.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int EXCHANGES = 8;     // misbehaving answers per input at most
constexpr int SHORT_ANSWERS = 2; // of them, answers under five bytes (each costs a read time-out)
constexpr int MAX_REPLY = 12;    // bytes in one answer
constexpr int MAX_DELAY_MS = 8;  // a pause inside or before an answer
constexpr int RESYNC_LIMIT = 40; // clean requests until the record must be right
constexpr auto REQUEST_WAIT = std::chrono::seconds(2); // the poller asks again well within this
constexpr auto WRITE_LIMIT = std::chrono::seconds(1);  // an UnoWrite returns within this

FILE *report = nullptr; // the real standard error
bool verbose = false;   // QUOREL_FUZZ_VERBOSE=1

[[noreturn]] void Fail(const char *what, const std::string &detail = std::string())
{
    std::fprintf(report, "fuzz_framing: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::fflush(report);
    std::abort();
}

std::string Hex(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

struct Readings {
    uint32_t key, analog;
    unsigned status;
    bool operator==(const Readings &) const = default;
};

Readings Decode(const std::string &reply)
{
    auto b = [&](int i) { return static_cast<unsigned char>(reply[size_t(i)]); };
    return {UnoDecodeReading(b(0), b(1)), UnoDecodeReading(b(2), b(3)), b(4)};
}

std::string Describe(const Readings &r)
{
    char buf[80];
    std::snprintf(buf, sizeof buf, "{key %u, analog %u, status %u}", r.key, r.analog, r.status);
    return buf;
}

UnoDevice dev{};
std::thread poller;

Readings Now()
{
    return {dev.keyReading.load(), dev.analogReading.load(), dev.statusBits.load()};
}

// ---- The link at its port ---------------------------------------------------------
//
// The fuzzer is linked with --wrap for two of the serial calls the link makes (see
// CMakeLists.txt): a command write (ComWrt, only UnoWrite calls it) must never come
// while the poller reads a status reply (ComRd, only the poller calls it).
std::atomic<int> readingReply{0};

} // namespace

extern "C" int __real_ComRd(int port, char *buffer, int count);
extern "C" int __real_ComWrt(int port, const char *buffer, int count);

extern "C" int __wrap_ComRd(int port, char *buffer, int count)
{
    readingReply.store(1);
    const int rc = __real_ComRd(port, buffer, count);
    readingReply.store(0);
    return rc;
}

extern "C" int __wrap_ComWrt(int port, const char *buffer, int count)
{
    if (readingReply.load() != 0)
        Fail("a command was written while the poller read a status reply",
             Hex(std::string(buffer, size_t(count > 0 ? count : 0))));
    return __real_ComWrt(port, buffer, count);
}

namespace {

// ---- The board's end of the line ----------------------------------------------------

int master = -1;
std::string slaveName;

void OpenPty()
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {0};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        std::perror("fuzz_framing: pseudo-terminal");
        std::abort();
    }
    slaveName = name;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

// What the board has received: status requests and the commands written, in order.
// Commands are queued here before UnoWrite is called; their bytes must come whole,
// in that order, with no status request inside.
std::deque<std::string> expected; // board thread only
std::string inCommand;            // the bytes of the command being received
size_t inCommandAt = 0;
std::string received; // the last bytes received, for the report
long requests = 0;    // status requests received

void Send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd pfd{master, POLLOUT, 0};
            poll(&pfd, 1, 10);
        } else if (n < 0 && errno != EINTR) {
            Fail("cannot write to the pseudo-terminal", std::strerror(errno));
        }
    }
}

void Take(unsigned char c)
{
    received += char(c);
    if (received.size() > 64)
        received.erase(0, received.size() - 64);
    if (!inCommand.empty()) {
        if (c != static_cast<unsigned char>(inCommand[inCommandAt]))
            Fail(c == UNO_CMD_STATUS ? "a status request inside a command"
                                     : "a command came garbled",
                 "expected " + Hex(inCommand) + ", received ... " + Hex(received));
        if (++inCommandAt == inCommand.size()) {
            inCommand.clear();
            inCommandAt = 0;
        }
        return;
    }
    if (c == UNO_CMD_STATUS) {
        ++requests;
        return;
    }
    if (expected.empty())
        Fail("the board received a byte nobody sent", "received ... " + Hex(received));
    if (c != static_cast<unsigned char>(expected.front()[0]))
        Fail("a command came out of order or a byte nobody sent",
             "expected " + Hex(expected.front()) + ", received ... " + Hex(received));
    inCommand = expected.front();
    expected.pop_front();
    inCommandAt = 1;
    if (inCommandAt == inCommand.size())
        inCommand.clear();
}

std::string unread; // received from the master, not yet taken

// Reads what the host has sent, waiting at most `ms` for something to come.
void Pump(int ms)
{
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0)
        return;
    char buf[256];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        unread.append(buf, size_t(n));
}

// Takes what the host sent until a status request is complete; false if none came
// within REQUEST_WAIT.
bool WaitRequest()
{
    const auto end = Clock::now() + REQUEST_WAIT;
    for (;;) {
        while (!unread.empty()) {
            const unsigned char c = static_cast<unsigned char>(unread[0]);
            unread.erase(0, 1);
            const long before = requests;
            Take(c);
            if (requests != before)
                return true;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        Pump(int(left));
    }
}

// Takes what has come so far without waiting (between inputs).
void TakeWaiting()
{
    Pump(0);
    while (!unread.empty()) {
        const unsigned char c = static_cast<unsigned char>(unread[0]);
        if (c == UNO_CMD_STATUS && inCommand.empty())
            return; // a request waiting for its answer: the next exchange's
        unread.erase(0, 1);
        Take(c);
    }
}

void Pause(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(milliseconds(ms));
}

// ---- The panel's end: a writer thread ---------------------------------------------

std::mutex writerLock;
std::condition_variable writerWake;
std::string writerCommand; // the command to write, or empty
bool writerBusy = false;
bool writerStop = false;
std::thread writer;

void WriterRun()
{
    std::unique_lock<std::mutex> hold(writerLock);
    for (;;) {
        writerWake.wait(hold, [] { return writerStop || !writerCommand.empty(); });
        if (writerStop)
            return;
        const std::string cmd = writerCommand;
        hold.unlock();
        const auto start = Clock::now();
        const int rc = UnoWrite(&dev, cmd.data(), int(cmd.size()));
        const auto took = Clock::now() - start;
        if (rc != 0)
            Fail("UnoWrite did not return 0");
        if (took > WRITE_LIMIT)
            Fail("UnoWrite took longer than a second",
                 std::to_string(std::chrono::duration_cast<milliseconds>(took).count()) +
                     " ms for " + Hex(cmd));
        hold.lock();
        writerCommand.clear();
        writerBusy = false;
        writerWake.notify_all();
    }
}

// Hands a command to the writer; false (and nothing sent) while it still writes the last.
bool StartWrite(const std::string &cmd)
{
    std::lock_guard<std::mutex> hold(writerLock);
    if (writerBusy)
        return false;
    expected.push_back(cmd);
    writerCommand = cmd;
    writerBusy = true;
    writerWake.notify_all();
    return true;
}

// Waits for the writer while answering nothing: a write waits at most for one
// transaction with a silent board.
void WaitWriter()
{
    std::unique_lock<std::mutex> hold(writerLock);
    if (!writerWake.wait_for(hold, WRITE_LIMIT * 2, [] { return !writerBusy; }))
        Fail("UnoWrite did not return", Hex(writerCommand));
}

// ---- The script ---------------------------------------------------------------------

struct Script {
    const uint8_t *p;
    size_t n;
    bool Empty() const { return n == 0; }
    uint8_t Byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    std::string Bytes(size_t count)
    {
        std::string s;
        while (count-- > 0 && n > 0)
            s += char(Byte());
        return s;
    }
};

std::string Command(Script &s, uint8_t how)
{
    static const char letters[] = {UNO_CMD_PWM, UNO_CMD_OUTPUTS, UNO_CMD_TOP, UNO_CMD_BOTTOM};
    const char letter = letters[how & 3];
    if (letter == UNO_CMD_PWM || letter == UNO_CMD_OUTPUTS)
        return std::string{letter, char(s.Byte())};
    std::string text = s.Bytes(size_t(how >> 4) + 1);
    char out[UNO_LINE_CMD_LEN];
    UnoBuildLineCommand(letter, text.c_str(), out);
    return std::string(out, UNO_LINE_CMD_LEN);
}

// Figures for the summary at the end of the run. What the record held while the
// board misbehaved falls in one of three kinds: five bytes that were all the board sent
// for one request (or what the record held before), the first five bytes of more sent
// for one request (a reply with bytes behind it), or anything else (five bytes that
// straddle requests or start inside what was sent for one).
enum Kind { WHOLE, HEAD, MISFRAMED, KINDS };
long inputsRun = 0;
long inputsWith[KINDS] = {};
long looks[KINDS] = {};
long cleanRequestsMost = 0;
Readings before{};

bool Allowed(const Readings &r, const std::vector<Readings> &sent)
{
    for (const Readings &s : sent)
        if (r == s)
            return true;
    return false;
}

void Summary()
{
    // The poller is stopped as Quit does, before the link's statics go away.
    if (poller.joinable()) {
        UnoStopStreaming(&dev);
        UnoSetQuit(&dev);
        poller.join();
    }
    {
        std::lock_guard<std::mutex> hold(writerLock);
        writerStop = true;
        writerWake.notify_all();
    }
    if (writer.joinable())
        writer.join();
    CloseCom(dev.port.load());
    const long all = looks[WHOLE] + looks[HEAD] + looks[MISFRAMED];
    std::fprintf(
        report,
        "fuzz_framing: %ld inputs. While the board misbehaved, the record held readings that were "
        "not all the board sent for one request in %ld inputs (%ld of %ld looks at it): in %ld of "
        "them only the first five of more bytes sent for one request (%ld looks), in %ld five "
        "bytes across requests or from inside what was sent for one (%ld looks). Most clean "
        "requests before the record was right: %ld.\n",
        inputsRun, inputsWith[HEAD] + inputsWith[MISFRAMED], looks[HEAD] + looks[MISFRAMED], all,
        inputsWith[HEAD], looks[HEAD], inputsWith[MISFRAMED], looks[MISFRAMED], cleanRequestsMost);
    std::fflush(report);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    report = stderr;
    setvbuf(stdout, nullptr, _IOLBF, 0); // the link's log lines, as the program prints them
    const char *v = std::getenv("QUOREL_FUZZ_VERBOSE");
    verbose = v != nullptr && std::strcmp(v, "1") == 0;
    if (!verbose) {
        // The link's own lines about line faults: one per fault, thousands in a run.
        // libFuzzer and the sanitizers keep the real standard error.
        FILE *quiet = std::fopen("/dev/null", "w");
        if (quiet != nullptr)
            stderr = quiet;
    }
    OpenPty();
    setenv("QUOREL_COM5", slaveName.c_str(), 1);
    dev.port = 5;
    dev.quit = 0;
    dev.streaming = 0;
    poller = std::thread([] { SerialReadFunction(&dev); });
    writer = std::thread(WriterRun);

    // Connect, answering the first request, as the board does after its reset.
    const std::string first = {0, 0, 0, 0, 0};
    std::atomic<int> connected{-1};
    std::thread connecting([&] {
        int rc = UnoConnect(&dev);
        if (rc == 0)
            UnoAwaitFirstReply(&dev);
        connected = rc;
    });
    while (connected.load() < 0) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 10) > 0) {
            char c;
            if (read(master, &c, 1) == 1 && c == UNO_CMD_STATUS)
                Send(first);
        }
    }
    connecting.join();
    if (connected.load() != 0)
        Fail("UnoConnect could not open the pseudo-terminal", slaveName);
    before = Decode(first);
    std::atexit(Summary);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Script s{data, size};
    ++inputsRun;
    TakeWaiting();

    std::string good = s.Bytes(UNO_REPLY_LEN);
    good.resize(UNO_REPLY_LEN, '\0');
    std::vector<Readings> sent = {
        before};                 // the record held it, or five bytes were all sent for a request
    std::vector<Readings> heads; // the first five of more bytes sent for a request
    bool seen[KINDS] = {};
    std::string log; // what the board did, for QUOREL_FUZZ_VERBOSE
    auto look = [&] {
        const Readings r = Now();
        const Kind kind = Allowed(r, sent) ? WHOLE : Allowed(r, heads) ? HEAD : MISFRAMED;
        ++looks[kind];
        seen[kind] = true;
        if (verbose && kind != WHOLE)
            std::fprintf(report, "fuzz_framing: the record holds %s, %s; the board sent: %s\n",
                         Describe(r).c_str(),
                         kind == HEAD
                             ? "the first five of more bytes sent for a request"
                             : "five bytes across requests or from inside what was sent for one",
                         log.c_str());
    };

    // The board misbehaves.
    int shortAnswers = 0;
    for (int i = 0; i < EXCHANGES && !s.Empty(); ++i) {
        const uint8_t how = s.Byte();
        size_t len = size_t((how & 0x0F) % (MAX_REPLY + 1));
        const bool split = how & 0x10;
        const bool command = how & 0x20;
        const bool stray = how & 0x40;
        const bool late = how & 0x80;
        if (len < UNO_REPLY_LEN && ++shortAnswers > SHORT_ANSWERS)
            len += UNO_REPLY_LEN;
        const uint8_t splitHow = split ? s.Byte() : 0;
        const int lateMs = late ? s.Byte() % (MAX_DELAY_MS + 1) : 0;
        const std::string answer = s.Bytes(len);
        const uint8_t commandHow = command ? s.Byte() : 0;
        const std::string cmd = command ? Command(s, commandHow) : std::string();
        const uint8_t strayHow = stray ? s.Byte() : 0;
        const std::string strayBytes = stray ? s.Bytes(1 + strayHow % 6) : std::string();
        // Stray bytes that follow an answer at once make a longer answer; the link cannot
        // tell them apart, so "whole" is about all the bytes sent for one request.
        const std::string all = answer + strayBytes;
        if (all.size() == UNO_REPLY_LEN)
            sent.push_back(Decode(all));
        else if (all.size() > UNO_REPLY_LEN)
            heads.push_back(Decode(all));

        if (!WaitRequest())
            Fail("the poller stopped sending status requests");
        look();
        if (verbose) {
            log += "| S: ";
            if (lateMs > 0)
                log += "(" + std::to_string(lateMs) + " ms) ";
            const size_t at = split ? splitHow % (answer.size() + 1) : answer.size();
            log += Hex(answer.substr(0, at));
            if (at < answer.size())
                log += " (" + std::to_string((splitHow >> 4) % (MAX_DELAY_MS + 1)) + " ms) " +
                       Hex(answer.substr(at));
            if (stray)
                log += " (" + std::to_string((strayHow >> 3) % (MAX_DELAY_MS + 1)) + " ms) stray " +
                       Hex(strayBytes);
            if (command)
                log += " cmd " + Hex(cmd.substr(0, 2)) + (cmd.size() > 2 ? ".." : "");
            log += " ";
        }
        // The command goes out before, inside or after the answer.
        const int when = (commandHow >> 2) & 3;
        if (command && when == 0)
            StartWrite(cmd);
        Pause(lateMs);
        const size_t cut = split ? splitHow % (answer.size() + 1) : answer.size();
        Send(answer.substr(0, cut));
        if (command && when == 1)
            StartWrite(cmd);
        if (cut < answer.size()) {
            Pause((splitHow >> 4) % (MAX_DELAY_MS + 1));
            Send(answer.substr(cut));
        }
        if (command && when == 2)
            StartWrite(cmd);
        if (stray) {
            Pause((strayHow >> 3) % (MAX_DELAY_MS + 1));
            Send(strayBytes);
        }
        if (command && when == 3)
            StartWrite(cmd);
    }
    WaitWriter();

    // The board answers cleanly, with a reply the record does not hold yet.
    Readings want = Decode(good);
    if (want == Now()) {
        good[4] = char(good[4] ^ 0x80);
        want = Decode(good);
    }
    for (int n = 0;; ++n) {
        if (!WaitRequest())
            Fail("the poller stopped sending status requests");
        if (n == 0)
            look(); // the last misbehaving answer's outcome
        if (n > 0 && Now() == want) {
            cleanRequestsMost = std::max<long>(cleanRequestsMost, n);
            break;
        }
        if (n == RESYNC_LIMIT)
            Fail("the record did not take the board's clean replies",
                 "after " + std::to_string(RESYNC_LIMIT) + " requests answered with " + Hex(good) +
                     " it holds " + Describe(Now()) + ", not " + Describe(want));
        Send(good);
    }
    Send(good); // the request just taken; after it the board says nothing
    if (!inCommand.empty() || !expected.empty())
        Fail("a command never reached the board whole",
             Hex(inCommand.empty() ? expected.front() : inCommand));
    if (seen[HEAD] || seen[MISFRAMED])
        ++inputsWith[seen[MISFRAMED] ? MISFRAMED : HEAD];
    before = want;
    return 0;
}
