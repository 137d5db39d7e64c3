// The display frame's clock on Qt and the strip chart's points: the panel core decides
// when a frame runs and what it shows; here its wake-up crosses to the GUI thread, its
// timer runs, and a chart takes points (on a worker where it can draw itself).
#include "state.h"

#include "strip_chart.h"

#include <QMetaMethod>
#include <QTimer>

namespace qtpanel {

// Starts frameWake through Qt's queue. Its start() slot is looked up by name once: a
// look-up on every call (QMetaObject::invokeMethod by name) was most of what Qt cost
// the refresh while polling.
void wakeGui()
{
    static const QMetaMethod start =
        QTimer::staticMetaObject.method(QTimer::staticMetaObject.indexOfSlot("start()"));
    start.invoke(frameWake, Qt::QueuedConnection);
}

void startFrameTimer(int ms)
{
    frameTimer->start(ms);
}

void stopFrameTimer()
{
    frameTimer->stop();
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

} // namespace qtpanel
