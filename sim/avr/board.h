/* The simulated board: the firmware ELF running on simavr's ATmega328P at 16 MHz, with
 * the LCD keypad shield around it.
 *
 * Wiring, as on the real shield and the firmware's pin map:
 *   LCD (simavr's hd44780 part, 16x2): RS = PB0 (D8), E = PB1 (D9), D4..D7 = PD4..PD7;
 *   R/W is not wired (tied to ground on the shield).
 *   ADC0 (A0): the button ladder; ADC1 (A1): the potentiometer; AVCC = 5 V.
 *   Status inputs A2..A5 (PC2..PC5): driven from outside, pull-ups or not.
 *   Outputs D2, D11, D12, D13 (PD2, PB3, PB4, PB5) and PWM D3 (OC2B) are read back
 *   from the port and timer registers.
 *
 * Time is simulated time: nothing here looks at a clock. The caller runs the MCU up
 * to a cycle count it works out from the wall clock (see main.cpp). Bytes for the
 * firmware's UART go through a queue that hands simavr one byte per 10-bit frame time
 * at 9600 baud and stops while simavr's receive FIFO says it is full (XOFF).
 *
 * Single-threaded: everything runs on the caller's thread, callbacks included. */
#ifndef UNO_AVR_BOARD_H
#define UNO_AVR_BOARD_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

struct avr_t;
struct avr_irq_t;
struct hd44780_t;

class Board {
public:
    static constexpr uint32_t FREQUENCY = 16'000'000;
    static constexpr uint32_t BAUD = 9600;
    /* Cycles of one 8N1 frame (start, 8 data, stop) at 9600 baud. */
    static constexpr uint64_t FRAME_CYCLES = FREQUENCY * 10ull / BAUD;

    Board();
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    /* Loads the ELF and wires the shield. False (and why in *error) on failure. */
    bool load(const std::string &elfPath, std::string *error);

    /* A reset (the RESET pin pulled low and released): the MCU restarts from address 0
     * with cleared registers; the LCD keeps what it shows; queued input is dropped.
     * The cycle count starts again at 0. */
    void reset();

    /* Runs until the cycle count reaches `cycle`. Returns false once the MCU has
     * stopped for good (it crashed, or slept with interrupts off); crashReason says why. */
    bool runUntil(uint64_t cycle);
    uint64_t cycle() const;
    bool stopped() const { return stopped_; }
    const std::string &crashReason() const { return crashReason_; }

    /* The byte the firmware's UART transmits goes to this callback, at the moment the
     * firmware writes it into UDR0. */
    void onTransmit(std::function<void(uint8_t)> callback) { transmit_ = std::move(callback); }

    /* A queued byte that the UART could not take after all (its receiver went off
     * before the byte's turn came) goes to this callback. */
    void onLost(std::function<void(uint8_t)> callback) { lost_ = std::move(callback); }

    /* Queues a byte from the host for the firmware's UART. Returns false when the
     * firmware's receiver is off (reset, or before Serial.begin), as a real UART drops it. */
    bool receive(uint8_t byte);
    /* Bytes queued and not yet handed to the UART. */
    size_t pendingInput() const { return input_.size(); }

    /* The shield's inputs. key and analog are ADC readings 0..1023 (the ladder voltage
     * and the wiper voltage as a fraction of 5 V); status bits 0..3 are the levels on
     * A2..A5. */
    void setKey(uint16_t reading);
    void setAnalog(uint16_t reading);
    void setStatus(uint8_t bits);

    /* What the board shows now. */
    uint8_t outputs() const; /* bit 0..3 = D2, D11, D12, D13 driven high */
    uint8_t pwm() const;     /* D3: OCR2B when OC2B is on, else 0 or 255 from the pin */
    std::array<uint8_t, 16> lcdRow(int row) const;

private:
    static void onUartOutput(avr_irq_t *irq, uint32_t value, void *param);
    static void onUartXoff(avr_irq_t *irq, uint32_t value, void *param);
    static uint64_t onFeedTimer(avr_t *avr, uint64_t when, void *param);
    void armFeed();
    void afterReset();
    void applyAdc(int channel, uint16_t reading);
    void applyStatus();
    bool receiverOn() const;

    avr_t *avr_ = nullptr;
    /* simavr's UART 0 (its avr_uart_t), for its byte time; see runUntil. */
    void *uart_ = nullptr;
    hd44780_t *lcd_ = nullptr;
    std::function<void(uint8_t)> transmit_;
    std::function<void(uint8_t)> lost_;
    std::deque<uint8_t> input_;
    bool xoff_ = false;
    bool stopped_ = false;
    std::string crashReason_;
    uint16_t key_ = 1023;
    uint16_t analog_ = 0;
    uint8_t status_ = 0x0F;
};

#endif
