// The commit rules: what a person enters becomes a control's newest value, and what a
// person does raises the control's callback (the back ends decide which of their
// widgets' events are such doings).
#include "panel_core.h"

#include <vector>

namespace engine {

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
        } else if (ControlBase *c = findControl(handle, id)) {
            callback = c->callback;
            c->lastCommitted = c->value;
        }
    }
    if (callback != nullptr)
        callback(handle, id, EVENT_COMMIT, nullptr, 0, 0);
}

// The control shows the entry already: a worker's later write of the value it showed
// before is a change.
void takeEntry(int handle, int id, int value)
{
    std::lock_guard lock(engineLock);
    ControlBase *c = findControl(handle, id);
    if (c == nullptr)
        return;
    c->value = value;
    c->shown[VALUE] = value;
    c->pending[VALUE] = false;
    c->openPass[VALUE] = 0;
}

void takeEntryText(int handle, int id, std::string text)
{
    std::lock_guard lock(engineLock);
    if (ControlBase *c = findControl(handle, id))
        c->text = std::move(text);
}

bool changedSinceCommit(int handle, int id)
{
    std::lock_guard lock(engineLock);
    const ControlBase *c = findControl(handle, id);
    return c != nullptr && c->value != c->lastCommitted;
}

void closeEveryPanel()
{
    std::vector<int> closable;
    {
        std::lock_guard lock(engineLock);
        for (auto &[handle, panel] : panelTable())
            if (!panel->discarded && panel->closeCallback != nullptr)
                closable.push_back(handle);
    }
    for (int handle : closable)
        raiseCommit(handle, 0);
    if (closable.empty())
        QuitUserInterface(0);
}

} // namespace engine
