"""The strip chart: its trace follows the potentiometer on screen, stops at a disconnect,
starts apart at a connect, stands still while paused, and tells assistive technology the
newest values."""

import time
import unittest

import harness
from harness import DISCONNECT_LOG, settle

CHART = "Strip chart of the readings"
# The lanes of the key and the four status inputs take the chart's bottom; the main plot
# is above them (5 lanes of 12 pixels and a 3-pixel gap).
LANES_HEIGHT = 5 * 15
# The lanes' names and the span stand in a margin this wide at the chart's left.
NAMES_MARGIN = 50


def is_trace(rgb):
    """The main trace's green (0x30e060), drawn over the chart's dark ground."""
    r, g, b = rgb
    return g >= 150 and g - max(r, b) >= 60


def trace_columns(shot, chart):
    """For each pixel column of the chart's main plot, the mean row of the trace's pixels
    there (relative to the plot's top), or None where the trace is not."""
    x0, y0, w, h = chart["extents"]
    plot_h = h - LANES_HEIGHT
    columns = []
    for x in range(x0 + 2, x0 + w - 2):
        rows = [y for y in range(y0 + 2, y0 + plot_h) if is_trace(shot.pixel(x, y))]
        columns.append(sum(rows) / len(rows) - y0 if rows else None)
    return columns, plot_h


def newest_row(columns):
    """The trace's row at its right end: where the newest reply is drawn."""
    drawn = [row for row in columns if row is not None]
    if not drawn:
        raise harness.HarnessError("no trace on the chart")
    return drawn[-1]


def gaps(columns):
    """Widths of the runs of columns without the trace between two runs with it."""
    found, run, seen = [], 0, False
    for row in columns:
        if row is None:
            run += 1
            continue
        if seen and run:
            found.append(run)
        seen, run = True, 0
    return found


class Chart(harness.PanelTest):
    def start(self, analog):
        h = self.harness()
        h.start_display()
        sim = h.start_sim("--no-reset", "--analog", str(analog))
        h.start_quorel(com={5: sim.link})
        self.connect(h, sim)
        self.wait_analog(h, analog)
        return h, sim

    def wait_analog(self, h, analog):
        return h.wait_control(CHART, lambda c: c["description"].startswith("Analog %d," % analog), "the newest analog reading")

    def test_trace_follows_the_potentiometer_and_names_the_newest_values(self):
        h, sim = self.start(100)
        description = h.control(CHART)["description"]
        self.assertEqual(description, "Analog 100, Key None, Status 0 0, Status 1 0, Status 2 0, Status 3 0")
        time.sleep(0.3)
        low, plot_h = trace_columns(h.screenshot("low"), h.control(CHART))
        # readings run 0..1023 from the plot's bottom to its top
        self.assertAlmostEqual(newest_row(low), (plot_h - 3) * (1 - 100 / 1023), delta=6, msg="the trace at 100")
        sim.send("analog 900")
        sim.send("status 5")
        self.wait_analog(h, 900)
        self.assertIn("Status 0 1, Status 1 0, Status 2 1", h.control(CHART)["description"])
        time.sleep(0.3)
        high, _ = trace_columns(h.screenshot("high"), h.control(CHART))
        self.assertAlmostEqual(newest_row(high), (plot_h - 3) * (1 - 900 / 1023), delta=6, msg="the trace at 900")
        self.assertLess(newest_row(high), newest_row(low) - plot_h / 2, "the trace moved up the chart")
        self.assertCleanStderr(h)
        h.end()

    def test_a_disconnect_stops_the_trace_and_a_connect_starts_apart(self):
        h, sim = self.start(200)
        time.sleep(1.0)
        before = h.stdout()
        h.click("Connect")
        h.wait_stdout(before + DISCONNECT_LOG)
        time.sleep(0.3)
        chart = h.control(CHART)
        stopped = h.screenshot("stopped").region(chart)
        time.sleep(1.0)
        self.assertEqual(h.screenshot("later").region(chart), stopped, "the chart stands still after a disconnect")
        columns, _ = trace_columns(h.screenshot("kept"), chart)
        self.assertGreater(sum(row is not None for row in columns), 20, "the trace stays on the chart")

        sim.send("analog 800")
        time.sleep(1.5)  # a gap of some 1.5 s of 10: a sixth of the chart's width
        self.connect(h, sim)
        self.wait_analog(h, 800)
        time.sleep(0.5)
        columns, plot_h = trace_columns(h.screenshot("reconnected"), h.control(CHART))
        self.assertAlmostEqual(newest_row(columns), (plot_h - 3) * (1 - 800 / 1023), delta=6, msg="the new trace at 800")
        self.assertTrue(
            any(width >= 25 for width in gaps(columns)),
            "no line across the disconnected time: gaps %r" % gaps(columns),
        )
        h.end()

    def test_pause_freezes_the_view_while_polling_goes_on(self):
        h, sim = self.start(300)
        h.click("Pause the chart")
        h.wait_control(CHART, lambda c: c["description"].endswith(", paused"), "paused")
        time.sleep(0.3)
        chart = h.control(CHART)
        frozen = h.screenshot("paused").region(chart)
        sim.send("analog 700")
        h.wait_control("Analog reading", lambda c: c["value"] == 700.0, "the analog number goes on")
        self.wait_analog(h, 700)
        self.assertEqual(h.screenshot("still").region(chart), frozen, "a paused chart does not move")
        h.click("Pause the chart")
        h.wait_control(CHART, lambda c: not c["description"].endswith(", paused"), "running again")
        time.sleep(0.3)
        columns, plot_h = trace_columns(h.screenshot("resumed"), h.control(CHART))
        self.assertAlmostEqual(newest_row(columns), (plot_h - 3) * (1 - 700 / 1023), delta=6, msg="the trace at 700")
        h.end()

    def test_the_pointer_reads_out_time_and_values(self):
        h, sim = self.start(400)
        time.sleep(1.0)
        chart = h.control(CHART)
        x0, y0, w, _ = chart["extents"]

        def readout_pixels(shot):
            # the readout's light text (0xd0e0d8) at the plot's top left, where nothing else is
            # (the span's text stands in the names' margin left of the plot)
            return sum(
                1
                for x in range(x0 + NAMES_MARGIN + 4, x0 + w // 2)
                for y in range(y0 + 2, y0 + 15)
                if min(shot.pixel(x, y)) >= 180 and max(shot.pixel(x, y)) - min(shot.pixel(x, y)) < 40
            )

        h.xdotool("mousemove", "0", "0")
        time.sleep(0.3)
        self.assertEqual(readout_pixels(h.screenshot("away")), 0, "no readout while the pointer is elsewhere")
        h.xdotool("mousemove", str(x0 + w - 20), str(y0 + 40))
        time.sleep(0.3)
        self.assertGreater(readout_pixels(h.screenshot("over")), 20, "the readout under the pointer")
        h.end()

    def test_seconds_shown_changes_the_view(self):
        h, sim = self.start(500)
        time.sleep(2.0)
        columns, _ = trace_columns(h.screenshot("ten"), h.control(CHART))
        drawn_10 = sum(row is not None for row in columns)
        h.key("alt+s", "ctrl+a")
        h.type("2")
        h.key("Return")
        time.sleep(0.5)
        columns, _ = trace_columns(h.screenshot("two"), h.control(CHART))
        drawn_2 = sum(row is not None for row in columns)
        # about 2 s of trace over a tenth, then all of the 2 s view
        self.assertLess(drawn_10, len(columns) * 0.5, "some 2 s of 10 are drawn")
        self.assertGreater(drawn_2, len(columns) * 0.9, "the 2 s view is full")
        h.end()


if __name__ == "__main__":
    unittest.main()
