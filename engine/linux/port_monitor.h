// udev's news of serial devices coming and going, for an event loop to watch: its
// descriptor becomes readable when there is news. Private to the engine.
#ifndef QUOREL_ENGINE_POSIX_PORT_MONITOR_H
#define QUOREL_ENGINE_POSIX_PORT_MONITOR_H

namespace engine {

struct PortMonitor;

// A monitor of the tty subsystem, or nullptr when udev cannot give one (no udev, no
// netlink in a container): the list is then read afresh only when asked for.
PortMonitor *OpenPortMonitor();
// The descriptor to watch for reading.
int PortMonitorFd(PortMonitor *monitor);
// Reads the news that has come; true when there was any. Never blocks.
bool TakePortEvents(PortMonitor *monitor);
void ClosePortMonitor(PortMonitor *monitor);

} // namespace engine

#endif
