/*
 * Describes a lamp and a strip chart to Qt Designer through two constant tables, LIGHT and CHART.
 * QuorelWidgetsPlugin wraps each table in a WidgetPlugin and hands the list to Designer, which
 * then asks each entry for its texts, icon, XML and live widgets. The answers come from the table,
 * so another widget class needs a new table and one more append in the constructor, not another
 * plugin class.
 */
#include "plugin.h"

#include "led.h"
#include "strip_chart.h"

#include <QPixmap>

namespace {

// Drawn by the widget itself, so the widget box shows what the panel will.
QIcon drawnIcon(QWidget &widget)
{
    // The size must be set first, because the pixmap is made from it.
    widget.resize(32, 32);
    QPixmap pixmap(widget.size());
    // A new pixmap holds undefined pixels, so whatever the widget leaves unpainted would show as
    // noise.
    pixmap.fill(Qt::transparent);
    // Passing DrawChildren alone leaves out the window background, which would otherwise cover the
    // transparent fill.
    widget.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    return QIcon(pixmap);
}

// A widget dragged in from the widget box: the program binds a control by its controlId,
// so the property is there from the start; 0 is no id, and the program refuses a panel
// holding it until the person gives a real one.
const WidgetClass LIGHT = {
    "LedIndicator",
    "led.h",
    "Light: a round lamp, lit or dark, in a colour",
    "A light of a Quorel panel. Give it a controlId (a number from 1 up, used by no "
    "other control) and the program shows a value on it: lit or dark, or a colour. "
    "Its colour is the colour when lit; describeColor makes it tell assistive "
    "technology its colour instead of lit or not lit.",
    R"(<ui language="c++" displayname="Light">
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
)",
    [](QWidget *parent) -> QWidget * { return new LedIndicator(parent); },
    [] {
        // The lamp lives only for the drawing; the icon keeps the pixels, not the widget.
        LedIndicator light;
        light.setLit(true);
        return drawnIcon(light);
    },
};

// The starting traces value "Value:1023" follows the format told in the help text: one main line
// named Value with 1023 as its highest value.
const WidgetClass CHART = {
    "StripChart",
    "strip_chart.h",
    "Strip chart: the last seconds of a reading, and step traces below it",
    "A strip chart of a Quorel panel. Give it a controlId (a number from 1 up, used by "
    "no other control) and the program plots points on it. `traces` names its traces, "
    "separated by ';', each as name:highest value[:names of the values 0, 1, ...]; the "
    "first is the main line, the others thin step traces below it. `span` is the "
    "seconds it shows (2 to 60).",
    R"(<ui language="c++" displayname="Strip chart">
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
)",
    [](QWidget *parent) -> QWidget * { return new StripChart(parent); },
    [] {
        StripChart chart;
        return drawnIcon(chart);
    },
};

} // namespace

// Only a reference to the table is kept, so the table must outlive the plugin; LIGHT and CHART
// last as long as the library is loaded.
WidgetPlugin::WidgetPlugin(const WidgetClass &widget, QObject *parent)
    : QObject(parent), widget_(widget)
{
}

QString WidgetPlugin::name() const
{
    return QString::fromLatin1(widget_.name);
}

QString WidgetPlugin::group() const
{
    return QStringLiteral("Quorel");
}

QString WidgetPlugin::toolTip() const
{
    return QString::fromLatin1(widget_.toolTip);
}

QString WidgetPlugin::whatsThis() const
{
    return QString::fromLatin1(widget_.whatsThis);
}

QString WidgetPlugin::includeFile() const
{
    return QString::fromLatin1(widget_.header);
}

QIcon WidgetPlugin::icon() const
{
    return widget_.icon();
}

bool WidgetPlugin::isContainer() const
{
    // Designer drops other widgets only into containers, and these are not.
    return false;
}

QWidget *WidgetPlugin::createWidget(QWidget *parent)
{
    return widget_.create(parent);
}

QString WidgetPlugin::domXml() const
{
    return QString::fromLatin1(widget_.domXml);
}

bool WidgetPlugin::isInitialized() const
{
    return initialized_;
}

void WidgetPlugin::initialize(QDesignerFormEditorInterface *)
{
    // Designer's form editor is not needed here, so the call only sets the flag that
    // isInitialized() reports.
    initialized_ = true;
}

QuorelWidgetsPlugin::QuorelWidgetsPlugin(QObject *parent) : QObject(parent)
{
    // The list holds bare pointers; passing this as parent makes QObject delete the entries along
    // with the collection.
    widgets_.append(new WidgetPlugin(LIGHT, this));
    widgets_.append(new WidgetPlugin(CHART, this));
}

QList<QDesignerCustomWidgetInterface *> QuorelWidgetsPlugin::customWidgets() const
{
    return widgets_;
}
