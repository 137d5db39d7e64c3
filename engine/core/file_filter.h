// The filter of a file dialog as the program names it: a description and its patterns
// in parentheses, separated by spaces ("Intel HEX (*.hex *.ihx)"). Both back ends read
// it here and give it to their platform's dialog in its own form.
#ifndef QUOREL_ENGINE_CORE_FILE_FILTER_H
#define QUOREL_ENGINE_CORE_FILE_FILTER_H

#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct FileFilter {
    std::string description;           // "Intel HEX"
    std::vector<std::string> patterns; // "*.hex", "*.ihx"
};

// Bounds on a filter, far above what a dialog shows.
constexpr size_t FILE_FILTER_MAX = 256;     // bytes
constexpr size_t FILE_FILTER_PATTERNS = 16; // patterns

// Reads `text`. False, with the fault in `why`, for a filter that is not one description
// (text without parentheses or control characters) followed by one pair of parentheses
// that holds only patterns (no ';', '|', parentheses or control characters in them) and
// that ends the text.
bool parseFileFilter(std::string_view text, FileFilter &filter, std::string &why);

} // namespace engine

#endif
