#include "strip_chart.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int LANE_HEIGHT = 12;

// The main trace in the panel's green, step traces in grey-blue, on a dark screen: the
// look of a bench instrument, readable dimmed too.
const QColor BACKGROUND(0x10, 0x18, 0x14), GRID(0x30, 0x40, 0x38), TRACE(0x30, 0xe0, 0x60),
    STEP(0x90, 0xb0, 0xd0), TEXT(0xd0, 0xe0, 0xd8), LANE(0x1c, 0x28, 0x22);

} // namespace

StripChart::StripChart(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setTraces(QString());
}

void StripChart::setTraces(const QString &text)
{
    tracesText_ = text;
    traces_ = chart::ParseTraces(text.toStdString());
    describe();
    update();
}

void StripChart::setSpan(int seconds)
{
    if (std::clamp(seconds, chart::SPAN_MIN, chart::SPAN_MAX) == data_.Span())
        return;
    data_.SetSpan(seconds);
    update();
}

void StripChart::setPaused(bool paused)
{
    if (paused == data_.Paused())
        return;
    data_.SetPaused(paused);
    describe();
    update();
}

bool StripChart::append(const PanelChartPoint *points, int count)
{
    if (!data_.Append(points, count))
        return false;
    describe();
    // Points that would change no pixel wait for the next pixel of scroll: at 10 s across
    // some 460 pixels that is every 22 ms, a little more than a frame, and a new value
    // the eye could see is drawn at once.
    const chart::Layout l = layOut();
    if (data_.Paused() || !data_.NeedsDrawing(l.plot, traces_[0].maximum))
        return false;
    update();
    return true;
}

void StripChart::describe()
{
    const QString text = QString::fromStdString(chart::Describe(data_, traces_));
    if (text != accessibleDescription())
        setAccessibleDescription(text);
}

chart::Layout StripChart::layOut() const
{
    return chart::LayOutChart(width(), height(), int(traces_.size()), LANE_HEIGHT);
}

void StripChart::mouseMoveEvent(QMouseEvent *event)
{
    pointerX_ = int(event->position().x());
    update();
}

void StripChart::leaveEvent(QEvent *)
{
    pointerX_ = -1;
    update();
}

void StripChart::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}

void StripChart::drawBackground(const chart::Layout &l)
{
    const QString key = QStringLiteral("%1x%2 %3 %4 %5 %6")
                            .arg(width())
                            .arg(height())
                            .arg(data_.Span())
                            .arg(data_.Paused())
                            .arg(font().toString())
                            .arg(devicePixelRatioF());
    if (key == backgroundKey_ && !background_.isNull())
        return;
    backgroundKey_ = key;
    background_ = QPixmap(size() * devicePixelRatioF());
    background_.setDevicePixelRatio(devicePixelRatioF());
    QPainter p(&background_);
    p.fillRect(rect(), BACKGROUND);
    // A grid line a second (every five seconds in a long view), counted from the right.
    p.setPen(GRID);
    const int every = data_.Span() > 20 ? 5 : 1;
    for (int s = 0; s <= data_.Span(); s += every) {
        const int x = l.plot.left + l.plot.width - s * l.plot.width / data_.Span();
        p.drawLine(x, l.plot.top, x, l.plot.top + l.plot.height);
    }
    p.drawLine(l.plot.left, l.plot.top + l.plot.height / 2, l.plot.left + l.plot.width,
               l.plot.top + l.plot.height / 2);
    for (const chart::Rect &lane : l.lanes)
        p.fillRect(lane.left, lane.top, lane.width, lane.height, LANE);
    QFont small = font();
    small.setPixelSize(LANE_HEIGHT - 2);
    p.setFont(small);
    p.setPen(TEXT);
    for (size_t i = 0; i < l.lanes.size(); ++i)
        p.drawText(QRect(l.lanes[i].left + 3, l.lanes[i].top, 80, l.lanes[i].height),
                   Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(traces_[i + 1].name));
    QString corner = QStringLiteral("%1 s").arg(data_.Span());
    if (data_.Paused())
        corner += QStringLiteral("  paused");
    p.drawText(QRect(l.plot.left, l.plot.top + 2, l.plot.width - 4, LANE_HEIGHT),
               Qt::AlignRight | Qt::AlignTop, corner);
}

void StripChart::paintEvent(QPaintEvent *)
{
    const chart::Layout l = layOut();
    drawBackground(l);
    QPainter p(this);
    p.drawPixmap(0, 0, background_);
    const QColor trace = isEnabled() ? TRACE : TRACE.darker(180);
    const QColor step = isEnabled() ? STEP : STEP.darker(180);

    static std::vector<std::vector<chart::Point>> lines;
    static std::vector<QPointF> points;
    auto draw = [&](int index, const chart::Rect &r, bool steps) {
        data_.Lines(index, traces_[size_t(index)].maximum, r, steps, lines);
        for (const auto &line : lines) {
            points.clear();
            for (const chart::Point &pt : line)
                points.emplace_back(pt.x + 0.5, pt.y + 0.5);
            p.drawPolyline(points.data(), int(points.size()));
        }
    };
    // 1 px: Qt's fast line path (a 1.5 px pen took over twice the CPU a frame in
    // bench/chart_draw_bench.cpp)
    p.setPen(QPen(trace, 1));
    draw(0, l.plot, false);
    p.setPen(QPen(step, 1));
    for (size_t i = 0; i < l.lanes.size(); ++i)
        draw(int(i) + 1, chart::Inset(l.lanes[i], 2), true);
    data_.MarkDrawn(l.plot, traces_[0].maximum);

    if (pointerX_ >= 0) {
        const std::string readout = chart::Readout(data_, traces_, l.plot, pointerX_);
        if (!readout.empty()) {
            QFont small = font();
            small.setPixelSize(LANE_HEIGHT - 2);
            p.setFont(small);
            p.setPen(QPen(TEXT, 1, Qt::DotLine));
            p.drawLine(pointerX_, 0, pointerX_, height());
            p.drawText(QRect(l.plot.left + 4, l.plot.top + 2, l.plot.width - 8, LANE_HEIGHT),
                       Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(readout));
        }
    }
}
