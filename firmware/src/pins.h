/* The pin map of the board: an Arduino Uno carrying the common 16x2 LCD keypad shield.
 *
 * The shield takes D4-D9 (the LCD), D10 (its backlight) and A0 (the five buttons on one
 * resistor ladder). Everything the host drives or reads sits on the pins it leaves free. */
#ifndef QUOREL_BOARD_PINS_H
#define QUOREL_BOARD_PINS_H

#include <Arduino.h>

/* LCD, 4-bit bus, R/W tied to ground on the shield. */
static const uint8_t PIN_LCD_RS = 8;
static const uint8_t PIN_LCD_E = 9;
static const uint8_t PIN_LCD_D4 = 4; /* D4..D7 on pins 4..7 */

/* The backlight transistor. Many of these shields drive its base straight from D10 with
 * no resistor, so D10 is never driven high: left as an input, the shield's own pull-up
 * keeps the backlight on. */
static const uint8_t PIN_BACKLIGHT = 10;

/* Readings. */
static const uint8_t PIN_KEYS = A0;   /* the button ladder */
static const uint8_t PIN_ANALOG = A1; /* a potentiometer's wiper */

/* The PWM output ('A'): OC2B, timer 2, about 490 Hz. */
static const uint8_t PIN_PWM = 3;

/* The four outputs ('B'), bit 0 first. D13 also carries the board's LED "L". */
static const uint8_t PIN_OUTPUTS[4] = {2, 11, 12, 13};

/* The four status inputs (reply byte 4), bit 0 first, with the internal pull-ups on:
 * an open input reads 1, one pulled to ground reads 0. */
static const uint8_t PIN_STATUS[4] = {A2, A3, A4, A5};

#endif
