// What the port list's shared part (ports.cpp) asks of a platform, and what it offers
// the rest of the engine. Private to the engine.
//
//   linux/port_list.cpp      the list from udev, and its monitor
//   linux/port_settings.cpp  the bindings in QSettings
//   win32/port_list.cpp      the list from SetupAPI; no bindings, no monitor
#ifndef QUOREL_ENGINE_CORE_PORT_SYSTEM_H
#define QUOREL_ENGINE_CORE_PORT_SYSTEM_H

#include "ports.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace engine {

// ---- Given by the platform --------------------------------------------------------------

// The serial devices present, their boardName left empty.
std::vector<ComPortInfo> systemPorts();
// Whether a device that the list does not hold (a pseudo-terminal, say) exists.
bool deviceExists(const std::string &device);
// The platform's own device for COM n: /dev/ttyS<n-1>; on Windows "COMn", the one
// spelling of a Windows port's name (the list's entries, the resolution and the open's
// device all come from it).
std::string platformDevice(int port);
// Whether COM numbers can be bound to devices here (not on Windows).
bool bindingsSupported();
// Reads every stored binding into `bindings` (COM number to stored name); false, with
// the reason in `why`, when the settings cannot be read or make no sense.
bool loadBindings(std::map<int, std::string> &bindings, std::string &why);
// Stores COM n's binding ("" clears it); false, with the reason in `why`, on failure.
bool storeBinding(int port, const std::string &device, std::string &why);

// News of serial devices coming and going, for an event loop to watch: its descriptor
// becomes readable when there is news. Given by a platform whose list can be watched
// through a descriptor (Linux: udev; Windows has none, its panel hears WM_DEVICECHANGE);
// the panel back end that watches it (Qt's port controls) calls portsChanged when
// takePortEvents says there was news.
struct PortMonitor;
// A monitor of the serial devices, or nullptr when the platform cannot give one (no
// udev, no netlink in a container): the list is then read afresh only when asked for.
PortMonitor *openPortMonitor();
// The descriptor to watch for reading.
int portMonitorFd(PortMonitor *monitor);
// Reads the news that has come; true when there was any. Never blocks.
bool takePortEvents(PortMonitor *monitor);
void closePortMonitor(PortMonitor *monitor);

// ---- Given by ports.cpp -----------------------------------------------------------------

// The prefix of the environment variable that names COM n's device ("" for none).
void setPortVariable(const char *prefix);
// The device an open of COM n with no device name uses (resolution, steps 1 to 4).
std::string deviceForOpen(int port);
// Has `listener` called, on the thread that calls portsChanged, whenever the list may
// have changed; returns a number for forgetPortsListener.
int onPortsChanged(std::function<void()> listener);
void forgetPortsListener(int id);
// Tells every listener that the list may have changed (a platform's monitor calls it).
void portsChanged();
// The serial layer's open and close of COM n say so here (a successful open `open`, a
// close or a failed open not): while a port is open its description says so, whatever
// the list holds, and the listeners hear of each change.
void notePortOpen(int port, bool open);

} // namespace engine

#endif
