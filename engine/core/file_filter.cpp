/*
 * Splits a filter text into a description and its patterns, stopping at the first fault. Length
 * and control characters are checked first, then the shape around the parentheses, then what they
 * hold. The description is stored last, so a failed call can leave patterns without one, and the
 * return value alone tells success.
 */
#include "file_filter.h"

#include <algorithm>

namespace engine {

namespace {

bool isControl(char ch)
{
    // Unsigned, so UTF-8 bytes from 0x80 up do not compare as negative and pass for controls.
    const auto byte = static_cast<unsigned char>(ch);
    return byte < 0x20 || byte == 0x7f;
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

} // namespace

bool parseFileFilter(std::string_view text, FileFilter &filter, std::string &why)
{
    filter = {};
    if (text.size() > FILE_FILTER_MAX) {
        why = "longer than " + std::to_string(FILE_FILTER_MAX) + " bytes";
        return false;
    }
    if (std::any_of(text.begin(), text.end(), isControl)) {
        why = "it holds a control character";
        return false;
    }
    const size_t open = text.find('(');
    const std::string_view rest = trimmed(text);
    if (open == std::string_view::npos || rest.empty() || rest.back() != ')') {
        why = "no patterns in parentheses at its end";
        return false;
    }
    const std::string_view description = trimmed(text.substr(0, open));
    if (description.empty()) {
        why = "no description before its patterns";
        return false;
    }
    // The checks above ensure that this lies after `open` with nothing but spaces behind it.
    const size_t close = text.rfind(')');
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    if (inside.find_first_of("();|") != std::string_view::npos) {
        why = "a pattern holds '(', ')', ';' or '|'";
        return false;
    }
    // For "*.hex *.ihx" the ends are 5 and 11; a doubled space gives end == at and adds no
    // pattern.
    for (size_t at = 0; at < inside.size();) {
        const size_t end = std::min(inside.find(' ', at), inside.size());
        if (end > at)
            filter.patterns.emplace_back(inside.substr(at, end - at));
        at = end + 1;
    }
    if (filter.patterns.empty()) {
        why = "no patterns in its parentheses";
        return false;
    }
    if (filter.patterns.size() > FILE_FILTER_PATTERNS) {
        why = "more than " + std::to_string(FILE_FILTER_PATTERNS) + " patterns";
        return false;
    }
    filter.description = description;
    return true;
}

} // namespace engine
