#include "board.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace unosim {

Board::Board(const BoardSettings &settings, FrameLog &log)
    : settings_(settings), log_(log), key_(std::clamp(settings.key, 0, 1023)),
      analog_(std::clamp(settings.analog, 0, 1023)), status_(settings.status & 0x0f),
      noise_(settings.seed ? settings.seed : 1)
{
    powerOn();
}

void Board::attach(Line *line)
{
    line_ = line;
    lineOpen_ = false;
    opensMet_ = lineOpens_;
    clearTransmit();
    rx_.clear();
    hostOpen_ = false;
    repliesSinceHangup_ = 0;
}

// ---- Host events ---------------------------------------------------------------------

// Open and close go through the same queue as the bytes, so that the log shows them in
// the order the board meets them: bytes written before a close still arrive first.
// The board's bytes reach the host only while the line is open and the board has met
// that same open: replies to bytes of an earlier open go nowhere, as they would into a
// closed USB port.
void Board::hostOpened(Nanos now)
{
    lastArrival_ = std::max(now, lastArrival_);
    rx_.push_back({lastArrival_, OPEN_MARK});
    lineOpen_ = true;
    ++lineOpens_;
}

void Board::hostClosed(Nanos now)
{
    lastArrival_ = std::max(now, lastArrival_);
    rx_.push_back({lastArrival_, CLOSE_MARK});
    lineOpen_ = false;
}

void Board::receive(Nanos now, const std::uint8_t *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        lastArrival_ = std::max(now, lastArrival_) + (settings_.pace ? BYTE_TIME : 0);
        rx_.push_back({lastArrival_, bytes[i]});
    }
}

size_t Board::wantsInput() const
{
    return rx_.size() < RX_BACKLOG ? RX_BACKLOG - rx_.size() : 0;
}

void Board::lineWritable()
{
    txBlocked_ = false;
}

// ---- The event loop ------------------------------------------------------------------

bool Board::rxReady() const
{
    if (rx_.empty())
        return false;
    // An Uno whose transmit buffer is full sits in Serial.write and reads nothing.
    return rx_.front().byte < 0 || tx_.size() < TX_ROOM;
}

Nanos Board::nextEvent() const
{
    Nanos next = hangupAt_;
    // A byte's arrival does nothing outside the board at once: whatever it sets off
    // (a reply byte, a cut) is an event of its own, at least one processing and one byte
    // time later. So the wake-up for it can wait that long and serve both, which saves
    // a wake-up per status request; run() still takes every event in its time order.
    if (rxReady())
        next = std::min(next, rx_.front().at + (settings_.pace ? PROCESS_TIME + BYTE_TIME : 0));
    if (command_)
        next = std::min(next, commandLast_ + COMMAND_TIMEOUT);
    if (!tx_.empty() && !txBlocked_)
        next = std::min(next, tx_.front().due);
    return next;
}

void Board::run(Nanos now)
{
    for (;;) {
        // The earliest event. On a tie a byte arrives before a command's deadline passes
        // (it came just in time) and before a reply byte leaves (it cut into the reply),
        // and the last reply byte leaves before a hang-up.
        Nanos tRx = rxReady() ? rx_.front().at : NEVER;
        Nanos tCut = command_ ? commandLast_ + COMMAND_TIMEOUT : NEVER;
        Nanos tTx = (!tx_.empty() && !txBlocked_) ? tx_.front().due : NEVER;
        Nanos tHang = hangupAt_;
        Nanos first = std::min({tRx, tCut, tTx, tHang});
        if (first == NEVER || first > now)
            return;

        if (tRx == first) {
            Arrival a = rx_.front();
            rx_.pop_front();
            arrive(a);
        } else if (tCut == first) {
            cutCommand();
        } else if (tTx == first) {
            sendDue(now, tRx, tHang);
        } else {
            hangUp(tHang);
        }
    }
}

void Board::arrive(const Arrival &a)
{
    if (a.byte == OPEN_MARK) {
        hostOpen_ = true;
        ++opensMet_;
        log(a.at, "open");
        clearTransmit();
        if (settings_.resetDelay > 0) {
            // Opening the port pulses DTR, which resets the Uno; its bootloader listens
            // for a while and the sketch starts afresh.
            log(a.at, "reset");
            resetUntil_ = a.at + settings_.resetDelay;
            powerOn();
        }
        return;
    }
    if (a.byte == CLOSE_MARK) {
        hostOpen_ = false;
        log(a.at, "close");
        clearTransmit();
        return;
    }
    takeByte(a.at, static_cast<std::uint8_t>(a.byte));
}

void Board::takeByte(Nanos at, std::uint8_t b)
{
    if (at < resetUntil_) {
        ++eaten_;
        log(at, "~ %02x", b);
        return;
    }
    if (replyBytesQueued_ > 0) {
        ++flagged_;
        log(at, "! %02x", b);
    }
    if (command_) {
        payload_[payloadHave_++] = b;
        commandLast_ = at;
        if (payloadHave_ == payloadNeed_)
            finishCommand(at);
        return;
    }
    switch (b) {
    case 'S':
        ++requests_;
        log(at, "S");
        answer(at);
        break;
    case 'A':
    case 'B':
        command_ = b;
        payloadNeed_ = 1;
        payloadHave_ = 0;
        commandLast_ = at;
        break;
    case 'T':
    case 'U':
        command_ = b;
        payloadNeed_ = 16;
        payloadHave_ = 0;
        commandLast_ = at;
        break;
    default:
        ++unknown_;
        log(at, "? %02x", b);
        break;
    }
}

void Board::finishCommand(Nanos at)
{
    if (command_ == 'A') {
        pwm_ = payload_[0];
        log(at, "A %02x", payload_[0]);
    } else if (command_ == 'B') {
        outputs_ = payload_[0] & 0x0f;
        log(at, "B %02x", payload_[0]);
    } else {
        char hex[33];
        for (size_t i = 0; i < 16; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", payload_[i]);
        log(at, "%c %s", command_, hex);
        // The display shows the text up to its 0x00 and blanks after it.
        auto &row = lcd_[command_ == 'T' ? 0 : 1];
        bool ended = false;
        for (size_t i = 0; i < 16; ++i) {
            std::uint8_t c = payload_[i];
            if (c == 0)
                ended = true;
            row[i] = ended ? ' ' : (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
        }
    }
    command_ = 0;
}

void Board::cutCommand()
{
    ++cut_;
    log(commandLast_ + COMMAND_TIMEOUT, "x %c %zu bytes", command_, payloadHave_);
    command_ = 0;
}

// ---- Sending -------------------------------------------------------------------------

void Board::answer(Nanos at)
{
    Mode mode = settings_.mode;
    if (mode == Mode::Silent)
        return;
    const std::uint8_t reply[5] = {
        static_cast<std::uint8_t>((key_ >> 8) & 0x03),    static_cast<std::uint8_t>(key_ & 0xff),
        static_cast<std::uint8_t>((analog_ >> 8) & 0x03), static_cast<std::uint8_t>(analog_ & 0xff),
        static_cast<std::uint8_t>(status_ & 0x0f),
    };
    if (settings_.logReplies)
        log(at, "R %d %d %d", key_, analog_, status_);

    const Nanos byteTime = settings_.pace ? BYTE_TIME : 0;
    Nanos start = at + (settings_.pace ? PROCESS_TIME : 0);
    if (mode == Mode::Late)
        start += settings_.lateDelay;
    size_t count = mode == Mode::Partial ? 3 : 5;
    bool hang = false;
    if (mode == Mode::Hangup && ++repliesSinceHangup_ >= settings_.hangupAfter) {
        count = 2;
        hang = true;
    }

    Nanos t = std::max(start, txFree_);
    for (size_t i = 0; i < count; ++i) {
        t += byteTime;
        tx_.push_back({t, reply[i], true});
    }
    replyBytesQueued_ += count;
    txFree_ = t;
    if (hang) {
        // The plug comes out while the third byte would be on the wire.
        hangupAt_ = t + byteTime;
        return;
    }
    if (mode == Mode::Garbage) {
        Nanos g = t + (2 + random() % 4) * MILLISECOND;
        unsigned n = 1 + random() % 7;
        for (unsigned i = 0; i < n; ++i) {
            g += byteTime;
            tx_.push_back({g, static_cast<std::uint8_t>(random() & 0xff), false});
        }
        txFree_ = g;
    }
}

// Writes the bytes that are due, together, up to the next event of another kind.
void Board::sendDue(Nanos now, Nanos before, Nanos hangAt)
{
    std::uint8_t buf[TX_ROOM + 16];
    Nanos at[TX_ROOM + 16];
    size_t n = 0;
    while (n < tx_.size() && n < sizeof buf) {
        const Departure &d = tx_[n];
        if (d.due > now || d.due >= before || d.due > hangAt)
            break;
        at[n] = d.due;
        buf[n++] = d.byte;
    }
    bool heard = line_ && lineOpen_ && opensMet_ == lineOpens_;
    size_t taken = heard ? line_->send(buf, at, n) : n;
    for (size_t i = 0; i < taken; ++i) {
        if (tx_.front().reply)
            --replyBytesQueued_;
        tx_.pop_front();
    }
    if (taken < n)
        txBlocked_ = true;
}

void Board::clearTransmit()
{
    tx_.clear();
    replyBytesQueued_ = 0;
    txBlocked_ = false;
    hangupAt_ = NEVER;
}

void Board::hangUp(Nanos at)
{
    if (line_)
        line_->hangUp();
    line_ = nullptr;
    log(at, "hangup");
    clearTransmit();
    rx_.clear();
    command_ = 0;
    hostOpen_ = false;
    lineOpen_ = false;
    repliesSinceHangup_ = 0;
}

void Board::hangUpNow(Nanos now)
{
    run(now);
    if (!line_)
        return;
    hangUp(now);
}

// ---- The shield ----------------------------------------------------------------------

void Board::powerOn()
{
    pwm_ = 0;
    outputs_ = 0;
    for (auto &row : lcd_)
        row.fill(' ');
    command_ = 0;
}

void Board::setKey(Nanos now, int reading)
{
    key_ = std::clamp(reading, 0, 1023);
    log(now, "# key %d (%s)", key_, buttonName(buttonForReading(key_)));
}

void Board::setAnalog(Nanos now, int reading)
{
    analog_ = std::clamp(reading, 0, 1023);
    log(now, "# analog %d", analog_);
}

void Board::setStatus(Nanos now, int bits)
{
    status_ = bits & 0x0f;
    log(now, "# status %d", status_);
}

void Board::setMode(Nanos now, Mode mode, long arg)
{
    settings_.mode = mode;
    repliesSinceHangup_ = 0;
    if (mode == Mode::Late && arg >= 0)
        settings_.lateDelay = arg * MILLISECOND;
    if (mode == Mode::Hangup && arg > 0)
        settings_.hangupAfter = arg;
    if (mode == Mode::Late) {
        log(now, "# mode late %lld", static_cast<long long>(settings_.lateDelay / MILLISECOND));
    } else if (mode == Mode::Hangup) {
        log(now, "# mode hangup %ld", settings_.hangupAfter);
    } else {
        log(now, "# mode %s", modeName(mode));
    }
}

BoardView Board::view(Nanos now) const
{
    BoardView v;
    v.lcd = lcd_;
    v.pwm = pwm_;
    v.outputs = outputs_;
    v.key = key_;
    v.analog = analog_;
    v.status = status_;
    v.mode = settings_.mode;
    v.hostOpen = hostOpen_;
    v.resetting = hostOpen_ && now < resetUntil_;
    v.requests = requests_;
    v.flagged = flagged_;
    v.unknown = unknown_;
    v.cut = cut_;
    v.eaten = eaten_;
    return v;
}

// ---- Helpers -------------------------------------------------------------------------

std::uint32_t Board::random()
{
    // xorshift32: line noise needs no better, and a seed makes a run repeatable.
    noise_ ^= noise_ << 13;
    noise_ ^= noise_ >> 17;
    noise_ ^= noise_ << 5;
    return noise_;
}

void Board::log(Nanos at, const char *fmt, ...)
{
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_.line(at, text);
}

} // namespace unosim
