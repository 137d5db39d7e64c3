#include "chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace chart {

namespace {

// Far more points than a minute of replies (a 9600-baud board answers some 160 times a
// second), so that a paused view keeps what it shows; the bound holds memory at a few
// megabytes whatever comes in.
constexpr size_t POINTS_MAX = 1 << 17;

std::vector<std::string> split(const std::string &text, char at)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t to = text.find(at, from);
        parts.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos)
            return parts;
        from = to + 1;
    }
}

} // namespace

bool Inbox::take(const PanelChartPoint *points, int count)
{
    if (count == 0 || points[count - 1].atNs < newestAtNs)
        return false;
    newestAtNs = points[count - 1].atNs;
    newestValue = points[count - 1].values[0];
    return true;
}

void Inbox::hold(const PanelChartPoint *points, int count)
{
    pending.insert(pending.end(), points, points + count);
    if (pending.size() > PENDING_MAX)
        pending.erase(pending.begin(), pending.end() - PENDING_MAX);
}

std::vector<Trace> parseTraces(const std::string &text)
{
    std::vector<Trace> traces;
    for (const std::string &part : split(text, ';')) {
        const std::vector<std::string> fields = split(part, ':');
        if (fields.size() < 2 || fields[0].empty())
            continue;
        char *end = nullptr;
        const long maximum = std::strtol(fields[1].c_str(), &end, 10);
        if (end == fields[1].c_str() || *end != '\0' || maximum < 1 || maximum > 1 << 24)
            continue;
        Trace t;
        t.name = fields[0];
        t.maximum = int(maximum);
        if (fields.size() > 2)
            t.labels = split(fields[2], ',');
        traces.push_back(std::move(t));
        if (traces.size() == PANEL_CHART_TRACES)
            break;
    }
    if (traces.empty())
        traces.push_back({"Value", 1023, {}});
    return traces;
}

std::string valueText(const Trace &trace, int value)
{
    if (value >= 0 && size_t(value) < trace.labels.size() && !trace.labels[size_t(value)].empty())
        return trace.labels[size_t(value)];
    return std::to_string(value);
}

// ---- The points and the view ----------------------------------------------------------

bool Data::append(const PanelChartPoint *points, int count)
{
    bool taken = false;
    for (int i = 0; i < count; ++i) {
        if (!points_.empty() && points[i].atNs < points_.back().atNs)
            continue;
        points_.push_back(points[i]);
        taken = true;
    }
    if (taken)
        trim();
    return taken;
}

// Keeps what the longest view can show from the newest point, and what a paused view
// shows.
void Data::trim()
{
    const long long newest = points_.back().atNs;
    long long keepFrom = newest - SPAN_MAX * NS;
    if (paused_)
        keepFrom = std::min(keepFrom, pausedAt_ - SPAN_MAX * NS);
    while (points_.size() > 1 && (points_.front().atNs < keepFrom || points_.size() > POINTS_MAX))
        points_.pop_front();
}

void Data::setSpan(int seconds)
{
    span_ = std::clamp(seconds, SPAN_MIN, SPAN_MAX);
}

void Data::setPaused(bool paused)
{
    if (paused && !paused_)
        pausedAt_ = points_.empty() ? 0 : points_.back().atNs;
    paused_ = paused;
}

long long Data::rightNs() const
{
    const long long raw = paused_ ? pausedAt_ : points_.empty() ? 0 : points_.back().atNs;
    if (columns_ == 0)
        return raw;
    const double columnNs = double(span_ * NS) / columns_;
    return (long long)std::llround(std::ceil(double(raw) / columnNs) * columnNs);
}

long long Data::rightColumn() const
{
    if (columns_ == 0)
        return 0;
    return (long long)std::llround(double(rightNs()) * columns_ / double(span_ * NS));
}

void Data::gridTimes(std::vector<long long> &out) const
{
    out.clear();
    const long long every = (span_ > 20 ? 5 : 1) * NS;
    const long long right = rightNs(), left = right - span_ * NS;
    // The first multiple of `every` at or after `left` (times may be negative).
    long long t = left / every * every;
    if (t < left)
        t += every;
    for (; t <= right; t += every)
        out.push_back(t);
}

double Data::secondsAt(const Rect &r, int x) const
{
    if (r.width <= 0)
        return 0;
    return double(r.left + r.width - x) * span_ / r.width;
}

int Data::rowOf(const Rect &r, int maximum) const
{
    if (points_.empty())
        return -1;
    const double f = std::clamp(double(points_.back().values[0]) / std::max(1, maximum), 0.0, 1.0);
    return int(std::lround((r.height - 1) * (1.0 - f)));
}

bool Data::needsDrawing(const Rect &r, int maximum) const
{
    if (points_.empty() || drawnRight_ < 0 || drawnSpan_ != span_ || r.width <= 0)
        return true;
    const long long right = rightNs();
    const double pixels = double(right - drawnRight_) * r.width / double(span_ * NS);
    return std::fabs(pixels) >= 1.0 || points_.back().segment != drawnSegment_ ||
           (!paused_ && rowOf(r, maximum) != drawnRow_);
}

void Data::markDrawn(const Rect &r, int maximum)
{
    drawnRight_ = rightNs();
    drawnSpan_ = span_;
    drawnRow_ = rowOf(r, maximum);
    drawnSegment_ = points_.empty() ? 0 : points_.back().segment;
}

// ---- Geometry -------------------------------------------------------------------------

void Data::lines(int trace, int maximum, const Rect &r, bool step,
                 std::vector<std::vector<Point>> &out) const
{
    out.clear();
    if (points_.empty() || r.width <= 0 || r.height <= 0 || trace < 0 ||
        trace >= PANEL_CHART_TRACES)
        return;
    const long long right = rightNs(), left = right - span_ * NS;
    const double perNs = double(r.width) / double(span_ * NS);
    auto xOf = [&](long long at) { return r.left + double(at - left) * perNs; };
    auto yOf = [&](int v) {
        const double f = std::clamp(double(v) / std::max(1, maximum), 0.0, 1.0);
        return r.top + (r.height - 1) * (1.0 - f);
    };
    // The first point drawn is the last one before the view's left edge, so that a line
    // enters from the edge rather than starting short of it.
    auto first = std::lower_bound(points_.begin(), points_.end(), left,
                                  [](const PanelChartPoint &p, long long t) { return p.atNs < t; });
    if (first != points_.begin())
        --first;
    std::vector<Point> *line = nullptr;
    unsigned segment = 0;
    // The pixel column being gathered: its first, lowest, highest and last values
    // (screen y grows downwards).
    long column = 0;
    double firstY = 0, lo = 0, hi = 0, last = 0;
    bool open = false;
    auto add = [&](double x, double y) {
        if (line->empty() || line->back().x != x || line->back().y != y)
            line->push_back({x, y});
    };
    auto flush = [&] {
        if (!open)
            return;
        const double x = double(column);
        add(x, firstY);
        add(x, lo);
        add(x, hi);
        add(x, last);
        open = false;
    };
    for (auto it = first; it != points_.end() && it->atNs <= right; ++it) {
        const double x = std::clamp(xOf(it->atNs), double(r.left), double(r.left + r.width));
        const double y = yOf(it->values[trace]);
        if (line == nullptr || it->segment != segment) {
            if (line != nullptr && !step)
                flush();
            out.emplace_back();
            line = &out.back();
            segment = it->segment;
            if (step) {
                line->push_back({x, y});
                continue;
            }
        }
        if (step) {
            if (line->back().y != y) {
                add(x, line->back().y);
                add(x, y);
            } else if (std::next(it) == points_.end() || std::next(it)->segment != segment ||
                       std::next(it)->atNs > right) {
                add(x, y); // the segment's last point: the step runs up to it
            }
            continue;
        }
        const long col = std::lround(x);
        if (open && col == column) {
            lo = std::max(lo, y);
            hi = std::min(hi, y);
            last = y;
            continue;
        }
        flush();
        column = col;
        firstY = lo = hi = last = y;
        open = true;
    }
    if (line != nullptr && !step)
        flush();
    std::erase_if(out, [](const std::vector<Point> &l) { return l.empty(); });
}

void Data::columns(int trace, int maximum, const Rect &r, bool step, std::vector<Column> &out,
                   int first) const
{
    first = std::clamp(first, 0, std::max(0, r.width));
    out.assign(size_t(std::max(0, r.width) - first) + 1, Column{-1, -1});
    if (points_.empty() || r.width <= 0 || r.height <= 0 || trace < 0 ||
        trace >= PANEL_CHART_TRACES)
        return;
    const long long right = rightNs(), left = right - span_ * NS;
    const double perNs = double(r.width) / double(span_ * NS);
    // x from the left edge of `r`, in pixels; column c covers x in [c - 0.5, c + 0.5).
    auto xOf = [&](long long at) {
        return std::clamp(double(at - left) * perNs, 0.0, double(r.width));
    };
    auto yOf = [&](int v) {
        const double f = std::clamp(double(v) / std::max(1, maximum), 0.0, 1.0);
        return r.top + (r.height - 1) * (1.0 - f);
    };
    // x and y are never negative here: rounding is a truncation of half more (lround
    // is a library call, and this runs for every point of every trace each frame).
    auto round = [](double v) { return long(v + 0.5); };
    auto mark = [&](long column, double y0, double y1) {
        const int top = int(round(std::min(y0, y1)));
        const int bottom = int(round(std::max(y0, y1)));
        column = std::clamp(column, 0L, long(r.width));
        if (column < first)
            return;
        Column &s = out[size_t(column - first)];
        if (s.top < 0) {
            s = {top, bottom};
        } else {
            s.top = std::min(s.top, top);
            s.bottom = std::max(s.bottom, bottom);
        }
    };
    // As in Lines: from the last point before the view's left edge, or before the first
    // column wanted (a column short of it, whatever the rounding).
    const long long from = first == 0 ? left : left + (long long)((double(first) - 1.5) / perNs);
    auto it = std::lower_bound(points_.begin(), points_.end(), from,
                               [](const PanelChartPoint &p, long long t) { return p.atNs < t; });
    if (it != points_.begin())
        --it;
    const PanelChartPoint *previous = nullptr;
    double px = 0, py = 0;
    for (; it != points_.end() && it->atNs <= right; ++it) {
        const double x = xOf(it->atNs), y = yOf(it->values[trace]);
        const long c0 = round(px), c1 = round(x);
        if (previous == nullptr || it->segment != previous->segment) {
            mark(c1, y, y); // a segment's first point; alone, a dot
        } else if (y == py) {
            // Most points repeat the last value: the column of the last point has its
            // row already.
            for (long c = c0 + 1; c <= c1; ++c)
                mark(c, y, y);
        } else if (step) {
            // The value holds up to the next point, which steps to its own.
            for (long c = c0 + 1; c <= c1; ++c)
                mark(c, py, py);
            mark(c1, py, y);
        } else if (c0 == c1) {
            mark(c1, py, y);
        } else {
            // The line's part in each column it crosses.
            const double slope = (y - py) / (x - px);
            for (long c = c0; c <= c1; ++c) {
                const double xa = std::max(px, double(c) - 0.5), xb = std::min(x, double(c) + 0.5);
                mark(c, py + slope * (xa - px), py + slope * (xb - px));
            }
        }
        previous = &*it;
        px = x;
        py = y;
    }
}

const PanelChartPoint *Data::at(const Rect &r, int x) const
{
    if (points_.empty() || r.width <= 0 || x < r.left || x > r.left + r.width)
        return nullptr;
    const long long right = rightNs(), left = right - span_ * NS;
    const long long at = left + (long long)(double(x - r.left) * double(span_ * NS) / r.width);
    auto it = std::lower_bound(points_.begin(), points_.end(), at,
                               [](const PanelChartPoint &p, long long t) { return p.atNs < t; });
    const PanelChartPoint *best = nullptr;
    if (it != points_.end() && it->atNs <= right)
        best = &*it;
    if (it != points_.begin()) {
        const PanelChartPoint *before = &*std::prev(it);
        if (before->atNs >= left && (best == nullptr || at - before->atNs < best->atNs - at))
            best = before;
    }
    // Nothing under a gap wider than a tenth of a second: the pointer is not on a trace.
    if (best != nullptr && std::llabs(best->atNs - at) > NS / 10 + span_ * NS / r.width)
        return nullptr;
    return best;
}

Layout layOutChart(int width, int height, int traces, int laneHeight, int margin)
{
    margin = std::clamp(margin, 0, std::max(0, width - 10));
    width -= margin;
    Layout l;
    const int lanes = std::max(0, traces - 1);
    const int gap = 3;
    const int lanesHeight = lanes * (laneHeight + gap);
    const int plotHeight = std::max(8, height - lanesHeight - 2);
    l.plot = {margin + 1, 1, std::max(1, width - 2), plotHeight - 1};
    int y = plotHeight + gap;
    for (int i = 0; i < lanes; ++i, y += laneHeight + gap)
        l.lanes.push_back({margin + 1, y, std::max(1, width - 2), laneHeight});
    return l;
}

Rect inset(const Rect &r, int by)
{
    return {r.left, r.top + by, r.width, std::max(1, r.height - 2 * by)};
}

// ---- Words ----------------------------------------------------------------------------

namespace {

std::string valuesText(const PanelChartPoint &p, const std::vector<Trace> &traces,
                       const char *between)
{
    std::string text;
    for (size_t i = 0; i < traces.size(); ++i) {
        if (i > 0)
            text += between;
        text += traces[i].name + " " + valueText(traces[i], p.values[i]);
    }
    return text;
}

} // namespace

std::string describe(const Data &data, const std::vector<Trace> &traces)
{
    std::string text = data.empty() ? "no readings" : valuesText(data.newest(), traces, ", ");
    if (data.paused())
        text += ", paused";
    return text;
}

std::string readout(const Data &data, const std::vector<Trace> &traces, const Rect &plot, int x)
{
    const PanelChartPoint *p = data.at(plot, x);
    if (p == nullptr)
        return {};
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", -double(data.rightNs() - p->atNs) / NS);
    return std::string(seconds) + "   " + valuesText(*p, traces, "   ");
}

} // namespace chart
