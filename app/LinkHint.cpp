/* The hint beside the link for a board that says nothing after a connect: most often a
 * new Uno without the board program, or the wrong port. It names the port as the user
 * knows it (the device the COM number stands for) and the button that flashes the
 * board program. The connect's own wait gives up on a silent board at
 * UNO_CONNECT_WAIT_MS; the hint comes a little later, once that reset has surely
 * passed, and goes with the board's first reply. Everything here runs on the main
 * thread, from the event loop: one look at the due time, then, while the hint shows,
 * looks every LINK_HINT_LOOK_MS until the board answers. No thread, no spin, and nothing
 * on standard output (the poller has said on standard error already that the board is
 * silent). */
#include "Quorel.h"

#include "ports.h"

#include <cstdio>
#include <mutex>

/* How long after a connect a board that has not answered gets the hint, and how often a
 * showing hint looks for the first reply (so that it goes within a frame or two). */
enum { LINK_HINT_AFTER_MS = 3000, LINK_HINT_LOOK_MS = 20 };

static_assert(static_cast<int>(LINK_HINT_AFTER_MS) > static_cast<int>(UNO_CONNECT_WAIT_MS),
              "the hint must not come while a real Uno may still be in its reset");

/* 1 once the latest open has settled: a whole reply came, or the port failed outright
 * (which has its own message; the hint would only mislead then). */
static int LinkHintBoardAnswered(UnoDevice *dev)
{
    const uint32_t open = dev->openCount.load();
    std::lock_guard<std::mutex> hold(dev->settleLock);
    return static_cast<int32_t>(dev->settledOpen - open) >= 0;
}

/* While it shows nothing the line is dimmed, which takes it out of the Tab order: a
 * person tabbing past Connect does not land on an empty, borderless line. Shown, Tab
 * reaches it and a screen reader reads it whole. */
static void LinkHintShow(const char *text, int shown)
{
    SetCtrlText(device.panel, PANEL_LINK_HINT, text);
    SetCtrlAttribute(device.panel, PANEL_LINK_HINT, CTRL_ATTR_DIMMED, !shown);
    frontPanel.hintShown = shown;
}

// One look of the hint; `round` names the connect that asked (a later connect,
// disconnect or quit has moved connectRound on, and the look does nothing).
static void LinkHintLook(void *round)
{
    if (reinterpret_cast<uintptr_t>(round) != frontPanel.connectRound)
        return;
    if (LinkHintBoardAnswered(&device)) {
        // Once gone the hint stays gone for this connect: no further look is made.
        if (frontPanel.hintShown)
            LinkHintShow("", 0);
        return;
    }
    if (!frontPanel.hintShown)
        LinkHintShow(frontPanel.hintText, 1);
    PanelCallLater(LINK_HINT_LOOK_MS, LinkHintLook, round);
}

void LinkHintStart(void)
{
    // The port as the link opened it: the device COM n stands for (on Windows COMn).
    const int port = device.port.load();
    char name[COM_PORT_TEXT] = "";
    if (ComResolvePort(port, name, sizeof name, nullptr, nullptr) != 0 || name[0] == '\0')
        std::snprintf(name, sizeof name, "COM%d", port);
    std::snprintf(frontPanel.hintText, sizeof frontPanel.hintText,
                  "no answer from the board on %s - is the board program on it? "
                  "Board program... flashes it",
                  name);
    // Without an event loop (PanelCallLater fails) there is nobody to show it to.
    PanelCallLater(LINK_HINT_AFTER_MS, LinkHintLook,
                   reinterpret_cast<void *>(frontPanel.connectRound));
}

void LinkHintEnd(void)
{
    if (frontPanel.hintShown)
        LinkHintShow("", 0);
}
