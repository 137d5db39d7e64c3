/*
 * Keeps a light's painted face and its accessible description in step with its state. Each setter
 * stores its value and calls describe(), which rebuilds the text; those that alter the look also
 * queue a repaint with update(). Enabling or disabling the widget takes the same path through
 * changeEvent(), and paintEvent() derives the shades afresh.
 */
#include "led.h"

#include <QEvent>
#include <QPainter>
#include <QRadialGradient>

LedIndicator::LedIndicator(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
    describe();
}

void LedIndicator::setLit(bool lit)
{
    if (lit == lit_)
        return;
    lit_ = lit;
    describe();
    update();
}

void LedIndicator::setColor(const QColor &color)
{
    if (color == color_)
        return;
    color_ = color;
    describe();
    update();
}

void LedIndicator::setDescribeColor(bool on)
{
    describeColor_ = on;
    // No update() here: the painting does not depend on this flag.
    describe();
}

QString LedIndicator::colorName(QColor color)
{
    static const struct {
        QRgb rgb;
        const char *name;
    } names[] = {
        {0x00ff00, "green"}, {0xc0c0c0, "grey"},  {0xff0000, "red"},   {0xffff00, "yellow"},
        {0x0000ff, "blue"},  {0xffffff, "white"}, {0x000000, "black"}, {0xffa500, "orange"},
    };
    // rgb() carries alpha in its top byte and the table's entries have none, so unmasked colours
    // would never match.
    QRgb rgb = color.rgb() & 0xffffff;
    for (const auto &n : names)
        if (n.rgb == rgb)
            return QString::fromLatin1(n.name);
    return color.name();
}

void LedIndicator::describe()
{
    QString text =
        describeColor_ ? colorName(color_) : QString::fromLatin1(lit_ ? "lit" : "not lit");
    if (!isEnabled())
        text += QStringLiteral(", dimmed");
    if (text != accessibleDescription())
        setAccessibleDescription(text);
}

void LedIndicator::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange) {
        describe();
        update();
    }
    QWidget::changeEvent(event);
}

void LedIndicator::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Leaves one pixel all round for the outline's outer half: 28 by 28 gives a circle of 26 at
    // (1, 1).
    const qreal side = qMin(width(), height()) - 2;
    const QRectF r((width() - side) / 2, (height() - side) / 2, side, side);

    QColor face = lit_ ? color_ : color_.darker(420);
    // Disabled, lit and dark stay distinguishable: value 208 becomes 194, 49 becomes 114.
    if (!isEnabled())
        face = QColor::fromHsv(face.hsvHue(), face.hsvSaturation() / 3,
                               qMin(255, face.value() / 2 + 90));
    QRadialGradient g(r.center() - QPointF(side / 6, side / 6), side / 1.6);
    g.setColorAt(0, face.lighter(lit_ ? 150 : 120));
    g.setColorAt(1, face);
    p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.5));
    p.setBrush(g);
    p.drawEllipse(r);
}
