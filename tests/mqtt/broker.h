// A real mosquitto broker for one test, on 127.0.0.1 and a port nobody else uses, with a
// configuration file the test writes (plain, with a password file, or TLS with a CA the
// test makes with openssl); mosquitto_sub and mosquitto_pub as the other side.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace mqtt_test {

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A port the system gives out free now; the broker binds it a moment later.
inline int freePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

inline bool portOpen(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool open = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return open;
}

// Starts argv with standard output and error into `log`; returns the pid.
inline pid_t spawnLogged(const std::vector<std::string> &args, const std::string &log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void stopProcess(pid_t &pid, int signal = SIGTERM)
{
    if (pid <= 0)
        return;
    kill(pid, signal);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

inline int run(const std::string &command)
{
    return system(command.c_str());
}

template <class F> bool waitFor(F done, int ms = 10000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline std::string userName()
{
    const passwd *p = getpwuid(getuid());
    return p != nullptr ? p->pw_name : "root";
}

struct Broker {
    std::string folder;
    int port = 0;
    pid_t pid = -1;
    std::string extra; // more lines of the configuration
    std::vector<pid_t> clients;

    Broker()
    {
        char name[] = "/tmp/quorel-mqtt-XXXXXX";
        folder = mkdtemp(name);
        port = freePort();
    }
    ~Broker()
    {
        for (pid_t &p : clients)
            stopProcess(p);
        stopProcess(pid);
        if (!getenv("QUOREL_MQTT_KEEP"))
            run("rm -rf '" + folder + "'");
    }
    std::string path(const std::string &name) const { return folder + "/" + name; }
    std::string log() const { return readFile(path("broker.log")); }

    // Starts (or starts again, on the same port) the broker; true once it takes connections.
    bool start()
    {
        writeFile(path("broker.conf"), "listener " + std::to_string(port) +
                                           " 127.0.0.1\n"
                                           "persistence false\n"
                                           // As root it would become the user mosquitto,
                                           // who cannot read the test's folder.
                                           "user " +
                                           userName() +
                                           "\n"
                                           "log_dest stdout\n" +
                                           (extra.empty() ? "allow_anonymous true\n" : extra));
        pid = spawnLogged({"mosquitto", "-c", path("broker.conf")}, path("broker.log"));
        return pid > 0 && waitFor([this] { return portOpen(port); });
    }
    void stop(int signal = SIGTERM) { stopProcess(pid, signal); }

    // A password file for user/password (mosquitto_passwd makes it).
    void requireLogin(const std::string &user, const std::string &password)
    {
        writeFile(path("passwords"), "");
        run("mosquitto_passwd -b '" + path("passwords") + "' '" + user + "' '" + password +
            "' >/dev/null 2>&1");
        chmod(path("passwords").c_str(), 0600);
        extra = "allow_anonymous false\npassword_file " + path("passwords") + "\n";
    }

    // A CA (ca.crt), the broker's certificate for 127.0.0.1 and localhost signed by it,
    // and a second CA (other-ca.crt) that signed nothing of this broker's; the broker
    // takes TLS only. True when openssl made them all.
    bool requireTls()
    {
        const std::string d = folder;
        const std::string q = " >>'" + d + "/openssl.log' 2>&1";
        std::string san = d + "/san.ext";
        writeFile(san, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        const bool made =
            run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quorel-test-ca "
                "-keyout '" +
                d + "/ca.key' -out '" + d + "/ca.crt'" + q) == 0 &&
            run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca "
                "-keyout '" +
                d + "/other-ca.key' -out '" + d + "/other-ca.crt'" + q) == 0 &&
            run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout '" + d +
                "/server.key' -out '" + d + "/server.csr'" + q) == 0 &&
            run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.crt' -CAkey '" + d +
                "/ca.key' -CAcreateserial -days 2 -extfile '" + san + "' -out '" + d +
                "/server.crt'" + q) == 0;
        extra = "allow_anonymous true\ncafile " + d + "/ca.crt\ncertfile " + d +
                "/server.crt\nkeyfile " + d + "/server.key\n";
        return made;
    }

    // mosquitto_sub on topic, each message a line "topic<TAB>payload in hex" in the
    // file returned; waits until it is subscribed (a message of its own has come back).
    std::string subscribe(const std::string &topic, const std::string &name = "sub",
                          const std::vector<std::string> &tls = {})
    {
        const std::string out = path(name + ".out");
        std::vector<std::string> args = {"mosquitto_sub",
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(port),
                                         "-q",
                                         "1",
                                         "-t",
                                         topic,
                                         "-t",
                                         "fixture/" + name,
                                         "-F",
                                         "%t\t%x"};
        args.insert(args.end(), tls.begin(), tls.end());
        clients.push_back(spawnLogged(args, out));
        const bool ready = waitFor([&] {
            publish("fixture/" + name, "ready", tls);
            return readFile(out).find("fixture/" + name) != std::string::npos;
        });
        return ready ? out : std::string();
    }

    int publish(const std::string &topic, const std::string &payload,
                const std::vector<std::string> &tls = {}) const
    {
        std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) +
                              " -q 1 -t '" + topic + "' -m '" + payload + "'";
        for (const std::string &t : tls)
            command += " '" + t + "'";
        return run(command + " >/dev/null 2>&1");
    }
};

inline std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The messages a subscriber wrote, as (topic, payload), the fixture's own left out.
inline std::vector<std::pair<std::string, std::string>> received(const std::string &file)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(readFile(file));
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.compare(0, 8, "fixture/") == 0)
            continue;
        out.emplace_back(line.substr(0, tab), unhex(line.substr(tab + 1)));
    }
    return out;
}

} // namespace mqtt_test
