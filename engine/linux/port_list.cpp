// The serial devices present, from udev; and udev's monitor of them coming and going.
#include "core/port_system.h"

#include <libudev.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace {

// One overload per libudev type lets a single deleter serve every handle; unique_ptr never calls
// it on a null pointer.
struct UdevFree {
    void operator()(udev *u) const { udev_unref(u); }
    void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
    void operator()(udev_device *d) const { udev_device_unref(d); }
    void operator()(udev_monitor *m) const { udev_monitor_unref(m); }
};
template <class T> using Udev = std::unique_ptr<T, UdevFree>;

// `to` must have room for COM_PORT_TEXT bytes. Null text becomes "", and longer text is cut.
// strncpy writes no terminator when it cuts, hence the explicit one.
void copyText(char *to, const char *text)
{
    if (text == nullptr)
        text = "";
    std::strncpy(to, text, COM_PORT_TEXT - 1);
    to[COM_PORT_TEXT - 1] = '\0';
}

// udev's own encoding of a name with spaces ("Arduino\x20(www.arduino.cc)") made readable.
std::string unescape(const char *text)
{
    std::string out;
    for (const char *p = text; p != nullptr && *p != '\0'; ++p) {
        // The tests run left to right and stop at the terminator, so a backslash near the end of
        // the text is never read past; one that starts no full \xNN is copied as it is.
        if (p[0] == '\\' && p[1] == 'x' && std::isxdigit(static_cast<unsigned char>(p[2])) &&
            std::isxdigit(static_cast<unsigned char>(p[3]))) {
            out += static_cast<char>(std::stoi(std::string(p + 2, 2), nullptr, 16));
            // With the loop's own ++p this skips all four characters: "a\x20b" gives "a b".
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

// A missing property reads as "", so callers can test the first character or build a string
// without a null check. The text belongs to `d` and lasts no longer than it does.
const char *property(udev_device *d, const char *name)
{
    const char *value = udev_device_get_property_value(d, name);
    return value != nullptr ? value : "";
}

// A tty that is a serial port on hardware: not a virtual console or a pseudo-terminal
// (no parent device), and not one of the 8250 driver's placeholder ports, which exist
// whether or not a UART is there.
bool isSerialPort(udev_device *d)
{
    // The parent is borrowed from `d` and goes with it, so it must not be put in a Udev holder.
    udev_device *parent = udev_device_get_parent(d);
    if (parent == nullptr || udev_device_get_devnode(d) == nullptr)
        return false;
    const char *parentName = udev_device_get_sysname(parent);
    return parentName == nullptr || std::strcmp(parentName, "serial8250") != 0;
}

ComPortInfo describe(udev_device *d)
{
    // Zeroed first, so a text the device has no value for stays "".
    ComPortInfo p{};
    copyText(p.device, udev_device_get_devnode(d));
    // The by-id link is the one stable name udev makes for a USB serial device.
    udev_list_entry *link = nullptr;
    udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(d))
    {
        const char *name = udev_list_entry_get_name(link);
        if (std::strncmp(name, "/dev/serial/by-id/", 18) == 0) {
            copyText(p.stableName, name);
            break;
        }
    }
    if (std::strcmp(property(d, "ID_BUS"), "usb") == 0 || property(d, "ID_VENDOR_ID")[0] != '\0') {
        const std::string vendor = property(d, "ID_VENDOR_ID");
        const std::string model = property(d, "ID_MODEL_ID");
        // Both halves or nothing: "2341" and "0043" give "2341:0043", while one alone leaves usbId
        // empty.
        if (!vendor.empty() && !model.empty())
            copyText(p.usbId, (vendor + ":" + model).c_str());
    }
    const char *maker = property(d, "ID_VENDOR_ENC");
    // The encoded name is preferred, the plain property being the fallback. unescape's temporary
    // string lives until copyText has returned.
    copyText(p.maker, maker[0] != '\0' ? unescape(maker).c_str() : property(d, "ID_VENDOR"));
    const char *product = property(d, "ID_MODEL_ENC");
    copyText(p.product, product[0] != '\0' ? unescape(product).c_str() : property(d, "ID_MODEL"));
    copyText(p.serialNumber, property(d, "ID_SERIAL_SHORT"));
    return p;
}

} // namespace

namespace engine {

// A udev failure gives an empty list, just as a machine without ports does.
std::vector<ComPortInfo> systemPorts()
{
    std::vector<ComPortInfo> list;
    Udev<udev> context(udev_new());
    if (!context)
        return list;
    Udev<udev_enumerate> scan(udev_enumerate_new(context.get()));
    if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(scan.get()) < 0)
        return list;
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get()))
    {
        Udev<udev_device> d(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        // A device unplugged between the scan and this lookup comes back null and is skipped.
        if (d && isSerialPort(d.get()))
            list.push_back(describe(d.get()));
    }
    return list;
}

// stat follows symbolic links, so a by-id link counts while its target is there.
bool deviceExists(const std::string &device)
{
    struct stat st {};
    return stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// COM numbers start at 1 and ttyS numbers at 0: port 1 is /dev/ttyS0.
std::string platformDevice(int port)
{
    return "/dev/ttyS" + std::to_string(port - 1);
}

bool bindingsSupported()
{
    return true;
}

// Members are destroyed in reverse order, so the monitor goes before its context.
struct PortMonitor {
    Udev<udev> context;
    Udev<udev_monitor> monitor;
};

PortMonitor *openPortMonitor()
{
    auto m = std::make_unique<PortMonitor>();
    m->context.reset(udev_new());
    if (!m->context)
        return nullptr;
    // "udev" picks the events sent after udev's rules have run, not the kernel's raw ones.
    m->monitor.reset(udev_monitor_new_from_netlink(m->context.get(), "udev"));
    if (!m->monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(m->monitor.get(), "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(m->monitor.get()) < 0)
        return nullptr;
    return m.release();
}

// The descriptor stays the monitor's own: callers watch it but must not close it, and it ends with
// closePortMonitor.
int portMonitorFd(PortMonitor *m)
{
    return udev_monitor_get_fd(m->monitor.get());
}

// Takes everything queued, so that the descriptor stops being readable; which devices changed is
// not kept.
bool takePortEvents(PortMonitor *m)
{
    bool any = false;
    // The monitor's socket is non-blocking: this ends when it is empty.
    while (Udev<udev_device> d{udev_monitor_receive_device(m->monitor.get())})
        any = true;
    return any;
}

void closePortMonitor(PortMonitor *m)
{
    delete m;
}

} // namespace engine
