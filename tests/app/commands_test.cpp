// The panel's commands in-process, byte for byte: WinMain runs as in the program,
// connected to uno-sim, and a person's clicks and keys on the real widgets (QTest on
// Qt's offscreen platform) become commands. The simulator's frame log is the oracle:
// every command the panel gives arrives whole, once and in order, and each connect
// starts the outputs again from 0.
#include "Quorel.h"
#include "gui_test.h"
#include "panel.h"
#include "sim_board.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// The frame uno-sim logs for a line command: the letter, then the LCD line's 16 bytes
// in hex: the text, a 0 byte after a shorter one, and spaces.
std::string LineFrame(char letter, const std::string &text)
{
    std::string bytes = text;
    if (bytes.size() < 16)
        bytes += '\0';
    bytes.resize(16, ' ');
    std::string hex;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return std::string(1, letter) + " " + hex;
}

// The frames the board took as commands, and anything else it did not take as a
// status request (unknown bytes "?", bytes inside a reply "!").
std::vector<std::string> BoardCommands(SimBoard &board)
{
    std::vector<std::string> out;
    for (const std::string &t : board.Texts(false))
        if (t != "open" && t != "close")
            out.push_back(t);
    return out;
}

// The engine raises a commit once the event that made it is done: let it.
void Settle()
{
    QTest::qWait(20);
}

void Click(int control)
{
    auto *button = qobject_cast<QAbstractButton *>(controlWidget(control));
    ASSERT_NE(button, nullptr) << "control " << control;
    QTest::mouseClick(button, Qt::LeftButton);
    Settle();
}

void Type(int control, const char *text, bool commit)
{
    auto *line = qobject_cast<QLineEdit *>(controlWidget(control));
    ASSERT_NE(line, nullptr) << "control " << control;
    line->setFocus();
    line->selectAll();
    QTest::keyClicks(line, text);
    if (commit)
        QTest::keyClick(line, Qt::Key_Return);
    Settle();
}

void SetPwm(int value)
{
    auto *pwm = qobject_cast<QSpinBox *>(controlWidget(PANEL_PWM));
    ASSERT_NE(pwm, nullptr);
    pwm->setFocus();
    QTest::keyClick(pwm, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(pwm, QString::number(value));
    QTest::keyClick(pwm, Qt::Key_Return);
    Settle();
}

} // namespace

TEST(PanelCommands, ClicksAndKeysReachTheBoardWholeAndInOrder)
{
    SimBoard board({"--no-reset"});
    setenv("QUOREL_COM5", board.Device().c_str(), 1);
    const std::string top = "0123456789abcdef"; // all 16 characters of the line
    const std::vector<std::string> expected = {
        "A 00", // the connect sends the PWM value
        "B 01",
        "B 05", // Output 1, then Output 3
        "A 4d", // PWM 77 and Return
        LineFrame('T', top),
        LineFrame('U', "hi"), // Return in the top line sends both
        "A 4d",               // connect again: the PWM value
        "B 02",               // Output 2, from outputs cleared
    };
    std::vector<std::string> got;
    QTimer::singleShot(0, [&] {
        // A connect goes on from the event loop once the board has answered; a person
        // sees the readings come first. (What is given sooner is held: see
        // connect_test.cpp.)
        Click(PANEL_CONNECT);
        waitFor([&] { return BoardCommands(board).size() >= 1; });
        Click(PANEL_OUTPUT_1);
        Click(PANEL_OUTPUT_3);
        SetPwm(77);
        Type(PANEL_BOTTOM_TEXT, "hi", false);
        Type(PANEL_TOP_TEXT, top.c_str(), true);
        Click(PANEL_CONNECT); // off
        Click(PANEL_CONNECT); // on again
        waitFor([&] { return BoardCommands(board).size() >= 7; });
        Click(PANEL_OUTPUT_2);
        waitFor([&] { return BoardCommands(board).size() >= expected.size(); });
        got = BoardCommands(board);
        Click(PANEL_QUIT);
    });
    ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    unsetenv("QUOREL_COM5");
    EXPECT_EQ(got, expected) << "the board's frame log:\n" << board.Dump();
    EXPECT_EQ(board.CountPrefix('!'), 0) << "a command cut into a status reply\n" << board.Dump();
}

namespace {

// How a character gets into a line: a key that types it (any keyboard layout's, one key
// event carrying the character), or a paste of it from the clipboard (Ctrl+V).
enum class Entry { Typed, Pasted };

void TypeCharacter(QLineEdit *line, QChar ch)
{
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(line, &press);
    QApplication::sendEvent(line, &release);
}

// A line frame's text as the LCD holds it, up to its 0 byte; bytes that are not
// printable ASCII as \xNN.
std::string ShownText(const std::string &frame)
{
    std::string text;
    for (size_t i = 2; i + 1 < frame.size(); i += 2) {
        const int byte = std::stoi(frame.substr(i, 2), nullptr, 16);
        if (byte == 0)
            break;
        char b[5];
        std::snprintf(b, sizeof b, byte >= 0x20 && byte <= 0x7e ? "%c" : "\\x%02x", byte);
        text += b;
    }
    return text;
}

void PasteText(QLineEdit *line, const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
    QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
}

struct LineCase {
    int control;
    unsigned char byte;
    Entry how;
    bool reaches; // the byte is on the LCD line between "a" and "b"
};

// Each case in turn: "a", the character, "b" and Return in its line; the board must get
// that line as the case says.
void EnterLines(SimBoard &board, const std::vector<LineCase> &cases)
{
    Click(PANEL_CONNECT);
    ASSERT_TRUE(waitFor([&] { return BoardCommands(board).size() >= 1; }))
        << "the board never got the PWM value of the connect\n"
        << board.Dump();
    for (const LineCase &c : cases) {
        const char *name = c.control == PANEL_TOP_TEXT ? "top" : "bottom";
        char what[80];
        std::snprintf(what, sizeof what, "0x%02x %s into the %s line", c.byte,
                      c.how == Entry::Typed ? "typed" : "pasted", name);
        auto *line = qobject_cast<QLineEdit *>(controlWidget(c.control));
        ASSERT_NE(line, nullptr) << name << " line";
        line->setFocus();
        line->selectAll();
        QTest::keyClicks(line, "a");
        if (c.how == Entry::Typed)
            TypeCharacter(line, QChar(c.byte));
        else
            PasteText(line, QString(QChar(c.byte)));
        QTest::keyClicks(line, "b");
        const size_t before = BoardCommands(board).size();
        QTest::keyClick(line, Qt::Key_Return);
        Settle();
        // Return sends both lines, the top one first: this case's line is the one of its
        // letter.
        const char letter = c.control == PANEL_TOP_TEXT ? 'T' : 'U';
        const std::string expected =
            LineFrame(letter, c.reaches ? std::string("a") + char(c.byte) + "b" : "ab");
        waitFor([&] { return BoardCommands(board).size() >= before + 2; });
        const std::vector<std::string> all = BoardCommands(board);
        std::string got = "no line command";
        for (size_t i = before; i < all.size(); ++i)
            if (all[i][0] == letter)
                got = all[i];
        EXPECT_EQ(got, expected) << what << ": the LCD showed \"" << ShownText(got)
                                 << "\", it should show \"" << ShownText(expected) << "\"";
    }
}

} // namespace

// The LCD shows printable ASCII only: at both edges of that range, what a person types or
// pastes into either line reaches the board when it is printable (0x20, 0x7e) and never
// when it is not (0x1f, DEL 0x7f); the rest of the line goes out as typed.
TEST(PanelCommands, OnlyPrintableAsciiOfALineReachesTheBoardTypedOrPasted)
{
    std::vector<LineCase> cases;
    for (int control : {PANEL_TOP_TEXT, PANEL_BOTTOM_TEXT})
        for (Entry how : {Entry::Typed, Entry::Pasted})
            for (const auto &[byte, printable] : {std::pair<unsigned char, bool>{0x1f, false},
                                                  {0x20, true},
                                                  {0x7e, true},
                                                  {0x7f, false}})
                cases.push_back({control, byte, how, printable});

    SimBoard board({"--no-reset"});
    setenv("QUOREL_COM5", board.Device().c_str(), 1);
    QTimer::singleShot(0, [&] {
        EnterLines(board, cases);
        Click(PANEL_QUIT);
    });
    ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    unsetenv("QUOREL_COM5");
    EXPECT_EQ(board.CountPrefix('?'), 0) << "the board got bytes it took for no command\n"
                                         << board.Dump();
}
