// A round light for panels: lit or dark, in a colour that a panel may change.
#ifndef QUOREL_ENGINE_LED_H
#define QUOREL_ENGINE_LED_H

#include <QColor>
#include <QWidget>

// Tells assistive technology what it shows through its accessible description:
// "lit" / "not lit", or the colour's name when `describeColor` is set (a light whose
// colour is the message).
class LedIndicator : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool lit READ isLit WRITE setLit)
    Q_PROPERTY(QColor color READ color WRITE setColor)
    Q_PROPERTY(bool describeColor READ describesColor WRITE setDescribeColor)

public:
    explicit LedIndicator(QWidget *parent = nullptr);

    bool isLit() const { return lit_; }
    void setLit(bool lit);
    QColor color() const { return color_; }
    void setColor(const QColor &color);
    bool describesColor() const { return describeColor_; }
    void setDescribeColor(bool on);

    QSize sizeHint() const override { return {28, 28}; }
    QSize minimumSizeHint() const override { return {16, 16}; }

    // A short English name for a colour ("green", "grey"), else "#rrggbb".
    static QString colorName(QColor color);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void describe();

    bool lit_ = false;
    bool describeColor_ = false;
    QColor color_{0x00, 0xd0, 0x00};
};

#endif
