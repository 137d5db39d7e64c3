/*
 * Checks, normalizes, stores and reads back the fields of a control's State, and works out a
 * progress bar's percentage. checkField judges whether a kind takes a field and value; storeField
 * does not repeat that check but passes the value through normalizedValue before writing it.
 * fieldValue and copyValue then read what is stored. Nothing here takes a lock, so guarding the
 * State is left to the caller.
 */
#include "control_state.h"

#include <algorithm>
#include <cstring>

namespace controlstate {

int progressPercent(int value, int minimum, int maximum)
{
    if (maximum <= minimum)
        return 0;
    // Widened to long long because a wide range times 100 would overflow an int; value 5 in 0 to 8
    // gives 500 / 8 = 62.
    const long long done = std::clamp<long long>(value, minimum, maximum) - minimum;
    return int(done * 100 / (static_cast<long long>(maximum) - minimum));
}

int checkField(const State &c, int field, int value)
{
    if (field == VALUE && (c.kind == Kind::Text || c.kind == Kind::Button || c.kind == Kind::Chart))
        return PANEL_ERR_BAD_ATTR;
    if ((field == SPAN || field == PAUSED) && c.kind != Kind::Chart)
        return PANEL_ERR_BAD_ATTR;
    if (field == PAUSED && value != 0 && value != 1)
        return PANEL_ERR_BAD_ATTR;
    if (field == COLOR && c.kind != Kind::Light)
        return PANEL_ERR_BAD_ATTR;
    if (field == DIMMED && value != 0 && value != 1)
        return PANEL_ERR_BAD_ATTR;
    return 0;
}

int normalizedValue(const State &c, int field, int value)
{
    if (field == VALUE) {
        // Reduced to 0 or 1 before the clamp, so a toggle written 7 holds 1 if its range allows
        // it.
        if (c.kind == Kind::Toggle || c.kind == Kind::Light)
            value = value != 0;
        return std::clamp(value, c.minimum, c.maximum);
    }
    if (field == DIMMED || field == PAUSED)
        return value != 0;
    if (field == SPAN)
        return std::clamp(value, chart::SPAN_MIN, chart::SPAN_MAX);
    // Only the low 24 bits of a color stay, so 0x1ff8000 becomes 0xff8000.
    return int(unsigned(value) & 0xffffffu);
}

void storeField(State &c, int field, int value)
{
    value = normalizedValue(c, field, value);
    if (field == VALUE)
        c.value = value;
    else if (field == DIMMED)
        c.dimmed = value != 0;
    else if (field == SPAN)
        c.span = value;
    else if (field == PAUSED)
        c.paused = value != 0;
    else
        c.color = unsigned(value);
}

int fieldValue(const State &c, int field)
{
    switch (field) {
    case VALUE:
        return c.value;
    case DIMMED:
        return int(c.dimmed);
    case SPAN:
        return c.span;
    case PAUSED:
        return int(c.paused);
    default:
        return int(c.color);
    }
}

void copyValue(const State &c, void *value)
{
    switch (c.kind) {
    case Kind::Toggle:
    case Kind::Button:
        *static_cast<unsigned char *>(value) = static_cast<unsigned char>(c.value);
        break;
    case Kind::Number:
        if (c.uint8)
            *static_cast<unsigned char *>(value) = static_cast<unsigned char>(c.value);
        else
            std::memcpy(value, &c.value, sizeof c.value);
        break;
    case Kind::Light:
    case Kind::Chart:
    case Kind::Progress:
        std::memcpy(value, &c.value, sizeof c.value);
        break;
    case Kind::Text: {
        // At most maxLength bytes are copied and the zero follows them, so the buffer needs room
        // for maxLength + 1.
        const size_t n = std::min(c.text.size(), size_t(c.maxLength));
        std::memcpy(value, c.text.data(), n);
        static_cast<char *>(value)[n] = '\0';
        break;
    }
    }
}

} // namespace controlstate
