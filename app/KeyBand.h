/* The LCD shield's five keys share one analog input through a ladder of resistors: a
 * reading falls in the band of the key held. Shown by the display refresh and written
 * by the recording. */
#ifndef QUOREL_KEY_BAND_H
#define QUOREL_KEY_BAND_H

#include <stdint.h>

/* The key band of a ladder reading: 1 Right (0..130), 2 Up (131..320), 3 Down
 * (321..500), 4 Left (501..720), 5 Select (721..800), 0 none (above 800). */
int DisplayKeyBand(uint32_t keyReading);

#endif
