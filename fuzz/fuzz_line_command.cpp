// The line command builder against any letter and any text.
//
// Input: byte 0 is the command letter, the rest is the text (any bytes, NULs
// included). The text is handed over as a C string in a heap block of exactly its
// size, so a read past its terminator is an ASan report; the 17-byte result also
// gets a block of its own. Each input is also tried clipped to 16 characters, and
// as 16 characters with no terminator at all (a caller's 16-byte field): the
// builder reads at most 16 characters of a text.
#include "Uno.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Fail(const char *what, char letter, const char *text, size_t size,
                       const char *out)
{
    std::fprintf(stderr, "fuzz_line_command: %s\n  letter %02x, text of %zu bytes:", what,
                 static_cast<unsigned char>(letter), size);
    for (size_t i = 0; i < size; ++i)
        std::fprintf(stderr, " %02x", static_cast<unsigned char>(text[i]));
    std::fprintf(stderr, "\n  command:");
    for (int i = 0; i < UNO_LINE_CMD_LEN; ++i)
        std::fprintf(stderr, " %02x", static_cast<unsigned char>(out[i]));
    std::fprintf(stderr, "\n");
    std::abort();
}

// Builds the command for `size` bytes of `text` held in a block of `size` bytes (the
// caller puts the terminator inside them or not) and checks it byte by byte.
void Check(char letter, const uint8_t *bytes, size_t size)
{
    char *text = static_cast<char *>(std::malloc(size > 0 ? size : 1));
    if (size > 0)
        std::memcpy(text, bytes, size);
    char *out = static_cast<char *>(std::malloc(UNO_LINE_CMD_LEN));
    std::memset(out, 0xAA, UNO_LINE_CMD_LEN);

    const int n = UnoBuildLineCommand(letter, size > 0 ? text : nullptr, out);
    if (n != UNO_LINE_CMD_LEN)
        Fail("the builder did not give 17 bytes", letter, text, size, out);
    if (out[0] != letter)
        Fail("byte 0 is not the letter", letter, text, size, out);
    // The characters that count: up to the first NUL, at most 16.
    size_t len = 0;
    while (len < size && len < UNO_LINE_TEXT_MAX && text[len] != '\0')
        ++len;
    if (std::memcmp(out + 1, text, len) != 0)
        Fail("the text does not follow the letter", letter, text, size, out);
    if (len < UNO_LINE_TEXT_MAX) {
        if (out[1 + len] != '\0')
            Fail("a short text is not followed by 0x00", letter, text, size, out);
        for (size_t i = 2 + len; i < UNO_LINE_CMD_LEN; ++i)
            if (out[i] != ' ')
                Fail("the rest of a short text's command is not spaces", letter, text, size, out);
    }
    std::free(out);
    std::free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        Check(UNO_CMD_TOP, nullptr, 0); // no text at all: an empty line
        return 0;
    }
    const char letter = static_cast<char>(data[0]);
    const uint8_t *text = data + 1;
    const size_t len = size - 1;

    // The whole text, terminated.
    uint8_t *whole = static_cast<uint8_t *>(std::malloc(len + 1));
    std::memcpy(whole, text, len);
    whole[len] = '\0';
    Check(letter, whole, len + 1);
    std::free(whole);

    // Clipped to 16, terminated: the longest text a panel line gives.
    const size_t clip = len < UNO_LINE_TEXT_MAX ? len : UNO_LINE_TEXT_MAX;
    uint8_t clipped[UNO_LINE_TEXT_MAX + 1];
    std::memcpy(clipped, text, clip);
    clipped[clip] = '\0';
    Check(letter, clipped, clip + 1);

    // Exactly 16 characters and no terminator.
    if (len >= UNO_LINE_TEXT_MAX)
        Check(letter, text, UNO_LINE_TEXT_MAX);
    return 0;
}
