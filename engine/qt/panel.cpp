// Panels and controls on Qt 6 Widgets: the loader, the control table, the frame that
// applies writes from worker threads, and the event loop.
#include "panel.h"
#include "program.h"

#include "led.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QUiLoader>
#include <QXmlStreamReader>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// ---- The control table -------------------------------------------------------------

enum class Kind { Toggle, Button, Number, Text, Light };
enum Field { VALUE, DIMMED, COLOR, FIELD_COUNT };

struct Control {
    int id = 0;
    Kind kind = Kind::Button;
    bool uint8 = false;               // a number whose value is one unsigned byte
    int minimum = INT_MIN, maximum = INT_MAX;
    int maxLength = 0;                // text only
    QPointer<QWidget> widget;
    PanelCallback callback = nullptr;

    // The newest state, whoever wrote it. Guarded by engineLock.
    int value = 0;
    bool dimmed = false;
    unsigned color = 0;
    std::string text;

    // Writes from other threads. Guarded by engineLock.
    std::array<bool, FIELD_COUNT> pending{};          // changed, for the next GUI frame to show
    std::array<int, FIELD_COUNT> shown{};             // what the widget shows once that frame ran

    // GUI thread only.
    int lastCommitted = 0;
    bool commitQueued = false;
};

struct Panel {
    int handle = 0;
    QPointer<QWidget> top;
    std::unordered_map<int, Control> controls;
    PanelCallback closeCallback = nullptr;
    bool discarded = false;
};

std::mutex engineLock;
std::condition_variable frameApplied;                    // a frame ran, or panels went away
std::unordered_map<int, std::shared_ptr<Panel>> panels; // guarded by engineLock
int nextHandle = 1;                                      // guarded by engineLock
bool loopEnded = false;                                  // guarded by engineLock
bool frameScheduled = false;                             // guarded by engineLock

QApplication *app = nullptr;
QTimer *frameTimer = nullptr;
// A worker's first change after a quiet spell starts this (0 ms) timer through Qt's
// queue, by the slot's name, so that the call crosses threads inside Qt: a queued
// functor would be made on the worker and freed on the GUI thread by our own code,
// which a race detector that cannot see Qt's locks takes for a race.
QTimer *frameWake = nullptr;
void *moduleHandle = nullptr; // where callbacks are looked up
bool quitRequested = false;   // GUI thread: QuitUserInterface came before RunUserInterface

constexpr long long FRAME_NS = 16'666'667; // 60 Hz
// Bounds on a panel file (app/Quorel.uir: 36 kB, elements 15 deep).
constexpr qint64 PANEL_FILE_MAX = 256 * 1024;
constexpr int PANEL_DEPTH_MAX = 64;
// A worker refreshes a panel with a run of writes (a refresh pass sets the five key
// lights one after another); a frame that starts with the first of them would show
// half the pass. So the first change after a quiet spell shows this much later, by
// which time the pass is over: a pass takes microseconds.
constexpr long long SETTLE_NS = 1'000'000;

std::thread::id guiThread; // set by EngineInit

bool onGuiThread()
{
    return app != nullptr && std::this_thread::get_id() == guiThread;
}

std::shared_ptr<Panel> findPanel(int handle) // engineLock held
{
    auto it = panels.find(handle);
    return it == panels.end() ? nullptr : it->second;
}

// A control of a live panel, or nullptr. engineLock held; valid while it is.
Control *findControl(int handle, int id)
{
    auto it = panels.find(handle);
    if (it == panels.end())
        return nullptr;
    auto c = it->second->controls.find(id);
    return c == it->second->controls.end() ? nullptr : &c->second;
}

// The error for a handle findPanel did not find: handles are never reused, so one that
// was handed out before is a discarded panel.
int missingPanel(int handle) // engineLock held
{
    return handle > 0 && handle < nextHandle ? PANEL_ERR_GONE : PANEL_ERR_BAD_HANDLE;
}

// The control, or nullptr with the error for a missing panel or control in *err.
// engineLock held.
Control *lookUpControl(int handle, int id, int *err)
{
    if (!panels.count(handle)) {
        *err = missingPanel(handle);
        return nullptr;
    }
    Control *c = findControl(handle, id);
    *err = c == nullptr ? PANEL_ERR_BAD_CONTROL : 0;
    return c;
}

// ---- Applying state to widgets (GUI thread) ------------------------------------------

void applyValue(Kind kind, QWidget *w, int value)
{
    const QSignalBlocker block(w);
    switch (kind) {
    case Kind::Toggle: static_cast<QAbstractButton *>(w)->setChecked(value != 0); break;
    case Kind::Number: {
        // QSpinBox repaints on every setValue, even of the value it shows.
        auto *spin = static_cast<QSpinBox *>(w);
        if (spin->value() != value)
            spin->setValue(value);
        break;
    }
    case Kind::Light: static_cast<LedIndicator *>(w)->setLit(value != 0); break;
    case Kind::Button:
    case Kind::Text: break;
    }
}

void applyField(Kind kind, QWidget *w, int field, int value)
{
    if (w == nullptr)
        return;
    if (field == VALUE)
        applyValue(kind, w, value);
    else if (field == DIMMED)
        w->setEnabled(value == 0);
    else if (field == COLOR)
        static_cast<LedIndicator *>(w)->setColor(QColor::fromRgb(QRgb(unsigned(value) & 0xffffffu)));
}

int fieldValue(const Control &c, int field)
{
    return field == VALUE ? c.value : field == DIMMED ? int(c.dimmed) : int(c.color);
}

// One display frame: show what worker threads have changed since the last one, and
// release the writers waiting for it. A change after a quiet spell shows SETTLE_NS later;
// later ones follow at most one frame apart.
std::chrono::steady_clock::time_point lastFrame; // GUI thread

void runFrame()
{
    struct Work {
        QPointer<QWidget> widget;
        Kind kind;
        int field;
        int value;
    };
    static std::vector<Work> work;
    work.clear();
    {
        std::lock_guard lock(engineLock);
        for (auto &[handle, panel] : panels)
            for (auto &[id, c] : panel->controls)
                for (int f = 0; f < FIELD_COUNT; ++f)
                    if (c.pending[f]) {
                        c.pending[f] = false;
                        work.push_back({c.widget, c.kind, f, fieldValue(c, f)});
                    }
        frameScheduled = false;
    }
    lastFrame = std::chrono::steady_clock::now();
    frameApplied.notify_all();
    for (const Work &w : work) {
        applyField(w.kind, w.widget.data(), w.field, w.value);
        // Paint now rather than at Qt's next update request: a reading is on screen
        // as soon as the frame that carries it has run.
        if (w.widget)
            w.widget->repaint();
    }
}

// Runs the next frame once a frame's time has passed since the last one, and the
// writes that asked for it have settled (GUI thread).
void scheduleFrame()
{
    const auto now = std::chrono::steady_clock::now();
    const auto due = std::max(lastFrame + std::chrono::nanoseconds(FRAME_NS),
                              now + std::chrono::nanoseconds(SETTLE_NS));
    if (!frameTimer->isActive())
        frameTimer->start(int(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
}

// ---- Writing a control ---------------------------------------------------------------

int checkField(const Control &c, int field, int value)
{
    if (field == VALUE && (c.kind == Kind::Text || c.kind == Kind::Button))
        return PANEL_ERR_BAD_ATTR;
    if (field == COLOR && c.kind != Kind::Light)
        return PANEL_ERR_BAD_ATTR;
    if (field == DIMMED && value != 0 && value != 1)
        return PANEL_ERR_BAD_ATTR;
    return 0;
}

// What a write of `value` stores, as fieldValue gives it back.
int normalizedValue(const Control &c, int field, int value)
{
    if (field == VALUE) {
        if (c.kind == Kind::Toggle || c.kind == Kind::Light)
            value = value != 0;
        return std::clamp(value, c.minimum, c.maximum);
    }
    if (field == DIMMED)
        return value != 0;
    return int(unsigned(value) & 0xffffffu);
}

void storeField(Control &c, int field, int value)
{
    value = normalizedValue(c, field, value);
    if (field == VALUE)
        c.value = value;
    else if (field == DIMMED)
        c.dimmed = value != 0;
    else
        c.color = unsigned(value);
}

using Clock = std::chrono::steady_clock;

// Display frames fall on multiples of FRAME_NS of the steady clock.
Clock::time_point nextFrameStart(Clock::time_point now)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return Clock::time_point(std::chrono::nanoseconds((ns / FRAME_NS + 1) * FRAME_NS));
}

// A worker's run of writes: what it has written since its run began. A worker that
// refreshes a panel writes each control once per pass, so a write to something the run
// already holds begins the next pass. Only there may a worker wait: a frame then never
// shows half a pass (two key lights lit, or none) because the worker sat in its middle.
struct WriteRun {
    struct Target {
        int handle, id, field;
        bool operator==(const Target &) const = default;
    };
    std::vector<Target> written;
    Clock::time_point frameEnd; // end of the frame the run began in
};
thread_local WriteRun writeRun;

int writeField(int handle, int id, int field, int value)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    const bool gui = onGuiThread();
    std::unique_lock lock(engineLock);
    Control *c = nullptr;
    for (bool waited = false;; waited = true) {
        int missing = 0;
        c = lookUpControl(handle, id, &missing);
        if (c == nullptr)
            return missing;
        if (int err = checkField(*c, field, value))
            return err;
        if (gui)
            break;
        const WriteRun::Target target{handle, id, field};
        WriteRun &run = writeRun;
        const bool inRun = std::find(run.written.begin(), run.written.end(), target) != run.written.end();
        // The rest of a pass never waits.
        if (!inRun && !waited) {
            run.written.push_back(target);
            break;
        }
        // A new pass waits: for the GUI thread to show this thing's last change if it
        // has not yet, else for the frame its last pass began in to end, so a worker
        // that rewrites the panel in a loop makes one pass per frame. A change is news:
        // it does not wait for the frame to end (the caller read its value before the
        // call, and waiting would show it a frame late).
        const bool unshown = c->pending[field];
        const auto now = Clock::now();
        if (!unshown && (run.frameEnd <= now || normalizedValue(*c, field, value) != c->shown[field])) {
            run.written.assign(1, target);
            run.frameEnd = nextFrameStart(now);
            break;
        }
        if (loopEnded)
            return PANEL_ERR_GONE;
        if (unshown)
            frameApplied.wait(lock);
        else
            frameApplied.wait_until(lock, run.frameEnd);
    }
    storeField(*c, field, value);
    const int stored = fieldValue(*c, field);
    if (gui) {
        // A write on the GUI thread is the newest: it replaces one a worker left.
        const bool superseded = c->pending[field];
        c->pending[field] = false;
        c->shown[field] = stored;
        QPointer<QWidget> w = c->widget;
        const Kind kind = c->kind;
        lock.unlock();
        if (superseded)
            frameApplied.notify_all();
        applyField(kind, w.data(), field, stored);
        return 0;
    }
    // Rewriting what the widget shows needs no GUI work: a worker that repaints an
    // unchanged panel costs the GUI thread nothing.
    if (stored == c->shown[field])
        return 0;
    c->shown[field] = stored;
    c->pending[field] = true;
    if (!frameScheduled) {
        frameScheduled = true;
        QMetaObject::invokeMethod(frameWake, "start", Qt::QueuedConnection);
    }
    return 0;
}

// ---- Commit events -------------------------------------------------------------------

void raiseCommit(int handle, int id)
{
    PanelCallback callback = nullptr;
    {
        std::lock_guard lock(engineLock);
        auto panel = findPanel(handle);
        if (!panel)
            return;
        if (id == 0) {
            callback = panel->closeCallback;
        } else if (auto it = panel->controls.find(id); it != panel->controls.end()) {
            callback = it->second.callback;
            it->second.lastCommitted = it->second.value;
        }
    }
    if (callback != nullptr)
        callback(handle, id, EVENT_COMMIT, nullptr, 0, 0);
}

// Several signals of one keystroke (a number's valueChanged and its editingFinished on
// Return) make one commit: they queue it, and it is raised once the event is done.
void requestCommit(int handle, int id)
{
    {
        std::lock_guard lock(engineLock);
        Control *c = findControl(handle, id);
        if (c == nullptr || c->commitQueued)
            return;
        c->commitQueued = true;
    }
    QTimer::singleShot(0, app, [handle, id] {
        {
            std::lock_guard lock(engineLock);
            Control *c = findControl(handle, id);
            if (c == nullptr)
                return;
            c->commitQueued = false;
        }
        raiseCommit(handle, id);
    });
}

void setNewest(int handle, int id, int value, const QString *text = nullptr)
{
    std::lock_guard lock(engineLock);
    Control *c = findControl(handle, id);
    if (c == nullptr)
        return;
    if (text != nullptr)
        c->text = text->toStdString();
    else
        c->value = value;
}

bool valueChangedSinceCommit(int handle, int id)
{
    std::lock_guard lock(engineLock);
    const Control *c = findControl(handle, id);
    return c != nullptr && c->value != c->lastCommitted;
}

// Return in a number commits it even when the value did not change (a person pressing
// Return means "send it"); the close button raises the panel's close callback.
class PanelEvents : public QObject {
public:
    PanelEvents(int handle, QObject *parent) : QObject(parent), handle_(handle) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                bool ok = false;
                int id = watched->property("controlId").toInt(&ok);
                if (ok && qobject_cast<QSpinBox *>(watched) != nullptr)
                    requestCommit(handle_, id);
            }
        } else if (event->type() == QEvent::Close && watched->isWidgetType() &&
                   static_cast<QWidget *>(watched)->isWindow()) {
            bool hasCallback;
            {
                std::lock_guard lock(engineLock);
                auto panel = findPanel(handle_);
                hasCallback = panel && panel->closeCallback != nullptr;
            }
            if (hasCallback) {
                event->ignore();
                raiseCommit(handle_, 0);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int handle_;
};

void connectCommits(int handle, Control &c, PanelEvents *events)
{
    const int id = c.id;
    QWidget *w = c.widget.data();
    switch (c.kind) {
    case Kind::Toggle:
        // toggled(), not clicked(): assistive technology's Toggle action emits only toggled().
        QObject::connect(static_cast<QAbstractButton *>(w), &QAbstractButton::toggled, w,
                         [handle, id](bool on) {
                             setNewest(handle, id, on ? 1 : 0);
                             raiseCommit(handle, id);
                         });
        break;
    case Kind::Button:
        QObject::connect(static_cast<QAbstractButton *>(w), &QAbstractButton::clicked, w,
                         [handle, id] { raiseCommit(handle, id); });
        break;
    case Kind::Number: {
        auto *spin = static_cast<QSpinBox *>(w);
        spin->setKeyboardTracking(false);
        spin->installEventFilter(events);
        QObject::connect(spin, &QSpinBox::valueChanged, w, [handle, id](int v) {
            setNewest(handle, id, v);
            requestCommit(handle, id);
        });
        QObject::connect(spin, &QSpinBox::editingFinished, w, [handle, id] {
            if (valueChangedSinceCommit(handle, id))
                requestCommit(handle, id);
        });
        break;
    }
    case Kind::Text: {
        auto *edit = static_cast<QLineEdit *>(w);
        QObject::connect(edit, &QLineEdit::textChanged, w,
                         [handle, id](const QString &t) { setNewest(handle, id, 0, &t); });
        QObject::connect(edit, &QLineEdit::returnPressed, w, [handle, id] { raiseCommit(handle, id); });
        break;
    }
    case Kind::Light: break;
    }
}

// ---- Loading a panel file -----------------------------------------------------------

class PanelLoader : public QUiLoader {
public:
    PanelLoader()
    {
        clearPluginPaths(); // a panel file names only the widgets built in here
    }
    QWidget *createWidget(const QString &className, QWidget *parent, const QString &name) override
    {
        if (className == QLatin1String("LedIndicator")) {
            auto *led = new LedIndicator(parent);
            led->setObjectName(name);
            return led;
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

QString executableDir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return QString();
    buf[n] = '\0';
    return QFileInfo(QString::fromLocal8Bit(buf)).absolutePath();
}

// A relative panel-file name is looked for next to the executable (a build tree), then
// in the data folder of the prefix the program is installed in (<prefix>/bin/quorel
// finds <prefix>/share/quorel/), so an installed program runs from any working folder.
QString resolvePanelFile(const char *file)
{
    QString name = QString::fromLocal8Bit(file);
    if (QFileInfo(name).isAbsolute())
        return name;
    const QString dir = executableDir();
    const QString beside = dir + QLatin1Char('/') + name;
    const QString installed = dir + QStringLiteral("/../share/quorel/") + name;
    if (!QFileInfo::exists(beside) && QFileInfo::exists(installed))
        return QFileInfo(installed).canonicalFilePath();
    return beside;
}

int loadFailure(const QString &path, int code, const QString &why)
{
    std::fprintf(stderr, "%s: panel file %s: %s\n", EngineProgramName(), qUtf8Printable(path), qUtf8Printable(why));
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
    } else if (auto *spin = qobject_cast<QSpinBox *>(w)) {
        c.kind = Kind::Number;
        c.minimum = spin->minimum();
        c.maximum = spin->maximum();
        c.uint8 = w->property("valueType").toString() == QLatin1String("uint8");
        if (c.uint8 && (c.minimum < 0 || c.maximum > 255)) {
            why = QStringLiteral("number %1 holds one byte but its range is %2..%3")
                      .arg(w->objectName()).arg(c.minimum).arg(c.maximum);
            return false;
        }
        c.value = spin->value();
    } else if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        c.kind = Kind::Text;
        c.maxLength = edit->maxLength();
        if (c.maxLength > PANEL_TEXT_MAX) {
            why = QStringLiteral("line %1 allows %2 characters; at most %3 fit a text")
                      .arg(w->objectName()).arg(c.maxLength).arg(PANEL_TEXT_MAX);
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
    void *symbol = dlsym(moduleHandle != nullptr ? moduleHandle : RTLD_DEFAULT, symbolName.constData());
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

} // namespace

// ---- The interface -------------------------------------------------------------------

extern "C" int LoadPanel(int parent, const char *file, int panelNumber)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    if (parent != 0 || file == nullptr)
        return PANEL_ERR_BAD_HANDLE;
    const QString path = resolvePanelFile(file);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return loadFailure(path, PANEL_ERR_FILE, f.errorString());
    // Qt's loader reads nested elements recursively and builds nested widgets in time
    // that grows with the square of the depth: a hostile file could overflow the stack
    // or stall the program. A panel is far smaller and flatter than these bounds.
    if (f.size() > PANEL_FILE_MAX)
        return loadFailure(path, PANEL_ERR_FILE,
                           QStringLiteral("%1 bytes; a panel file holds at most %2").arg(f.size()).arg(PANEL_FILE_MAX));
    const QByteArray content = f.read(PANEL_FILE_MAX + 1); // a pipe or device has no size
    if (content.size() > PANEL_FILE_MAX)
        return loadFailure(path, PANEL_ERR_FILE, QStringLiteral("more than %1 bytes").arg(PANEL_FILE_MAX));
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
    }
    QBuffer buffer;
    buffer.setData(content);
    buffer.open(QIODevice::ReadOnly);

    loadMessages.clear();
    QtMessageHandler previous = qInstallMessageHandler(collectMessage);
    PanelLoader loader;
    std::unique_ptr<QWidget> top(loader.load(&buffer, nullptr));
    qInstallMessageHandler(previous);
    if (!top) {
        QString why = loader.errorString();
        if (!loadMessages.isEmpty() && !loadMessages.contains(why))
            why += QStringLiteral(" (") + loadMessages + QLatin1Char(')');
        else if (!loadMessages.isEmpty() && why.isEmpty())
            why = loadMessages;
        return loadFailure(path, PANEL_ERR_FILE, why.isEmpty() ? QStringLiteral("not a panel file") : why);
    }
    bool ok = false;
    const int number = top->property("panelNumber").toInt(&ok);
    if (!ok || number != panelNumber)
        return loadFailure(path, PANEL_ERR_NO_PANEL, QStringLiteral("holds no panel %1").arg(panelNumber));

    auto panel = std::make_shared<Panel>();
    panel->top = top.get();
    QList<QWidget *> widgets = top->findChildren<QWidget *>();
    widgets.prepend(top.get());
    for (QWidget *w : widgets) {
        QVariant idProperty = w->property("controlId");
        if (!idProperty.isValid()) {
            // A callback is raised with its control's id: a control without one could
            // never raise it.
            if (w->property("callback").isValid())
                return loadFailure(path, PANEL_ERR_FILE,
                                   QStringLiteral("control %1 names a callback but has no controlId")
                                       .arg(w->objectName()));
            continue;
        }
        Control c;
        c.id = idProperty.toInt(&ok);
        if (!ok || c.id <= 0)
            return loadFailure(path, PANEL_ERR_FILE,
                               QStringLiteral("control %1 has a bad controlId").arg(w->objectName()));
        if (panel->controls.count(c.id))
            return loadFailure(path, PANEL_ERR_FILE, QStringLiteral("controlId %1 is used twice").arg(c.id));
        QString why;
        if (!describeControl(w, c, why))
            return loadFailure(path, PANEL_ERR_FILE, why);
        const QString callbackName = w->property("callback").toString();
        if (!callbackName.isEmpty()) {
            c.callback = lookUpCallback(callbackName);
            if (c.callback == nullptr)
                return loadFailure(path, PANEL_ERR_CALLBACK,
                                   QStringLiteral("callback %1 of control %2 is not a function of this program")
                                       .arg(callbackName, w->objectName()));
        }
        c.widget = w;
        c.lastCommitted = c.value;
        for (int f = 0; f < FIELD_COUNT; ++f)
            c.shown[f] = fieldValue(c, f);
        panel->controls.emplace(c.id, std::move(c));
    }
    const QString closeName = top->property("closeCallback").toString();
    if (!closeName.isEmpty()) {
        panel->closeCallback = lookUpCallback(closeName);
        if (panel->closeCallback == nullptr)
            return loadFailure(path, PANEL_ERR_CALLBACK,
                               QStringLiteral("close callback %1 is not a function of this program").arg(closeName));
    }

    std::lock_guard lock(engineLock);
    panel->handle = nextHandle++;
    auto *events = new PanelEvents(panel->handle, top.get());
    top->installEventFilter(events);
    for (auto &[id, c] : panel->controls)
        connectCommits(panel->handle, c, events);
    panels.emplace(panel->handle, panel);
    top.release();
    return panel->handle;
}

extern "C" int DisplayPanel(int handle)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    QPointer<QWidget> top;
    {
        std::lock_guard lock(engineLock);
        auto panel = findPanel(handle);
        if (!panel)
            return missingPanel(handle);
        top = panel->top;
    }
    // The top-level widget's `initialFocus` names the control that has the keyboard
    // first (else Qt picks the first in the tab order).
    auto show = [top] {
        if (!top)
            return;
        top->show();
        const QString first = top->property("initialFocus").toString();
        if (QWidget *w = first.isEmpty() ? nullptr : top->findChild<QWidget *>(first))
            w->setFocus(Qt::OtherFocusReason);
    };
    if (onGuiThread())
        show();
    else
        QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
    return 0;
}

extern "C" int DiscardPanel(int handle)
{
    std::shared_ptr<Panel> panel;
    {
        std::lock_guard lock(engineLock);
        panel = findPanel(handle);
        if (!panel)
            return missingPanel(handle);
        panel->discarded = true;
        panels.erase(handle);
    }
    frameApplied.notify_all();
    if (panel->top) {
        if (onGuiThread())
            delete panel->top.data();
        else
            panel->top->deleteLater();
    }
    return 0;
}

extern "C" int RunUserInterface(void)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    {
        std::lock_guard lock(engineLock);
        loopEnded = false;
    }
    if (!quitRequested)
        app->exec();
    quitRequested = false;
    {
        std::lock_guard lock(engineLock);
        loopEnded = true;
    }
    frameApplied.notify_all();
    return 0;
}

extern "C" int QuitUserInterface(int)
{
    if (app == nullptr)
        return PANEL_ERR_NO_GUI;
    if (onGuiThread()) {
        quitRequested = QThread::currentThread()->loopLevel() == 0;
        QCoreApplication::exit(0);
    } else {
        QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
    return 0;
}

extern "C" int GetCtrlVal(int handle, int id, void *value)
{
    if (value == nullptr)
        return PANEL_ERR_BAD_ATTR;
    std::lock_guard lock(engineLock);
    int missing = 0;
    const Control *found = lookUpControl(handle, id, &missing);
    if (found == nullptr)
        return missing;
    const Control &c = *found;
    switch (c.kind) {
    case Kind::Toggle:
    case Kind::Button: *static_cast<unsigned char *>(value) = static_cast<unsigned char>(c.value); break;
    case Kind::Number:
        if (c.uint8)
            *static_cast<unsigned char *>(value) = static_cast<unsigned char>(c.value);
        else
            std::memcpy(value, &c.value, sizeof c.value);
        break;
    case Kind::Light: std::memcpy(value, &c.value, sizeof c.value); break;
    case Kind::Text: {
        const size_t n = std::min(c.text.size(), size_t(c.maxLength));
        std::memcpy(value, c.text.data(), n);
        static_cast<char *>(value)[n] = '\0';
        break;
    }
    }
    return 0;
}

extern "C" int SetCtrlVal(int handle, int id, int value)
{
    return writeField(handle, id, VALUE, value);
}

extern "C" int SetCtrlAttribute(int handle, int id, int attribute, int value)
{
    switch (attribute) {
    case CTRL_ATTR_DIMMED: return writeField(handle, id, DIMMED, value);
    case CTRL_ATTR_COLOR: return writeField(handle, id, COLOR, value);
    default: return PANEL_ERR_BAD_ATTR;
    }
}

// ---- Bringing the GUI up and down ------------------------------------------------------

namespace {

// Without a display Qt's xcb plugin aborts the process; find out first, and say why.
bool displayReachable(std::string &why)
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0)
        return true; // offscreen, wayland, ...: Qt reports its own failures
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        const char *wayland = std::getenv("WAYLAND_DISPLAY");
        if (platform == nullptr && wayland != nullptr && *wayland != '\0')
            return true;
        why = "no display to show the panel on (DISPLAY is not set)";
        return false;
    }
    void *xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr)
        return true; // let Qt try; the fatal-message guard below still reports it
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool ok = true;
    if (connect && hasError && disconnect) {
        void *c = connect(display, nullptr);
        ok = hasError(c) == 0;
        disconnect(c);
        if (!ok)
            why = std::string("cannot open display ") + display;
    }
    dlclose(xcb);
    return ok;
}

QString startupMessages;
void guardStartup(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtFatalMsg) {
        QString why = startupMessages.isEmpty() ? msg : startupMessages;
        std::fprintf(stderr, "%s: cannot bring the GUI up: %s\n", EngineProgramName(), qUtf8Printable(why.simplified()));
        std::fflush(stderr);
        _exit(255);
    }
    if (startupMessages.isEmpty())
        startupMessages = msg;
}

int appArgc = 1;
char appName[64];
char *appArgv[] = {appName, nullptr};

} // namespace

extern "C" int EngineInit(void *instance, int, int)
{
    if (app != nullptr)
        return 1;
    std::string why;
    if (!displayReachable(why)) {
        std::fprintf(stderr, "%s: %s\n", EngineProgramName(), why.c_str());
        return 0;
    }
    moduleHandle = instance;
    startupMessages.clear();
    QtMessageHandler previous = qInstallMessageHandler(guardStartup);
    std::snprintf(appName, sizeof appName, "%s", EngineProgramName());
    app = new QApplication(appArgc, appArgv);
    guiThread = std::this_thread::get_id();
    qInstallMessageHandler(previous);
    app->setQuitOnLastWindowClosed(false);
    frameTimer = new QTimer(app);
    frameTimer->setSingleShot(true);
    frameTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(frameTimer, &QTimer::timeout, app, runFrame);
    frameWake = new QTimer(app);
    frameWake->setSingleShot(true);
    frameWake->setInterval(0);
    QObject::connect(frameWake, &QTimer::timeout, app, scheduleFrame);
    return 1;
}

extern "C" void EngineClose(void)
{
    if (app == nullptr)
        return;
    std::vector<int> left;
    {
        std::lock_guard lock(engineLock);
        for (auto &[handle, panel] : panels)
            left.push_back(handle);
    }
    for (int handle : left)
        DiscardPanel(handle);
    delete app;
    app = nullptr;
    frameTimer = nullptr;
    frameWake = nullptr;
}
