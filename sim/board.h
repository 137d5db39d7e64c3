// The simulated Uno with its LCD keypad shield, as seen from the serial line.
//
// Principles of operation
//
// The board lives in "board time": monotonic nanoseconds. Bytes from the host are
// handed in with the time they were read off the pseudo-terminal; at 9600 baud 8N1
// each takes 1.0417 ms on the wire, so byte k reaches the board one byte time after
// it was read, and never sooner than one byte time after byte k-1 reached it. The
// board's own bytes leave the same way: each is written to the line when its wire
// time has passed. A status request is answered after a short processing time once
// the 'S' has arrived. Without pacing every time above is zero.
//
// Everything the board does is an event at a board time: a byte arriving, a command
// cut short, a reply byte leaving, a hang-up. run(now) carries out every event due by
// `now` in time order, and nextEvent() says when the next one falls, so the caller
// sleeps in poll() exactly until then. Nothing here reads a clock or blocks.
//
// A status reply is "on the line" from the moment its 'S' reaches the board until its
// last byte has been written. A host byte that reaches the board in that window breaks
// the rule that commands never cut into a status transaction: it is flagged in the
// log ("! xx") and then taken as usual.
//
// Back-pressure: the board holds at most a small backlog of received bytes
// (wantsInput() turns false), and stops taking bytes while its transmit queue is full,
// as an Uno's loop stalls in Serial.write; the host's writes then wait in the
// pseudo-terminal as they would in a real serial port's queue. Memory stays bounded.
#ifndef UNO_SIM_BOARD_H
#define UNO_SIM_BOARD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "clock.h"
#include "controls.h"
#include "frame_log.h"

namespace unosim {

inline constexpr Nanos BYTE_TIME = 1'041'667;  // 10 bits at 9600 baud
inline constexpr Nanos PROCESS_TIME = 100'000; // from an 'S' arriving to the reply starting
inline constexpr Nanos COMMAND_TIMEOUT =
    50 * MILLISECOND; // a payload byte later than this cuts the command

// Where the board's bytes go: the pseudo-terminal, as the main loop keeps it.
class Line {
public:
    virtual ~Line() = default;
    // Takes up to `count` bytes, each with the board time its stop bit ended; returns
    // how many it took (bytes written while no host has the line open are taken and
    // lost, as on a real port). Fewer than `count` means the line is full: call
    // Board::lineWritable() when it drains.
    virtual size_t send(const std::uint8_t *bytes, const Nanos *at, size_t count) = 0;
    // Pulls the plug: the line is gone until the caller makes a new one.
    virtual void hangUp() = 0;
};

struct BoardSettings {
    int key = RELEASED_READING; // the shield's inputs at power-on
    int analog = 512;
    int status = 0;
    bool pace = true; // model 9600 baud; false: every byte at once
    Mode mode = Mode::Normal;
    Nanos lateDelay = 50 * MILLISECOND; // Mode::Late: from the 'S' to the reply
    long hangupAfter = 20; // Mode::Hangup: the reply, counted from 1, cut by the hang-up
    Nanos resetDelay = 1200 * MILLISECOND; // bootloader time after the host opens; 0: none
    bool logReplies = false;               // log "R key analog status" per reply
    std::uint32_t seed = 1;                // line noise of Mode::Garbage
};

// What the shield shows and what the board was told, for the screen.
struct BoardView {
    std::array<std::array<char, 16>, 2> lcd; // printable characters, blanks after a 0x00
    int pwm = 0;
    int outputs = 0; // bits 0..3
    int key = RELEASED_READING;
    int analog = 512;
    int status = 0;
    Mode mode = Mode::Normal;
    bool hostOpen = false; // as far as the board has seen events
    bool resetting = false;
    unsigned long requests = 0, flagged = 0, unknown = 0, cut = 0, eaten = 0;
};

class Board {
public:
    Board(const BoardSettings &settings, FrameLog &log);
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // The line the board's bytes go to; nullptr while unplugged.
    void attach(Line *line);

    // Host events on the pseudo-terminal, with the time they were seen.
    void hostOpened(Nanos now);
    void hostClosed(Nanos now);
    void receive(Nanos now, const std::uint8_t *bytes, size_t count);
    // How many more bytes the board takes now (0: leave them in the pty).
    size_t wantsInput() const;
    // The line took everything it was offered again.
    void lineWritable();
    // True while bytes wait for the line to drain (poll for POLLOUT).
    bool waitingForLine() const { return txBlocked_; }

    // Carries out every event due by `now`, in time order.
    void run(Nanos now);
    // The board time of the next event, or NEVER.
    Nanos nextEvent() const;

    // The shield's inputs and the misbehaviour, set at once.
    void setKey(Nanos now, int reading);
    void setAnalog(Nanos now, int reading);
    void setStatus(Nanos now, int bits);
    void setMode(Nanos now, Mode mode, long arg); // arg: late ms or hang-up count, -1 keeps it
    // Hangs up now, as if the cable were pulled.
    void hangUpNow(Nanos now);

    BoardView view(Nanos now) const;
    bool plugged() const { return line_ != nullptr; }
    const BoardSettings &settings() const { return settings_; }

private:
    static constexpr int OPEN_MARK = -1;
    static constexpr int CLOSE_MARK = -2;
    static constexpr size_t RX_BACKLOG = 64; // received, not yet arrived at the board
    static constexpr size_t TX_ROOM = 64;    // an Uno's transmit buffer

    struct Arrival {
        Nanos at;
        int byte; // 0..255, or OPEN_MARK / CLOSE_MARK
    };
    struct Departure {
        Nanos due;
        std::uint8_t byte;
        bool reply; // part of a status reply (not line noise)
    };

    void arrive(const Arrival &a);
    void takeByte(Nanos at, std::uint8_t b);
    void finishCommand(Nanos at);
    void cutCommand();
    void answer(Nanos at);
    void sendDue(Nanos now, Nanos before, Nanos hangAt);
    void hangUp(Nanos at);
    void powerOn();
    void clearTransmit();
    bool rxReady() const;
    std::uint32_t random();
    void log(Nanos at, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    BoardSettings settings_;
    FrameLog &log_;
    Line *line_ = nullptr;

    // Inputs of the shield.
    int key_ = RELEASED_READING;
    int analog_ = 512;
    int status_ = 0;

    // What the board was told.
    int pwm_ = 0;
    int outputs_ = 0;
    std::array<std::array<char, 16>, 2> lcd_{};

    // Receiving.
    std::deque<Arrival> rx_;
    Nanos lastArrival_ = 0;       // board time of the newest byte handed in
    bool hostOpen_ = false;       // the board has met an open and no close since
    bool lineOpen_ = false;       // the host has the tty open now
    unsigned long lineOpens_ = 0; // opens of the tty so far
    unsigned long opensMet_ = 0;  // opens the board has met so far
    Nanos resetUntil_ = 0;        // bytes arriving before this are eaten by the bootloader
    int command_ = 0;             // 'A', 'B', 'T', 'U' while its payload comes in, else 0
    size_t payloadNeed_ = 0;
    size_t payloadHave_ = 0;
    std::array<std::uint8_t, 16> payload_{};
    Nanos commandLast_ = 0; // arrival of the command's latest byte

    // Sending.
    std::deque<Departure> tx_;
    Nanos txFree_ = 0; // when the last queued byte is through
    size_t replyBytesQueued_ = 0;
    bool txBlocked_ = false;
    Nanos hangupAt_ = NEVER;
    long repliesSinceHangup_ = 0;
    std::uint32_t noise_;

    unsigned long requests_ = 0, flagged_ = 0, unknown_ = 0, cut_ = 0, eaten_ = 0;
};

} // namespace unosim

#endif
