#!/usr/bin/python3
# Sends one D-Bus signal on the session bus, first taking a well-known name
# so that the signal comes from that name's owner, as a real service's would.
#
# Usage: bus_signal.py NAME|- PATH INTERFACE MEMBER SIGNATURE JSON-ARGUMENTS
#   NAME        the name to own while sending; "-" sends as nobody's owner
#   SIGNATURE   the body's type, e.g. "(b)" or "(sa{sv}as)"
#   ARGUMENTS   a JSON array; values of an a{sv} dictionary become variants
#               of their JSON type (true/false "b", text "s", whole numbers "i")
import json
import sys

from gi.repository import Gio, GLib


def variant_of(value):
    if isinstance(value, bool):
        return GLib.Variant('b', value)
    if isinstance(value, int):
        return GLib.Variant('i', value)
    return GLib.Variant('s', str(value))


def main():
    name, path, interface, member, signature, arguments = sys.argv[1:7]
    values = json.loads(arguments)
    if 'a{sv}' in signature:
        values = [{k: variant_of(v) for k, v in item.items()} if isinstance(item, dict) else item
                  for item in values]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    if name != '-':
        reply = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus',
                              'org.freedesktop.DBus', 'RequestName',
                              GLib.Variant('(su)', (name, 4)), GLib.VariantType('(u)'),
                              Gio.DBusCallFlags.NONE, 5000, None)
        if reply.unpack()[0] not in (1, 4):  # primary owner, or already the owner
            sys.exit(f'could not own {name}')
    bus.emit_signal(None, path, interface, member, GLib.Variant(signature, tuple(values)))
    bus.flush_sync(None)


main()
