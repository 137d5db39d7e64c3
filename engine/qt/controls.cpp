// The control table: panel handles and control ids to widgets. DisplayPanel,
// DiscardPanel, GetCtrlVal, SetCtrlVal and SetCtrlAttribute.
#include "state.h"

#include "led.h"
#include "strip_chart.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QSpinBox>

#include <algorithm>
#include <cstring>

namespace qtpanel {

std::mutex engineLock;
std::unordered_map<int, std::shared_ptr<Panel>> panels;
int nextHandle = 1;

std::shared_ptr<Panel> findPanel(int handle) // engineLock held
{
    auto it = panels.find(handle);
    return it == panels.end() ? nullptr : it->second;
}

// A control of a live panel, or nullptr. engineLock held; valid while it is.
Control *findControl(int handle, int id)
{
    auto it = panels.find(handle);
    if (it == panels.end())
        return nullptr;
    auto c = it->second->controls.find(id);
    return c == it->second->controls.end() ? nullptr : &c->second;
}

// The error for a handle findPanel did not find: handles are never reused, so one that
// was handed out before is a discarded panel.
int missingPanel(int handle) // engineLock held
{
    return handle > 0 && handle < nextHandle ? PANEL_ERR_GONE : PANEL_ERR_BAD_HANDLE;
}

// The control, or nullptr with the error for a missing panel or control in *err.
// engineLock held.
Control *lookUpControl(int handle, int id, int *err)
{
    if (!panels.count(handle)) {
        *err = missingPanel(handle);
        return nullptr;
    }
    Control *c = findControl(handle, id);
    *err = c == nullptr ? PANEL_ERR_BAD_CONTROL : 0;
    return c;
}

// ---- Applying state to widgets (GUI thread) ------------------------------------------

static void applyValue(Kind kind, QWidget *w, int value)
{
    const QSignalBlocker block(w);
    switch (kind) {
    case Kind::Toggle:
        static_cast<QAbstractButton *>(w)->setChecked(value != 0);
        break;
    case Kind::Number: {
        // QSpinBox repaints on every setValue, even of the value it shows.
        auto *spin = static_cast<QSpinBox *>(w);
        if (spin->value() != value)
            spin->setValue(value);
        break;
    }
    case Kind::Light:
        static_cast<LedIndicator *>(w)->setLit(value != 0);
        break;
    case Kind::Button:
    case Kind::Text:
    case Kind::Chart:
        break;
    }
}

void applyField(Kind kind, QWidget *w, int field, int value)
{
    if (w == nullptr)
        return;
    if (field == VALUE)
        applyValue(kind, w, value);
    else if (field == DIMMED)
        w->setEnabled(value == 0);
    else if (field == COLOR)
        static_cast<LedIndicator *>(w)->setColor(
            QColor::fromRgb(QRgb(unsigned(value) & 0xffffffu)));
    else if (field == SPAN)
        static_cast<StripChart *>(w)->setSpan(value);
    else if (field == PAUSED)
        static_cast<StripChart *>(w)->setPaused(value != 0);
}

// ---- Writing a control ---------------------------------------------------------------

Control *writableControl(int handle, int id, int field, int value, int *err)
{
    Control *c = lookUpControl(handle, id, err);
    if (c != nullptr && (*err = CheckField(*c, field, value)) != 0)
        return nullptr;
    return c;
}

// On the GUI thread a write shows at once; a worker's goes to the frame.
static int writeField(int handle, int id, int field, int value)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    if (!onGuiThread())
        return keepWrite(handle, id, field, value);
    std::unique_lock lock(engineLock);
    int err = 0;
    Control *c = writableControl(handle, id, field, value, &err);
    if (c == nullptr)
        return err;
    StoreField(*c, field, value);
    const int stored = FieldValue(*c, field);
    // A write on the GUI thread is the newest: it replaces what a worker left for the
    // frame or wrote in a pass still open.
    const bool superseded = c->pending[field];
    c->pending[field] = false;
    c->openPass[field] = 0;
    c->shown[field] = stored;
    QPointer<QWidget> w = c->widget;
    const Kind kind = c->kind;
    lock.unlock();
    if (superseded)
        frameApplied.notify_all();
    applyField(kind, w.data(), field, stored);
    return 0;
}

} // namespace qtpanel

using namespace qtpanel;

extern "C" int DisplayPanel(int handle)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    QPointer<QWidget> top;
    {
        std::lock_guard lock(engineLock);
        auto panel = findPanel(handle);
        if (!panel)
            return missingPanel(handle);
        top = panel->top;
    }
    // The top-level widget's `initialFocus` names the control that has the keyboard
    // first (else Qt picks the first in the tab order).
    auto show = [top] {
        if (!top)
            return;
        top->show();
        const QString first = top->property("initialFocus").toString();
        if (QWidget *w = first.isEmpty() ? nullptr : top->findChild<QWidget *>(first))
            w->setFocus(Qt::OtherFocusReason);
    };
    if (onGuiThread())
        show();
    else
        QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
    return 0;
}

extern "C" int DiscardPanel(int handle)
{
    std::shared_ptr<Panel> panel;
    {
        std::lock_guard lock(engineLock);
        panel = findPanel(handle);
        if (!panel)
            return missingPanel(handle);
        panel->discarded = true;
        panels.erase(handle);
    }
    releaseWaiters();
    if (panel->top) {
        if (onGuiThread())
            delete panel->top.data();
        else
            panel->top->deleteLater();
    }
    return 0;
}

extern "C" int GetCtrlVal(int handle, int id, void *value)
{
    if (value == nullptr)
        return PANEL_ERR_BAD_ATTR;
    std::lock_guard lock(engineLock);
    int missing = 0;
    const Control *found = lookUpControl(handle, id, &missing);
    if (found == nullptr)
        return missing;
    controlstate::CopyValue(*found, value);
    return 0;
}

extern "C" int SetCtrlVal(int handle, int id, int value)
{
    return writeField(handle, id, VALUE, value);
}

extern "C" int SetCtrlText(int handle, int id, const char *text)
{
    if (text == nullptr)
        return PANEL_ERR_BAD_ATTR;
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    std::unique_lock lock(engineLock);
    int err = 0;
    Control *c = lookUpControl(handle, id, &err);
    if (c == nullptr)
        return err;
    if (c->kind != Kind::Text)
        return PANEL_ERR_BAD_ATTR;
    std::string shown;
    for (const char *p = text; *p != '\0' && shown.size() < size_t(c->maxLength); ++p)
        shown += (*p >= 0x20 && *p <= 0x7e) ? *p : '?';
    c->text = shown;
    QPointer<QWidget> w = c->widget;
    lock.unlock();
    const QString qtext = QString::fromLatin1(shown.data(), qsizetype(shown.size()));
    auto apply = [w, qtext] {
        if (auto *edit = qobject_cast<QLineEdit *>(w.data()))
            edit->setText(qtext);
    };
    if (onGuiThread())
        apply();
    else
        QMetaObject::invokeMethod(app, apply, Qt::QueuedConnection);
    return 0;
}

extern "C" int SetCtrlAttribute(int handle, int id, int attribute, int value)
{
    switch (attribute) {
    case CTRL_ATTR_DIMMED:
        return writeField(handle, id, DIMMED, value);
    case CTRL_ATTR_COLOR:
        return writeField(handle, id, COLOR, value);
    case CTRL_ATTR_CHART_SPAN:
        return writeField(handle, id, SPAN, value);
    case CTRL_ATTR_CHART_PAUSED:
        return writeField(handle, id, PAUSED, value);
    default:
        return PANEL_ERR_BAD_ATTR;
    }
}

extern "C" int PanelChartAppend(int handle, int id, const PanelChartPoint *points, int count)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    if (!chart::Inbox::Valid(points, count))
        return PANEL_ERR_BAD_ATTR;
    std::unique_lock lock(engineLock);
    int err = 0;
    Control *c = lookUpControl(handle, id, &err);
    if (c == nullptr)
        return err;
    if (c->kind != Kind::Chart)
        return PANEL_ERR_BAD_ATTR;
    if (!c->chartIn.Take(points, count))
        return 0;
    c->value = c->chartIn.newestValue;
    if (onGuiThread()) {
        QPointer<QWidget> w = c->widget;
        lock.unlock();
        if (auto *chart = static_cast<StripChart *>(w.data());
            chart && chart->append(points, count))
            chart->showNow();
        return 0;
    }
    keepChartPoints(*c, points, count, lock);
    return 0;
}
