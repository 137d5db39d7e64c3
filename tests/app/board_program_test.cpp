// The board program dialog in-process, against the Uno's own bootloader: WinMain runs as
// in the program with COM 5 on uno-avr (optiboot, and a flash holding no program), the
// real avrdude runs behind Flash, and a person's clicks land on the real widgets (QTest
// on Qt's offscreen platform). What the person sees is the oracle: the bar, the step,
// the result line, the Connect toggle and the readings of a board that answers.
#include "Quorel.h"
#include "gui_test.h"
#include "panel.h"
#include "startup.h"
#include "uno_avr_runner.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The control `id` of panel number `panelNumber` (1 the main panel, 2 the dialog) whose
// window is shown: both panels number their controls from small ids up.
QWidget *PanelControl(int panelNumber, int id)
{
    for (QWidget *w : QApplication::allWidgets()) {
        const QVariant cid = w->property("controlId");
        if (cid.isValid() && cid.toInt() == id && w->window()->isVisible() &&
            w->window()->property("panelNumber").toInt() == panelNumber)
            return w;
    }
    return nullptr;
}

QWidget *Dialog(int id)
{
    return PanelControl(BOARD, id);
}

bool DialogShown()
{
    return Dialog(BOARD_FLASH) != nullptr;
}

std::string DialogText(int id)
{
    auto *line = qobject_cast<QLineEdit *>(Dialog(id));
    return line != nullptr ? line->text().toStdString() : "(no such line in the dialog)";
}

int Bar()
{
    auto *bar = qobject_cast<QProgressBar *>(Dialog(BOARD_BAR));
    return bar != nullptr ? bar->value() : -1;
}

void Click(QWidget *w)
{
    auto *button = qobject_cast<QAbstractButton *>(w);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString() << " is dimmed";
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::qWait(20); // the engine raises the commit once the click's event is done
}

bool LinkOn()
{
    auto *toggle = qobject_cast<QAbstractButton *>(PanelControl(PANEL, PANEL_CONNECT));
    return toggle != nullptr && toggle->isChecked();
}

// The board has answered since the reply history ended at `before`, and the analog
// number shows a reading (not the dash of "no reply yet").
bool ReadingsShown(uint64_t before)
{
    auto *analog = qobject_cast<QSpinBox *>(PanelControl(PANEL, PANEL_ANALOG));
    return UnoHistoryEnd(&device.replies) > before && analog != nullptr && analog->value() >= 0 &&
           analog->isEnabled();
}

// What the dialog showed during a flash, each time it changed.
struct Seen {
    std::vector<int> bars;
    std::vector<std::string> steps;
    // the bar's value while the step said writing, and while it said verifying
    std::vector<int> writingBars, verifyingBars;
    // the Connect toggle was on, or the poller polling, while avrdude had the port
    bool linkOnDuringFlash = false;
};

// From Flash pressed to the flash's end (Flash usable again), looking at the dialog every
// 5 ms; `during` runs at each look and may press Cancel. False when it never ended.
bool FlashAndWatch(Seen *seen, const std::function<void()> &during = {})
{
    Click(Dialog(BOARD_FLASH));
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        const int bar = Bar();
        const std::string step = DialogText(BOARD_PHASE);
        if (seen->bars.empty() || seen->bars.back() != bar)
            seen->bars.push_back(bar);
        if (seen->steps.empty() || seen->steps.back() != step)
            seen->steps.push_back(step);
        if (step.rfind("Writing", 0) == 0)
            seen->writingBars.push_back(bar);
        if (step.rfind("Verifying", 0) == 0)
            seen->verifyingBars.push_back(bar);
        if ((step.rfind("Writing", 0) == 0 || step.rfind("Verifying", 0) == 0) &&
            (LinkOn() || device.streaming.load() != 0))
            seen->linkOnDuringFlash = true;
        if (during)
            during();
    });
    look.start(5);
    const bool ended = waitFor([] { return Dialog(BOARD_FLASH)->isEnabled(); }, 90s);
    look.stop();
    seen->bars.push_back(Bar());
    seen->steps.push_back(DialogText(BOARD_PHASE));
    return ended;
}

std::string Joined(const std::vector<int> &values)
{
    std::string text;
    for (int v : values)
        text += std::to_string(v) + " ";
    return text;
}

std::string Joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += "  " + line + "\n";
    return text;
}

class BoardProgramDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dirTemplate[] = "/tmp/quorel-board-dialog-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
        // A program of nothing: the board has the bootloader alone and never answers.
        blank = dir + "/blank.hex";
        std::ofstream(blank) << ":00000001FF\n";
        setenv("QUOREL_AVRDUDE", AVRDUDE_PATH, 1);
        StartBoard({});
    }
    // A new board on COM 5, with an empty flash and `more` options.
    void StartBoard(const std::vector<std::string> &more)
    {
        board.reset();
        std::filesystem::remove(dir + "/flash.bin");
        UnoAvr::Options options;
        options.args = {"--firmware", blank, "--flash-file", dir + "/flash.bin"};
        options.args.insert(options.args.end(), more.begin(), more.end());
        board = std::make_unique<UnoAvr>(options);
        ASSERT_TRUE(board->started()) << board->errors();
        setenv("QUOREL_COM5", board->link().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("QUOREL_COM5");
        unsetenv("QUOREL_AVRDUDE");
        board.reset();
        std::filesystem::remove_all(dir);
    }

    std::string dir, blank;
    std::unique_ptr<UnoAvr> board;
};

} // namespace

// Board program…, Flash: the bar runs once through writing and verifying to 100 %, the
// result says verified, the link is as it was before, and the board, which had no
// program, now answers and its readings show.
TEST_F(BoardProgramDialogTest, FlashWritesVerifiesAndTheBoardAnswersWithTheLinkAsBefore)
{
    struct Case {
        const char *name;
        bool linkOnBefore;
    } cases[] = {{"link on before the flash", true}, {"link off before the flash", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            TearDown();
            SetUp();
        }
        Seen seen;
        bool opened = false, ended = false, linkAfter = false, answered = false;
        std::string file, about, port, result;
        QTimer::singleShot(0, [&] {
            if (c.linkOnBefore)
                Click(PanelControl(PANEL, PANEL_CONNECT));
            Click(PanelControl(PANEL, PANEL_BOARD_PROGRAM));
            opened = waitFor(DialogShown);
            if (opened) {
                file = DialogText(BOARD_FILE);
                about = DialogText(BOARD_ABOUT);
                port = DialogText(BOARD_PORT);
                const uint64_t before = UnoHistoryEnd(&device.replies);
                ended = FlashAndWatch(&seen);
                result = DialogText(BOARD_RESULT);
                linkAfter = LinkOn();
                if (!c.linkOnBefore && ended)
                    Click(PanelControl(PANEL, PANEL_CONNECT));
                answered = waitFor([&] { return ReadingsShown(before); }, 15s);
                Click(Dialog(BOARD_CLOSE));
            }
            Click(PanelControl(PANEL, PANEL_QUIT));
        });
        ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
        ASSERT_TRUE(opened) << "Board program… opened no dialog";
        EXPECT_NE(file.find("quorel-board.hex"), std::string::npos)
            << "the dialog does not name the shipped program: " << file;
        EXPECT_NE(about.find(" bytes"), std::string::npos)
            << "the dialog does not give the program's size: " << about;
        EXPECT_EQ(port.rfind("COM 5", 0), 0u) << "the dialog does not name the port: " << port;
        ASSERT_TRUE(ended) << "the flash never ended; the steps shown:\n"
                           << Joined(seen.steps) << board->logText();
        EXPECT_NE(result.find("verified"), std::string::npos)
            << "the result line does not say the flash verified: " << result << "\nsteps:\n"
            << Joined(seen.steps);
        EXPECT_EQ(seen.bars.back(), 100) << "the bar did not reach 100 %: " << Joined(seen.bars);
        for (size_t i = 1; i < seen.bars.size(); ++i)
            EXPECT_GE(seen.bars[i], seen.bars[i - 1])
                << "the bar went back during the flash: " << Joined(seen.bars);
        EXPECT_FALSE(seen.writingBars.empty()) << "no step said writing:\n" << Joined(seen.steps);
        EXPECT_FALSE(seen.verifyingBars.empty()) << "no step said verifying:\n"
                                                 << Joined(seen.steps);
        for (int bar : seen.writingBars)
            EXPECT_LE(bar, 50) << "the bar passed its half while writing";
        for (int bar : seen.verifyingBars)
            EXPECT_GE(bar, 50) << "the bar was below its half while verifying";
        EXPECT_FALSE(seen.linkOnDuringFlash)
            << "the panel kept polling the port while avrdude wrote the board";
        EXPECT_EQ(linkAfter, c.linkOnBefore) << "the link after the flash is not as before";
        EXPECT_TRUE(answered) << "the board's readings never showed after the flash\n"
                              << board->logText();
    }
}

// Cancel halfway through the writing: avrdude stops, the result says the bootloader is
// untouched, and Flash again writes and verifies; the board then answers.
TEST_F(BoardProgramDialogTest, CancelHalfwayThenFlashAgainSucceeds)
{
    Seen cut, again;
    bool opened = false, cutEnded = false, againEnded = false, answered = false;
    bool linkAfterCut = false;
    std::string cutResult, againResult;
    QTimer::singleShot(0, [&] {
        Click(PanelControl(PANEL, PANEL_CONNECT));
        Click(PanelControl(PANEL, PANEL_BOARD_PROGRAM));
        opened = waitFor(DialogShown);
        if (!opened) {
            Click(PanelControl(PANEL, PANEL_QUIT));
            return;
        }
        bool pressed = false;
        cutEnded = FlashAndWatch(&cut, [&] {
            if (!pressed && Bar() >= 25 && DialogText(BOARD_PHASE).rfind("Writing", 0) == 0) {
                pressed = true;
                Click(Dialog(BOARD_CANCEL));
            }
        });
        cutResult = DialogText(BOARD_RESULT);
        linkAfterCut = LinkOn();
        if (cutEnded) {
            const uint64_t before = UnoHistoryEnd(&device.replies);
            againEnded = FlashAndWatch(&again);
            againResult = DialogText(BOARD_RESULT);
            if (!LinkOn())
                Click(PanelControl(PANEL, PANEL_CONNECT));
            answered = waitFor([&] { return ReadingsShown(before); }, 15s);
        }
        Click(Dialog(BOARD_CLOSE));
        Click(PanelControl(PANEL, PANEL_QUIT));
    });
    ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    ASSERT_TRUE(opened) << "Board program… opened no dialog";
    ASSERT_TRUE(cutEnded) << "the cancelled flash never ended:\n" << Joined(cut.steps);
    EXPECT_LT(cut.bars.back(), 50) << "the flash was not cut while writing: " << Joined(cut.bars);
    EXPECT_NE(cutResult.find("bootloader"), std::string::npos)
        << "the result of a cancel does not say the bootloader is untouched: " << cutResult;
    EXPECT_EQ(cutResult.find("verified"), std::string::npos)
        << "a cancelled flash reads as a good one: " << cutResult;
    EXPECT_TRUE(linkAfterCut) << "the link that was on before the cancelled flash is off after it";
    ASSERT_TRUE(againEnded) << "the flash after the cancel never ended:\n" << Joined(again.steps);
    EXPECT_NE(againResult.find("verified"), std::string::npos)
        << "the flash after the cancel failed: " << againResult << "\nsteps:\n"
        << Joined(again.steps);
    EXPECT_EQ(again.bars.back(), 100) << Joined(again.bars);
    EXPECT_TRUE(answered) << "the board never answered after the second flash\n"
                          << board->logText();
}

// Flashes that do not go the usual way, with the link on before: each ends with its one
// line, the link is on again after it, and only a flash that verified brings the board
// to life.
TEST_F(BoardProgramDialogTest, EachEndSaysHowItWentAndTheLinkComesBack)
{
    struct Case {
        const char *name;
        std::vector<std::string> board; // uno-avr's options
        std::string avrdude;            // QUOREL_AVRDUDE, "" for the real one
        std::string result;             // in the result line
        bool answers;                   // the board has its program afterwards
    } cases[] = {
        {"the older bootloader, at 57600 baud",
         {"--bootloader", BOOTLOADER_57600},
         "",
         "answered at 57600 baud",
         true},
        {"no avrdude", {}, "/nonexistent/avrdude", "no avrdude at /nonexistent/avrdude", false},
        {"no bootloader on the board",
         {"--bootloader", "@blank"},
         "",
         "no bootloader answered",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.board;
        for (std::string &arg : args)
            if (arg == "@blank")
                arg = blank;
        StartBoard(args);
        setenv("QUOREL_AVRDUDE", c.avrdude.empty() ? AVRDUDE_PATH : c.avrdude.c_str(), 1);
        Seen seen;
        bool opened = false, ended = false, linkAfter = false, answered = false;
        std::string result;
        QTimer::singleShot(0, [&] {
            Click(PanelControl(PANEL, PANEL_CONNECT));
            Click(PanelControl(PANEL, PANEL_BOARD_PROGRAM));
            opened = waitFor(DialogShown);
            if (opened) {
                const uint64_t before = UnoHistoryEnd(&device.replies);
                ended = FlashAndWatch(&seen);
                result = DialogText(BOARD_RESULT);
                linkAfter = LinkOn();
                answered = waitFor([&] { return ReadingsShown(before); }, c.answers ? 15s : 4s);
                Click(Dialog(BOARD_CLOSE));
            }
            Click(PanelControl(PANEL, PANEL_QUIT));
        });
        ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
        ASSERT_TRUE(opened) << "Board program… opened no dialog";
        ASSERT_TRUE(ended) << "the flash never ended; the steps shown:\n" << Joined(seen.steps);
        EXPECT_NE(result.find(c.result), std::string::npos)
            << "the result line does not say \"" << c.result << "\": " << result;
        EXPECT_EQ(result.find("verified") != std::string::npos, c.answers)
            << "the result line: " << result;
        EXPECT_TRUE(linkAfter) << "the link that was on before the flash is off after it";
        EXPECT_EQ(answered, c.answers) << "the board's readings after the flash\n"
                                       << board->logText();
    }
}

// Close (or the window's close button) during a flash: avrdude is stopped, the dialog
// goes once it has, the link is on again, and the dialog opened anew flashes the board.
TEST_F(BoardProgramDialogTest, CloseDuringAFlashStopsItAndTheNextFlashSucceeds)
{
    Seen again;
    bool opened = false, gone = false, reopened = false, againEnded = false;
    bool linkAfterClose = false, answered = false;
    std::string againResult;
    QTimer::singleShot(0, [&] {
        Click(PanelControl(PANEL, PANEL_CONNECT));
        Click(PanelControl(PANEL, PANEL_BOARD_PROGRAM));
        opened = waitFor(DialogShown);
        if (opened) {
            Click(Dialog(BOARD_FLASH));
            waitFor([] { return Bar() >= 10; }, 30s);
            Click(Dialog(BOARD_CLOSE));
            gone = waitFor([] { return !DialogShown(); }, 10s);
            linkAfterClose = LinkOn();
        }
        if (gone) {
            Click(PanelControl(PANEL, PANEL_BOARD_PROGRAM));
            reopened = waitFor(DialogShown);
        }
        if (reopened) {
            const uint64_t before = UnoHistoryEnd(&device.replies);
            againEnded = FlashAndWatch(&again);
            againResult = DialogText(BOARD_RESULT);
            answered = waitFor([&] { return ReadingsShown(before); }, 15s);
            Click(Dialog(BOARD_CLOSE));
        }
        Click(PanelControl(PANEL, PANEL_QUIT));
    });
    ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    ASSERT_TRUE(opened) << "Board program… opened no dialog";
    ASSERT_TRUE(gone) << "Close during a flash left the dialog open";
    EXPECT_TRUE(linkAfterClose) << "the link that was on before the flash is off after Close";
    ASSERT_TRUE(reopened) << "Board program… opened no dialog after a Close during a flash";
    ASSERT_TRUE(againEnded) << "the flash after the Close never ended:\n" << Joined(again.steps);
    EXPECT_NE(againResult.find("verified"), std::string::npos)
        << "the flash after a Close during a flash failed: " << againResult;
    EXPECT_TRUE(answered) << "the board never answered after the second flash\n"
                          << board->logText();
}

namespace {

// Chooses `path` in the file dialog that Choose file… opens, as a person types a name
// into it and presses Open. False when no file dialog came. The dialog runs its own loop
// inside the click; it is answered from there, again at each look until it has gone (a
// message box it raises is answered too), and cancelled if it is still up after 10 s.
bool ChooseFile(const std::string &path)
{
    int looks = 0;
    bool came = false;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
            return;
        }
        auto *files = qobject_cast<QFileDialog *>(modal);
        if (files == nullptr || !files->isVisible())
            return;
        came = true;
        if (++looks > 500) {
            QMetaObject::invokeMethod(files, "reject", Qt::QueuedConnection);
            return;
        }
        if (auto *name = files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(QString::fromStdString(path));
        else
            files->selectFile(QString::fromStdString(path));
        QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
    });
    look.start(20);
    Click(Dialog(BOARD_CHOOSE));
    waitFor(
        [&] {
            return came &&
                   qobject_cast<QFileDialog *>(QApplication::activeModalWidget()) == nullptr;
        },
        15s);
    look.stop();
    return came;
}

} // namespace

// Choose file…: a file that would be refused says why beside the program and leaves Flash
// dimmed, so the board is never touched; a good one of another name is flashed instead
// of the shipped program.
TEST_F(BoardProgramDialogTest, ChooseFileRefusesBadFilesAndFlashesAGoodOne)
{
    std::ifstream shipped(QCoreApplication::applicationDirPath().toStdString() +
                          "/firmware/quorel-board.hex");
    std::stringstream program;
    program << shipped.rdbuf();
    ASSERT_FALSE(program.str().empty()) << "no shipped program beside the test";
    struct Case {
        const char *name;
        const char *file;
        std::string content;
        std::string about; // in the details line
        bool flashable;
    } cases[] = {
        {"not Intel HEX", "notes.hex", "hello, board\n", "is not an Intel HEX file", false},
        {"a record whose checksum fails", "bad-sum.hex", ":0100000000FE\n:00000001FF\n",
         "is not an Intel HEX file", false},
        {"a program reaching into the bootloader", "large.hex", ":027E0000FFFF82\n:00000001FF\n",
         "too large for the Uno", false},
        {"the board program under another name", "mine.ihx", program.str(), "a file you chose",
         true},
    };
    std::vector<std::string> seen;
    size_t logAtOpen = 0, logAtFlash = 0;
    bool opened = false, flashed = false, answered = false;
    std::string result;
    QTimer::singleShot(0, [&] {
        Click(PanelControl(PANEL, PANEL_BOARD_PROGRAM));
        opened = waitFor(DialogShown);
        logAtOpen = logAtFlash = board->lines().size();
        for (const Case &c : cases) {
            if (!opened)
                break;
            const std::string path = dir + "/" + c.file;
            std::ofstream(path) << c.content;
            if (!ChooseFile(path)) {
                seen.push_back("(no file dialog)");
                continue;
            }
            const bool usable = Dialog(BOARD_FLASH)->isEnabled();
            seen.push_back(DialogText(BOARD_FILE) + " | " + DialogText(BOARD_ABOUT) +
                           (usable ? " | Flash usable" : " | Flash dimmed"));
            logAtFlash = board->lines().size();
            if (c.flashable && usable) {
                const uint64_t before = UnoHistoryEnd(&device.replies);
                Seen watch;
                flashed = FlashAndWatch(&watch);
                result = DialogText(BOARD_RESULT);
                Click(PanelControl(PANEL, PANEL_CONNECT));
                answered = waitFor([&] { return ReadingsShown(before); }, 15s);
            }
        }
        if (opened)
            Click(Dialog(BOARD_CLOSE));
        Click(PanelControl(PANEL, PANEL_QUIT));
    });
    ASSERT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    ASSERT_TRUE(opened) << "Board program… opened no dialog";
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NE(seen[i].find(std::string(cases[i].file) + " | "), std::string::npos)
            << "the dialog does not name the file chosen: " << seen[i];
        EXPECT_NE(seen[i].find(cases[i].about), std::string::npos)
            << "the details do not say \"" << cases[i].about << "\": " << seen[i];
        EXPECT_NE(seen[i].find(cases[i].flashable ? "Flash usable" : "Flash dimmed"),
                  std::string::npos)
            << seen[i];
    }
    EXPECT_TRUE(flashed) << "the chosen program's flash never ended";
    EXPECT_NE(result.find("verified"), std::string::npos) << "the chosen program: " << result;
    EXPECT_TRUE(answered) << "the board never answered the chosen program\n" << board->logText();
    // The port's open resets the board: none may come while the refused files are chosen.
    const std::vector<std::string> log = board->lines();
    ASSERT_LE(logAtFlash, log.size());
    EXPECT_EQ(std::count(log.begin() + long(logAtOpen), log.begin() + long(logAtFlash), "reset"), 0)
        << "the port was opened for a file that is refused\n"
        << board->logText();
}
