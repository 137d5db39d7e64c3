/*
 * Turns a stream of bytes into log lines and writes each one out at once. The decoder holds at
 * most one open command, collecting its payload byte by byte until the length set by its letter is
 * reached, then passes the finished text to the log. A pause or a closed line ends an open command
 * early, with a line that counts the payload bytes that did arrive.
 */
#include "event_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

EventLog::~EventLog()
{
    if (file_ && ownsFile_)
        std::fclose(file_);
}

bool EventLog::open(const std::string &path, FILE *out, bool timestamps, std::string *error)
{
    timestamps_ = timestamps;
    if (path == "-") {
        // ownsFile_ stays false, so the destructor leaves the caller's stream open, and out_ stays
        // null, so a line is not printed twice.
        file_ = out;
        return true;
    }
    out_ = out;
    if (path.empty())
        return true;
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        *error = "cannot write the log " + path + ": " + std::strerror(errno);
        return false;
    }
    ownsFile_ = true;
    return true;
}

void EventLog::line(const std::string &text)
{
    std::string stamped;
    if (timestamps_) {
        /* The monotonic clock's own reading, as uno-sim stamps its lines, so that logs of
         * several programs on this machine line up. */
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
        char stamp[40];
        // The remainder is padded to nine digits: 5000000042 ns gives "5.000000042 ", not "5.42 ".
        std::snprintf(stamp, sizeof stamp, "%lld.%09lld ",
                      static_cast<long long>(ns / 1'000'000'000),
                      static_cast<long long>(ns % 1'000'000'000));
        stamped = stamp;
    }
    stamped += text;
    stamped += '\n';
    if (file_) {
        if (std::fputs(stamped.c_str(), file_) < 0 || std::fflush(file_) != 0) {
            // Only the first failure is reported, so a full disk does not flood standard error.
            if (!failed_)
                std::fprintf(stderr, "uno-avr: cannot write the log: %s (further lines are lost)\n",
                             std::strerror(errno));
            failed_ = true;
        }
    }
    // Compares the bare text, not the stamped one, so status requests are left out with timestamps
    // on too.
    if (out_ && text != "S") {
        std::fputs(stamped.c_str(), out_);
        std::fflush(out_);
    }
}

std::string hexBytes(const uint8_t *bytes, size_t count)
{
    static const char HEX_DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (size_t i = 0; i < count; i++) {
        hex += HEX_DIGITS[bytes[i] >> 4];
        hex += HEX_DIGITS[bytes[i] & 0x0F];
    }
    return hex;
}

namespace {

/* Payload length of a command letter, or -1 for a byte that starts no command. */
int payloadLength(uint8_t letter)
{
    switch (letter) {
    case 'S':
        return 0;
    case 'A':
    case 'B':
        return 1;
    case 'T':
    case 'U':
        return 16;
    default:
        return -1;
    }
}

} // namespace

void FrameDecoder::cut()
{
    std::string text = "x ";
    text += static_cast<char>(letter_);
    // Appended piece by piece: GCC 12 at -O3 warns wrongly (-Wrestrict) about " " + string.
    text += ' ';
    text += std::to_string(payload_.size());
    text += " bytes";
    log_->line(text);
    letter_ = 0;
    payload_.clear();
}

void FrameDecoder::checkGap(std::chrono::steady_clock::time_point now)
{
    if (letter_ != 0 && now - last_ >= GAP)
        cut();
}

void FrameDecoder::flush()
{
    if (letter_ != 0)
        cut();
}

void FrameDecoder::feed(uint8_t byte, std::chrono::steady_clock::time_point now)
{
    // Must run before last_ is overwritten, since the gap is measured from the previous byte. If T
    // and five payload bytes are followed 50 ms later by an A, the T is cut and the A opens a new
    // command.
    checkGap(now);
    last_ = now;
    // Zero can mark "no command open" because payloadLength() accepts no zero byte as a letter.
    if (letter_ == 0) {
        int length = payloadLength(byte);
        if (length < 0) {
            log_->line("? " + hexBytes(&byte, 1));
        } else if (length == 0) {
            log_->line(std::string(1, static_cast<char>(byte)));
        } else {
            letter_ = byte;
            need_ = static_cast<size_t>(length);
            payload_.clear();
        }
        return;
    }
    payload_ += static_cast<char>(byte);
    if (payload_.size() < need_)
        return;
    std::string text(1, static_cast<char>(letter_));
    text += ' ';
    text += hexBytes(reinterpret_cast<const uint8_t *>(payload_.data()), payload_.size());
    log_->line(text);
    letter_ = 0;
    payload_.clear();
}
