#include "command.h"

/* Payload length of a command letter, or -1 for a byte that starts no command. */
static int8_t commandPayloadLength(uint8_t letter)
{
    switch (letter) {
    case COMMAND_STATUS:
        return 0;
    case COMMAND_PWM:
    case COMMAND_OUTPUTS:
        return 1;
    case COMMAND_TOP:
    case COMMAND_BOTTOM:
        return 16;
    default:
        return -1;
    }
}

void commandReset(CommandReader *reader)
{
    reader->letter = 0;
    reader->need = 0;
    reader->have = 0;
    reader->discarding = 0;
    reader->lastByteMs = 0;
}

uint8_t commandFeed(CommandReader *reader, uint8_t byte, uint32_t nowMs)
{
    /* A byte after a long gap belongs to a new burst, whatever was open before. */
    commandCheckGap(reader, nowMs);
    reader->lastByteMs = nowMs;
    if (reader->discarding)
        return 0;

    if (reader->letter == 0) {
        int8_t length = commandPayloadLength(byte);
        if (length < 0)
            return 0;
        if (length == 0)
            return byte;
        reader->letter = byte;
        reader->need = (uint8_t)length;
        reader->have = 0;
        return 0;
    }

    reader->payload[reader->have++] = byte;
    if (reader->have < reader->need)
        return 0;
    uint8_t done = reader->letter;
    reader->letter = 0;
    return done;
}

uint8_t commandCheckGap(CommandReader *reader, uint32_t nowMs)
{
    /* Unsigned difference: right across the wrap of millis() after 49 days. */
    if ((uint32_t)(nowMs - reader->lastByteMs) < COMMAND_GAP_MS)
        return 0;
    reader->discarding = 0;
    if (reader->letter == 0)
        return 0;
    reader->letter = 0;
    return 1;
}

void commandLostBytes(CommandReader *reader, uint32_t nowMs)
{
    reader->letter = 0;
    reader->discarding = 1;
    reader->lastByteMs = nowMs;
}
