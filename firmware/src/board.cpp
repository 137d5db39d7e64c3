/* The board program: answers the host's status requests and applies its commands.
 *
 * The host is the master. It sends 'S' and takes the next five bytes as the reply, and
 * sends 'A' (PWM), 'B' (outputs), 'T' and 'U' (the LCD's lines) without waiting for an
 * answer, since none comes. Bytes are taken as they arrive; command.h says how a
 * command cut short, an unknown byte or a lost byte is handled.
 *
 * The loop never blocks for longer than one LCD line (about 1.5 ms, under two byte
 * times at 9600 baud), and a status reply is never queued behind another, so the
 * receive buffer (64 bytes) cannot fill while the host keeps to the protocol. Between
 * bytes the CPU idles until the next interrupt (a byte, or the 1 ms timer tick). */
#include <Arduino.h>
#include <avr/sleep.h>

#include "command.h"
#include "lcd.h"
#include "pins.h"

enum { BAUD_RATE = 9600, STATUS_REPLY_LEN = 5 };

static CommandReader reader;

/* ---- Replies and commands ------------------------------------------------------- */

static void sendStatusReply()
{
    /* A host that asks faster than five bytes can leave gets fewer answers, rather than
     * a board that stops reading while its transmit buffer drains. */
    if (Serial.availableForWrite() < STATUS_REPLY_LEN)
        return;
    uint16_t key = analogRead(PIN_KEYS);
    uint16_t analog = analogRead(PIN_ANALOG);
    uint8_t status = 0;
    for (uint8_t i = 0; i < 4; i++)
        if (digitalRead(PIN_STATUS[i]) == HIGH)
            status |= (uint8_t)(1 << i);
    uint8_t reply[STATUS_REPLY_LEN] = {
        (uint8_t)(key >> 8),
        (uint8_t)(key & 0xFF),
        (uint8_t)(analog >> 8),
        (uint8_t)(analog & 0xFF),
        status,
    };
    Serial.write(reply, sizeof reply);
}

static void setOutputs(uint8_t bits)
{
    for (uint8_t i = 0; i < 4; i++)
        digitalWrite(PIN_OUTPUTS[i], (bits >> i) & 1 ? HIGH : LOW);
}

static void runCommand(uint8_t letter)
{
    switch (letter) {
    case COMMAND_STATUS:
        sendStatusReply();
        break;
    case COMMAND_PWM:
        analogWrite(PIN_PWM, reader.payload[0]);
        break;
    case COMMAND_OUTPUTS:
        setOutputs(reader.payload[0]);
        break;
    case COMMAND_TOP:
        lcdWriteRow(0, reader.payload);
        break;
    case COMMAND_BOTTOM:
        lcdWriteRow(1, reader.payload);
        break;
    }
}

/* ---- Set-up and loop ------------------------------------------------------------ */

void setup()
{
    /* The receiver first: bytes sent while the LCD starts up wait in the buffer. */
    Serial.begin(BAUD_RATE);
    commandReset(&reader);

    /* Timer 1 serves only PWM on D9 and D10, here the LCD's E line and the backlight,
     * neither of which may ever carry PWM: stop it. */
    TCCR1A = 0;
    TCCR1B = 0;
    pinMode(PIN_BACKLIGHT, INPUT);
    pinMode(PIN_PWM, OUTPUT);
    analogWrite(PIN_PWM, 0);
    for (uint8_t i = 0; i < 4; i++) {
        pinMode(PIN_OUTPUTS[i], OUTPUT);
        digitalWrite(PIN_OUTPUTS[i], LOW);
        pinMode(PIN_STATUS[i], INPUT_PULLUP);
    }

    lcdBegin();
    lcdWriteText(0, "Quorel board");
    lcdWriteText(1, "9600 8N1 ready");
}

void loop()
{
    /* A full buffer may have dropped bytes the reader would need to stay in step. */
    if (Serial.available() >= SERIAL_RX_BUFFER_SIZE - 1) {
        while (Serial.read() >= 0) {
        }
        commandLostBytes(&reader, millis());
    }

    int byte;
    while ((byte = Serial.read()) >= 0) {
        uint8_t letter = commandFeed(&reader, (uint8_t)byte, millis());
        if (letter != 0)
            runCommand(letter);
    }
    commandCheckGap(&reader, millis());

    /* Idle until the next interrupt; the test and the sleep are one step, so a byte that
     * arrives in between wakes the CPU at once. */
    noInterrupts();
    if (Serial.available() == 0) {
        set_sleep_mode(SLEEP_MODE_IDLE);
        sleep_enable();
        interrupts();
        sleep_cpu();
        sleep_disable();
    }
    interrupts();
}
