// The GUI thread's longest stall during a flash from the board program dialog: the real
// front panel (WinMain, its workers, the dialog) connected to uno-avr (the Uno's
// bootloader), Board program… and Flash pressed with the link on, the real avrdude
// writing and verifying the shipped program, and the link back on afterwards. A timer on
// the GUI thread asks to run every 2 ms and measures its own lateness: the longest gap
// between two of its runs, less the 2 ms asked, is the longest time the GUI thread was
// kept from its events, from Flash pressed to the board's first reply after the flash.
//
//   quorel-bench-flash-stall [RUNS]     (Qt's platform from QT_QPA_PLATFORM: under the
//                                        benchmark's Xvfb, or offscreen)
// Standard output: "flash_gui_stall_max_ms N ms" (the worst of the runs),
// "flash_gui_stall_p99_ms N ms" (of every gap, all runs), "flash_dialog_seconds N s"
// (Flash pressed to the flash's end, the slowest run); progress on standard error.
#include "Quorel.h"
#include "panel.h"
#include "startup.h"
#include "uno_avr_runner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int TICK_MS = 2;

QAbstractButton *Button(int panelNumber, int id)
{
    for (QWidget *w : QApplication::allWidgets()) {
        const QVariant cid = w->property("controlId");
        if (cid.isValid() && cid.toInt() == id && w->window()->isVisible() &&
            w->window()->property("panelNumber").toInt() == panelNumber)
            return qobject_cast<QAbstractButton *>(w);
    }
    return nullptr;
}

struct Run {
    double worstMs = 0;
    double seconds = 0;
    bool ok = false;
    std::vector<double> gapsMs;
};

// One flash with the link on, from a board with the bootloader alone.
Run FlashOnce(const std::string &dir)
{
    Run run;
    const std::string blank = dir + "/blank.hex";
    std::ofstream(blank) << ":00000001FF\n";
    std::filesystem::remove(dir + "/flash.bin");
    UnoAvr::Options options;
    options.args = {"--firmware", blank, "--flash-file", dir + "/flash.bin"};
    UnoAvr board(options);
    if (!board.started()) {
        std::fprintf(stderr, "flash-stall: uno-avr did not start: %s\n", board.errors().c_str());
        return run;
    }
    setenv("QUOREL_COM5", board.link().c_str(), 1);

    QElapsedTimer clock;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    qint64 last = -1;
    bool measuring = false;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (measuring && last >= 0) {
            const double late = double(now - last) / 1e6 - TICK_MS;
            run.gapsMs.push_back(std::max(late, 0.0));
            run.worstMs = std::max(run.worstMs, late);
        }
        last = now;
    });
    // The steps, each from the event loop once the one before is done.
    int step = 0;
    qint64 flashAt = 0;
    uint64_t repliesBefore = 0;
    QTimer steps;
    QObject::connect(&steps, &QTimer::timeout, [&] {
        switch (step) {
        case 0:
            Button(PANEL, PANEL_CONNECT)->click();
            step = 1;
            break;
        case 1:
            Button(PANEL, PANEL_BOARD_PROGRAM)->click();
            step = 2;
            break;
        case 2:
            if (Button(BOARD, BOARD_FLASH) == nullptr)
                break;
            repliesBefore = UnoHistoryEnd(&device.replies);
            measuring = true;
            last = clock.nsecsElapsed();
            flashAt = last;
            Button(BOARD, BOARD_FLASH)->click();
            step = 3;
            break;
        case 3:
            if (Button(BOARD, BOARD_FLASH)->isEnabled()) {
                run.seconds = double(clock.nsecsElapsed() - flashAt) / 1e9;
                step = 4;
            }
            break;
        case 4:
            // On to the first reply after the flash: the reconnect is part of it.
            if (UnoHistoryEnd(&device.replies) != repliesBefore) {
                measuring = false;
                run.ok = boardProgram.job.phase == FLASH_DONE;
                Button(BOARD, BOARD_CLOSE)->click();
                step = 5;
            }
            break;
        case 5:
            Button(PANEL, PANEL_QUIT)->click();
            step = 6;
            break;
        }
        if (clock.elapsed() > 120000) {
            std::fprintf(stderr, "flash-stall: no end after 120 s (step %d)\n", step);
            QuitUserInterface(0);
        }
    });
    QTimer::singleShot(0, [&] {
        clock.start();
        tick.start(TICK_MS);
        steps.start(20);
    });
    WinMain(nullptr, nullptr, nullptr, 1);
    unsetenv("QUOREL_COM5");
    if (!run.ok)
        std::fprintf(stderr, "flash-stall: the flash did not end well: %s\n",
                     FlashResultLine(&boardProgram.job));
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (std::getenv("QUOREL_AVRDUDE") == nullptr)
        setenv("QUOREL_AVRDUDE", AVRDUDE_PATH, 1);
    // The program's log goes to standard output; the figures must be alone there.
    const int figures = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);

    char dirTemplate[] = "/tmp/quorel-bench-flash-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr)
        return 1;
    // Up before the runs, so that their timers have the event loop; WinMain finds it up.
    if (EngineInit(nullptr, 0, 0) == 0)
        return 1;

    double worst = 0, slowest = 0;
    std::vector<double> gaps;
    for (int i = 0; i < runs; ++i) {
        const Run run = FlashOnce(dirTemplate);
        if (!run.ok) {
            std::filesystem::remove_all(dirTemplate);
            EngineClose();
            return 1;
        }
        std::fprintf(stderr, "flash-stall: run %d: longest stall %.1f ms, flash %.2f s\n", i + 1,
                     run.worstMs, run.seconds);
        worst = std::max(worst, run.worstMs);
        slowest = std::max(slowest, run.seconds);
        gaps.insert(gaps.end(), run.gapsMs.begin(), run.gapsMs.end());
    }
    std::filesystem::remove_all(dirTemplate);
    EngineClose();
    std::sort(gaps.begin(), gaps.end());
    const double p99 = gaps.empty() ? 0 : gaps[size_t(double(gaps.size() - 1) * 0.99)];
    dprintf(figures, "flash_gui_stall_max_ms %.1f ms\n", worst);
    dprintf(figures, "flash_gui_stall_p99_ms %.1f ms\n", p99);
    dprintf(figures, "flash_dialog_seconds %.2f s\n", slowest);
    return 0;
}
