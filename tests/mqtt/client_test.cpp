// The MQTT client (engine/mqtt.h) against a real mosquitto broker, with mosquitto_sub
// and mosquitto_pub as the other side.
#include "broker.h"
#include "mqtt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace mqtt_test;

namespace {

std::string stateOf(MqttClient *c, int *code = nullptr)
{
    char text[MQTT_STATE_MAX];
    const int s = MqttState(c, text, sizeof text, nullptr);
    if (code != nullptr)
        *code = s;
    return text;
}

bool reaches(MqttClient *c, int code, int ms = 10000)
{
    return waitFor(
        [&] {
            int s;
            stateOf(c, &s);
            return s == code;
        },
        ms);
}

MqttConfig plain(const Broker &b, std::string &url)
{
    url = "mqtt://127.0.0.1:" + std::to_string(b.port);
    MqttConfig config{};
    config.url = url.c_str();
    config.clientId = "client-test";
    return config;
}

struct Inbox {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> messages;
    static void take(void *data, const char *topic, const char *payload, int length)
    {
        Inbox *in = static_cast<Inbox *>(data);
        std::lock_guard<std::mutex> hold(in->lock);
        in->messages.emplace_back(topic, std::string(payload, size_t(length)));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return messages.size();
    }
};

} // namespace

TEST(MqttUrl, OnlyABrokerUrlOpens)
{
    const struct {
        const char *url;
        int result;
    } cases[] = {
        {"mqtt://127.0.0.1", MQTT_OK},
        {"mqtt://localhost:1884", MQTT_OK},
        {"mqtt://localhost:1884/", MQTT_OK},
        {"mqtts://broker.example:8884", MQTT_OK},
        {"mqtt://[::1]:1883", MQTT_OK},
        {"http://localhost", MQTT_ERR_URL},
        {"localhost:1883", MQTT_ERR_URL},
        {"mqtt://", MQTT_ERR_URL},
        {"mqtt://:1883", MQTT_ERR_URL},
        {"mqtt://host:0", MQTT_ERR_URL},
        {"mqtt://host:65536", MQTT_ERR_URL},
        {"mqtt://host:12ab", MQTT_ERR_URL},
        {"mqtt://host:", MQTT_ERR_URL},
        {"mqtt://user:secret@host", MQTT_ERR_URL},
        {"mqtt://host/quorel", MQTT_ERR_URL},
        {"mqtt://host:1:2", MQTT_ERR_URL},
        {"", MQTT_ERR_URL},
    };
    for (const auto &c : cases) {
        MqttConfig config{};
        config.url = c.url;
        MqttClient *client = reinterpret_cast<MqttClient *>(1);
        EXPECT_EQ(MqttOpen(&config, &client), c.result) << c.url;
        if (c.result != MQTT_OK) {
            EXPECT_EQ(client, nullptr) << c.url << ": a failed open left a client";
        }
        MqttClose(client, 0);
    }
}

TEST(MqttPublish, BadTopicsAndPayloadsAreRefused)
{
    Broker b;
    std::string url;
    MqttConfig config = plain(b, url);
    MqttClient *c = nullptr;
    ASSERT_EQ(MqttOpen(&config, &c), MQTT_OK);
    const std::string longTopic(MQTT_TOPIC_MAX + 1, 'a');
    const std::string big(MQTT_PAYLOAD_MAX + 1, 'x');
    const struct {
        const char *topic;
        const char *payload;
        int length, qos;
    } cases[] = {
        {"", "x", 1, 0},
        {nullptr, "x", 1, 0},
        {"a/+/b", "x", 1, 0},
        {"a/#", "x", 1, 0},
        {"a", "x", 1, 3},
        {"a", "x", 1, -1},
        {"a", nullptr, 1, 0},
        {"a", "x", -1, 0},
        {longTopic.c_str(), "x", 1, 0},
        {"a", big.c_str(), int(big.size()), 0},
    };
    for (const auto &t : cases)
        EXPECT_EQ(MqttPublish(c, t.topic, t.payload, t.length, t.qos, 0), MQTT_ERR_ARGUMENT)
            << (t.topic ? t.topic : "(null)") << " qos " << t.qos << " length " << t.length;
    EXPECT_EQ(MqttQueued(c), 0) << "a refused message was queued";
    MqttClose(c, 0);
}

TEST(MqttPublish, EveryMessageArrivesInOrderNoneExtra)
{
    Broker b;
    ASSERT_TRUE(b.start()) << b.log();
    const std::string sub = b.subscribe("t/#");
    ASSERT_FALSE(sub.empty()) << "mosquitto_sub did not subscribe";
    std::string url;
    MqttConfig config = plain(b, url);
    MqttClient *c = nullptr;
    ASSERT_EQ(MqttOpen(&config, &c), MQTT_OK);
    ASSERT_TRUE(reaches(c, MQTT_CONNECTED)) << stateOf(c);
    EXPECT_EQ(stateOf(c), "connected to 127.0.0.1:" + std::to_string(b.port));
    const int count = 2000;
    for (int i = 0; i < count; ++i) {
        const std::string p = "m" + std::to_string(i);
        // A full queue is the caller's to handle; here it waits for room.
        while (MqttPublish(c, "t/seq", p.data(), int(p.size()), 1, 0) == MQTT_ERR_FULL)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waitFor([&] { return received(sub).size() >= size_t(count); }, 20000))
        << "only " << received(sub).size() << " of " << count << " messages reached the subscriber";
    MqttClose(c, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto got = received(sub);
    ASSERT_EQ(got.size(), size_t(count)) << "the subscriber got messages nobody published";
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(got[size_t(i)].second, "m" + std::to_string(i)) << "out of order at " << i;
}

TEST(MqttSubscribe, MessagesFromTheBrokerAreHandedOver)
{
    Broker b;
    ASSERT_TRUE(b.start()) << b.log();
    std::string url;
    MqttConfig config = plain(b, url);
    const char *topics[] = {"in/#"};
    Inbox inbox;
    config.subscriptions = topics;
    config.subscriptionCount = 1;
    config.onMessage = Inbox::take;
    config.messageData = &inbox;
    MqttClient *c = nullptr;
    ASSERT_EQ(MqttOpen(&config, &c), MQTT_OK);
    ASSERT_TRUE(reaches(c, MQTT_CONNECTED)) << stateOf(c);
    // The subscription goes out right after the connect: keep publishing until it holds.
    ASSERT_TRUE(waitFor([&] {
        b.publish("in/first", "hello");
        return inbox.count() > 0;
    }));
    b.publish("out/other", "not ours");
    b.publish("in/a/b", "two words");
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> hold(inbox.lock);
        return !inbox.messages.empty() && inbox.messages.back().first == "in/a/b";
    })) << "a message on a subscribed topic did not come in";
    MqttClose(c, 0);
    for (const auto &m : inbox.messages) {
        EXPECT_NE(m.first, "out/other") << "a message on a topic not subscribed came in";
        if (m.first == "in/a/b") {
            EXPECT_EQ(m.second, "two words");
        }
    }
}

TEST(MqttQueue, AwayBrokerFillsTheBoundAndNeverBlocks)
{
    Broker b; // never started: nothing listens on its port
    std::string url;
    MqttConfig config = plain(b, url);
    config.queueMessages = 100;
    config.queueBytes = 100000;
    MqttClient *c = nullptr;
    ASSERT_EQ(MqttOpen(&config, &c), MQTT_OK);
    int taken = 0, full = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        const int r = MqttPublish(c, "q/x", "payload", 7, 1, 0);
        if (r == MQTT_OK)
            ++taken;
        else if (r == MQTT_ERR_FULL)
            ++full;
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(taken, 100) << "the queue did not hold to its bound of messages";
    EXPECT_EQ(full, 900) << "a message past the bound was not refused as full";
    EXPECT_LT(took, std::chrono::seconds(1)) << "publishing waited on the absent broker";
    // Only a retained message stands in for a waiting one: these are not.
    EXPECT_EQ(MqttPublish(c, "q/x", "latest", 6, 1, 1), MQTT_ERR_FULL);
    EXPECT_TRUE(reaches(c, MQTT_RECONNECTING)) << stateOf(c);
    EXPECT_NE(stateOf(c).find("reconnecting"), std::string::npos);
    MqttClose(c, 0);

    // The bytes bound as well.
    MqttConfig bytes = plain(b, url);
    bytes.queueBytes = 1000;
    ASSERT_EQ(MqttOpen(&bytes, &c), MQTT_OK);
    const std::string p(196, 'p'); // 200 bytes with the topic
    int fit = 0;
    while (MqttPublish(c, "q/y", p.data(), int(p.size()), 0, 0) == MQTT_OK && fit < 100)
        ++fit;
    EXPECT_EQ(fit, 5) << "the queue did not hold to its bound of bytes";
    MqttClose(c, 0);
}

TEST(MqttQueue, RetainedValueReplacesTheOneWaiting)
{
    Broker b;
    std::string url;
    MqttConfig config = plain(b, url);
    MqttClient *c = nullptr;
    ASSERT_EQ(MqttOpen(&config, &c), MQTT_OK);
    for (int i = 0; i < 500; ++i) {
        const std::string v = std::to_string(i);
        ASSERT_EQ(MqttPublish(c, "r/value", v.data(), int(v.size()), 1, 1), MQTT_OK);
    }
    EXPECT_EQ(MqttQueued(c), 1) << "each retained value took a place of its own";
    ASSERT_TRUE(b.start()) << b.log();
    const std::string sub = b.subscribe("r/#");
    ASSERT_FALSE(sub.empty());
    ASSERT_TRUE(waitFor([&] { return !received(sub).empty(); }, 15000))
        << "the waiting value never reached the broker once it came up: " << stateOf(c);
    EXPECT_EQ(received(sub).back().second, "499") << "the broker got an older value";
    MqttClose(c, 0);
}

TEST(MqttOutage, QueuedQos1MessagesArriveAfterTheBrokerIsBack)
{
    Broker b;
    ASSERT_TRUE(b.start()) << b.log();
    std::string url;
    MqttConfig config = plain(b, url);
    MqttClient *c = nullptr;
    ASSERT_EQ(MqttOpen(&config, &c), MQTT_OK);
    ASSERT_TRUE(reaches(c, MQTT_CONNECTED)) << stateOf(c);
    unsigned connects = 0;
    MqttState(c, nullptr, 0, &connects);
    EXPECT_EQ(connects, 1u);

    b.stop(SIGKILL);
    ASSERT_TRUE(reaches(c, MQTT_RECONNECTING))
        << "the client did not see the broker go: " << stateOf(c);
    for (int i = 0; i < 300; ++i) {
        const std::string p = "during " + std::to_string(i);
        ASSERT_EQ(MqttPublish(c, "o/seq", p.data(), int(p.size()), 1, 0), MQTT_OK);
    }
    // Long enough for the client to try the broker again, and fail, with all of them waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // A subscriber with a session of its own kept across the restart cannot exist (the
    // broker keeps nothing): it subscribes as soon as the broker is up again, before the
    // client's next try (the pause is at least MQTT_BACKOFF_MIN_MS).
    ASSERT_TRUE(b.start()) << b.log();
    const std::string sub = b.subscribe("o/#");
    ASSERT_FALSE(sub.empty());
    ASSERT_TRUE(reaches(c, MQTT_CONNECTED, 15000)) << stateOf(c);
    MqttState(c, nullptr, 0, &connects);
    EXPECT_EQ(connects, 2u);
    ASSERT_TRUE(waitFor([&] { return received(sub).size() >= 300; }, 15000))
        << "only " << received(sub).size() << " of the 300 messages queued during the outage came";
    const auto got = received(sub);
    for (size_t i = 0; i < got.size() && i < 300; ++i)
        ASSERT_EQ(got[i].second, "during " + std::to_string(i)) << "out of order at " << i;
    MqttClose(c, 0);
}

TEST(MqttLogin, WrongPasswordIsRefusedRightOneConnects)
{
    Broker b;
    b.requireLogin("panel", "right horse");
    ASSERT_TRUE(b.start()) << b.log();
    std::string url;
    const struct {
        const char *user, *password;
        int state;
        const char *line;
    } cases[] = {
        {"panel", "wrong", MQTT_REFUSED, "refused: Connection Refused: not authorised."},
        {nullptr, nullptr, MQTT_REFUSED, "refused: Connection Refused: not authorised."},
        {"panel", "right horse", MQTT_CONNECTED, nullptr},
    };
    for (const auto &t : cases) {
        MqttConfig config = plain(b, url);
        config.user = t.user;
        config.password = t.password;
        MqttClient *c = nullptr;
        ASSERT_EQ(MqttOpen(&config, &c), MQTT_OK);
        EXPECT_TRUE(reaches(c, t.state)) << (t.user ? t.user : "(anonymous)") << ": " << stateOf(c);
        if (t.line != nullptr) {
            EXPECT_EQ(stateOf(c), t.line);
        }
        MqttClose(c, 0);
    }
}

TEST(MqttTls, TheBrokersCaConnectsAnotherCaIsRefused)
{
    Broker b;
    ASSERT_TRUE(b.requireTls()) << readFile(b.path("openssl.log"));
    ASSERT_TRUE(b.start()) << b.log();
    const std::string ca = b.path("ca.crt");
    const std::string other = b.path("other-ca.crt");
    const struct {
        const char *host;
        const std::string *ca;
        int state;
    } cases[] = {
        {"127.0.0.1", &ca, MQTT_CONNECTED},
        {"localhost", &ca, MQTT_CONNECTED},
        {"127.0.0.1", &other, MQTT_RECONNECTING},
    };
    for (const auto &t : cases) {
        const std::string url = std::string("mqtts://") + t.host + ":" + std::to_string(b.port);
        MqttConfig config{};
        config.url = url.c_str();
        config.caFile = t.ca->c_str();
        MqttClient *c = nullptr;
        ASSERT_EQ(MqttOpen(&config, &c), MQTT_OK);
        EXPECT_TRUE(reaches(c, t.state)) << url << " with " << *t.ca << ": " << stateOf(c);
        if (t.state == MQTT_RECONNECTING) {
            // It must never have connected meanwhile.
            unsigned connects = 9;
            MqttState(c, nullptr, 0, &connects);
            EXPECT_EQ(connects, 0u) << "a broker the CA did not vouch for was taken";
            EXPECT_NE(stateOf(c).find("certificate verify failed"), std::string::npos)
                << stateOf(c);
        }
        MqttClose(c, 0);
    }
    // A plain client at a TLS-only broker does not connect either.
    std::string url;
    MqttConfig config = plain(b, url);
    MqttClient *c = nullptr;
    ASSERT_EQ(MqttOpen(&config, &c), MQTT_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    int s;
    stateOf(c, &s);
    EXPECT_NE(s, MQTT_CONNECTED);
    MqttClose(c, 0);
}

TEST(MqttTls, AnUnreadableCaFileIsSaidAtOpen)
{
    MqttConfig config{};
    config.url = "mqtts://127.0.0.1:1";
    config.caFile = "/nonexistent/ca.crt";
    MqttClient *c = nullptr;
    EXPECT_EQ(MqttOpen(&config, &c), MQTT_ERR_LIBRARY);
    EXPECT_EQ(c, nullptr);
    config.url = "mqtt://127.0.0.1:1";
    EXPECT_EQ(MqttOpen(&config, &c), MQTT_ERR_URL) << "a CA file with plain mqtt:// was taken";
}
