// The table of ports behind the calls of serial.h (serial_common.cpp), and how each of
// those calls starts on it. Private to the engine.
//
// Every COM number owns one slot, indexed by the number itself. A slot's `life` lock
// keeps its device open: the calls that use an open port hold it shared for the whole
// call, open and close hold it exclusively, so a close waits for the call in flight and
// never closes a device under it. Writers also take the slot's `writing` mutex, so that
// two writers' bytes never interleave, and keep to the line's pace there: the slot knows
// when the last byte written will have left.
#ifndef QUOREL_ENGINE_CORE_PORT_SLOTS_H
#define QUOREL_ENGINE_CORE_PORT_SLOTS_H

#include "serial.h"
#include "serial_device.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace engine {

constexpr int FIRST_PORT = 1;
constexpr int LAST_PORT = 255;

inline bool validPort(int port)
{
    return port >= FIRST_PORT && port <= LAST_PORT;
}

struct PortSlot {
    bool isOpen() const { return device != nullptr; }
    std::shared_mutex life;               // shared: a call in flight; exclusive: open, close
    std::mutex writing;                   // one writer at a time
    std::unique_ptr<SerialDevice> device; // written only under `life` held exclusively
    std::atomic<bool> hungUp{false};      // sticky until the port is opened again
    SerialClock::duration charTime{};     // one character on the wire; set at open
    SerialClock::time_point wireFree{};   // when the last byte written has left; under `writing`
    std::atomic<SerialClock::rep> readFrom{
        0}; // wireFree, for the reader: its time-out counts from then
    // Kept across close and open: the number's setting, not the open's.
    std::atomic<int> readTimeoutMs{COM_DEFAULT_READ_TIMEOUT_MS};
};

using SharedLife = std::shared_lock<std::shared_mutex>;
using ExclusiveLife = std::unique_lock<std::shared_mutex>;

// What a call holds of its port while it runs: the slot and its `life` lock. When
// `rc` is not 0 it holds nothing and returns `rc` at once.
template <class Lock> struct Hold {
    PortSlot *port;
    Lock life;
    int rc;
};

class PortTable {
public:
    PortSlot &operator[](int port) { return slots_[port]; }

    // The start of every call: the number checked, the slot found, its `life` lock
    // taken (shared by the calls that use an open port, exclusive by open and close).
    template <class Lock> Hold<Lock> enter(int port)
    {
        if (!validPort(port))
            return {nullptr, Lock(), COM_ERR_BAD_PORT};
        PortSlot &p = slots_[port];
        return {&p, Lock(p.life), 0};
    }

    // The start of a call that uses the open port: also fails at once on a port that
    // is not open or has hung up.
    Hold<SharedLife> use(int port)
    {
        Hold<SharedLife> h = enter<SharedLife>(port);
        if (h.rc != 0)
            return h;
        if (!h.port->isOpen())
            return {nullptr, SharedLife(), COM_ERR_NOT_OPEN};
        if (h.port->hungUp.load())
            return {nullptr, SharedLife(), COM_ERR_HANGUP};
        return h;
    }

private:
    PortSlot slots_[LAST_PORT + 1];
};

// A device call's result, passed on: a hang-up is marked on the port, for every later
// call to fail at once.
inline int settle(PortSlot &p, int rc)
{
    if (rc == COM_ERR_HANGUP)
        p.hungUp.store(true);
    return rc;
}

} // namespace engine

#endif
