/*
 * Takes the first upper limit, in rising order, that covers the reading: 131 gives 2.
 */
#include "KeyBand.h"

int DisplayKeyBand(uint32_t keyReading)
{
    if (keyReading <= 130)
        return 1;
    if (keyReading <= 320)
        return 2;
    if (keyReading <= 500)
        return 3;
    if (keyReading <= 720)
        return 4;
    if (keyReading <= 800)
        return 5;
    return 0;
}
