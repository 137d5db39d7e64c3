/* The LCD shield's five keys share one analog input through a ladder of resistors: a
 * reading falls in the band of the key held. The bands and their names are here and
 * nowhere else; the display refresh, the chart and the recording decode with them. */
#ifndef QUOREL_KEY_BAND_H
#define QUOREL_KEY_BAND_H

#include <stdint.h>

/* The key a ladder reading says is held; the values are the chart's key trace. */
enum KeyBand : int {
    KEY_NONE = 0,   /* above 800: no key */
    KEY_RIGHT = 1,  /* 0..130 */
    KEY_UP = 2,     /* 131..320 */
    KEY_DOWN = 3,   /* 321..500 */
    KEY_LEFT = 4,   /* 501..720 */
    KEY_SELECT = 5, /* 721..800 */
};

/* The key band of a ladder reading (0..1023; anything above 800 is KEY_NONE). */
KeyBand KeyBandOf(uint32_t keyReading);

/* The band's name: "none", "Right", "Up", "Down", "Left", "Select" ("none" for a value
 * that is no band). */
const char *KeyBandName(KeyBand band);

#endif
