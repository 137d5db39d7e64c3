// Child processes on Linux: posix_spawnp, one pipe for the child's standard output and
// error, and a pidfd that tells the reader when the child has ended (so a program it
// left running with the pipe open does not hold the end back).
#include "core/process_system.h"
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/one_line.h"

extern char **environ;

namespace engine {

namespace {

// A descriptor moved to 3 or above (close-on-exec), so that the child's own 0, 1 and 2,
// set up in order, never land on it: a program started with a standard stream closed
// gets its pipe there.
int aboveStandardStreams(int fd)
{
    if (fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

void closeIfOpen(int fd)
{
    if (fd >= 0)
        close(fd);
}

int startFailed(const char *program, const char *why)
{
    std::fprintf(stderr, "%s: cannot start %s: %s\n", EngineProgramName(), oneLine(program).c_str(),
                 why);
    return PROCESS_START_FAILED;
}

// What the child starts with: the signals' default actions (an ignored SIGPIPE or
// SIGINT of ours would stay ignored across exec) and no signal blocked.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool ready = false;

    SpawnSetup(int pipeWrite, bool ownGroup)
    {
        if (posix_spawnattr_init(&attributes) != 0)
            return;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            posix_spawnattr_destroy(&attributes);
            return;
        }
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int signum : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2,
                           SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU})
            sigaddset(&defaults, signum);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (ownGroup)
            flags |= POSIX_SPAWN_SETPGROUP; // a group of its own, numbered as the child
        ready = posix_spawnattr_setflags(&attributes, flags) == 0 &&
                posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
                posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
                posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
                posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                posix_spawn_file_actions_adddup2(&actions, pipeWrite, 1) == 0 &&
                posix_spawn_file_actions_adddup2(&actions, pipeWrite, 2) == 0 &&
                // Nothing else of ours reaches the child, close-on-exec or not: the
                // serial port above all, which the child would hold open after us.
                posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
};

} // namespace

int startChild(const char *const argv[], bool ownGroup, ChildSystem &child)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return startFailed(argv[0], std::strerror(errno));
    ends[0] = aboveStandardStreams(ends[0]);
    ends[1] = aboveStandardStreams(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        const int saved = errno;
        closeIfOpen(ends[0]);
        closeIfOpen(ends[1]);
        return startFailed(argv[0], std::strerror(saved));
    }
    pid_t pid = -1;
    int failure;
    {
        SpawnSetup setup(ends[1], ownGroup);
        failure = setup.ready ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes,
                                             const_cast<char *const *>(argv), environ)
                              : ENOMEM;
    }
    close(ends[1]);
    if (failure != 0) {
        close(ends[0]);
        if (failure == ENOENT || failure == ENOTDIR)
            return PROCESS_NOT_FOUND;
        return startFailed(argv[0], std::strerror(failure));
    }
    child.process = pid;
    child.output = ends[0];
    // A kernel before 5.3 has no pidfd: the output's end is then the child's end.
    child.group = syscall(SYS_pidfd_open, pid, 0);
    child.ownGroup = ownGroup;
    child.reaped = false;
    return 0;
}

int readChild(ChildSystem &child, char *buffer, int size)
{
    const int output = static_cast<int>(child.output);
    const int ended = static_cast<int>(child.group);
    for (;;) {
        pollfd watched[2] = {{output, POLLIN, 0}, {ended, POLLIN, 0}};
        int ready = poll(watched, ended >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (watched[0].revents == 0 && watched[1].revents != 0) {
            // The child has ended: what it wrote before is in the pipe, unless the
            // pipe was looked at just before the last of it came.
            ready = poll(watched, 1, 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return 0;
        }
        ssize_t count = read(output, buffer, static_cast<size_t>(size));
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return count > 0 ? static_cast<int>(count) : 0;
    }
}

void killChild(ChildSystem &child)
{
    if (child.reaped || child.process <= 0)
        return;
    const auto pid = static_cast<pid_t>(child.process);
    kill(child.ownGroup ? -pid : pid, SIGKILL);
}

void waitChild(ChildSystem &child)
{
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(child.process), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
}

int reapChild(ChildSystem &child)
{
    int status = 0;
    pid_t done;
    while ((done = waitpid(static_cast<pid_t>(child.process), &status, 0)) < 0 && errno == EINTR) {
    }
    child.reaped = true;
    closeIfOpen(static_cast<int>(child.output));
    closeIfOpen(static_cast<int>(child.group));
    child.output = child.group = -1;
    if (done < 0) {
        std::fprintf(stderr, "%s: the end of a child process was lost (%s)\n", EngineProgramName(),
                     std::strerror(errno));
        return PROCESS_KILLED;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return PROCESS_KILLED;
}

} // namespace engine
