// The port label and the list of ports on the real panel, in-process: the devices come
// from a list the test gives the port layer, the settings from a folder of the test's own.
#include "Quorel.h"
#include "gui_test.h"
#include "panel.h"
#include "ports.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Before main(), so that nothing reads the settings from the user's own folder.
const bool settingsFolderSet = [] {
    char folder[] = "/tmp/quorel-ports-test-XXXXXX";
    // mkdtemp writes the real name over the X's, which is why the template is a writable array.
    // setenv copies its value, so the array may go out of scope afterwards. If no folder could be
    // made, the variable is left alone and the result is false, which SetUp turns into a failure
    // before any binding is touched.
    return mkdtemp(folder) != nullptr && setenv("XDG_CONFIG_HOME", folder, 1) == 0;
}();

// The by-id names stay with a device, while /dev/ttyACM0 and /dev/ttyUSB0 depend on what is
// plugged in and in which order. The tests expect a binding to hold the former.
const char *const unoById = "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75232-if00";
const char *const cloneById = "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0";

// Builds a list entry from plain strings. An empty stableName stands for a device without a by-id
// link, as for the pseudo-terminal further down.
ComPortInfo port(const char *device, const char *stableName, const char *usbId, const char *product)
{
    // Zeroes all fields first; snprintf then cuts a string that is too long and still terminates
    // it.
    ComPortInfo p{};
    std::snprintf(p.device, sizeof p.device, "%s", device);
    std::snprintf(p.stableName, sizeof p.stableName, "%s", stableName);
    std::snprintf(p.usbId, sizeof p.usbId, "%s", usbId);
    std::snprintf(p.product, sizeof p.product, "%s", product);
    return p;
}

const ComPortInfo uno = port("/dev/ttyACM0", unoById, "2341:0043", "Arduino Uno");
// The panel does not show this product text as it stands: the tests expect "USB serial (maybe an
// Uno clone)" for this entry.
const ComPortInfo cloneBoard = port("/dev/ttyUSB0", cloneById, "1a86:7523", "USB Serial");

void give(std::vector<ComPortInfo> list)
{
    // An empty vector passes a count of 0, which the tests use for nothing plugged in.
    ComSetPortList(list.data(), static_cast<int>(list.size()));
}

class PortsOnThePanel : public testing::Test {
protected:
    // Environment, device list and bindings are all emptied before the panel is loaded, so it does
    // not come up with what an earlier test left, such as the QUOREL_COM5 set by the last test
    // here.
    void SetUp() override
    {
        ASSERT_TRUE(settingsFolderSet);
        unsetenv("QUOREL_COM5");
        unsetenv("QUOREL_COM6");
        UnoNamePorts();
        give({});
        // The tests bind COM 5 and COM 7; one that binds a number above 9 needs this range
        // widened, or its binding can reach the next test.
        for (int n = 1; n <= 9; ++n)
            ComBindPort(n, nullptr);
        ASSERT_GE(handle = LoadPanel(0, "Quorel.uir", PANEL), 0);
        // As the program leaves it at start (and a call into the program's module, which
        // links its callbacks in).
        DisablePanelControls(handle);
        DisplayPanel(handle);
        number = qobject_cast<QSpinBox *>(controlWidget(PANEL_COM_PORT));
        ASSERT_NE(number, nullptr);
        // The label and the Ports button are looked up by their Qt object names, not by a control
        // id, so renaming them in the panel file breaks this.
        label = number->window()->findChild<QLabel *>("comPortDevice");
        ASSERT_NE(label, nullptr) << "no port label beside the COM port";
        ports = number->window()->findChild<QPushButton *>("portsButton");
        ASSERT_NE(ports, nullptr) << "no Ports button";
    }
    void TearDown() override
    {
        // A test may end with its port list still open; it is closed while the panel it belongs to
        // still exists.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<QDialog *>(w))
                d->close();
        DiscardPanel(handle);
        give({});
    }

    // Waits for the label to say `text`; true when it does, to a screen reader too.
    bool labelSays(const std::string &text)
    {
        // Text and accessible description have to match at the same moment. The wait is there
        // because the label catches up from the event loop, not within the call that changed the
        // ports.
        const QString want = QString::fromStdString(text);
        return waitFor(
            [&] { return label->text() == want && label->accessibleDescription() == want; });
    }
    std::string labelText() const { return label->text().toStdString(); }

    QDialog *openList()
    {
        QTest::mouseClick(ports, Qt::LeftButton);
        QDialog *list = nullptr;
        // The dialog is sought again on each poll, as it may not exist yet right after the click.
        // Callers check the result for null.
        waitFor([&] {
            list = number->window()->findChild<QDialog *>("portList");
            return list != nullptr && list->isVisible();
        });
        return list;
    }

    // Joins the first two columns with a space, as in "/dev/ttyACM0 Arduino Uno". A missing table
    // gives the same empty result as a table without rows.
    static std::vector<std::string> rows(QDialog *list)
    {
        std::vector<std::string> out;
        auto *table = list->findChild<QTreeWidget *>("portTable");
        for (int i = 0; table != nullptr && i < table->topLevelItemCount(); ++i)
            out.push_back(table->topLevelItem(i)->text(0).toStdString() + " " +
                          table->topLevelItem(i)->text(1).toStdString());
        return out;
    }

    int handle = -1;
    QSpinBox *number = nullptr;
    QLabel *label = nullptr;
    QPushButton *ports = nullptr;
};

std::string bound(int port)
{
    // The question mark tells a call that wrote nothing from one that reported no binding, which
    // gives an empty string.
    char device[COM_PORT_TEXT] = "?";
    ComBoundDevice(port, device, sizeof device);
    return device;
}

} // namespace

TEST_F(PortsOnThePanel, TheLabelFollowsTheDevicesAsTheyComeAndGo)
{
    // step, the devices present, what the label says for COM 5 (a prefix where what
    // is at /dev/ttyS4 depends on the machine)
    const struct {
        const char *step;
        std::vector<ComPortInfo> devices;
        const char *says;
        bool prefix;
    } steps[] = {
        {"one Uno plugged in", {uno}, "/dev/ttyACM0 \u00b7 Arduino Uno", false},
        {"a cloneBoard beside it: no one USB device",
         {uno, cloneBoard},
         "/dev/ttyS4 \u00b7 ",
         true},
        {"the Uno unplugged",
         {cloneBoard},
         "/dev/ttyUSB0 \u00b7 USB serial (maybe an Uno clone)",
         false},
        {"nothing plugged in", {}, "/dev/ttyS4 \u00b7 ", true},
    };
    // The steps build on one another with COM 5 unbound throughout. Exactly one USB device is
    // taken for the number whatever its kind; with two or none the label falls back to the serial
    // port numbered one lower, so COM 5 gives /dev/ttyS4.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        give(s.devices);
        if (s.prefix)
            EXPECT_TRUE(waitFor([&] { return labelText().rfind(s.says, 0) == 0; })) << labelText();
        else
            EXPECT_TRUE(labelSays(s.says)) << labelText();
    }
}

TEST_F(PortsOnThePanel, TheLabelFollowsTheNumberAsItIsTyped)
{
    // Two USB devices rule out the single-device choice, so the label follows the number: 12 gives
    // ttyS11, and one step up to 13 gives ttyS12.
    give({uno, cloneBoard});
    number->setFocus();
    // Selected so that the digits replace the 5 in the box instead of being added to it.
    number->selectAll();
    QTest::keyClicks(number, "12");
    EXPECT_TRUE(waitFor([&] { return labelText().rfind("/dev/ttyS11 \u00b7 ", 0) == 0; }))
        << "typed, not yet committed: " << labelText() << " box: " << number->text().toStdString();
    QTest::keyClick(number, Qt::Key_Up);
    EXPECT_TRUE(waitFor([&] { return labelText().rfind("/dev/ttyS12 \u00b7 ", 0) == 0; }))
        << "stepped up: " << labelText();
}

TEST_F(PortsOnThePanel, TheListBindsTheChosenPortToTheNumberAndClearsIt)
{
    give({uno, cloneBoard});
    QDialog *list = openList();
    ASSERT_NE(list, nullptr) << "Ports did not open the list";
    EXPECT_EQ(rows(list),
              (std::vector<std::string>{"/dev/ttyACM0 Arduino Uno",
                                        "/dev/ttyUSB0 USB serial (maybe an Uno clone)"}));
    auto *table = list->findChild<QTreeWidget *>("portTable");
    auto *bind = list->findChild<QPushButton *>("portBind");
    auto *clear = list->findChild<QPushButton *>("portClear");
    ASSERT_TRUE(table && bind && clear);
    EXPECT_FALSE(clear->isEnabled()) << "nothing bound, nothing to clear";
    // Row 1 is the clone. With two devices present nothing would pick it by itself, so the label
    // can name it only through the binding.
    table->setCurrentItem(table->topLevelItem(1));
    QTest::mouseClick(bind, Qt::LeftButton);
    EXPECT_EQ(bound(5), cloneById) << "stored by its stable name";
    EXPECT_TRUE(labelSays("/dev/ttyUSB0 \u00b7 USB serial (maybe an Uno clone)")) << labelText();
    EXPECT_TRUE(waitFor([&] { return clear->isEnabled(); }));
    // The cloneBoard unplugged while the list is open: its row goes, the label says so.
    give({uno});
    EXPECT_TRUE(waitFor([&] { return rows(list).size() == 1; }));
    EXPECT_EQ(rows(list), (std::vector<std::string>{"/dev/ttyACM0 Arduino Uno"}));
    // The binding outranks the single-device choice: the Uno is now the one USB device, yet COM 5
    // stays with the absent clone until Clear is clicked.
    EXPECT_TRUE(labelSays(std::string(cloneById) + " \u00b7 not present")) << labelText();
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_EQ(bound(5), "");
    EXPECT_TRUE(labelSays("/dev/ttyACM0 \u00b7 Arduino Uno")) << "the one USB device again";
}

TEST_F(PortsOnThePanel, TheListBindsToTheNumberTheBoxShowsNow)
{
    give({uno, cloneBoard});
    // Changed before the list is opened, so both the button's text and the binding have to come
    // from the box and not from the starting 5.
    number->setValue(7);
    QDialog *list = openList();
    ASSERT_NE(list, nullptr);
    auto *bind = list->findChild<QPushButton *>("portBind");
    auto *table = list->findChild<QTreeWidget *>("portTable");
    EXPECT_EQ(bind->text().toStdString(), "&Bind to COM 7");
    table->setCurrentItem(table->topLevelItem(0));
    QTest::mouseClick(bind, Qt::LeftButton);
    EXPECT_EQ(bound(7), unoById);
    // Shows that the starting number was not bound along with 7.
    EXPECT_EQ(bound(5), "");
}

TEST_F(PortsOnThePanel, AConnectToABoundBoardThatIsGoneFailsNamingIt)
{
    give({uno});
    // Bound by its device path while the Uno is still listed; the label below then names the
    // stable path, so the entry has to be present at this point for the one to be turned into the
    // other.
    ComBindPort(5, "/dev/ttyACM0");
    give({});
    ASSERT_TRUE(labelSays(std::string(unoById) + " \u00b7 not present")) << labelText();
    auto *connect = qobject_cast<QAbstractButton *>(controlWidget(PANEL_CONNECT));
    ASSERT_NE(connect, nullptr);
    // The message is expected before the click returns, since the capture ends with it.
    const std::string said = captureStderr([&] { QTest::mouseClick(connect, Qt::LeftButton); });
    EXPECT_NE(said.find(unoById), std::string::npos) << said;
    EXPECT_FALSE(connect->isChecked()) << "the connect fell back to off";
}

// While the panel has its port open the label says so, whether the list of ports knows
// the device or not (a pseudo-terminal here; on Windows, Wine's COM ports and virtual
// ones), and after the disconnect it says again what is there.
TEST_F(PortsOnThePanel, TheLabelSaysThePortIsOpenWhileItIs)
{
    Pty board; // silent: the link stays up, its replies missing
    setenv("QUOREL_COM5", board.Slave().c_str(), 1);
    auto *connect = qobject_cast<QAbstractButton *>(controlWidget(PANEL_CONNECT));
    ASSERT_NE(connect, nullptr);
    // The pseudo-terminal's path under the Uno's USB id, so that the same device can be tried both
    // as unknown and as known.
    const ComPortInfo known = port(board.Slave().c_str(), "", "2341:0043", "Arduino Uno");
    const struct {
        const char *list;
        std::vector<ComPortInfo> devices;
        // What the label says with the link down and with it up. The first is checked twice,
        // before the connect and after the disconnect.
        std::string before, open;
    } cases[] = {
        {"the list does not know the device",
         {},
         board.Slave() + " \u00b7 device present",
         board.Slave() + " \u00b7 open"},
        {"the list knows it as an Uno",
         {known},
         board.Slave() + " \u00b7 Arduino Uno",
         board.Slave() + " \u00b7 Arduino Uno \u00b7 open"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        give(c.devices);
        EXPECT_TRUE(labelSays(c.before)) << "before the connect: " << labelText();
        QTest::mouseClick(connect, Qt::LeftButton);
        // Fatal, because the same toggle is clicked again below: had the connect failed, that
        // click would try to connect instead of disconnecting. Each case has to end disconnected,
        // as the next one starts from there.
        ASSERT_TRUE(connect->isChecked()) << "the connect to the pseudo-terminal failed";
        EXPECT_TRUE(labelSays(c.open)) << "connected, the label says: " << labelText();
        QTest::mouseClick(connect, Qt::LeftButton);
        EXPECT_FALSE(connect->isChecked());
        EXPECT_TRUE(labelSays(c.before)) << "after the disconnect: " << labelText();
    }
}
