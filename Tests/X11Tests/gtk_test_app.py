#!/usr/bin/python3
# A small GTK 3 window for the X11 desktop tests: a name entry, a password
# entry, a button, a scrolling list and a drag area. Every reaction is written
# as one line to the log file named on the command line, so that tests can
# wait for what the app actually received.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

log_path = sys.argv[1]
x = int(sys.argv[2]) if len(sys.argv) > 2 else 60
y = int(sys.argv[3]) if len(sys.argv) > 3 else 60
log = open(log_path, "a", buffering=1, encoding="utf-8")


def say(*words):
    log.write(" ".join(str(w) for w in words) + "\n")


GLib.set_prgname("mirl-x11-test")
window = Gtk.Window(title="Mirl X11 Test")
window.set_wmclass("mirl-x11-test", "Mirl-x11-test")
window.set_default_size(480, 400)
window.move(x, y)
window.connect("destroy", Gtk.main_quit)

box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
box.set_border_width(8)
window.add(box)

entry = Gtk.Entry()
entry.get_accessible().set_name("Name")
entry.connect("changed", lambda e: say("entry", json.dumps(e.get_text(), ensure_ascii=True)))
entry.connect("activate", lambda e: say("activate"))
box.pack_start(entry, False, False, 0)

password = Gtk.Entry()
password.set_visibility(False)
password.get_accessible().set_name("Password")
password.set_text("hunter2")
box.pack_start(password, False, False, 0)

presses = [0]


def pressed(_button):
    presses[0] += 1
    say("clicked", presses[0])


button = Gtk.Button(label="Press me")
button.connect("clicked", pressed)
box.pack_start(button, False, False, 0)

scroller = Gtk.ScrolledWindow()
scroller.set_size_request(-1, 120)
rows = Gtk.ListBox()
for i in range(60):
    rows.add(Gtk.Label(label="Row %d" % i))
scroller.add(rows)
scroller.get_vadjustment().connect(
    "value-changed", lambda adj: say("scroll", int(adj.get_value())))
box.pack_start(scroller, False, False, 0)

area = Gtk.DrawingArea()
area.set_size_request(-1, 90)
area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK |
                Gdk.EventMask.BUTTON1_MOTION_MASK)
drag = {}


def area_press(_w, event):
    drag["from"] = (int(event.x_root), int(event.y_root))
    drag["moves"] = 0


def area_motion(_w, _event):
    drag["moves"] = drag.get("moves", 0) + 1


def area_release(_w, event):
    start = drag.get("from", (0, 0))
    say("drag", start[0], start[1], int(event.x_root), int(event.y_root), drag.get("moves", 0))


def area_draw(_w, cr):
    cr.set_source_rgb(0.2, 0.5, 0.9)
    cr.paint()


area.connect("button-press-event", area_press)
area.connect("motion-notify-event", area_motion)
area.connect("button-release-event", area_release)
area.connect("draw", area_draw)
box.pack_start(area, True, True, 0)


def mapped(_w, _e):
    say("ready")
    return False


window.connect("map-event", mapped)
window.show_all()
Gtk.main()
