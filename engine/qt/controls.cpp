// State shown on widgets: a field's value, a text, a chart's points (taken on a worker
// where the chart can draw itself), a panel's window shown and removed.
// The panel core decides what shows when; these are its hooks on Qt (GUI thread unless
// said).
#include "state.h"

#include "led.h"
#include "strip_chart.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <QWindow>

#include <vector>

namespace qtpanel {

void returnFocusBelow(QWidget *below)
{
    if (below != nullptr && below->isVisible()) {
        below->raise();
        below->activateWindow();
    }
}

namespace {

void applyValue(Kind kind, QWidget *w, int value)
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
    case Kind::Progress:
        static_cast<QProgressBar *>(w)->setValue(value);
        break;
    case Kind::Button:
    case Kind::Text:
    case Kind::Chart:
        break;
    }
}

void applyField(PanelBase &, ControlBase &base, int field, int value)
{
    QWidget *w = qtControl(base).widget.data();
    if (w == nullptr)
        return;
    if (field == VALUE)
        applyValue(base.kind, w, value);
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

void paintControl(PanelBase &, ControlBase &base)
{
    // Paint now rather than at Qt's next update request.
    if (QWidget *w = qtControl(base).widget.data())
        w->repaint();
}

// Any thread: the line edit takes the text on the GUI thread.
void showText(int handle, int id, const std::string &text)
{
    QPointer<QWidget> w;
    {
        std::lock_guard lock(engineLock);
        if (ControlBase *c = findControl(handle, id))
            w = qtControl(*c).widget;
    }
    const QString qtext = QString::fromLatin1(text.data(), qsizetype(text.size()));
    auto apply = [w, qtext] {
        if (auto *edit = qobject_cast<QLineEdit *>(w.data()))
            edit->setText(qtext);
    };
    if (onGuiThread())
        apply();
    else
        QMetaObject::invokeMethod(app, apply, Qt::QueuedConnection);
}

// The panels' windows in the order they were last shown, the newest last. GUI thread.
std::vector<QPointer<QWidget>> shownOrder;

// The window shown most recently, other than `top`, that is still on the screen.
QWidget *shownBefore(const QWidget *top)
{
    std::erase_if(shownOrder, [](const QPointer<QWidget> &w) { return w.isNull(); });
    for (auto it = shownOrder.rbegin(); it != shownOrder.rend(); ++it)
        if (*it != top && (*it)->isVisible())
            return it->data();
    return nullptr;
}

// A modal panel blocks every other window of the program (application modal) and stays
// above the panel shown before it (its transient parent), which has the keyboard again
// once the modal one goes.
void makeModal(Panel &panel)
{
    QWidget *top = panel.top.data();
    panel.below = shownBefore(top);
    if (!top->isVisible())
        top->setWindowModality(Qt::ApplicationModal);
    top->winId(); // its window exists, to be given its transient parent
    if (panel.below && top->windowHandle() != nullptr) {
        panel.below->winId();
        top->windowHandle()->setTransientParent(panel.below->windowHandle());
    }
}

// Any thread. The top-level widget's `initialFocus` names the control that has the
// keyboard first (else Qt picks the first in the tab order).
void showPanel(int handle)
{
    auto show = [handle] {
        std::shared_ptr<PanelBase> found;
        {
            std::lock_guard lock(engineLock);
            found = findPanel(handle);
        }
        auto *panel = static_cast<Panel *>(found.get());
        if (panel == nullptr || !panel->top)
            return;
        QWidget *top = panel->top.data();
        if (panel->modal)
            makeModal(*panel);
        std::erase(shownOrder, panel->top);
        shownOrder.push_back(panel->top);
        top->show();
        top->raise();
        top->activateWindow();
        const QString first = top->property("initialFocus").toString();
        if (QWidget *w = first.isEmpty() ? nullptr : top->findChild<QWidget *>(first))
            w->setFocus(Qt::OtherFocusReason);
    };
    if (onGuiThread())
        show();
    else
        QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
}

// Any thread: from another, the widgets go on the GUI thread's next turn. The panel below
// a modal one has the keyboard again.
void destroyPanel(const std::shared_ptr<PanelBase> &base)
{
    auto &panel = static_cast<Panel &>(*base);
    if (!panel.top)
        return;
    auto destroy = [top = panel.top, below = panel.below] {
        const bool wasShown = top && top->isVisible();
        delete top.data();
        if (wasShown)
            returnFocusBelow(below);
    };
    if (onGuiThread())
        destroy();
    else
        QMetaObject::invokeMethod(app, destroy, Qt::QueuedConnection);
}

// Painted at once, as the frame's other controls are.
void appendChart(PanelBase &, ControlBase &c, const PanelChartPoint *points, int count)
{
    if (auto *chart = static_cast<StripChart *>(qtControl(c).widget.data());
        chart && chart->append(points, count))
        chart->showNow();
}

bool takeChartOnWorker(ControlBase &c, const PanelChartPoint *points, int count, long long frame,
                       std::unique_lock<std::mutex> &lock)
{
    auto *chart = static_cast<StripChart *>(qtControl(c).widget.data());
    return chart != nullptr && chart->takeFromWorker(points, count, frame, lock);
}

} // namespace

const PanelShow WIDGET_HOOKS = {applyField, paintControl, appendChart, takeChartOnWorker,
                                showText,   showPanel,    destroyPanel};

} // namespace qtpanel
