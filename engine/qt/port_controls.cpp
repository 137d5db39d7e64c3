// The panel's port controls: a label that says what a COM number control's port
// resolves to, and a button that opens the list of ports, where a port is bound to that
// number. Both follow the number as it changes and the devices as they come and go
// (udev's monitor, watched by the event loop: nothing wakes while nothing happens).
#include "port_controls.h"

#include "panel.h"
#include "core/port_system.h"
#include "ports.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>
#include <vector>

namespace qtpanel {

// Says "the list may have changed" on the GUI thread, from udev's monitor or from a
// change made by a call (a binding, a list given by a test) on any thread.
class PortNews : public QObject {
    Q_OBJECT
public:
    explicit PortNews(QObject *parent) : QObject(parent)
    {
        listener = engine::onPortsChanged([this] {
            if (std::this_thread::get_id() == thread)
                emit changed();
            else // by the slot's name, so that the call crosses threads inside Qt
                QMetaObject::invokeMethod(this, "announce", Qt::QueuedConnection);
        });
        monitor = engine::openPortMonitor();
        if (monitor != nullptr) {
            auto *notifier =
                new QSocketNotifier(engine::portMonitorFd(monitor), QSocketNotifier::Read, this);
            connect(notifier, &QSocketNotifier::activated, this, [this] {
                if (engine::takePortEvents(monitor))
                    engine::portsChanged();
            });
        }
    }
    ~PortNews() override
    {
        engine::forgetPortsListener(listener);
        if (monitor != nullptr)
            engine::closePortMonitor(monitor);
    }
    Q_INVOKABLE void announce() { emit changed(); }

signals:
    void changed();

private:
    // Set as the object is constructed, before the listener is registered, so the callback can
    // compare against it from the start. It makes the constructing thread the one that emits
    // directly, hence the first portNews() call belongs on the GUI thread.
    std::thread::id thread = std::this_thread::get_id();
    int listener = 0;
    engine::PortMonitor *monitor = nullptr;
};

namespace {

QPointer<PortNews> news;

PortNews *portNews()
{
    // The application owns the object and deletes it when it goes, which nulls `news`. A call
    // under a later application then builds a new one, with its own listener and monitor.
    if (news == nullptr)
        news = new PortNews(QCoreApplication::instance());
    return news;
}

QString describe(int port)
{
    char text[2 * COM_PORT_TEXT + 64];
    ComDescribePort(port, text, sizeof text);
    return QString::fromUtf8(text);
}

// The number as it stands in the box, typed and not yet committed too.
int shownNumber(const QSpinBox *number)
{
    bool ok = false;
    // cleanText leaves out the box's prefix and suffix. With a range of 1 to 256 and a committed
    // value of 3, typing "12" gives 12, while an empty box or "999" falls back to 3.
    const int typed = number->cleanText().toInt(&ok);
    return ok && typed >= number->minimum() && typed <= number->maximum() ? typed : number->value();
}

void showPort(QLabel *label, const QSpinBox *number)
{
    const QString text = describe(shownNumber(number));
    label->setText(text);
    // The label keeps the widest text it has shown: one that gets shorter ("device
    // present" becoming "open" at a connect) leaves the buttons beside it where they are,
    // under the pointer that pressed Connect.
    label->setMinimumWidth(std::max(label->minimumWidth(), label->sizeHint().width()));
    // A label's text is not read out once it has a name of its own; the description is.
    label->setAccessibleDescription(text);
}

// ---- The list of ports ---------------------------------------------------------------------

enum Column { DEVICE, BOARD, STABLE_NAME, USB_ID, MAKER, PRODUCT, SERIAL, COLUMNS };

// The dialog never redraws itself after binding or clearing: it calls ComBindPort, and the
// resulting PortNews::changed leads to refresh(), just as a plugged or unplugged device does. That
// keeps one path for updating the table, the text and the buttons.
class PortList : public QDialog {
public:
    PortList(QWidget *parent, QSpinBox *number) : QDialog(parent), number(number)
    {
        setWindowTitle(QStringLiteral("Ports"));
        // Each click on the panel's button makes a new dialog and keeps no pointer to it, so
        // closing has to free it.
        setAttribute(Qt::WA_DeleteOnClose);
        auto *layout = new QVBoxLayout(this);
        binding = new QLabel(this);
        binding->setObjectName(QStringLiteral("portBinding"));
        binding->setAccessibleName(QStringLiteral("Binding"));
        layout->addWidget(binding);
        table = new QTreeWidget(this);
        table->setObjectName(QStringLiteral("portTable"));
        table->setAccessibleName(QStringLiteral("Serial ports"));
        table->setRootIsDecorated(false);
        table->setHeaderLabels({QStringLiteral("Device"), QStringLiteral("Board"),
                                QStringLiteral("Stable name"), QStringLiteral("USB id"),
                                QStringLiteral("Maker"), QStringLiteral("Product"),
                                QStringLiteral("Serial number")});
        table->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
        layout->addWidget(table);
        auto *buttons = new QDialogButtonBox(this);
        // The text is left empty because refresh() writes it with the current number. The box's
        // accepted signal is not connected, so binding leaves the dialog open and the new state
        // can be seen.
        bind = buttons->addButton(QString(), QDialogButtonBox::AcceptRole);
        bind->setObjectName(QStringLiteral("portBind"));
        clear = buttons->addButton(QStringLiteral("C&lear binding"), QDialogButtonBox::ResetRole);
        clear->setObjectName(QStringLiteral("portClear"));
        QPushButton *close = buttons->addButton(QDialogButtonBox::Close);
        close->setObjectName(QStringLiteral("portClose"));
        layout->addWidget(buttons);
        connect(bind, &QPushButton::clicked, this, [this] { bindChosen(); });
        connect(table, &QTreeWidget::itemActivated, this, [this] { bindChosen(); });
        // A null device clears the binding. `this->number` is needed because the constructor's
        // parameter of the same name hides the member.
        connect(clear, &QPushButton::clicked, this,
                [this] { ComBindPort(shownNumber(this->number), nullptr); });
        connect(close, &QPushButton::clicked, this, &QDialog::reject);
        connect(table, &QTreeWidget::currentItemChanged, this, [this] { showButtons(); });
        // PortNews outlives the dialog; with `this` as context the connection ends when the dialog
        // is deleted.
        connect(portNews(), &PortNews::changed, this, [this] { refresh(); });
        connect(number, &QSpinBox::valueChanged, this, [this] { refresh(); });
        resize(760, 260);
        refresh();
    }

private:
    void refresh()
    {
        // The choice is remembered by device name, since table->clear() deletes the items and
        // would leave an item pointer dangling.
        const QString chosen =
            table->currentItem() != nullptr ? table->currentItem()->text(DEVICE) : QString();
        // The first call only asks for the count, the second fills the array, and ports may come
        // or go between them. If the first says 3 and the second 5, three entries are kept; if the
        // second says 2, the unused third is dropped.
        std::vector<ComPortInfo> ports(static_cast<size_t>(ComListPorts(nullptr, 0)));
        ports.resize(static_cast<size_t>(
            std::min<int>(ComListPorts(ports.data(), static_cast<int>(ports.size())),
                          static_cast<int>(ports.size()))));
        table->clear();
        QTreeWidgetItem *again = nullptr;
        for (const ComPortInfo &p : ports) {
            auto *item = new QTreeWidgetItem(table);
            // The order must match both the Column enum and the header labels, because the loop
            // uses the index as the column number.
            const char *fields[COLUMNS] = {p.device, p.boardName, p.stableName,  p.usbId,
                                           p.maker,  p.product,   p.serialNumber};
            for (int c = 0; c < COLUMNS; ++c)
                item->setText(c, QString::fromUtf8(fields[c]));
            if (item->text(DEVICE) == chosen)
                again = item;
        }
        // If the chosen port has gone, no row is made current and showButtons() disables Bind
        // until one is.
        if (again != nullptr)
            table->setCurrentItem(again);
        const int port = shownNumber(number);
        // Starts empty, so a call that writes nothing reads as no binding; the text and the Clear
        // button both depend on that first character.
        char bound[COM_PORT_TEXT] = "";
        ComBoundDevice(port, bound, sizeof bound);
        // The device and description go in through one two-argument arg() call, so a "%" followed
        // by a digit in the device name is not taken for a placeholder. For port 5 on /dev/ttyUSB0
        // the text begins "COM 5 is bound to /dev/ttyUSB0".
        binding->setText(
            bound[0] != '\0'
                ? QStringLiteral("COM %1 is bound to %2 (%3).")
                      .arg(port)
                      .arg(QString::fromUtf8(bound), describe(port))
                : QStringLiteral("COM %1 is bound to nothing: %2.").arg(port).arg(describe(port)));
        binding->setAccessibleDescription(binding->text());
        clear->setEnabled(bound[0] != '\0');
        bind->setText(QStringLiteral("&Bind to COM %1").arg(port));
        showButtons();
    }

    // Runs on each change of the current row and at the end of refresh(), which covers a refill
    // that leaves no row current.
    void showButtons() { bind->setEnabled(table->currentItem() != nullptr); }

    void bindChosen()
    {
        if (table->currentItem() == nullptr)
            return;
        // The temporary byte array from toUtf8() lives until the end of this statement, so the
        // pointer is good for the call but not beyond it.
        ComBindPort(shownNumber(number), table->currentItem()->text(DEVICE).toUtf8().constData());
    }

    QPointer<QSpinBox> number;
    QLabel *binding = nullptr;
    QTreeWidget *table = nullptr;
    QPushButton *bind = nullptr;
    QPushButton *clear = nullptr;
};

} // namespace

// Stops at the first fault. Controls wired before it stay connected, so a caller that gets an
// error should not treat the panel as untouched.
int bindPortControls(QWidget &top, QString &why)
{
    // Searches all of `top`, at any depth, so the number control need not sit beside the widget
    // that names it. On failure `why` is already filled in and the caller only returns the error.
    auto numberNamed = [&](QWidget *w, const char *property, QSpinBox *&number) {
        const QString name = w->property(property).toString();
        number = top.findChild<QSpinBox *>(name);
        if (number == nullptr) {
            why = QStringLiteral("%1 of %2 names no number control: \"%3\"")
                      .arg(QLatin1String(property), w->objectName(), name);
            return false;
        }
        return true;
    };
    for (QWidget *w : top.findChildren<QWidget *>()) {
        QSpinBox *number = nullptr;
        // An unset dynamic property gives an invalid QVariant, which is how ordinary widgets are
        // passed over. The two properties are tested separately.
        if (w->property("portOf").isValid()) {
            auto *label = qobject_cast<QLabel *>(w);
            if (label == nullptr) {
                why =
                    QStringLiteral("portOf of %1: only a label shows a port").arg(w->objectName());
                return PANEL_ERR_FILE;
            }
            if (!numberNamed(w, "portOf", number))
                return PANEL_ERR_FILE;
            // With keyboard tracking off the box says nothing of digits typed until
            // they are committed; its line edit does.
            if (auto *typing = number->findChild<QLineEdit *>())
                QObject::connect(typing, &QLineEdit::textChanged, label,
                                 [label, number] { showPort(label, number); });
            // Covers committed values and those set by the program. The label is the context
            // object, so these connections end with it.
            QObject::connect(number, &QSpinBox::valueChanged, label,
                             [label, number] { showPort(label, number); });
            QObject::connect(portNews(), &PortNews::changed, label,
                             [label, number] { showPort(label, number); });
            // The signals report only later changes, so the first text has to be set here.
            showPort(label, number);
        }
        if (w->property("portListOf").isValid()) {
            auto *button = qobject_cast<QAbstractButton *>(w);
            if (button == nullptr) {
                why = QStringLiteral("portListOf of %1: only a button opens the port list")
                          .arg(w->objectName());
                return PANEL_ERR_FILE;
            }
            if (!numberNamed(w, "portListOf", number))
                return PANEL_ERR_FILE;
            // The number is read when the dialog is built, not when the button is wired, so the
            // list opens on whatever the box shows at the click.
            QObject::connect(button, &QAbstractButton::clicked, button, [button, number] {
                // Open, not exec: the panel's event loop runs on while the list is up.
                auto *list = new PortList(button->window(), number);
                list->setObjectName(QStringLiteral("portList"));
                list->open();
            });
        }
    }
    return 0;
}

} // namespace qtpanel

#include "port_controls.moc"
