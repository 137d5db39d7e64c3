/* The LCD shield's five keys share one analog input through a ladder of resistors: a
 * reading falls in the band of the key held. The bands and their names are here and
 * nowhere else; the display refresh, the chart and the recording decode with them. */
#ifndef QUOREL_KEY_BAND_H
#define QUOREL_KEY_BAND_H

#include <stdint.h>

/* The key a ladder reading says is held, in ladder order (the lowest readings are
 * Right's); the values are the chart's key trace. Each band's bounds are written once,
 * in KeyBand.cpp's table. */
enum KeyBand : int {
    KEY_NONE = 0, /* above the last band: no key held */
    KEY_RIGHT = 1,
    KEY_UP = 2,
    KEY_DOWN = 3,
    KEY_LEFT = 4,
    KEY_SELECT = 5,
};

/* The key band of a ladder reading (0..1023). */
KeyBand KeyBandOf(uint32_t keyReading);

/* The band's name: "none", "Right", "Up", "Down", "Left", "Select" ("none" for a value
 * that is no band). */
const char *KeyBandName(KeyBand band);

#endif
