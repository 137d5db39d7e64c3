// The Designer plugin as Designer and the program meet it: Qt's plugin loader finds the
// widget classes of the panel file in it, Designer's form builder builds the whole panel
// from it with no placeholder left and draws each light as the program does, and a light
// added from the widget box becomes a control of the program once it has an id.
#include "Quorel.h"
#include "gui_test.h"
#include "led.h"
#include "panel.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPluginLoader>
#include <QXmlStreamReader>
#include <QtDesigner/QFormBuilder>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const QString pluginFile = QStringLiteral(QUOREL_DESIGNER_PLUGIN);
const QString panelFile = QStringLiteral(QUOREL_PANEL_FILE);

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every <widget class= name=> of a Designer file, and the classes it declares as its own.
struct UiFile {
    std::map<QString, QString> classOf;       // object name -> class
    std::map<QString, QString> customHeaders; // custom class -> header
};

UiFile parseUi(const QByteArray &xml)
{
    UiFile ui;
    QXmlStreamReader r(xml);
    QString customClass;
    while (!r.atEnd()) {
        if (r.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (r.name() == QLatin1String("widget"))
            ui.classOf[r.attributes().value(QLatin1String("name")).toString()] =
                r.attributes().value(QLatin1String("class")).toString();
        else if (r.name() == QLatin1String("class"))
            customClass = r.readElementText();
        else if (r.name() == QLatin1String("header"))
            ui.customHeaders[customClass] = r.readElementText();
    }
    return ui;
}

QDesignerCustomWidgetCollectionInterface *loadPlugin(QPluginLoader &loader)
{
    loader.setFileName(pluginFile);
    return qobject_cast<QDesignerCustomWidgetCollectionInterface *>(loader.instance());
}

// What the program itself draws for a light in the same state.
QImage programLight(const QWidget *like)
{
    LedIndicator light;
    light.setLit(like->property("lit").toBool());
    light.setColor(like->property("color").value<QColor>());
    light.setEnabled(like->isEnabled());
    light.resize(like->size());
    return light.grab().toImage();
}

// "" when two pictures have the same pixels, else where and how they differ.
std::string firstDifference(QImage a, QImage b)
{
    a = a.convertToFormat(QImage::Format_ARGB32);
    b = b.convertToFormat(QImage::Format_ARGB32);
    if (a.size() != b.size())
        return QStringLiteral("%1x%2 against %3x%4")
            .arg(a.width())
            .arg(a.height())
            .arg(b.width())
            .arg(b.height())
            .toStdString();
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return QStringLiteral("at %1,%2: #%3 against #%4")
                    .arg(x)
                    .arg(y)
                    .arg(a.pixel(x, y), 8, 16, QLatin1Char('0'))
                    .arg(b.pixel(x, y), 8, 16, QLatin1Char('0'))
                    .toStdString();
    return {};
}

TEST(DesignerPlugin, QtsPluginLoaderFindsEveryWidgetClassOfThePanelFile)
{
    QPluginLoader loader;
    auto *collection = loadPlugin(loader);
    ASSERT_NE(collection, nullptr)
        << "not a Designer widget collection: " << loader.errorString().toStdString();

    std::map<QString, QDesignerCustomWidgetInterface *> offered;
    for (auto *w : collection->customWidgets())
        offered[w->name()] = w;
    const UiFile ui = parseUi(readFile(panelFile));
    ASSERT_FALSE(ui.customHeaders.empty()) << "the panel file declares no widget class of ours";
    for (const auto &[name, header] : ui.customHeaders) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(offered.count(name))
            << "Designer would show this class of the panel as an empty box";
        auto *w = offered[name];
        EXPECT_EQ(w->group(), QStringLiteral("Quorel")) << "the widget box group";
        EXPECT_FALSE(w->toolTip().isEmpty());
        EXPECT_FALSE(w->whatsThis().isEmpty());
        EXPECT_FALSE(w->icon().isNull());
        EXPECT_EQ(w->includeFile(), header) << "Designer would write another header into the file";
        EXPECT_FALSE(w->isContainer());
        std::unique_ptr<QWidget> made(w->createWidget(nullptr));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(QString::fromLatin1(made->metaObject()->className()), name);
    }
}

TEST(DesignerPlugin, DesignersFormBuilderBuildsThePanelWithNoPlaceholder)
{
    QFormBuilder builder;
    builder.setPluginPath({QFileInfo(pluginFile).absolutePath()});
    const QByteArray xml = readFile(panelFile);
    QBuffer buffer;
    buffer.setData(xml);
    buffer.open(QIODevice::ReadOnly);
    std::unique_ptr<QWidget> form(builder.load(&buffer));
    ASSERT_NE(form, nullptr) << builder.errorString().toStdString();
    form->show(); // laid out, so each light has the size the panel gives it
    ASSERT_TRUE(waitFor([&] { return form->isVisible(); }));

    const UiFile ui = parseUi(xml);
    int lights = 0;
    for (const auto &[name, className] : ui.classOf) {
        SCOPED_TRACE(name.toStdString());
        QWidget *w = name == form->objectName() ? form.get() : form->findChild<QWidget *>(name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(QString::fromLatin1(w->metaObject()->className()), className)
            << "a placeholder, not the widget";
        if (className != QLatin1String("LedIndicator"))
            continue;
        ++lights;
        EXPECT_EQ(firstDifference(w->grab().toImage(), programLight(w)), "")
            << "Designer draws this light otherwise than the program";
    }
    EXPECT_EQ(lights, 9) << "the panel's five key lights and four status lights";
}

// The panel file with one more item in the outputs row holding widgetXml.
std::string panelWithExtraWidget(const QString &widgetXml)
{
    QString panel = QString::fromUtf8(readFile(panelFile));
    const QString row = QStringLiteral("<layout class=\"QHBoxLayout\" name=\"outputsLayout\">");
    const auto at = panel.indexOf(row);
    if (at < 0)
        return {};
    panel.insert(at + row.size(), QStringLiteral("<item>") + widgetXml + QStringLiteral("</item>"));
    return panel.toStdString();
}

TEST(DesignerPlugin, ALightFromTheWidgetBoxIsAControlOnceItHasAnId)
{
    QPluginLoader loader;
    auto *collection = loadPlugin(loader);
    ASSERT_NE(collection, nullptr);
    QString dom;
    for (auto *w : collection->customWidgets())
        if (w->name() == QLatin1String("LedIndicator"))
            dom = w->domXml();

    // What Designer puts on the form when the light is dragged in.
    QFormBuilder builder;
    builder.setPluginPath({QFileInfo(pluginFile).absolutePath()});
    QBuffer buffer;
    buffer.setData(dom.toUtf8());
    buffer.open(QIODevice::ReadOnly);
    std::unique_ptr<QWidget> dropped(builder.load(&buffer));
    ASSERT_NE(dropped, nullptr) << builder.errorString().toStdString();
    EXPECT_STREQ(dropped->metaObject()->className(), "LedIndicator");
    EXPECT_TRUE(dropped->dynamicPropertyNames().contains("controlId"))
        << "the person would have to add it by hand";
    EXPECT_EQ(dropped->property("controlId").toInt(), 0);

    QXmlStreamReader r(dom);
    while (!r.atEnd() && !(r.readNext() == QXmlStreamReader::StartElement &&
                           r.name() == QLatin1String("widget"))) {
    }
    QString widget = dom.mid(int(r.characterOffset()));
    widget = QStringLiteral("<widget class=\"LedIndicator\" name=\"addedLight\">") +
             widget.left(widget.indexOf(QStringLiteral("</widget>")) + 9);

    // Left without an id, the program refuses the panel and names the light.
    const std::string noId = writeTempFile("no-id.uir", panelWithExtraWidget(widget));
    int handle = 0;
    const std::string err = captureStderr([&] { handle = LoadPanel(0, noId.c_str(), PANEL); });
    EXPECT_EQ(handle, PANEL_ERR_FILE);
    EXPECT_NE(err.find("addedLight"), std::string::npos) << err;

    // Given an id, it is a light of the panel like the others.
    widget.replace(QStringLiteral("<number>0</number>"), QStringLiteral("<number>42</number>"));
    const std::string withId = writeTempFile("with-id.uir", panelWithExtraWidget(widget));
    handle = LoadPanel(0, withId.c_str(), PANEL);
    ASSERT_GE(handle, 0);
    auto *light = qobject_cast<LedIndicator *>(controlWidget(42));
    ASSERT_NE(light, nullptr);
    EXPECT_FALSE(light->isLit());
    EXPECT_EQ(SetCtrlVal(handle, 42, 1), 0);
    int value = 0;
    EXPECT_EQ(GetCtrlVal(handle, 42, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(waitFor([&] { return light->isLit(); })) << "the new light never lit";
    DiscardPanel(handle);
}

// A progress bar dragged in from Designer's own widget box (Qt's widget: the plugin adds
// nothing for it), as Designer writes it, and given an id: Designer's form builder builds
// the bar itself, and the program takes it as a control of the panel.
TEST(DesignerPlugin, AProgressBarAsDesignerWritesItIsAControl)
{
    const QString widget = QStringLiteral(
        "<widget class=\"QProgressBar\" name=\"addedBar\">"
        "<property name=\"value\"><number>24</number></property>"
        "<property name=\"controlId\" stdset=\"0\"><number>43</number></property></widget>");
    const std::string file = writeTempFile("with-bar.uir", panelWithExtraWidget(widget));
    ASSERT_FALSE(file.empty());

    QFormBuilder builder;
    builder.setPluginPath({QFileInfo(pluginFile).absolutePath()});
    QFile in(QString::fromStdString(file));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    std::unique_ptr<QWidget> form(builder.load(&in));
    ASSERT_NE(form, nullptr) << builder.errorString().toStdString();
    auto *designed = form->findChild<QWidget *>(QStringLiteral("addedBar"));
    ASSERT_NE(designed, nullptr);
    EXPECT_STREQ(designed->metaObject()->className(), "QProgressBar")
        << "Designer shows a placeholder for the bar";

    const int handle = LoadPanel(0, file.c_str(), PANEL);
    ASSERT_GE(handle, 0) << "the program refuses a panel with a progress bar";
    int value = 0;
    EXPECT_EQ(GetCtrlVal(handle, 43, &value), 0);
    EXPECT_EQ(value, 24);
    EXPECT_EQ(SetCtrlVal(handle, 43, 60), 0);
    EXPECT_EQ(GetCtrlVal(handle, 43, &value), 0);
    EXPECT_EQ(value, 60);
    DiscardPanel(handle);
}

bool mapped(const char *file)
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream s;
    s << maps.rdbuf();
    return s.str().find(file) != std::string::npos;
}

// The program's panel loader never loads a Designer plugin: with ours in a Designer
// plugin folder where Qt looks, the panel loads, its lights are the program's own, and
// the plugin is not in the process.
TEST(DesignerPlugin, TheProgramLeavesThePluginWhereQtLooksUnloaded)
{
    ASSERT_FALSE(mapped("libquorel_designer.so")) << "the plugin was loaded before the panel";
    QCoreApplication::addLibraryPath(QFileInfo(pluginFile).absolutePath() + QStringLiteral("/.."));
    const int handle = LoadPanel(0, panelFile.toLocal8Bit().constData(), PANEL);
    QCoreApplication::removeLibraryPath(QFileInfo(pluginFile).absolutePath() +
                                        QStringLiteral("/.."));
    ASSERT_GE(handle, 0);
    EXPECT_FALSE(mapped("libquorel_designer.so"))
        << "the panel loader loaded Designer's plugin into the program, which runs its code";
    for (int id : {PANEL_KEY_1, PANEL_KEY_5, PANEL_STATUS_0, PANEL_STATUS_3}) {
        auto *light = qobject_cast<LedIndicator *>(controlWidget(id));
        ASSERT_NE(light, nullptr) << "control " << id;
        EXPECT_EQ(SetCtrlVal(handle, id, 1), 0);
    }
    DiscardPanel(handle);
}

} // namespace
