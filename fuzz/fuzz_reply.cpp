// The reply decoder and the key bands against any bytes.
//
// Every pair of neighbouring input bytes is decoded as a reading's high and low
// byte; every four bytes are also taken as a whole 32-bit key reading, since the
// record holds readings in 32 bits. At start-up every byte pair and every reading
// 0..1023 is checked once.
#include "Quorel.h"
#include "Uno.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Fail(const char *what, uint32_t a, uint32_t b, uint32_t got)
{
    std::fprintf(stderr, "fuzz_reply: %s (%u, %u gave %u)\n", what, a, b, got);
    std::abort();
}

// The reading a reply's two bytes carry: the two low bits of the high byte, then the low byte.
uint32_t Expected(unsigned char high, unsigned char low)
{
    return (uint32_t(high & 0x03u) << 8) | low;
}

void CheckPair(unsigned char high, unsigned char low)
{
    const uint32_t r = UnoDecodeReading(high, low);
    if (r > 1023)
        Fail("a decoded reading is above 1023", high, low, r);
    if (r != Expected(high, low))
        Fail("a decoded reading is not ((high * 256) & 0x300) | low", high, low, r);
}

// The key bands by their bounds: 1 Right 0..130, 2 Up ..320, 3 Down ..500,
// 4 Left ..720, 5 Select ..800, 0 none above.
int ExpectedBand(uint32_t reading)
{
    static const uint32_t top[] = {130, 320, 500, 720, 800};
    for (int band = 0; band < 5; ++band)
        if (reading <= top[band])
            return band + 1;
    return 0;
}

void CheckBand(uint32_t reading)
{
    const int band = KeyBandOf(reading);
    if (band < 0 || band > 5)
        Fail("a key band outside 0..5", reading, 0, uint32_t(band));
    if (band != ExpectedBand(reading))
        Fail("a reading in the wrong key band", reading, uint32_t(ExpectedBand(reading)),
             uint32_t(band));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (unsigned high = 0; high < 256; ++high)
        for (unsigned low = 0; low < 256; ++low)
            CheckPair(static_cast<unsigned char>(high), static_cast<unsigned char>(low));
    // Every reading the board can send falls in exactly one band, and the bands
    // follow each other upwards with no gap.
    int last = 1;
    for (uint32_t r = 0; r <= 1023; ++r) {
        CheckBand(r);
        const int band = KeyBandOf(r);
        if (band != last && !(band == last + 1 || (last == 5 && band == 0)))
            Fail("the key bands do not follow each other", r, uint32_t(last), uint32_t(band));
        last = band;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i + 1 < size; ++i) {
        CheckPair(data[i], data[i + 1]);
        CheckBand(UnoDecodeReading(data[i], data[i + 1]));
    }
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t word;
        std::memcpy(&word, data + i, sizeof word);
        CheckBand(word);
    }
    return 0;
}
