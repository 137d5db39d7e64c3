// A control's state as both panel back ends keep it: what kind of control it is, its
// range, and the newest value of each of its fields, whoever wrote it. Each back end's
// control record is one of these with its widget or window beside it; the rules for a
// write (which fields a kind has, what a value becomes) are here, once.
#ifndef QUOREL_ENGINE_CORE_CONTROL_STATE_H
#define QUOREL_ENGINE_CORE_CONTROL_STATE_H

#include "chart.h"
#include "panel.h"

#include <climits>
#include <string>

namespace controlstate {

enum class Kind { Toggle, Button, Number, Text, Light, Chart, Progress };
// SPAN and PAUSED: a chart's view.
enum Field { VALUE, DIMMED, COLOR, SPAN, PAUSED, FIELD_COUNT };

struct State {
    int id = 0;
    Kind kind = Kind::Button;
    bool uint8 = false; // a number whose value is one unsigned byte
    int minimum = INT_MIN, maximum = INT_MAX;
    int maxLength = 0; // text only
    // A number's text at its minimum instead of the number (UTF-8; a spin box's
    // specialValueText): so a panel can show a value that is no reading as a dash.
    // Empty: the number.
    std::string minimumText;
    PanelCallback callback = nullptr;

    // The newest state, whoever wrote it; guarded by the back end's engine lock.
    int value = 0;
    bool dimmed = false;
    unsigned color = 0;
    std::string text;
    int span = 0; // a chart's
    bool paused = false;
    // A chart's points not yet handed to its widget; the next frame takes them.
    chart::Inbox chartIn;
};

// How far a progress bar with this value and range is, in whole per cent (rounded down,
// as the bar's own text shows it; 0 for an empty range), for assistive technology.
int progressPercent(int value, int minimum, int maximum);

// 0 when the control has the field and `value` is one it takes, else PANEL_ERR_BAD_ATTR.
int checkField(const State &c, int field, int value);
// What a write of `value` stores, as fieldValue gives it back.
int normalizedValue(const State &c, int field, int value);
// Makes `value` the field's newest state.
void storeField(State &c, int field, int value);
// What the field holds, as a frame shows it and the widget takes it.
int fieldValue(const State &c, int field);
// The value in the control's own type, for GetCtrlVal: a byte for a button, a toggle
// and a one-byte number, an int for the others, the text with its terminating zero.
void copyValue(const State &c, void *value);

} // namespace controlstate

#endif
