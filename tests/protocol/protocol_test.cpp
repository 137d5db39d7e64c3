// The line command and the reply decoding, as tables of cases.
#include "Uno.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The explicit length keeps NUL bytes: built from the pointer alone, the command for an empty text
// would end after its letter.
std::string Bytes(const char *data, size_t n)
{
    return std::string(data, n);
}

std::string Spaces(size_t n)
{
    return std::string(n, ' ');
}

struct LineCase {
    const char *name;
    char letter;
    const char *text; // nullptr: no text at all
    // A std::string and not a char pointer, because most rows hold a NUL inside the 17 bytes.
    std::string wire; // the 17 bytes that must go out
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase.
void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

class LineCommand : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineCommand, SendsTheseSeventeenBytes)
{
    const LineCase &c = GetParam();
    char out[UNO_LINE_CMD_LEN + 8];
    // The fill also exposes a byte left unwritten inside the command, since no expected wire
    // contains 0x5A ('Z').
    memset(out, 0x5A, sizeof out); // a canary past the end
    EXPECT_EQ(UnoBuildLineCommand(c.letter, c.text, out), UNO_LINE_CMD_LEN);
    // Checks the table row itself, so a miscounted padding shows up as such.
    ASSERT_EQ(c.wire.size(), size_t(UNO_LINE_CMD_LEN));
    EXPECT_EQ(Bytes(out, UNO_LINE_CMD_LEN), c.wire)
        << "the LCD line would show something other than the text";
    for (size_t i = UNO_LINE_CMD_LEN; i < sizeof out; ++i)
        EXPECT_EQ(out[i], 0x5A) << "wrote past the 17-byte command at " << i;
}

// Needs the count: a plain "\0" literal would convert to an empty string and add nothing.
const std::string NUL(1, '\0');

// A text of n characters, n below 16, goes out as letter, text, one NUL and 15 - n spaces: "Hello"
// gives 1 + 5 + 1 + 10 = 17. From 16 on there is no room for the NUL. Row names become test names,
// so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Wire, LineCommand,
    ::testing::Values(
        LineCase{"Empty", 'T', "", "T" + NUL + Spaces(15)},
        LineCase{"Null", 'U', nullptr, "U" + NUL + Spaces(15)},
        LineCase{"OneChar", 'T', "x", "Tx" + NUL + Spaces(14)},
        LineCase{"FiveCharsTop", 'T', "Hello", "THello" + NUL + Spaces(10)},
        LineCase{"FiveCharsBottom", 'U', "World", "UWorld" + NUL + Spaces(10)},
        LineCase{"FifteenChars", 'T', "123456789012345", "T123456789012345" + NUL},
        LineCase{"SixteenCharsNoTerminator", 'T', "1234567890123456", "T1234567890123456"},
        LineCase{"SeventeenClipped", 'U', "1234567890123456X", "U1234567890123456"},
        LineCase{"LongClipped", 'T',
                 "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnop",
                 "Tabcdefghijklmnop"},
        LineCase{"SpacesKept", 'T', "  a  ", "T  a  " + NUL + Spaces(10)}),
    [](const auto &info) { return std::string(info.param.name); });

// A text that is not terminated within 16 characters must not be read past them.
TEST(LineCommandBounds, ReadsAtMostSixteenCharactersOfTheText)
{
    char text[UNO_LINE_TEXT_MAX]; // no terminator anywhere
    memset(text, 'q', sizeof text);
    char out[UNO_LINE_CMD_LEN];
    UnoBuildLineCommand('T', text, out);
    EXPECT_EQ(Bytes(out, UNO_LINE_CMD_LEN), "T" + std::string(16, 'q'));
}

// The expected value is (high & 3) * 256 + low, so 0x02, 0x80 gives 512 + 128 = 640.
struct ReadingCase {
    unsigned char high, low;
    uint32_t value;
};

void PrintTo(const ReadingCase &c, std::ostream *os)
{
    *os << int(c.high) << "," << int(c.low) << " -> " << c.value;
}

class Reading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(Reading, DecodesTenBits)
{
    const ReadingCase &c = GetParam();
    EXPECT_EQ(UnoDecodeReading(c.high, c.low), c.value)
        << "bytes " << int(c.high) << ", " << int(c.low);
}

// The rows cover both ends of the range, 0 and 1023, and the carry from 255 to 256. 0x04, 0x00
// gives 0 because bit 2 is the lowest ignored one.
INSTANTIATE_TEST_SUITE_P(
    Wire, Reading,
    ::testing::Values(ReadingCase{0x00, 0x00, 0}, ReadingCase{0x00, 0x01, 1},
                      ReadingCase{0x00, 0xFF, 255}, ReadingCase{0x01, 0x00, 256},
                      ReadingCase{0x02, 0x80, 640}, ReadingCase{0x03, 0xFF, 1023},
                      ReadingCase{0xFF, 0x10, 784}, // only the two low bits of the high byte
                      ReadingCase{0xFC, 0x10, 16},  // bits 2..7 of the high byte ignored
                      ReadingCase{0xFF, 0xFF, 1023}, ReadingCase{0x04, 0x00, 0}));

} // namespace
