// A strip chart for panels: the last seconds of a few traces, the first as a line, the
// others as thin steps below it; the points come from the panel engine.
#ifndef QUOREL_ENGINE_STRIP_CHART_H
#define QUOREL_ENGINE_STRIP_CHART_H

#include "core/chart.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <mutex>

// Tells assistive technology the newest values through its accessible description; the
// pointer over it shows the time and values of the point beneath.
class StripChart : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString traces READ traces WRITE setTraces)
    Q_PROPERTY(int span READ span WRITE setSpan)
    Q_PROPERTY(bool paused READ isPaused WRITE setPaused)

public:
    explicit StripChart(QWidget *parent = nullptr);

    QString traces() const { return tracesText_; }
    void setTraces(const QString &text);
    int span() const { return data_.span(); }
    void setSpan(int seconds);
    bool isPaused() const { return data_.paused(); }
    void setPaused(bool paused);
    int traceCount() const { return int(traces_.size()); }
    // The points it keeps.
    size_t pointCount() const;
    // Where the main plot and each step trace's lane lie in the widget.
    chart::Layout layOut() const;

    // Takes points in order of arrival (GUI thread); true if the view moved and wants
    // showNow (a paused view stands still).
    bool append(const PanelChartPoint *points, int count);
    // Shows what append took at once. On X11 a frame that only scrolls is drawn straight
    // to the chart's own window (a copy of the last picture moved by whole columns and
    // the newest columns put beside it); anything else is a repaint through Qt.
    void showNow();
    // From a worker thread, with `engine` (the panel table's lock) held, which keeps the
    // chart alive: takes the points and, once per display frame `frame`, draws the frame
    // straight to the window on the worker itself, so that a scrolling chart costs the
    // GUI thread no wake-up. `engine` is unlocked on the way. False, with the points not
    // taken and `engine` still held, when the chart is busy on the GUI thread, its next
    // frame must go through Qt, or it drew this display frame already: the caller hands
    // the points to the GUI's frame then.
    bool takeFromWorker(const PanelChartPoint *points, int count, long long frame,
                        std::unique_lock<std::mutex> &engine);
    ~StripChart() override;

    QSize sizeHint() const override { return {420, 200}; }
    QSize minimumSizeHint() const override { return {160, 110}; }

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // The accessible description from the newest points (GUI thread, lock_ not held).
    void describe();
    // Whether the description would change. lock_ held.
    bool describeWanted() const;
    // The description after points a worker took: at once, then at most every
    // DESCRIBE_MS while the values keep changing, so that a noisy reading neither wakes
    // the GUI thread every frame nor floods assistive technology with changes.
    Q_INVOKABLE void describeLater();
    void describeAgain();
    // A frame the worker could not draw straight: through Qt.
    Q_INVOKABLE void showLater();
    // What follows draws with lock_ held.
    // The parts that do not move (ground, lanes, the names in the margin on the left),
    // drawn once for each size, span, pause and font; true if drawn anew. Right of the
    // margin every column of it is the same.
    bool drawBackground(const chart::Layout &l);
    // The grid and the traces over a copy of the background, written as pixels: a frame
    // of the chart costs a copy of the ground and a few thousand pixel writes, where
    // QPainter's lines took over half a millisecond.
    void drawTraces(const chart::Layout &l);
    // Device columns [x0, x1) of the scrolling part (ground, the grid, the traces) into
    // `to` from its column `toX` on.
    void drawColumns(const chart::Layout &l, QImage &to, int x0, int x1, int toX);
    // The layout, with the view's end rounded to its columns. lock_ held.
    chart::Layout layOutView();
    // Something other than new points changed: the next frame goes through Qt.
    void invalidate();
    // The direct path: set up on the first showNow on X11; false where it cannot run.
    bool setUpDirect();
    // A scrolling frame from the GUI thread: the widget's state checked, then drawn.
    bool scrollDirect();
    // The pixels and the requests of a scrolling frame, in layout `l`. lock_ held.
    bool drawScroll(const chart::Layout &l);
    // After a paint in layout `l`: the pixmap gets the canvas. lock_ held.
    void uploadCanvas(const chart::Layout &l);
    void dropPixmap(); // lock_ held

    // Guards what follows but tracesText_ and the description timer: all a worker's
    // frame reads or writes. The GUI thread holds it while it draws or changes any of it,
    // and never takes the panel table's lock while it does; a worker only tries it.
    mutable std::mutex lock_;

    QString tracesText_;
    std::vector<chart::Trace> traces_;
    chart::Data data_;
    int pointerX_ = -1; // -1: the pointer is not over the chart
    QImage background_;
    // What the background shows; it is drawn again when any of it changes.
    struct BackgroundKey {
        QSize size;
        int span = 0;
        bool paused = false;
        QFont font;
        qreal ratio = 0;
        bool operator==(const BackgroundKey &) const = default;
    } backgroundKey_;
    // The background with the grid and the traces: what a paint copies to the screen.
    // Stale when the points, the view or the look changed since it was drawn (or a frame
    // went to the screen without it); a paint for the pointer alone copies it as it is.
    QImage canvas_;
    bool canvasStale_ = true;
    std::vector<chart::Column> columns_;
    // Whether the pixmap of the direct path has had the canvas since it was drawn.
    bool uploaded_ = false;
    long long canvasColumn_ = -1; // the view's end the canvas shows, in columns
    std::vector<long long> grid_;

    // The X11 side of the direct path: the chart's window, a pixmap of its size that holds
    // what the window shows, and a GC without exposure events.
    struct Direct {
        bool tried = false, usable = false;
        void *connection = nullptr; // xcb_connection_t
        unsigned window = 0, pixmap = 0, gc = 0;
        int depth = 0;
        QSize pixmapSize;
        // The pixmap holds the picture of the view ending at this column; -1: it holds
        // nothing of use, the next frame goes through Qt.
        long long column = -1;
        int scrollLeft = 0; // device column where the scrolling part begins
        QImage strip;       // the newest columns, put to the pixmap
        // What a worker's frame needs of the widget, taken with the picture the pixmap
        // holds: any change of them sets `column` to -1 first.
        chart::Layout layout;
        long long frame = -1; // the display frame a worker last drew in
    } direct_;
    bool enabled_ = true; // the widget's, as the canvas shows it
    // A worker's points wait for describeLater; the timer then looks again.
    bool describeArmed_ = false;
    bool showQueued_ = false; // a showLater is on its way
    QTimer describeTimer_;
    // The newest values and pause the accessible description tells, so that points with
    // the same values cost no new text.
    PanelChartPoint described_{};
    bool describedPaused_ = false, describedAny_ = false;
};

#endif
