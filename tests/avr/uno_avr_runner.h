// Runs uno-avr (the board firmware in simavr) for a test: a private directory for its
// tty link, frame log and standard error; its standard input for the shield's inputs.
#ifndef QUOREL_TESTS_UNO_AVR_RUNNER_H
#define QUOREL_TESTS_UNO_AVR_RUNNER_H

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class UnoAvr {
public:
    struct Options {
        std::vector<std::string> args; // after --firmware, --link and --log
        bool keepStdout = false;       // to a file, for output(); else /dev/null
        std::function<void(const std::string &link)> beforeStart; // e.g. put a file there
    };

    // Starts uno-avr and waits for its tty link. started() says whether that worked.
    UnoAvr() : UnoAvr(Options{}) {}
    explicit UnoAvr(const Options &options);
    ~UnoAvr();
    UnoAvr(const UnoAvr &) = delete;
    UnoAvr &operator=(const UnoAvr &) = delete;

    bool started() const { return pid_ > 0 && linkReady_; }
    const std::string &directory() const { return dir_; }
    const std::string &link() const { return link_; }

    // One line on its standard input ("key 505", "status 5", ...).
    void command(const std::string &line);
    // Sends a setting and waits until uno-avr has applied it ("# key 505" logged).
    bool set(const std::string &what, long value);

    // Every log line so far.
    std::vector<std::string> lines() const;
    // Index of the first line equal to `line` at or after `from`, waiting up to
    // `limit`; -1 if none came.
    int waitForLine(const std::string &line, size_t from = 0,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Index of the first line starting with prefix at or after `from`; -1 if none came.
    int waitForPrefix(const std::string &prefix, size_t from = 0,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The rest of the latest line that starts with prefix ("pins B " -> "05"), or "".
    std::string latest(const std::string &prefix) const;
    // Waits until latest(prefix) == value.
    bool waitForLatest(const std::string &prefix, const std::string &value,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Whether the board has crashed since its last reset ("crash" logged): it shows and
    // answers nothing more until the next one.
    bool crashed() const;
    // The log, one line each, for failure messages.
    std::string logText() const;

    // A wait for what a command to the board should show in the log. `answered` says
    // whether the board has answered requests sent after the command (it may wait for
    // them, a bounded time): the firmware takes the host's bytes in order, so it has
    // carried the command out by then, and uno-avr logs what the board shows before the
    // bytes it sends after it reach the host. From then on the log cannot turn out right
    // any more, and the wait ends there instead of at its limit; so it does once the
    // board has crashed.
    using Answered = std::function<bool()>;

    // Waits until latest(prefix) == value after a command sent when the log had `from`
    // lines. "" then; else what the log shows instead, said for a failure message.
    std::string awaitLatest(const std::string &prefix, const std::string &value, size_t from,
                            const Answered &answered,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until the four outputs ("pins B ") show `bits` after a B command sent when the
    // log had `from` lines. "" then; else what the outputs did, by pin ("output 2 lit pin
    // D12, expected D11"). Besides `answered`, it ends at once when an output that the
    // command leaves as it was changes: the firmware sets each pin once, to its new level.
    std::string awaitOutputs(unsigned bits, size_t from, const Answered &answered,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Sends quit and waits for the exit; the exit status (-1 if it had to be killed).
    int stop();
    // Waits for it to end by itself; the exit status, or -1 (killed at the limit).
    int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sends it a signal.
    void signal(int number);
    // What it wrote on standard error, and (with keepStdout) on standard output.
    std::string errors() const;
    std::string output() const;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool linkReady_ = false;
    int exitStatus_ = -1;
    std::string dir_, link_, log_, err_, out_;
};

// Bytes as two lower-case hex digits each, no spaces, as the logs show them.
std::string Hex(const std::string &bytes);
// The outputs as pin names, "D2 D13" ("none" for 0).
std::string OutputPins(unsigned bits);
// The status inputs that read high, as pin names, "A2 A4" ("none" for 0).
std::string StatusPins(unsigned bits);

#endif
