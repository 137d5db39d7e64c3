// The kinds of widget a panel file may hold, and the file's controls read into the
// control table before any window is made: each one's kind, range, text and callback,
// checked.
#include "state.h"

#include <algorithm>
#include <climits>
#include <map>

namespace w32panel {

using panelfile::Node;

// The class name decides the shape, except for a QFrame: its frameShape tells a line from a
// container. Class names missing from the table give UNSUPPORTED, which is left to describePanel
// to refuse.
Shape shapeOf(const Node &n)
{
    static const std::map<std::string, Shape> SHAPES = {
        {"QWidget", Shape::CONTAINER},     {"QFrame", Shape::CONTAINER},
        {"QGroupBox", Shape::GROUP},       {"QLabel", Shape::LABEL},
        {"QPushButton", Shape::BUTTON},    {"QCheckBox", Shape::CHECKBOX},
        {"QSpinBox", Shape::SPINBOX},      {"QLineEdit", Shape::LINEEDIT},
        {"LedIndicator", Shape::LIGHT},    {"StripChart", Shape::CHART},
        {"QProgressBar", Shape::PROGRESS},
    };
    auto it = SHAPES.find(n.className);
    if (it == SHAPES.end())
        return Shape::UNSUPPORTED;
    if (it->second == Shape::CONTAINER && n.className == "QFrame") {
        const std::string frame = n.text("frameShape");
        if (frame == "QFrame::VLine" || frame == "QFrame::HLine")
            return Shape::LINE;
    }
    return it->second;
}

// A widget comes before anything inside it; then follow its layout, its children and its items,
// each by recursion. Layout nodes are walked through but not handed to f. The order matters to
// describePanel, which reports the first error it meets.
void forEachWidget(const Node &n, const std::function<void(const Node &)> &f)
{
    if (n.type == Node::WIDGET)
        f(n);
    if (n.layout)
        forEachWidget(*n.layout, f);
    for (const auto &c : n.children)
        forEachWidget(*c, f);
    for (const auto &i : n.items)
        forEachWidget(*i.node, f);
}

namespace {

// Every byte of a non-ASCII UTF-8 character is 0x80 or above and fails this test whether char is
// signed or not, so such a character is dropped whole.
bool isPrintableAscii(char ch)
{
    return ch >= 0x20 && ch <= 0x7e;
}

// Fills c from the widget's properties, by kind. On false, why holds the reason and c may be half
// filled; describePanel then drops it.
bool describeControl(const Node &w, Shape shape, Control &c, std::string &why)
{
    // An absent property gives the default and succeeds; one that is present but unreadable is an
    // error. The value is read as long long so that 2147483648 is seen to be out of range instead
    // of wrapping to a negative int.
    auto intProperty = [&w, &why](const char *name, int otherwise, int &out) {
        out = otherwise;
        const panelfile::Property *p = w.property(name);
        if (p == nullptr)
            return true;
        long long v = 0;
        if (!w.number(name, v) || v < INT_MIN || v > INT_MAX) {
            why = "property " + std::string(name) + " of " + w.name +
                  " is not a number that fits an int";
            return false;
        }
        out = int(v);
        return true;
    };
    switch (shape) {
    case Shape::LIGHT:
        c.kind = Kind::Light;
        c.value = w.flag("lit", false);
        c.color = 0x00d000;
        // A color property of another type is passed over, and the default green stays.
        if (const panelfile::Property *p = w.property("color"); p != nullptr && p->type == "color")
            c.color = p->rgb;
        c.minimum = INT_MIN;
        c.maximum = INT_MAX;
        break;
    case Shape::CHART: {
        c.kind = Kind::Chart;
        if (!intProperty("span", chart::SPAN_DEFAULT, c.span))
            return false;
        // A span that is a number but out of bounds is pulled in, not refused.
        c.span = std::clamp(c.span, chart::SPAN_MIN, chart::SPAN_MAX);
        c.paused = w.flag("paused", false);
        c.minimum = INT_MIN;
        c.maximum = INT_MAX;
        break;
    }
    case Shape::SPINBOX: {
        c.kind = Kind::Number;
        int value = 0;
        if (!intProperty("minimum", 0, c.minimum) || !intProperty("maximum", 99, c.maximum) ||
            !intProperty("value", 0, value))
            return false;
        // A range of 10..5 becomes 10..10. This has to come before the byte check and the clamp
        // below, as std::clamp needs its bounds in order.
        c.maximum = std::max(c.maximum, c.minimum); // as QSpinBox::setRange
        c.uint8 = w.text("valueType") == "uint8";
        // The corrected range is tested: 300..5 has become 300..300 by now and is refused for its
        // maximum.
        if (c.uint8 && (c.minimum < 0 || c.maximum > 255)) {
            why = "number " + w.name + " holds one byte but its range is " +
                  std::to_string(c.minimum) + ".." + std::to_string(c.maximum);
            return false;
        }
        c.value = std::clamp(value, c.minimum, c.maximum);
        c.minimumText = w.text("specialValueText");
        break;
    }
    case Shape::PROGRESS: {
        // Qt's defaults; a bar without a value starts empty, at its minimum.
        c.kind = Kind::Progress;
        int value = INT_MIN;
        if (!intProperty("minimum", 0, c.minimum) || !intProperty("maximum", 100, c.maximum) ||
            !intProperty("value", INT_MIN, value))
            return false;
        c.maximum = std::max(c.maximum, c.minimum); // as QProgressBar::setRange
        c.value = std::clamp(value, c.minimum, c.maximum);
        break;
    }
    case Shape::LINEEDIT: {
        c.kind = Kind::Text;
        // A line without maxLength gets 32767, and the limit below applies to that default as
        // well.
        if (!intProperty("maxLength", 32767, c.maxLength))
            return false;
        if (c.maxLength > PANEL_TEXT_MAX || c.maxLength < 0) {
            why = "line " + w.name + " allows " + std::to_string(c.maxLength) +
                  " characters; at most " + std::to_string(PANEL_TEXT_MAX) + " fit a text";
            return false;
        }
        std::string t;
        for (char ch : w.text("text"))
            if (isPrintableAscii(ch))
                t += ch;
        // Cut after filtering, so dropped characters use up no room: "éabcd" with a maxLength of 3
        // gives "abc". One character is one byte by now, so the cut cannot split one.
        if (t.size() > size_t(c.maxLength))
            t.resize(size_t(c.maxLength));
        c.text = t;
        break;
    }
    case Shape::BUTTON:
    case Shape::CHECKBOX: {
        // The property outranks the class: a checkable push button is a toggle, and a check box
        // with checkable set to false is a plain button. Only a toggle reads its checked state.
        const bool checkable = w.flag("checkable", shape == Shape::CHECKBOX);
        c.kind = checkable ? Kind::Toggle : Kind::Button;
        c.value = checkable && w.flag("checked", false);
        c.minimum = 0;
        c.maximum = 1;
        break;
    }
    // Reached by a widget that has a controlId but shows no control state, such as a label, a
    // group or a line, and by unsupported classes.
    default:
        why = "control " + w.name + " is a " + w.className + ", which a panel cannot hold";
        return false;
    }
    c.dimmed = !w.flag("enabled", true);
    return true;
}

} // namespace

// Stops at the first error. The code is set to PANEL_ERR_FILE at the start and changed only for a
// callback that is not found, so it means something only when the result is false. Controls read
// before an error stay in panel.controls.
bool describePanel(Panel &panel, int *code, std::string &why)
{
    *code = PANEL_ERR_FILE;
    bool ok = true;
    // The walk itself cannot be broken off; once ok is false the remaining widgets return at once,
    // which keeps the first reason in why.
    forEachWidget(*panel.file.top, [&](const Node &w) {
        if (!ok)
            return;
        const Shape shape = shapeOf(w);
        const panelfile::Property *idProperty = w.property("controlId");
        // Widgets without an id, such as labels and containers, are decoration and get no entry in
        // the table.
        if (idProperty == nullptr) {
            // A callback is raised with its control's id: a control without one could
            // never raise it.
            if (w.property("callback") != nullptr) {
                why = "control " + w.name + " names a callback but has no controlId";
                ok = false;
            } else if (shape == Shape::UNSUPPORTED) {
                why =
                    "widget " + w.name + " is a " + w.className + ", which this panel cannot draw";
                ok = false;
            }
            return;
        }
        long long id = 0;
        // Checked before the narrowing to int: 4294967297 would otherwise turn into id 1.
        if (!w.number("controlId", id) || id <= 0 || id > INT_MAX) {
            why = "control " + w.name + " has a bad controlId";
            ok = false;
            return;
        }
        // Tested here because emplace would keep the first control and silently drop the second.
        if (panel.controls.count(int(id))) {
            why = "controlId " + std::to_string(id) + " is used twice";
            ok = false;
            return;
        }
        Control c;
        c.id = int(id);
        if (!describeControl(w, shape, c, why)) {
            ok = false;
            return;
        }
        const std::string callbackName = w.text("callback");
        if (!callbackName.empty()) {
            // Looked up while loading, so a misspelt name fails the whole panel now and not when
            // the control is first used.
            c.callback = lookUpCallback(callbackName);
            if (c.callback == nullptr) {
                *code = PANEL_ERR_CALLBACK;
                why = "callback " + callbackName + " of control " + w.name +
                      " is not a function of this program";
                ok = false;
                return;
            }
        }
        // The only place a control enters the table, after all its checks have passed.
        panel.controls.emplace(c.id, std::move(c));
    });
    if (!ok)
        return false;
    // The close callback belongs to the top widget and is optional; without the property
    // panel.closeCallback is left as it was.
    const std::string closeName = panel.file.top->text("closeCallback");
    if (!closeName.empty()) {
        panel.closeCallback = lookUpCallback(closeName);
        if (panel.closeCallback == nullptr) {
            *code = PANEL_ERR_CALLBACK;
            why = "close callback " + closeName + " is not a function of this program";
            return false;
        }
    }
    return true;
}

} // namespace w32panel
