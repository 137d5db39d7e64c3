#include "strip_chart.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSysInfo>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr int LANE_HEIGHT = 12;
// The lanes' names and the span stand left of the traces, out of the part that scrolls.
constexpr int MARGIN = 50;
// What one put of pixels to the X server carries at most, well inside the core
// protocol's request size.
constexpr int PUT_BYTES = 1 << 16;
// While a worker's points keep changing the newest values, the description follows them
// this often.
constexpr int DESCRIBE_MS = 250;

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
    describeTimer_.setSingleShot(true);
    describeTimer_.setInterval(DESCRIBE_MS);
    connect(&describeTimer_, &QTimer::timeout, this, &StripChart::describeAgain);
    setTraces(QString());
}

void StripChart::setTraces(const QString &text)
{
    tracesText_ = text;
    {
        std::lock_guard lock(lock_);
        traces_ = chart::parseTraces(text.toStdString());
        describedAny_ = false;
        backgroundKey_ = {};
        canvasStale_ = true;
        direct_.column = -1;
    }
    describe();
    update();
}

void StripChart::setSpan(int seconds)
{
    {
        std::lock_guard lock(lock_);
        if (std::clamp(seconds, chart::SPAN_MIN, chart::SPAN_MAX) == data_.span())
            return;
        data_.setSpan(seconds);
        canvasStale_ = true;
        direct_.column = -1;
    }
    update();
}

void StripChart::setPaused(bool paused)
{
    {
        std::lock_guard lock(lock_);
        if (paused == data_.paused())
            return;
        data_.setPaused(paused);
        canvasStale_ = true;
        direct_.column = -1;
    }
    describe();
    update();
}

size_t StripChart::pointCount() const
{
    std::lock_guard lock(lock_);
    return data_.size();
}

bool StripChart::append(const PanelChartPoint *points, int count)
{
    bool wanted;
    {
        std::lock_guard lock(lock_);
        if (!data_.append(points, count))
            return false;
        if (!data_.paused())
            canvasStale_ = true;
        // Points that would change no pixel wait for the next pixel of scroll: at 10 s
        // across some 460 pixels that is every 22 ms, a little more than a frame, and a
        // new value the eye could see is drawn at once.
        const chart::Layout l = layOutView();
        wanted = !data_.paused() && data_.needsDrawing(l.plot, traces_[0].maximum);
    }
    describe();
    return wanted;
}

bool StripChart::takeFromWorker(const PanelChartPoint *points, int count, long long frame,
                                std::unique_lock<std::mutex> &engine)
{
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock() || !direct_.usable || direct_.column < 0 || direct_.frame == frame ||
        pointerX_ >= 0 || data_.paused())
        return false;
    // From here the chart lives while lock_ is held: the destructor takes it first, and
    // no one can find the chart in the table any more once it runs.
    engine.unlock();
    if (!data_.append(points, count))
        return true;
    canvasStale_ = true;
    // Queued by the slots' names: nothing of the worker's goes with the call.
    if (!describeArmed_ && describeWanted()) {
        describeArmed_ = true;
        QMetaObject::invokeMethod(this, "describeLater", Qt::QueuedConnection);
    }
    if (!data_.needsDrawing(direct_.layout.plot, traces_[0].maximum))
        return true;
    if (drawScroll(direct_.layout)) {
        direct_.frame = frame;
    } else if (!showQueued_) {
        direct_.column = -1;
        showQueued_ = true;
        QMetaObject::invokeMethod(this, "showLater", Qt::QueuedConnection);
    }
    return true;
}

void StripChart::showLater()
{
    {
        std::lock_guard lock(lock_);
        showQueued_ = false;
    }
    showNow();
}

bool StripChart::describeWanted() const
{
    return !describedAny_ || describedPaused_ != data_.paused() ||
           (data_.empty()
                ? described_.segment != 0
                : described_.segment != 1 ||
                      !std::equal(std::begin(described_.values), std::end(described_.values),
                                  std::begin(data_.newest().values)));
}

void StripChart::describe()
{
    QString text;
    {
        std::lock_guard lock(lock_);
        if (!describeWanted())
            return;
        describedAny_ = true;
        describedPaused_ = data_.paused();
        described_ = data_.empty() ? PanelChartPoint{} : data_.newest();
        if (!data_.empty())
            described_.segment = 1; // "there are values", beside an empty chart's 0
        text = QString::fromStdString(chart::describe(data_, traces_));
    }
    if (text != accessibleDescription())
        setAccessibleDescription(text);
}

void StripChart::describeLater()
{
    describe();
    describeTimer_.start();
}

void StripChart::describeAgain()
{
    {
        std::lock_guard lock(lock_);
        if (!describeWanted()) {
            describeArmed_ = false;
            return;
        }
    }
    describe();
    describeTimer_.start();
}

chart::Layout StripChart::layOut() const
{
    return chart::layOutChart(width(), height(), int(traces_.size()), LANE_HEIGHT, MARGIN);
}

chart::Layout StripChart::layOutView()
{
    const chart::Layout l = layOut();
    data_.setColumns(std::max(1, int(std::lround(l.plot.width * devicePixelRatioF()))));
    return l;
}

void StripChart::invalidate()
{
    {
        std::lock_guard lock(lock_);
        direct_.column = -1;
    }
    update();
}

bool StripChart::eventFilter(QObject *watched, QEvent *event)
{
    // Frames drawn straight to the window leave Qt's copy of it behind: an expose must
    // paint the chart anew, not put that copy back.
    if (event->type() == QEvent::Expose && watched == windowHandle())
        update();
    return QWidget::eventFilter(watched, event);
}

bool StripChart::event(QEvent *event)
{
    // The window the direct path draws to is about to go, or has gone: set up again.
    if (event->type() == QEvent::WinIdChange || event->type() == QEvent::ParentAboutToChange) {
        std::lock_guard lock(lock_);
        dropPixmap();
        direct_ = {};
    }
    return QWidget::event(event);
}

void StripChart::mouseMoveEvent(QMouseEvent *event)
{
    {
        std::lock_guard lock(lock_);
        pointerX_ = int(event->position().x());
        direct_.column = -1;
    }
    update();
}

void StripChart::leaveEvent(QEvent *)
{
    {
        std::lock_guard lock(lock_);
        pointerX_ = -1;
        direct_.column = -1;
    }
    update();
}

void StripChart::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::FontChange) {
        {
            std::lock_guard lock(lock_);
            canvasStale_ = true;
            direct_.column = -1;
        }
        update();
    }
    QWidget::changeEvent(event);
}

void StripChart::resizeEvent(QResizeEvent *event)
{
    invalidate();
    QWidget::resizeEvent(event);
}

void StripChart::hideEvent(QHideEvent *event)
{
    invalidate();
    QWidget::hideEvent(event);
}

bool StripChart::drawBackground(const chart::Layout &l)
{
    const BackgroundKey key{size(), data_.span(), data_.paused(), font(), devicePixelRatioF()};
    if (key == backgroundKey_ && !background_.isNull())
        return false;
    backgroundKey_ = key;
    background_ = QImage(size() * devicePixelRatioF(), QImage::Format_RGB32);
    background_.setDevicePixelRatio(devicePixelRatioF());
    QPainter p(&background_);
    p.fillRect(rect(), BACKGROUND);
    // To the right edge, so that every column right of the margin is the same.
    p.setPen(GRID);
    p.drawLine(l.plot.left, l.plot.top + l.plot.height / 2, width(),
               l.plot.top + l.plot.height / 2);
    for (const chart::Rect &lane : l.lanes)
        p.fillRect(lane.left, lane.top, width() - lane.left, lane.height, LANE);
    QFont small = font();
    small.setPixelSize(LANE_HEIGHT - 2);
    p.setFont(small);
    p.setPen(TEXT);
    const int name = std::max(1, l.plot.left - 4);
    for (size_t i = 0; i < l.lanes.size(); ++i)
        p.drawText(QRect(2, l.lanes[i].top, name, l.lanes[i].height),
                   Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(traces_[i + 1].name));
    p.drawText(QRect(2, l.plot.top + 2, name, LANE_HEIGHT), Qt::AlignLeft | Qt::AlignTop,
               QStringLiteral("%1 s").arg(data_.span()));
    if (data_.paused())
        p.drawText(QRect(2, l.plot.top + 2 + LANE_HEIGHT, name, LANE_HEIGHT),
                   Qt::AlignLeft | Qt::AlignTop, QStringLiteral("paused"));
    return true;
}

void StripChart::drawColumns(const chart::Layout &l, QImage &to, int x0, int x1, int toX)
{
    const int h = std::min(to.height(), background_.height());
    x1 = std::min({x1, background_.width(), x0 + to.width() - toX});
    if (x0 >= x1)
        return;
    uchar *bits = to.bits();
    const qsizetype stride = to.bytesPerLine();
    for (int y = 0; y < h; ++y)
        std::memcpy(bits + y * stride + toX * 4, background_.constScanLine(y) + x0 * 4,
                    size_t(x1 - x0) * 4);
    auto fill = [&](int xa, int xb, int ya, int yb, QRgb colour) {
        xa = std::max(xa, x0);
        xb = std::min(xb, x1);
        ya = std::max(ya, 0);
        yb = std::min(yb, h);
        for (int y = ya; y < yb; ++y) {
            auto *row = reinterpret_cast<QRgb *>(bits + y * stride) + (toX - x0);
            for (int x = xa; x < xb; ++x)
                row[x] = colour;
        }
    };

    // In device pixels, each pixel of the traces `thick` device pixels square (a screen's
    // pixel ratio of 2 draws them two pixels wide, as a 1-pixel pen would).
    const qreal ratio = background_.devicePixelRatio();
    const int thick = std::max(1, int(std::lround(ratio)));
    auto device = [&](const chart::Rect &r) {
        return chart::Rect{int(std::lround(r.left * ratio)), int(std::lround(r.top * ratio)),
                           std::max(1, int(std::lround(r.width * ratio)) - (thick - 1)),
                           std::max(1, int(std::lround(r.height * ratio)) - (thick - 1))};
    };
    // The grid: a line a second (five in a long view), on the traces' time axis.
    const chart::Rect plot = device(l.plot);
    const long long right = data_.rightNs(), left = right - data_.span() * chart::NS;
    const double perNs = double(plot.width) / double(data_.span() * chart::NS);
    data_.gridTimes(grid_);
    for (long long at : grid_) {
        const int x = plot.left + int(double(at - left) * perNs + 0.5);
        fill(x, x + thick, plot.top, plot.top + plot.height + thick, GRID.rgb());
    }
    auto draw = [&](int index, const chart::Rect &r, bool steps, QRgb colour) {
        const chart::Rect d = device(r);
        const int first = std::max(0, x0 - (thick - 1) - d.left);
        data_.columns(index, traces_[size_t(index)].maximum, d, steps, columns_, first);
        for (size_t c = 0; c < columns_.size(); ++c) {
            const chart::Column &s = columns_[c];
            if (s.top < 0)
                continue;
            const int x = d.left + first + int(c);
            fill(x, x + thick, s.top, s.bottom + thick, colour);
        }
    };
    const QColor trace = enabled_ ? TRACE : TRACE.darker(180);
    const QColor step = enabled_ ? STEP : STEP.darker(180);
    draw(0, l.plot, false, trace.rgb());
    for (size_t i = 0; i < l.lanes.size(); ++i)
        draw(int(i) + 1, chart::inset(l.lanes[i], 2), true, step.rgb());
}

void StripChart::drawTraces(const chart::Layout &l)
{
    if (canvas_.size() != background_.size())
        canvas_ = QImage(background_.size(), QImage::Format_RGB32);
    canvas_.setDevicePixelRatio(background_.devicePixelRatio());
    std::memcpy(canvas_.bits(), background_.constBits(), size_t(background_.sizeInBytes()));
    const int from = int(std::lround(l.plot.left * background_.devicePixelRatio()));
    drawColumns(l, canvas_, from, canvas_.width(), from);
    data_.markDrawn(l.plot, traces_[0].maximum);
    canvasStale_ = false;
    canvasColumn_ = data_.rightColumn();
    uploaded_ = false;
}

void StripChart::paintEvent(QPaintEvent *)
{
    std::lock_guard lock(lock_);
    enabled_ = isEnabled();
    const chart::Layout l = layOutView();
    const bool newGround = drawBackground(l);
    if (newGround || canvasStale_)
        drawTraces(l);
    QPainter p(this);
    p.drawImage(0, 0, canvas_);
    if (pointerX_ < 0)
        uploadCanvas(l);

    if (pointerX_ >= 0) {
        const std::string readout = chart::readout(data_, traces_, l.plot, pointerX_);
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

// ---- Frames straight to the X server ----------------------------------------------------

namespace {

xcb_connection_t *connectionOf(void *c)
{
    return static_cast<xcb_connection_t *>(c);
}

// Puts `image` (32 bits a pixel, as the X server's format of the drawable's depth is
// checked to be) at x, y of `drawable`, in requests of at most PUT_BYTES.
void putImage(xcb_connection_t *c, xcb_drawable_t drawable, xcb_gcontext_t gc, int depth,
              const QImage &image, int x, int y)
{
    const int stride = int(image.bytesPerLine());
    const int rows = std::max(1, PUT_BYTES / std::max(1, stride));
    for (int top = 0; top < image.height(); top += rows) {
        const int n = std::min(rows, image.height() - top);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc, uint16_t(image.width()),
                      uint16_t(n), int16_t(x), int16_t(y + top), 0, uint8_t(depth),
                      uint32_t(n * stride), image.constScanLine(top));
    }
}

} // namespace

bool StripChart::setUpDirect()
{
    // Asked of Qt first, without lock_: making the native window sends this widget events.
    xcb_connection_t *c = nullptr;
    xcb_window_t window = 0;
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        c = x11 != nullptr ? x11->connection() : nullptr;
    }
    if (c != nullptr) {
        // The chart's own X window; its siblings' and ancestors' stay as they are.
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        setAttribute(Qt::WA_NativeWindow);
        window = xcb_window_t(winId());
        if (QWindow *handle = windowHandle())
            handle->installEventFilter(this);
    }
    std::lock_guard lock(lock_);
    direct_.tried = true;
    if (window == 0)
        return false;
    // Once: the window's depth, and that the server keeps it as 32-bit pixels in this
    // machine's byte order, as the canvas holds them.
    xcb_get_geometry_reply_t *geometry =
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (geometry == nullptr)
        return false;
    const int depth = geometry->depth;
    std::free(geometry);
    const xcb_setup_t *setup = xcb_get_setup(c);
    if ((depth != 24 && depth != 32) || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        return false;
    bool format = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
        if (it.data->depth == depth)
            format = it.data->bits_per_pixel == 32 && it.data->scanline_pad <= 32;
    if (!format)
        return false;
    direct_.connection = c;
    direct_.window = window;
    direct_.depth = depth;
    direct_.usable = true;
    return true;
}

void StripChart::dropPixmap()
{
    if (direct_.pixmap != 0 && qGuiApp != nullptr) {
        xcb_connection_t *c = connectionOf(direct_.connection);
        xcb_free_gc(c, direct_.gc);
        xcb_free_pixmap(c, direct_.pixmap);
    }
    direct_.pixmap = direct_.gc = 0;
    direct_.pixmapSize = {};
    direct_.column = -1;
}

StripChart::~StripChart()
{
    // A worker drawing a frame holds lock_: it ends first, and none comes after.
    std::lock_guard lock(lock_);
    dropPixmap();
    direct_.usable = false;
}

// After a paint through Qt: the pixmap gets the canvas, so that the next frame scrolls
// from what is on screen, and a worker's frames may start from it. lock_ held.
void StripChart::uploadCanvas(const chart::Layout &l)
{
    if (!direct_.usable || uploaded_ || devicePixelRatioF() != 1.0 || canvas_.isNull() ||
        xcb_window_t(internalWinId()) != direct_.window)
        return;
    xcb_connection_t *c = connectionOf(direct_.connection);
    if (direct_.pixmapSize != canvas_.size()) {
        dropPixmap();
        direct_.pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, uint8_t(direct_.depth), direct_.pixmap, direct_.window,
                          uint16_t(canvas_.width()), uint16_t(canvas_.height()));
        direct_.gc = xcb_generate_id(c);
        const uint32_t noExposures = 0;
        xcb_create_gc(c, direct_.gc, direct_.pixmap, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
        direct_.pixmapSize = canvas_.size();
    }
    putImage(c, direct_.pixmap, direct_.gc, direct_.depth, canvas_, 0, 0);
    uploaded_ = true;
    direct_.column = canvasColumn_;
    direct_.scrollLeft = l.plot.left;
    direct_.layout = l;
}

bool StripChart::scrollDirect()
{
    std::lock_guard lock(lock_);
    if (direct_.usable && xcb_window_t(internalWinId()) != direct_.window) {
        // Qt made the chart a new window (a new parent, say): set up again at the next
        // frame.
        dropPixmap();
        direct_ = {};
        return false;
    }
    if (!direct_.usable || direct_.column < 0 || pointerX_ >= 0 || data_.paused() || !isVisible() ||
        devicePixelRatioF() != 1.0 || direct_.pixmapSize != size() ||
        background_.size() != size() || backgroundKey_.font != font())
        return false;
    return drawScroll(layOutView());
}

// A frame whose picture is the last one moved left by whole columns with the newest
// columns beside it: the pixmap copied onto itself, those columns put, the pixmap copied
// to the window, one write to the server and no wait for it.
bool StripChart::drawScroll(const chart::Layout &l)
{
    const long long moved = data_.rightColumn() - direct_.column;
    const int w = direct_.pixmapSize.width(), h = direct_.pixmapSize.height();
    const int from = direct_.scrollLeft;
    if (from != l.plot.left || moved < 0 || moved > (w - from) / 2)
        return false;
    const int n = int(moved);
    // The column that held the newest point may have gained points since, and the line
    // from it to the next runs through the one after.
    const int x0 = std::max(from, w - 2 - n);
    if (direct_.strip.size() != QSize(w - x0, h))
        direct_.strip = QImage(w - x0, h, QImage::Format_RGB32);
    drawColumns(l, direct_.strip, x0, w, 0);
    xcb_connection_t *c = connectionOf(direct_.connection);
    if (n > 0 && w - from - n > 0)
        xcb_copy_area(c, direct_.pixmap, direct_.pixmap, direct_.gc, int16_t(from + n), 0,
                      int16_t(from), 0, uint16_t(w - from - n), uint16_t(h));
    putImage(c, direct_.pixmap, direct_.gc, direct_.depth, direct_.strip, x0, 0);
    xcb_copy_area(c, direct_.pixmap, direct_.window, direct_.gc, int16_t(from), 0, int16_t(from), 0,
                  uint16_t(w - from), uint16_t(h));
    xcb_flush(c);
    direct_.column = data_.rightColumn();
    data_.markDrawn(l.plot, traces_[0].maximum);
    // The canvas no longer shows what the window does: a paint draws it again.
    canvasStale_ = true;
    return true;
}

void StripChart::showNow()
{
    bool tried;
    {
        std::lock_guard lock(lock_);
        tried = direct_.tried;
    }
    if (!tried)
        setUpDirect();
    if (!scrollDirect())
        repaint();
}
