/* The serial line as the host sees it: a pseudo-terminal whose slave side stands in for
 * the Uno's USB serial device.
 *
 * This side keeps only the master. Whether a client has the slave open shows on the
 * master: while nobody has it open, poll() reports POLLHUP and read() fails with EIO,
 * so the slave is never opened here (that would hide the client's close), and while
 * closed the caller asks clientPresent() on its own period instead of waiting in poll().
 * The line is raw 8N1 at 9600 from the start, so nothing the board sends is echoed
 * back before the client has set its own mode. Bytes written while no client has the
 * slave open are lost, as on a USB serial port nobody holds. */
#ifndef UNO_AVR_PTY_LINE_H
#define UNO_AVR_PTY_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>

class PtyLine {
public:
    PtyLine() = default;
    ~PtyLine();
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    /* Creates the pseudo-terminal and, if linkPath is not empty, a symlink there to its
     * slave (an old symlink in the way is replaced; any other file is an error). */
    bool create(const std::string &linkPath, std::string *error);

    int fd() const { return master_; }
    const std::string &slaveName() const { return slaveName_; }

    /* True while a client has the slave open. Never blocks. */
    bool clientPresent() const;

    /* Reads what the client sent: the count (0 when nothing is waiting), or -1 when the
     * client has closed and nothing is left. */
    long read(uint8_t *buffer, size_t size);

    /* Writes to the client; false if the bytes could not all be written. */
    bool write(const uint8_t *bytes, size_t count);

private:
    int master_ = -1;
    std::string slaveName_;
    std::string linkPath_;
};

#endif
