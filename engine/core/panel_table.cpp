// The table of panels and controls, and the calls that read and write a control by
// handle and id: GetCtrlVal, SetCtrlVal, SetCtrlAttribute, SetCtrlText,
// PanelChartAppend, DisplayPanel, DiscardPanel.
#include "panel_core.h"

#include <thread>
#include <vector>

namespace engine {

std::mutex engineLock;

namespace {

std::unordered_map<int, std::shared_ptr<PanelBase>> panels; // guarded by engineLock
int nextHandle = 1;                                         // guarded by engineLock
const PanelShow *show = nullptr;
const PanelClock *clock = nullptr;
std::thread::id guiThread;

} // namespace

// Guarded by engineLock; read by panel_frame.cpp.
bool loopEnded = false;

const PanelShow &showHooks()
{
    return *show;
}

const PanelClock &clockHooks()
{
    return *clock;
}

std::unordered_map<int, std::shared_ptr<PanelBase>> &panelTable()
{
    return panels;
}

void guiStarted(const PanelShow *showing, const PanelClock *ticking)
{
    show = showing;
    clock = ticking;
    guiThread = std::this_thread::get_id();
}

void guiStopping()
{
    std::vector<int> left;
    {
        std::lock_guard lock(engineLock);
        for (auto &[handle, panel] : panels)
            left.push_back(handle);
        loopEnded = true;
    }
    releaseWaiters();
    for (int handle : left)
        DiscardPanel(handle);
}

void guiStopped()
{
    show = nullptr;
    clock = nullptr;
}

bool guiUp()
{
    return show != nullptr;
}

bool onGuiThread()
{
    return show != nullptr && std::this_thread::get_id() == guiThread;
}

void loopStarts()
{
    std::lock_guard lock(engineLock);
    loopEnded = false;
}

void loopEnds()
{
    {
        std::lock_guard lock(engineLock);
        loopEnded = true;
    }
    releaseWaiters();
}

int addPanel(std::shared_ptr<PanelBase> panel)
{
    panel->handle = nextHandle++;
    panels.emplace(panel->handle, std::move(panel));
    return nextHandle - 1;
}

std::shared_ptr<PanelBase> findPanel(int handle)
{
    auto it = panels.find(handle);
    return it == panels.end() ? nullptr : it->second;
}

ControlBase *findControl(int handle, int id)
{
    auto it = panels.find(handle);
    if (it == panels.end())
        return nullptr;
    auto c = it->second->table.find(id);
    return c == it->second->table.end() ? nullptr : c->second;
}

// Handles are never reused, so one that was handed out before is a discarded panel.
int missingPanel(int handle)
{
    return handle > 0 && handle < nextHandle ? PANEL_ERR_GONE : PANEL_ERR_BAD_HANDLE;
}

ControlBase *lookUpControl(int handle, int id, int *err)
{
    if (!panels.count(handle)) {
        *err = missingPanel(handle);
        return nullptr;
    }
    ControlBase *c = findControl(handle, id);
    *err = c == nullptr ? PANEL_ERR_BAD_CONTROL : 0;
    return c;
}

ControlBase *controlOfKind(int handle, int id, Kind kind, int *err)
{
    ControlBase *c = lookUpControl(handle, id, err);
    if (c != nullptr && c->kind != kind) {
        *err = PANEL_ERR_BAD_ATTR;
        return nullptr;
    }
    return c;
}

ControlBase *writableControl(int handle, int id, int field, int value, int *err)
{
    ControlBase *c = lookUpControl(handle, id, err);
    if (c != nullptr && (*err = checkField(*c, field, value)) != 0)
        return nullptr;
    return c;
}

namespace {

// On the GUI thread a write shows at once; a worker's goes to the frame.
int writeField(int handle, int id, int field, int value)
{
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    if (!onGuiThread())
        return keepWrite(handle, id, field, value);
    std::unique_lock lock(engineLock);
    int err = 0;
    ControlBase *c = writableControl(handle, id, field, value, &err);
    if (c == nullptr)
        return err;
    storeField(*c, field, value);
    const int stored = fieldValue(*c, field);
    // A write on the GUI thread is the newest: it replaces what a worker left for the
    // frame or wrote in a pass still open.
    const bool superseded = c->pending[field];
    c->pending[field] = false;
    c->openPass[field] = 0;
    c->shown[field] = stored;
    // Panels are discarded on the GUI thread only after they leave the table, and their
    // records live while this reference does.
    const std::shared_ptr<PanelBase> panel = findPanel(handle);
    lock.unlock();
    if (superseded)
        frameApplied.notify_all();
    show->applyField(*panel, *c, field, stored);
    return 0;
}

} // namespace

} // namespace engine

using namespace engine;

extern "C" int DisplayPanel(int handle)
{
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    {
        std::lock_guard lock(engineLock);
        if (!findPanel(handle))
            return missingPanel(handle);
    }
    showHooks().showPanel(handle);
    return 0;
}

extern "C" int DiscardPanel(int handle)
{
    std::shared_ptr<PanelBase> panel;
    {
        std::lock_guard lock(engineLock);
        panel = findPanel(handle);
        if (!panel)
            return missingPanel(handle);
        panel->discarded = true;
        panelTable().erase(handle);
    }
    releaseWaiters();
    if (guiUp())
        showHooks().destroyPanel(panel);
    return 0;
}

extern "C" int GetCtrlVal(int handle, int id, void *value)
{
    if (value == nullptr)
        return PANEL_ERR_BAD_ATTR;
    std::lock_guard lock(engineLock);
    int missing = 0;
    const ControlBase *found = lookUpControl(handle, id, &missing);
    if (found == nullptr)
        return missing;
    copyValue(*found, value);
    return 0;
}

extern "C" int SetCtrlVal(int handle, int id, int value)
{
    return writeField(handle, id, VALUE, value);
}

extern "C" int SetCtrlText(int handle, int id, const char *text)
{
    if (text == nullptr)
        return PANEL_ERR_BAD_ATTR;
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    std::string shown;
    {
        std::lock_guard lock(engineLock);
        int err = 0;
        ControlBase *c = controlOfKind(handle, id, Kind::Text, &err);
        if (c == nullptr)
            return err;
        for (const char *p = text; *p != '\0' && shown.size() < size_t(c->maxLength); ++p)
            shown += (*p >= 0x20 && *p <= 0x7e) ? *p : '?';
        c->text = shown;
    }
    showHooks().showText(handle, id, shown);
    return 0;
}

extern "C" int SetCtrlAttribute(int handle, int id, int attribute, int value)
{
    switch (attribute) {
    case CTRL_ATTR_DIMMED:
        return writeField(handle, id, DIMMED, value);
    case CTRL_ATTR_COLOR:
        return writeField(handle, id, COLOR, value);
    case CTRL_ATTR_CHART_SPAN:
        return writeField(handle, id, SPAN, value);
    case CTRL_ATTR_CHART_PAUSED:
        return writeField(handle, id, PAUSED, value);
    default:
        return PANEL_ERR_BAD_ATTR;
    }
}

extern "C" int PanelChartAppend(int handle, int id, const PanelChartPoint *points, int count)
{
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    if (!chart::Inbox::valid(points, count))
        return PANEL_ERR_BAD_ATTR;
    std::unique_lock lock(engineLock);
    int err = 0;
    ControlBase *c = controlOfKind(handle, id, Kind::Chart, &err);
    if (c == nullptr)
        return err;
    if (!c->chartIn.take(points, count))
        return 0;
    c->value = c->chartIn.newestValue;
    if (onGuiThread()) {
        const std::shared_ptr<PanelBase> panel = findPanel(handle);
        lock.unlock();
        showHooks().appendChart(*panel, *c, points, count);
        return 0;
    }
    keepChartPoints(*c, points, count, lock);
    return 0;
}
