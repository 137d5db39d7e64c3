// uno-sim, the board simulator, as a board for the link tests: the real program on
// its own pseudo-terminal, reached through its --link path, its frame log read back
// from the file it writes, its inputs changed through control lines on its standard
// input.
#ifndef QUOREL_TESTS_SIM_BOARD_H
#define QUOREL_TESTS_SIM_BOARD_H

#ifdef _WIN32
// Under Wine the simulator runs on the Linux side: the same class, started from there.
#include "wine_board.h"
#else

#include "frame_log.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

class SimBoard : public LoggedBoard {
public:
    // Starts uno-sim with these options on top of the ones the tests always need.
    explicit SimBoard(const std::vector<std::string> &options)
    {
        char dir[] = "/tmp/quorel-link-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir_ = dir;
        link_ = dir_ + "/uno";
        log_ = dir_ + "/frames.log";
        out_ = dir_ + "/sim.out";
        ReadLogFrom(log_);
        std::vector<std::string> args = {
            UNO_SIM_PATH, "--headless", "--timestamps", "--link", link_, "--log", log_};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            std::perror("pipe");
            std::abort();
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        control_ = in[1];
        if (rc != 0) {
            std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
            std::abort();
        }
        // Ready once its tty is there.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat st;
        while (stat(link_.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    ~SimBoard() override
    {
        Tell("quit");
        close(control_);
        int status = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        unlink(log_.c_str());
        unlink(out_.c_str());
        unlink(link_.c_str());
        rmdir(dir_.c_str());
    }
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    const std::string &Device() const { return link_; }

    void Tell(const std::string &line) const override
    {
        std::string l = line + "\n";
        ssize_t n = write(control_, l.data(), l.size());
        (void)n;
    }

private:
    std::string dir_, link_, log_, out_;
    pid_t pid_ = -1;
    int control_ = -1;
};

#endif // _WIN32

#endif
