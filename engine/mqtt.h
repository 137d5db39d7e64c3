/* A client of an MQTT broker: one connection, kept up in the background.
 *
 * Principles of operation. MqttOpen starts a thread of the client's own, which
 * connects to the broker, keeps the connection (keep-alive, acknowledgements), hands
 * over the messages that come in and, when the connection drops or cannot be made,
 * tries again after a pause that doubles from MQTT_BACKOFF_MIN_MS up to
 * MQTT_BACKOFF_MAX_MS (and starts again from the minimum once connected). Only that
 * thread talks to the broker's library. The client knows nothing of what it carries:
 * topics and payloads are the caller's.
 *
 * Publishing never waits. MqttPublish copies the message into the client's queue and
 * returns; the client's thread sends it when it can. The queue is bounded (messages and
 * bytes, see MqttConfig); a message that does not fit is refused with MQTT_ERR_FULL and
 * the caller decides what to say. While the broker is away, QoS 1 messages wait in the
 * queue and go out, in order, once it is back; QoS 0 messages that wait are sent too.
 * A retained message replaces one for the same topic that is still waiting, so a
 * value published again and again while the broker is away costs one place in the
 * queue, and the broker gets the newest.
 *
 * Threads. Every call is safe from any thread, and none waits on the network: MqttOpen
 * and MqttClose return at once or after the client's thread has ended (MqttClose waits
 * for it at most the time the library takes to stop a connect in flight). The message
 * function runs on the client's thread: it must not call MqttClose and should return
 * soon (what it does delays the client's sending).
 *
 * Security. A password is held only in the client's memory, and no message of the
 * client names it. mqtts:// verifies the broker's certificate against caFile (or the
 * system's certificates when none is given) and its name against the URL's host.
 */
#ifndef QUOREL_ENGINE_MQTT_H
#define QUOREL_ENGINE_MQTT_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the calls return: 0 or one of these. */
enum MqttError : int {
    MQTT_OK = 0,
    MQTT_ERR_ARGUMENT = -1, /* a bad argument: NULL, a topic that is empty, longer than
                               MQTT_TOPIC_MAX or holds a wildcard, a QoS not 0..2, a
                               payload longer than MQTT_PAYLOAD_MAX */
    MQTT_ERR_URL = -2,      /* not mqtt://host[:port] or mqtts://host[:port] */
    MQTT_ERR_LIBRARY = -3,  /* the broker's library refused the settings (a CA, cert or
                               key file it cannot use, a last will it refuses): said on
                               standard error */
    MQTT_ERR_FULL = -4,     /* the queue is full: the message was not taken */
    MQTT_ERR_CLOSED = -5    /* the client is closing */
};

enum {
    MQTT_TOPIC_MAX = 256,      /* bytes of a topic */
    MQTT_PAYLOAD_MAX = 262144, /* bytes of a payload */
    MQTT_STATE_MAX = 160,      /* bytes of the state line, its 0 counted */
    MQTT_BACKOFF_MIN_MS = 250,
    MQTT_BACKOFF_MAX_MS = 8000
};

/* Where the client stands, as MqttState gives it. */
enum MqttStateCode : int {
    MQTT_CONNECTING = 0,   /* first connect under way */
    MQTT_CONNECTED = 1,    /* connected: "connected to host:port" */
    MQTT_RECONNECTING = 2, /* lost or not reached; trying again: "reconnecting (why)" */
    MQTT_REFUSED = 3,      /* the broker said no (login, id): "refused: why"; tried again
                              at the longest pause */
    MQTT_STOPPED = 4       /* closing */
};

/* A message from the broker: topic and payload (not 0-terminated, length bytes) valid
 * during the call only. */
typedef void (*MqttMessageFunction)(void *data, const char *topic, const char *payload, int length);

typedef struct MqttConfig {
    const char *url;      /* mqtt://host[:port] (1883) or mqtts://host[:port] (8883) */
    const char *clientId; /* the client's id at the broker; NULL: the library makes one */
    const char *user;     /* NULL for none */
    const char *password; /* NULL for none; copied, never logged */
    const char *caFile;   /* mqtts: the CA to verify the broker with; NULL: the system's */
    const char *certFile; /* mqtts: the client's certificate and key, or NULL for none */
    const char *keyFile;
    /* the last will, said by the broker when the connection dies without a goodbye;
     * NULL topic for none */
    const char *willTopic;
    const char *willPayload;
    int willRetain;
    /* published (QoS 1, retained) on every connect before anything queued: the will's
     * opposite. NULL topic for none */
    const char *birthTopic;
    const char *birthPayload;
    /* sent (QoS 1, retained) by MqttClose before it disconnects, while connected: a
     * goodbye that does not wait for the broker to notice. NULL topic for none */
    const char *goodbyeTopic;
    const char *goodbyePayload;
    /* subscribed to on every connect (QoS 1); may hold wildcards */
    const char *const *subscriptions;
    int subscriptionCount;
    /* messages that come in; NULL: they are dropped */
    MqttMessageFunction onMessage;
    void *messageData;
    /* the queue's bounds; 0 for the defaults (4096 messages, 4 MiB) */
    int queueMessages;
    int queueBytes;
} MqttConfig;

typedef struct MqttClient MqttClient;

/* Checks the configuration, copies what it needs and starts the client's thread: the
 * first connect goes on in the background. Stores the client in *client. Returns 0,
 * MQTT_ERR_ARGUMENT, MQTT_ERR_URL or MQTT_ERR_LIBRARY (then *client is NULL). */
int MqttOpen(const MqttConfig *config, MqttClient **client);

/* Queues one message; it is sent once connected. Returns 0, MQTT_ERR_ARGUMENT,
 * MQTT_ERR_FULL or MQTT_ERR_CLOSED; nothing is queued unless 0. Never waits. */
int MqttPublish(MqttClient *client, const char *topic, const void *payload, int length, int qos,
                int retain);

/* The state as one line ("connected to localhost:1883", "reconnecting (connection
 * refused)", "refused: not authorised") into text (size bytes, MQTT_STATE_MAX is
 * enough), and how many connects have succeeded into *connects (NULL for none: a
 * caller that republishes its retained values after a reconnect watches it). Returns
 * the MQTT_* state. */
int MqttState(MqttClient *client, char *text, int size, unsigned *connects);

/* Messages queued and not yet handed to the broker. */
int MqttQueued(MqttClient *client);

/* Sends the goodbye and what is queued while connected, for at most waitMs, then
 * disconnects, ends the thread and frees the client. NULL is harmless. */
void MqttClose(MqttClient *client, int waitMs);

/* A short text for a result of the calls above. */
const char *MqttErrorText(int error);

#ifdef __cplusplus
}
#endif

#endif
