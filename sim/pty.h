// The board's end of a pseudo-terminal, and the symbolic link that names it.
//
// Principles of operation
//
// The simulator holds only the master; keeping no slave descriptor of its own is what
// lets the host's close show. Linux tells whether anyone has the slave open: POLLHUP
// on the master while no one does (once the slave has been opened and closed at least
// once, which create() does, setting the slave to raw 9600 8N1 on the way). That
// "level" is not enough alone: it is set all the time the tty is closed, so the master
// cannot be polled then; a close followed at once by an open leaves it as it was; and
// it lags the events of the open or close that moves it.
//
// So an inotify watch on the slave device wakes the simulator on every open and close,
// and says what happened even when the level has come back by the time we look. Its
// events are not counted (inotify merges two alike events in a row, and this program's
// own brief opens are among them); the rules are:
//   - the host is open from an open event (or bytes it left), closed from a close
//     event or the level showing no one;
//   - a close event seen while the level still shows the tty open is a close not yet
//     finished or a reopen whose event is still to come; it is decided by the level
//     turning, or by an open event, or after 100 ms by the level alone (a host holding
//     a second descriptor); nextLook() says when to look again meanwhile;
//   - without inotify, the level alone, looked at every 10 ms while closed.
// A host that holds the slave open twice and closes one of the two looks like a close
// and an open.
//
// Bytes written to the master that the host did not read before it closed stay in the
// slave's input queue and would greet the next process that opens it, which a real
// USB serial port never does; dropStaleInput() discards them after a close.
//
// The host's flock() and TIOCEXCL on the slave are left alone: the simulator opens the
// slave itself only at creation and for a moment after the host has closed it.

#ifndef UNO_SIM_PTY_H
#define UNO_SIM_PTY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"

namespace unosim {

class Pty {
public:
    Pty() = default;
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    Pty(Pty &&other) noexcept;
    Pty &operator=(Pty &&other) noexcept;
    ~Pty();

    // Makes a new pair, closed, raw. False with a message.
    bool create(std::string &error);
    // Closes the master: a process holding the slave sees a hang-up.
    void close();
    bool alive() const { return master_ >= 0; }

    int masterFd() const { return master_; }
    int watchFd() const { return watch_; } // -1 without inotify
    const std::string &slavePath() const { return slave_; }

    // Whether the host has the slave open, as far as the changes reported so far go.
    bool hostOpen() const { return hostOpen_; }

    // The host's opens and closes since the last call, in order. Call when the watch is
    // readable, when the master shows POLLHUP or POLLERR, and at nextLook().
    enum class Change { Opened, Closed };
    void changes(Nanos now, std::vector<Change> &out);
    // When changes() must be called even if nothing wakes us, or NEVER.
    Nanos nextLook(Nanos now) const;
    // Discards bytes the host left unread in the slave's input. Call after a Closed
    // (and after reading what the host sent); reports an open that came meanwhile.
    void dropStaleInput(Nanos now, std::vector<Change> &out);

    // Reads what the master has, up to `max`. Returns the count; 0 when nothing is
    // waiting; -1 when the host has closed (EIO) with nothing left to read.
    long read(std::uint8_t *buf, size_t max);
    // Writes without blocking; returns the count taken (0 when full). While the host
    // does not have the slave open the bytes are taken and lost.
    size_t write(const std::uint8_t *bytes, size_t count);

private:
    struct WatchEvents {
        bool opened = false;
        bool closed = false;
        bool openedAfterClose = false; // an open event after the last close event
        bool closedWriter = false;     // a close of a file open for writing: never ours
    };
    WatchEvents readWatch();
    // Works out the changes from where the host was, the events, and the level now.
    // levelCounts: an open level is evidence of an open (see the rules above).
    void settle(Nanos now, WatchEvents seen, bool levelCounts, std::vector<Change> &out);

    int master_ = -1;
    int watch_ = -1;
    std::string slave_;
    bool hostOpen_ = false;
    Nanos undecidedSince_ = NEVER; // a close seen while the level still showed open
    bool writeFailed_ = false;
    bool warnedExclusive_ = false;
};

// A symbolic link pointed at the current slave, replaced atomically, and removed only
// while it still points where this program put it.
class Link {
public:
    explicit Link(std::string path) : path_(std::move(path)) {}
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    bool wanted() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // Points the link at `target`; refuses to replace anything but a symbolic link.
    bool point(const std::string &target, std::string &error);
    void remove();

private:
    std::string path_;
    std::string target_;
};

} // namespace unosim

#endif
