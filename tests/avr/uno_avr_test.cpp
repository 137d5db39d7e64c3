// uno-avr itself, as a tool a person or a script runs: what it refuses, what it prints,
// and what it leaves behind.
#include "uno_avr_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(UnoAvrTool, RefusesWhatIsNoAvrFirmware) {
    char textFile[] = "/tmp/quorel-avr-text-XXXXXX";
    int fd = mkstemp(textFile);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not firmware\n", 13), 13);
    close(fd);
    struct Case {
        const char *what, *path, *message;
    } cases[] = {
        {"a missing file", "/nonexistent/board.elf", "cannot open the firmware"},
        {"a text file", textFile, "is not an ELF file"},
        {"a program for this machine", "/proc/self/exe", "for another processor"},
    };
    for (const Case &c : cases) {
        UnoAvr::Options options;
        options.args = {"--firmware", c.path}; // the later --firmware counts
        UnoAvr sim(options);
        EXPECT_FALSE(sim.started()) << c.what;
        EXPECT_EQ(sim.waitForExit(), 1) << c.what;
        EXPECT_NE(sim.errors().find(c.message), std::string::npos) << c.what << ": " << sim.errors();
        EXPECT_FALSE(Exists(sim.link())) << c.what << " left a link behind";
    }
    unlink(textFile);
}

// simavr and its LCD part print on stdout; none of that may reach uno-avr's own lines.
TEST(UnoAvrTool, StandardOutputCarriesOnlyItsOwnLines) {
    UnoAvr::Options options;
    options.keepStdout = true;
    UnoAvr sim(options);
    ASSERT_TRUE(sim.started()) << sim.errors();
    ASSERT_TRUE(sim.waitForLatest("lcd0 ", "Quorel board    ")) << sim.logText();
    ASSERT_TRUE(sim.set("key", 12));
    ASSERT_EQ(sim.stop(), 0);

    const std::regex own(
        "# board on /dev/pts/[0-9]+ \\(link .*\\)|open|close|reset|start|crash|"
        "pins B [0-9a-f]{2}|pwm [0-9]{1,3}|lcd[01] .{16}|# (key|analog|status) [0-9]+.*|"
        "[AB] [0-9a-f]{2}|[TU] [0-9a-f]{32}|[?~] [0-9a-f]{2}|x [ABTU] [0-9]+ bytes");
    std::istringstream lines(sim.output());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, own)) << "not a line of uno-avr's: \"" << line << "\"";
        count++;
    }
    EXPECT_GE(count, 6) << sim.output();
    EXPECT_EQ(sim.errors(), "");
}

TEST(UnoAvrTool, TimestampsAreMonotonicSecondsWithNanoseconds) {
    UnoAvr::Options options;
    options.args = {"--timestamps"};
    UnoAvr sim(options);
    ASSERT_TRUE(sim.started()) << sim.errors();
    // The start-up lines and the program's greeting on the LCD.
    std::vector<std::string> lines;
    for (int i = 0; i < 2000 && lines.size() < 7; i++) {
        std::this_thread::sleep_for(5ms);
        lines = sim.lines();
    }
    ASSERT_GE(lines.size(), 7u) << sim.logText();
    const std::regex stamped("([0-9]+)\\.([0-9]{9}) (.+)");
    long double last = 0;
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stamped)) << "\"" << line << "\"";
        long double at = std::stold(m[1].str() + "." + m[2].str());
        EXPECT_GE(at, last) << line;
        last = at;
    }
    EXPECT_EQ(sim.stop(), 0);
}

TEST(UnoAvrTool, BadCommandsAreReportedAndTheRestStillWork) {
    UnoAvr sim;
    ASSERT_TRUE(sim.started()) << sim.errors();
    const char *bad[] = {"key 1024", "key -1", "analog many", "status 16", "button middle",
                         "frobnicate", "quit now"};
    for (const char *command : bad)
        sim.command(command);
    ASSERT_TRUE(sim.set("key", 7)) << "a good command after bad ones was not taken";
    std::string errors = sim.errors();
    for (const char *command : bad)
        EXPECT_NE(errors.find(std::string("\"") + command + "\""), std::string::npos)
            << "no message for \"" << command << "\" in:\n" << errors;
    EXPECT_EQ(sim.stop(), 0);
}

TEST(UnoAvrTool, ReplacesAStaleLinkAndRemovesItOnExit) {
    for (int sig : {0, SIGTERM, SIGINT}) {
        UnoAvr::Options options;
        options.beforeStart = [](const std::string &link) {
            ASSERT_EQ(symlink("/dev/pts/nonexistent", link.c_str()), 0);
        };
        UnoAvr sim(options);
        ASSERT_TRUE(sim.started()) << sim.errors();
        char target[128] = {};
        ASSERT_GT(readlink(sim.link().c_str(), target, sizeof target - 1), 0);
        EXPECT_STRNE(target, "/dev/pts/nonexistent");
        if (sig == 0) {
            EXPECT_EQ(sim.stop(), 0);
        } else {
            sim.signal(sig);
            EXPECT_EQ(sim.waitForExit(), 0) << "signal " << sig;
        }
        EXPECT_FALSE(Exists(sim.link())) << "signal " << sig << " left the link behind";
    }
}

TEST(UnoAvrTool, LeavesAnOrdinaryFileAtTheLinkPathAlone) {
    UnoAvr::Options options;
    options.beforeStart = [](const std::string &link) { std::ofstream(link) << "mine\n"; };
    UnoAvr sim(options);
    EXPECT_EQ(sim.waitForExit(), 1);
    EXPECT_NE(sim.errors().find("is not a symlink"), std::string::npos) << sim.errors();
    std::ifstream kept(sim.link());
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "mine");
}

} // namespace
