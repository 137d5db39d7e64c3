#include "lcd.h"

#include <Arduino.h>

#include "pins.h"

/* HD44780 instructions used here. */
enum {
    LCD_CLEAR = 0x01,
    LCD_ENTRY_INCREMENT = 0x06, /* entry mode: cursor moves right, no display shift */
    LCD_DISPLAY_ON = 0x0C,      /* display on, cursor off, no blink */
    LCD_FUNCTION_4BIT_2LINE = 0x28,
    LCD_SET_DDRAM = 0x80,
};

/* The DDRAM address of the first cell of each row. */
static const uint8_t ROW_ADDRESS[LCD_ROWS] = {0x00, 0x40};

static void lcdPulseEnable()
{
    digitalWrite(PIN_LCD_E, HIGH);
    delayMicroseconds(1); /* E high at least 450 ns */
    digitalWrite(PIN_LCD_E, LOW);
}

static void lcdWriteNibble(uint8_t nibble)
{
    for (uint8_t i = 0; i < 4; i++)
        digitalWrite(PIN_LCD_D4 + i, (nibble >> i) & 1 ? HIGH : LOW);
    lcdPulseEnable();
}

/* One byte, high nibble first, then the controller's execution time (37 us at its
 * nominal clock; 50 leaves room for slow clones). */
static void lcdWriteByte(uint8_t value, uint8_t isData)
{
    digitalWrite(PIN_LCD_RS, isData ? HIGH : LOW);
    lcdWriteNibble(value >> 4);
    lcdWriteNibble(value & 0x0F);
    delayMicroseconds(50);
}

void lcdBegin()
{
    pinMode(PIN_LCD_RS, OUTPUT);
    pinMode(PIN_LCD_E, OUTPUT);
    for (uint8_t i = 0; i < 4; i++)
        pinMode(PIN_LCD_D4 + i, OUTPUT);
    digitalWrite(PIN_LCD_E, LOW);
    digitalWrite(PIN_LCD_RS, LOW);

    /* More than 40 ms after the supply comes up before the first instruction. */
    delay(50);
    /* The datasheet's initialisation by instruction: three times "8-bit" puts the
     * controller in 8-bit mode whatever nibble phase it was left in, then one "4-bit". */
    lcdWriteNibble(0x3);
    delayMicroseconds(4500);
    lcdWriteNibble(0x3);
    delayMicroseconds(4500);
    lcdWriteNibble(0x3);
    delayMicroseconds(150);
    lcdWriteNibble(0x2);
    delayMicroseconds(150);

    lcdWriteByte(LCD_FUNCTION_4BIT_2LINE, 0);
    lcdWriteByte(LCD_DISPLAY_ON, 0);
    lcdWriteByte(LCD_CLEAR, 0);
    delayMicroseconds(2000); /* clear takes 1.52 ms */
    lcdWriteByte(LCD_ENTRY_INCREMENT, 0);
}

void lcdWriteRow(uint8_t row, const uint8_t text[LCD_COLUMNS])
{
    if (row >= LCD_ROWS)
        return;
    lcdWriteByte(LCD_SET_DDRAM | ROW_ADDRESS[row], 0);
    uint8_t ended = 0;
    for (uint8_t i = 0; i < LCD_COLUMNS; i++) {
        uint8_t c = text[i];
        if (c == 0x00)
            ended = 1;
        lcdWriteByte(ended || c < 0x20 ? ' ' : c, 1);
    }
}

void lcdWriteText(uint8_t row, const char *text)
{
    uint8_t cells[LCD_COLUMNS];
    uint8_t i = 0;
    for (; i < LCD_COLUMNS && text[i] != '\0'; i++)
        cells[i] = (uint8_t)text[i];
    for (; i < LCD_COLUMNS; i++)
        cells[i] = 0x00;
    lcdWriteRow(row, cells);
}
