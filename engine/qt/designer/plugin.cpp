#include "plugin.h"

#include "led.h"
#include "strip_chart.h"

#include <QIcon>
#include <QPixmap>

LedIndicatorPlugin::LedIndicatorPlugin(QObject *parent) : QObject(parent) {}

QString LedIndicatorPlugin::name() const
{
    return QStringLiteral("LedIndicator");
}

QString LedIndicatorPlugin::group() const
{
    return QStringLiteral("Quorel");
}

QString LedIndicatorPlugin::toolTip() const
{
    return QStringLiteral("Light: a round lamp, lit or dark, in a colour");
}

QString LedIndicatorPlugin::whatsThis() const
{
    return QStringLiteral(
        "A light of a Quorel panel. Give it a controlId (a number from 1 up, used by no "
        "other control) and the program shows a value on it: lit or dark, or a colour. "
        "Its colour is the colour when lit; describeColor makes it tell assistive "
        "technology its colour instead of lit or not lit.");
}

QString LedIndicatorPlugin::includeFile() const
{
    return QStringLiteral("led.h");
}

// Drawn by the light itself, so the widget box shows what the panel will.
QIcon LedIndicatorPlugin::icon() const
{
    LedIndicator light;
    light.setLit(true);
    light.resize(32, 32);
    QPixmap pixmap(light.size());
    pixmap.fill(Qt::transparent);
    light.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    return QIcon(pixmap);
}

bool LedIndicatorPlugin::isContainer() const
{
    return false;
}

QWidget *LedIndicatorPlugin::createWidget(QWidget *parent)
{
    return new LedIndicator(parent);
}

// A light dragged in from the widget box: the program binds a control by its controlId,
// so the property is there from the start; 0 is no id, and the program refuses a panel
// holding it until the person gives a real one.
QString LedIndicatorPlugin::domXml() const
{
    return QStringLiteral(R"(<ui language="c++" displayname="Light">
  <widget class="LedIndicator" name="light">
    <property name="controlId" stdset="0">
      <number>0</number>
    </property>
  </widget>
  <customwidgets>
    <customwidget>
      <class>LedIndicator</class>
      <extends>QWidget</extends>
      <header>led.h</header>
    </customwidget>
  </customwidgets>
</ui>
)");
}

bool LedIndicatorPlugin::isInitialized() const
{
    return initialized_;
}

void LedIndicatorPlugin::initialize(QDesignerFormEditorInterface *)
{
    initialized_ = true;
}

// ---- The strip chart -------------------------------------------------------------------

StripChartPlugin::StripChartPlugin(QObject *parent) : QObject(parent) {}

QString StripChartPlugin::name() const
{
    return QStringLiteral("StripChart");
}

QString StripChartPlugin::group() const
{
    return QStringLiteral("Quorel");
}

QString StripChartPlugin::toolTip() const
{
    return QStringLiteral("Strip chart: the last seconds of a reading, and step traces below it");
}

QString StripChartPlugin::whatsThis() const
{
    return QStringLiteral(
        "A strip chart of a Quorel panel. Give it a controlId (a number from 1 up, used by "
        "no other control) and the program plots points on it. `traces` names its traces, "
        "separated by ';', each as name:highest value[:names of the values 0, 1, ...]; the "
        "first is the main line, the others thin step traces below it. `span` is the "
        "seconds it shows (2 to 60).");
}

QString StripChartPlugin::includeFile() const
{
    return QStringLiteral("strip_chart.h");
}

QIcon StripChartPlugin::icon() const
{
    StripChart chart;
    chart.resize(32, 32);
    QPixmap pixmap(chart.size());
    chart.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    return QIcon(pixmap);
}

bool StripChartPlugin::isContainer() const
{
    return false;
}

QWidget *StripChartPlugin::createWidget(QWidget *parent)
{
    return new StripChart(parent);
}

QString StripChartPlugin::domXml() const
{
    return QStringLiteral(R"(<ui language="c++" displayname="Strip chart">
  <widget class="StripChart" name="chart">
    <property name="controlId" stdset="0">
      <number>0</number>
    </property>
    <property name="traces">
      <string>Value:1023</string>
    </property>
  </widget>
  <customwidgets>
    <customwidget>
      <class>StripChart</class>
      <extends>QWidget</extends>
      <header>strip_chart.h</header>
    </customwidget>
  </customwidgets>
</ui>
)");
}

bool StripChartPlugin::isInitialized() const
{
    return initialized_;
}

void StripChartPlugin::initialize(QDesignerFormEditorInterface *)
{
    initialized_ = true;
}

QuorelWidgetsPlugin::QuorelWidgetsPlugin(QObject *parent) : QObject(parent)
{
    widgets_.append(new LedIndicatorPlugin(this));
    widgets_.append(new StripChartPlugin(this));
}

QList<QDesignerCustomWidgetInterface *> QuorelWidgetsPlugin::customWidgets() const
{
    return widgets_;
}
