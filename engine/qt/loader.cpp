// The panel-file loader: LoadPanel reads a Qt Designer file, checks it, and enters its
// panel and controls into the table.
#include "state.h"
#include "port_controls.h"

#include "led.h"
#include "strip_chart.h"
#include "core/one_line.h"
#include "program.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QUiLoader>
#include <QXmlStreamReader>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace qtpanel;

namespace {

// Bounds on a panel file, far above what a panel needs (one of twenty controls takes
// some 40 kB, its elements nested 15 deep).
constexpr qint64 PANEL_FILE_MAX = 256 * 1024;
constexpr int PANEL_DEPTH_MAX = 64;

// A panel file names only Qt's stock widgets and layouts and the classes built in here:
// no Designer plugin is ever loaded for it. QUiLoader's constructor loads, there and then,
// every library in the "designer" folder of each of Qt's library paths (on Debian the Qt
// Quick widget's plugin, which brings Qt Quick and QML into the process), and
// clearPluginPaths() afterwards only forgets them: they stay mapped, and anything put
// into such a folder would run inside the panel. So the loader is made while Qt's
// library paths are empty, and they are put back at once; clearPluginPaths() holds for
// a Qt that would look at them later.
class PanelLoader : public QUiLoader {
public:
    PanelLoader() { clearPluginPaths(); }
    QWidget *createWidget(const QString &className, QWidget *parent, const QString &name) override
    {
        if (className == QLatin1String("LedIndicator")) {
            auto *led = new LedIndicator(parent);
            led->setObjectName(name);
            return led;
        }
        if (className == QLatin1String("StripChart")) {
            auto *chart = new StripChart(parent);
            chart->setObjectName(name);
            return chart;
        }
        return QUiLoader::createWidget(className, parent, name);
    }
};

// Qt's own complaints while a file loads are collected into the one line we print.
QString loadMessages;
void collectMessage(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    if (loadMessages.isEmpty())
        loadMessages = msg.simplified();
}

// The running executable's path (symbolic links resolved), or "" if unknown.
QString executablePath()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return QString();
    buf[n] = '\0';
    return QString::fromLocal8Bit(buf);
}

// A relative panel-file name is looked for next to the executable (a build tree), then
// in the data folder of the prefix the program is installed in, which bears the
// executable's name (<prefix>/bin/NAME finds <prefix>/share/NAME/), so an installed
// program runs from any working folder.
QString resolvePanelFile(const char *file)
{
    QString name = QString::fromLocal8Bit(file);
    if (QFileInfo(name).isAbsolute())
        return name;
    const QString exe = executablePath();
    const QString dir = exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
    const QString beside = dir + QLatin1Char('/') + name;
    const QString installed =
        dir + QStringLiteral("/../share/") + QFileInfo(exe).fileName() + QLatin1Char('/') + name;
    if (!QFileInfo::exists(beside) && QFileInfo::exists(installed))
        return QFileInfo(installed).canonicalFilePath();
    return beside;
}

int loadFailure(const QString &path, int code, const QString &why)
{
    std::fprintf(stderr, "%s: panel file %s: %s\n", EngineProgramName(),
                 engine::oneLine(path.toStdString()).c_str(),
                 engine::oneLine(why.toStdString()).c_str());
    return code;
}

bool isPrintableAscii(QChar ch)
{
    return ch.unicode() >= 0x20 && ch.unicode() <= 0x7e;
}

// Classifies a widget that carries a controlId; false for a kind panels cannot hold.
bool describeControl(QWidget *w, Control &c, QString &why)
{
    if (auto *led = qobject_cast<LedIndicator *>(w)) {
        c.kind = Kind::Light;
        c.value = led->isLit();
        c.color = led->color().rgb() & 0xffffffu;
    } else if (auto *chart = qobject_cast<StripChart *>(w)) {
        c.kind = Kind::Chart;
        c.span = chart->span();
        c.paused = chart->isPaused();
    } else if (auto *bar = qobject_cast<QProgressBar *>(w)) {
        // A bar without a value in the file (Qt's reset bar, below its minimum) starts
        // empty, at its minimum.
        c.kind = Kind::Progress;
        describeProgressBars();
        c.minimum = bar->minimum();
        c.maximum = bar->maximum();
        c.value = std::clamp(bar->value(), c.minimum, c.maximum);
        bar->setValue(c.value);
    } else if (auto *spin = qobject_cast<QSpinBox *>(w)) {
        c.kind = Kind::Number;
        c.minimum = spin->minimum();
        c.maximum = spin->maximum();
        c.uint8 = w->property("valueType").toString() == QLatin1String("uint8");
        if (c.uint8 && (c.minimum < 0 || c.maximum > 255)) {
            why = QStringLiteral("number %1 holds one byte but its range is %2..%3")
                      .arg(w->objectName())
                      .arg(c.minimum)
                      .arg(c.maximum);
            return false;
        }
        c.minimumText = spin->specialValueText().toStdString();
        c.value = spin->value();
    } else if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        c.kind = Kind::Text;
        c.maxLength = edit->maxLength();
        if (c.maxLength > PANEL_TEXT_MAX) {
            why = QStringLiteral("line %1 allows %2 characters; at most %3 fit a text")
                      .arg(w->objectName())
                      .arg(c.maxLength)
                      .arg(PANEL_TEXT_MAX);
            return false;
        }
        // Text is bytes of printable ASCII: nothing else can be typed or pasted in.
        edit->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("[\\x20-\\x7e]{0,%1}").arg(c.maxLength)), edit));
        QString t = edit->text();
        t.removeIf([](QChar ch) { return !isPrintableAscii(ch); });
        t.truncate(c.maxLength);
        edit->setText(t);
        c.text = t.toStdString();
    } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
        c.kind = button->isCheckable() ? Kind::Toggle : Kind::Button;
        c.value = button->isCheckable() && button->isChecked();
        c.minimum = 0;
        c.maximum = 1;
    } else {
        why = QStringLiteral("control %1 is a %2, which a panel cannot hold")
                  .arg(w->objectName(), QString::fromLatin1(w->metaObject()->className()));
        return false;
    }
    c.dimmed = !w->isEnabled();
    return true;
}

// Only a function of this program (the image the engine is linked into) may be a
// callback: a panel file must not bind a button to, say, the C library's system() or
// make a click jump into data.
PanelCallback lookUpCallback(const QString &name)
{
    const QByteArray symbolName = name.toUtf8();
    void *symbol =
        dlsym(moduleHandle != nullptr ? moduleHandle : RTLD_DEFAULT, symbolName.constData());
    if (symbol == nullptr)
        return nullptr;
    Dl_info self{}, found{};
    void *entry = nullptr;
    if (dladdr(reinterpret_cast<void *>(&LoadPanel), &self) == 0 ||
        dladdr1(symbol, &found, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr)
        return nullptr;
    // The symbol's type is the low four bits of st_info, in 32- and 64-bit ELF alike.
    const unsigned type = static_cast<const ElfW(Sym) *>(entry)->st_info & 0xfu;
    if (found.dli_fbase != self.dli_fbase || type != STT_FUNC || found.dli_sname == nullptr ||
        symbolName != found.dli_sname)
        return nullptr;
    return reinterpret_cast<PanelCallback>(symbol);
}

// ---- The steps of LoadPanel --------------------------------------------------------
// Each step returns 0, or the PANEL_ERR_* of a fault it has reported on standard error.

// The file's bytes, read whole. Qt's loader reads nested elements recursively and
// builds nested widgets in time that grows with the square of the depth: a hostile file
// could overflow the stack or stall the program. A panel is far smaller and flatter
// than these bounds.
int readPanelFile(const QString &path, QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return loadFailure(path, PANEL_ERR_FILE, f.errorString());
    if (f.size() > PANEL_FILE_MAX)
        return loadFailure(path, PANEL_ERR_FILE,
                           QStringLiteral("%1 bytes; a panel file holds at most %2")
                               .arg(f.size())
                               .arg(PANEL_FILE_MAX));
    content = f.read(PANEL_FILE_MAX + 1); // a pipe or device has no size
    if (content.size() > PANEL_FILE_MAX)
        return loadFailure(path, PANEL_ERR_FILE,
                           QStringLiteral("more than %1 bytes").arg(PANEL_FILE_MAX));
    return 0;
}

int checkNesting(const QString &path, const QByteArray &content)
{
    QXmlStreamReader xml(content);
    for (int depth = 0; !xml.atEnd();) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement && ++depth > PANEL_DEPTH_MAX)
            return loadFailure(path, PANEL_ERR_FILE,
                               QStringLiteral("elements nested more than %1 deep at line %2")
                                   .arg(PANEL_DEPTH_MAX)
                                   .arg(xml.lineNumber()));
        if (token == QXmlStreamReader::EndElement)
            --depth;
    }
    return 0;
}

// Whether the top-level widget carries `modal` (true). Qt's loader cannot tell: `modal`
// is a read-only property of every QWidget, so it sets nothing for it. (Designer's own
// `windowModality`, the other way to say it, Qt's loader sets.)
bool readModal(const QByteArray &content)
{
    QXmlStreamReader xml(content);
    int depth = 0, topDepth = -1;
    bool inModal = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (topDepth < 0 && xml.name() == QLatin1String("widget"))
                topDepth = depth;
            else if (depth == topDepth + 1 && xml.name() == QLatin1String("property"))
                inModal = xml.attributes().value(QLatin1String("name")) == QLatin1String("modal");
            else if (inModal && depth == topDepth + 2 && xml.name() == QLatin1String("bool"))
                return xml.readElementText().trimmed() == QLatin1String("true");
        } else if (token == QXmlStreamReader::EndElement) {
            if (depth == topDepth)
                return false;
            if (depth == topDepth + 1)
                inModal = false;
            --depth;
        }
    }
    return false;
}

// The widgets the file describes, built by Qt's loader; its complaints go into the one
// line that reports a fault.
int buildWidgets(const QString &path, const QByteArray &content, std::unique_ptr<QWidget> &top)
{
    QBuffer buffer;
    buffer.setData(content);
    buffer.open(QIODevice::ReadOnly);

    loadMessages.clear();
    QtMessageHandler previous = qInstallMessageHandler(collectMessage);
    std::optional<PanelLoader> loader;
    {
        const QStringList libraryPaths = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths(QStringList());
        loader.emplace();
        QCoreApplication::setLibraryPaths(libraryPaths);
    }
    top.reset(loader->load(&buffer, nullptr));
    qInstallMessageHandler(previous);
    if (top)
        return 0;
    QString why = loader->errorString();
    if (!loadMessages.isEmpty() && !loadMessages.contains(why))
        why += QStringLiteral(" (") + loadMessages + QLatin1Char(')');
    else if (!loadMessages.isEmpty() && why.isEmpty())
        why = loadMessages;
    return loadFailure(path, PANEL_ERR_FILE,
                       why.isEmpty() ? QStringLiteral("not a panel file") : why);
}

int checkPanelNumber(const QString &path, const QWidget &top, int panelNumber)
{
    bool ok = false;
    const int number = top.property("panelNumber").toInt(&ok);
    if (!ok || number != panelNumber)
        return loadFailure(path, PANEL_ERR_NO_PANEL,
                           QStringLiteral("holds no panel %1").arg(panelNumber));
    return 0;
}

// Enters one widget into the panel's controls if it carries a controlId.
int readControl(const QString &path, QWidget *w, Panel &panel)
{
    QVariant idProperty = w->property("controlId");
    if (!idProperty.isValid()) {
        // A callback is raised with its control's id: a control without one could
        // never raise it.
        if (w->property("callback").isValid())
            return loadFailure(path, PANEL_ERR_FILE,
                               QStringLiteral("control %1 names a callback but has no controlId")
                                   .arg(w->objectName()));
        return 0;
    }
    Control c;
    bool ok = false;
    c.id = idProperty.toInt(&ok);
    if (!ok || c.id <= 0)
        return loadFailure(path, PANEL_ERR_FILE,
                           QStringLiteral("control %1 has a bad controlId").arg(w->objectName()));
    if (panel.controls.count(c.id))
        return loadFailure(path, PANEL_ERR_FILE,
                           QStringLiteral("controlId %1 is used twice").arg(c.id));
    QString why;
    if (!describeControl(w, c, why))
        return loadFailure(path, PANEL_ERR_FILE, why);
    const QString callbackName = w->property("callback").toString();
    if (!callbackName.isEmpty()) {
        c.callback = lookUpCallback(callbackName);
        if (c.callback == nullptr)
            return loadFailure(
                path, PANEL_ERR_CALLBACK,
                QStringLiteral("callback %1 of control %2 is not a function of this program")
                    .arg(callbackName, w->objectName()));
    }
    c.widget = w;
    panel.controls.emplace(c.id, std::move(c));
    return 0;
}

// The top-level widget and every widget inside it, in the file's order.
int readControls(const QString &path, QWidget &top, Panel &panel)
{
    QList<QWidget *> widgets = top.findChildren<QWidget *>();
    widgets.prepend(&top);
    for (QWidget *w : widgets)
        if (int err = readControl(path, w, panel))
            return err;
    return 0;
}

int bindCloseCallback(const QString &path, const QWidget &top, Panel &panel)
{
    const QString closeName = top.property("closeCallback").toString();
    if (closeName.isEmpty())
        return 0;
    panel.closeCallback = lookUpCallback(closeName);
    if (panel.closeCallback == nullptr)
        return loadFailure(
            path, PANEL_ERR_CALLBACK,
            QStringLiteral("close callback %1 is not a function of this program").arg(closeName));
    return 0;
}

// Gives the panel its handle and puts it in the table; the table owns the widgets from
// here on.
int enterPanel(std::shared_ptr<Panel> panel, std::unique_ptr<QWidget> top)
{
    enterControls(*panel, panel->controls);
    std::lock_guard lock(engineLock);
    const int handle = addPanel(panel);
    connectEvents(*panel);
    top.release();
    return handle;
}

} // namespace

// A fault in any step leaves nothing behind: the widgets built so far are deleted, the
// table and the handles are as they were.
extern "C" int LoadPanel(int parent, const char *file, int panelNumber)
{
    if (app == nullptr || !onGuiThread())
        return PANEL_ERR_NO_GUI; // widgets belong to the GUI thread
    if (parent != 0 || file == nullptr)
        return PANEL_ERR_BAD_HANDLE;
    const QString path = resolvePanelFile(file);
    QByteArray content;
    std::unique_ptr<QWidget> top;
    auto panel = std::make_shared<Panel>();
    if (int err = readPanelFile(path, content))
        return err;
    if (int err = checkNesting(path, content))
        return err;
    if (int err = buildWidgets(path, content, top))
        return err;
    if (int err = checkPanelNumber(path, *top, panelNumber))
        return err;
    panel->top = top.get();
    panel->modal = readModal(content) || top->windowModality() != Qt::NonModal;
    if (int err = readControls(path, *top, *panel))
        return err;
    if (int err = bindCloseCallback(path, *top, *panel))
        return err;
    QString why;
    if (int err = bindPortControls(*top, why))
        return loadFailure(path, err, why);
    return enterPanel(std::move(panel), std::move(top));
}
