/*
 * Paints the live screen as one whole frame at a time and switches the terminal into and out of
 * the mode it needs. enter() saves the terminal settings before changing them, and leave() puts
 * those same settings back, so draw() does nothing outside that span. Each frame is gathered in
 * one string and written over the previous one without clearing first, which avoids flicker. That
 * works because every line erases its own tail and the frame ends by erasing what lies below it.
 */
#include "screen.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace unosim {

namespace {

void writeAll(const std::string &s)
{
    // A write may take only part of the text, so the loop goes on from the first byte not yet
    // taken.
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the terminal went away; nothing to report it on
        done += static_cast<size_t>(n);
    }
}

void addLine(std::string &out, const std::string &line)
{
    out += line;
    out += "\x1b[K\r\n"; // clear the rest of the old line
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    // Longer text is cut to 255 characters, so strings of unbounded length, such as paths, are
    // joined outside this function.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

} // namespace

Screen::~Screen()
{
    leave();
}

bool Screen::enter(std::string &error)
{
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
        error = std::string("cannot read the terminal settings: ") + std::strerror(errno);
        return false;
    }
    termios t = saved_;
    // Single keys without echo; ^C still interrupts (and is handled as a quit), ^Z is
    // off because a stopped simulator would leave the terminal in this mode.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    // Without IXON, ^S and ^Q arrive as keys instead of freezing the output; without ICRNL, Enter
    // arrives as a carriage return.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
        error = std::string("cannot set the terminal: ") + std::strerror(errno);
        return false;
    }
    // Set only once the new mode is in force, so leave() never applies settings that were not
    // read.
    active_ = true;
    writeAll("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
    return true;
}

void Screen::leave()
{
    if (!active_)
        return;
    writeAll("\x1b[?25h\x1b[?1049l");
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    active_ = false;
}

void Screen::draw(const BoardView &b, const FrameLog &log, const ScreenInfo &info)
{
    if (!active_)
        return;
    std::string out = "\x1b[H";

    std::string where = info.tty.empty() ? "unplugged" : "board on " + info.tty;
    if (!info.link.empty())
        where += "  (link " + info.link + ")";
    addLine(out, " uno-sim  " + where);
    std::string host = info.tty.empty() ? "-"
                       : b.hostOpen     ? (b.resetting ? "open, resetting" : "open")
                                        : "closed";
    addLine(out, format(" host: %-16s mode: %-8s %s", host.c_str(), modeName(b.mode),
                        info.pace ? "9600 baud" : "no pacing"));
    addLine(out, "");

    std::string pwmBar(16, ' ');
    // Rounds to the nearest of 16 cells: 7 gives 0, 8 gives 1, 128 gives 8 and 255 gives 16.
    for (int i = 0; i < (b.pwm * 16 + 128) / 256 && i < 16; ++i)
        pwmBar[static_cast<size_t>(i)] = '#';
    std::string outs;
    // Bit 0 is output 1, so a value of 5 shows "[1] [ ] [3] [ ] ".
    for (int i = 0; i < 4; ++i)
        outs += (b.outputs >> i) & 1 ? format("[%d] ", i + 1) : std::string("[ ] ");
    addLine(out, "   +----------------+");
    addLine(out, format("   |%.16s|   PWM      %3d  [%s]", b.lcd[0].data(), b.pwm, pwmBar.c_str()));
    addLine(out, format("   |%.16s|   Outputs  %s", b.lcd[1].data(), outs.c_str()));
    addLine(out, "   +----------------+");
    addLine(out, "");

    Button held = buttonForReading(b.key);
    std::string buttons;
    // The position here gives the digit shown, so the order must match the key help at the bottom.
    const Button BUTTONS[] = {Button::Right, Button::Up, Button::Down, Button::Left,
                              Button::Select};
    for (int i = 0; i < 5; ++i) {
        const char *name = buttonName(BUTTONS[i]);
        // Both forms have the same width, so the A0 reading stays in place when a button is
        // pressed.
        buttons +=
            held == BUTTONS[i] ? format("[%d %s] ", i + 1, name) : format(" %d %s  ", i + 1, name);
    }
    addLine(out, format("   Buttons  %s  A0 %4d", buttons.c_str(), b.key));
    addLine(out, format("   Pot      %4d (A1)", b.analog));
    std::string status;
    // Bit 0 is input a: a status of 5 shows "a:1 b:0 c:1 d:0".
    for (int i = 0; i < 4; ++i)
        status += format("%c:%d ", 'a' + i, (b.status >> i) & 1);
    addLine(out, format("   Status   %s (%d)", status.c_str(), b.status));
    addLine(out, format("   Requests %lu   flagged %lu   unknown %lu   cut short %lu   eaten %lu",
                        b.requests, b.flagged, b.unknown, b.cut, b.eaten));
    addLine(out, "");

    addLine(out, "   Last commands:");
    // Unfilled slots still take a blank line, which keeps the rows below from moving as the
    // history grows.
    for (size_t i = 0; i < FrameLog::HISTORY; ++i) {
        addLine(out, i < log.historyCount() ? "     " + log.history()[i] : std::string());
    }
    addLine(out, "");
    addLine(out, " " + info.message);
    addLine(out, " keys: 1-5 press Right Up Down Left Select, 0 release, + - pot by 16, [ ] by 1,");
    addLine(out,
            "       a b c d flip status inputs, m next mode, h hang up, r plug in again, q quit");
    out += "\x1b[J";
    writeAll(out);
}

} // namespace unosim
