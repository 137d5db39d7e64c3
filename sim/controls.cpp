/*
 * Ties button and mode names to their values, and turns a control line into a Command. Two
 * constant tables hold the names, and short linear searches over them serve the lookups in both
 * directions. parseCommand peels words off the front of the line with nextWord, passes each
 * argument to the parser for its type, and sets the command's kind only once the whole line has
 * been accepted. Nothing here keeps state between calls.
 */
#include "controls.h"

#include <array>
#include <charconv>

namespace unosim {

namespace {

// A row's position in BUTTONS is also the digit parseButton accepts for it, so reordering the rows
// changes what "1" to "5" mean.
struct ButtonInfo {
    Button button;
    const char *name;
    int reading;
};

// Readings of a common shield revision (v1.1 ladder: 2k, 330, 620, 1k, 3.3k over 2k),
// each well inside the host's band for that button.
constexpr std::array<ButtonInfo, 6> BUTTONS{{
    {Button::None, "none", RELEASED_READING},
    {Button::Right, "right", 0},
    {Button::Up, "up", 207},
    {Button::Down, "down", 407},
    {Button::Left, "left", 623},
    {Button::Select, "select", 741},
}};

// The order of the rows in MODES is the order in which nextMode cycles.
struct ModeInfo {
    Mode mode;
    const char *name;
};

constexpr std::array<ModeInfo, 6> MODES{{
    {Mode::Normal, "normal"},
    {Mode::Silent, "silent"},
    {Mode::Partial, "partial"},
    {Mode::Late, "late"},
    {Mode::Garbage, "garbage"},
    {Mode::Hangup, "hangup"},
}};

// Splits off the first space-separated word of `rest`.
std::string_view nextWord(std::string_view &rest)
{
    // Leading blanks go first, so a line may be indented and words may be any number of blanks
    // apart. An empty result means no word was left.
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, end);
    // remove_prefix must not be given npos, so the last word of a line removes exactly what
    // remains.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return word;
}

// True for an empty view as well, which is the usual case after the last argument.
bool onlySpaces(std::string_view s)
{
    return s.find_first_not_of(" \t") == std::string_view::npos;
}

// A copy of `s` fit for a message: printable ASCII kept, anything else as '?', clipped.
std::string printable(std::string_view s)
{
    std::string out;
    for (char c : s.substr(0, 40)) {
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    // The size tested is that of the uncut input, so exactly 40 characters get no dots and the
    // longest result is 43 characters.
    if (s.size() > 40)
        out += "...";
    return out;
}

} // namespace

int buttonReading(Button b)
{
    for (const ButtonInfo &info : BUTTONS) {
        if (info.button == b)
            return info.reading;
    }
    return RELEASED_READING;
}

const char *buttonName(Button b)
{
    for (const ButtonInfo &info : BUTTONS) {
        if (info.button == b)
            return info.name;
    }
    return "none";
}

// The tests run upwards and each relies on the ones before it having failed: 207 is above 130 but
// not above 320, so it is Up. Every reading in BUTTONS must stay inside its own band here.
Button buttonForReading(int reading)
{
    if (reading <= 130)
        return Button::Right;
    if (reading <= 320)
        return Button::Up;
    if (reading <= 500)
        return Button::Down;
    if (reading <= 720)
        return Button::Left;
    if (reading <= 800)
        return Button::Select;
    return Button::None;
}

bool parseButton(std::string_view text, Button &out)
{
    for (size_t i = 0; i < BUTTONS.size(); ++i) {
        // The size test comes first so that an empty text is never indexed. "3" matches at i = 3,
        // which is Down.
        if (text == BUTTONS[i].name ||
            (text.size() == 1 && text[0] == static_cast<char>('0' + i))) {
            out = BUTTONS[i].button;
            return true;
        }
    }
    return false;
}

const char *modeName(Mode m)
{
    for (const ModeInfo &info : MODES) {
        if (info.mode == m)
            return info.name;
    }
    return "normal";
}

bool parseMode(std::string_view text, Mode &out)
{
    for (const ModeInfo &info : MODES) {
        if (text == info.name) {
            out = info.mode;
            return true;
        }
    }
    return false;
}

Mode nextMode(Mode m)
{
    for (size_t i = 0; i < MODES.size(); ++i) {
        // The remainder wraps the last row to the first: Hangup is at index 5, and (5 + 1) % 6
        // gives 0, Normal.
        if (MODES[i].mode == m)
            return MODES[(i + 1) % MODES.size()].mode;
    }
    return Mode::Normal;
}

bool parseNumber(std::string_view text, long lo, long hi, long &out)
{
    // from_chars accepts a minus, so "-0" would pass a range starting at 0 if it were not refused
    // here.
    if (text.empty() || (text[0] == '-' && lo >= 0) || text[0] == '+')
        return false;
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must consume the whole text: "12x" stops at the x and is refused. A number too big
    // for long comes back as an error in ec.
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    if (value < lo || value > hi)
        return false;
    // Written only on success, so a caller's preset value survives a refused number.
    out = value;
    return true;
}

bool parseCommand(std::string_view line, Command &out, std::string &error)
{
    // Clears what an earlier line left behind; after an error the kind is still Nothing.
    out = Command{};
    // Accepts lines that end in CR LF.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::string_view rest = line;
    std::string_view word = nextWord(rest);
    if (word.empty() || word[0] == '#')
        return true;

    // A command that takes one number in lo..hi.
    auto number = [&](Command::Kind kind, long lo, long hi, const char *what) {
        // A missing argument arrives as an empty view, which parseNumber refuses, so it gets the
        // same message as a bad one. "key 623" leaves 623 in value and nothing in rest.
        std::string_view arg = nextWord(rest);
        if (!parseNumber(arg, lo, hi, out.value) || !onlySpaces(rest)) {
            error = std::string(word) + " needs " + what + " (" + std::to_string(lo) + ".." +
                    std::to_string(hi) + ")";
            return false;
        }
        out.kind = kind;
        return true;
    };
    // A command that takes nothing.
    auto bare = [&](Command::Kind kind) {
        if (!onlySpaces(rest)) {
            error = std::string(word) + " takes no argument";
            return false;
        }
        out.kind = kind;
        return true;
    };

    if (word == "key")
        return number(Command::Kind::Key, 0, 1023, "an A0 reading");
    if (word == "analog" || word == "pot")
        return number(Command::Kind::Analog, 0, 1023, "a pot reading");
    if (word == "status")
        return number(Command::Kind::Status, 0, 15, "the four status inputs");
    if (word == "button") {
        std::string_view arg = nextWord(rest);
        if (!parseButton(arg, out.button) || !onlySpaces(rest)) {
            error = "button needs right, up, down, left, select, none, or 1..5, 0";
            return false;
        }
        out.kind = Command::Kind::Button;
        return true;
    }
    if (word == "mode") {
        std::string_view arg = nextWord(rest);
        if (!parseMode(arg, out.mode)) {
            error = "mode needs normal, silent, partial, late, garbage or hangup";
            return false;
        }
        // Stays -1 when no number follows.
        out.value = -1;
        std::string_view extra = nextWord(rest);
        if (!extra.empty()) {
            // "mode late MS" sets the delay, "mode hangup N" the reply it hangs up in.
            bool takesNumber = out.mode == Mode::Late || out.mode == Mode::Hangup;
            // A delay of 0 ms is allowed, but replies are counted from 1.
            long lo = out.mode == Mode::Late ? 0 : 1;
            if (!takesNumber || !parseNumber(extra, lo, 100000, out.value) || !onlySpaces(rest)) {
                error = "mode: only late takes a delay in ms, only hangup a reply count";
                return false;
            }
        }
        out.kind = Command::Kind::Mode;
        return true;
    }
    if (word == "hangup")
        return bare(Command::Kind::Hangup);
    if (word == "reopen")
        return bare(Command::Kind::Reopen);
    if (word == "quit")
        return bare(Command::Kind::Quit);
    if (word == "mark") {
        // Takes the rest of the line, not one word, so blanks inside the text are kept. An empty
        // mark is accepted.
        size_t start = rest.find_first_not_of(" \t");
        out.text =
            printable(start == std::string_view::npos ? std::string_view{} : rest.substr(start));
        out.kind = Command::Kind::Mark;
        return true;
    }
    error = "unknown control \"" + printable(word) + "\"";
    return false;
}

} // namespace unosim
