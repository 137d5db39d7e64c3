// A message about outside input is one line on standard error, whatever the input holds:
// control characters in a name from a file become escapes (\n, \t, \xHH).
#ifndef QUOREL_ENGINE_CORE_ONE_LINE_H
#define QUOREL_ENGINE_CORE_ONE_LINE_H

#include <cstdio>
#include <string>
#include <string_view>

namespace engine {

inline std::string oneLine(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace engine

#endif
