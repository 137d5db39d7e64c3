// What assistive technology reads from a panel's progress bar: how far it is, as a
// percentage ("40%"), where Qt's own answer would be the bare number of its range (a
// bar of 200..1200 at 700 would read "700").
#include "state.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QProgressBar>

namespace qtpanel {

namespace {

class ProgressAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ProgressAccessible(QProgressBar *bar)
        : QAccessibleWidget(bar, QAccessible::ProgressBar)
    {
    }

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return QString::number(percent()) + QLatin1Char('%');
        return QAccessibleWidget::text(t);
    }

    // The value in per cent, 0..100; a person cannot change it.
    QVariant currentValue() const override { return percent(); }
    void setCurrentValue(const QVariant &) override {}
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 0; }

private:
    int percent() const
    {
        const auto *bar = static_cast<const QProgressBar *>(widget());
        return progressPercent(bar->value(), bar->minimum(), bar->maximum());
    }
};

// A panel's bars only (they carry a controlId): any other keeps Qt's answer.
QAccessibleInterface *progressFactory(const QString &className, QObject *object)
{
    if (className != QLatin1String("QProgressBar") || !object->isWidgetType() ||
        !object->property("controlId").isValid())
        return nullptr;
    return new ProgressAccessible(static_cast<QProgressBar *>(object));
}

} // namespace

void describeProgressBars()
{
    static bool installed = false;
    if (!installed)
        QAccessible::installFactory(progressFactory);
    installed = true;
}

} // namespace qtpanel
