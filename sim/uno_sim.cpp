// uno-sim: an Arduino Uno with the 16x2 LCD keypad shield, on a pseudo-terminal.
//
// One thread, one loop: it sleeps in ppoll() on the pty's master, the inotify watch of
// its slave and standard input, for exactly as long as the board's next event is away
// (board.h), and wakes for nothing else. Signals only set a flag; they are blocked
// except inside ppoll(), so none is lost between a test of the flag and the sleep.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "clock.h"
#include "controls.h"
#include "frame_log.h"
#include "pty.h"
#include "screen.h"
#include "usb_bridge.h"

using namespace unosim;

namespace {

// ---- Command line --------------------------------------------------------------------

const char USAGE[] =
    "Usage: uno-sim [options]\n"
    "Plays an Arduino Uno with the 16x2 LCD keypad shield on a pseudo-terminal.\n"
    "\n"
    "  --link PATH         make PATH a symbolic link to the board's tty (removed on exit)\n"
    "  --log PATH          write the frame log to PATH, a line per event (- : standard output)\n"
    "  --timestamps        start every log line with the monotonic time, \"<s>.<ns> \"\n"
    "  --log-replies       also log each status reply: \"R <key> <analog> <status>\"\n"
    "  --no-pace           no 9600-baud pacing: bytes go as fast as the pty takes them\n"
    "  --usb [MS]          the Uno's USB chip: the board's bytes reach the tty in packets,\n"
    "                      at ticks every MS ms (default 4), or at once when 64 wait\n"
    "  --usb-latency [MS]  a latency-timer chip: a packet leaves MS ms after its first\n"
    "                      byte (default 16), or at once when 64 wait\n"
    "  --key N             A0 reading at start, 0..1023 (default 1023: no button)\n"
    "  --button NAME       or a button held at start: right up down left select none\n"
    "  --analog N          potentiometer (A1) reading at start, 0..1023 (default 512)\n"
    "  --status N          the four status inputs at start, 0..15 (default 0)\n"
    "  --mode MODE         normal | silent | partial | late | garbage | hangup (default normal)\n"
    "  --late-ms N         late: delay of each reply in ms (default 50)\n"
    "  --hangup-after N    hangup: hang up in the middle of reply N (default 20)\n"
    "  --reopen            after a hang-up, plug in again on a new tty after 200 ms\n"
    "  --reset-ms N        bootloader delay after the host opens the tty: bytes arriving\n"
    "                      within N ms are eaten (default 1200; 0: off)\n"
    "  --no-reset          the same as --reset-ms 0\n"
    "  --seed N            seed of the garbage mode's line noise (default: from the clock)\n"
    "  --headless          no live screen even in a terminal; standard input is then read\n"
    "                      as control lines only when it is not a terminal\n"
    "  -h, --help          this text\n"
    "  --version           the version of uno-sim\n"
    "\n"
    "Control lines on standard input (when it is not a terminal): key N, button NAME|0..5,\n"
    "analog N, status N, mode MODE [N], hangup, reopen, mark TEXT, quit.\n"
    "In a terminal: 1-5 press a button, 0 releases, + - move the pot by 16, [ ] by 1,\n"
    "a b c d flip status inputs, m next mode, h hang up, r plug in again, q quit.\n"
    "The manual page uno-sim(1) describes the modes and the frame log.\n";

struct Options {
    std::string link;
    std::string log;
    bool timestamps = false;
    bool reopen = false;
    bool headless = false;
    BoardSettings board;
    BridgeSettings bridge;
    // Set by --seed, so that an explicit seed, even 0, is not replaced by one from the clock.
    bool seeded = false;
};

// Returns 0 to run, 1 when --help or --version was asked, 2 on a bad command line (said
// on stderr).
int parseOptions(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        auto need = [&](std::string &out) {
            if (hasValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                std::fprintf(stderr, "uno-sim: %s needs a value\n", arg.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto number = [&](long lo, long hi, long &out) {
            std::string text;
            if (!need(text))
                return false;
            if (!parseNumber(text, lo, hi, out)) {
                std::fprintf(stderr, "uno-sim: %s needs a whole number in %ld..%ld, not \"%s\"\n",
                             arg.c_str(), lo, hi, text.c_str());
                return false;
            }
            return true;
        };
        auto flag = [&]() {
            if (hasValue) {
                std::fprintf(stderr, "uno-sim: %s takes no value\n", arg.c_str());
                return false;
            }
            return true;
        };
        long n = 0;
        std::string text;

        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 1;
        } else if (arg == "--version") {
            std::fputs("uno-sim " UNO_SIM_VERSION "\n", stdout);
            return 1;
        } else if (arg == "--link") {
            if (!need(o.link))
                return 2;
            if (o.link.empty()) {
                std::fprintf(stderr, "uno-sim: --link needs a path\n");
                return 2;
            }
        } else if (arg == "--log") {
            if (!need(o.log))
                return 2;
            if (o.log.empty()) {
                std::fprintf(stderr, "uno-sim: --log needs a path\n");
                return 2;
            }
        } else if (arg == "--timestamps") {
            if (!flag())
                return 2;
            o.timestamps = true;
        } else if (arg == "--log-replies") {
            if (!flag())
                return 2;
            o.board.logReplies = true;
        } else if (arg == "--no-pace") {
            if (!flag())
                return 2;
            o.board.pace = false;
        } else if (arg == "--usb" || arg == "--usb-latency") {
            // The period is optional: a number as the next argument, or after "=".
            const bool ticks = arg == "--usb";
            long ms = ticks ? 4 : 16;
            if (hasValue || (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9')) {
                if (!number(1, 1000, ms))
                    return 2;
            }
            o.bridge.kind = ticks ? BridgeSettings::TICKS : BridgeSettings::LATENCY;
            o.bridge.period = ms * MILLISECOND;
        } else if (arg == "--key") {
            if (!number(0, 1023, n))
                return 2;
            o.board.key = static_cast<int>(n);
        } else if (arg == "--button") {
            Button b{};
            if (!need(text))
                return 2;
            if (!parseButton(text, b)) {
                std::fprintf(
                    stderr,
                    "uno-sim: --button needs right, up, down, left, select or none, not \"%s\"\n",
                    text.c_str());
                return 2;
            }
            o.board.key = buttonReading(b);
        } else if (arg == "--analog") {
            if (!number(0, 1023, n))
                return 2;
            o.board.analog = static_cast<int>(n);
        } else if (arg == "--status") {
            if (!number(0, 15, n))
                return 2;
            o.board.status = static_cast<int>(n);
        } else if (arg == "--mode") {
            if (!need(text))
                return 2;
            if (!parseMode(text, o.board.mode)) {
                std::fprintf(stderr,
                             "uno-sim: --mode needs normal, silent, partial, late, garbage or "
                             "hangup, not \"%s\"\n",
                             text.c_str());
                return 2;
            }
        } else if (arg == "--late-ms") {
            if (!number(0, 100000, n))
                return 2;
            o.board.lateDelay = n * MILLISECOND;
        } else if (arg == "--hangup-after") {
            if (!number(1, 1000000, n))
                return 2;
            o.board.hangupAfter = n;
        } else if (arg == "--reopen") {
            if (!flag())
                return 2;
            o.reopen = true;
        } else if (arg == "--reset-ms") {
            if (!number(0, 100000, n))
                return 2;
            o.board.resetDelay = n * MILLISECOND;
        } else if (arg == "--no-reset") {
            if (!flag())
                return 2;
            o.board.resetDelay = 0;
        } else if (arg == "--seed") {
            if (!number(0, 4294967295L, n))
                return 2;
            o.board.seed = static_cast<std::uint32_t>(n);
            o.seeded = true;
        } else if (arg == "--headless") {
            if (!flag())
                return 2;
            o.headless = true;
        } else {
            std::fprintf(stderr, "uno-sim: unknown option \"%s\" (see --help)\n", argv[i]);
            return 2;
        }
    }
    if (!o.seeded)
        o.board.seed = static_cast<std::uint32_t>(monotonicNow()) | 1u;
    return 0;
}

// ---- Signals -------------------------------------------------------------------------

volatile sig_atomic_t gStop = 0;
// Set when the window changes size; run() clears it and marks the screen for a redraw.
volatile sig_atomic_t gResized = 0;

// Shared by SIGINT, SIGTERM and SIGHUP. It just sets the flag, so run() leaves its loop in the
// normal way and still restores the terminal and removes the link.
extern "C" void onStop(int)
{
    gStop = 1;
}
extern "C" void onResize(int)
{
    gResized = 1;
}

// Blocks the signals we handle and returns the mask to sleep with, which lets them in.
sigset_t setUpSignals()
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = onResize;
    sigaction(SIGWINCH, &sa, nullptr);
    // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with an error code and
    // does not kill the process.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);

    sigset_t handled, old;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGWINCH);
    sigprocmask(SIG_BLOCK, &handled, &old);
    // Starts from the mask we inherited but removes our four signals, so they get through during
    // the sleep even if the parent process had them blocked.
    sigset_t sleeping = old;
    sigdelset(&sleeping, SIGINT);
    sigdelset(&sleeping, SIGTERM);
    sigdelset(&sleeping, SIGHUP);
    sigdelset(&sleeping, SIGWINCH);
    return sleeping;
}

// ---- The simulator -------------------------------------------------------------------

constexpr Nanos REOPEN_DELAY = 200 * MILLISECOND;
constexpr Nanos DRAW_PERIOD = 100 * MILLISECOND; // the live screen's fastest redraw
// A line of exactly 256 characters is still accepted; the 257th makes readControls() drop the
// whole line.
constexpr size_t MAX_CONTROL_LINE = 256;

class Simulator : private Line {
public:
    explicit Simulator(const Options &o)
        : opt_(o), board_(o.board, log_), bridge_(o.bridge), link_(o.link)
    {
    }

    int run();

private:
    // Line, for the board.
    size_t send(const std::uint8_t *bytes, const Nanos *at, size_t count) override
    {
        return bridge_.active() ? bridge_.take(bytes, at, count) : pty_.write(bytes, count);
    }
    void hangUp() override;

    void step(Nanos now);
    void writeBridge();

    bool plugIn(Nanos now, bool again);
    void follow(Nanos now);
    void applyChanges(Nanos now, const std::vector<Pty::Change> &changes);
    void readHost(Nanos now);
    void drain(Nanos now);
    void readControls(Nanos now);
    void readKeys(Nanos now);
    void apply(Nanos now, const Command &c);
    void notice(const std::string &text);
    void draw(Nanos now);

    Options opt_;
    FrameLog log_;
    Board board_;
    UsbBridge bridge_;
    Pty pty_;
    Pty spare_; // made before a hang-up frees the old tty, so the new one gets a new name
    Link link_;
    // When to plug in again after a hang-up. It is set only with --reopen; NEVER means nothing is
    // planned.
    Nanos reopenAt_ = NEVER;
    // The earliest time the pty asked to be looked at. It is kept from round to round until it
    // passes, so an unrelated wake-up does not push the look further away.
    Nanos nextLook_ = NEVER;
    bool quit_ = false;

    bool interactive_ = false;
    // Whether standard input is polled at all; cleared at the end of control input.
    bool readStdin_ = false;
    std::string pending_;   // a control line not yet ended
    bool skipping_ = false; // dropping the rest of an over-long control line
    Screen screen_;
    std::string message_;
    // The log's serial at the last drawn frame; a different one means new lines to show. It starts
    // at the largest value so that the first comparison is expected to differ.
    unsigned long drawnSerial_ = ~0ul;
    // Something on the screen is out of date. It stays set while draw() waits for DRAW_PERIOD to
    // pass, and run() shortens its sleep for it.
    bool dirty_ = true;
    Nanos lastDraw_ = 0;
};

int Simulator::run()
{
    std::string error;
    if (!opt_.log.empty() && !log_.open(opt_.log, error)) {
        std::fprintf(stderr, "uno-sim: %s\n", error.c_str());
        return 1;
    }
    log_.setTimestamps(opt_.timestamps);

    struct stat st {};
    bool stdinOk = fstat(STDIN_FILENO, &st) == 0;
    bool stdinTty = stdinOk && isatty(STDIN_FILENO);
    interactive_ = !opt_.headless && stdinTty && isatty(STDOUT_FILENO);
    if (interactive_ && opt_.log == "-") {
        std::fprintf(stderr,
                     "uno-sim: --log - would mix with the live screen; use --headless or a file\n");
        return 2;
    }
    readStdin_ = stdinOk && !stdinTty;

    sigset_t sleeping = setUpSignals();

    Nanos now = monotonicNow();

    if (!plugIn(now, false))
        return 1;
    if (interactive_ && !screen_.enter(error)) {
        std::fprintf(stderr, "uno-sim: %s; running without the live screen\n", error.c_str());
        interactive_ = false;
    }
    readStdin_ = readStdin_ || interactive_;

    while (!quit_ && !gStop) {
        now = monotonicNow();
        step(now);
        if (!board_.plugged() && reopenAt_ <= now) {
            reopenAt_ = NEVER;
            plugIn(now, true);
        }
        if (interactive_)
            draw(now);

        Nanos wake = std::min({board_.nextEvent(), bridge_.nextEvent(), reopenAt_});
        pollfd fds[3];
        int n = 0, iMaster = -1, iWatch = -1, iStdin = -1;
        if (pty_.alive()) {
            if (pty_.hostOpen()) {
                short events = 0;
                if (board_.wantsInput() > 0)
                    events |= POLLIN;
                if (bridge_.active() ? bridge_.blocked() : board_.waitingForLine())
                    events |= POLLOUT;
                iMaster = n;
                fds[n++] = {pty_.masterFd(), events, 0};
            }
            nextLook_ = std::min(nextLook_, pty_.nextLook(now));
            wake = std::min(wake, nextLook_);
            if (pty_.watchFd() >= 0) {
                iWatch = n;
                fds[n++] = {pty_.watchFd(), POLLIN, 0};
            }
        }
        if (readStdin_) {
            iStdin = n;
            fds[n++] = {STDIN_FILENO, POLLIN, 0};
        }
        if (interactive_ && dirty_)
            wake = std::min(wake, lastDraw_ + DRAW_PERIOD);

        timespec ts{};
        timespec *timeout = nullptr;
        if (wake != NEVER) {
            Nanos wait = std::max<Nanos>(0, wake - now);
            ts.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(wait % 1'000'000'000);
            timeout = &ts;
        }
        int ready = ppoll(fds, static_cast<nfds_t>(n), timeout, &sleeping);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "uno-sim: poll failed: %s\n", std::strerror(errno));
            break;
        }
        if (gResized) {
            gResized = 0;
            dirty_ = true;
        }
        now = monotonicNow();
        // Whatever fell due while asleep happens before the news that woke us.
        step(now);

        // Opens and closes first: bytes waiting now belong to the latest open (see
        // applyChanges).
        if (ready > 0 && iWatch >= 0 && (fds[iWatch].revents & POLLIN))
            follow(now);
        if (ready > 0 && iMaster >= 0) {
            short rev = fds[iMaster].revents;
            if (rev & POLLOUT) {
                if (bridge_.active()) {
                    writeBridge();
                    step(now);
                } else {
                    board_.lineWritable();
                }
            }
            if ((rev & POLLIN) && pty_.hostOpen())
                readHost(now);
            if (rev & (POLLHUP | POLLERR))
                follow(now);
        }
        if (now >= nextLook_) {
            nextLook_ = NEVER;
            follow(now);
        }
        if (ready > 0 && iStdin >= 0 && (fds[iStdin].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (interactive_) {
                readKeys(now);
            } else {
                readControls(now);
            }
        }
    }

    screen_.leave();
    link_.remove();
    pty_.close();
    spare_.close();
    if (!message_.empty() && interactive_)
        std::fprintf(stderr, "uno-sim: %s\n", message_.c_str());
    return 0;
}

// ---- The tty -------------------------------------------------------------------------

bool Simulator::plugIn(Nanos now, bool again)
{
    std::string error;
    // After a hang-up with --reopen the pair was already made by hangUp(). At the start, or if
    // that attempt failed, a new one is made here.
    if (spare_.alive()) {
        pty_ = std::move(spare_);
    } else if (!pty_.create(error)) {
        std::fprintf(stderr, "uno-sim: %s\n", error.c_str());
        return false;
    }
    // Without its link the tty would be hard to find, so this counts as failure: the new pty is
    // closed and the board is not attached.
    if (link_.wanted() && !link_.point(pty_.slavePath(), error)) {
        std::fprintf(stderr, "uno-sim: %s\n", error.c_str());
        pty_.close();
        return false;
    }
    board_.attach(this);
    std::string where = "board on " + pty_.slavePath();
    if (link_.wanted())
        where += " (link " + link_.path() + ")";
    // Only a later plug-in is logged, because the tty's name changes then and a reader of the log
    // needs the new one.
    if (again)
        log_.line(now, "# " + where);
    // The live screen shows the path itself, so only a short notice is needed; the empty text at
    // the first start clears the message.
    if (interactive_) {
        notice(again ? "plugged in again" : "");
    } else {
        std::fprintf(stderr, "uno-sim: %s\n", where.c_str());
    }
    dirty_ = true;
    return true;
}

// Carries out what fell due by `now`: the board's events, then the packets the USB chip
// sends. A chip that frees room lets a board waiting for it go on at once.
void Simulator::step(Nanos now)
{
    for (int round = 0; round < 4; ++round) {
        board_.run(now);
        if (!bridge_.active())
            return;
        bridge_.run(now);
        writeBridge();
        if (!board_.waitingForLine() || bridge_.room() == 0)
            return;
        board_.lineWritable();
    }
}

// The packets that have left the chip, into the tty as far as it takes them.
void Simulator::writeBridge()
{
    std::uint8_t buf[BRIDGE_ROOM];
    size_t n = bridge_.outgoing(buf, sizeof buf);
    if (n > 0)
        bridge_.sent(pty_.write(buf, n));
}

// The board pulled the plug (its hang-up mode, or a "hangup" control). What the USB chip
// held is lost with it.
void Simulator::hangUp()
{
    bridge_.clear();
    std::string error;
    if (opt_.reopen && !spare_.create(error)) {
        std::fprintf(stderr, "uno-sim: cannot make the next tty: %s\n", error.c_str());
    }
    pty_.close();
    link_.remove();
    if (opt_.reopen)
        reopenAt_ = monotonicNow() + REOPEN_DELAY;
    dirty_ = true;
}

// Reads what the host sent, as much as the board takes now.
void Simulator::readHost(Nanos now)
{
    std::uint8_t buf[256];
    size_t room = std::min(board_.wantsInput(), sizeof buf);
    if (room == 0)
        return;
    long n = pty_.read(buf, room);
    if (n > 0)
        board_.receive(bridge_.fromHost(now), buf, static_cast<size_t>(n));
}

// Takes the bytes the host left before it closed: they were on their way before the
// close. As many as the board's receive buffer holds go on to it; the rest are lost, as
// they are when a real port closes with its output queue full, and the log says so.
void Simulator::drain(Nanos now)
{
    std::uint8_t buf[256];
    unsigned long lost = 0;
    // Goes on reading after the board is full, so that the queue is really empty at the end and
    // the lost bytes can be counted.
    for (;;) {
        long n = pty_.read(buf, sizeof buf);
        if (n <= 0)
            break;
        // The room is asked for in each round because receive() may use it up. With room for 64
        // and 256 bytes read, 64 go to the board and 192 are added to lost.
        size_t take = std::min(board_.wantsInput(), static_cast<size_t>(n));
        board_.receive(now, buf, take);
        lost += static_cast<unsigned long>(n) - take;
    }
    if (lost > 0)
        log_.line(now,
                  "# lost " + std::to_string(lost) + " bytes the host left queued at its close");
}

// The host opened or closed the tty.
void Simulator::follow(Nanos now)
{
    std::vector<Pty::Change> changes;
    pty_.changes(now, changes);
    applyChanges(now, changes);
    // Each close is followed by dropping what the host left unread; a host quick
    // enough may have closed again meanwhile (a few rounds at most).
    auto closed = [&] {
        // Looks at the vector as it is at the moment of the call, so the loop below tests the
        // latest round and not the first.
        return std::find(changes.begin(), changes.end(), Pty::Change::Closed) != changes.end();
    };
    // Ends as soon as a round brings no new close. The limit of 8 keeps a host that opens and
    // closes without pause from holding up the board's timing.
    for (int round = 0; round < 8 && closed(); ++round) {
        changes.clear();
        pty_.dropStaleInput(now, changes);
        applyChanges(now, changes);
    }
}

// Bytes and opens come through different queues, so which open the bytes waiting now
// belong to is not known when the host closed and opened again in one breath. They are
// given to the new open: a host that opens and asks at once is the common case (a
// reconnect), and its first request must not go to the closed one.
void Simulator::applyChanges(Nanos now, const std::vector<Pty::Change> &changes)
{
    // A USB chip's packets for an earlier open go nowhere.
    if (!changes.empty())
        bridge_.clear();
    for (size_t i = 0; i < changes.size(); ++i) {
        if (changes[i] == Pty::Change::Opened) {
            board_.hostOpened(now);
        } else {
            bool reopened = i + 1 < changes.size() && changes[i + 1] == Pty::Change::Opened;
            if (!reopened)
                drain(now);
            board_.hostClosed(now);
            board_.lineWritable(); // what is still queued now goes nowhere
        }
    }
    if (!changes.empty())
        dirty_ = true;
}

// ---- Standard input ------------------------------------------------------------------

void Simulator::readControls(Nanos now)
{
    // One read may hold several lines or a piece of one; pending_ carries an unfinished line over
    // to the next call.
    char buf[512];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // End of input (or /dev/null): the board runs on without controls.
        if (n < 0)
            std::fprintf(stderr, "uno-sim: cannot read standard input: %s\n", std::strerror(errno));
        // At the end of input, poll would report the descriptor as ready for ever, so it has to be
        // taken out of the set.
        readStdin_ = false;
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c != '\n') {
            if (skipping_)
                continue;
            // The text so far is thrown away and skipping_ swallows the rest up to the newline, so
            // the tail of a long line cannot run as a command of its own.
            if (pending_.size() >= MAX_CONTROL_LINE) {
                std::fprintf(stderr, "uno-sim: control line longer than %zu characters ignored\n",
                             MAX_CONTROL_LINE);
                pending_.clear();
                skipping_ = true;
                continue;
            }
            pending_ += c;
            continue;
        }
        if (!skipping_) {
            Command cmd;
            std::string error;
            if (parseCommand(pending_, cmd, error)) {
                apply(now, cmd);
            } else {
                std::fprintf(stderr, "uno-sim: %s\n", error.c_str());
            }
        }
        // The newline ends both states: the next line starts empty and is read again, even after
        // one that was too long.
        pending_.clear();
        skipping_ = false;
    }
}

// Turns each key into the same Command a control line would give and passes it to apply(). A paste
// or fast typing can bring several keys in one read.
void Simulator::readKeys(Nanos now)
{
    char buf[64];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        quit_ = true; // the terminal is gone
        return;
    }
    // The relative keys need the current pot, status and mode. The view is taken again after each
    // command, so "++" in one read moves the pot by 32 and not by 16.
    BoardView v = board_.view(now);
    for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        Command cmd;
        if (c == 0x1b) {
            // An escape sequence (an arrow key, say): skip it whole.
            if (i + 1 < n && (buf[i + 1] == '[' || buf[i + 1] == 'O')) {
                // For ESC [ A, i moves to the 'A', which is a final byte (0x40..0x7e), so the
                // inner loop stops there and the outer one steps past it. Otherwise the letters of
                // an arrow key could act as commands. A lone ESC is ignored.
                i += 2;
                while (i < n && !(buf[i] >= 0x40 && buf[i] <= 0x7e))
                    ++i;
            }
            continue;
        }
        if (c >= '0' && c <= '5') {
            parseButton(std::string_view(&c, 1), cmd.button);
            cmd.kind = Command::Kind::Button;
        } else if (c == '+' || c == '=' || c == '-' || c == '[' || c == ']') {
            int step = (c == '+' || c == '=') ? 16 : c == '-' ? -16 : c == ']' ? 1 : -1;
            cmd.kind = Command::Kind::Analog;
            // Stops at the ends of the range: from 1020, + would give 1036 and is held at 1023;
            // from 10, - would give -6 and is held at 0.
            cmd.value = std::clamp(v.analog + step, 0, 1023);
        } else if (c >= 'a' && c <= 'd') {
            cmd.kind = Command::Kind::Status;
            // Flips one bit and keeps the others: c is bit 2, so status 5 becomes 1 and status 1
            // becomes 5.
            cmd.value = v.status ^ (1 << (c - 'a'));
        } else if (c == 'm') {
            cmd.kind = Command::Kind::Mode;
            cmd.mode = nextMode(v.mode);
            cmd.value = -1;
        } else if (c == 'h') {
            cmd.kind = Command::Kind::Hangup;
        } else if (c == 'r') {
            cmd.kind = Command::Kind::Reopen;
        } else if (c == 'q' || c == 'Q') {
            cmd.kind = Command::Kind::Quit;
        } else {
            notice("unknown key (see the list below)");
            // Skips apply(), as cmd holds no command for this key.
            continue;
        }
        apply(now, cmd);
        v = board_.view(now);
    }
    dirty_ = true;
}

// The single place where a command takes effect, whether it came from a key or a control line.
// Ranges are not checked here; the value is used as the parser or readKeys() set it.
void Simulator::apply(Nanos now, const Command &c)
{
    switch (c.kind) {
    case Command::Kind::Nothing:
        break;
    case Command::Kind::Key:
        board_.setKey(now, static_cast<int>(c.value));
        break;
    case Command::Kind::Button:
        // Sets the same A0 reading as Key does, so a later key or button command replaces it.
        board_.setKey(now, buttonReading(c.button));
        break;
    case Command::Kind::Analog:
        board_.setAnalog(now, static_cast<int>(c.value));
        break;
    case Command::Kind::Status:
        board_.setStatus(now, static_cast<int>(c.value));
        break;
    case Command::Kind::Mode:
        board_.setMode(now, c.mode, c.value);
        break;
    case Command::Kind::Hangup:
        if (board_.plugged()) {
            board_.hangUpNow(now);
        } else {
            notice("hangup: the board is already unplugged");
        }
        break;
    case Command::Kind::Reopen:
        if (board_.plugged()) {
            notice("reopen: the board is plugged in");
        } else {
            // Plugging in by hand takes the place of the planned reopen, so if it fails there is
            // no automatic second attempt.
            reopenAt_ = NEVER;
            plugIn(now, true);
        }
        break;
    case Command::Kind::Mark:
        log_.line(now, "# mark " + c.text);
        break;
    case Command::Kind::Quit:
        // Only sets the flag: keys or lines that came in the same read are still applied before
        // run() tests it.
        quit_ = true;
        break;
    }
    dirty_ = true;
}

// Tells the user something: on the live screen as the message line, which stays until the next
// notice, otherwise on stderr. An empty text clears the line on the screen and prints nothing
// elsewhere.
void Simulator::notice(const std::string &text)
{
    if (interactive_) {
        message_ = text;
        dirty_ = true;
    } else if (!text.empty()) {
        std::fprintf(stderr, "uno-sim: %s\n", text.c_str());
    }
}

// ---- The live screen -----------------------------------------------------------------

void Simulator::draw(Nanos now)
{
    // Called in every round but draws only when something changed and DRAW_PERIOD has passed. When
    // it is too early, dirty_ stays set, and run() wakes in time for the next attempt.
    BoardView v = board_.view(now);
    // New log lines do not set dirty_ themselves; the serial shows them. While the board is
    // resetting, each call counts as a change.
    if (log_.serial() != drawnSerial_ || v.resetting)
        dirty_ = true;
    if (!dirty_ || now < lastDraw_ + DRAW_PERIOD)
        return;
    ScreenInfo info;
    info.tty = pty_.alive() ? pty_.slavePath() : "";
    info.link = link_.path();
    info.pace = opt_.board.pace;
    info.message = message_;
    screen_.draw(v, log_, info);
    drawnSerial_ = log_.serial();
    dirty_ = false;
    lastDraw_ = now;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    int parsed = parseOptions(argc, argv, options);
    if (parsed == 1) {
        // The text asked for must have reached standard output (not a full disk or a
        // closed pipe) for the run to count as done.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "uno-sim: cannot write to standard output: %s\n",
                         std::strerror(errno));
            return 1;
        }
        return 0;
    }
    if (parsed != 0)
        return 2;
    Simulator sim(options);
    return sim.run();
}
