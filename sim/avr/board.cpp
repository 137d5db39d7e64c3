#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <sim_avr.h>
#include <sim_elf.h>
#include <sim_io.h>
#include <avr_adc.h>
#include <avr_extint.h>
#include <avr_flash.h>
#include <avr_ioport.h>
#include <avr_uart.h>
#include <avr_watchdog.h>
#include <parts/hd44780.h>
}

namespace {

/* ATmega328P data-space addresses of the registers read back. */
constexpr uint16_t PORTB_ADDR = 0x25, DDRB_ADDR = 0x24;
constexpr uint16_t PORTD_ADDR = 0x2B, DDRD_ADDR = 0x2A;
constexpr uint16_t TCCR2A_ADDR = 0xB0, OCR2B_ADDR = 0xB4;
constexpr uint16_t UCSR0A_ADDR = 0xC0, UCSR0B_ADDR = 0xC1;
constexpr uint16_t UBRR0L_ADDR = 0xC4, UBRR0H_ADDR = 0xC5;
constexpr uint16_t MCUSR_ADDR = 0x54, SPMCSR_ADDR = 0x57, WDTCSR_ADDR = 0x60;
constexpr uint8_t WDE_BIT = 1 << 3;
constexpr uint8_t WDP_MASK = 0x27;     /* WDTCSR: WDP3 (bit 5), WDP2..WDP0 */
constexpr uint8_t COM2B1_BIT = 1 << 5; /* TCCR2A: OC2B driven by the timer (non-inverting) */
constexpr uint8_t RXEN0_BIT = 1 << 4;  /* UCSR0B: receiver on */
constexpr uint8_t U2X0_BIT = 1 << 1;   /* UCSR0A: double speed */
constexpr uint8_t EXTRF_BIT = 1 << 1, WDRF_BIT = 1 << 3;  /* MCUSR: what caused the reset */
constexpr uint8_t PGERS_BIT = 1 << 1, PGWRT_BIT = 1 << 2; /* SPMCSR: page erase, write */

/* The Uno's fuses: low (external crystal), high (SPI on, boot section 256 words,
 * BOOTRST), extended (brown-out at 2.7 V). */
constexpr uint8_t FUSES[3] = {0xFF, 0xDE, 0xFD};

/* Two rates further apart than this lose the receiver's sampling by the last bits. */
constexpr double BAUD_TOLERANCE = 0.045;

constexpr uint32_t AVCC_MILLIVOLTS = 5000;
constexpr uint8_t STATUS_SHIFT = 2; /* status bits 0..3 on PC2..PC5 */
constexpr uint8_t STATUS_MASK = 0x0F << STATUS_SHIFT;

/* The DDRAM address of each LCD row. */
constexpr int LCD_ROW_ADDRESS[2] = {0x00, 0x40};

/* A byte sent at `sentBaud` as a receiver set to `readBaud` takes it: the same byte
 * when the rates are close enough; otherwise what it samples in the middle of each of
 * its bit times, from the start bit's falling edge. (One byte for one: a receiver far
 * faster than the sender would see more start bits in the same frame.) */
uint8_t seenAs(uint8_t byte, uint32_t sentBaud, uint32_t readBaud)
{
    const double ratio = static_cast<double>(sentBaud) / readBaud;
    if (ratio > 1 - BAUD_TOLERANCE && ratio < 1 + BAUD_TOLERANCE)
        return byte;
    uint8_t seen = 0;
    for (int bit = 0; bit < 8; bit++) {
        /* The middle of data bit `bit`, in the sender's bit times from the start bit. */
        const auto at = static_cast<long>((bit + 1.5) * ratio);
        const int level = at == 0 ? 0 : at <= 8 ? (byte >> (at - 1)) & 1 : 1;
        seen |= static_cast<uint8_t>(level << bit);
    }
    return seen;
}

/* simavr's own sleep callback sleeps in wall time; the caller paces the run instead. */
void noWallSleep(avr_t *, avr_cycle_count_t) {}

bool pinDrivenHigh(const avr_t *avr, uint16_t port, uint16_t ddr, int bit)
{
    return ((avr->data[ddr] & avr->data[port]) >> bit) & 1;
}

} // namespace

Board::Board() = default;

/* ---- The flash ------------------------------------------------------------------ */

namespace {

bool readFile(const std::string &path, std::vector<uint8_t> *bytes, std::string *error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    return true;
}

bool isElf(const std::vector<uint8_t> &bytes)
{
    return bytes.size() >= 4 && std::memcmp(bytes.data(),
                                            "\x7f"
                                            "ELF",
                                            4) == 0;
}

/* Puts `size` bytes at `address` of the image; false if they do not all fit below `end`. */
bool place(std::vector<uint8_t> *image, uint32_t address, const uint8_t *data, size_t size,
           uint32_t end)
{
    if (address > end || size > end - address)
        return false;
    std::memcpy(image->data() + address, data, size);
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* An Intel HEX file into the image, between `begin` and `end`: data records (00),
 * end (01), extended segment and linear addresses (02, 04); start addresses (03, 05)
 * are read and ignored. Every record's checksum is checked. */
bool readHex(const std::string &path, const std::vector<uint8_t> &text, std::vector<uint8_t> *image,
             uint32_t begin, uint32_t end, std::string *error)
{
    uint32_t base = 0;
    size_t lineNumber = 0;
    size_t at = 0;
    bool ended = false;
    while (at < text.size() && !ended) {
        size_t lineEnd = at;
        while (lineEnd < text.size() && text[lineEnd] != '\n')
            lineEnd++;
        std::string line(text.begin() + static_cast<long>(at),
                         text.begin() + static_cast<long>(lineEnd));
        at = lineEnd + 1;
        lineNumber++;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        auto bad = [&](const char *why) {
            *error = path + " line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        if (line[0] != ':' || line.size() < 11 || line.size() % 2 != 1)
            return bad("not an Intel HEX record");
        std::vector<uint8_t> record;
        for (size_t i = 1; i + 1 < line.size(); i += 2) {
            int high = hexDigit(line[i]), low = hexDigit(line[i + 1]);
            if (high < 0 || low < 0)
                return bad("not an Intel HEX record");
            record.push_back(static_cast<uint8_t>(high << 4 | low));
        }
        const size_t count = record[0];
        if (record.size() != count + 5)
            return bad("the record's length does not match its byte count");
        uint8_t sum = 0;
        for (uint8_t b : record)
            sum = static_cast<uint8_t>(sum + b);
        if (sum != 0)
            return bad("bad checksum");
        const uint32_t offset = static_cast<uint32_t>(record[1] << 8 | record[2]);
        const uint8_t *data = record.data() + 4;
        switch (record[3]) {
        case 0x00:
            if (base + offset < begin || !place(image, base + offset, data, count, end)) {
                char where[64];
                std::snprintf(where, sizeof where, "data at 0x%04X outside 0x%04X..0x%04X",
                              base + offset, begin, end - 1);
                return bad(where);
            }
            break;
        case 0x01:
            ended = true;
            break;
        case 0x02:
            if (count != 2)
                return bad("bad segment address record");
            base = static_cast<uint32_t>(data[0] << 8 | data[1]) << 4;
            break;
        case 0x04:
            if (count != 2)
                return bad("bad linear address record");
            base = static_cast<uint32_t>(data[0] << 8 | data[1]) << 16;
            break;
        case 0x03:
        case 0x05:
            break;
        default:
            return bad("unknown record type");
        }
    }
    if (!ended) {
        *error = path + " has no end record (cut short?)";
        return false;
    }
    return true;
}

/* An AVR ELF's flash contents (code and initialised data) into the image. */
bool readElf(const std::string &path, const std::vector<uint8_t> &bytes,
             std::vector<uint8_t> *image, uint32_t begin, uint32_t end, std::string *error)
{
    constexpr unsigned MACHINE_AVR = 83; /* e_machine EM_AVR, little-endian at offset 18 */
    if (bytes.size() < 20 || bytes[4] != 1 || (bytes[18] | bytes[19] << 8) != MACHINE_AVR) {
        *error = path + " is an ELF file for another processor, not an AVR";
        return false;
    }
    elf_firmware_t firmware;
    std::memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(path.c_str(), &firmware) != 0) {
        *error = "cannot read the ELF file " + path;
        return false;
    }
    bool fits = firmware.flashbase >= begin &&
                place(image, firmware.flashbase, firmware.flash, firmware.flashsize, end);
    if (!fits) {
        char where[96];
        std::snprintf(where, sizeof where, " has %u bytes at 0x%04X: outside 0x%04X..0x%04X",
                      firmware.flashsize, firmware.flashbase, begin, end - 1);
        *error = path + where;
    }
    free(firmware.flash);
    free(firmware.eeprom);
    free(firmware.fuse);
    free(firmware.lockbits);
    for (uint32_t i = 0; i < firmware.symbolcount; i++)
        free(firmware.symbol[i]);
    free(firmware.symbol);
    return fits;
}

/* simavr's loader takes any file on trust; look first what the file is. */
bool readCode(const std::string &path, std::vector<uint8_t> *image, uint32_t begin, uint32_t end,
              std::string *error)
{
    std::vector<uint8_t> bytes;
    if (!readFile(path, &bytes, error))
        return false;
    if (isElf(bytes))
        return readElf(path, bytes, image, begin, end, error);
    if (!bytes.empty() && bytes[0] == ':')
        return readHex(path, bytes, image, begin, end, error);
    *error = path + " is neither an ELF file nor an Intel HEX file";
    return false;
}

} // namespace

/* Our module in simavr's I/O list. simavr puts a module registered later ahead of
 * the MCU's own, so this one sees the SPM instruction's call before the flash does. */
struct Board::SpmWatch {
    avr_io_t io;
    Board *board;
};

Board::~Board()
{
    if (lcd_)
        avr_free_irq(lcd_->irq, IRQ_HD44780_COUNT);
    delete lcd_;
    if (avr_) {
        avr_terminate(avr_);
        free(avr_);
    }
    delete spmWatch_;
}

int Board::onIoctl(avr_io_t *io, uint32_t ctl, void *)
{
    if (ctl != AVR_IOCTL_FLASH_SPM)
        return -1;
    Board *board = reinterpret_cast<SpmWatch *>(io)->board;
    avr_t *avr = board->avr_;
    /* The chip runs SPM only from the boot section. */
    if (avr->pc < BOOT_START)
        return 0;
    const uint8_t spmcsr = avr->data[SPMCSR_ADDR];
    if (spmcsr & PGWRT_BIT) {
        const uint32_t z = static_cast<uint32_t>(avr->data[30] | avr->data[31] << 8);
        board->lastPage_ = z & ~(PAGE_SIZE - 1);
        board->pagesWritten_++;
    }
    return -1; /* and simavr's flash does the work */
}

bool Board::load(const std::string &programPath, const std::string &bootloaderPath,
                 const std::string &flashImagePath, std::string *error)
{
    std::vector<uint8_t> image(FLASH_SIZE, 0xFF);
    if (!flashImagePath.empty()) {
        if (!readFile(flashImagePath, &image, error)) {
            *error = "the flash file: " + *error;
            return false;
        }
        if (image.size() != FLASH_SIZE) {
            *error = flashImagePath + " is " + std::to_string(image.size()) +
                     " bytes, not a flash image of " + std::to_string(FLASH_SIZE);
            return false;
        }
    } else {
        if (!readCode(programPath, &image, 0, BOOT_START, error)) {
            *error = "the board program: " + *error;
            return false;
        }
        if (!readCode(bootloaderPath, &image, BOOT_START, FLASH_SIZE, error)) {
            *error = "the bootloader: " + *error;
            return false;
        }
    }
    avr_ = avr_make_mcu_by_name("atmega328p");
    if (!avr_) {
        *error = "this simavr has no atmega328p";
        return false;
    }
    avr_init(avr_);
    if (avr_->flashend + 1 != FLASH_SIZE) {
        *error = "this simavr's atmega328p has no 32 KB of flash";
        return false;
    }
    std::memcpy(avr_->flash, image.data(), FLASH_SIZE);
    avr_->codeend = avr_->flashend;
    std::memcpy(avr_->fuse, FUSES, sizeof FUSES);
    avr_->reset_pc = BOOT_START;
    avr_->frequency = FREQUENCY;
    avr_->vcc = AVCC_MILLIVOLTS;
    avr_->avcc = AVCC_MILLIVOLTS;
    avr_->aref = AVCC_MILLIVOLTS;
    avr_->sleep = noWallSleep;

    spmWatch_ = new SpmWatch{};
    spmWatch_->io.kind = "quorel-spm";
    spmWatch_->io.ioctl = onIoctl;
    spmWatch_->board = this;
    avr_register_io(avr_, &spmWatch_->io);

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

    /* The power-on: no reset flag the bootloader waits for, so it starts the program. */
    avr_reset(avr_);
    afterReset();
    return true;
}

bool Board::saveFlash(const std::string &path, std::string *error) const
{
    const std::string temporary = path + ".new";
    FILE *file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        *error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(avr_->flash, 1, FLASH_SIZE, file) == FLASH_SIZE;
    written = std::fclose(file) == 0 && written;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

void Board::afterReset()
{
    inBoot_ = avr_->pc >= BOOT_START;
    bootAnswered_ = false;
    wdtcsr_ = avr_->data[WDTCSR_ADDR];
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
    cycleBase_ += avr_->cycle;
    avr_reset(avr_);
    avr_->data[MCUSR_ADDR] = EXTRF_BIT;
    stopped_ = false;
    crashReason_.clear();
    afterReset();
}

void Board::watchdogReset()
{
    cycleBase_ += avr_->cycle;
    avr_reset(avr_);
    avr_->data[MCUSR_ADDR] = WDRF_BIT;
    stopped_ = false;
    crashReason_.clear();
    afterReset();
}

/* simavr restarts its count at every reset, its watchdog's included; ours goes on. */
uint64_t Board::cycle() const
{
    return cycleBase_ + avr_->cycle;
}

uint32_t Board::uartBaud() const
{
    const uint32_t ubrr = avr_->data[UBRR0L_ADDR] | (avr_->data[UBRR0H_ADDR] & 0x0F) << 8;
    const uint32_t divisor = (avr_->data[UCSR0A_ADDR] & U2X0_BIT) ? 8 : 16;
    return FREQUENCY / (divisor * (ubrr + 1));
}

uint64_t Board::uartFrameCycles() const
{
    const uint32_t ubrr = avr_->data[UBRR0L_ADDR] | (avr_->data[UBRR0H_ADDR] & 0x0F) << 8;
    const uint32_t divisor = (avr_->data[UCSR0A_ADDR] & U2X0_BIT) ? 8 : 16;
    return 10ull * divisor * (ubrr + 1);
}

void Board::setHostBaud(uint32_t baud)
{
    if (baud > 0)
        hostBaud_ = baud;
}

bool Board::runUntil(uint64_t cycle)
{
    auto *uart = static_cast<avr_uart_t *>(uart_);
    while (!stopped_ && this->cycle() < cycle) {
        /* simavr works out the UART's byte time when the MCU sets the baud rate, and
         * counts a parity bit that 8N1 has not: 11 bit times a byte. A real line takes
         * 10, as the bytes to the MCU do here; so the byte time goes back to one frame
         * whenever the rate has been set. */
        if (uart != nullptr && uart->cycles_per_byte != 0 &&
            uart->cycles_per_byte != uartFrameCycles())
            uart->cycles_per_byte = uartFrameCycles();
        const uint64_t before = avr_->cycle;
        int state = avr_run(avr_);
        if (avr_->cycle < before) { /* the watchdog reset the MCU */
            cycleBase_ += before;
            afterReset();
        }
        /* simavr 1.6 keeps the watchdog's old timeout when a running watchdog is given
         * a new one; the chip times out by the new one. (The bootloader's 16 ms after
         * a byte it cannot use came a whole second late.) Restarting the count
         * makes simavr take the new timeout. */
        const uint8_t wdtcsr = avr_->data[WDTCSR_ADDR];
        if (wdtcsr != wdtcsr_) {
            if ((wdtcsr & WDE_BIT) && (wdtcsr_ & WDE_BIT) &&
                (wdtcsr & WDP_MASK) != (wdtcsr_ & WDP_MASK))
                avr_ioctl(avr_, AVR_IOCTL_WATCHDOG_RESET, nullptr);
            wdtcsr_ = wdtcsr;
        }
        /* The bootloader hands over by jumping to address 0. */
        const bool inBoot = avr_->pc >= BOOT_START;
        if (inBoot_ && !inBoot)
            starts_++;
        inBoot_ = inBoot;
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
        avr_cycle_timer_register(avr_, hostFrameCycles(), onFeedTimer, this);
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
        if (board->receiverOn()) {
            avr_raise_irq(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT),
                          seenAs(byte, board->hostBaud_, board->uartBaud()));
            if (board->inBoot_ && !board->bootAnswered_ && board->lost_)
                board->lost_(byte);
        } else if (board->lost_) {
            board->lost_(byte);
        }
    }
    return board->input_.empty() ? 0 : when + board->hostFrameCycles();
}

void Board::onUartOutput(avr_irq_t *, uint32_t value, void *param)
{
    auto *board = static_cast<Board *>(param);
    if (board->inBoot_)
        board->bootAnswered_ = true;
    if (board->transmit_)
        board->transmit_(seenAs(static_cast<uint8_t>(value), board->uartBaud(), board->hostBaud_));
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
