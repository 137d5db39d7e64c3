// Publishes one message through libmosquitto the way the Windows program's engine drives
// it: no thread of the library's own, mosquitto_loop() called from this one. For the
// Wine test of the library (tests/wine/test_mqtt_wine.py):
//   mqtt_publish HOST PORT TOPIC MESSAGE [CA_FILE]
// With CA_FILE it speaks TLS and takes the broker only with a certificate that CA signed
// for HOST; a CA_FILE of - means the certificates the system trusts, as the program's
// mqtts:// without --mqtt-ca. It exits 0 once the broker has acknowledged the message (QoS 1), and 1 with
// a line on standard error saying why otherwise: the library's own errors come there too.
#include <mosquitto.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int KEEP_ALIVE_S = 10;
constexpr int LOOP_TIMEOUT_MS = 100;
constexpr auto DEADLINE = std::chrono::seconds(30);

enum Stage : int { STAGE_CONNECTING, STAGE_PUBLISHING, STAGE_DONE, STAGE_FAILED };

struct Run {
    const char *topic;
    const char *message;
    Stage stage;
    int mid;
};

void onConnect(mosquitto *mosq, void *data, int rc)
{
    Run *run = static_cast<Run *>(data);
    if (rc != 0) {
        std::fprintf(stderr, "mqtt_publish: the broker refused the connection: %s\n",
                     mosquitto_connack_string(rc));
        run->stage = STAGE_FAILED;
        return;
    }
    rc = mosquitto_publish(mosq, &run->mid, run->topic, static_cast<int>(std::strlen(run->message)),
                           run->message, 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "mqtt_publish: could not publish: %s\n", mosquitto_strerror(rc));
        run->stage = STAGE_FAILED;
        return;
    }
    run->stage = STAGE_PUBLISHING;
}

void onPublish(mosquitto *mosq, void *data, int mid)
{
    Run *run = static_cast<Run *>(data);
    if (run->stage == STAGE_PUBLISHING && mid == run->mid) {
        run->stage = STAGE_DONE;
        mosquitto_disconnect(mosq);
    }
}

void onLog(mosquitto *, void *, int level, const char *text)
{
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) {
        std::fprintf(stderr, "mqtt_publish: libmosquitto: %s\n", text);
    }
}

int publish(mosquitto *mosq, Run *run, const char *host, int port, const char *caFile)
{
    mosquitto_connect_callback_set(mosq, onConnect);
    mosquitto_publish_callback_set(mosq, onPublish);
    mosquitto_log_callback_set(mosq, onLog);
    int rc;
    if (caFile != nullptr && std::strcmp(caFile, "-") == 0) {
        rc = mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "mqtt_publish: no TLS with the system's certificates: %s\n",
                         mosquitto_strerror(rc));
            return 1;
        }
    } else if (caFile != nullptr) {
        rc = mosquitto_tls_set(mosq, caFile, nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "mqtt_publish: no TLS with CA file %s: %s\n", caFile,
                         mosquitto_strerror(rc));
            return 1;
        }
    }
    rc = mosquitto_connect(mosq, host, port, KEEP_ALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "mqtt_publish: could not connect to %s:%d: %s\n", host, port,
                     mosquitto_strerror(rc));
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + DEADLINE;
    while (run->stage == STAGE_CONNECTING || run->stage == STAGE_PUBLISHING) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "mqtt_publish: no acknowledgement from %s:%d in %d s\n", host,
                         port, static_cast<int>(DEADLINE.count()));
            return 1;
        }
        rc = mosquitto_loop(mosq, LOOP_TIMEOUT_MS, 1);
        if (rc != MOSQ_ERR_SUCCESS && run->stage != STAGE_DONE) {
            std::fprintf(stderr, "mqtt_publish: the connection to %s:%d failed: %s\n", host, port,
                         mosquitto_strerror(rc));
            return 1;
        }
    }
    return run->stage == STAGE_DONE ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: mqtt_publish HOST PORT TOPIC MESSAGE [CA_FILE]\n");
        return 2;
    }
    char *end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "mqtt_publish: '%s' is no TCP port\n", argv[2]);
        return 2;
    }
    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "mqtt_publish: libmosquitto does not start\n");
        return 1;
    }
    Run run = {argv[3], argv[4], STAGE_CONNECTING, 0};
    mosquitto *mosq = mosquitto_new(nullptr, true, &run);
    if (mosq == nullptr) {
        std::fprintf(stderr, "mqtt_publish: no client: %s\n", std::strerror(errno));
        mosquitto_lib_cleanup();
        return 1;
    }
    const int status =
        publish(mosq, &run, argv[1], static_cast<int>(port), argc == 6 ? argv[5] : nullptr);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return status;
}
