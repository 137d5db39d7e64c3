"""The assistive-technology client of the end-to-end tests, run as a process of its own.

libatspi finds the accessibility bus once per process and keeps it, while every test runs
the panel on a session bus of its own; so each test starts one of these next to its bus and
asks it questions over a pipe, one JSON object a line each way. A question that hangs in
D-Bus then costs the test a bounded wait and a killed helper, never a blocked test run.

Started as:  atspi_agent.py PID   (PID: the process whose application tree is read)
Questions:   {"op": "read", "names": [N, ...] or null}
                                       -> {"ok": true, "controls": [ {...}, ... ]}
             {"op": "action", "name": N, "action": A}
                                       -> {"ok": true} once action A of control N is done
Each control: name, role, description, states (list of state names), extents
[x, y, width, height] in screen pixels, value (numbers) or null, text (text entries) or null.
"read" with null reads every named object of the application; a name that is not (yet)
there is left out of the answer.
"""

import json
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The interface getters are marked deprecated in this binding but are the ones that say
# whether a control has the interface at all.
warnings.simplefilter("ignore", DeprecationWarning)


def find_application(pid):
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def describe(node):
    states = node.get_state_set().get_states()
    entry = {
        "name": node.get_name(),
        "role": node.get_role_name(),
        "description": node.get_description(),
        "states": sorted(Atspi.StateType(s).value_nick for s in states),
        "extents": None,
        "value": None,
        "text": None,
    }
    component = node.get_component_iface()
    if component is not None:
        e = component.get_extents(Atspi.CoordType.SCREEN)
        entry["extents"] = [e.x, e.y, e.width, e.height]
    value = node.get_value_iface()
    if value is not None:
        entry["value"] = value.get_current_value()
    text = node.get_text_iface()
    if text is not None:
        entry["text"] = text.get_text(0, text.get_character_count())
    return entry


class Application:
    """The application's accessible objects by name (the first in tree order wins). The
    tree of the panel does not change, so it is walked once; what a control shows is read
    afresh at every question."""

    def __init__(self, pid):
        self.pid = pid
        self.app = None
        self.named = {}

    def index(self):
        self.app = find_application(self.pid)
        self.named = {}
        if self.app is not None:
            self.app.clear_cache()
            self._walk(self.app, 0)

    def _walk(self, node, depth):
        if node is None or depth > 32:
            return
        name = node.get_name()
        if name and name not in self.named:
            self.named[name] = node
        for i in range(node.get_child_count()):
            self._walk(node.get_child_at_index(i), depth + 1)

    def nodes(self, names):
        if self.app is None or any(n not in self.named for n in names or []):
            self.index()
        if self.app is None:
            raise LookupError("no application with process id %d on the accessibility bus" % self.pid)
        wanted = self.named.keys() if names is None else [n for n in names if n in self.named]
        return [self.named[n] for n in wanted]


def answer(application, question):
    op = question.get("op")
    if op == "read":
        controls = []
        for node in application.nodes(question.get("names")):
            # Read every property afresh: a client that runs no main loop never sees the
            # change events that would keep a cache current.
            node.clear_cache()
            controls.append(describe(node))
        return {"ok": True, "controls": controls}
    if op == "action":
        nodes = application.nodes([question["name"]])
        if not nodes:
            return {"ok": False, "error": "no control named %r" % question["name"]}
        action = nodes[0].get_action_iface()
        if action is None:
            return {"ok": False, "error": "control %r has no actions" % question["name"]}
        names = [action.get_action_name(i) for i in range(action.get_n_actions())]
        if question["action"] not in names:
            return {"ok": False, "error": "control %r has actions %r" % (question["name"], names)}
        action.do_action(names.index(question["action"]))
        return {"ok": True}
    return {"ok": False, "error": "unknown question %r" % op}


def main():
    application = Application(int(sys.argv[1]))
    Atspi.init()
    for line in sys.stdin:
        try:
            reply = answer(application, json.loads(line))
        except Exception as error:  # a D-Bus error is an answer too: the test reports it
            reply = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
