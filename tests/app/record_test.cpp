// The recording to CSV, in-process: a recording of uno-sim checked row by row against
// its log of the replies it sent and the commands it got; a recorder that falls behind;
// files that cannot be written, fill up, or vanish.
#include "Record.h"
#include "panel.h"
#include "sim_link.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace linktest;

// ---- Reading a recording back -----------------------------------------------------------

struct Row {
    double time;
    std::vector<std::string> fields; // every column, the time first, unquoted
};

struct Recording {
    bool whole = true;     // every line ends in a newline and has every column
    std::string header;    // the first line
    std::vector<Row> rows; // the rest
    std::string firstBad;  // the first line that is not a row
};

// Splits a CSV line; a quoted field may hold commas and doubled quotes.
std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            out.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

Recording Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    Recording r;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? nl : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (first) {
            r.header = line + "\n";
            first = false;
            continue;
        }
        std::vector<std::string> f = Fields(line);
        char *end = nullptr;
        const double time = f.empty() ? 0 : std::strtod(f[0].c_str(), &end);
        const bool row = nl != std::string::npos && f.size() == 11 && end != f[0].c_str() &&
                         *end == '\0' && (f[1] == "reply" || f[1] == "command");
        if (!row) {
            if (r.whole)
                r.firstBad = line;
            r.whole = false;
            continue;
        }
        r.rows.push_back({time, f});
    }
    return r;
}

std::string TempPath(const char *name)
{
    char dir[] = "/tmp/quorel-record-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    return std::string(dir) + "/" + name;
}

void RemoveWithFolder(const std::string &path)
{
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
}

// A recorder of its own for each test: it is large, so not on the stack.
std::unique_ptr<Recorder> NewRecorder()
{
    return std::unique_ptr<Recorder>(new Recorder{});
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// ---- Against the board ----------------------------------------------------------------------

// The shield's key ladder: the band a reading falls in.
std::string BandOf(uint32_t key)
{
    const struct {
        uint32_t upTo;
        const char *name;
    } bands[] = {{130, "Right"}, {320, "Up"}, {500, "Down"}, {720, "Left"}, {800, "Select"}};
    for (const auto &b : bands)
        if (key <= b.upTo)
            return b.name;
    return "none";
}

// What a command frame of the simulator's log is as a row: its name and value.
std::pair<std::string, std::string> AsRow(const std::string &frame)
{
    const std::string hex = frame.substr(2);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    switch (frame[0]) {
    case 'A':
        return {"PWM", std::to_string(static_cast<unsigned char>(bytes[0]))};
    case 'B':
        return {"Outputs", std::to_string(static_cast<unsigned char>(bytes[0]))};
    default:
        return {frame[0] == 'T' ? "Top line" : "Bottom line", bytes.substr(0, bytes.find('\0'))};
    }
}

class RecordBoard : public SimLink {};

TEST_F(RecordBoard, EveryReplyAndCommandIsARowInOrderAndNoneIsMadeUp)
{
    SimBoard &board = Start({"--no-reset", "--log-replies"}); // paced at 9600 baud
    StartPoller();
    auto rec = NewRecorder();
    const std::string path = TempPath("run.csv");
    ASSERT_EQ(RecordStart(rec.get(), &dev, path.c_str()), 0) << rec->message;
    ASSERT_EQ(Connect(), 0);
    std::vector<std::string> sent;
    for (int i = 0; i < 150; ++i) { // about three seconds
        board.Tell("analog " + std::to_string((i * 37) % 1024));
        if (i % 10 == 0)
            board.Tell("key " + std::to_string((i * 53) % 1024));
        if (i % 16 == 5)
            board.Tell("status " + std::to_string(i % 16));
        std::string cmd;
        if (i % 25 == 3) {
            cmd = std::string("A") + char(i);
        } else if (i % 25 == 11) {
            cmd = std::string("B") + char(i & 0x0F);
        } else if (i % 50 == 20) {
            char line[UNO_LINE_CMD_LEN];
            UnoBuildLineCommand(i % 100 == 20 ? 'T' : 'U', i == 20 ? "say \"hi\", all" : "x", line);
            cmd.assign(line, sizeof line);
        }
        if (!cmd.empty()) {
            Write(cmd);
            sent.push_back(FrameOf(cmd));
        }
        std::this_thread::sleep_for(20ms);
    }
    Disconnect();
    RecordStop(rec.get());
    EXPECT_EQ(rec->state.load(), RECORD_IDLE) << rec->message;

    const Recording r = Read(path);
    EXPECT_EQ(r.header, RECORD_HEADER);
    ASSERT_TRUE(r.whole) << r.firstBad;
    EXPECT_EQ(rec->rows.load(), r.rows.size()) << "the row count the panel shows";

    std::vector<Readings> logged;
    for (const std::string &t : board.Texts()) {
        unsigned key, analog, status;
        if (std::sscanf(t.c_str(), "R %u %u %u", &key, &analog, &status) == 3)
            logged.push_back({key, analog, status});
    }
    std::vector<Readings> recorded;
    std::vector<std::pair<std::string, std::string>> commands;
    double last = 0;
    for (const Row &row : r.rows) {
        EXPECT_GE(row.time, last) << "rows in time order";
        last = row.time;
        const auto &f = row.fields;
        EXPECT_EQ(f[0].size() - f[0].find('.'), 4u) << f[0] << ": seconds to the millisecond";
        if (f[1] == "reply") {
            Readings got{uint32_t(std::stoul(f[2])), uint32_t(std::stoul(f[4])),
                         unsigned(std::stoul(f[5]) | std::stoul(f[6]) << 1 | std::stoul(f[7]) << 2 |
                                  std::stoul(f[8]) << 3)};
            recorded.push_back(got);
            EXPECT_EQ(f[3], BandOf(got.key)) << f[2];
            EXPECT_EQ(f[9] + f[10], "");
        } else {
            commands.push_back({f[9], f[10]});
            for (int i = 2; i <= 8; ++i)
                EXPECT_EQ(f[size_t(i)], "") << "a command row has no readings";
        }
    }
    // Every reply the board sent since the open, in order; the one on the line when the
    // disconnect stopped the poller may be missing (the poller never stored it).
    // Every reply the poller stored, in order: the device's own history holds the same.
    uint64_t cursor = 0, lost = 0;
    std::vector<UnoReplyEntry> stored(UNO_HISTORY_LEN);
    stored.resize(
        size_t(UnoHistoryRead(&dev.replies, &cursor, stored.data(), int(stored.size()), &lost)));
    ASSERT_EQ(lost, 0u);
    ASSERT_EQ(recorded.size(), stored.size()) << "replies the poller stored are missing";
    for (size_t i = 0; i < recorded.size(); ++i)
        ASSERT_EQ(recorded[i],
                  (Readings{stored[i].keyReading, stored[i].analogReading, stored[i].statusBits}))
            << "reply row " << i;
    // And each of them a reply the board sent, in the order it sent them. (The poller
    // keeps out a reply it cannot tell whole, such as one whose quiet behind it was looked
    // at too late; the board's log still has it.)
    ASSERT_GT(logged.size(), 100u);
    size_t at = 0;
    for (size_t i = 0; i < recorded.size(); ++i, ++at) {
        while (at < logged.size() && !(logged[at] == recorded[i]))
            ++at;
        ASSERT_LT(at, logged.size()) << "reply row " << i << " is no reply the board sent next";
    }
    std::printf("replies the board sent %zu, recorded %zu\n", logged.size(), recorded.size());
    // Every command the board got, in order: the ones sent here (the panel's own PWM
    // value on connect is not sent by this test's connect).
    ASSERT_EQ(Commands(), sent) << board.Dump();
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string &frame : sent)
        expected.push_back(AsRow(frame));
    EXPECT_EQ(commands, expected);
    RemoveWithFolder(path);
}

// ---- A recorder that falls behind -----------------------------------------------------------

// Replies numbered by their readings, appended as the poller would, faster than the
// recorder can follow: the rows are the replies the ring still held, in order, and the
// recorder says how many it lost; no row stands in for them. The replies are stamped a
// minute ahead, so that the recorder holds back the first lot until it stops (rows wait
// until they are a moment old), and the last lot overflows the buffer it fills.
TEST(Recorder, ARecorderThatFallsBehindSaysWhatItLostAndWritesOnlyWhatCame)
{
    auto dev = std::make_unique<UnoDevice>();
    auto rec = NewRecorder();
    const std::string path = TempPath("behind.csv");
    ASSERT_EQ(RecordStart(rec.get(), dev.get(), path.c_str()), 0) << rec->message;
    const int total = 3 * UNO_HISTORY_LEN;
    const int held = 1000;
    const int64_t ahead = NowNs() + int64_t(60) * 1000000000;
    CaptureFd err(2);
    auto append = [&](int from, int to) {
        for (int n = from; n < to; ++n) { // reply n: key n / 1024, analog n % 1024
            UnoReplyEntry e{ahead + n, 1, uint16_t(n >> 10), uint16_t(n & 1023), uint8_t(n % 16)};
            UnoHistoryAppend(&dev->replies, &e);
        }
    };
    append(0, held);
    // Half-way between two passes, so that none runs while the last lot comes in.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * RECORD_PASS_MS / 2));
    append(held, total);
    RecordStop(rec.get());
    const std::string said = err.Stop();
    const Recording r = Read(path);
    ASSERT_TRUE(r.whole) << r.firstBad;
    ASSERT_FALSE(r.rows.empty());
    // Each row a reply appended, each once and in order.
    long last = -1;
    for (size_t i = 0; i < r.rows.size(); ++i) {
        const long n = std::stol(r.rows[i].fields[2]) * 1024 + std::stol(r.rows[i].fields[4]);
        ASSERT_GT(n, last) << "row " << i;
        ASSERT_LT(n, total) << "row " << i;
        last = n;
    }
    // The rest it said it lost.
    uint64_t lost = 0;
    std::istringstream lines(said);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long n = 0;
        const size_t at = line.find(": ", line.find("recording to "));
        ASSERT_EQ(std::sscanf(line.c_str() + at, ": %llu replies were lost", &n), 1) << line;
        lost += n;
    }
    EXPECT_GT(lost, 0u) << "it cannot have kept up";
    EXPECT_EQ(lost + r.rows.size(), uint64_t(total)) << said << " counted " << rec->repliesLost;
    RemoveWithFolder(path);
}

// ---- Files that cannot be written -----------------------------------------------------------

struct Unwritable {
    const char *what;
    std::string path;
    std::string reason; // what the message must say
};

TEST(Recorder, AFileThatCannotBeWrittenGivesAMessageAndNoRecording)
{
    const std::string folder = TempPath("");
    // Not writable, for root too (an immutable folder), or else by its mode. Where root
    // cannot make a folder immutable (no chattr, or a file system without the flag, as
    // in a bare chroot), a path through a file stands in: the open fails all the same.
    bool root = geteuid() == 0;
    std::string locked = folder + "locked";
    mkdir(locked.c_str(), 0555);
    Unwritable notWritable{"a folder that is not writable", locked + "/run.csv",
                           strerror(root ? EPERM : EACCES)};
    if (root && std::system(("chattr +i " + locked + " 2>/dev/null").c_str()) != 0)
        notWritable = {"a path through a file", "/dev/null/run.csv", strerror(ENOTDIR)};
    const std::vector<Unwritable> cases = {
        {"a full disk", "/dev/full", strerror(ENOSPC)},
        notWritable,
        {"a folder that does not exist", folder + "none/run.csv", strerror(ENOENT)},
        {"a name longer than the recorder takes", "/tmp/" + std::string(2000, 'x'), "longer than"},
    };
    for (const Unwritable &c : cases) {
        SCOPED_TRACE(c.what);
        auto dev = std::make_unique<UnoDevice>();
        auto rec = NewRecorder();
        CaptureFd err(2);
        EXPECT_EQ(RecordStart(rec.get(), dev.get(), c.path.c_str()), -1);
        const std::string said = err.Stop();
        EXPECT_EQ(rec->state.load(), RECORD_FAILED);
        EXPECT_NE(std::string(rec->message).find(c.reason), std::string::npos) << rec->message;
        EXPECT_EQ(said, std::string("quorel: ") + rec->message + "\n");
        char shown[PANEL_TEXT_MAX + 1];
        EXPECT_EQ(RecordShow(rec.get(), shown, sizeof shown), RECORD_FAILED);
        EXPECT_EQ(std::string(shown), std::string(rec->message).substr(0, PANEL_TEXT_MAX));
        RecordStop(rec.get()); // harmless
    }
    if (root)
        (void)!std::system(("chattr -i " + folder + "locked 2>/dev/null").c_str());
    rmdir((folder + "locked").c_str());
    rmdir(folder.c_str());
}

// A file that stops taking rows part-way (here: the process's file size limit) keeps
// every row written before, whole; a file that vanishes stops the recording.
TEST(Recorder, AFileThatFillsUpOrVanishesStopsTheRecordingAndKeepsItsRowsWhole)
{
    for (const char *how : {"fills up", "vanishes"}) {
        SCOPED_TRACE(how);
        const bool fills = std::strcmp(how, "fills up") == 0;
        auto dev = std::make_unique<UnoDevice>();
        auto rec = NewRecorder();
        const std::string path = TempPath("stop.csv");
        rlimit before{};
        getrlimit(RLIMIT_FSIZE, &before);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (fills) {
            rlimit small = before;
            small.rlim_cur = 20000;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        ASSERT_EQ(RecordStart(rec.get(), dev.get(), path.c_str()), 0) << rec->message;
        CaptureFd err(2);
        auto end = Clock::now() + 5s;
        int n = 0;
        while (rec->state.load() == RECORD_RUNNING && Clock::now() < end) {
            UnoReplyEntry e{NowNs(), 1, 100, uint16_t(n++ % 1024), 5};
            UnoHistoryAppend(&dev->replies, &e);
            if (!fills && n == 100) {
                std::this_thread::sleep_for(500ms);
                unlink(path.c_str());
            }
            std::this_thread::sleep_for(200us);
        }
        const std::string said = err.Stop();
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(rec->state.load(), RECORD_FAILED) << "the recording did not stop";
        const std::string reason = fills ? strerror(EFBIG) : "removed or replaced";
        EXPECT_NE(std::string(rec->message).find(reason), std::string::npos) << rec->message;
        EXPECT_NE(said.find(reason), std::string::npos) << said;
        RecordStop(rec.get());
        EXPECT_EQ(rec->state.load(), RECORD_FAILED) << "a stop keeps the reason";
        if (fills) {
            const Recording r = Read(path);
            EXPECT_TRUE(r.whole) << r.firstBad;
            EXPECT_EQ(r.rows.size(), rec->rows.load());
            EXPECT_GT(r.rows.size(), 0u);
            for (size_t i = 0; i < r.rows.size(); ++i)
                ASSERT_EQ(r.rows[i].fields[4], std::to_string(i % 1024)) << "row " << i;
        }
        RemoveWithFolder(path);
    }
}

} // namespace
