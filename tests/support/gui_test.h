// Shared by the in-process panel tests: the GUI comes up once per process, offscreen, or
// on the platform QUOREL_TEST_PLATFORM names.
#ifndef QUOREL_TESTS_GUI_TEST_H
#define QUOREL_TESTS_GUI_TEST_H

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>

// The widget of a loaded panel's control, found by its controlId (nullptr if none).
QWidget *controlWidget(int controlId);

// Runs the event loop until done() is true or the time-out passes; returns done().
bool waitFor(const std::function<bool()> &done,
             std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Writes text to a fresh file in the test's temporary folder; returns its path.
std::string writeTempFile(const std::string &name, const std::string &text);

// A panel file of panel 1 holding `controls` (panelControl items) in a column; `top`
// adds properties of the panel itself.
std::string panelXml(const std::string &controls, const std::string &top = "");
// One control of such a file: its widget class, object name, controlId and callback
// ("" for none); `more` adds its properties.
std::string panelControl(const std::string &cls, const std::string &name, int id,
                         const std::string &callback, const std::string &more = "");

// Captures what a call writes to standard error (fd 2).
std::string captureStderr(const std::function<void()> &call);

#endif
