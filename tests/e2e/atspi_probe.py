#!/usr/bin/env python3
"""Reads and drives a running program through the real accessibility bus (AT-SPI), as a screen
reader does.

    atspi_probe.py PID STEP...

Steps, run in order:
    wait:ROLE:NAME       wait (up to 60 s) until a shown node with that role and name exists
    press:ROLE:NAME      run the node's first action (press, toggle, click)
    text:ROLE:NAME:TEXT  set the text of an editable node
    dump                 print the shown nodes as one JSON line: [{role, name, description, states}]
Exits with 1 and a message on standard error when a step fails.
"""
import json
import sys
import time

import pyatspi


def application(pid, deadline):
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        if time.monotonic() > deadline:
            raise SystemExit("no application with process id %d on the accessibility bus" % pid)
        time.sleep(0.5)


def shown(node, out, depth=0):
    if node is None or depth > 200:
        return
    try:
        states = node.getState()
        if not states.contains(pyatspi.STATE_VISIBLE):
            return
        out.append(node)
        for i in range(node.childCount):
            shown(node.getChildAtIndex(i), out, depth + 1)
    except Exception:
        return  # a node that went away while it was read


def nodes(app):
    out = []
    for i in range(app.childCount):
        shown(app.getChildAtIndex(i), out)
    return out


def find(app, role, name, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        for node in nodes(app):
            try:
                if node.getRoleName() == role and node.name == name:
                    return node
            except Exception:
                continue
        if time.monotonic() > deadline:
            names = sorted({"%s:%s" % (n.getRoleName(), n.name) for n in nodes(app)})
            raise SystemExit("no %s named %r; shown: %s" % (role, name, ", ".join(names)))
        time.sleep(0.3)


def until(condition, failure, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(failure())
        time.sleep(0.05)


def current(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def holds(node, role, typed):
    shown = current(node)
    # A password field shows one mask character for each one typed.
    if role == "password text":
        return len(shown) == len(typed) and shown != ""
    return shown == typed


def describe(node):
    states = node.getState().getStates()
    return {
        "role": node.getRoleName(),
        "name": node.name,
        "description": node.description,
        "states": sorted(pyatspi.stateToString(s) for s in states),
    }


def described(found):
    out = []
    for node in found:
        try:
            out.append(describe(node))
        except Exception:
            continue  # gone since it was listed (the screen before is still being taken down)
    return out


def main():
    pid = int(sys.argv[1])
    app = application(pid, time.monotonic() + 60)
    for step in sys.argv[2:]:
        kind, _, rest = step.partition(":")
        if kind == "dump":
            print(json.dumps(described(nodes(app)), ensure_ascii=False), flush=True)
        elif kind == "wait":
            role, _, name = rest.partition(":")
            find(app, role, name)
        elif kind == "press":
            role, _, name = rest.partition(":")
            action = find(app, role, name).queryAction()
            if action.nActions < 1:
                raise SystemExit("%s %r has no action" % (role, name))
            action.doAction(0)
        elif kind == "text":
            role, name, text = rest.split(":", 2)
            node = find(app, role, name)
            try:
                node.queryEditableText().setTextContents(text)
            except NotImplementedError:
                # Qt 6.4's fields offer no editable-text interface: focus and type, as a user would.
                node.queryComponent().grabFocus()
                until(lambda: node.getState().contains(pyatspi.STATE_FOCUSED),
                      lambda: "%s %r never took the focus" % (role, name))
                pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
                until(lambda: holds(node, role, text),
                      lambda: "%s %r holds %r, not what was typed" % (role, name, current(node)))
        else:
            raise SystemExit("unknown step " + step)


if __name__ == "__main__":
    main()
