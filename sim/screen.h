// The live screen: when uno-sim runs in a terminal, it draws the board on standard
// output (the LCD as a 16x2 box, PWM, outputs, buttons, pot and status inputs, the last
// commands) and reads single keys from standard input.
#ifndef UNO_SIM_SCREEN_H
#define UNO_SIM_SCREEN_H

#include <string>
#include <termios.h>

#include "board.h"
#include "frame_log.h"

namespace unosim {

// What the screen shows besides the board.
struct ScreenInfo {
    std::string tty;  // the slave, "" while unplugged
    std::string link; // the link, "" without one
    bool pace = true;
    std::string message; // the latest notice (a bad key, a reopen), or ""
};

class Screen {
public:
    Screen() = default;
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;
    ~Screen();

    // Puts the keyboard into single-key mode and switches to the alternate screen.
    bool enter(std::string &error);
    // Puts the terminal back as it was. Safe to call twice.
    void leave();

    void draw(const BoardView &board, const FrameLog &log, const ScreenInfo &info);

private:
    bool active_ = false;
    termios saved_{};
};

} // namespace unosim

#endif
