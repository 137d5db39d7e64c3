// A uno-sim child process for the benchmarks: started on a symlinked pseudo-terminal
// with a time-stamped frame log, fed control lines on its standard input, ended with
// "quit". Every wait is bounded; a failure says what did not happen and ends the
// benchmark with status 1.
#ifndef QUOREL_BENCH_SIM_PROCESS_H
#define QUOREL_BENCH_SIM_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// Nanoseconds of CLOCK_MONOTONIC: the clock of uno-sim's --timestamps.
int64_t BenchNow();
void BenchSleepNs(int64_t ns);
// Prints "bench: <what>" on stderr and exits with status 1.
[[noreturn]] void BenchFail(const std::string &what);

struct SimLine {
    int64_t at; // CLOCK_MONOTONIC ns of the event
    std::string text;
};

class SimProcess {
public:
    // Starts `simPath` (uno-sim, or uno-avr) with --link <dir>/<name>.tty --log
    // <dir>/<name>.log --timestamps (and uno-sim's --headless) and the extra options;
    // returns once the link exists.
    SimProcess(const std::string &simPath, const std::string &dir, const std::string &name,
               const std::vector<std::string> &options);
    ~SimProcess(); // stops the simulator if Stop was not called
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    const std::string &Link() const { return link_; }
    const std::string &LogPath() const { return log_; }
    // Writes one control line ("analog 300") to the simulator's standard input.
    void Control(const std::string &line);
    // Ends the simulator ("quit", then a bounded wait) so that its log is complete.
    void Stop();
    // The frame log as it stands, one entry per line.
    std::vector<SimLine> ReadLog() const;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string link_;
    std::string log_;
};

// The value below which `share` of the sorted samples fall (nearest rank).
double BenchPercentile(std::vector<double> samples, double share);

#endif
