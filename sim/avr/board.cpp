#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <sim_avr.h>
#include <sim_elf.h>
#include <sim_io.h>
#include <avr_adc.h>
#include <avr_extint.h>
#include <avr_ioport.h>
#include <avr_uart.h>
#include <parts/hd44780.h>
}

namespace {

/* ATmega328P data-space addresses of the registers read back. */
constexpr uint16_t PORTB_ADDR = 0x25, DDRB_ADDR = 0x24;
constexpr uint16_t PORTD_ADDR = 0x2B, DDRD_ADDR = 0x2A;
constexpr uint16_t TCCR2A_ADDR = 0xB0, OCR2B_ADDR = 0xB4;
constexpr uint16_t UCSR0B_ADDR = 0xC1;
constexpr uint8_t COM2B1_BIT = 1 << 5; /* TCCR2A: OC2B driven by the timer (non-inverting) */
constexpr uint8_t RXEN0_BIT = 1 << 4;  /* UCSR0B: receiver on */

constexpr uint32_t AVCC_MILLIVOLTS = 5000;
constexpr uint8_t STATUS_SHIFT = 2; /* status bits 0..3 on PC2..PC5 */
constexpr uint8_t STATUS_MASK = 0x0F << STATUS_SHIFT;

/* The DDRAM address of each LCD row. */
constexpr int LCD_ROW_ADDRESS[2] = {0x00, 0x40};

/* simavr's own sleep callback sleeps in wall time; the caller paces the run instead. */
void noWallSleep(avr_t *, avr_cycle_count_t) {}

bool pinDrivenHigh(const avr_t *avr, uint16_t port, uint16_t ddr, int bit)
{
    return ((avr->data[ddr] & avr->data[port]) >> bit) & 1;
}

} // namespace

Board::Board() = default;

Board::~Board()
{
    if (lcd_)
        avr_free_irq(lcd_->irq, IRQ_HD44780_COUNT);
    delete lcd_;
    if (avr_) {
        avr_terminate(avr_);
        free(avr_);
    }
}

/* simavr's loader takes any file on trust; look first that it is an AVR ELF. */
static bool isAvrElf(const std::string &path, std::string *error)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open the firmware " + path + ": " + std::strerror(errno);
        return false;
    }
    unsigned char header[20] = {};
    size_t n = std::fread(header, 1, sizeof header, file);
    std::fclose(file);
    constexpr unsigned MACHINE_AVR = 83; /* e_machine EM_AVR, little-endian at offset 18 */
    if (n < sizeof header || std::memcmp(header,
                                         "\x7f"
                                         "ELF",
                                         4) != 0) {
        *error =
            path + " is not an ELF file (give the .elf the firmware build makes, not the .hex)";
        return false;
    }
    if (header[4] != 1 || (header[18] | header[19] << 8) != MACHINE_AVR) {
        *error = path + " is an ELF file for another processor, not an AVR";
        return false;
    }
    return true;
}

bool Board::load(const std::string &elfPath, std::string *error)
{
    if (!isAvrElf(elfPath, error))
        return false;
    elf_firmware_t firmware;
    std::memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(elfPath.c_str(), &firmware) != 0) {
        *error = "cannot read the firmware ELF " + elfPath;
        return false;
    }
    avr_ = avr_make_mcu_by_name("atmega328p");
    if (!avr_) {
        *error = "this simavr has no atmega328p";
        return false;
    }
    avr_init(avr_);
    avr_load_firmware(avr_, &firmware);
    /* avr_load_firmware copies what it needs; the symbols are for its tracing build. */
    free(firmware.flash);
    free(firmware.eeprom);
    free(firmware.fuse);
    free(firmware.lockbits);
    for (uint32_t i = 0; i < firmware.symbolcount; i++)
        free(firmware.symbol[i]);
    free(firmware.symbol);
    avr_->frequency = FREQUENCY;
    avr_->vcc = AVCC_MILLIVOLTS;
    avr_->avcc = AVCC_MILLIVOLTS;
    avr_->aref = AVCC_MILLIVOLTS;
    avr_->sleep = noWallSleep;

    /* No console echo of transmitted lines, no usleep() when the firmware polls UCSR0A. */
    uint32_t uartFlags = 0;
    avr_ioctl(avr_, AVR_IOCTL_UART_SET_FLAGS('0'), &uartFlags);
    avr_irq_register_notify(avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            onUartOutput, this);
    avr_irq_register_notify(avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF),
                            onUartXoff, this);

    for (avr_io_t *io = avr_->io_port; io != nullptr; io = io->next)
        if (io->kind != nullptr && std::strcmp(io->kind, "uart") == 0 &&
            reinterpret_cast<avr_uart_t *>(io)->name == '0')
            uart_ = io;

    lcd_ = new hd44780_t;
    hd44780_init(avr_, lcd_, 16, 2);
    avr_connect_irq(avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('B'), 0),
                    lcd_->irq + IRQ_HD44780_RS);
    avr_connect_irq(avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('B'), 1),
                    lcd_->irq + IRQ_HD44780_E);
    for (int i = 0; i < 4; i++)
        avr_connect_irq(avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('D'), 4 + i),
                        lcd_->irq + IRQ_HD44780_D4 + i);

    /* The status pins are always driven from outside: an input's pull-up does not win
     * over the level set here, and every level is delivered even if it repeats. */
    for (int i = 0; i < 4; i++)
        avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('C'), STATUS_SHIFT + i)->flags &=
            ~IRQ_FLAG_FILTERED;

    afterReset();
    return true;
}

void Board::afterReset()
{
    /* D2 and D3 are outputs here; with strict level triggering simavr would poll INT0 and
     * INT1 every cycle while they are low, interrupts enabled or not. avr_reset() turns
     * it back on, so this follows every reset. */
    avr_extint_set_strict_lvl_trig(avr_, 0, 0);
    avr_extint_set_strict_lvl_trig(avr_, 1, 0);
    /* The reset emptied the UART's FIFO; say so on its XOFF line too, so that the next
     * "full" is a change simavr reports. */
    avr_raise_irq(avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF), 0);
    xoff_ = false;
    input_.clear();
    applyAdc(0, key_);
    applyAdc(1, analog_);
    applyStatus();
}

void Board::reset()
{
    avr_reset(avr_);
    stopped_ = false;
    crashReason_.clear();
    afterReset();
}

uint64_t Board::cycle() const
{
    return avr_->cycle;
}

bool Board::runUntil(uint64_t cycle)
{
    /* simavr works out the UART's byte time when the firmware sets the baud rate, and
     * counts a parity bit that 8N1 has not: 11 bit times a byte, 1.146 ms at 9600 baud.
     * A real line takes 10 (1.042 ms), as the bytes to the firmware do here; so the byte
     * time goes back to one frame before the firmware runs on. (It sets the rate once,
     * in its setup, long before it sends anything.) */
    auto *uart = static_cast<avr_uart_t *>(uart_);
    if (uart != nullptr && uart->cycles_per_byte != 0 && uart->cycles_per_byte != FRAME_CYCLES)
        uart->cycles_per_byte = FRAME_CYCLES;
    while (!stopped_ && avr_->cycle < cycle) {
        int state = avr_run(avr_);
        if (state == cpu_Done || state == cpu_Crashed) {
            stopped_ = true;
            crashReason_ = state == cpu_Done
                               ? "the firmware stopped (sleep or loop with interrupts off)"
                               : "the firmware crashed";
        }
    }
    return !stopped_;
}

/* ---- UART ----------------------------------------------------------------------- */

bool Board::receiverOn() const
{
    return avr_->data[UCSR0B_ADDR] & RXEN0_BIT;
}

bool Board::receive(uint8_t byte)
{
    if (!receiverOn())
        return false;
    input_.push_back(byte);
    armFeed();
    return true;
}

void Board::armFeed()
{
    if (!input_.empty() && avr_cycle_timer_status(avr_, onFeedTimer, this) == 0)
        avr_cycle_timer_register(avr_, FRAME_CYCLES, onFeedTimer, this);
}

/* One byte each frame time: the UART takes it as a byte that has just come in whole. */
avr_cycle_count_t Board::onFeedTimer(avr_t *avr, avr_cycle_count_t when, void *param)
{
    auto *board = static_cast<Board *>(param);
    if (board->input_.empty())
        return 0;
    if (!board->xoff_) {
        uint8_t byte = board->input_.front();
        board->input_.pop_front();
        if (board->receiverOn())
            avr_raise_irq(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT), byte);
        else if (board->lost_)
            board->lost_(byte);
    }
    return board->input_.empty() ? 0 : when + FRAME_CYCLES;
}

void Board::onUartOutput(avr_irq_t *, uint32_t value, void *param)
{
    auto *board = static_cast<Board *>(param);
    if (board->transmit_)
        board->transmit_(static_cast<uint8_t>(value));
}

void Board::onUartXoff(avr_irq_t *, uint32_t value, void *param)
{
    static_cast<Board *>(param)->xoff_ = value != 0;
}

/* ---- Inputs --------------------------------------------------------------------- */

void Board::applyAdc(int channel, uint16_t reading)
{
    /* simavr converts millivolts * 1023 / AVCC, truncating: the smallest voltage that
     * converts to `reading` is the ceiling of reading * AVCC / 1023. */
    uint32_t millivolts = (reading * AVCC_MILLIVOLTS + 1022) / 1023;
    avr_raise_irq(avr_io_getirq(avr_, AVR_IOCTL_ADC_GETIRQ, ADC_IRQ_ADC0 + channel), millivolts);
}

void Board::applyStatus()
{
    avr_ioport_external_t external;
    external.name = 'C';
    external.mask = STATUS_MASK;
    external.value = static_cast<uint8_t>((status_ << STATUS_SHIFT) & STATUS_MASK);
    avr_ioctl(avr_, AVR_IOCTL_IOPORT_SET_EXTERNAL('C'), &external);
    for (int i = 0; i < 4; i++)
        avr_raise_irq(avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('C'), STATUS_SHIFT + i),
                      (status_ >> i) & 1);
}

void Board::setKey(uint16_t reading)
{
    key_ = reading;
    applyAdc(0, key_);
}

void Board::setAnalog(uint16_t reading)
{
    analog_ = reading;
    applyAdc(1, analog_);
}

void Board::setStatus(uint8_t bits)
{
    status_ = bits & 0x0F;
    applyStatus();
}

/* ---- Outputs -------------------------------------------------------------------- */

uint8_t Board::outputs() const
{
    return static_cast<uint8_t>(pinDrivenHigh(avr_, PORTD_ADDR, DDRD_ADDR, 2) << 0 |
                                pinDrivenHigh(avr_, PORTB_ADDR, DDRB_ADDR, 3) << 1 |
                                pinDrivenHigh(avr_, PORTB_ADDR, DDRB_ADDR, 4) << 2 |
                                pinDrivenHigh(avr_, PORTB_ADDR, DDRB_ADDR, 5) << 3);
}

uint8_t Board::pwm() const
{
    /* simavr raises no PWM IRQ for timer 2, so the registers are read instead. */
    if (avr_->data[TCCR2A_ADDR] & COM2B1_BIT)
        return avr_->data[OCR2B_ADDR];
    return pinDrivenHigh(avr_, PORTD_ADDR, DDRD_ADDR, 3) ? 255 : 0;
}

std::array<uint8_t, 16> Board::lcdRow(int row) const
{
    std::array<uint8_t, 16> cells{};
    std::memcpy(cells.data(), lcd_->vram + LCD_ROW_ADDRESS[row & 1], cells.size());
    return cells;
}
