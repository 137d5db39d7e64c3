// Commit events: what a person does on a panel (a click, a toggle, Return, a number
// stepped or left changed, the close button) raises the control's callback.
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

void raiseCommit(int handle, int id)
{
    PanelCallback callback = nullptr;
    {
        std::lock_guard lock(engineLock);
        auto panel = findPanel(handle);
        if (!panel)
            return;
        if (id == 0) {
            callback = panel->closeCallback;
        } else if (auto it = panel->controls.find(id); it != panel->controls.end()) {
            callback = it->second.callback;
            it->second.lastCommitted = it->second.value;
        }
    }
    if (callback != nullptr)
        callback(handle, id, EVENT_COMMIT, nullptr, 0, 0);
}

// Several signals of one keystroke (a number's valueChanged and its editingFinished on
// Return) make one commit: they queue it, and it is raised once the event is done.
void requestCommit(int handle, int id)
{
    {
        std::lock_guard lock(engineLock);
        Control *c = findControl(handle, id);
        if (c == nullptr || c->commitQueued)
            return;
        c->commitQueued = true;
    }
    QTimer::singleShot(0, app, [handle, id] {
        {
            std::lock_guard lock(engineLock);
            Control *c = findControl(handle, id);
            if (c == nullptr)
                return;
            c->commitQueued = false;
        }
        raiseCommit(handle, id);
    });
}

// What a person entered is the newest value, and the widget shows it already: it
// replaces what a worker left for the frame or wrote in a pass still open, and a
// worker's later write of the value the widget showed before is a change.
void setNewest(int handle, int id, int value, const QString *text = nullptr)
{
    std::lock_guard lock(engineLock);
    Control *c = findControl(handle, id);
    if (c == nullptr)
        return;
    if (text != nullptr) {
        c->text = text->toStdString();
        return;
    }
    c->value = value;
    c->shown[VALUE] = value;
    c->pending[VALUE] = false;
    c->openPass[VALUE] = 0;
}

bool valueChangedSinceCommit(int handle, int id)
{
    std::lock_guard lock(engineLock);
    const Control *c = findControl(handle, id);
    return c != nullptr && c->value != c->lastCommitted;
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
                             setNewest(handle, id, on ? 1 : 0);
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
            setNewest(handle, id, v);
            requestCommit(handle, id);
        });
        QObject::connect(spin, &QSpinBox::editingFinished, w, [handle, id] {
            if (valueChangedSinceCommit(handle, id))
                requestCommit(handle, id);
        });
        break;
    }
    case Kind::Text: {
        auto *edit = static_cast<QLineEdit *>(w);
        QObject::connect(edit, &QLineEdit::textChanged, w,
                         [handle, id](const QString &t) { setNewest(handle, id, 0, &t); });
        QObject::connect(edit, &QLineEdit::returnPressed, w,
                         [handle, id] { raiseCommit(handle, id); });
        break;
    }
    case Kind::Light:
    case Kind::Chart:
        break;
    }
}

} // namespace

void closeEveryPanel()
{
    std::vector<int> closable;
    {
        std::lock_guard lock(engineLock);
        for (auto &[handle, panel] : panels)
            if (!panel->discarded && panel->closeCallback != nullptr)
                closable.push_back(handle);
    }
    for (int handle : closable)
        raiseCommit(handle, 0);
    if (closable.empty())
        QuitUserInterface(0);
}

void connectEvents(Panel &panel)
{
    auto *events = new PanelEvents(panel.handle, panel.top.data());
    panel.top->installEventFilter(events);
    for (auto &[id, c] : panel.controls)
        connectCommits(panel.handle, c, events);
}

} // namespace qtpanel
