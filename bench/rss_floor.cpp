// The floor under the panel's memory: a bare Qt Widgets window with the kinds of controls
// the panel shows, built in code, with nothing of the program in it (no panel file, no
// loader, no engine, no board). Group boxes with labels, push buttons and checkable
// buttons (the panel's green-when-on style sheet on them), spin boxes, a read-only number
// in a large bold font, line edits, separator lines, and two custom-painted widgets
// standing in for the lights and the strip chart, the chart as large as the panel's. A
// timer changes what they show once a display frame, as the panel's refresh does while
// it polls a board: the lights, the number, and a trace scrolling across the chart.
//
// bench/run.py starts it under the same Xvfb as the real program and reads its VmHWM the
// same way (rss_floor_mb). It prints nothing and runs until it is ended.
//
// Usage: quorel-bench-rss-floor   (needs DISPLAY)
#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr int FRAME_MS = 16; // about 60 Hz
const char *const CHECKED_STYLE = "QPushButton:checked { background-color: #8fd88f; border: 1px "
                                  "solid #3a7a3a; border-radius: 3px; padding: 4px 12px; }";

// A round light: a shaded disc, lit or not.
class Light : public QWidget {
public:
    explicit Light(QColor face, QWidget *parent = nullptr) : QWidget(parent), face_(face)
    {
        setFixedSize(30, 30);
    }
    void setLit(bool lit)
    {
        if (lit != lit_) {
            lit_ = lit;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor face = lit_ ? face_ : face_.darker(300);
        QRadialGradient g(rect().center() - QPoint(4, 4), width() / 2.0);
        g.setColorAt(0, face.lighter(150));
        g.setColorAt(1, face);
        p.setBrush(g);
        p.setPen(QPen(Qt::black, 1));
        p.drawEllipse(rect().adjusted(2, 2, -2, -2));
    }

private:
    QColor face_;
    bool lit_ = false;
};

// A chart: a dark grid and one trace that scrolls a column a frame.
class Chart : public QWidget {
public:
    explicit Chart(QWidget *parent = nullptr) : QWidget(parent)
    {
        setMinimumSize(720, 190);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    void advance()
    {
        ++frame_;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(0x10, 0x18, 0x18));
        p.setPen(QColor(0x40, 0x48, 0x48));
        for (int x = 0; x < width(); x += width() / 10)
            p.drawLine(x, 0, x, height());
        QPainterPath trace;
        for (int x = 0; x < width(); ++x) {
            const double y = height() / 2.0 + height() / 3.0 * std::sin((x + frame_) / 40.0);
            if (x == 0)
                trace.moveTo(x, y);
            else
                trace.lineTo(x, y);
        }
        p.setPen(QColor(0x80, 0xe0, 0x80));
        p.drawPath(trace);
    }

private:
    long long frame_ = 0;
};

QFrame *separator()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QPushButton *button(const char *text, bool checkable)
{
    auto *b = new QPushButton(QString::fromLatin1(text));
    b->setToolTip(b->text());
    b->setAccessibleName(b->text());
    if (checkable) {
        b->setCheckable(true);
        b->setStyleSheet(QString::fromLatin1(CHECKED_STYLE));
    }
    return b;
}

QSpinBox *spinBox(int minimum, int maximum, int value)
{
    auto *s = new QSpinBox;
    s->setRange(minimum, maximum);
    s->setValue(value);
    s->setKeyboardTracking(false);
    return s;
}

QLineEdit *lineEdit()
{
    auto *e = new QLineEdit;
    e->setMaxLength(16);
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setPointSize(12);
    e->setFont(mono);
    return e;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("RSS floor: a bare Qt Widgets window"));
    auto *top = new QVBoxLayout(&window);

    auto *link = new QGroupBox(QStringLiteral("Link"));
    auto *linkRow = new QHBoxLayout(link);
    auto *portLabel = new QLabel(QStringLiteral("C&OM port:"));
    auto *port = spinBox(1, 255, 5);
    portLabel->setBuddy(port);
    auto *device = new QLabel(QStringLiteral("/dev/ttyS4 · no device"));
    device->setMinimumWidth(240);
    linkRow->addWidget(portLabel);
    linkRow->addWidget(port);
    linkRow->addWidget(device);
    linkRow->addWidget(button("&Ports…", false));
    linkRow->addWidget(button("&Connect", true));
    linkRow->addStretch();
    linkRow->addWidget(button("&Quit", false));
    top->addWidget(link);

    auto *readings = new QGroupBox(QStringLiteral("Readings"));
    auto *readingsRow = new QHBoxLayout(readings);
    auto *analogColumn = new QVBoxLayout;
    analogColumn->addWidget(new QLabel(QStringLiteral("Analog (A1)")));
    auto *analog = spinBox(0, 1023, 0);
    analog->setReadOnly(true);
    analog->setButtonSymbols(QAbstractSpinBox::NoButtons);
    analog->setAlignment(Qt::AlignRight);
    QFont big(QStringLiteral("DejaVu Sans Mono"));
    big.setPointSize(26);
    big.setBold(true);
    analog->setFont(big);
    analogColumn->addWidget(analog);
    readingsRow->addLayout(analogColumn);
    readingsRow->addWidget(separator());
    QList<Light *> lights;
    auto lightGroup = [&](const char *title, const QStringList &names, QColor face) {
        auto *grid = new QGridLayout;
        grid->addWidget(new QLabel(QString::fromLatin1(title)), 0, 0, 1, int(names.size()));
        for (int i = 0; i < names.size(); ++i) {
            auto *light = new Light(face);
            light->setAccessibleName(names[i]);
            lights.append(light);
            grid->addWidget(light, 1, i, Qt::AlignHCenter);
            grid->addWidget(new QLabel(names[i]), 2, i, Qt::AlignHCenter);
        }
        readingsRow->addLayout(grid);
    };
    lightGroup("Keys", {"Right", "Up", "Down", "Left", "Select"}, QColor(0xff, 0xaa, 0x00));
    readingsRow->addWidget(separator());
    lightGroup("Status inputs", {"0", "1", "2", "3"}, QColor(0x00, 0xff, 0x00));
    top->addWidget(readings);

    auto *overTime = new QGroupBox(QStringLiteral("Readings over time"));
    auto *overTimeColumn = new QVBoxLayout(overTime);
    auto *chart = new Chart;
    overTimeColumn->addWidget(chart);
    auto *chartRow = new QHBoxLayout;
    auto *spanLabel = new QLabel(QStringLiteral("&Seconds shown:"));
    auto *span = spinBox(2, 60, 10);
    spanLabel->setBuddy(span);
    chartRow->addWidget(spanLabel);
    chartRow->addWidget(span);
    chartRow->addWidget(button("Pa&use", true));
    chartRow->addStretch();
    overTimeColumn->addLayout(chartRow);
    top->addWidget(overTime);

    auto *outputs = new QGroupBox(QStringLiteral("Outputs"));
    auto *outputsRow = new QHBoxLayout(outputs);
    for (const char *name : {"Output &1", "Output &2", "Output &3", "Output &4"})
        outputsRow->addWidget(button(name, true));
    outputsRow->addStretch();
    auto *pwmLabel = new QLabel(QStringLiteral("P&WM:"));
    auto *pwm = spinBox(0, 255, 0);
    pwmLabel->setBuddy(pwm);
    outputsRow->addWidget(pwmLabel);
    outputsRow->addWidget(pwm);
    top->addWidget(outputs);

    auto *lcd = new QGroupBox(QStringLiteral("LCD"));
    auto *lcdGrid = new QGridLayout(lcd);
    int row = 0;
    for (const char *name : {"&Top line:", "&Bottom line:"}) {
        auto *label = new QLabel(QString::fromLatin1(name));
        auto *edit = lineEdit();
        label->setBuddy(edit);
        lcdGrid->addWidget(label, row, 0);
        lcdGrid->addWidget(edit, row++, 1);
    }
    lcdGrid->addWidget(new QLabel(QStringLiteral("Return sends both lines.")), row, 1);
    top->addWidget(lcd);

    auto *recording = new QGroupBox(QStringLiteral("Recording"));
    auto *recordingRow = new QHBoxLayout(recording);
    recordingRow->addWidget(button("&Record…", false));
    auto *recordingFile = new QLineEdit(QStringLiteral("Not recording"));
    recordingFile->setReadOnly(true);
    recordingRow->addWidget(recordingFile);
    top->addWidget(recording);

    long long frame = 0;
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, [&] {
        ++frame;
        analog->setValue(int(512 + 400 * std::sin(double(frame) / 60.0)));
        for (int i = 0; i < lights.size(); ++i)
            lights[i]->setLit(((frame / 30 + i) % 3) == 0);
        chart->advance();
    });
    refresh.start(FRAME_MS);

    window.show();
    return app.exec();
}
