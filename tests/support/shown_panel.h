// A test fixture for the in-process panel tests: a panel loaded from a file and shown,
// discarded at the end unless the test discarded it.
#ifndef QUOREL_TESTS_SHOWN_PANEL_H
#define QUOREL_TESTS_SHOWN_PANEL_H

#include "gui_test.h"
#include "panel.h"

#include <gtest/gtest.h>

#include <string>

class ShownPanel : public testing::Test {
protected:
    // Loads panel 1 of a file holding `xml` (as file `name` in the test's folder) and
    // shows it; handle is the panel's.
    void show(const std::string &name, const std::string &xml)
    {
        handle = LoadPanel(0, writeTempFile(name, xml).c_str(), 1);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(DisplayPanel(handle), 0);
        ASSERT_TRUE(waitFor([] { return controlWidget(1) && controlWidget(1)->isVisible(); }));
    }
    void TearDown() override
    {
        if (handle >= 0)
            DiscardPanel(handle);
    }
    template <class W> W *widget(int id) { return qobject_cast<W *>(controlWidget(id)); }
    int handle = -1;
};

#endif
