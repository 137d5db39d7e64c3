/* The serial ports present, and which device a COM number stands for.
 *
 * Index
 *   Boards       ComNameBoards     names the program gives devices by their USB id
 *   The list     ComListPorts      every serial device present, with what it says of itself
 *                ComPrintPortList  the list as tab-separated lines, a header first
 *                ComSetPortList    a list given by the caller in place of the system's
 *   Binding      ComBindPort       binds a COM number to a device, remembered across runs
 *                ComBoundDevice    the device a COM number is bound to
 *   Resolution   ComResolvePort    the device COM n stands for, and why
 *                ComDescribePort   one line saying that device and what is there
 *
 * Principles of operation
 *
 * The list. On Linux it comes from udev: every device of the tty subsystem that sits on
 * hardware (USB, PCI, a platform port that answers), with its stable name under
 * /dev/serial/by-id/ where udev made one, its USB vendor:product, maker, product name
 * and serial number. On Windows it comes from SetupAPI (the Ports class): COMn, its
 * friendly name, and the USB ids and serial number from its hardware and instance ids;
 * then the COM ports the system's serial map (HARDWARE\DEVICEMAP\SERIALCOMM) names
 * that have no device of their own there (virtual ports, Wine's).
 * Entries come sorted by device. A panel's port controls (the label and the list button
 * that a panel file marks with the properties `portOf` and `portListOf`) follow the list
 * as devices come and go: the engine tells them of every change (a device plugged in or
 * out, ComSetPortList, a binding, an open or close of a port); nothing here polls.
 *
 * Resolution. COM n (1..255) stands for, in this order:
 *   1. the device the environment variable <prefix><n> names, when ComSetDeviceVariable
 *      (serial.h) has named a prefix and the variable is set and not empty;
 *   2. the device COM n is bound to (ComBindPort), present or not: a binding to a device
 *      that is gone resolves to its stored name, so a connect fails naming it;
 *   3. when COM n is bound to nothing and exactly one USB serial device is present that
 *      no other COM number is bound to, that device;
 *   4. the platform's own device for n: /dev/ttyS<n-1>; on Windows COMn, the name the
 *      list gives it too (an open reaches it in the device namespace, \\.\COMn).
 * On Windows COM numbers are Windows' own: steps 1 to 3 do not apply.
 *
 * Bindings are kept in the user's settings (Linux: <config folder>/<program>/ports.conf,
 * the config folder being $XDG_CONFIG_HOME or ~/.config), stored as the device's stable
 * name, so that a board plugged into another USB socket keeps its COM number. Settings
 * that cannot be read or make no sense give no bindings, with one line on standard error
 * (once per run); a binding that cannot be stored says so on standard error.
 *
 * Threads: every call may come from any thread; the list and the settings are read
 * under one lock. A call never waits on a device.
 *
 * Results: 0 or a count on success; a negative COM_ERR_* (serial.h) on failure.
 */
#ifndef QUOREL_ENGINE_PORTS_H
#define QUOREL_ENGINE_PORTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The size of every text field of ComPortInfo, the 0 byte included. */
#define COM_PORT_TEXT 128

/* One serial device. A field the device does not give is "". */
typedef struct ComPortInfo {
    char device[COM_PORT_TEXT];       /* "/dev/ttyACM0"; on Windows "COM3" */
    char stableName[COM_PORT_TEXT];   /* "/dev/serial/by-id/usb-..."; Windows: "" */
    char usbId[COM_PORT_TEXT];        /* vendor:product in hex, "2341:0043"; "" if not USB */
    char maker[COM_PORT_TEXT];        /* "Arduino (www.arduino.cc)" */
    char product[COM_PORT_TEXT];      /* "Arduino Uno" (Linux), the friendly name (Windows) */
    char serialNumber[COM_PORT_TEXT]; /* the USB serial number */
    char boardName[COM_PORT_TEXT];    /* the name ComNameBoards gives its usbId */
} ComPortInfo;

/* A name for the devices of one USB id. */
typedef struct ComBoardName {
    const char *usbId; /* "2341:0043" (hex digits of either case) */
    const char *name;  /* "Arduino Uno" */
} ComBoardName;

/* Where a resolution came from (ComResolvePort). */
enum {
    COM_FROM_VARIABLE = 1, /* the environment variable */
    COM_FROM_BINDING = 2,  /* the COM number's binding */
    COM_FROM_ONLY_USB = 3, /* the one USB serial device present */
    COM_FROM_DEFAULT = 4   /* the platform's own device for the number */
};

/* Gives devices of these USB ids their names (copied; replaces names given before).
 * Returns 0. */
int ComNameBoards(const ComBoardName *names, int count);

/* Copies up to `max` entries of the list into `ports` (which may be NULL when max is 0).
 * Returns how many devices are present (which may be more than max). */
int ComListPorts(ComPortInfo *ports, int max);

/* Writes the list to standard output: a header line, then one line per device, the
 * fields separated by tabs (device, stable name, USB id, maker, product, serial number,
 * board name; a tab or line break inside a field becomes a space). Returns 0, or
 * COM_ERR_SYSTEM when standard output cannot be written (ComLastOsError: the errno). */
int ComPrintPortList(void);

/* Replaces the system's list with `count` entries of `ports` (copied; their boardName is
 * filled in from ComNameBoards) until called again; count < 0 gives back the system's
 * list. For a host that must show the panel devices it does not have (a test).
 * Port labels and lists follow the change. Returns 0. */
int ComSetPortList(const ComPortInfo *ports, int count);

/* Binds COM `port` to `device` (a device path; stored as its stable name when the list
 * has one), or clears the binding when device is NULL or "". Remembered across runs.
 * Returns 0, COM_ERR_BAD_PORT, or COM_ERR_SYSTEM when the settings cannot be written
 * (a line on standard error says why; the binding holds for this run). On Windows COM
 * numbers are Windows' own: COM_ERR_BAD_SETTINGS, nothing is stored. */
int ComBindPort(int port, const char *device);

/* Copies the stored name COM `port` is bound to into `device` (size bytes, at least 1),
 * "" when it is bound to nothing. Returns 0, COM_ERR_BAD_PORT, or COM_ERR_BAD_SETTINGS
 * when the name does not fit (device is then ""). */
int ComBoundDevice(int port, char *device, int size);

/* What COM `port` resolves to. `device` (size bytes) gets the device a connect opens;
 * `from`, when not NULL, gets a COM_FROM_*; `present`, when not NULL, gets 1 when that
 * device is in the list or exists, else 0. Returns 0, COM_ERR_BAD_PORT, or
 * COM_ERR_BAD_SETTINGS when the name does not fit (device is then ""). */
int ComResolvePort(int port, char *device, int size, int *from, int *present);

/* One line for a person: the device COM `port` resolves to and what is there, such as
 * "/dev/ttyACM0 · Arduino Uno", "/dev/ttyS4 · no device", or for a binding to a board
 * that is gone "/dev/serial/by-id/usb-... · not present". While this process has the
 * port open (OpenComConfig until CloseCom) it says so, whether the list knows the
 * device or not: "/dev/ttyACM0 · Arduino Uno · open", "COM5 · open"; labels follow
 * the open and the close. UTF-8, cut to fit `size` bytes. Returns 0 or COM_ERR_BAD_PORT
 * (text is then ""). */
int ComDescribePort(int port, char *text, int size);

#ifdef __cplusplus
}
#endif

#endif
