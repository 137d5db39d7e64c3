// The line the connect opens: an Uno's serial port runs at 9600 baud, 8 data bits, no
// parity, one stop bit, without flow control. A pseudo-terminal carries bytes whatever
// its settings say, so a board on one answers even when they are wrong; a real board's
// UART would not. So the settings are read back from the pseudo-terminal itself (Linux's
// keeps the speed, the stop bits and the flow control asked for; it forces 8 data bits
// and no parity whatever is asked, so those two cannot be seen here).
#include "Uno.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <termios.h>

namespace {

TEST(LineSettings, TheConnectOpensTheBoardsLineAt9600Baud8N1WithoutFlowControl)
{
    Pty pty;
    setenv("QUOREL_COM7", pty.Slave().c_str(), 1);
    auto dev = std::make_unique<UnoDevice>();
    dev->port = 7;
    testing::internal::CaptureStdout();
    ASSERT_EQ(UnoConnect(dev.get()), 0);
    termios t{};
    const int read = tcgetattr(pty.Master(), &t); // a master reports its slave's settings
    UnoSetStreaming(dev.get(), 0);
    UnoDisconnect(dev.get());
    testing::internal::GetCapturedStdout();
    unsetenv("QUOREL_COM7");
    ASSERT_EQ(read, 0);

    struct Setting {
        const char *what;
        bool right;
    } settings[] = {
        {"9600 baud out", cfgetospeed(&t) == B9600},
        {"9600 baud in", cfgetispeed(&t) == B9600},
        {"one stop bit", (t.c_cflag & CSTOPB) == 0},
        {"no hardware flow control", (t.c_cflag & CRTSCTS) == 0},
        {"no software flow control", (t.c_iflag & (IXON | IXOFF)) == 0},
    };
    for (const Setting &s : settings)
        EXPECT_TRUE(s.right) << "the connect opened the line without " << s.what
                             << ": a real Uno (9600 8N1) would read garbage from the panel "
                                "and the panel garbage from it";
}

} // namespace
