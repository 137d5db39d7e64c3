/* What the panel shows of the link: the display refresh, a worker that paints the
 * readings and hands the chart every reply; the news from the poller that wakes it; and
 * the dimming of the data controls and the output buttons' state, set from the main
 * thread as the link comes and goes. */
#include "Quorel.h"

/* ---- The chart ---------------------------------------------------------------------- */

/* Hands every reply the poller stored since the last call to the chart, in order, with
 * its time and its open (a new open starts a new line). The refresh's own cursor follows
 * the history; a pass that fell more than the history's length behind skips what it lost. */
static void DisplayChartReplies(UnoDevice *dev, uint64_t *cursor)
{
    UnoReplyEntry *entries = frontPanel.chartEntries;
    PanelChartPoint *points = frontPanel.chartPoints;
    uint64_t lost = 0;
    int count;
    do {
        count = UnoHistoryRead(&dev->replies, cursor, entries, DISPLAY_CHART_BATCH, &lost);
        for (int i = 0; i < count; ++i) {
            PanelChartPoint &p = points[i];
            p = PanelChartPoint{};
            p.atNs = entries[i].atNs;
            p.segment = entries[i].segment;
            p.values[CHART_TRACE_ANALOG] = entries[i].analogReading;
            p.values[CHART_TRACE_KEY] = KeyBandOf(entries[i].keyReading);
            for (int input = 0; input < UNO_STATUS_INPUTS; ++input)
                p.values[CHART_TRACE_STATUS_0 + input] =
                    UnoStatusInput(entries[i].statusBits, input);
        }
        if (count > 0)
            PanelChartAppend(dev->panel, PANEL_CHART, points, count);
    } while (count == DISPLAY_CHART_BATCH);
}

/* ---- News of a reply ---------------------------------------------------------------- */

/* On the poller's thread, after each reply: a reply that changes what the refresh shows
 * starts its next pass at once, rather than at its next look a frame later. */
void DisplayNews(UnoDevice *dev)
{
    uint32_t key, analog;
    uint8_t status;
    UnoLoadReadings(dev, &key, &analog, &status);
    const int band = KeyBandOf(key);
    if (analog == frontPanel.newsAnalog && band == frontPanel.newsBand &&
        status == frontPanel.newsStatus)
        return;
    frontPanel.newsAnalog = analog;
    frontPanel.newsBand = band;
    frontPanel.newsStatus = status;
    WakePanelPass(dev->panel);
}

/* ---- The refresh ------------------------------------------------------------------------ */

/* A writer of the record that does not call UnoReadingsChanged (none in the program)
 * still shows within this time. */
enum { DISPLAY_IDLE_LOOK_MS = 100 };

/* What the analog number shows until the board's first reply: one below the readings,
 * which the panel file's number shows as a dash (its minimum's text). */
enum { DISPLAY_NOT_READ = -1 };

/* The status lights, each with its input of the status byte. */
static const struct {
    int control;
    int input;
} STATUS_LIGHTS[] = {
    {PANEL_STATUS_0, 0}, {PANEL_STATUS_1, 1}, {PANEL_STATUS_2, 2}, {PANEL_STATUS_3, 3}};

/* The key lights, each with its band, written in this order on every pass. */
static const struct {
    int control;
    KeyBand band;
} KEY_LIGHTS[] = {{PANEL_KEY_4, KEY_LEFT},
                  {PANEL_KEY_1, KEY_RIGHT},
                  {PANEL_KEY_2, KEY_UP},
                  {PANEL_KEY_3, KEY_DOWN},
                  {PANEL_KEY_5, KEY_SELECT}};

int DisplayDataFunction(void *data)
{
    UnoDevice *dev = static_cast<UnoDevice *>(data);
    uint64_t chartCursor = UnoHistoryEnd(&dev->replies);
    while (dev->quit.load() == 0) {
        const uint32_t news = UnoReadingsNews(dev);
        DisplayChartReplies(dev, &chartCursor);
        // One reply's readings for the whole pass. Until the board's first reply there
        // is no reading to show: the number shows not read, no key light is lit and the
        // status lights are grey.
        uint32_t key, analog;
        uint8_t status;
        const int replied = UnoLoadReadings(dev, &key, &analog, &status);
        SetCtrlVal(dev->panel, PANEL_ANALOG,
                   replied ? static_cast<int>(analog) : static_cast<int>(DISPLAY_NOT_READ));
        if (!replied)
            status = 0;
        for (const auto &light : STATUS_LIGHTS)
            SetCtrlAttribute(dev->panel, light.control, CTRL_ATTR_COLOR,
                             UnoStatusInput(status, light.input) ? STATUS_ON_COLOR
                                                                 : STATUS_OFF_COLOR);
        const KeyBand band = replied ? KeyBandOf(key) : KEY_NONE;
        for (const auto &light : KEY_LIGHTS)
            SetCtrlVal(dev->panel, light.control, band == light.band);
        // The pass shows whole, in one frame; here the refresh waits for that frame.
        EndPanelPass(dev->panel);
        // With nothing new in the record since the pass began (disconnected, or a board
        // that does not answer), another pass would show the same: it waits for news.
        UnoAwaitReadings(dev, news, DISPLAY_IDLE_LOOK_MS);
    }
    return 0;
}

/* ---- Dimming and the outputs ------------------------------------------------------------ */

/* The data controls, dimmed while the link is off: the readings, and everything that sends
 * to the board. The four outputs are among them: pressed with no link, an output would
 * show on while nothing was sent (and the next connect turns the outputs off anyway). */
static const int DIMMED_SET[] = {PANEL_KEY_5,    PANEL_KEY_2,    PANEL_KEY_4,    PANEL_KEY_1,
                                 PANEL_KEY_3,    PANEL_ANALOG,   PANEL_PWM,      PANEL_BOTTOM_TEXT,
                                 PANEL_TOP_TEXT, PANEL_STATUS_0, PANEL_STATUS_1, PANEL_STATUS_2,
                                 PANEL_STATUS_3, PANEL_OUTPUT_1, PANEL_OUTPUT_2, PANEL_OUTPUT_3,
                                 PANEL_OUTPUT_4};

static void DisplayDimControls(int panel, int dimmed)
{
    for (int control : DIMMED_SET)
        SetCtrlAttribute(panel, control, CTRL_ATTR_DIMMED, dimmed);
}

void EnablePanelControls(int panel)
{
    DisplayDimControls(panel, 0);
}

void DisablePanelControls(int panel)
{
    DisplayDimControls(panel, 1);
}

/* The output buttons, each with its bit of the outputs command. */
static const struct {
    int control;
    unsigned char bit;
} OUTPUT_BUTTONS[] = {{PANEL_OUTPUT_1, UNO_OUTPUT_1},
                      {PANEL_OUTPUT_2, UNO_OUTPUT_2},
                      {PANEL_OUTPUT_3, UNO_OUTPUT_3},
                      {PANEL_OUTPUT_4, UNO_OUTPUT_4}};

void ShowPanelOutputs(int panel)
{
    for (const auto &output : OUTPUT_BUTTONS)
        SetCtrlVal(panel, output.control, (device.outputBits & output.bit) != 0);
}
