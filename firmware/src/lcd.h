/* A small driver for the HD44780 character LCD on the shield: 4-bit bus, write only
 * (R/W is tied to ground), so every operation waits out the controller's own time
 * instead of reading its busy flag. */
#ifndef QUOREL_BOARD_LCD_H
#define QUOREL_BOARD_LCD_H

#include <stdint.h>

enum { LCD_COLUMNS = 16, LCD_ROWS = 2 };

/* Brings the controller up from any state (power-on or a reset halfway through a
 * transfer): 4-bit bus, two lines, display on, cursor off, cleared. Takes about 60 ms. */
void lcdBegin();

/* Writes all 16 cells of a row (0 top, 1 bottom). A 0x00 ends the text and the cells
 * after it show blank; bytes 0x01-0x1F would show the undefined user characters, so
 * they show blank too. Takes about 1.5 ms. */
void lcdWriteRow(uint8_t row, const uint8_t text[LCD_COLUMNS]);

/* Writes a NUL-terminated text into a row, blank-filled. */
void lcdWriteText(uint8_t row, const char *text);

#endif
