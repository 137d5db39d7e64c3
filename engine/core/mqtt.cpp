// The MQTT client (engine/mqtt.h) on libmosquitto, alike on Linux and Windows.
//
// Only the client's own thread calls into the library: on Windows the library is built
// without its threading, so its locks are no locks, and mosquitto_loop_start does not
// exist. The thread waits in select() on the broker's socket and on a wake-up socket of
// its own (a UDP socket on loopback, sent to itself: select() takes sockets on both
// platforms, where a pipe would not do on Windows), which a caller pokes when it queues
// into an empty queue; then it lets mosquitto_loop() do what is ready, without waiting,
// and hands the library what was queued. So a message goes out at once, and an idle
// client wakes a few times a second only. The library holds at most INFLIGHT_MAX of our
// QoS 1 messages at once (the rest wait in our bounded queue), so a broker that is away
// costs no memory beyond the bound. Across a reconnect the library sends again the QoS 1
// messages it holds that were not acknowledged.
#include "mqtt.h"
#include "program.h"

#include <mosquitto.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {
namespace {

// A turn of the library's loop waits at most this long for the socket (close's flush).
constexpr int LOOP_MS = 2;
// The longest wait in select() while connected: the library's keep-alive and retries
// are looked at this often, and so is data TLS holds decrypted that select() cannot see.
constexpr int IDLE_WAIT_MS = 50;
// While a connect is on its way the library's socket may want writing, which it does
// not say: a shorter wait.
constexpr int CONNECTING_WAIT_MS = 5;
constexpr int KEEPALIVE_S = 30;
constexpr int INFLIGHT_MAX = 64;
constexpr int QUEUE_MESSAGES_DEFAULT = 4096;
constexpr int QUEUE_BYTES_DEFAULT = 4 * 1024 * 1024;

struct Message {
    std::string topic;
    std::string payload;
    int qos;
    bool retain;
};

void initLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

bool topicFit(const char *topic, bool wildcards)
{
    if (topic == nullptr || topic[0] == '\0' || strlen(topic) > size_t(MQTT_TOPIC_MAX))
        return false;
    return wildcards || strpbrk(topic, "+#") == nullptr;
}

std::string copyOf(const char *text)
{
    return text != nullptr ? std::string(text) : std::string();
}

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
void closeSocket(Socket s)
{
    closesocket(s);
}
void setNonBlocking(Socket s)
{
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
void closeSocket(Socket s)
{
    close(s);
}
void setNonBlocking(Socket s)
{
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
}
#endif

// A UDP socket on 127.0.0.1 connected to itself: a byte sent to it makes it readable.
Socket openWakeSocket()
{
    Socket s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == NO_SOCKET)
        return NO_SOCKET;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        closeSocket(s);
        return NO_SOCKET;
    }
    setNonBlocking(s);
    return s;
}

} // namespace

struct Client {
    // Set by MqttOpen, then read-only.
    std::string host;
    int port = 0;
    std::string hostPort;
    std::string birthTopic, birthPayload, goodbyeTopic, goodbyePayload;
    std::vector<std::string> subscriptions;
    MqttMessageFunction onMessage = nullptr;
    void *messageData = nullptr;
    size_t queueMessages = 0, queueBytes = 0;
    mosquitto *mosq = nullptr;
    Socket wake = NO_SOCKET;

    // Shared with the callers, under lock.
    std::mutex lock;
    std::condition_variable woken;
    std::deque<Message> queue;
    size_t queuedBytes = 0;
    // a byte is on its way to the wake-up socket, not yet taken
    bool woke = false;
    bool stop = false;
    int closeWaitMs = 0;
    int state = MQTT_CONNECTING;
    std::string stateText = "connecting";
    unsigned connects = 0;

    // The client's thread only.
    std::thread thread;
    bool connected = false;
    bool refused = false;
    std::string refusedWhy;
    std::string lastLibraryError;
    int inflight = 0;
    // connected, and the subscriptions and the birth not yet sent
    bool greetDue = false;

    void greet()
    {
        greetDue = false;
        for (const std::string &topic : subscriptions)
            mosquitto_subscribe(mosq, nullptr, topic.c_str(), 1);
        if (!birthTopic.empty() &&
            mosquitto_publish(mosq, nullptr, birthTopic.c_str(), int(birthPayload.size()),
                              birthPayload.data(), 1, true) == MOSQ_ERR_SUCCESS)
            ++inflight;
    }

    void setState(int code, const std::string &text)
    {
        std::lock_guard<std::mutex> hold(lock);
        state = code;
        stateText = text;
        if (code == MQTT_CONNECTED)
            ++connects;
    }

    bool stopping()
    {
        std::lock_guard<std::mutex> hold(lock);
        return stop;
    }

    // Waits ms, or less if the client is closed meanwhile.
    void pause(int ms)
    {
        std::unique_lock<std::mutex> hold(lock);
        woken.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stop; });
    }

    // Until the broker's socket or the wake-up socket has something, at most ms.
    void waitForSockets(int ms)
    {
        const int fd = mosquitto_socket(mosq);
        fd_set reads, writes;
        FD_ZERO(&reads);
        FD_ZERO(&writes);
        int top = 0;
        if (wake != NO_SOCKET) {
            FD_SET(wake, &reads);
            top = int(wake);
        }
        if (fd >= 0) {
            FD_SET(Socket(fd), &reads);
            if (mosquitto_want_write(mosq))
                FD_SET(Socket(fd), &writes);
            top = std::max(top, fd);
        }
        timeval t{ms / 1000, (ms % 1000) * 1000};
        select(top + 1, &reads, &writes, nullptr, &t);
        if (wake != NO_SOCKET && FD_ISSET(wake, &reads)) {
            char bytes[64];
            {
                std::lock_guard<std::mutex> hold(lock);
                woke = false;
            }
            while (recv(wake, bytes, int(sizeof bytes), 0) > 0) {
            }
        }
    }

    // A caller queued into an empty queue: the client's thread looks at once.
    void poke()
    {
        if (wake == NO_SOCKET || woke)
            return;
        woke = true;
        const char byte = 1;
        send(wake, &byte, 1, 0);
    }

    // Hands the library what is queued, up to INFLIGHT_MAX QoS 1 messages in its hands.
    void feed()
    {
        for (;;) {
            Message m;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (queue.empty() || (queue.front().qos > 0 && inflight >= INFLIGHT_MAX))
                    return;
                m = std::move(queue.front());
                queue.pop_front();
                queuedBytes -= m.topic.size() + m.payload.size();
            }
            if (m.qos > 0)
                ++inflight;
            const int rc = mosquitto_publish(mosq, nullptr, m.topic.c_str(), int(m.payload.size()),
                                             m.payload.data(), m.qos, m.retain);
            if (rc != MOSQ_ERR_SUCCESS) {
                if (m.qos > 0)
                    --inflight;
                // The connection is going: the message waits for the next one, first.
                std::lock_guard<std::mutex> hold(lock);
                queuedBytes += m.topic.size() + m.payload.size();
                queue.push_front(std::move(m));
                return;
            }
        }
    }

    std::string why(int rc) const
    {
        if (rc == MOSQ_ERR_ERRNO)
            return strerror(errno);
        if (rc == MOSQ_ERR_TLS && !lastLibraryError.empty())
            return lastLibraryError;
        if (!lastLibraryError.empty() && rc == MOSQ_ERR_CONN_LOST)
            return lastLibraryError;
        return mosquitto_strerror(rc);
    }

    void run();
    void finish();
};

namespace {

Client *clientOf(void *data)
{
    return static_cast<Client *>(data);
}

void onConnect(mosquitto *, void *data, int rc)
{
    Client *c = clientOf(data);
    if (rc != 0) { // the library drops the connection itself
        c->refused = true;
        c->refusedWhy = mosquitto_connack_string(rc);
        return;
    }
    // The subscriptions and the birth go out from the loop (greet), not from inside the
    // library's callback, which holds the library's own locks in another order.
    c->connected = true;
    c->refused = false;
    c->greetDue = true;
    c->setState(MQTT_CONNECTED, "connected to " + c->hostPort);
}

void onDisconnect(mosquitto *, void *data, int)
{
    clientOf(data)->connected = false;
}

void onPublish(mosquitto *, void *data, int)
{
    Client *c = clientOf(data);
    // QoS 0 messages are told of as well; only QoS 1 ones were counted.
    if (c->inflight > 0)
        --c->inflight;
}

void onMessage(mosquitto *, void *data, const mosquitto_message *m)
{
    Client *c = clientOf(data);
    if (c->onMessage != nullptr && m->topic != nullptr)
        c->onMessage(c->messageData, m->topic, static_cast<const char *>(m->payload),
                     m->payloadlen);
}

void onLog(mosquitto *, void *data, int level, const char *text)
{
    if (level == MOSQ_LOG_ERR && text != nullptr)
        clientOf(data)->lastLibraryError = text;
}

} // namespace

void Client::run()
{
    int backoff = MQTT_BACKOFF_MIN_MS;
    bool first = true;
    while (!stopping()) {
        lastLibraryError.clear();
        refused = false;
        int rc = first ? mosquitto_connect_async(mosq, host.c_str(), port, KEEPALIVE_S)
                       : mosquitto_reconnect_async(mosq);
        if (rc == MOSQ_ERR_SUCCESS)
            first = false;
        while (rc == MOSQ_ERR_SUCCESS && !refused) {
            if (connected && greetDue)
                greet();
            if (connected)
                feed();
            waitForSockets(connected ? IDLE_WAIT_MS : CONNECTING_WAIT_MS);
            rc = mosquitto_loop(mosq, 0, 1);
            if (connected)
                backoff = MQTT_BACKOFF_MIN_MS;
            if (stopping())
                break;
        }
        if (stopping())
            break;
        connected = false;
        if (refused) {
            setState(MQTT_REFUSED, "refused: " + refusedWhy);
            pause(MQTT_BACKOFF_MAX_MS);
            continue;
        }
        setState(MQTT_RECONNECTING, "reconnecting (" + why(rc) + ")");
        pause(backoff);
        backoff = std::min(backoff * 2, int(MQTT_BACKOFF_MAX_MS));
    }
    finish();
}

// Closing: what is queued goes out while connected, then the goodbye, for at most the
// caller's wait in all; then the disconnect.
void Client::finish()
{
    int waitMs;
    {
        std::lock_guard<std::mutex> hold(lock);
        waitMs = closeWaitMs;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    bool saidGoodbye = goodbyeTopic.empty();
    while (connected && std::chrono::steady_clock::now() < until) {
        feed();
        bool empty;
        {
            std::lock_guard<std::mutex> hold(lock);
            empty = queue.empty();
        }
        if (empty && !saidGoodbye) {
            saidGoodbye = true;
            if (mosquitto_publish(mosq, nullptr, goodbyeTopic.c_str(), int(goodbyePayload.size()),
                                  goodbyePayload.data(), 1, true) == MOSQ_ERR_SUCCESS)
                ++inflight;
        }
        if (empty && saidGoodbye && inflight == 0)
            break;
        if (mosquitto_loop(mosq, LOOP_MS, 1) != MOSQ_ERR_SUCCESS)
            break;
    }
    if (connected) {
        mosquitto_disconnect(mosq);
        for (int i = 0; i < 10 && connected; ++i)
            mosquitto_loop(mosq, LOOP_MS, 1);
    }
    setState(MQTT_STOPPED, "stopped");
}

} // namespace engine

struct MqttClient {
    engine::Client client;
};

namespace {

// mqtt://host[:port] or mqtts://host[:port], an optional '/' at the end; no user or
// password in it (they would show in the process list).
bool parseUrl(const char *url, std::string &host, int &port, bool &tls)
{
    if (url == nullptr)
        return false;
    const char *rest;
    if (strncmp(url, "mqtt://", 7) == 0) {
        tls = false;
        port = 1883;
        rest = url + 7;
    } else if (strncmp(url, "mqtts://", 8) == 0) {
        tls = true;
        port = 8883;
        rest = url + 8;
    } else {
        return false;
    }
    std::string text(rest);
    if (!text.empty() && text.back() == '/')
        text.pop_back();
    if (text.empty() || text.find_first_of("@/?# \t") != std::string::npos)
        return false;
    std::string portText;
    if (text[0] == '[') { // [v6 address]
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            portText = text.substr(close + 2);
        }
    } else {
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos)
            portText = text.substr(colon + 1);
        if (portText.find(':') != std::string::npos)
            return false;
    }
    if (host.empty())
        return false;
    if (!portText.empty() || text.back() == ':') {
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::stoi(portText);
        if (port < 1 || port > 65535)
            return false;
    }
    return true;
}

int libraryRefused(const char *what, int rc)
{
    fprintf(stderr, "%s: %s: %s\n", EngineProgramName(), what,
            rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    return MQTT_ERR_LIBRARY;
}

// The library says only "invalid arguments" of a file it cannot read: say which, and why.
bool readable(const char *what, const char *path)
{
    if (path == nullptr)
        return true;
    FILE *f = fopen(path, "rb");
    if (f != nullptr) {
        fclose(f);
        return true;
    }
    fprintf(stderr, "%s: the MQTT %s %s cannot be read: %s\n", EngineProgramName(), what, path,
            strerror(errno));
    return false;
}

} // namespace

extern "C" int MqttOpen(const MqttConfig *config, MqttClient **client)
{
    if (client == nullptr)
        return MQTT_ERR_ARGUMENT;
    *client = nullptr;
    if (config == nullptr)
        return MQTT_ERR_ARGUMENT;
    std::string host;
    int port = 0;
    bool tls = false;
    if (!parseUrl(config->url, host, port, tls))
        return MQTT_ERR_URL;
    if ((config->willTopic != nullptr && !engine::topicFit(config->willTopic, false)) ||
        (config->birthTopic != nullptr && !engine::topicFit(config->birthTopic, false)) ||
        (config->goodbyeTopic != nullptr && !engine::topicFit(config->goodbyeTopic, false)) ||
        config->subscriptionCount < 0 || (config->subscriptionCount > 0 && !config->subscriptions))
        return MQTT_ERR_ARGUMENT;
    for (int i = 0; i < config->subscriptionCount; ++i)
        if (!engine::topicFit(config->subscriptions[i], true))
            return MQTT_ERR_ARGUMENT;
    if (!tls && (config->caFile || config->certFile || config->keyFile))
        return MQTT_ERR_URL; // certificates are for mqtts://

    if (!readable("CA file", config->caFile) || !readable("certificate", config->certFile) ||
        !readable("key", config->keyFile))
        return MQTT_ERR_LIBRARY;
    engine::initLibraryOnce();
    auto *made = new MqttClient;
    engine::Client &c = made->client;
    c.host = host;
    c.port = port;
    c.hostPort = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                 std::to_string(port);
    c.birthTopic = engine::copyOf(config->birthTopic);
    c.birthPayload = engine::copyOf(config->birthPayload);
    c.goodbyeTopic = engine::copyOf(config->goodbyeTopic);
    c.goodbyePayload = engine::copyOf(config->goodbyePayload);
    for (int i = 0; i < config->subscriptionCount; ++i)
        c.subscriptions.emplace_back(config->subscriptions[i]);
    c.onMessage = config->onMessage;
    c.messageData = config->messageData;
    c.queueMessages =
        size_t(config->queueMessages > 0 ? config->queueMessages : engine::QUEUE_MESSAGES_DEFAULT);
    c.queueBytes =
        size_t(config->queueBytes > 0 ? config->queueBytes : engine::QUEUE_BYTES_DEFAULT);

    int result = MQTT_OK;
    c.mosq = mosquitto_new(config->clientId, true, &c);
    if (c.mosq == nullptr) {
        result = libraryRefused("MQTT client", MOSQ_ERR_ERRNO);
    } else {
        mosquitto_int_option(c.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(c.mosq, engine::onConnect);
        mosquitto_disconnect_callback_set(c.mosq, engine::onDisconnect);
        mosquitto_publish_callback_set(c.mosq, engine::onPublish);
        mosquitto_message_callback_set(c.mosq, engine::onMessage);
        mosquitto_log_callback_set(c.mosq, engine::onLog);
        mosquitto_max_inflight_messages_set(c.mosq, engine::INFLIGHT_MAX + 2);
        int rc;
        if (config->user != nullptr &&
            (rc = mosquitto_username_pw_set(c.mosq, config->user, config->password)) !=
                MOSQ_ERR_SUCCESS)
            result = libraryRefused("MQTT user", rc);
        if (result == MQTT_OK && config->willTopic != nullptr) {
            const char *payload = config->willPayload != nullptr ? config->willPayload : "";
            if ((rc = mosquitto_will_set(c.mosq, config->willTopic, int(strlen(payload)), payload,
                                         1, config->willRetain != 0)) != MOSQ_ERR_SUCCESS)
                result = libraryRefused("MQTT last will", rc);
        }
        if (result == MQTT_OK && tls) {
            // Without a CA file the system's certificates vouch for the broker.
            if (config->caFile == nullptr)
                rc = mosquitto_int_option(c.mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            else
                rc = mosquitto_tls_set(c.mosq, config->caFile, nullptr, config->certFile,
                                       config->keyFile, nullptr);
            if (rc == MOSQ_ERR_SUCCESS && config->caFile == nullptr && config->certFile != nullptr)
                rc = mosquitto_tls_set(c.mosq, nullptr, nullptr, config->certFile, config->keyFile,
                                       nullptr);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_tls_opts_set(c.mosq, 1, nullptr, nullptr);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_tls_insecure_set(c.mosq, false);
            if (rc != MOSQ_ERR_SUCCESS)
                result = libraryRefused("MQTT TLS (CA, certificate or key file)", rc);
        }
    }
    if (result != MQTT_OK) {
        if (c.mosq != nullptr)
            mosquitto_destroy(c.mosq);
        delete made;
        return result;
    }
    // Without it (no loopback?) the client still works, looking every IDLE_WAIT_MS.
    c.wake = engine::openWakeSocket();
    c.thread = std::thread([&c] { c.run(); });
    *client = made;
    return MQTT_OK;
}

extern "C" int MqttPublish(MqttClient *client, const char *topic, const void *payload, int length,
                           int qos, int retain)
{
    if (client == nullptr || !engine::topicFit(topic, false) || qos < 0 || qos > 2 || length < 0 ||
        length > MQTT_PAYLOAD_MAX || (length > 0 && payload == nullptr))
        return MQTT_ERR_ARGUMENT;
    engine::Client &c = client->client;
    const size_t size = strlen(topic) + size_t(length);
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.stop)
        return MQTT_ERR_CLOSED;
    if (retain) {
        // A newer value for a topic still waiting takes its place.
        for (engine::Message &m : c.queue)
            if (m.retain && m.topic == topic) {
                if (c.queuedBytes - m.payload.size() + size_t(length) > c.queueBytes)
                    return MQTT_ERR_FULL;
                c.queuedBytes = c.queuedBytes - m.payload.size() + size_t(length);
                m.payload.assign(static_cast<const char *>(payload), size_t(length));
                m.qos = std::max(m.qos, qos);
                return MQTT_OK;
            }
    }
    if (c.queue.size() >= c.queueMessages || c.queuedBytes + size > c.queueBytes)
        return MQTT_ERR_FULL;
    c.queue.push_back(engine::Message{
        topic, std::string(static_cast<const char *>(payload), size_t(length)), qos, retain != 0});
    c.queuedBytes += size;
    c.poke();
    return MQTT_OK;
}

extern "C" int MqttState(MqttClient *client, char *text, int size, unsigned *connects)
{
    if (client == nullptr) {
        if (text != nullptr && size > 0)
            snprintf(text, size_t(size), "off");
        return MQTT_STOPPED;
    }
    engine::Client &c = client->client;
    std::lock_guard<std::mutex> hold(c.lock);
    if (text != nullptr && size > 0)
        snprintf(text, size_t(size), "%s", c.stateText.c_str());
    if (connects != nullptr)
        *connects = c.connects;
    return c.state;
}

extern "C" int MqttQueued(MqttClient *client)
{
    if (client == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(client->client.lock);
    return int(client->client.queue.size());
}

extern "C" void MqttClose(MqttClient *client, int waitMs)
{
    if (client == nullptr)
        return;
    engine::Client &c = client->client;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        c.stop = true;
        c.closeWaitMs = waitMs > 0 ? waitMs : 0;
        c.poke();
    }
    c.woken.notify_all();
    if (c.thread.joinable())
        c.thread.join();
    mosquitto_destroy(c.mosq);
    if (c.wake != engine::NO_SOCKET)
        engine::closeSocket(c.wake);
    delete client;
}

extern "C" const char *MqttErrorText(int error)
{
    switch (error) {
    case MQTT_OK:
        return "done";
    case MQTT_ERR_ARGUMENT:
        return "a bad topic, payload or setting";
    case MQTT_ERR_URL:
        return "not a broker URL (mqtt://host[:port] or mqtts://host[:port]; certificates with "
               "mqtts:// only)";
    case MQTT_ERR_LIBRARY:
        return "the MQTT library refused the settings";
    case MQTT_ERR_FULL:
        return "the queue for the broker is full";
    case MQTT_ERR_CLOSED:
        return "the MQTT client is closing";
    default:
        return "unknown MQTT error";
    }
}
