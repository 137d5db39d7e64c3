/* A board program as an Intel HEX file: read through once, every record checked, before
 * anything is sent to a board.
 *
 * The records a program for an AVR holds: data (00), end of file (01), extended segment
 * address (02), start segment address (03), extended linear address (04) and start
 * linear address (05). Each line is ':' and hex digits, its byte count, address, type,
 * data and checksum (the bytes sum to 0 mod 256), then an optional CR; blank lines are
 * passed over. Nothing after the end-of-file record is read; a file without one was
 * cut short.
 */
#ifndef QUOREL_BOARD_HEX_H
#define QUOREL_BOARD_HEX_H

#include <stdio.h>

/* What is wrong with a file, if anything. */
enum BoardHexFault : int {
    BOARD_HEX_OK = 0,
    BOARD_HEX_NO_COLON = 1,     /* a line does not begin with ':' */
    BOARD_HEX_BAD_DIGITS = 2,   /* a character that is no hex digit, or an odd count */
    BOARD_HEX_BAD_LENGTH = 3,   /* the line's length disagrees with its byte count */
    BOARD_HEX_BAD_CHECKSUM = 4, /* the record's bytes do not sum to 0 */
    BOARD_HEX_BAD_TYPE = 5,     /* a record type no AVR program has */
    BOARD_HEX_BAD_RECORD = 6,   /* an address record of the wrong length */
    BOARD_HEX_NO_END = 7,       /* the file ends without an end-of-file record */
    BOARD_HEX_EMPTY = 8,        /* no data at all */
    BOARD_HEX_READ_ERROR = 9    /* the file could not be read to its end (errno) */
};

/* What a good file holds. */
struct BoardHexInfo {
    long dataBytes;  /* bytes of the data records */
    long endAddress; /* one past the highest byte address written */
    long line;       /* the line a fault was found on (1 = the first), 0 when none */
};

/* Reads `file` (opened for reading) to its end-of-file record. Returns BOARD_HEX_OK
 * with info filled, or the first fault found with info->line its line. */
BoardHexFault BoardHexRead(FILE *file, BoardHexInfo *info);

/* The fault in words, for "... is not an Intel HEX file: line 3 <words>" ("fails its
 * checksum"); "" for BOARD_HEX_OK. */
const char *BoardHexFaultText(BoardHexFault fault);

#endif
