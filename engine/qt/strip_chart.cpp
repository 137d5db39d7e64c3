#include "strip_chart.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cstring>
#include <iterator>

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
    describedAny_ = false;
    describe();
    backgroundKey_ = {};
    canvasStale_ = true;
    update();
}

void StripChart::setSpan(int seconds)
{
    if (std::clamp(seconds, chart::SPAN_MIN, chart::SPAN_MAX) == data_.Span())
        return;
    data_.SetSpan(seconds);
    canvasStale_ = true;
    update();
}

void StripChart::setPaused(bool paused)
{
    if (paused == data_.Paused())
        return;
    data_.SetPaused(paused);
    describe();
    canvasStale_ = true;
    update();
}

bool StripChart::append(const PanelChartPoint *points, int count)
{
    if (!data_.Append(points, count))
        return false;
    describe();
    if (!data_.Paused())
        canvasStale_ = true;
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
    if (describedAny_ && describedPaused_ == data_.Paused() &&
        (data_.Empty() ? described_.segment == 0
                       : described_.segment == 1 &&
                             std::equal(std::begin(described_.values), std::end(described_.values),
                                        std::begin(data_.Newest().values))))
        return;
    describedAny_ = true;
    describedPaused_ = data_.Paused();
    described_ = data_.Empty() ? PanelChartPoint{} : data_.Newest();
    if (!data_.Empty())
        described_.segment = 1; // "there are values", beside an empty chart's 0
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
    if (event->type() == QEvent::EnabledChange) {
        canvasStale_ = true;
        update();
    }
    QWidget::changeEvent(event);
}

bool StripChart::drawBackground(const chart::Layout &l)
{
    const BackgroundKey key{size(), data_.Span(), data_.Paused(), font(), devicePixelRatioF()};
    if (key == backgroundKey_ && !background_.isNull())
        return false;
    backgroundKey_ = key;
    background_ = QImage(size() * devicePixelRatioF(), QImage::Format_RGB32);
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
    return true;
}

void StripChart::drawTraces(const chart::Layout &l, bool newGround)
{
    if (canvas_.size() != background_.size()) {
        canvas_ = QImage(background_.size(), QImage::Format_RGB32);
        newGround = true;
    }
    canvas_.setDevicePixelRatio(background_.devicePixelRatio());
    uchar *bits = canvas_.bits();
    const uchar *ground = background_.constBits();
    const qsizetype stride = canvas_.bytesPerLine();
    const int w = canvas_.width(), h = canvas_.height();
    if (newGround) {
        std::memcpy(bits, ground, size_t(background_.sizeInBytes()));
    } else {
        for (const Run &run : written_)
            for (int y = run.top; y < run.bottom; ++y) {
                auto *row = reinterpret_cast<QRgb *>(bits + y * stride);
                const auto *from = reinterpret_cast<const QRgb *>(ground + y * stride);
                for (int x = run.x; x < run.x + run.width; ++x)
                    row[x] = from[x];
            }
    }
    written_.clear();

    // The traces in device pixels, each pixel of them `thick` device pixels square (a
    // screen's pixel ratio of 2 draws them two pixels wide, as a 1-pixel pen would).
    const qreal ratio = background_.devicePixelRatio();
    const int thick = std::max(1, int(std::lround(ratio)));
    auto device = [&](const chart::Rect &r) {
        return chart::Rect{int(std::lround(r.left * ratio)), int(std::lround(r.top * ratio)),
                           std::max(1, int(std::lround(r.width * ratio)) - (thick - 1)),
                           std::max(1, int(std::lround(r.height * ratio)) - (thick - 1))};
    };
    auto draw = [&](int index, const chart::Rect &r, bool steps, QRgb colour) {
        const chart::Rect d = device(r);
        data_.Columns(index, traces_[size_t(index)].maximum, d, steps, columns_);
        for (size_t c = 0; c < columns_.size(); ++c) {
            const chart::Column &s = columns_[c];
            if (s.top < 0)
                continue;
            const int x0 = d.left + int(c), x1 = std::min(w, x0 + thick);
            const int y0 = std::max(0, s.top), y1 = std::min(h, s.bottom + thick);
            if (x0 < 0 || x0 >= x1 || y0 >= y1)
                continue;
            written_.push_back({x0, y0, y1, x1 - x0});
            for (int y = y0; y < y1; ++y) {
                auto *row = reinterpret_cast<QRgb *>(bits + y * stride);
                for (int x = x0; x < x1; ++x)
                    row[x] = colour;
            }
        }
    };
    const QColor trace = isEnabled() ? TRACE : TRACE.darker(180);
    const QColor step = isEnabled() ? STEP : STEP.darker(180);
    draw(0, l.plot, false, trace.rgb());
    for (size_t i = 0; i < l.lanes.size(); ++i)
        draw(int(i) + 1, chart::Inset(l.lanes[i], 2), true, step.rgb());
    data_.MarkDrawn(l.plot, traces_[0].maximum);
    canvasStale_ = false;
}

void StripChart::paintEvent(QPaintEvent *)
{
    const chart::Layout l = layOut();
    const bool newGround = drawBackground(l);
    if (newGround || canvasStale_)
        drawTraces(l, newGround);
    QPainter p(this);
    p.drawImage(0, 0, canvas_);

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
