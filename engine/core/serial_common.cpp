// Where the serial calls are alike on every platform: a byte written as a write of one,
// and what their error codes mean.
#include "serial.h"

static_assert(COM_MAX_READ_TIMEOUT_MS == 60000, "the time-out's message names the bound");

extern "C" int ComWrtByte(int port, int byte)
{
    char c = static_cast<char>(byte & 0xFF);
    int rc = ComWrt(port, &c, 1);
    return rc < 0 ? rc : (rc == 1 ? 1 : 0);
}

extern "C" const char *ComErrorMessage(int code)
{
    switch (code) {
    case 0:
        return "no error";
    case COM_ERR_BAD_PORT:
        return "port number outside 1..255";
    case COM_ERR_NO_DEVICE:
        return "the device does not exist or cannot be opened";
    case COM_ERR_BUSY:
        return "another program holds the device";
    case COM_ERR_NOT_A_TTY:
        return "the device is not a terminal";
    case COM_ERR_BAD_SETTINGS:
        return "baud rate, parity, data bits or stop bits not supported";
    case COM_ERR_NOT_OPEN:
        return "the port is not open";
    case COM_ERR_HANGUP:
        return "the other side hung up; close the port and open it again";
    case COM_ERR_SYSTEM:
        return "an operating-system call failed";
    case COM_ERR_BAD_TIMEOUT:
        return "read time-out outside 1..60000 ms";
    default:
        return "unknown serial port error";
    }
}
