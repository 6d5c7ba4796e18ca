#!/usr/bin/python3
"""Waits, through the accessibility bus as a screen reader sees it, until program PID shows a
push button named NAME, then prints the extents of its top-level window as "WxH+X+Y".

    find_window.py PID NAME [TIMEOUT]
"""
import sys
import time

import pyatspi


def visible(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def has_button(node, name, depth=0):
    if node is None or depth > 200 or not visible(node):
        return False
    try:
        if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name == name:
            return True
        return any(has_button(node.getChildAtIndex(i), name, depth + 1)
                   for i in range(node.childCount))
    except Exception:
        return False  # a node that went away while it was read


def main():
    pid, name = int(sys.argv[1]), sys.argv[2]
    deadline = time.monotonic() + (float(sys.argv[3]) if len(sys.argv) > 3 else 60)
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is None or app.get_process_id() != pid:
                    continue
                for w in range(app.childCount):
                    window = app.getChildAtIndex(w)
                    if has_button(window, name):
                        box = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                        print("%dx%d+%d+%d" % (box.width, box.height, box.x, box.y))
                        return 0
            except Exception:
                continue
        time.sleep(0.5)
    print("no shown button named %r in process %d" % (name, pid), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
