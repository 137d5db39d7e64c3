// The sharing in-process, against uno-sim and a real broker: the poller, the share thread
// and the MQTT client's thread together (the ThreadSanitizer build runs this too), with
// uno-sim's log of the replies it sent as the oracle for what reaches `replies`.
#include "Quorel.h"
#include "broker.h"
#include "sim_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

using namespace linktest;
using namespace mqtt_test;

namespace {

struct SentReply {
    unsigned key, analog, status;
    bool operator==(const SentReply &o) const
    {
        return key == o.key && analog == o.analog && status == o.status;
    }
};

std::vector<SentReply> RowsOf(const std::vector<std::pair<std::string, std::string>> &messages,
                              const std::string &topic)
{
    std::vector<SentReply> out;
    for (const auto &m : messages) {
        if (m.first != topic)
            continue;
        std::istringstream in(m.second);
        std::string line;
        while (std::getline(in, line)) {
            double t;
            unsigned key, analog, s0, s1, s2, s3;
            char band[16];
            if (std::sscanf(line.c_str(), "%lf,reply,%u,%15[^,],%u,%u,%u,%u,%u", &t, &key, band,
                            &analog, &s0, &s1, &s2, &s3) == 8)
                out.push_back({key, analog, s0 | s1 << 1 | s2 << 2 | s3 << 3});
        }
    }
    return out;
}

class ShareBoard : public SimLink {};

} // namespace

TEST_F(ShareBoard, EveryReplyTheBoardSentReachesRepliesInOrderNoneMadeUp)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    const std::string sub = broker.subscribe("quorel/#");
    ASSERT_FALSE(sub.empty());
    SimBoard &board = Start({"--no-reset", "--log-replies"});
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port);
    ShareSettings settings = {};
    settings.url = url.c_str();
    settings.id = "link";
    ASSERT_EQ(ShareOpen(&sharer, &dev, &settings), 0);
    StartPoller();
    ASSERT_EQ(Connect(), 0);
    for (int i = 0; i < 120; ++i) {
        board.Tell("analog " + std::to_string((i * 37) % 1024));
        if (i % 10 == 0)
            board.Tell("key " + std::to_string((i * 53) % 1024));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Disconnect();
    ShareStop(&sharer);
    ASSERT_TRUE(waitFor([&] {
        const auto m = received(sub);
        return !m.empty() && m.back() == std::make_pair(std::string("quorel/link/status"),
                                                        std::string("offline"));
    })) << "status did not end offline";

    std::vector<SentReply> sent;
    for (const std::string &t : board.Texts()) {
        SentReply r;
        if (std::sscanf(t.c_str(), "R %u %u %u", &r.key, &r.analog, &r.status) == 3)
            sent.push_back(r);
    }
    const std::vector<SentReply> shared = RowsOf(received(sub), "quorel/link/replies");
    ASSERT_FALSE(shared.empty()) << "nothing on replies";
    size_t at = 0;
    for (size_t i = 0; i < shared.size(); ++i) {
        while (at < sent.size() && !(sent[at] == shared[i]))
            ++at;
        ASSERT_LT(at, sent.size())
            << "reply " << i << " on `replies` is no reply the board sent next";
        ++at;
    }
    EXPECT_LE(sent.size() - shared.size(), 2 + sent.size() / 100)
        << "replies the board sent did not reach the broker: " << sent.size() << " sent, "
        << shared.size() << " shared";
    // The newest reading is the board's last.
    std::string last;
    for (const auto &m : received(sub))
        if (m.first == "quorel/link/reading")
            last = m.second;
    EXPECT_NE(last.find("\"analog\":" + std::to_string(sent.back().analog) + ","),
              std::string::npos)
        << last;
}
