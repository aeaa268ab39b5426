#!/usr/bin/env python3
"""Prints, as a JSON list, the texts of the labels that the accessibility bus shows for the
windows of one process, in tree order; an empty list while it shows none.

    atspi_text.py PID

Needs the GObject bindings of the accessibility library (python3-gi, gir1.2-atspi-2.0), which
the system's interpreter has; the program looked at must run without NO_AT_BRIDGE.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def labels(node, out):
    try:
        if node.get_role() == Atspi.Role.LABEL and node.get_name():
            out.append(node.get_name())
        for i in range(node.get_child_count()):
            if child := node.get_child_at_index(i):
                labels(child, out)
    except GLib.Error:
        pass  # a window that went away while it was read
    return out


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                labels(app, found)
        except GLib.Error:
            pass
    print(json.dumps(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
