/*
 * Runs a simulator as a child process, feeds it lines through a pipe and parses its log, and
 * supplies the clock, sleep, failure exit and percentile that go with it. The constructor spawns
 * the child and polls until its link appears; Control then writes to the pipe until Stop closes
 * it. Each spawned pid is kept in one file-wide list until the child is reaped. BenchFail works
 * from that list because std::exit runs no destructors of local SimProcess objects.
 */
#include "sim_process.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int64_t BenchNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void BenchSleepNs(int64_t ns)
{
    if (ns <= 0)
        return;
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // An interrupted nanosleep stores the time left in its second argument, so the loop sleeps the
    // rest instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {

// Simulators still running: a failure ends them before the benchmark exits, since a
// simulator whose control input closes runs on.
std::vector<pid_t> running;

} // namespace

void BenchFail(const std::string &what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    for (pid_t pid : running) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::exit(1);
}

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;
constexpr int64_t START_LIMIT = 5000 * NS_PER_MS; // only bounds a simulator that never comes up
constexpr int64_t STOP_LIMIT = 5000 * NS_PER_MS;

// lstat looks at the link itself, so a symlink counts even when its target cannot be resolved.
bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits at most `limit` for the child to end; true when it did.
bool reap(pid_t pid, int64_t limit)
{
    int64_t until = BenchNow() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so it counts as ended instead of
        // being polled until the limit.
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (BenchNow() > until)
            return false;
        BenchSleepNs(2 * NS_PER_MS);
    }
}

} // namespace

SimProcess::SimProcess(const std::string &simPath, const std::string &dir, const std::string &name,
                       const std::vector<std::string> &options)
    : link_(dir + "/" + name + ".tty"), log_(dir + "/" + name + ".log")
{
    const std::string errPath = dir + "/" + name + ".err";
    // The wait below takes the link's existence as the sign of readiness; one left by an earlier
    // run would end it at once.
    unlink(link_.c_str());
    std::vector<std::string> args = {simPath, "--link", link_, "--log", log_, "--timestamps"};
    // uno-sim opens no window when told; uno-avr (the firmware in simavr) has none.
    if (simPath.size() >= 7 && simPath.compare(simPath.size() - 7, 7, "uno-sim") == 0)
        args.push_back("--headless");
    args.insert(args.end(), options.begin(), options.end());
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // has returned.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps the pipe's write end out of this child and later ones, so closing stdin_
    // really ends the input. The copy dup2 makes on standard input lacks the flag and survives the
    // exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        BenchFail(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, simPath.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[0]);
    if (rc != 0)
        BenchFail("cannot start " + simPath + ": " + std::strerror(rc));
    // Listed before anything below can fail, so that BenchFail also ends this child.
    running.push_back(pid_);
    stdin_ = pipeFds[1];
    // The simulator sends each byte on a timer; the kernel's default timer slack (50 us)
    // would make its line slower than 9600 baud and count against the program.
    std::ofstream slack("/proc/" + std::to_string(pid_) + "/timerslack_ns");
    // Without the flush the text would still sit in the stream's buffer, and the check below would
    // miss a refused write.
    slack << 1 << std::flush;
    if (!slack)
        std::fprintf(
            stderr,
            "bench: cannot tighten uno-sim's timer slack; its bytes may come up to 50 us late\n");

    int64_t until = BenchNow() + START_LIMIT;
    while (!exists(link_)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // This waitpid has reaped the child, so its pid must leave the list before BenchFail
            // signals every pid in it.
            running.erase(std::find(running.begin(), running.end(), pid_));
            pid_ = -1;
            BenchFail("uno-sim ended before it made " + link_ + ": " + readAll(errPath));
        }
        if (BenchNow() > until)
            BenchFail("uno-sim made no " + link_ + " within 5 s");
        BenchSleepNs(1 * NS_PER_MS);
    }
}

SimProcess::~SimProcess()
{
    Stop();
}

void SimProcess::Control(const std::string &line)
{
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // A write may accept only part of the text; done counts the bytes sent, and the next pass
        // continues from there.
        ssize_t n = write(stdin_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            BenchFail("cannot write to uno-sim: " + std::string(std::strerror(errno)));
        done += static_cast<size_t>(n);
    }
}

void SimProcess::Stop()
{
    // A second call does nothing, so the destructor may follow an explicit Stop.
    if (pid_ < 0)
        return;
    const char quit[] = "quit\n";
    ssize_t ignored = write(stdin_, quit, sizeof quit - 1);
    (void)ignored;
    close(stdin_);
    stdin_ = -1;
    // Each stage gets its own 5 s: first for "quit", then for SIGTERM, then for SIGKILL.
    if (!reap(pid_, STOP_LIMIT)) {
        kill(pid_, SIGTERM);
        if (!reap(pid_, STOP_LIMIT)) {
            kill(pid_, SIGKILL);
            reap(pid_, STOP_LIMIT);
        }
    }
    running.erase(std::find(running.begin(), running.end(), pid_));
    pid_ = -1;
}

std::vector<SimLine> SimProcess::ReadLog() const
{
    std::vector<SimLine> lines;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        // "<seconds>.<9 digits> <text>"
        size_t dot = line.find('.');
        size_t space = line.find(' ');
        if (dot == std::string::npos || space == std::string::npos || space != dot + 10)
            continue;
        // "12.000500000 S" has its dot at 2 and its space at 12, and gives 12000500000 ns with
        // text "S". Nine digits are whole nanoseconds, so they need no scaling.
        int64_t sec = std::strtoll(line.substr(0, dot).c_str(), nullptr, 10);
        int64_t ns = std::strtoll(line.substr(dot + 1, 9).c_str(), nullptr, 10);
        lines.push_back({sec * 1'000'000'000 + ns, line.substr(space + 1)});
    }
    return lines;
}

double BenchPercentile(std::vector<double> samples, double share)
{
    if (samples.empty())
        return NAN;
    std::sort(samples.begin(), samples.end());
    // Ranks count from 1: a share of 0.5 over 7 samples gives ceil(3.5) = 4, hence samples[3]. The
    // clamp lifts a share of 0 to rank 1, the smallest sample.
    size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(samples.size())));
    rank = std::clamp<size_t>(rank, 1, samples.size());
    return samples[rank - 1];
}
