/* The recording on the panel: the Record button and the line beside it, which follows a
 * running recording (its row count, and a fault that stopped it) with a look every
 * RECORD_LOOK_MS. Main thread only. */
#include "Quorel.h"

/* Once a second: each new text costs the GUI thread a repaint of its line (four a second
 * cost the polling panel about a tenth of its CPU). */
enum { RECORD_LOOK_MS = 1000 };

void ShowPanelRecording(int panel)
{
    char text[PANEL_TEXT_MAX + 1];
    const int state = RecordShow(&recorder, text, sizeof text);
    SetCtrlText(panel, PANEL_RECORD_STATUS, text);
    SetCtrlVal(panel, PANEL_RECORD, state == RECORD_RUNNING);
}

// One look at a running recording; `round` names the start that asked.
static void RecordPanelLook(void *round)
{
    if (reinterpret_cast<uintptr_t>(round) != frontPanel.recordRound)
        return;
    if (recorder.state.load() != RECORD_RUNNING)
        RecordStop(&recorder); /* a fault stopped it: its thread has returned */
    ShowPanelRecording(device.panel);
    if (recorder.state.load() == RECORD_RUNNING)
        PanelCallLater(RECORD_LOOK_MS, RecordPanelLook, round);
}

void StartPanelRecording(int panel, const char *path)
{
    ++frontPanel.recordRound;
    RecordStart(&recorder, &device, path != nullptr ? path : "");
    ShowPanelRecording(panel);
    if (recorder.state.load() == RECORD_RUNNING)
        PanelCallLater(RECORD_LOOK_MS, RecordPanelLook,
                       reinterpret_cast<void *>(frontPanel.recordRound));
}

void StopPanelRecording(int panel)
{
    ++frontPanel.recordRound;
    RecordStop(&recorder);
    ShowPanelRecording(panel);
}
