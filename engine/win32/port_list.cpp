// The serial devices present on Windows, from SetupAPI: the devices of the Ports class,
// with their friendly names and the USB ids and serial number in their hardware and
// instance ids; then any COM port the system's serial map names that SetupAPI did not
// (a port with no device node of its own: a virtual one, or Wine's). COM numbers are
// Windows' own, so nothing is bound here.
#include "narrow.h"
#include "core/port_system.h"

#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace {

void copyText(char *to, const std::string &text)
{
    const size_t n = std::min(text.size(), static_cast<size_t>(COM_PORT_TEXT - 1));
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

std::string property(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD which)
{
    wchar_t buffer[512] = {0};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, which, &type,
                                           reinterpret_cast<BYTE *>(buffer), sizeof buffer - 2,
                                           nullptr))
        return {};
    // A multi-string (the hardware ids) gives its first string here.
    return narrow(buffer);
}

std::string portName(HDEVINFO set, SP_DEVINFO_DATA &device)
{
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t name[64] = {0};
    DWORD size = sizeof name - 2;
    DWORD type = 0;
    const bool ok = RegQueryValueExW(key, L"PortName", nullptr, &type,
                                     reinterpret_cast<BYTE *>(name), &size) == ERROR_SUCCESS &&
                    type == REG_SZ;
    RegCloseKey(key);
    return ok ? narrow(name) : std::string();
}

// The four hex digits after `tag` ("VID_") in a hardware id, lower-case; "" if none.
std::string hexAfter(const std::string &id, const char *tag)
{
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    const size_t at = upper.find(tag);
    if (at == std::string::npos || at + std::strlen(tag) + 4 > upper.size())
        return {};
    std::string hex = id.substr(at + std::strlen(tag), 4);
    for (char &c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

// Whether `name` is a COM port's name as Windows spells it (engine::platformDevice).
bool isComName(const std::string &name)
{
    const size_t digits = name.find_last_not_of("0123456789") + 1; // where its number starts
    if (digits == 0 || digits == name.size() || name.size() - digits > 5)
        return false;
    const int number = std::stoi(name.substr(digits));
    return number > 0 && engine::platformDevice(number) == name;
}

void addSetupApiPorts(std::vector<ComPortInfo> &list)
{
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        const std::string name = portName(set, device);
        if (!isComName(name)) // a printer port, say
            continue;
        ComPortInfo p{};
        copyText(p.device, name);
        copyText(p.product, property(set, device, SPDRP_FRIENDLYNAME));
        copyText(p.maker, property(set, device, SPDRP_MFG));
        const std::string hardware = property(set, device, SPDRP_HARDWAREID);
        const std::string vendor = hexAfter(hardware, "VID_");
        const std::string model = hexAfter(hardware, "PID_");
        if (!vendor.empty() && !model.empty()) {
            copyText(p.usbId, vendor + ":" + model);
            // USB\VID_2341&PID_0043\75232303135351... : the last part is the serial
            // number, unless Windows made one up (it then holds '&').
            wchar_t instance[512] = {0};
            if (SetupDiGetDeviceInstanceIdW(set, &device, instance, 511, nullptr)) {
                const std::string id = narrow(instance);
                const size_t slash = id.rfind('\\');
                if (slash != std::string::npos && id.find('&', slash) == std::string::npos)
                    copyText(p.serialNumber, id.substr(slash + 1));
            }
        }
        list.push_back(p);
    }
    SetupDiDestroyDeviceInfoList(set);
}

void addSerialMapPorts(std::vector<ComPortInfo> &list)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[256] = {0};
        wchar_t data[64] = {0};
        DWORD nameSize = 255;
        DWORD dataSize = sizeof data - 2;
        DWORD type = 0;
        const LONG rc = RegEnumValueW(key, i, valueName, &nameSize, nullptr, &type,
                                      reinterpret_cast<BYTE *>(data), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS || type != REG_SZ)
            continue;
        const std::string name = narrow(data);
        if (!isComName(name) || std::any_of(list.begin(), list.end(),
                                            [&](const ComPortInfo &p) { return name == p.device; }))
            continue;
        ComPortInfo p{};
        copyText(p.device, name);
        list.push_back(p);
    }
    RegCloseKey(key);
}

} // namespace

namespace engine {

std::vector<ComPortInfo> systemPorts()
{
    std::vector<ComPortInfo> list;
    addSetupApiPorts(list);
    addSerialMapPorts(list);
    return list;
}

bool deviceExists(const std::string &device)
{
    wchar_t target[512];
    const std::wstring name(device.begin(), device.end());
    return QueryDosDeviceW(name.c_str(), target, 512) != 0;
}

std::string platformDevice(int port)
{
    return "COM" + std::to_string(port);
}

bool bindingsSupported()
{
    return false;
}

bool loadBindings(std::map<int, std::string> &bindings, std::string &)
{
    bindings.clear();
    return true;
}

bool storeBinding(int, const std::string &, std::string &why)
{
    why = "COM numbers are Windows' own";
    return false;
}

} // namespace engine
