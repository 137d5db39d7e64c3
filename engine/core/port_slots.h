// The table of ports both serial back ends keep, and how each of their calls starts on
// it. Every COM number owns one slot, indexed by the number itself. A slot's `life`
// lock keeps its device open: the calls that use an open port hold it shared for the
// whole call, open and close hold it exclusively, so a close waits for the call in
// flight and never closes a device under it.
#ifndef QUOREL_ENGINE_CORE_PORT_SLOTS_H
#define QUOREL_ENGINE_CORE_PORT_SLOTS_H

#include "serial.h"

#include <mutex>
#include <shared_mutex>

namespace portslots {

constexpr int FIRST_PORT = 1;
constexpr int LAST_PORT = 255;

inline bool ValidPort(int port)
{
    return port >= FIRST_PORT && port <= LAST_PORT;
}

using SharedLife = std::shared_lock<std::shared_mutex>;
using ExclusiveLife = std::unique_lock<std::shared_mutex>;

// What a call holds of its port while it runs: the slot and its `life` lock. When
// `rc` is not 0 it holds nothing and returns `rc` at once.
template <class Port, class Lock> struct Hold {
    Port *port;
    Lock life;
    int rc;
};

// A back end's slots. Its Port has `life` (a std::shared_mutex), `hungUp` (a
// std::atomic<bool>, sticky until the port is opened again) and IsOpen().
template <class Port> class Table {
public:
    Port &operator[](int port) { return slots_[port]; }

    // The start of every call: the number checked, the slot found, its `life` lock
    // taken (shared by the calls that use an open port, exclusive by open and close).
    template <class Lock> Hold<Port, Lock> enter(int port)
    {
        if (!ValidPort(port))
            return {nullptr, Lock(), COM_ERR_BAD_PORT};
        Port &p = slots_[port];
        return {&p, Lock(p.life), 0};
    }

    // The start of a call that uses the open port: also fails at once on a port that
    // is not open or has hung up.
    Hold<Port, SharedLife> use(int port)
    {
        Hold<Port, SharedLife> h = enter<SharedLife>(port);
        if (h.rc != 0)
            return h;
        if (!h.port->IsOpen())
            return {nullptr, SharedLife(), COM_ERR_NOT_OPEN};
        if (h.port->hungUp.load())
            return {nullptr, SharedLife(), COM_ERR_HANGUP};
        return h;
    }

private:
    Port slots_[LAST_PORT + 1];
};

// Marks the port hung up, for every later call to fail at once.
template <class Port> int HangUp(Port &p)
{
    p.hungUp.store(true);
    return COM_ERR_HANGUP;
}

} // namespace portslots

#endif
