/* The lines uno-avr prints: what the host sent, decoded into frames, and what the board
 * did. One event a line, written and flushed at once; README.md lists them.
 *
 * Every line goes to the log file (--log PATH). Standard output gets the same lines
 * except the status requests ("S"), which come dozens of times a second while a host
 * polls; with --log - the whole log goes to standard output instead, once. */
#ifndef UNO_AVR_EVENT_LOG_H
#define UNO_AVR_EVENT_LOG_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class EventLog {
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    /* Opens the log file (path may be empty: no file; "-": standard output) and takes
     * the stream that is standard output. */
    bool open(const std::string &path, FILE *out, bool timestamps, std::string *error);

    void line(const std::string &text);

private:
    FILE *file_ = nullptr;
    bool ownsFile_ = false;
    FILE *out_ = nullptr; /* the copy without status requests; null with --log - */
    bool timestamps_ = false;
    bool failed_ = false;
};

/* Splits the bytes the host sends into the board's commands, by the same rules the
 * firmware uses, and logs each one:
 *   S | A xx | B xx | T <32 hex> | U <32 hex>   a whole command (payload in lowercase hex)
 *   ? xx                                        a byte that starts no command
 *   x T 5 bytes                                 a command dropped: no byte for 50 ms
 * It works in wall time, on the bytes as they come out of the pseudo-terminal. */
class FrameDecoder {
public:
    static constexpr std::chrono::milliseconds GAP{50};

    explicit FrameDecoder(EventLog *log) : log_(log) {}

    void feed(uint8_t byte, std::chrono::steady_clock::time_point now);
    /* Drops a command the host stopped sending halfway, once the gap has passed. */
    void checkGap(std::chrono::steady_clock::time_point now);
    /* The line closed: whatever is open is cut. */
    void flush();

private:
    void cut();

    EventLog *log_;
    uint8_t letter_ = 0;
    size_t need_ = 0;
    std::string payload_;
    std::chrono::steady_clock::time_point last_{};
};

/* Lowercase hex of the bytes, no separators. */
std::string hexBytes(const uint8_t *bytes, size_t count);

#endif
