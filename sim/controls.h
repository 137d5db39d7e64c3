// The simulator's controls by name: the shield's buttons, the misbehaviour modes, and
// the control lines read from standard input ("key 623", "mode late 80", "quit").
// Used by the command line, the headless control channel and the live screen alike, so
// the three accept the same names and ranges.
#ifndef UNO_SIM_CONTROLS_H
#define UNO_SIM_CONTROLS_H

#include <string>
#include <string_view>

namespace unosim {

// The five buttons of the keypad shield. On the board they pull A0 through a
// resistor ladder; each has one reading that a common shield revision gives.
enum class Button { None, Right, Up, Down, Left, Select };

inline constexpr int RELEASED_READING = 1023;

// The A0 reading while `b` is held (1023 when none is).
int buttonReading(Button b);
// Lower-case name: "none", "right", "up", "down", "left", "select".
const char *buttonName(Button b);
// The button a host reads from `reading` with the bands 0..130 right, ..320 up,
// ..500 down, ..720 left, ..800 select, above that none.
Button buttonForReading(int reading);
// A name from buttonName, or the digit 0 (none) or 1..5 (right .. select).
bool parseButton(std::string_view text, Button &out);

// How the board answers status requests.
enum class Mode { Normal, Silent, Partial, Late, Garbage, Hangup };
const char *modeName(Mode m);
bool parseMode(std::string_view text, Mode &out);
// The mode after `m`, for the live screen's cycling key.
Mode nextMode(Mode m);

// A whole decimal number in lo..hi (no sign unless lo < 0, no spaces, no suffix).
bool parseNumber(std::string_view text, long lo, long hi, long &out);

// One control line.
struct Command {
    enum class Kind { Nothing, Key, Button, Analog, Status, Mode, Hangup, Reopen, Mark, Quit };
    Kind kind = Kind::Nothing;
    long value = 0; // Key, Analog, Status; Mode: the optional number, -1 if absent
    Button button = Button::None;
    Mode mode = Mode::Normal;
    std::string text; // Mark
};

// Parses one line (without its newline). Blank lines and lines starting with '#' give
// Kind::Nothing. On a bad line returns false and puts a message in `error`.
bool parseCommand(std::string_view line, Command &out, std::string &error);

} // namespace unosim

#endif
