// A strip chart for panels: the last seconds of a few traces, the first as a line, the
// others as thin steps below it; the points come from the panel engine.
#ifndef QUOREL_ENGINE_STRIP_CHART_H
#define QUOREL_ENGINE_STRIP_CHART_H

#include "chart.h"

#include <QImage>
#include <QWidget>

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
    int span() const { return data_.Span(); }
    void setSpan(int seconds);
    bool isPaused() const { return data_.Paused(); }
    void setPaused(bool paused);
    int traceCount() const { return int(traces_.size()); }

    // Takes points in order of arrival (GUI thread); true if the view moved, and an
    // update is on its way (a paused view stands still).
    bool append(const PanelChartPoint *points, int count);

    QSize sizeHint() const override { return {420, 200}; }
    QSize minimumSizeHint() const override { return {160, 110}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void describe();
    chart::Layout layOut() const;
    // The parts that do not scroll (ground, grid, lanes, their names), drawn once for
    // each size, span, pause and font; true if drawn anew.
    bool drawBackground(const chart::Layout &l);
    // The traces over a copy of the background, written as pixels: a frame of the chart
    // costs a copy of the ground and a few thousand pixel writes, where QPainter's lines
    // took over half a millisecond.
    void drawTraces(const chart::Layout &l, bool newGround);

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
    // The background with the traces: what a paint copies to the screen. Stale when the
    // points, the view or the look changed since it was drawn; a paint for the pointer
    // alone copies it as it is.
    QImage canvas_;
    bool canvasStale_ = true;
    std::vector<chart::Column> columns_;
    // The runs of pixels the traces took in the canvas, in device pixels: the next frame
    // puts the ground back under them alone, not under the whole chart.
    struct Run {
        int x, top, bottom, width;
    };
    std::vector<Run> written_;
    // The newest values and pause the accessible description tells, so that points with
    // the same values cost no new text.
    PanelChartPoint described_{};
    bool describedPaused_ = false, describedAny_ = false;
};

#endif
