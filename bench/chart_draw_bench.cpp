// The strip chart's drawing, two ways, on an X display: the panel's own StripChart
// (QPainter) and a QtCharts chart view showing the same traces; and the floor under
// both, an opaque widget of the chart's size that draws nothing, repainted as often
// (what Qt's repaint and the flush to the X server cost alone). Each is fed as the panel
// feeds its chart: 160 points a second (a 9600-baud board's replies), handed over once a
// display frame (60 Hz) and drawn at once, with a 10 s view that scrolls with every
// frame. The view starts full (10 s of points), so every frame draws a whole chart.
//
//   chart_draw_<way>_cpu_ms   the process's CPU time per frame (user + system), over
//                             --seconds of frames after one second of warm-up
//   chart_draw_<way>_frames   the frames drawn in that time (60 a second if it keeps up)
//   chart_draw_floor_cpu_ms   the same for the widget that draws nothing
//   chart_draw_direct_cpu_ms  StripChart shown as the panel shows it (showNow: on X11
//                             a scrolling frame straight to its window); "qpainter" is
//                             a Qt repaint of it every frame
//   chart_draw_idle_cpu_ms    the frame timer alone, drawing nothing
//
// Usage: quorel-bench-chart [--seconds N]   (needs DISPLAY; 5 s each by default)
#include "strip_chart.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#ifdef QUOREL_BENCH_QTCHARTS
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 160;    // points a second
constexpr int SPAN_S = 10;   // seconds in view
constexpr int FRAME_MS = 16; // about 60 Hz
constexpr int CHART_WIDTH = 460, CHART_HEIGHT = 200;
constexpr long long NS_PER_S = 1'000'000'000;

// The board's replies: the potentiometer turning, a key pressed now and then, status bits.
PanelChartPoint pointAt(long long n)
{
    PanelChartPoint p{};
    p.atNs = n * NS_PER_S / RATE;
    p.segment = 1;
    p.values[0] = int(512 + 400 * std::sin(double(n) / RATE * 1.3));
    p.values[1] = int((n / RATE) % 6);
    for (int b = 0; b < 4; ++b)
        p.values[2 + b] = int((n / (RATE / (b + 1))) & 1);
    return p;
}

double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Runs `frame(n)` (n: the points up to now) once a frame for warm-up + seconds, and
// prints the CPU per frame of the measured part.
void measure(const char *way, int seconds, const std::function<void(long long)> &frame)
{
    QElapsedTimer clock;
    clock.start();
    const long long start = static_cast<long long>(SPAN_S) * RATE; // the view starts full
    int frames = 0;
    double cpu0 = 0;
    bool measuring = false;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const long long ms = clock.elapsed();
        if (!measuring && ms >= 1000) {
            measuring = true;
            cpu0 = cpuMs();
            frames = 0;
        }
        frame(start + ms * RATE / 1000);
        ++frames;
        if (ms >= 1000 + seconds * 1000LL)
            QApplication::quit();
    });
    timer.start(FRAME_MS);
    QApplication::exec();
    const double cpu = cpuMs() - cpu0;
    std::printf("chart_draw_%s_cpu_ms %.3f ms\n", way, cpu / std::max(1, frames));
    std::printf("chart_draw_%s_frames %d frames\n", way, frames);
    std::fflush(stdout);
}

// The panel's StripChart, fed as the panel feeds it. `showNow`: shown as the program
// shows it, where on X11 a frame that only scrolls goes straight to the chart's window
// (the first frame, and any other, through a Qt repaint); else repainted through Qt.
void chartWay(const char *way, int seconds, bool showNow)
{
    StripChart chart;
    chart.setTraces(QStringLiteral("Analog:1023;Key:5:None,Right,Up,Down,Left,Select;"
                                   "Status 0:1;Status 1:1;Status 2:1;Status 3:1"));
    chart.resize(CHART_WIDTH, CHART_HEIGHT);
    chart.show();
    long long sent = 0;
    std::vector<PanelChartPoint> batch;
    measure(way, seconds, [&](long long upTo) {
        batch.clear();
        for (; sent < upTo; ++sent)
            batch.push_back(pointAt(sent));
        if (!chart.append(batch.data(), int(batch.size())))
            return;
        if (showNow)
            chart.showNow();
        else
            chart.repaint();
    });
}

// A widget that paints nothing over its whole area, so that Qt neither fills its
// background nor repaints what lies behind it: each repaint is Qt's work alone.
class Blank : public QWidget {
public:
    Blank() { setAttribute(Qt::WA_OpaquePaintEvent); }

protected:
    void paintEvent(QPaintEvent *) override {}
};

// The timer alone, drawing nothing: what a wake-up of the GUI thread a frame costs.
void idleWay(int seconds)
{
    measure("idle", seconds, [](long long) {});
}

void floorWay(int seconds)
{
    Blank blank;
    blank.resize(CHART_WIDTH, CHART_HEIGHT);
    blank.show();
    measure("floor", seconds, [&](long long) { blank.repaint(); });
}

#ifdef QUOREL_BENCH_QTCHARTS
// The same picture in QtCharts: the analog line over 0..1023, the five step traces as
// lines in bands below it (QtCharts has no step series: each step is two points).
void qtChartsWay(int seconds)
{
    auto *chart = new QChart;
    chart->legend()->hide();
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->setBackgroundRoundness(0);
    auto *x = new QValueAxis, *y = new QValueAxis;
    y->setRange(-6 * 300, 1023);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    QLineSeries *series[6];
    for (int i = 0; i < 6; ++i) {
        series[i] = new QLineSeries;
        chart->addSeries(series[i]);
        series[i]->attachAxis(x);
        series[i]->attachAxis(y);
    }
    QChartView view(chart);
    view.resize(CHART_WIDTH, CHART_HEIGHT);
    view.show();
    const int maxima[6] = {1023, 5, 1, 1, 1, 1};
    auto yOf = [&](int trace, int v) {
        return trace == 0 ? double(v) : -trace * 300.0 + 250.0 * v / maxima[trace];
    };
    long long sent = 0;
    int last[6] = {-1, -1, -1, -1, -1, -1};
    measure("qtcharts", seconds, [&](long long upTo) {
        for (; sent < upTo; ++sent) {
            const PanelChartPoint p = pointAt(sent);
            const double t = double(p.atNs) / NS_PER_S;
            series[0]->append(t, yOf(0, p.values[0]));
            for (int i = 1; i < 6; ++i) {
                if (p.values[i] != last[i] && last[i] >= 0)
                    series[i]->append(t, yOf(i, last[i]));
                series[i]->append(t, yOf(i, p.values[i]));
                last[i] = p.values[i];
            }
        }
        const double now = double(upTo) / RATE;
        for (QLineSeries *s : series) {
            int old = 0;
            while (old < s->count() - 1 && s->at(old + 1).x() < now - SPAN_S)
                ++old;
            if (old > 0)
                s->removePoints(0, old);
        }
        x->setRange(now - SPAN_S, now);
        view.repaint();
    });
}
#endif

} // namespace

int main(int argc, char **argv)
{
    int seconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: quorel-bench-chart [--seconds N]\n");
            return 2;
        }
    }
    if (seconds < 1 || seconds > 600) {
        std::fprintf(stderr, "quorel-bench-chart: --seconds takes 1..600\n");
        return 2;
    }
    QApplication app(argc, argv);
    idleWay(seconds);
    floorWay(seconds);
    chartWay("qpainter", seconds, false);
    chartWay("direct", seconds, true);
#ifdef QUOREL_BENCH_QTCHARTS
    qtChartsWay(seconds);
#else
    std::printf("chart_draw_qtcharts_cpu_ms nan ms\n");
    std::fprintf(stderr, "quorel-bench-chart: built without QtCharts (qt6-charts-dev)\n");
#endif
    return 0;
}
