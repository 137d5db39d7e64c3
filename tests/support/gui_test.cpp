/*
 * Brings the engine up once for the whole process, runs the tests between EngineInit and
 * EngineClose, and gives them helpers to build, load and watch panels. A test joins panelControl
 * items, wraps them with panelXml and saves the result through writeTempFile, whose path LoadPanel
 * can take. Saved panels and captured stderr share one temporary folder, made on first use.
 */
#include "gui_test.h"

#include "panel.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QVariant>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

QWidget *controlWidget(int controlId)
{
    // A widget in a visible window wins, as several loaded panels may use the same controlId;
    // hidden ones are searched only after that. The isValid() test matters for id 0, because
    // toInt() on a missing property also gives 0.
    for (QWidget *w : QApplication::allWidgets()) {
        QVariant id = w->property("controlId");
        if (id.isValid() && id.toInt() == controlId && w->window()->isVisible())
            return w;
    }
    for (QWidget *w : QApplication::allWidgets()) {
        QVariant id = w->property("controlId");
        if (id.isValid() && id.toInt() == controlId)
            return w;
    }
    return nullptr;
}

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero time-out.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

static std::string tempDir()
{
    static std::string dir;
    if (dir.empty()) {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char templ[] = "/tmp/quorel-test-XXXXXX";
        dir = mkdtemp(templ);
    }
    return dir;
}

std::string writeTempFile(const std::string &name, const std::string &text)
{
    std::string path = tempDir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string panelXml(const std::string &controls, const std::string &top)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>P</class>
<widget class="QWidget" name="P">
 <property name="panelNumber" stdset="0"><number>1</number></property>)" +
           top + R"(
 <layout class="QVBoxLayout" name="l">)" +
           controls + R"(
 </layout>
</widget>
<customwidgets><customwidget><class>LedIndicator</class><extends>QWidget</extends><header>led.h</header></customwidget>
<customwidget><class>StripChart</class><extends>QWidget</extends><header>strip_chart.h</header></customwidget></customwidgets>
</ui>
)";
}

std::string panelControl(const std::string &cls, const std::string &name, int id,
                         const std::string &callback, const std::string &more)
{
    // Arguments go in unescaped, so they must already be valid XML text.
    std::string s = "<item><widget class=\"" + cls + "\" name=\"" + name + "\">" +
                    "<property name=\"controlId\" stdset=\"0\"><number>" + std::to_string(id) +
                    "</number></property>";
    if (!callback.empty())
        s +=
            "<property name=\"callback\" stdset=\"0\"><string>" + callback + "</string></property>";
    return s + more + "</widget></item>";
}

std::string captureStderr(const std::function<void()> &call)
{
    std::fflush(stderr);
    std::string path = tempDir() + "/stderr.txt";
    int file = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // Keeps the real stderr open under another descriptor, to be put back after the call.
    int saved = dup(2);
    dup2(file, 2);
    close(file);
    call();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int main(int argc, char **argv)
{
    // Offscreen, but for the tests that need a real X server (tests/support/with-xvfb
    // gives them a private one).
    const char *platform = std::getenv("QUOREL_TEST_PLATFORM");
    // Must come before EngineInit, since Qt reads the variable when the application starts.
    setenv("QT_QPA_PLATFORM", platform != nullptr ? platform : "offscreen", 1);
    testing::InitGoogleTest(&argc, argv);
    if (EngineInit(nullptr, 0, 0) == 0) {
        std::fprintf(stderr, "the GUI did not come up (%s)\n", std::getenv("QT_QPA_PLATFORM"));
        return 1;
    }
    int result = RUN_ALL_TESTS();
    EngineClose();
    return result;
}
