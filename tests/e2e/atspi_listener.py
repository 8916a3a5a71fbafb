#!/usr/bin/env python3
"""A screen reader's ears: listens on the accessibility bus for focus and text events and
prints one JSON line per event (its type, and the role and name of the element it came from),
after a first line "ready" once the listeners are registered. Ends on SIGTERM."""

import json
import signal
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

EVENTS = ("object:state-changed:focused", "object:text-changed:insert")


def on_event(event):
    try:
        role, name = event.source.get_role_name(), event.source.get_name()
    except GLib.Error:
        role = name = ""
    data = event.any_data if isinstance(event.any_data, str) else None
    print(json.dumps({"type": event.type, "detail1": event.detail1, "role": role, "name": name, "text": data}),
          flush=True)


def main():
    listener = Atspi.EventListener.new(on_event)
    for kind in EVENTS:
        if not listener.register(kind):
            print("cannot listen for " + kind, file=sys.stderr)
            return 1
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Atspi.event_quit)
    print("ready", flush=True)
    Atspi.event_main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
