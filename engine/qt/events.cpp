// Commit events on Qt: which of a person's doings on a panel's widgets (a click, a
// toggle, Return, a number stepped or left changed, the close button) raise the
// control's callback; the panel core (core/panel_commit.cpp) keeps the rules.
#include "state.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>

#include <vector>

namespace qtpanel {

namespace {

// Several signals of one keystroke (a number's valueChanged and its editingFinished on
// Return) make one commit: they queue it, and it is raised once the event is done.
void requestCommit(int handle, int id)
{
    {
        std::lock_guard lock(engineLock);
        ControlBase *c = findControl(handle, id);
        if (c == nullptr || qtControl(*c).commitQueued)
            return;
        qtControl(*c).commitQueued = true;
    }
    QTimer::singleShot(0, app, [handle, id] {
        {
            std::lock_guard lock(engineLock);
            ControlBase *c = findControl(handle, id);
            if (c == nullptr)
                return;
            qtControl(*c).commitQueued = false;
        }
        raiseCommit(handle, id);
    });
}

// Return in a number commits it even when the value did not change (a person pressing
// Return means "send it"); the close button raises the panel's close callback.
class PanelEvents : public QObject {
public:
    PanelEvents(int handle, QObject *parent) : QObject(parent), handle_(handle) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                bool ok = false;
                int id = watched->property("controlId").toInt(&ok);
                if (ok && qobject_cast<QSpinBox *>(watched) != nullptr)
                    requestCommit(handle_, id);
            }
        } else if (event->type() == QEvent::Hide && watched->isWidgetType() &&
                   static_cast<QWidget *>(watched)->isWindow()) {
            // A modal panel closed by its close button: the one below has the keyboard.
            std::shared_ptr<PanelBase> panel;
            {
                std::lock_guard lock(engineLock);
                panel = findPanel(handle_);
            }
            if (panel && static_cast<Panel &>(*panel).modal)
                returnFocusBelow(static_cast<Panel &>(*panel).below);
        } else if (event->type() == QEvent::Close && watched->isWidgetType() &&
                   static_cast<QWidget *>(watched)->isWindow()) {
            bool hasCallback;
            {
                std::lock_guard lock(engineLock);
                auto panel = findPanel(handle_);
                hasCallback = panel && panel->closeCallback != nullptr;
            }
            if (hasCallback) {
                event->ignore();
                raiseCommit(handle_, 0);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int handle_;
};

void connectCommits(int handle, Control &c, PanelEvents *events)
{
    const int id = c.id;
    QWidget *w = c.widget.data();
    switch (c.kind) {
    case Kind::Toggle:
        // toggled(), not clicked(): assistive technology's Toggle action emits only toggled().
        QObject::connect(static_cast<QAbstractButton *>(w), &QAbstractButton::toggled, w,
                         [handle, id](bool on) {
                             takeEntry(handle, id, on ? 1 : 0);
                             raiseCommit(handle, id);
                         });
        break;
    case Kind::Button:
        QObject::connect(static_cast<QAbstractButton *>(w), &QAbstractButton::clicked, w,
                         [handle, id] { raiseCommit(handle, id); });
        break;
    case Kind::Number: {
        auto *spin = static_cast<QSpinBox *>(w);
        spin->setKeyboardTracking(false);
        spin->installEventFilter(events);
        QObject::connect(spin, &QSpinBox::valueChanged, w, [handle, id](int v) {
            takeEntry(handle, id, v);
            requestCommit(handle, id);
        });
        QObject::connect(spin, &QSpinBox::editingFinished, w, [handle, id] {
            if (changedSinceCommit(handle, id))
                requestCommit(handle, id);
        });
        break;
    }
    case Kind::Text: {
        auto *edit = static_cast<QLineEdit *>(w);
        QObject::connect(edit, &QLineEdit::textChanged, w, [handle, id](const QString &t) {
            takeEntryText(handle, id, t.toStdString());
        });
        QObject::connect(edit, &QLineEdit::returnPressed, w,
                         [handle, id] { raiseCommit(handle, id); });
        break;
    }
    case Kind::Light:
    case Kind::Chart:
    case Kind::Progress:
        break;
    }
}

} // namespace

void connectEvents(Panel &panel)
{
    auto *events = new PanelEvents(panel.handle, panel.top.data());
    panel.top->installEventFilter(events);
    for (auto &[id, c] : panel.controls)
        connectCommits(panel.handle, c, events);
}

} // namespace qtpanel
