"""What runs inside the panel: only the program, Qt Widgets and what a Qt Widgets window
itself loads (the platform plugin and the like). The panel file is built from Qt's stock
widgets and the program's own classes, so no Qt Designer plugin may be loaded for it:
neither those in Qt's own Designer folder (on Debian the Qt Quick widget's, which would
bring Qt Quick and QML along) nor a library someone has put into a "designer" folder on
QT_PLUGIN_PATH (here a copy of the program's own Designer plugin, a real one).

Read from /proc/PID/maps of the real program once its panel is up and polling a board."""

import os
import shutil
import unittest

import harness

# Libraries the panel has no use for, by the start of their file name.
UNWANTED_LIBRARIES = ["libQt6Quick.so", "libQt6QuickWidgets.so", "libQt6Qml.so", "libQt6QmlModels.so"]


def mapped_files(pid):
    """Every file mapped into process pid."""
    files = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split(None, 5)
            if len(fields) == 6 and fields[5].startswith("/"):
                files.add(fields[5].rstrip("\n"))
    return files


def designer_plugin_folder(path):
    """True for a file in a folder named "designer" (a Qt Designer plugin folder)."""
    return os.path.basename(os.path.dirname(path)) == "designer"


class NoDesignerPlugins(harness.PanelTest):
    def test_the_running_panel_maps_no_designer_plugin_and_no_qt_quick(self):
        plugin = os.environ.get("QUOREL_DESIGNER_PLUGIN")
        if not plugin:
            raise unittest.SkipTest("QUOREL_DESIGNER_PLUGIN is not set (ctest sets it)")
        h = self.harness()
        planted_folder = os.path.join(h.folder, "plugins", "designer")
        os.makedirs(planted_folder)
        planted = os.path.join(planted_folder, "libplanted_widgets.so")
        shutil.copy(plugin, planted)

        h.start_display()
        sim = h.start_sim()
        h.start_quorel(com={5: sim.link}, env={"QT_PLUGIN_PATH": os.path.join(h.folder, "plugins")})
        h.key("alt+c")
        sim.wait_for_frames(lambda f: f.count("S") >= 5, "status requests at the board after Connect")
        files = mapped_files(h.app.pid)
        # The maps were read from the panel itself: Qt Widgets and its X11 platform plugin are there.
        self.assertTrue(any(os.path.basename(f).startswith("libQt6Widgets.so") for f in files), sorted(files))
        self.assertTrue(any(os.path.basename(f) == "libqxcb.so" for f in files), sorted(files))

        cases = [
            ("a Qt Designer plugin", [f for f in files if designer_plugin_folder(f)]),
            ("the library planted in a designer folder on QT_PLUGIN_PATH",
             [f for f in files if os.path.realpath(f) == os.path.realpath(planted)]),
            ("Qt Quick or QML", [f for f in files if any(os.path.basename(f).startswith(u) for u in UNWANTED_LIBRARIES)]),
        ]
        for what, found in cases:
            with self.subTest(what):
                self.assertEqual(sorted(found), [], "the running panel has %s loaded, which it never uses" % what)
        self.assertIsNone(h.app.poll(), "the panel ended while it was looked at")


if __name__ == "__main__":
    unittest.main()
