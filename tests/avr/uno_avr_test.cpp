// uno-avr itself, as a tool a person or a script runs: what it refuses, what it prints,
// and what it leaves behind.
#include "uno_avr_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// lstat looks at the link itself, so a link left behind is noticed even when its terminal no
// longer exists.
bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Empty text passes when length is 0, so callers that pass the text's own size check for emptiness
// first.
bool AllOf(const std::string &text, const char *alphabet, size_t length)
{
    return text.size() == length && text.find_first_not_of(alphabet) == std::string::npos;
}
// Lower case only: "0c" passes as a logged byte and "0C" does not.
const char HEX[] = "0123456789abcdef";
const char DIGITS[] = "0123456789";

// True for the lines uno-avr's README lists, and nothing else (no std::regex: GCC 12
// warns in its headers under TSan).
bool IsOwnLine(const std::string &line)
{
    for (const char *bare : {"open", "close", "reset", "start", "crash", "# reset"})
        if (line == bare)
            return true;
    // Sets rest only when the prefix matches, so the checks below can be tried one after another
    // with the same string.
    auto after = [&](const std::string &prefix, std::string *rest) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            return false;
        *rest = line.substr(prefix.size());
        return true;
    };
    std::string rest;
    if (after("# board on /dev/pts/", &rest))
        return rest.find(" (link ") != std::string::npos;
    if (after("pins B ", &rest) || after("A ", &rest) || after("B ", &rest) || after("? ", &rest) ||
        after("~ ", &rest))
        return AllOf(rest, HEX, 2);
    if (after("T ", &rest) || after("U ", &rest))
        return AllOf(rest, HEX, 32);
    if (after("flash ", &rest))
        return AllOf(rest, HEX, 4);
    // One to three digits; the value itself is not held to a range.
    if (after("pwm ", &rest))
        return !rest.empty() && rest.size() <= 3 && AllOf(rest, DIGITS, rest.size());
    if (after("lcd0 ", &rest) || after("lcd1 ", &rest))
        return rest.size() == 16;
    for (const char *echo : {"# key ", "# analog ", "# status "})
        if (after(echo, &rest)) {
            // Takes the digits up to the first space, or the whole rest if there is none, so text
            // after the number is not checked.
            std::string number = rest.substr(0, rest.find(' '));
            return !number.empty() && AllOf(number, DIGITS, number.size());
        }
    // The shortest line accepted is like "x T 5 bytes": a letter, a space, one character and the
    // six of " bytes" make nine.
    if (after("x ", &rest))
        return rest.size() > 8 && std::string("ABTU").find(rest[0]) != std::string::npos &&
               rest.compare(rest.size() - 6, 6, " bytes") == 0;
    return false;
}

void WriteText(const std::string &path, const std::string &text)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // uno-avr opens it.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(UnoAvrTool, RefusesWhatIsNoAvrFirmware)
{
    char dirTemplate[] = "/tmp/quorel-avr-bad-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string text = dir + "/text", badSum = dir + "/bad-sum.hex", cut = dir + "/cut.hex",
                      inBoot = dir + "/in-boot.hex", lowBoot = dir + "/low-boot.hex",
                      shortImage = dir + "/short.bin";
    WriteText(text, "not firmware\n");
    // 2 bytes (0C 94) at 0x0000, one checksum digit off.
    WriteText(badSum, ":020000000C945F\n:00000001FF\n");
    // The checksum is right here: 02 + 0C + 94 is A2, and A2 + 5E is 100, whose low byte is zero.
    // Only the end record is absent, so nothing else can cause the refusal.
    WriteText(cut, ":020000000C945E\n");
    // The same 2 bytes at 0x7E00, where the bootloader lives.
    WriteText(inBoot, ":027E00000C94E0\n:00000001FF\n");
    // A well-formed file, refused only because it is passed as a bootloader and its data lies at
    // 0x0000.
    WriteText(lowBoot, ":020000000C945E\n:00000001FF\n");
    WriteText(shortImage, std::string(1024, '\xff'));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"a missing file", {"--firmware", "/nonexistent/board.elf"}, "cannot open /nonexistent"},
        {"a text file", {"--firmware", text}, "neither an ELF file nor an Intel HEX file"},
        {"a program for this machine", {"--firmware", "/proc/self/exe"}, "for another processor"},
        {"a HEX record with a wrong checksum", {"--firmware", badSum}, "line 1: bad checksum"},
        {"a HEX file cut short", {"--firmware", cut}, "no end record"},
        {"a program running into the boot section",
         {"--firmware", inBoot},
         "data at 0x7E00 outside 0x0000..0x7DFF"},
        {"a bootloader below the boot section",
         {"--bootloader", lowBoot},
         "the bootloader: " + lowBoot + " line 1: data at 0x0000 outside"},
        {"a flash file of the wrong size",
         {"--flash-file", shortImage},
         "is 1024 bytes, not a flash image of 32768"},
    };
    for (const Case &c : cases) {
        UnoAvr::Options options;
        options.args = c.args; // a later --firmware counts
        UnoAvr sim(options);
        EXPECT_FALSE(sim.started()) << c.what;
        // The constructor has usually reaped the process by now, and waitForExit() then returns
        // the status it stored.
        EXPECT_EQ(sim.waitForExit(), 1) << c.what;
        EXPECT_NE(sim.errors().find(c.message), std::string::npos)
            << c.what << ": " << sim.errors();
        // Has to be asked while sim exists, because its destructor removes the whole directory and
        // the link with it.
        EXPECT_FALSE(Exists(sim.link())) << c.what << " left a link behind";
    }
    std::filesystem::remove_all(dir);
}

// simavr and its LCD part print on stdout; none of that may reach uno-avr's own lines.
TEST(UnoAvrTool, StandardOutputCarriesOnlyItsOwnLines)
{
    UnoAvr::Options options;
    options.keepStdout = true;
    UnoAvr sim(options);
    ASSERT_TRUE(sim.started()) << sim.errors();
    // No command was sent, so there is no answer to wait for: the wait ends with the greeting, a
    // crash or the time limit. With `from` at 0 every line counts as new. The value is padded with
    // spaces to the 16 columns of the display, and an empty result means success.
    std::string greeting = sim.awaitLatest("lcd0 ", "Quorel board    ", 0, [] { return false; });
    ASSERT_TRUE(greeting.empty()) << "the top row shows " << greeting << "\n" << sim.logText();
    ASSERT_TRUE(sim.set("key", 12));
    // Standard output is read only after the process has ended, so the file holds all it wrote.
    ASSERT_EQ(sim.stop(), 0);

    std::istringstream lines(sim.output());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(IsOwnLine(line)) << "not a line of uno-avr's: \"" << line << "\"";
        count++;
    }
    // Without a minimum, an empty output would pass the loop above.
    EXPECT_GE(count, 6) << sim.output();
    EXPECT_EQ(sim.errors(), "");
}

TEST(UnoAvrTool, TimestampsAreMonotonicSecondsWithNanoseconds)
{
    UnoAvr::Options options;
    options.args = {"--timestamps"};
    UnoAvr sim(options);
    ASSERT_TRUE(sim.started()) << sim.errors();
    // The start-up lines and the program's greeting on the LCD.
    std::vector<std::string> lines;
    // Each line begins with its time here, so the waits that compare the start of a line would
    // find nothing. The test polls the line count instead, for about ten seconds at most.
    for (int i = 0; i < 2000 && lines.size() < 7; i++) {
        std::this_thread::sleep_for(5ms);
        lines = sim.lines();
    }
    ASSERT_GE(lines.size(), 7u) << sim.logText();
    // Pairs compare seconds first and nanoseconds second, so 12.999999999 comes before
    // 13.000000001.
    std::pair<long long, long long> last{0, 0};
    for (const std::string &line : lines) {
        // "<seconds>.<9 digits> <text>"
        size_t dot = line.find('.'), space = line.find(' ');
        ASSERT_NE(dot, std::string::npos) << "\"" << line << "\"";
        // Exactly nine characters lie between dot and space: in "12.000000345 open" the dot is at
        // 2 and the space at 12.
        ASSERT_EQ(space, dot + 10) << "\"" << line << "\"";
        std::string seconds = line.substr(0, dot), nanos = line.substr(dot + 1, 9);
        // Checked before std::stoll, which throws when it finds no digits.
        ASSERT_TRUE(!seconds.empty() && AllOf(seconds, DIGITS, seconds.size())) << line;
        ASSERT_TRUE(AllOf(nanos, DIGITS, 9)) << line;
        EXPECT_TRUE(IsOwnLine(line.substr(space + 1))) << line;
        std::pair<long long, long long> at{std::stoll(seconds), std::stoll(nanos)};
        // Equal times are accepted, since two lines may carry the same stamp.
        EXPECT_GE(at, last) << line;
        last = at;
    }
    EXPECT_EQ(sim.stop(), 0);
}

TEST(UnoAvrTool, BadCommandsAreReportedAndTheRestStillWork)
{
    UnoAvr sim;
    ASSERT_TRUE(sim.started()) << sim.errors();
    const char *bad[] = {"key 1024",      "key -1",     "analog many", "status 16",
                         "button middle", "frobnicate", "quit now"};
    for (const char *command : bad)
        sim.command(command);
    // Commands go down one pipe in order, so the echo of this one shows that the bad ones were
    // read before it. It also shows that "quit now" did not end the process.
    ASSERT_TRUE(sim.set("key", 7)) << "a good command after bad ones was not taken";
    std::string errors = sim.errors();
    // The message must quote the whole command, so one bad command's message cannot stand in for
    // another's.
    for (const char *command : bad)
        EXPECT_NE(errors.find(std::string("\"") + command + "\""), std::string::npos)
            << "no message for \"" << command << "\" in:\n"
            << errors;
    EXPECT_EQ(sim.stop(), 0);
}

TEST(UnoAvrTool, ReplacesAStaleLinkAndRemovesItOnExit)
{
    // 0 stands for an ordinary quit through stop(); the other two end the process by signal.
    for (int sig : {0, SIGTERM, SIGINT}) {
        UnoAvr::Options options;
        options.beforeStart = [](const std::string &link) {
            // A fatal assertion leaves only this lambda, not the test, and the constructor then
            // carries on.
            ASSERT_EQ(symlink("/dev/pts/nonexistent", link.c_str()), 0);
        };
        UnoAvr sim(options);
        ASSERT_TRUE(sim.started()) << sim.errors();
        char target[128] = {};
        // readlink adds no terminator. The zeroed array and the one byte held back keep the target
        // a proper string.
        ASSERT_GT(readlink(sim.link().c_str(), target, sizeof target - 1), 0);
        EXPECT_STRNE(target, "/dev/pts/nonexistent");
        if (sig == 0) {
            EXPECT_EQ(sim.stop(), 0);
        } else {
            sim.signal(sig);
            // Expects a normal exit with status 0: a process killed by the signal itself would
            // give -1.
            EXPECT_EQ(sim.waitForExit(), 0) << "signal " << sig;
        }
        EXPECT_FALSE(Exists(sim.link())) << "signal " << sig << " left the link behind";
    }
}

TEST(UnoAvrTool, LeavesAnOrdinaryFileAtTheLinkPathAlone)
{
    UnoAvr::Options options;
    options.beforeStart = [](const std::string &link) { std::ofstream(link) << "mine\n"; };
    UnoAvr sim(options);
    // started() is not asked, because the runner takes the ordinary file for the link and may
    // report a start. The exit status is what tells, and no quit is sent, since the process has to
    // give up by itself.
    EXPECT_EQ(sim.waitForExit(), 1);
    EXPECT_NE(sim.errors().find("is not a symlink"), std::string::npos) << sim.errors();
    std::ifstream kept(sim.link());
    std::string content;
    // getline drops the newline, so the text is compared without it.
    std::getline(kept, content);
    EXPECT_EQ(content, "mine");
}

} // namespace
