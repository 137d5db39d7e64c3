// The display frame's clock on Qt: the panel core decides when a frame runs and what it
// shows; here its wake-up crosses to the GUI thread and its timer runs.
#include "state.h"

#include <QMetaMethod>
#include <QTimer>

namespace qtpanel {

namespace {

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

} // namespace

const PanelClock CLOCK_HOOKS = {wakeGui, startFrameTimer, stopFrameTimer};

} // namespace qtpanel
