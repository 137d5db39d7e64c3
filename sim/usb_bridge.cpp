#include "usb_bridge.h"

#include <algorithm>

namespace unosim {

size_t UsbBridge::room() const
{
    const size_t used = held_.size() + out_.size();
    return used < BRIDGE_ROOM ? BRIDGE_ROOM - used : 0;
}

size_t UsbBridge::take(const std::uint8_t *bytes, const Nanos *at, size_t count)
{
    const size_t n = std::min(count, room());
    for (size_t i = 0; i < n; ++i)
        held_.push_back({at[i], bytes[i]});
    return n;
}

Nanos UsbBridge::packetDue() const
{
    if (held_.empty())
        return NEVER;
    const Nanos first = held_.front().at;
    if (settings_.kind == BridgeSettings::LATENCY)
        return first + settings_.period;
    // The first tick at or after the byte came in; ticks fall on multiples of the
    // period of board time, as a free-running timer's do.
    const Nanos p = settings_.period;
    return (first + p - 1) / p * p;
}

Nanos UsbBridge::nextEvent() const
{
    Nanos due = packetDue();
    if (held_.size() >= USB_PACKET)
        due = std::min(due, held_[USB_PACKET - 1].at);
    return due;
}

void UsbBridge::run(Nanos now)
{
    for (;;) {
        const Nanos due = packetDue();
        const bool full = held_.size() >= USB_PACKET && held_[USB_PACKET - 1].at <= due;
        const Nanos leaves = full ? held_[USB_PACKET - 1].at : due;
        if (leaves == NEVER || leaves > now)
            return;
        // The packet: what had come in by then, a packet's worth at most.
        size_t n = 0;
        while (n < held_.size() && n < USB_PACKET && held_[n].at <= leaves)
            ++n;
        for (size_t i = 0; i < n; ++i)
            out_.push_back(held_[i].byte);
        held_.erase(held_.begin(), held_.begin() + static_cast<long>(n));
    }
}

size_t UsbBridge::outgoing(std::uint8_t *buf, size_t max) const
{
    const size_t n = std::min(max, out_.size());
    std::copy_n(out_.begin(), n, buf);
    return n;
}

void UsbBridge::sent(size_t n)
{
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(std::min(n, out_.size())));
}

void UsbBridge::clear()
{
    held_.clear();
    out_.clear();
}

Nanos UsbBridge::fromHost(Nanos now) const
{
    if (!active())
        return now;
    return (now + USB_FRAME - 1) / USB_FRAME * USB_FRAME;
}

} // namespace unosim
