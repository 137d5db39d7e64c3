"""Qt Designer with Quorel's plugin, used as a person who edits the panel uses it.

The real Designer (Debian's designer-qt6) runs under a private Xvfb with the plugin of this
build tree (QT_PLUGIN_PATH) and a settings file of its own, in its mode of one top-level
window per tool, so the form is a window of its own on the screen. It is worked through
X input (xdotool) and read through AT-SPI and screenshots, with the end-to-end harness of
tests/e2e/. The program's own pictures of a light come from light_picture, which draws
with the program's widget code.

  - Designer shows every light of the panel exactly as the program draws it: the same
    pixels, lit and unlit, in its colour, dimmed or not.
  - A light dragged in from the widget box ("Quorel" group) and given an id in the
    property editor is saved with that id and nothing the program does not read; the
    program loads the saved panel, shows the new light, and its end-to-end test of the
    commands passes against that file.
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "e2e")
sys.path.insert(0, E2E)

import harness  # noqa: E402
from harness import EVENT_TIMEOUT, START_TIMEOUT, HarnessError, wait_until  # noqa: E402

FORM_TITLE = "Quorel: Arduino Uno front panel - Quorel.uir"
NEW_ID = 42
DEFAULT_COLOUR = 0x00D000  # a light's colour when the file gives none


def setting(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest("%s is not set (ctest sets it)" % name)
    return value


# ---- The panel file ---------------------------------------------------------------------


def properties(widget):
    """A widget element's own properties, by name, as Python values."""
    out = {}
    for prop in widget.findall("property"):
        value = prop[0]
        if value.tag == "bool":
            out[prop.get("name")] = value.text == "true"
        elif value.tag == "number":
            out[prop.get("name")] = int(value.text)
        elif value.tag == "color":
            out[prop.get("name")] = (int(value.find("red").text) << 16) | (int(value.find("green").text) << 8) | int(value.find("blue").text)
        elif value.tag == "string":
            out[prop.get("name")] = value.text or ""
        else:
            # A size and the like: its elements and texts, not how the file lays them out.
            out[prop.get("name")] = tuple((e.tag, (e.text or "").strip()) for e in value.iter())
    return out


def lights(root):
    """Every light of a panel, by object name: its properties as written in the file."""
    return {w.get("name"): properties(w) for w in root.iter("widget") if w.get("class") == "LedIndicator"}


def shown_state(props):
    """What a light shows, from its properties: lit, enabled, colour."""
    return (props.get("lit", False), props.get("enabled", True), props.get("color", DEFAULT_COLOUR))


def set_property(widget, name, tag, text):
    for prop in widget.findall("property"):
        if prop.get("name") == name:
            widget.remove(prop)
    prop = ET.SubElement(widget, "property", {"name": name, "stdset": "0"} if name == "lit" else {"name": name})
    ET.SubElement(prop, tag).text = text


def custom_widgets(root):
    return [ET.tostring(c, encoding="unicode").split() for c in root.iter("customwidget")]


# ---- The program's pictures, and the screen ----------------------------------------------


def parse_pam(data):
    header, _, pixels = data.partition(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in header.splitlines()[1:])
    width, height = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])
    if len(pixels) != width * height * 4:
        raise HarnessError("light_picture wrote a cut-short picture")
    return width, height, pixels


_pictures = {}


def program_picture(state, width, height):
    """The program's own picture of a light in this state and size: (w, h, RGBA bytes)."""
    key = (state, width, height)
    if key not in _pictures:
        lit, enabled, colour = state
        done = subprocess.run(
            [setting("QUOREL_LIGHT_PICTURE"), str(int(lit)), str(int(enabled)), "%06x" % colour, str(width), str(height)],
            capture_output=True,
            timeout=EVENT_TIMEOUT,
            check=True,
        )
        _pictures[key] = parse_pam(done.stdout)
    return _pictures[key]


def mismatch(shot, x0, y0, picture):
    """None when the screen at x0,y0 shows the picture (every pixel the light covers
    fully), else where it does not."""
    width, height, pixels = picture
    for y in range(height):
        for x in range(width):
            r, g, b, a = pixels[(y * width + x) * 4 : (y * width + x) * 4 + 4]
            if a == 255 and shot.pixel(x0 + x, y0 + y) != (r, g, b):
                return "at %d,%d the screen has #%02x%02x%02x, the program draws #%02x%02x%02x" % ((x, y) + shot.pixel(x0 + x, y0 + y) + (r, g, b))
    return None


def find_picture(shot, area, picture):
    """Where in area (x, y, w, h) of the screen the picture is, or None."""
    ax, ay, aw, ah = area
    for y in range(ay, ay + ah):
        for x in range(ax, ax + aw):
            if mismatch(shot, x, y, picture) is None:
                return (x, y)
    return None


def keep_png(shot, name):
    """The screenshot as a PNG next to it in the test's folder, to look at."""
    png = os.path.splitext(shot.path)[0] + ".png"
    subprocess.run(["convert", shot.path, png], check=True, capture_output=True, timeout=EVENT_TIMEOUT)
    return png


# ---- Designer ----------------------------------------------------------------------------


def start_designer(h, panel):
    """Designer on h's display with the build's plugin, editing the panel file."""
    home = os.path.join(h.folder, "home")
    os.makedirs(os.path.join(home, ".config", "QtProject"))
    # currentMode=1: every tool and form a top-level window of its own.
    with open(os.path.join(home, ".config", "QtProject", "Designer.conf"), "w") as f:
        f.write("[UI]\ncurrentMode=1\n")
    env = dict(h.base_env)
    env.update(
        {
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "QT_PLUGIN_PATH": setting("QUOREL_DESIGNER_PLUGINS"),
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
        }
    )
    h.stdout_path = os.path.join(h.folder, "designer.stdout")
    h.stderr_path = os.path.join(h.folder, "designer.stderr")
    with open(h.stdout_path, "wb") as out, open(h.stderr_path, "wb") as err:
        h.app = harness.spawn([setting("QUOREL_DESIGNER"), panel], stdout=out, stderr=err, env=env, cwd=h.folder)
    h._start_agent()

    def form_shown():
        if h.app.poll() is not None:
            raise HarnessError("designer exited with %s; stderr:\n%s" % (h.app.returncode, h.stderr()))
        return h._has_control("Right key")

    wait_until(form_shown, START_TIMEOUT, "the panel's lights in Designer's form on the accessibility bus")
    form = h.xdotool("search", "--onlyvisible", "--name", "^%s" % re.escape(FORM_TITLE)).split()
    if not form:
        raise HarnessError("no form window %r" % FORM_TITLE)
    return int(form[0])


def click_at(h, x, y, repeat=1):
    h.xdotool("mousemove", str(x), str(y), "click", "--repeat", str(repeat), "1")


def drag(h, start, end, steps=10):
    """A left-button drag as a hand makes it: press, move in steps, release."""
    sx, sy = start
    ex, ey = end
    h.xdotool("mousemove", str(sx), str(sy), "mousedown", "1")
    for i in range(1, steps + 1):
        time.sleep(0.05)
        h.xdotool("mousemove", str(sx + (ex - sx) * i // steps), str(sy + (ey - sy) * i // steps))
    time.sleep(0.3)
    h.xdotool("mouseup", "1")


def centre(extents):
    x, y, w, h = extents
    return x + w // 2, y + h // 2


class DesignerTest(harness.PanelTest):
    def panel_copy(self, h, change=None):
        """The program's panel file in the test's folder, changed by change(root)."""
        tree = ET.parse(setting("QUOREL_PANEL_FILE"))
        if change is not None:
            change(tree.getroot())
        path = os.path.join(h.folder, "Quorel.uir")
        tree.write(path, encoding="UTF-8", xml_declaration=True)
        return path

    def test_designer_shows_every_light_as_the_program_draws_it(self):
        def light_one_up(root):
            # The file's lights all start unlit and dimmed: show Designer a lit one and
            # an unlit one that are not dimmed too.
            for w in root.iter("widget"):
                if w.get("name") == "keyRight":
                    set_property(w, "lit", "bool", "true")
                if w.get("name") in ("keyRight", "keyUp"):
                    set_property(w, "enabled", "bool", "true")

        h = self.harness()
        h.start_display()
        panel = self.panel_copy(h, light_one_up)
        start_designer(h, panel)
        expected = lights(ET.parse(panel).getroot())
        by_name = {p["accessibleName"]: shown_state(p) for p in expected.values()}
        self.assertEqual(sorted(by_name), sorted(harness.KEY_LIGHTS + harness.STATUS_LIGHTS))
        controls = h.controls(list(by_name))
        shot = h.screenshot("designer")
        print("screenshot:", keep_png(shot, "designer"))
        for name, state in sorted(by_name.items()):
            with self.subTest(light=name, lit=state[0], enabled=state[1], colour="#%06x" % state[2]):
                x, y, w, ht = controls[name]["extents"]
                self.assertEqual(mismatch(shot, x, y, program_picture(state, w, ht)), None, "Designer draws this light otherwise than the program")
        # What a person tells a lit from an unlit light by, as the program's tests read it.
        self.assertEqual(harness.colour_kind(shot.centre(controls["Right key"])), "amber")
        self.assertEqual(harness.colour_kind(shot.centre(controls["Up key"])), "dark")

    def test_a_light_added_in_designer_with_an_id_appears_in_the_program(self):
        h = self.harness()
        h.start_display()
        panel = self.panel_copy(h)
        before = ET.parse(panel).getroot()
        start_designer(h, panel)

        # The widget box, filtered down to the light: the "Quorel" group and its one entry.
        x, y, w, _ = h.control("Layouts")["extents"]  # the first group; the filter is above it
        click_at(h, x + w // 2, y - 17)
        h.type("Light")
        group = wait_until(lambda: (lambda c: c if c["extents"][1] == y else None)(h.control("Quorel")), EVENT_TIMEOUT, "the Quorel group at the top of the filtered widget box")
        gx, gy, _, gh = group["extents"]
        # Dropped between "Output 4" and the row's spacer.
        ox, oy, ow, oh = h.control("Flip output 4")["extents"]
        drag(h, (gx + 40, gy + gh + 10), (ox + ow + 3, oy + oh // 2))
        wait_until(lambda: h._has_control("light"), EVENT_TIMEOUT, "a light named 'light' in the object inspector after the drop")

        # Its id, in the property editor (filtered down to the property).
        bx, by, _, bh = h.control("Add Dynamic Property")["extents"]
        click_at(h, bx - 100, by + bh // 2)
        h.type("controlId")
        row = wait_until(lambda: h._has_control("controlId") and h.control("controlId"), EVENT_TIMEOUT, "the dropped light's controlId in the property editor")
        vx, _, vw, _ = h.control("Value")["extents"]
        click_at(h, vx + vw // 2, centre(row["extents"])[1], repeat=2)
        h.key("ctrl+a")
        h.type(str(NEW_ID))
        h.key("Return", "ctrl+s")
        wait_until(lambda: 'name="light"' in harness.read_text(panel), EVENT_TIMEOUT, "Designer saving the panel with the new light")
        harness.stop_process(h.app, group=True)

        after = ET.parse(panel).getroot()
        added = {name: props for name, props in lights(after).items() if name not in lights(before)}
        self.assertEqual(added, {"light": {"controlId": NEW_ID}}, "the new light should carry its id and nothing else")
        for name, props in lights(before).items():
            with self.subTest(light=name):
                self.assertEqual(lights(after)[name], props, "Designer changed a light it was not asked to")
        self.assertEqual(custom_widgets(after), custom_widgets(before), "the file's own widget classes should be declared as before")

        # The program with the saved panel next to it.
        folder = os.path.join(h.folder, "bin")
        os.mkdir(folder)
        binary = os.path.join(folder, "quorel")
        shutil.copy2(harness.quorel_binary(), binary)
        shutil.copy2(panel, os.path.join(folder, "Quorel.uir"))

        p = self.harness()
        p.start_display()
        sim = p.start_sim("--no-reset")
        p.start_quorel(binary=binary, com={5: sim.link})
        self.connect(p, sim)
        ox, oy, ow, oh = p.control("Flip output 4")["extents"]
        shot = p.screenshot("program")
        print("screenshot:", keep_png(shot, "program"))
        picture = program_picture((False, True, DEFAULT_COLOUR), 28, 28)
        self.assertIsNotNone(find_picture(shot, (ox + ow, oy - 12, 40, oh + 24), picture), "the new light is not next to Output 4 on the panel")
        self.assertCleanStderr(p)
        p.end()

        # The program's own end-to-end test of the commands, against the saved panel.
        env = dict(os.environ, QUOREL_BIN=binary)
        done = subprocess.run([harness.PYTHON, "-B", os.path.join(E2E, "test_commands.py")], env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, "test_commands.py against the panel Designer saved:\n" + done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
