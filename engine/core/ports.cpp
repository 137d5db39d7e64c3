// The port list, the bindings and the resolution of COM numbers: what every platform
// shares. The platform gives the list and the settings (port_system.h).
#include "ports.h"

#include "port_slots.h"
#include "port_system.h"
#include "program.h"
#include "serial.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace {

using engine::validPort; // the numbers every serial call takes (port_slots.h)

std::mutex lock;                                   // guards everything below
std::string portVariable;                          // the environment variable's prefix; "" none
std::map<std::string, std::string> boardNames;     // lower-case USB id to name
std::optional<std::vector<ComPortInfo>> givenList; // ComSetPortList's, in place of the system's
bool bindingsLoaded = false;
std::map<int, std::string> bindings; // COM number to stored name

// Which COM numbers this process has open (notePortOpen), by number; no lock: a
// description reads one flag.
std::atomic<bool> portOpen[engine::LAST_PORT + 1];
std::mutex listenersLock; // guards listeners, nextListener
std::map<int, std::function<void()>> listeners;
int nextListener = 1;

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void copyText(char *to, int size, const std::string &text)
{
    if (size <= 0)
        return;
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// Cuts UTF-8 text to fit `size` bytes without splitting a character.
void copyUtf8(char *to, int size, const std::string &text)
{
    if (size <= 0)
        return;
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// The bindings, read from the settings once. `lock` is held.
std::map<int, std::string> &storedBindings()
{
    if (!bindingsLoaded) {
        bindingsLoaded = true;
        std::string why;
        if (engine::bindingsSupported() && !engine::loadBindings(bindings, why)) {
            bindings.clear();
            std::fprintf(stderr, "%s: port settings ignored: %s\n", EngineProgramName(),
                         why.c_str());
        }
    }
    return bindings;
}

// The list, named. `lock` is held.
std::vector<ComPortInfo> currentList()
{
    std::vector<ComPortInfo> list = givenList ? *givenList : engine::systemPorts();
    for (ComPortInfo &port : list) {
        auto name = boardNames.find(lower(port.usbId));
        copyText(port.boardName, COM_PORT_TEXT, name != boardNames.end() ? name->second : "");
    }
    std::sort(list.begin(), list.end(), [](const ComPortInfo &a, const ComPortInfo &b) {
        return std::strcmp(a.device, b.device) < 0;
    });
    return list;
}

const ComPortInfo *findDevice(const std::vector<ComPortInfo> &list, const std::string &device)
{
    for (const ComPortInfo &port : list)
        if (device == port.device || (port.stableName[0] != '\0' && device == port.stableName))
            return &port;
    return nullptr;
}

struct Resolution {
    std::string device;
    int from = COM_FROM_DEFAULT;
    bool present = false;
    const ComPortInfo *info = nullptr; // into `list`
};

// Resolution steps 1 to 4. `lock` is held.
Resolution resolve(int port, const std::vector<ComPortInfo> &list)
{
    Resolution r;
    const bool bindable = engine::bindingsSupported();
    // Read even when the variable decides, so that settings gone bad are heard of at once.
    if (bindable)
        storedBindings();
    if (bindable && !portVariable.empty()) {
        const std::string name = portVariable + std::to_string(port);
        if (const char *env = std::getenv(name.c_str()); env != nullptr && env[0] != '\0') {
            r.device = env;
            r.from = COM_FROM_VARIABLE;
        }
    }
    if (r.device.empty() && bindable) {
        auto &bound = storedBindings();
        if (auto it = bound.find(port); it != bound.end()) {
            r.device = it->second;
            r.from = COM_FROM_BINDING;
        } else {
            const ComPortInfo *only = nullptr;
            int usb = 0;
            for (const ComPortInfo &p : list) {
                if (p.usbId[0] == '\0')
                    continue;
                const bool boundElsewhere =
                    std::any_of(bound.begin(), bound.end(), [&](const auto &b) {
                        return b.second == p.device ||
                               (p.stableName[0] != '\0' && b.second == p.stableName);
                    });
                if (boundElsewhere)
                    continue;
                ++usb;
                only = &p;
            }
            if (usb == 1) {
                r.device = only->device;
                r.from = COM_FROM_ONLY_USB;
            }
        }
    }
    if (r.device.empty()) {
        r.device = engine::platformDevice(port);
        r.from = COM_FROM_DEFAULT;
    }
    r.info = findDevice(list, r.device);
    // A binding is stored as the stable name; the open takes the device it names now.
    if (r.info != nullptr && r.from == COM_FROM_BINDING)
        r.device = r.info->device;
    r.present = r.info != nullptr || engine::deviceExists(r.device);
    return r;
}

std::string whatIsThere(const ComPortInfo &p)
{
    if (p.boardName[0] != '\0')
        return p.boardName;
    if (p.product[0] != '\0')
        return p.product;
    if (p.maker[0] != '\0')
        return p.maker;
    return p.usbId[0] != '\0' ? std::string("USB serial device ") + p.usbId : "serial port";
}

std::string field(const char *text)
{
    std::string s(text);
    std::replace_if(
        s.begin(), s.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return s.empty() ? "-" : s;
}

} // namespace

namespace engine {

void setPortVariable(const char *prefix)
{
    std::lock_guard hold(lock);
    portVariable = prefix != nullptr ? prefix : "";
}

std::string deviceForOpen(int port)
{
    std::lock_guard hold(lock);
    // The variable decides without the list: an open then costs no look at the system.
    if (engine::bindingsSupported() && !portVariable.empty()) {
        const std::string name = portVariable + std::to_string(port);
        if (const char *env = std::getenv(name.c_str()); env != nullptr && env[0] != '\0')
            return env;
    }
    return resolve(port, currentList()).device;
}

int onPortsChanged(std::function<void()> listener)
{
    std::lock_guard hold(listenersLock);
    listeners.emplace(nextListener, std::move(listener));
    return nextListener++;
}

void notePortOpen(int port, bool open)
{
    if (port < 0 || port >= int(std::size(portOpen)))
        return;
    if (portOpen[port].exchange(open) != open)
        portsChanged();
}

void forgetPortsListener(int id)
{
    std::lock_guard hold(listenersLock);
    listeners.erase(id);
}

void portsChanged()
{
    std::map<int, std::function<void()>> toCall;
    {
        std::lock_guard hold(listenersLock);
        toCall = listeners;
    }
    for (auto &[id, listener] : toCall)
        listener();
}

} // namespace engine

extern "C" int ComNameBoards(const ComBoardName *names, int count)
{
    std::lock_guard hold(lock);
    boardNames.clear();
    for (int i = 0; names != nullptr && i < count; ++i)
        if (names[i].usbId != nullptr && names[i].name != nullptr)
            boardNames[lower(names[i].usbId)] = names[i].name;
    return 0;
}

extern "C" int ComListPorts(ComPortInfo *ports, int max)
{
    std::vector<ComPortInfo> list;
    {
        std::lock_guard hold(lock);
        list = currentList();
    }
    for (int i = 0; ports != nullptr && i < max && i < static_cast<int>(list.size()); ++i)
        ports[i] = list[static_cast<size_t>(i)];
    return static_cast<int>(list.size());
}

extern "C" int ComPrintPortList(void)
{
    std::vector<ComPortInfo> list;
    {
        std::lock_guard hold(lock);
        list = currentList();
    }
    std::string out = "device\tstable name\tusb id\tmaker\tproduct\tserial number\tboard\n";
    for (const ComPortInfo &p : list)
        out += field(p.device) + '\t' + field(p.stableName) + '\t' + field(p.usbId) + '\t' +
               field(p.maker) + '\t' + field(p.product) + '\t' + field(p.serialNumber) + '\t' +
               field(p.boardName) + '\n';
    errno = 0;
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        const int error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", EngineProgramName(),
                     std::strerror(error));
        return COM_ERR_SYSTEM;
    }
    return 0;
}

extern "C" int ComSetPortList(const ComPortInfo *ports, int count)
{
    {
        std::lock_guard hold(lock);
        if (count < 0 || (ports == nullptr && count > 0))
            givenList.reset();
        else
            givenList.emplace(ports, ports + count);
    }
    engine::portsChanged();
    return 0;
}

extern "C" int ComBindPort(int port, const char *device)
{
    if (!validPort(port))
        return COM_ERR_BAD_PORT;
    if (!engine::bindingsSupported())
        return COM_ERR_BAD_SETTINGS;
    std::string stored = device != nullptr ? device : "";
    std::string why;
    bool ok;
    {
        std::lock_guard hold(lock);
        if (!stored.empty()) {
            const std::vector<ComPortInfo> list = currentList();
            if (const ComPortInfo *p = findDevice(list, stored); p != nullptr && p->stableName[0])
                stored = p->stableName;
        }
        auto &bound = storedBindings();
        if (stored.empty())
            bound.erase(port);
        else
            bound[port] = stored;
        ok = engine::storeBinding(port, stored, why);
    }
    engine::portsChanged();
    if (!ok) {
        std::fprintf(stderr, "%s: the binding of COM%d is not remembered: %s\n",
                     EngineProgramName(), port, why.c_str());
        return COM_ERR_SYSTEM;
    }
    return 0;
}

extern "C" int ComBoundDevice(int port, char *device, int size)
{
    if (!validPort(port))
        return COM_ERR_BAD_PORT;
    std::string stored;
    {
        std::lock_guard hold(lock);
        if (engine::bindingsSupported()) {
            auto &bound = storedBindings();
            if (auto it = bound.find(port); it != bound.end())
                stored = it->second;
        }
    }
    if (device == nullptr || size <= 0)
        return COM_ERR_BAD_SETTINGS;
    if (stored.size() >= static_cast<size_t>(size)) {
        device[0] = '\0';
        return COM_ERR_BAD_SETTINGS;
    }
    copyText(device, size, stored);
    return 0;
}

extern "C" int ComResolvePort(int port, char *device, int size, int *from, int *present)
{
    if (!validPort(port)) {
        copyText(device, size, "");
        return COM_ERR_BAD_PORT;
    }
    Resolution r;
    {
        std::lock_guard hold(lock);
        r = resolve(port, currentList());
    }
    if (from != nullptr)
        *from = r.from;
    if (present != nullptr)
        *present = r.present ? 1 : 0;
    if (device == nullptr || size <= 0)
        return COM_ERR_BAD_SETTINGS;
    if (r.device.size() >= static_cast<size_t>(size)) {
        device[0] = '\0';
        return COM_ERR_BAD_SETTINGS;
    }
    copyText(device, size, r.device);
    return 0;
}

extern "C" int ComDescribePort(int port, char *text, int size)
{
    if (!validPort(port)) {
        copyText(text, size, "");
        return COM_ERR_BAD_PORT;
    }
    std::string line;
    {
        std::lock_guard hold(lock);
        const std::vector<ComPortInfo> list = currentList();
        const Resolution r = resolve(port, list);
        const bool open = portOpen[port].load();
        if (r.info != nullptr)
            line = r.device + " \u00b7 " + whatIsThere(*r.info) + (open ? " \u00b7 open" : "");
        else if (open) // a port the list does not know, open all the same (Wine's, a pty)
            line = r.device + " \u00b7 open";
        else if (r.from == COM_FROM_BINDING && !r.present)
            line = r.device + " \u00b7 not present";
        else
            line = r.device + (r.present ? " \u00b7 device present" : " \u00b7 no device");
    }
    copyUtf8(text, size, line);
    return 0;
}
