// The strip chart's data and geometry, shared by both panel back ends: the points a
// chart keeps, which of them a view of the last N seconds shows, and the polylines that
// draw them. Plain C++: each back end paints the polylines with its own API.
#ifndef QUOREL_ENGINE_CORE_CHART_H
#define QUOREL_ENGINE_CORE_CHART_H

#include "panel.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <string>
#include <vector>

namespace chart {

// One trace, from the chart's `traces` text "Name:maximum[:label,label...]" (traces
// separated by ';'): its values run 0..maximum; labels, when given, name the values
// 0, 1, ... (a key band's names, say). The first trace is the chart's main plot; the
// others are thin step traces below it.
struct Trace {
    std::string name;
    int maximum = 1;
    std::vector<std::string> labels;
};
// At most PANEL_CHART_TRACES traces; an empty or unreadable text gives one trace 0..1023.
std::vector<Trace> parseTraces(const std::string &text);
// A value as its trace names it: its label, else the number.
std::string valueText(const Trace &trace, int value);

constexpr int SPAN_MIN = 2, SPAN_MAX = 60, SPAN_DEFAULT = 10; // seconds
constexpr long long NS = 1'000'000'000;

struct Point {
    double x, y;
};
struct Rect {
    int left, top, width, height;
};
// The rows a trace covers in one pixel column, inclusive; -1 where it does not pass.
struct Column {
    int top, bottom;
};

// The points of a chart, oldest first, and the view of them. Not thread-safe: each back
// end keeps one per chart, used by one thread at a time.
class Data {
public:
    // Appends points in order of arrival; one older than the newest kept is dropped
    // (times never go back within a chart). True if any was taken.
    bool append(const PanelChartPoint *points, int count);
    bool empty() const { return points_.empty(); }
    size_t size() const { return points_.size(); }
    const PanelChartPoint &newest() const { return points_.back(); }

    // The view: the last `span` seconds up to the newest point, or, while paused, up
    // to the newest point when the pause began.
    void setSpan(int seconds);
    int span() const { return span_; }
    void setPaused(bool paused);
    bool paused() const { return paused_; }
    long long rightNs() const;
    // With `columns` > 0 the view's end is the newest point's time rounded up to a whole
    // column of a view `columns` pixels wide, so that each frame's picture is the last
    // one moved by whole columns; 0 (the default) ends it at the newest point itself.
    void setColumns(int columns) { columns_ = std::max(0, columns); }
    // The view's end counted in such columns (0 without them).
    long long rightColumn() const;

    // The polylines of trace `trace` in `r`: one per run of points of one segment that
    // the view shows, x from the left edge (span seconds ago) to the right (the view's
    // end). Steps when `step` (a value holds until the next); else straight lines, at
    // most four corners per pixel column (first, lowest, highest, last).
    void lines(int trace, int maximum, const Rect &r, bool step,
               std::vector<std::vector<Point>> &out) const;
    // The same traces as pixel columns: for each column of `r` from its left edge to its
    // right (r.width + 1 of them), the rows a 1-pixel trace covers there, as Lines'
    // polylines would pass through it, or {-1, -1} where it does not pass. A back end
    // that writes pixels itself draws a trace with these at a few nanoseconds a pixel.
    // From `first` on, out[i] is column first + i, and only the points from there on are
    // walked: a frame that draws the newest columns alone costs what they hold.
    void columns(int trace, int maximum, const Rect &r, bool step, std::vector<Column> &out,
                 int first = 0) const;
    // The times of the grid's vertical lines in view, oldest first: every second (every
    // five in a long view), fixed to time, so that they move with the traces.
    void gridTimes(std::vector<long long> &out) const;
    // The point nearest to x in `r`'s time axis, or nullptr when none is in view.
    const PanelChartPoint *at(const Rect &r, int x) const;
    // Seconds before the view's end at x in `r` (0 at the right edge).
    double secondsAt(const Rect &r, int x) const;

    // Whether the main trace in `r` (values 0..maximum) would look otherwise than when
    // markDrawn was last called: the view has scrolled by a pixel or more, a new segment
    // began, or the newest value lies on another row. Points that change nothing on
    // screen need no drawing; the next pixel of scroll shows them.
    bool needsDrawing(const Rect &r, int maximum) const;
    void markDrawn(const Rect &r, int maximum);

private:
    void trim();
    std::deque<PanelChartPoint> points_;
    int span_ = SPAN_DEFAULT;
    bool paused_ = false;
    long long pausedAt_ = 0;
    int columns_ = 0;
    // What was last drawn: the view's end, its span, the newest point's segment and row.
    long long drawnRight_ = -1;
    int drawnSpan_ = 0, drawnRow_ = -1;
    unsigned drawnSegment_ = 0;
    int rowOf(const Rect &r, int maximum) const;
};

// The points PanelChartAppend hands a chart from any thread, kept with the chart's control
// under its back end's engine lock until the GUI thread's next frame takes them.
struct Inbox {
    // Whether PanelChartAppend's arguments make an array of points (none is one).
    static bool valid(const PanelChartPoint *points, int count)
    {
        return count >= 0 && (points != nullptr || count == 0);
    }
    // True when the chart takes the points: some are given and the last is not older than
    // the newest taken so far (the chart drops older ones); the newest is then theirs.
    bool take(const PanelChartPoint *points, int count);
    // Keeps taken points for the GUI thread. At most PENDING_MAX wait, the oldest dropped:
    // a chart shows at most a minute of points, and a board answers some 160 times a
    // second.
    void hold(const PanelChartPoint *points, int count);
    static constexpr size_t PENDING_MAX = 1 << 15;

    long long newestAtNs = LLONG_MIN;
    int newestValue = 0; // the main trace's
    std::vector<PanelChartPoint> pending;
};

// Where the parts of a chart of `traces` traces go in a w x h area: the main plot on
// top, a lane for each step trace below it.
struct Layout {
    Rect plot;
    std::vector<Rect> lanes; // lanes[i] for trace i + 1
};
// `margin` pixels on the left are kept out of the plot and the lanes (for their names).
Layout layOutChart(int width, int height, int traces, int laneHeight, int margin = 0);
// `r` less `by` pixels at its top and bottom: where a lane's step trace runs.
Rect inset(const Rect &r, int by);

// For assistive technology: the newest values, "Analog 512, Key None, ...", with
// ", paused" while paused; "no readings" before the first point.
std::string describe(const Data &data, const std::vector<Trace> &traces);
// The readout under the pointer: "-2.35 s  Analog 512  Key None ...", or "" when no
// point is in view there.
std::string readout(const Data &data, const std::vector<Trace> &traces, const Rect &plot, int x);

} // namespace chart

#endif
