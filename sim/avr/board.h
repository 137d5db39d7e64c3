/* The simulated board: simavr's ATmega328P at 16 MHz with the Uno's bootloader (optiboot)
 * at the top of its flash and the board program below it, and the LCD keypad shield
 * around it.
 *
 * Flash and fuses as on an Uno: L=FF H=DE E=FD, so a reset starts the 512-byte boot
 * section at 0x7E00. The bootloader looks at MCUSR: after an external reset (the RESET
 * pin, pulled by opening the port) it waits for an upload, its watchdog set to about a
 * second; after any other reset it starts the program at once. It writes the flash with
 * SPM, a page at a time; SPM outside the boot section does nothing, as on the chip.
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
 * to a cycle count it works out from the wall clock (see main.cpp); the count goes on
 * across resets. Bytes for the MCU's UART go through a queue that hands simavr one byte
 * per 10-bit frame at the host's baud rate and stops while simavr's receive FIFO says it
 * is full (XOFF). The UART's own rate is whatever UBRR0 and U2X0 say; a byte sent at a
 * rate the other end is not set to (more than 4.5 % apart) arrives as the bits that end
 * samples, as on a wire.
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
struct avr_io_t;
struct hd44780_t;

class Board {
public:
    static constexpr uint32_t FREQUENCY = 16'000'000;
    /* The rate the host's side of the line starts at. */
    static constexpr uint32_t BAUD = 9600;
    static constexpr uint32_t FLASH_SIZE = 32768;
    static constexpr uint32_t BOOT_START = 0x7E00; /* H fuse DE: 256 words, BOOTRST */
    static constexpr uint32_t PAGE_SIZE = 128;

    Board();
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    /* Fills the flash and wires the shield. With a flash image (FLASH_SIZE bytes, as
     * saveFlash writes it) the flash is that image; without one (empty path), it is the
     * program (an ELF or an Intel HEX file) below the bootloader (HEX or ELF, all of it
     * in the boot section). False (and why in *error) on failure. */
    bool load(const std::string &programPath, const std::string &bootloaderPath,
              const std::string &flashImagePath, std::string *error);

    /* The flash as it is now, FLASH_SIZE bytes, to path (through a new file renamed into
     * place, so a reader never sees half of it). */
    bool saveFlash(const std::string &path, std::string *error) const;

    /* A reset by the RESET pin (pulled low and released): the MCU restarts in the boot
     * section with cleared registers and EXTRF set, so the bootloader waits for an
     * upload; the LCD keeps what it shows; queued input is dropped. */
    void reset();
    /* A watchdog reset: the same with WDRF, so the bootloader starts the program. */
    void watchdogReset();

    /* Counts that only grow: how often the program has been started (the bootloader
     * jumped to it), and the flash pages the bootloader has written. */
    unsigned starts() const { return starts_; }
    unsigned pagesWritten() const { return pagesWritten_; }
    /* The byte address of the last page written. */
    uint32_t lastPage() const { return lastPage_; }
    /* Running in the boot section; and whether the bootloader has sent anything since
     * the last reset (an upload has begun). */
    bool inBootloader() const { return inBoot_; }
    bool bootloaderAnswered() const { return bootAnswered_; }

    /* The host's side of the line: the baud rate it has set. */
    void setHostBaud(uint32_t baud);
    /* The UART's rate from UBRR0 and U2X0, and the cycles of one 8N1 frame (start, 8
     * data, stop) at that rate. */
    uint32_t uartBaud() const;
    uint64_t uartFrameCycles() const;
    /* Cycles of one frame at the host's rate. */
    uint64_t hostFrameCycles() const { return FREQUENCY * 10ull / hostBaud_; }

    /* Runs until the cycle count reaches `cycle`. Returns false once the MCU has
     * stopped for good (it crashed, or slept with interrupts off); crashReason says why. */
    bool runUntil(uint64_t cycle);
    uint64_t cycle() const;
    bool stopped() const { return stopped_; }
    const std::string &crashReason() const { return crashReason_; }

    /* The byte the UART transmits goes to this callback (as the host would read it, at
     * its rate), at the moment the MCU writes it into UDR0. */
    void onTransmit(std::function<void(uint8_t)> callback) { transmit_ = std::move(callback); }

    /* A queued byte that never reached the program goes to this callback: its receiver
     * was off when the byte's turn came, or the bootloader took it before any upload. */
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
    void noteReset();
    static int onIoctl(avr_io_t *io, uint32_t ctl, void *param);

    avr_t *avr_ = nullptr;
    /* A module of our own in simavr's list: it sees every SPM before the flash does. */
    struct SpmWatch;
    SpmWatch *spmWatch_ = nullptr;
    uint64_t cycleBase_ = 0; /* the cycles before simavr's count last restarted */
    unsigned starts_ = 0;
    unsigned pagesWritten_ = 0;
    uint32_t lastPage_ = 0;
    bool inBoot_ = false;
    bool bootAnswered_ = false;
    uint8_t wdtcsr_ = 0; /* WDTCSR as last seen */
    uint32_t hostBaud_ = BAUD;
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
