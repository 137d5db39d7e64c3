/* The Intel HEX check of a board program (BoardHex.h). */
#include "BoardHex.h"

#include <errno.h>

/* The longest record: ':' + 2 * (count, 2 address bytes, type, 255 data bytes,
 * checksum) = 521 characters, then CR LF and the 0. */
enum { BOARD_HEX_LINE_MAX = 528 };

static int HexDigit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* One line without its line end: ':' and hex digits. bytes gets the record's bytes. */
static BoardHexFault BoardHexDecode(const char *text, int length, unsigned char *bytes, int *count)
{
    if (length < 1 || text[0] != ':')
        return BOARD_HEX_NO_COLON;
    // An odd digit would have no partner, and the loop below would pass over it without a word.
    if ((length - 1) % 2 != 0)
        return BOARD_HEX_BAD_DIGITS;
    *count = 0;
    for (int i = 1; i + 1 < length; i += 2) {
        const int high = HexDigit((unsigned char)text[i]);
        const int low = HexDigit((unsigned char)text[i + 1]);
        if (high < 0 || low < 0)
            return BOARD_HEX_BAD_DIGITS;
        bytes[(*count)++] = (unsigned char)(high * 16 + low);
    }
    // Five bytes surround the data: count, two address bytes, type and checksum. ":00000001FF"
    // decodes to 5 bytes with bytes[0] = 0, so it fits. A lone ':' decodes to none, and the first
    // test stops it before bytes[0] is read.
    if (*count < 5 || *count != 5 + bytes[0])
        return BOARD_HEX_BAD_LENGTH;
    unsigned sum = 0;
    for (int i = 0; i < *count; ++i)
        sum += bytes[i];
    // For ":00000001FF" the sum is 0x01 + 0xFF = 0x100, whose low byte is 0.
    return (sum & 0xFF) == 0 ? BOARD_HEX_OK : BOARD_HEX_BAD_CHECKSUM;
}

// Gathers one line at a time, decodes it and applies the record by its type; the first fault ends
// the read, with the totals as they stood.
BoardHexFault BoardHexRead(FILE *file, BoardHexInfo *info)
{
    info->dataBytes = 0;
    info->endAddress = 0;
    info->line = 0;
    long base = 0; /* from the last extended address record */
    char text[BOARD_HEX_LINE_MAX];
    unsigned char bytes[BOARD_HEX_LINE_MAX / 2];
    int length = 0;
    int tooLong = 0;
    for (;;) {
        const int c = getc(file);
        // A newline and the end of the file both end a line, so a last line without a newline is
        // still checked.
        if (c != EOF && c != '\n') {
            // At most 527 characters are kept, which make 263 pairs and fit bytes. The rest of a
            // longer line is read and dropped.
            if (length < BOARD_HEX_LINE_MAX - 1)
                text[length++] = (char)c;
            else
                tooLong = 1;
            continue;
        }
        // getc gives EOF for a failed read too, so this comes before a partly read line is judged
        // as a record.
        if (c == EOF && ferror(file))
            return BOARD_HEX_READ_ERROR;
        if (c == EOF && length == 0 && !tooLong)
            return BOARD_HEX_NO_END;
        ++info->line;
        if (length > 0 && text[length - 1] == '\r')
            --length;
        while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t'))
            --length;
        // Must precede the blank line test: an overlong line of spaces is trimmed to nothing and
        // would pass as blank.
        if (tooLong)
            return length > 0 && text[0] != ':' ? BOARD_HEX_NO_COLON : BOARD_HEX_BAD_LENGTH;
        if (length == 0) {
            if (c == EOF)
                return BOARD_HEX_NO_END;
            continue;
        }
        int count = 0;
        const BoardHexFault fault = BoardHexDecode(text, length, bytes, &count);
        if (fault != BOARD_HEX_OK)
            return fault;
        const int dataCount = bytes[0];
        const long address = (long)bytes[1] << 8 | bytes[2];
        const unsigned char *data = bytes + 4;
        switch (bytes[3]) {
        case 0x00:
            if (dataCount > 0) {
                info->dataBytes += dataCount;
                // Records may come in any order, so only a higher end counts: 16 bytes at 0x0100
                // with base 0 end at 0x0110.
                if (base + address + dataCount > info->endAddress)
                    info->endAddress = base + address + dataCount;
            }
            break;
        case 0x01:
            if (dataCount != 0)
                return BOARD_HEX_BAD_RECORD;
            info->line = 0;
            return info->dataBytes > 0 ? BOARD_HEX_OK : BOARD_HEX_EMPTY;
        case 0x02:
            if (dataCount != 2)
                return BOARD_HEX_BAD_RECORD;
            // The new base replaces the last one: data 10 00 gives 0x1000 << 4 = 0x10000.
            base = ((long)data[0] << 8 | data[1]) << 4;
            break;
        case 0x04:
            if (dataCount != 2)
                return BOARD_HEX_BAD_RECORD;
            base = ((long)data[0] << 8 | data[1]) << 16;
            break;
        // Start addresses are checked for length only; they change neither the base nor the
        // totals.
        case 0x03:
        case 0x05:
            if (dataCount != 4)
                return BOARD_HEX_BAD_RECORD;
            break;
        default:
            return BOARD_HEX_BAD_TYPE;
        }
        // tooLong needs no reset, since an overlong line has already returned.
        length = 0;
        if (c == EOF)
            return BOARD_HEX_NO_END;
    }
}

const char *BoardHexFaultText(BoardHexFault fault)
{
    switch (fault) {
    case BOARD_HEX_OK:
        return "";
    case BOARD_HEX_NO_COLON:
        return "does not begin with ':'";
    case BOARD_HEX_BAD_DIGITS:
        return "holds a character that is no hex digit";
    case BOARD_HEX_BAD_LENGTH:
        return "is longer or shorter than its byte count says";
    case BOARD_HEX_BAD_CHECKSUM:
        return "fails its checksum";
    case BOARD_HEX_BAD_TYPE:
        return "is a record of a type no board program has";
    case BOARD_HEX_BAD_RECORD:
        return "is an address or end record of the wrong length";
    case BOARD_HEX_NO_END:
        return "is the end of the file, and no end-of-file record came (the file was cut short)";
    case BOARD_HEX_EMPTY:
        return "ends the file, and no data came before it";
    case BOARD_HEX_READ_ERROR:
        return "could not be read";
    }
    // Reached only by a value outside the enum.
    return "is not understood";
}
