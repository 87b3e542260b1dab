#!/usr/bin/python3
"""Writes each focus change on the session's accessibility bus to the file named by the first
argument, one line each: the event, its detail, the process that sent it, the role and name of
the object. "ready" goes there first, once the listener is registered."""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

out = open(sys.argv[1], "a", buffering=1)


def on_event(e):
    try:
        source = e.source
        line = f"{e.type} {e.detail1} {source.get_process_id()} {source.get_role_name()} {source.get_name()!r}"
    except Exception as err:  # the object may be gone already
        line = f"{e.type} {e.detail1} ? {err}"
    out.write(line + "\n")


listener = Atspi.EventListener.new(on_event)
listener.register("object:state-changed:focused")
out.write("ready\n")
Atspi.event_main()
