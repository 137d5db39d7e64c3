// The panel's port controls (port_controls.cpp). Private to engine/qt/.
//
// A panel file makes them with dynamic properties:
//   a QLabel with `portOf` = the object name of a number control (a QSpinBox holding a
//     COM number): the label says what that port resolves to and what is there;
//   a button with `portListOf` = the same: a click opens the list of serial ports,
//     where choosing one binds it to the number and a binding can be cleared.
#ifndef QUOREL_ENGINE_QT_PORT_CONTROLS_H
#define QUOREL_ENGINE_QT_PORT_CONTROLS_H

#include <QString>
#include <QWidget>

namespace qtpanel {

// Wires the port controls inside `top` (GUI thread). Returns 0, or PANEL_ERR_FILE with
// the fault in `why` when a property names no number control or sits on the wrong kind.
int bindPortControls(QWidget &top, QString &why);

} // namespace qtpanel

#endif
