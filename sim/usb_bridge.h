// The USB chip between the board's UART and the host's tty, as a real Uno has one.
//
// Principles of operation
//
// An Uno's ATmega does not talk to the host directly: its UART goes to a second chip
// (the ATmega16U2 with Arduino's USB-serial firmware on a genuine board; a CH340 or an
// FTDI FT232R on many clones and older boards), which collects the bytes and hands them
// to the host in USB packets. So the host never sees a byte when its stop bit ends, but
// later, and together with its neighbours. Two models of when a packet leaves:
//
//   TICKS    at every tick of a free-running timer (the 16U2 firmware's flush timer
//            overflows about every 4 ms), if anything is waiting;
//   LATENCY  a fixed time after the first byte waiting came in (an FTDI chip's latency
//            timer: 16 ms unless the host lowers it, 1 ms at the least);
//
// and in both, at once when a full packet (64 bytes) is waiting. Bytes are never sent
// sooner than they left the board's UART, and never out of order.
//
// The chip's buffer holds BRIDGE_ROOM bytes. When the host does not read, packets wait
// (the tty is full); when the buffer is full too, take() takes fewer and the board
// waits, as it does for a full tty without the bridge.
//
// Host to board, the chip passes bytes on at the next USB frame (1 ms at full speed):
// fromHost() says when a byte the host wrote now starts on the board's wire.
//
// Like the board, this model only keeps board time (monotonic nanoseconds handed in by
// the caller); nothing here reads a clock or blocks.
#ifndef UNO_SIM_USB_BRIDGE_H
#define UNO_SIM_USB_BRIDGE_H

#include <cstddef>
#include <cstdint>
#include <deque>

#include "clock.h"

namespace unosim {

inline constexpr size_t USB_PACKET = 64;        // a full-speed bulk packet
inline constexpr size_t BRIDGE_ROOM = 128;      // the chip's buffer toward the host
inline constexpr Nanos USB_FRAME = MILLISECOND; // full-speed frames: host bytes come at these

struct BridgeSettings {
    enum Kind { NONE, TICKS, LATENCY };
    Kind kind = NONE;
    Nanos period = 4 * MILLISECOND; // the tick, or the latency timer
};

class UsbBridge {
public:
    explicit UsbBridge(BridgeSettings settings = {}) : settings_(settings) {}

    bool active() const { return settings_.kind != BridgeSettings::NONE; }
    const BridgeSettings &settings() const { return settings_; }

    // The board's bytes, each with the board time its stop bit ended (in order).
    // Returns how many were taken; fewer means the chip's buffer is full: call again
    // once room() is above 0.
    size_t take(const std::uint8_t *bytes, const Nanos *at, size_t count);
    size_t room() const;

    // Moves every packet that has left by `now` to the bytes for the host.
    void run(Nanos now);
    // When the next packet leaves (NEVER with nothing waiting).
    Nanos nextEvent() const;

    // The bytes of packets that have left, for the tty; sent() drops the first n.
    size_t outgoing(std::uint8_t *buf, size_t max) const;
    void sent(size_t n);
    bool blocked() const { return !out_.empty(); }

    // Everything held is lost (the host closed the port, or the cable came out).
    void clear();

    // When a byte the host wrote at `now` starts on the board's wire.
    Nanos fromHost(Nanos now) const;

private:
    struct Held {
        Nanos at;
        std::uint8_t byte;
    };
    // When the packet holding the first byte waiting leaves, ignoring fullness.
    Nanos packetDue() const;

    BridgeSettings settings_;
    std::deque<Held> held_;        // in the chip, not yet in a packet
    std::deque<std::uint8_t> out_; // in packets that have left, not yet in the tty
};

} // namespace unosim

#endif
