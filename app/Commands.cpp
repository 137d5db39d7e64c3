/* The commands the panel sends the board: the PWM value, the outputs and the two LCD
 * lines, each built from the panel and written with UnoWrite; and a connect's wait for
 * the board, which holds them back until the board can take them. Main thread only,
 * like every command write. */
#include "Quorel.h"

/* ---- Building and writing ------------------------------------------------------------- */

/* Each returns UnoWrite's result: 0 when the command went out, else 1 (said on standard
 * error already). */

static int CommandWritePwm(unsigned char pwm)
{
    const char command[UNO_VALUE_CMD_LEN] = {static_cast<char>(UNO_CMD_PWM),
                                             static_cast<char>(pwm)};
    return UnoWrite(&device, command, UNO_VALUE_CMD_LEN);
}

/* The PWM control's value, read from `panel`, into pwmValue. */
static unsigned char CommandTakePwm(int panel)
{
    unsigned char pwm = 0;
    GetCtrlVal(panel, PANEL_PWM, &pwm);
    device.pwmValue = pwm;
    return pwm;
}

static int CommandWriteOutputs(void)
{
    const char command[UNO_VALUE_CMD_LEN] = {static_cast<char>(UNO_CMD_OUTPUTS),
                                             static_cast<char>(device.outputBits)};
    return UnoWrite(&device, command, UNO_VALUE_CMD_LEN);
}

// Sends one LCD line as it stands on the panel. The text is read into a buffer that
// holds any text control's value, so a panel file with a longer line cannot overrun
// it; the command takes at most 16 characters of it.
static int CommandWriteLine(int control, char letter)
{
    char text[PANEL_TEXT_MAX + 1] = "";
    GetCtrlVal(device.panel, control, text);
    char command[UNO_LINE_CMD_LEN];
    UnoBuildLineCommand(letter, text, command);
    return UnoWrite(&device, command, UNO_LINE_CMD_LEN);
}

// Both lines, the top one first; the bottom line is not sent when the top one failed
// (the port is gone: its message is out already).
static int CommandWriteLines(void)
{
    if (CommandWriteLine(PANEL_TOP_TEXT, static_cast<char>(UNO_CMD_TOP)) != 0)
        return 1;
    return CommandWriteLine(PANEL_BOTTOM_TEXT, static_cast<char>(UNO_CMD_BOTTOM));
}

/* ---- The connect's wait for the board --------------------------------------------------- */

/* A real Uno resets when its port opens, and its boot loader swallows what arrives until
 * the program runs (a second or more). So a connect sends the panel's PWM value only once
 * the board has answered, and it does not wait for that inside its callback: the event
 * loop runs on (the panel repaints, takes clicks, a disconnect or Quit acts at once), and
 * the connect goes on from it, looking every CONNECT_LOOK_MS. A command given meanwhile
 * would be swallowed too: it is held, and goes out after the PWM value. */
enum { CONNECT_LOOK_MS = 5 };

void CommandEndConnectWait(void)
{
    ++frontPanel.connectRound;
    LinkHintEnd();
    frontPanel.connectWaiting = 0;
    frontPanel.outputsHeld = 0;
    frontPanel.linesHeld = 0;
}

// One look of a waiting connect: on with the commands once the board can take them, else
// another look later. `round` names the connect that asked.
static void CommandConnectGoOn(void *round)
{
    if (reinterpret_cast<uintptr_t>(round) != frontPanel.connectRound || !frontPanel.connectWaiting)
        return;
    if (!UnoFirstReplyIn(&device)) {
        // With no event loop to go on from, the connect waits here, as it must.
        if (PanelCallLater(CONNECT_LOOK_MS, CommandConnectGoOn, round) == 0)
            return;
        UnoAwaitFirstReply(&device);
    }
    const int outputs = frontPanel.outputsHeld;
    const int lines = frontPanel.linesHeld;
    frontPanel.connectWaiting = 0;
    frontPanel.outputsHeld = 0;
    frontPanel.linesHeld = 0;
    // What was held goes after the PWM value, unless the port failed it.
    if (CommandWritePwm(CommandTakePwm(device.panel)) != 0)
        return;
    if (outputs && CommandWriteOutputs() != 0)
        return;
    if (lines)
        CommandWriteLines();
}

void CommandStartConnectWait(void)
{
    frontPanel.connectWaiting = 1;
    LinkHintStart();
    CommandConnectGoOn(reinterpret_cast<void *>(frontPanel.connectRound));
}

/* ---- What the callbacks send ---------------------------------------------------------- */

void CommandSendPwm(int panel)
{
    const unsigned char pwm = CommandTakePwm(panel);
    // A connect that waits for the board sends the control's value when it goes on.
    if (frontPanel.connectWaiting)
        return;
    CommandWritePwm(pwm);
}

void CommandFlipOutput(unsigned char bit)
{
    device.outputBits ^= bit;
    ShowPanelOutputs(device.panel);
    if (frontPanel.connectWaiting) {
        frontPanel.outputsHeld = 1;
        return;
    }
    CommandWriteOutputs();
}

// Either line's Return sends both lines (after the PWM value, when a connect waits for
// the board).
void CommandSendLines(void)
{
    if (frontPanel.connectWaiting) {
        frontPanel.linesHeld = 1;
        return;
    }
    CommandWriteLines();
}
