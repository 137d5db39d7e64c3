/* The key bands of the shield's ladder: one table of bounds and names. */
#include "KeyBand.h"

/* Each band's highest reading, inclusive, in ladder order, with its key's name. */
static const struct {
    uint32_t highest;
    KeyBand band;
    const char *name;
} KEY_BANDS[] = {
    {130, KEY_RIGHT, "Right"}, {320, KEY_UP, "Up"},         {500, KEY_DOWN, "Down"},
    {720, KEY_LEFT, "Left"},   {800, KEY_SELECT, "Select"},
};

KeyBand KeyBandOf(uint32_t keyReading)
{
    for (const auto &b : KEY_BANDS)
        if (keyReading <= b.highest)
            return b.band;
    return KEY_NONE;
}

const char *KeyBandName(KeyBand band)
{
    for (const auto &b : KEY_BANDS)
        if (b.band == band)
            return b.name;
    return "none";
}
