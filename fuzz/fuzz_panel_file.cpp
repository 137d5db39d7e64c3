// The panel-file loader against any file content.
//
// The input is written to a file in a private temporary folder and loaded as panel
// 1 on an offscreen Qt. LoadPanel must give a handle, which is then discarded, or a
// negative PANEL_ERR_* with exactly one line on standard error naming the file;
// nothing may crash, hang or leak. Qt keeps every widget in a list of its own, so a
// widget left behind is no leak to LeakSanitizer: the count of widgets must be what it
// was before the input. The callbacks the program's panel file and the
// panel tests bind are defined here, so that such files load.
#include "panel.h"
#include "program.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#define QUOREL_FUZZ_CALLBACK(name)                                                                 \
    extern "C" __attribute__((visibility("default"), used)) int name(int, int, int, void *, int,   \
                                                                     int)                          \
    {                                                                                              \
        return 0;                                                                                  \
    }
QUOREL_FUZZ_CALLBACK(Arduino_Connect)
QUOREL_FUZZ_CALLBACK(Quit)
QUOREL_FUZZ_CALLBACK(B1)
QUOREL_FUZZ_CALLBACK(B2)
QUOREL_FUZZ_CALLBACK(B3)
QUOREL_FUZZ_CALLBACK(B4)
QUOREL_FUZZ_CALLBACK(PWM_Set)
QUOREL_FUZZ_CALLBACK(LCD_Top_String)
QUOREL_FUZZ_CALLBACK(LCD_Bottom_String)
QUOREL_FUZZ_CALLBACK(Chart_Span)
QUOREL_FUZZ_CALLBACK(Chart_Pause)
QUOREL_FUZZ_CALLBACK(Record_File)
QUOREL_FUZZ_CALLBACK(PanelTestCommit)
QUOREL_FUZZ_CALLBACK(PanelTestClose)

namespace {

bool verbose = false; // QUOREL_FUZZ_VERBOSE=1: say what each input gave
std::string folder;   // private temporary folder
std::string path;     // the panel file, rewritten for every input

// The standard streams bind to the stdio streams when they are first set up; that must
// not happen while `stderr` is the capture below (it would keep the closed capture).
std::ios_base::Init streams;

// A small panel, loaded once before any input: the libraries Qt loads on first use
// are in and set up, not in the middle of an input.
const char warmUp[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>P</class>
<widget class="QWidget" name="P">
 <property name="panelNumber" stdset="0"><number>1</number></property>
 <layout class="QVBoxLayout" name="l">
  <item><widget class="QPushButton" name="b">
   <property name="controlId" stdset="0"><number>1</number></property>
   <property name="callback" stdset="0"><string>Quit</string></property>
   <property name="text"><string>Quit</string></property></widget></item>
  <item><widget class="QLineEdit" name="t">
   <property name="controlId" stdset="0"><number>2</number></property>
   <property name="maxLength"><number>16</number></property></widget></item>
  <item><widget class="QSpinBox" name="n">
   <property name="controlId" stdset="0"><number>3</number></property></widget></item>
  <item><widget class="LedIndicator" name="d">
   <property name="controlId" stdset="0"><number>4</number></property></widget></item>
 </layout>
</widget>
<customwidgets><customwidget><class>LedIndicator</class><extends>QWidget</extends><header>led.h</header></customwidget></customwidgets>
</ui>
)";

void WriteFile(const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::perror("fuzz_panel_file: writing the panel file");
        std::abort();
    }
}

[[noreturn]] void Fail(const char *what, int handle, const std::string &said)
{
    std::fprintf(stderr, "fuzz_panel_file: %s (LoadPanel gave %d; standard error said \"%s\")\n",
                 what, handle, said.c_str());
    std::abort();
}

void RemoveFolder()
{
    unlink(path.c_str());
    rmdir(folder.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    EngineSetProgramName("fuzz_panel_file");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char *v = std::getenv("QUOREL_FUZZ_VERBOSE");
    verbose = v != nullptr && std::strcmp(v, "1") == 0;
    const char *tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorel-fuzz-panel-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("fuzz_panel_file: mkdtemp");
        std::abort();
    }
    folder = dir;
    path = folder + "/panel.uir";
    std::atexit(RemoveFolder);
    if (EngineInit(nullptr, 0, 0) != 1) {
        std::fprintf(stderr, "fuzz_panel_file: the offscreen GUI did not come up\n");
        std::abort();
    }
    WriteFile(reinterpret_cast<const uint8_t *>(warmUp), sizeof warmUp - 1);
    const int handle = LoadPanel(0, path.c_str(), 1);
    if (handle < 0 || DiscardPanel(handle) != 0) {
        std::fprintf(stderr, "fuzz_panel_file: the warm-up panel did not load\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const qsizetype widgets = QApplication::allWidgets().size();
    WriteFile(data, size);

    // What the loader says on standard error, caught in memory. (The engine prints
    // through the stdio stream `stderr`; libFuzzer and the sanitizers keep the real
    // descriptor 2.)
    char *said = nullptr;
    size_t saidLen = 0;
    FILE *capture = open_memstream(&said, &saidLen);
    FILE *real = stderr;
    stderr = capture;
    const int handle = LoadPanel(0, path.c_str(), 1);
    stderr = real;
    std::fclose(capture);
    const std::string text(said, saidLen);
    std::free(said);
    if (verbose)
        std::fprintf(stderr, "fuzz_panel_file: LoadPanel gave %d; %s", handle,
                     text.empty() ? "nothing on standard error\n" : text.c_str());

    if (handle >= 0) {
        if (!text.empty())
            Fail("a panel that loaded printed on standard error", handle, text);
        if (DiscardPanel(handle) != 0)
            Fail("the loaded panel could not be discarded", handle, text);
    } else {
        if (handle != PANEL_ERR_FILE && handle != PANEL_ERR_NO_PANEL &&
            handle != PANEL_ERR_CALLBACK)
            Fail("a failed load gave an unexpected result", handle, text);
        if (text.empty() || text.find('\n') != text.size() - 1)
            Fail("a failed load did not print exactly one line", handle, text);
        if (text.rfind("fuzz_panel_file: panel file " + path + ": ", 0) != 0)
            Fail("a failed load's line does not name the file", handle, text);
    }
    // What the discarded widgets and Qt left queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    if (QApplication::allWidgets().size() != widgets)
        Fail(("widgets were left behind: " +
              std::to_string(QApplication::allWidgets().size() - widgets))
                 .c_str(),
             handle, text);
    return 0;
}
