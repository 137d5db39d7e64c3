// The board program dialog's panel file and the id header agree: every id names a
// control of its kind, every callback the file binds is the program's, a person and a
// screen reader can tell each control apart, and no two controls of a window share a
// mnemonic (Board pro&gram… on the main panel among them).
#include "Quorel.h"
#include "gui_test.h"
#include "panel.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include <dlfcn.h>

#include <map>
#include <set>
#include <string>

namespace {

// Each kind stands for the Qt class the control is cast to in the first test: Text for QLineEdit,
// Button for QAbstractButton, Bar for QProgressBar.
enum class Kind { Text, Button, Bar };

// One row for each id the first test looks up; an id without a row here goes unchecked. The name
// only labels failures, while startsDimmed is compared with the control's state straight after
// loading.
const struct {
    int id;
    const char *name;
    Kind kind;
    bool startsDimmed;
} dialogControls[] = {
    {BOARD_FILE, "BOARD_FILE", Kind::Text, false},
    {BOARD_ABOUT, "BOARD_ABOUT", Kind::Text, false},
    {BOARD_CHOOSE, "BOARD_CHOOSE", Kind::Button, false},
    {BOARD_PORT, "BOARD_PORT", Kind::Text, false},
    {BOARD_FLASH, "BOARD_FLASH", Kind::Button, false},
    {BOARD_CANCEL, "BOARD_CANCEL", Kind::Button, true}, /* no flash runs yet */
    {BOARD_BAR, "BOARD_BAR", Kind::Bar, false},
    {BOARD_PHASE, "BOARD_PHASE", Kind::Text, false},
    {BOARD_RESULT, "BOARD_RESULT", Kind::Text, false},
    {BOARD_CLOSE, "BOARD_CLOSE", Kind::Button, false},
};

// Compared as a whole with what the panel file binds, so a callback added to or dropped from the
// dialog has to change here too.
const std::set<std::string> dialogCallbacks = {"Board_Choose", "Board_Flash", "Board_Cancel",
                                               "Board_Close"};

// The loaded panel's window whose panelNumber is `number`.
QWidget *Window(int number)
{
    // A widget without the property reads as 0, so only a nonzero number picks out a panel.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->property("panelNumber").toInt() == number)
            return w;
    return nullptr;
}

QWidget *Control(QWidget *window, int id)
{
    // The isValid() test keeps widgets that carry no id from matching an id of 0, since a missing
    // property also converts to 0. The first match is returned.
    for (QWidget *w : window->findChildren<QWidget *>())
        if (w->property("controlId").isValid() && w->property("controlId").toInt() == id)
            return w;
    return nullptr;
}

// The letter after a single '&' in a button's or a label's text, lower case; 0 for none.
char Mnemonic(const QString &text)
{
    // Stopping one short of the end means text[i + 1] always exists; an '&' at the very end marks
    // nothing, and empty text falls through to 0.
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        // A doubled '&' is a literal ampersand. Both characters are stepped over, so "A && &B"
        // passes the pair and gives 'b'.
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        return static_cast<char>(text[i + 1].toLower().toLatin1());
    }
    return 0;
}

// Every mnemonic of the window and who has it; a second owner of one goes to `clashes`.
std::map<char, std::string> Mnemonics(QWidget *window, std::string *clashes)
{
    std::map<char, std::string> owners;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        // Stays empty for a widget that is neither a button nor a label, which then has no
        // mnemonic and is skipped.
        QString text;
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            text = button->text();
        else if (auto *label = qobject_cast<QLabel *>(w))
            text = label->text();
        const char key = Mnemonic(text);
        if (key == 0)
            continue;
        const std::string who = w->objectName().toStdString();
        // The first owner keeps the letter, so with three controls on 'g' the second and the third
        // are each reported against the first.
        if (owners.count(key))
            *clashes += std::string("Alt+") + key + ": " + owners[key] + " and " + who + "\n";
        else
            owners[key] = who;
    }
    return owners;
}

class BoardProgramFile : public testing::Test {
protected:
    void SetUp() override
    {
        // The handle is stored before the check. A failed ASSERT leaves SetUp at once and the test
        // body is not run, but TearDown still is.
        ASSERT_GE(main = LoadPanel(0, "Quorel.uir", PANEL), 0);
        ASSERT_GE(dialog = LoadPanel(0, "BoardProgram.uir", BOARD), 0)
            << "the dialog's panel file does not load";
    }
    void TearDown() override
    {
        DiscardPanel(dialog);
        DiscardPanel(main);
    }
    int main = -1, dialog = -1;
};

} // namespace

TEST_F(BoardProgramFile, EveryIdOfTheHeaderIsAControlOfItsKind)
{
    QWidget *window = Window(BOARD);
    ASSERT_NE(window, nullptr);
    for (const auto &e : dialogControls) {
        SCOPED_TRACE(e.name);
        QWidget *w = Control(window, e.id);
        ASSERT_NE(w, nullptr) << "no control with this id in BoardProgram.uir";
        switch (e.kind) {
        case Kind::Text: {
            auto *line = qobject_cast<QLineEdit *>(w);
            ASSERT_NE(line, nullptr) << "not a line";
            EXPECT_TRUE(line->isReadOnly()) << "the dialog's lines only show";
            // A QLineEdit cuts text longer than its maxLength, so a smaller limit would lose the
            // end of a long path.
            EXPECT_EQ(line->maxLength(), PANEL_TEXT_MAX) << "room for a path or a result";
            break;
        }
        case Kind::Button: {
            auto *button = qobject_cast<QAbstractButton *>(w);
            ASSERT_NE(button, nullptr) << "not a button";
            EXPECT_FALSE(button->isCheckable());
            break;
        }
        case Kind::Bar: {
            auto *bar = qobject_cast<QProgressBar *>(w);
            ASSERT_NE(bar, nullptr) << "not a progress bar";
            EXPECT_EQ(bar->minimum(), 0);
            EXPECT_EQ(bar->maximum(), 100) << "the bar is set in percent";
            break;
        }
        }
        // isEnabled() does not depend on the window being shown, so the state can be read without
        // DisplayPanel.
        EXPECT_EQ(!w->isEnabled(), e.startsDimmed) << "dimmed at start";
    }
}

TEST_F(BoardProgramFile, BindsTheDialogsCallbacksAndClosesThroughClose)
{
    QWidget *window = Window(BOARD);
    ASSERT_NE(window, nullptr);
    std::set<std::string> bound;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        const std::string name = w->property("callback").toString().toStdString();
        if (name.empty())
            continue;
        EXPECT_TRUE(dialogCallbacks.count(name))
            << w->objectName().toStdString() << " binds " << name;
        // The lookup is by plain symbol name across the running program, so a callback needs C
        // linkage and must be visible to the dynamic linker.
        EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name << " is not exported";
        bound.insert(name);
    }
    // The check inside the loop names a control with an unknown callback; this one also catches an
    // expected callback that nothing binds.
    EXPECT_EQ(bound, dialogCallbacks) << "a callback has no control to raise it";
    // Read from the window itself, which findChildren leaves out of the loop above.
    EXPECT_EQ(window->property("closeCallback").toString(), "Board_Close")
        << "the window's close button must go through Close, which cancels a flash first";
    // Shown over the main panel, the dialog keeps the main panel's controls from a person.
    DisplayPanel(main);
    DisplayPanel(dialog);
    EXPECT_EQ(QApplication::activeModalWidget(), window)
        << "the dialog is not modal: the main panel would take clicks during a flash";
}

TEST_F(BoardProgramFile, EveryControlHasANameAndATipAndNoMnemonicIsTwice)
{
    for (int number : {PANEL, BOARD}) {
        QWidget *window = Window(number);
        ASSERT_NE(window, nullptr);
        SCOPED_TRACE(number == PANEL ? "main panel" : "board program dialog");
        for (QWidget *w : window->findChildren<QWidget *>()) {
            // Widgets with neither an id nor a callback, such as plain captions, need no name or
            // tip. Their mnemonics still count below.
            if (!w->property("controlId").isValid() && !w->property("callback").isValid())
                continue;
            SCOPED_TRACE(w->objectName().toStdString());
            EXPECT_FALSE(w->accessibleName().isEmpty()) << "no accessible name";
            EXPECT_FALSE(w->toolTip().isEmpty()) << "no tooltip";
        }
        // Starts empty for each window, so the main panel and the dialog may use the same letter.
        std::string clashes;
        const std::map<char, std::string> owners = Mnemonics(window, &clashes);
        EXPECT_EQ(clashes, "") << "one Alt+letter reaches two controls";
        if (number == PANEL) {
            // Must be fatal: owners.at('g') would throw if the letter were missing. The key is
            // lower case because Mnemonic() lowers what it finds.
            ASSERT_TRUE(owners.count('g')) << "Board program… has no Alt+G";
            EXPECT_EQ(owners.at('g'), "boardProgramButton");
        }
    }
}
