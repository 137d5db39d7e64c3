/* PanelCallLater on Qt: a single-shot timer on the GUI thread, whose slot the event loop
 * runs between two events. */
#include "panel.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

extern "C" int PanelCallLater(int milliseconds, PanelLaterFunction function, void *data)
{
    if (function == nullptr || milliseconds < 0)
        return PANEL_ERR_BAD_ATTR;
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    /* The timer starts on the GUI thread, whichever thread asked: a timer belongs to the
     * thread that starts it, and only the GUI thread runs an event loop. */
    QMetaObject::invokeMethod(
        app,
        [app, milliseconds, function, data] {
            QTimer::singleShot(milliseconds, Qt::PreciseTimer, app,
                               [function, data] { function(data); });
        },
        Qt::QueuedConnection);
    return 0;
}
