// The reply history: the ring on its own (readers that fall behind, readers racing a
// fast writer), and the ring the poller fills, against uno-sim's log of every reply it
// sent.
#include "UnoHistory.h"
#include "sim_link.h"

#include <cstdio>
#include <thread>

namespace {

using namespace linktest;

// ---- The ring on its own ------------------------------------------------------------

// Entry n as these tests write it: every field derived from n, so that a copy torn
// between two entries, or one in the wrong place, shows.
UnoReplyEntry Numbered(uint64_t n)
{
    UnoReplyEntry e{};
    e.atNs = int64_t(n);
    e.segment = uint32_t(n >> 10);
    e.keyReading = uint16_t(n * 7);
    e.analogReading = uint16_t(~n);
    e.statusBits = uint8_t(n * 13);
    return e;
}

bool IsNumbered(const UnoReplyEntry &e, uint64_t n)
{
    UnoReplyEntry want = Numbered(n);
    return e.atNs == want.atNs && e.segment == want.segment && e.keyReading == want.keyReading &&
           e.analogReading == want.analogReading && e.statusBits == want.statusBits;
}

// A ring of its own for each test: it is large, so not on the stack.
struct Ring {
    UnoHistory h{};
    void Append(uint64_t from, uint64_t to)
    {
        for (uint64_t n = from; n < to; ++n) {
            UnoReplyEntry e = Numbered(n);
            UnoHistoryAppend(&h, &e);
        }
    }
};

struct BehindCase {
    const char *what;
    uint64_t written; // entries appended before the read
    uint64_t cursor;  // where the reader stands
    int max;          // entries asked for
    uint64_t got;     // copied
    uint64_t lost;    // counted as lost
};

class RingBehind : public ::testing::TestWithParam<BehindCase> {};

TEST_P(RingBehind, AReaderGetsTheEntriesStillHeldInOrderAndCountsTheRestLost)
{
    const BehindCase &c = GetParam();
    auto ring = std::make_unique<Ring>();
    ring->Append(0, c.written);
    std::vector<UnoReplyEntry> out(size_t(c.max > 0 ? c.max : 1));
    uint64_t cursor = c.cursor, lost = 0;
    int got = UnoHistoryRead(&ring->h, &cursor, out.data(), c.max, &lost);
    EXPECT_EQ(uint64_t(got), c.got);
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(cursor, c.cursor + c.lost + c.got) << "the cursor moves past what was read and lost";
    for (int i = 0; i < got; ++i)
        EXPECT_TRUE(IsNumbered(out[size_t(i)], cursor - uint64_t(got) + uint64_t(i))) << i;
    // Nothing more to read until the writer adds some.
    uint64_t again = cursor;
    EXPECT_EQ(UnoHistoryRead(&ring->h, &again, out.data(), c.max, &lost) > 0,
              cursor < c.written && c.max > 0);
}

constexpr uint64_t LEN = UNO_HISTORY_LEN;
// A reader never gets the whole ring: the entry the writer may be filling next is
// already over the oldest one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingBehind,
    ::testing::Values(BehindCase{"empty ring", 0, 0, 16, 0, 0},
                      BehindCase{"a few, all of them", 5, 0, 16, 5, 0},
                      BehindCase{"asked for fewer than there are", 100, 10, 16, 16, 0},
                      BehindCase{"none asked for", 100, 10, 0, 0, 0},
                      BehindCase{"a full ring, kept up", LEN, 0, int(LEN), LEN - 1, 1},
                      BehindCase{"far behind", 10 * LEN + 3, 0, int(LEN), LEN - 1, 9 * LEN + 4},
                      BehindCase{"behind, asking for little", 3 * LEN, LEN, 10, 10, LEN + 1},
                      BehindCase{"up to date", 3 * LEN, 3 * LEN, 10, 0, 0}),
    [](const ::testing::TestParamInfo<BehindCase> &info) {
        std::string name = info.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(Ring, ReadersKeepTheirOwnCursorsAndTheEndIsWhereNewEntriesComeIn)
{
    auto ring = std::make_unique<Ring>();
    ring->Append(0, 50);
    uint64_t late = UnoHistoryEnd(&ring->h);
    EXPECT_EQ(late, 50u);
    uint64_t early = 0, lostEarly = 0, lostLate = 0;
    UnoReplyEntry out[100];
    EXPECT_EQ(UnoHistoryRead(&ring->h, &early, out, 20, &lostEarly), 20);
    ring->Append(50, 60);
    EXPECT_EQ(UnoHistoryRead(&ring->h, &late, out, 100, &lostLate), 10);
    EXPECT_TRUE(IsNumbered(out[0], 50));
    EXPECT_EQ(UnoHistoryRead(&ring->h, &early, out, 100, &lostEarly), 40);
    EXPECT_TRUE(IsNumbered(out[0], 20));
    EXPECT_TRUE(IsNumbered(out[39], 59));
    EXPECT_EQ(lostEarly + lostLate, 0u);
}

// A writer as fast as it can go and readers of every pace. Every entry a reader gets
// is whole and in its place; what it did not get it was told it lost; at the end it
// has accounted for every entry. (The ThreadSanitizer build runs this too: every
// access to the ring is atomic, so a plain race would be reported there.)
TEST(Ring, ReadersRacingAFastWriterGetWholeEntriesAndCountEveryLoss)
{
    auto ring = std::make_unique<Ring>();
    const uint64_t total = 400000;
    std::atomic<bool> done{false};
    struct Tally {
        uint64_t got = 0, lost = 0, torn = 0, cursor = 0;
    };
    const int paces[] = {1, 7, 64, 1000, int(UNO_HISTORY_LEN)};
    std::vector<Tally> tallies(std::size(paces));
    std::vector<std::thread> readers;
    for (size_t r = 0; r < std::size(paces); ++r)
        readers.emplace_back([&, r] {
            Tally &t = tallies[r];
            std::vector<UnoReplyEntry> out(static_cast<size_t>(paces[r]));
            for (;;) {
                const bool last = done.load();
                int got;
                while ((got = UnoHistoryRead(&ring->h, &t.cursor, out.data(), paces[r], &t.lost)) >
                       0) {
                    for (int i = 0; i < got; ++i)
                        t.torn += !IsNumbered(out[size_t(i)], t.cursor - uint64_t(got - i));
                    t.got += uint64_t(got);
                    if (r % 2 == 1) // the odd ones dawdle
                        std::this_thread::yield();
                }
                if (last)
                    return;
            }
        });
    ring->Append(0, total);
    done = true;
    for (std::thread &t : readers)
        t.join();
    for (size_t r = 0; r < tallies.size(); ++r) {
        SCOPED_TRACE("reader asking for " + std::to_string(paces[r]) + " at a time");
        EXPECT_EQ(tallies[r].torn, 0u);
        EXPECT_EQ(tallies[r].cursor, total);
        EXPECT_EQ(tallies[r].got + tallies[r].lost, total);
        EXPECT_GT(tallies[r].got, 0u);
    }
}

// ---- The ring the poller fills ------------------------------------------------------

struct SentReply {
    double ms;
    Readings r;
};

// The replies the simulator logged ("R key analog status"), each open's apart.
std::vector<std::vector<SentReply>> RepliesPerOpen(SimBoard &board)
{
    std::vector<std::vector<SentReply>> opens;
    for (const SimBoard::Frame &f : board.Frames()) {
        if (f.text == "open")
            opens.emplace_back();
        unsigned key, analog, status;
        if (std::sscanf(f.text.c_str(), "R %u %u %u", &key, &analog, &status) == 3 &&
            !opens.empty())
            opens.back().push_back({f.ms, {key, analog, status}});
    }
    return opens;
}

std::vector<UnoReplyEntry> Everything(const UnoHistory &h, uint64_t *lost)
{
    std::vector<UnoReplyEntry> all, chunk(333);
    uint64_t cursor = 0;
    int got;
    while ((got = UnoHistoryRead(&h, &cursor, chunk.data(), int(chunk.size()), lost)) > 0)
        all.insert(all.end(), chunk.begin(), chunk.begin() + got);
    return all;
}

TEST_F(SimLink, TheHistoryHoldsEveryReplyTheBoardSentInOrderAndNoneElse)
{
    // Unpaced: the poller then checks each reply by the quiet behind it, and so keeps
    // every one a clean line brings, however busy the machine. (At the line's pace it
    // keeps out a reply whose quiet it looked at too late, as a busy machine makes it.)
    SimBoard &board = Start({"--no-reset", "--no-pace", "--log-replies"});
    StartPoller();
    uint32_t segments[2];
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Connect(), 0);
        segments[round] = dev.openCount.load();
        // Readings that change while it runs, so that order and place show.
        for (int i = 0; i < 12; ++i) {
            Shift({uint32_t(i * 80 + round), uint32_t(1000 - i * 70), unsigned(i & 0x0F)});
            std::this_thread::sleep_for(20ms);
        }
        Disconnect();
    }
    ASSERT_TRUE(Eventually([&] { return board.Count("close") >= 2; })) << board.Dump();
    EXPECT_NE(segments[0], segments[1]);

    uint64_t lost = 0;
    std::vector<UnoReplyEntry> held = Everything(dev.replies, &lost);
    EXPECT_EQ(lost, 0u);
    auto opens = RepliesPerOpen(board);
    ASSERT_EQ(opens.size(), 2u) << board.Dump();
    size_t at = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("open " + std::to_string(round + 1));
        const std::vector<SentReply> &sent = opens[size_t(round)];
        ASSERT_GT(sent.size(), 20u);
        size_t n = 0;
        for (; at < held.size() && held[at].segment == segments[round]; ++at, ++n) {
            ASSERT_LT(n, sent.size()) << "an entry the board never sent";
            const UnoReplyEntry &e = held[at];
            Readings got{e.keyReading, e.analogReading, e.statusBits};
            ASSERT_EQ(got, sent[n].r) << "entry " << n << " of " << sent.size();
            // Read after the board sent it (one monotonic clock for both).
            EXPECT_GE(double(e.atNs) / 1e6, sent[n].ms - 0.01) << "entry " << n;
            if (n > 0) {
                EXPECT_GE(e.atNs, held[at - 1].atNs);
            }
        }
        // The stop of the poller may cut off the one reply on the line at the time.
        EXPECT_GE(n + 1, sent.size()) << "replies the board sent are missing";
    }
    EXPECT_EQ(at, held.size()) << "entries of an open other than the two made";
}

} // namespace
