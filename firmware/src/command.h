/* Assembles the host's commands from the bytes it sends, one byte at a time.
 *
 * A command is a letter and a fixed number of payload bytes: 'S' none, 'A' and 'B' one,
 * 'T' and 'U' sixteen. While no command is open, a byte that is not one of those
 * letters is ignored. A command whose next byte does not come within COMMAND_GAP_MS is
 * dropped, so a host that stops halfway leaves the board waiting for a letter again,
 * not for the rest of a payload that will never come.
 *
 * After bytes may have been lost (the receive buffer filled up), the reader cannot tell
 * letters from payload bytes, so it discards everything until the line has been quiet
 * for COMMAND_GAP_MS: a host sends its commands in bursts, and the gap before a burst
 * is the only sure frame start. */
#ifndef QUOREL_BOARD_COMMAND_H
#define QUOREL_BOARD_COMMAND_H

#include <stdint.h>

enum { COMMAND_GAP_MS = 50, COMMAND_PAYLOAD_MAX = 16 };

enum {
    COMMAND_STATUS = 'S',  /* answered with the five-byte status reply */
    COMMAND_PWM = 'A',     /* value */
    COMMAND_OUTPUTS = 'B', /* bits */
    COMMAND_TOP = 'T',     /* 16 bytes of text */
    COMMAND_BOTTOM = 'U',  /* 16 bytes of text */
};

struct CommandReader {
    uint8_t letter;      /* the open command's letter; 0 while waiting for one */
    uint8_t need;        /* payload bytes the open command takes */
    uint8_t have;        /* payload bytes received so far */
    uint8_t discarding;  /* bytes may have been lost: ignore all until a quiet gap */
    uint32_t lastByteMs; /* when the last byte came */
    uint8_t payload[COMMAND_PAYLOAD_MAX];
};

/* Starts waiting for a letter. */
void commandReset(CommandReader *reader);

/* Takes one byte received at nowMs. Returns the letter of the command the byte
 * completes (its payload is in reader->payload), or 0. */
uint8_t commandFeed(CommandReader *reader, uint8_t byte, uint32_t nowMs);

/* Called between bytes: drops an open command, or ends discarding, once the line has
 * been quiet for COMMAND_GAP_MS. Returns 1 when it dropped a command. */
uint8_t commandCheckGap(CommandReader *reader, uint32_t nowMs);

/* Bytes may have been lost: drop any open command and discard until a quiet gap. */
void commandLostBytes(CommandReader *reader, uint32_t nowMs);

#endif
