/* uno-avr: the board's real firmware on a simulated Uno (ATmega328P with the Uno's
 * bootloader), on a pseudo-terminal.
 *
 * One thread, one loop. Each pass runs the MCU up to the cycle that the wall clock says
 * it should have reached (16 MHz, anchored at the last reset), hands it the
 * bytes the host sent, writes what its UART sent back, reports changes on the board,
 * and then waits in poll() for the host, for standard input, or for the next slice.
 * The firmware idles between bytes, so most of the simulated time is skipped at once.
 *
 * A client opening the tty resets the MCU, as a real Uno's DTR line does; the bootloader
 * then waits for an upload (avrdude's STK500 sync) before it starts the program: see
 * README.md. */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <sim_avr.h>
}

#include "board.h"
#include "event_log.h"
#include "pty_line.h"
#include "usb_bridge.h"

#ifndef UNO_AVR_DEFAULT_FIRMWARE
#define UNO_AVR_DEFAULT_FIRMWARE ""
#endif
#ifndef UNO_AVR_DEFAULT_BOOTLOADER
#define UNO_AVR_DEFAULT_BOOTLOADER ""
#endif

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

/* ---- Settings --------------------------------------------------------------------- */

struct Options {
    std::string firmware = UNO_AVR_DEFAULT_FIRMWARE;
    std::string bootloader = UNO_AVR_DEFAULT_BOOTLOADER;
    std::string flashFile;
    std::string link;
    std::string log;
    bool timestamps = false;
    bool verbose = false;
    bool resetOnOpen = true;
    int resetMs = -1;              /* the bootloader's own wait */
    unosim::BridgeSettings bridge; /* the USB chip between the UART and the tty, if any */
};

/* Poll periods: with a client the host's bytes are picked up within a millisecond; with
 * none, the loop only looks for an open now and then (POLLHUP cannot be waited on). */
constexpr auto SLICE_OPEN = 1ms;
constexpr auto SLICE_CLOSED = 5ms;
/* From the host's byte until the firmware's answer is out, shorter slices: the answer
 * (a status reply begins about 0.3 ms of the firmware's time after the request is in)
 * is then sent within a fifth of a millisecond of when its frame ends, not a slice. */
constexpr auto SLICE_ANSWERING = std::chrono::microseconds(200);
constexpr auto ANSWER_TIME = 3ms;
/* Behind the wall clock by more than this after a pass's catching up, the simulation
 * gives up the arrears. */
constexpr auto MAX_LAG = 100ms;
/* The most of the wall clock one pass spends catching up when it comes late. */
constexpr auto CATCH_UP_BUDGET = 50ms;
/* An LCD row is reported once nothing has been written to it for this long. */
constexpr uint64_t LCD_SETTLE_CYCLES = Board::FREQUENCY / 500; /* 2 ms */
/* Bytes taken from the tty at a time: about what a real UART line holds in flight. */
constexpr size_t INPUT_WINDOW = 64;

/* The shield's button ladder: A0 is pulled up by 2 kOhm and each button grounds it
 * through a longer chain (0, 330, 950, 1950, 5250 Ohm), so the readings are
 * 1023 * R / (R + 2000), truncated as the ADC does. */
struct ButtonReading {
    const char *name;
    uint16_t reading;
};
constexpr ButtonReading BUTTONS[] = {
    {"right", 0}, {"up", 144}, {"down", 329}, {"left", 505}, {"select", 740}, {"none", 1023},
};

/* Set by a "quit" line or a signal; read by the loop. */
bool gQuit = false;
bool gVerbose = false;

void simavrLogger(avr_t *, const int level, const char *format, va_list ap)
{
    if (level <= LOG_ERROR || (gVerbose && level <= LOG_WARNING)) {
        std::fputs("uno-avr: simavr: ", stderr);
        std::vfprintf(stderr, format, ap);
    }
}

void usage(FILE *to)
{
    std::fputs("Usage: uno-avr [options]\n"
               "Runs the board firmware on a simulated ATmega328P (16 MHz, simavr) with the LCD\n"
               "keypad shield, behind a pseudo-terminal.\n"
               "\n"
               "  --firmware FILE  the board program, an ELF or Intel HEX file (default: the\n"
               "                   one this build made)\n"
               "  --bootloader FILE  the bootloader at 0x7E00, HEX or ELF (default: the\n"
               "                   Uno's optiboot this build made)\n"
               "  --flash-file PATH  keep the flash in PATH: loaded at start if it is there\n"
               "                   (then --firmware and --bootloader are not read), written\n"
               "                   whenever the bootloader writes a page\n"
               "  --link PATH      make PATH a symbolic link to the board's tty (removed on exit)\n"
               "  --log PATH       write every log line to PATH (- : standard output)\n"
               "  --timestamps     start every log line with the monotonic time, \"<s>.<ns> \"\n"
               "  --reset-ms N     the longest the bootloader waits after the reset that\n"
               "                   opening the tty causes: if no upload has begun N ms after\n"
               "                   it, the program starts (default: the bootloader's own\n"
               "                   wait, about 1 s; 0: the program starts at once)\n"
               "  --no-reset       opening the tty does not reset the board (auto-reset cut)\n"
               "  --usb [MS]       the Uno's USB chip: the board's bytes reach the tty in\n"
               "                   packets at ticks every MS ms (default 4), or when 64 wait\n"
               "  --usb-latency [MS]  a latency-timer chip: a packet leaves MS ms after its\n"
               "                   first byte (default 16), or when 64 wait\n"
               "  --verbose        simavr's warnings and chatter on standard error\n"
               "  --help           this text\n"
               "\n"
               "Control lines on standard input: reset (the reset button), key N (A0,\n"
               "0..1023), button right|up|down|\n"
               "left|select|none, analog N (A1, 0..1023), status N (A2..A5, 0..15), quit.\n"
               "See sim/avr/README.md for the log format.\n",
               to);
}

bool parseNumber(const std::string &text, long low, long high, long *value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

bool parseOptions(int argc, char **argv, Options *options)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "uno-avr: %s needs a value\n", arg.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        if (arg == "--firmware") {
            if (!value(&options->firmware))
                return false;
        } else if (arg == "--bootloader") {
            if (!value(&options->bootloader))
                return false;
        } else if (arg == "--flash-file") {
            if (!value(&options->flashFile))
                return false;
        } else if (arg == "--link") {
            if (!value(&options->link))
                return false;
        } else if (arg == "--log") {
            if (!value(&options->log))
                return false;
        } else if (arg == "--reset-ms") {
            std::string text;
            long ms = 0;
            if (!value(&text) || !parseNumber(text, 0, 60000, &ms)) {
                std::fprintf(stderr, "uno-avr: --reset-ms takes 0 to 60000\n");
                return false;
            }
            options->resetMs = static_cast<int>(ms);
        } else if (arg == "--no-reset") {
            options->resetOnOpen = false;
        } else if (arg == "--usb" || arg == "--usb-latency") {
            /* The period is optional: a number as the next argument. */
            const bool ticks = arg == "--usb";
            long ms = ticks ? 4 : 16;
            if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9' &&
                !parseNumber(argv[++i], 1, 1000, &ms)) {
                std::fprintf(stderr, "uno-avr: %s takes 1 to 1000 (ms)\n", arg.c_str());
                return false;
            }
            options->bridge.kind =
                ticks ? unosim::BridgeSettings::TICKS : unosim::BridgeSettings::LATENCY;
            options->bridge.period = ms * unosim::MILLISECOND;
        } else if (arg == "--timestamps") {
            options->timestamps = true;
        } else if (arg == "--verbose") {
            options->verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "uno-avr: unknown option %s\n", arg.c_str());
            usage(stderr);
            return false;
        }
    }
    if (options->firmware.empty()) {
        std::fprintf(stderr, "uno-avr: no firmware: give --firmware FILE\n");
        return false;
    }
    if (options->bootloader.empty()) {
        std::fprintf(stderr, "uno-avr: no bootloader: give --bootloader FILE\n");
        return false;
    }
    return true;
}

/* simavr and its parts print to stdout. The program's own lines get a private copy of
 * the real standard output, and descriptor 1 goes to /dev/null (or, with --verbose,
 * to standard error). */
FILE *takeStandardOutput(bool verbose)
{
    std::fflush(stdout);
    int own = dup(STDOUT_FILENO);
    if (own < 0)
        return nullptr;
    int sink = verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
    if (sink >= 0) {
        dup2(sink, STDOUT_FILENO);
        close(sink);
    }
    FILE *out = fdopen(own, "w");
    if (out)
        setvbuf(out, nullptr, _IOLBF, 0);
    return out;
}

/* ---- Standard input ------------------------------------------------------------- */

class Commands {
public:
    Commands(Board *board, EventLog *log, std::function<void()> pressReset)
        : board_(board), log_(log), pressReset_(std::move(pressReset))
    {
    }

    /* Reads what is there (poll() said something is); false once standard input has
     * ended or cannot be read. */
    bool readAvailable()
    {
        char chunk[256];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; i++) {
            if (chunk[i] == '\n') {
                run(pending_);
                pending_.clear();
            } else if (pending_.size() < 200) {
                pending_ += chunk[i];
            }
        }
        return true;
    }

private:
    void run(std::string text)
    {
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
            text.pop_back();
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos || text[start] == '#')
            return;
        text = text.substr(start);
        size_t space = text.find_first_of(" \t");
        std::string word = text.substr(0, space);
        std::string arg;
        if (space != std::string::npos) {
            size_t argStart = text.find_first_not_of(" \t", space);
            arg = argStart == std::string::npos ? "" : text.substr(argStart);
        }
        long value = 0;
        if (word == "quit" && arg.empty()) {
            gQuit = true;
        } else if (word == "reset" && arg.empty()) {
            log_->line("# reset");
            pressReset_();
        } else if (word == "key" && parseNumber(arg, 0, 1023, &value)) {
            board_->setKey(static_cast<uint16_t>(value));
            log_->line("# key " + std::to_string(value));
        } else if (word == "analog" && parseNumber(arg, 0, 1023, &value)) {
            board_->setAnalog(static_cast<uint16_t>(value));
            log_->line("# analog " + std::to_string(value));
        } else if (word == "status" && parseNumber(arg, 0, 15, &value)) {
            board_->setStatus(static_cast<uint8_t>(value));
            log_->line("# status " + std::to_string(value));
        } else if (word == "button" && setButton(arg)) {
        } else {
            std::fprintf(stderr,
                         "uno-avr: cannot do \"%s\": expected reset, key 0..1023, analog "
                         "0..1023, status 0..15, button right|up|down|left|select|none, or "
                         "quit\n",
                         text.c_str());
        }
    }

    bool setButton(const std::string &name)
    {
        for (const ButtonReading &button : BUTTONS) {
            if (name == button.name) {
                board_->setKey(button.reading);
                log_->line("# key " + std::to_string(button.reading) + " (" + button.name + ")");
                return true;
            }
        }
        return false;
    }

    Board *board_;
    EventLog *log_;
    std::function<void()> pressReset_;
    std::string pending_;
};

/* ---- What the board shows ------------------------------------------------------- */

class BoardReport {
public:
    BoardReport(const Board *board, EventLog *log) : board_(board), log_(log) {}

    void check()
    {
        uint8_t outputs = board_->outputs();
        if (!reported_ || outputs != outputs_) {
            char text[16];
            std::snprintf(text, sizeof text, "pins B %02x", outputs);
            log_->line(text);
            outputs_ = outputs;
        }
        uint8_t pwm = board_->pwm();
        if (!reported_ || pwm != pwm_) {
            log_->line("pwm " + std::to_string(pwm));
            pwm_ = pwm;
        }
        for (int row = 0; row < 2; row++) {
            auto cells = board_->lcdRow(row);
            if (cells != seen_[row]) {
                seen_[row] = cells;
                changedAt_[row] = board_->cycle();
            }
            /* A board that has stopped writes no more: what its rows show stays. */
            bool settled = board_->cycle() - changedAt_[row] >= LCD_SETTLE_CYCLES ||
                           board_->stopped() || !reported_;
            if (settled && (!reported_ || cells != shown_[row])) {
                shown_[row] = cells;
                log_->line("lcd" + std::to_string(row) + " " + printable(cells));
            }
        }
        reported_ = true;
    }

private:
    static std::string printable(const std::array<uint8_t, 16> &cells)
    {
        std::string text;
        for (uint8_t c : cells)
            text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
        return text;
    }

    const Board *board_;
    EventLog *log_;
    bool reported_ = false;
    uint8_t outputs_ = 0;
    uint8_t pwm_ = 0;
    std::array<uint8_t, 16> seen_[2]{};
    std::array<uint8_t, 16> shown_[2]{};
    uint64_t changedAt_[2]{};
};

} // namespace

/* In a sanitizer build: simavr 1.6 keeps its IRQ pool and the hooks on it until the
 * process ends and frees none of it in avr_terminate(); that is not ours to fix. */
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libsimavr.so\n";
}
/* ...and the count of what that hid is no news on standard error. */
extern "C" const char *__lsan_default_options()
{
    return "print_suppressions=0";
}

/* ---- The loop ------------------------------------------------------------------- */

int main(int argc, char **argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options))
        return 2;
    gVerbose = options.verbose;

    FILE *out = takeStandardOutput(options.verbose);
    if (!out) {
        std::fprintf(stderr, "uno-avr: cannot set up standard output: %s\n", std::strerror(errno));
        return 1;
    }
    avr_global_logger_set(simavrLogger);

    /* The signals that end uno-avr are blocked and read from a descriptor in the loop's
     * poll(): no handler runs in the middle of the simulation, and none is missed
     * between a test of the quit flag and the wait. */
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &quitSignals, nullptr);
    int signalFd = signalfd(-1, &quitSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        std::fprintf(stderr, "uno-avr: cannot watch for signals: %s\n", std::strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    EventLog log;
    if (!log.open(options.log, out, options.timestamps, &error)) {
        std::fprintf(stderr, "uno-avr: %s\n", error.c_str());
        return 1;
    }
    Board board;
    /* A flash file that is there is the flash; one that is not yet is made at the
     * bootloader's first page. */
    struct stat flashStat;
    const bool flashFromFile =
        !options.flashFile.empty() && stat(options.flashFile.c_str(), &flashStat) == 0;
    if (!board.load(options.firmware, options.bootloader,
                    flashFromFile ? options.flashFile : std::string(), &error)) {
        std::fprintf(stderr, "uno-avr: %s\n", error.c_str());
        return 1;
    }
    PtyLine line;
    if (!line.create(options.link, &error)) {
        std::fprintf(stderr, "uno-avr: %s\n", error.c_str());
        return 1;
    }
    log.line("# board on " + line.slaveName() +
             (options.link.empty() ? "" : " (link " + options.link + ")"));

    FrameDecoder frames(&log);
    BoardReport report(&board, &log);

    bool clientOpen = false;
    /* Read only when poll() says so; never made non-blocking, since a terminal's mode
     * is shared with the shell that started uno-avr. */
    bool stdinOpen = true;

    bool cutPending = false; /* --reset-ms: the bootloader's wait is to be cut short */
    Clock::time_point cutAt;
    unsigned starts = 0;
    unsigned pages = board.pagesWritten();
    Clock::time_point answeringUntil; /* the firmware may be answering the host until then */
    Clock::time_point anchorWall = Clock::now();
    uint64_t anchorCycle = board.cycle();
    std::vector<uint8_t> lost;
    bool crashReported = false;

    /* simavr hands over a byte when the firmware writes it into UDR0, as its frame
     * starts; on a wire the far end has it only once the frame has ended. So each byte
     * waits here for its frame's end: the host never sees a reply sooner than a real
     * 9600-baud line brings it. */
    struct Outgoing {
        uint64_t due; /* the cycle its frame ends */
        uint8_t byte;
    };
    std::deque<Outgoing> outgoing;
    board.onTransmit([&](uint8_t byte) {
        if (clientOpen)
            outgoing.push_back({board.cycle() + board.uartFrameCycles(), byte});
    });
    /* Behind a USB chip, each byte goes to the chip with the time its frame ended, and
     * the chip's packets go to the tty when they leave (sim/usb_bridge.h). */
    unosim::UsbBridge bridge(options.bridge);
    auto nanos = [](Clock::time_point t) {
        return static_cast<unosim::Nanos>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    auto sendDue = [&] {
        while (!outgoing.empty() &&
               (!clientOpen || board.stopped() || outgoing.front().due <= board.cycle())) {
            uint8_t byte = outgoing.front().byte;
            if (clientOpen && bridge.active()) {
                const uint64_t due = std::max(outgoing.front().due, anchorCycle);
                const unosim::Nanos at =
                    nanos(anchorWall) +
                    static_cast<unosim::Nanos>((due - anchorCycle) * 1'000'000'000ull /
                                               Board::FREQUENCY);
                if (bridge.take(&byte, &at, 1) == 0)
                    break; /* the chip is full: the byte waits */
                outgoing.pop_front();
                continue;
            }
            outgoing.pop_front();
            if (clientOpen && !line.write(&byte, 1))
                std::fprintf(stderr, "uno-avr: a byte to the host was lost: %s\n",
                             std::strerror(errno));
        }
        if (!bridge.active())
            return;
        if (!clientOpen)
            bridge.clear();
        bridge.run(nanos(Clock::now()));
        uint8_t packet[unosim::BRIDGE_ROOM];
        const size_t n = bridge.outgoing(packet, sizeof packet);
        if (n > 0 && !line.write(packet, n))
            std::fprintf(stderr, "uno-avr: bytes to the host were lost: %s\n",
                         std::strerror(errno));
        bridge.sent(n);
    };
    board.onLost([&](uint8_t byte) { lost.push_back(byte); });

    /* RESET pulled low and let go: by the open (DTR) or by the reset button. */
    auto resetBoard = [&](Clock::time_point now) {
        board.reset();
        outgoing.clear();
        bridge.clear();
        crashReported = false;
        log.line("reset");
        cutPending = options.resetMs >= 0;
        cutAt = now + std::chrono::milliseconds(std::max(options.resetMs, 0));
        anchorWall = now;
        anchorCycle = board.cycle();
    };
    Commands commands(&board, &log, [&] { resetBoard(Clock::now()); });

    while (!gQuit) {
        Clock::time_point now = Clock::now();

        if (!clientOpen && line.clientPresent()) {
            clientOpen = true;
            log.line("open");
            if (options.resetOnOpen)
                resetBoard(now);
        }
        /* The host's side of the line: the rate it set on the tty (the master reads the
         * slave's settings). */
        if (clientOpen) {
            termios tio;
            if (tcgetattr(line.fd(), &tio) == 0) {
                static const struct {
                    speed_t code;
                    uint32_t baud;
                } RATES[] = {{B1200, 1200},      {B2400, 2400},     {B4800, 4800},
                             {B9600, 9600},      {B19200, 19200},   {B38400, 38400},
                             {B57600, 57600},    {B115200, 115200}, {B230400, 230400},
                             {B460800, 460800},  {B500000, 500000}, {B921600, 921600},
                             {B1000000, 1000000}};
                const speed_t speed = cfgetospeed(&tio);
                for (const auto &rate : RATES)
                    if (rate.code == speed)
                        board.setHostBaud(rate.baud);
            }
        }
        /* --reset-ms: a bootloader still waiting with no upload begun gives up now, as
         * its watchdog would. */
        if (cutPending && now >= cutAt) {
            cutPending = false;
            if (board.inBootloader() && !board.bootloaderAnswered())
                board.watchdogReset();
        }

        /* The MCU catches up with the wall clock before it is handed the host's bytes, so
         * that each one reaches its UART a frame after it came, not a frame after the
         * last slice ended. */
        if (!board.stopped()) {
            auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - anchorWall);
            uint64_t target = anchorCycle + static_cast<uint64_t>(elapsed.count()) *
                                                Board::FREQUENCY / 1'000'000'000ull;
            uint64_t maxLagCycles = Board::FREQUENCY / 1000 * MAX_LAG.count();
            /* A pass that comes late (uno-avr was not scheduled for a while on a busy
             * machine) first catches up, a millisecond of the board's time at a time,
             * for as long as its budget allows. The firmware idles between bytes, so
             * this mostly takes no time, and the host's bytes still reach the firmware
             * as far apart as they came: a pause of uno-avr turned a gap of 150 ms
             * between a cut command and the next into 1 ms, and the firmware took the
             * next command's bytes as the rest of the cut one. Only a board that
             * cannot keep up gives up the arrears. */
            const Clock::time_point budgetEnd = now + CATCH_UP_BUDGET;
            constexpr uint64_t STEP = Board::FREQUENCY / 1000;
            while (target > board.cycle() + maxLagCycles && Clock::now() < budgetEnd &&
                   board.runUntil(board.cycle() + STEP)) {
            }
            if (target > board.cycle() + maxLagCycles) {
                if (options.verbose)
                    std::fprintf(stderr,
                                 "uno-avr: the simulation fell %llu ms behind the wall clock\n",
                                 static_cast<unsigned long long>((target - board.cycle()) /
                                                                 (Board::FREQUENCY / 1000)));
                anchorWall = now;
                anchorCycle = board.cycle();
                target = anchorCycle + Board::FREQUENCY / 1000;
            }
            board.runUntil(target);
        }

        if (clientOpen) {
            size_t room = INPUT_WINDOW - std::min(INPUT_WINDOW, board.pendingInput());
            uint8_t bytes[INPUT_WINDOW];
            long n = room > 0 ? line.read(bytes, room) : 0;
            if (n < 0) {
                clientOpen = false;
                frames.flush();
                log.line("close");
            }
            if (n > 0)
                answeringUntil = now +
                                 static_cast<long>(board.pendingInput() + n) *
                                     std::chrono::nanoseconds(board.hostFrameCycles() * 1000 /
                                                              (Board::FREQUENCY / 1'000'000)) +
                                 ANSWER_TIME;
            for (long i = 0; i < n; i++) {
                /* An upload is the bootloader's business, not the program's commands. */
                if (!board.inBootloader())
                    frames.feed(bytes[i], now);
                if (!board.receive(bytes[i]))
                    lost.push_back(bytes[i]);
            }
        }

        if (board.starts() != starts) {
            starts = board.starts();
            log.line("start");
        }
        if (board.pagesWritten() != pages) {
            pages = board.pagesWritten();
            char text[24];
            std::snprintf(text, sizeof text, "flash %04x", board.lastPage());
            log.line(text);
            if (!options.flashFile.empty() && !board.saveFlash(options.flashFile, &error))
                std::fprintf(stderr, "uno-avr: %s\n", error.c_str());
        }

        if (board.stopped() && !crashReported) {
            crashReported = true;
            log.line("crash");
            std::fprintf(stderr, "uno-avr: %s; it stays silent until the tty is opened again\n",
                         board.crashReason().c_str());
        }

        /* What the board shows is logged before the bytes it sent after it go to the
         * host: a host that has its answer to a later request finds the log complete. */
        report.check();
        sendDue();
        frames.checkGap(now);
        for (uint8_t byte : lost)
            log.line("~ " + hexBytes(&byte, 1));
        lost.clear();

        /* Wait for the next slice, or sooner for the host's bytes (read, as a hang-up
         * is, at the top of the next pass) or a control line. The host is not waited
         * for while the board's input window is full, nor while nobody has the tty
         * open: a closed pty reports POLLHUP without end. */
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {signalFd, POLLIN, 0};
        int stdinIndex = -1;
        if (stdinOpen) {
            stdinIndex = static_cast<int>(count);
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        if (clientOpen && board.pendingInput() < INPUT_WINDOW)
            fds[count++] = {line.fd(), POLLIN, 0};
        /* ... or the end of the next byte's frame, when that comes first. */
        std::chrono::nanoseconds wait = clientOpen ? SLICE_OPEN : SLICE_CLOSED;
        if (clientOpen && (now < answeringUntil || !outgoing.empty()))
            wait = SLICE_ANSWERING;
        if (!outgoing.empty() && outgoing.front().due > board.cycle())
            wait = std::min(wait, std::chrono::nanoseconds((outgoing.front().due - board.cycle()) *
                                                           1'000'000'000ull / Board::FREQUENCY));
        /* ... or the chip's next packet. */
        if (const unosim::Nanos next = bridge.nextEvent(); next != unosim::NEVER)
            wait = std::min(wait, std::chrono::nanoseconds(
                                      std::max<unosim::Nanos>(0, next - nanos(Clock::now()))));
        const timespec timeout{0, static_cast<long>(wait.count())};
        int ready = ppoll(fds, count, &timeout, nullptr);
        if (ready > 0 && (fds[0].revents & POLLIN))
            gQuit = true;
        if (ready > 0 && stdinIndex >= 0 &&
            (fds[stdinIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!commands.readAvailable())
                stdinOpen = false;
        }
    }
    close(signalFd);

    std::fflush(out);
    return 0;
}
