#!/usr/bin/python3
"""X11 acts that the X tools cannot do, with python3-xlib (run it with
Debian's /usr/bin/python3):

  delete WINDOW                     sends WM_DELETE_WINDOW as a window manager does
  drop WINDOW X Y TEXT [MODE]       an Xdnd version 4 source dropping TEXT at root (X, Y);
                                    MODE "die" ends the source after XdndDrop, "format32"
                                    answers the selection request in 32-bit items
  cursor                            the XFixes cursor image: "W H XHOT YHOT" then one
                                    line of ARGB words in hexadecimal
  keymap KEYSYM                     maps an unused keycode to KEYSYM (hexadecimal); prints it
"""
import sys, time

from Xlib import X, Xatom, display
from Xlib.protocol import event


def client(d, window, type_name, data, to=None):
    ev = event.ClientMessage(window=window, client_type=d.intern_atom(type_name), data=(32, data))
    (to or window).send_event(ev, event_mask=0)
    d.flush()


def delete(d, wid):
    w = d.create_resource_object("window", wid)
    ev = event.ClientMessage(window=w, client_type=d.intern_atom("WM_PROTOCOLS"),
                             data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=0)
    # A round trip: the server has taken the event before this client goes.
    d.sync()


def next_event(d, want, seconds=20):
    """The next event that want accepts, or None after seconds."""
    end = time.time() + seconds
    while time.time() < end:
        while d.pending_events():
            e = d.next_event()
            if want(e):
                return e
        time.sleep(0.01)
    return None


def drop(d, wid, x, y, text, mode):
    target = d.create_resource_object("window", wid)
    root = d.screen().root
    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    selection = d.intern_atom("XdndSelection")
    source.set_selection_owner(selection, X.CurrentTime)
    s = source.id
    client(d, target, "XdndEnter", [s, 4 << 24, Xatom.STRING, 0, 0])
    client(d, target, "XdndPosition", [s, 0, (x << 16) | y, X.CurrentTime, d.intern_atom("XdndActionMove")])
    status = next_event(d, lambda e: e.type == X.ClientMessage and e.client_type == d.intern_atom("XdndStatus"))
    if not status:
        print("no status")
        return 1
    print("status", " ".join(str(v) for v in status.data[1]))
    sys.stdout.flush()
    client(d, target, "XdndDrop", [s, 0, X.CurrentTime, 0, 0])
    if mode == "die":
        source.destroy()
        d.close()
        print("died")
        return 0
    req = next_event(d, lambda e: e.type == X.SelectionRequest)
    if not req:
        print("no request")
        return 1
    if mode == "format32":
        req.requestor.change_property(req.property, Xatom.STRING, 32, [0x656C6966, 0x2F2F3A2F])
    else:
        req.requestor.change_property(req.property, Xatom.STRING, 8, text.encode("latin-1"))
    notify = event.SelectionNotify(time=req.time, requestor=req.requestor, selection=req.selection,
                                   target=req.target, property=req.property)
    req.requestor.send_event(notify, event_mask=0)
    d.flush()
    finished = next_event(d, lambda e: e.type == X.ClientMessage and e.client_type == d.intern_atom("XdndFinished"))
    if not finished:
        print("no finished")
        return 1
    print("finished", " ".join(str(v) for v in finished.data[1][:3]))
    print("actionmove", d.intern_atom("XdndActionMove"))
    return 0


def cursor(d):
    d.xfixes_query_version()
    image = d.xfixes_get_cursor_image(d.screen().root)
    print(image.width, image.height, image.xhot, image.yhot)
    print(" ".join("%08x" % p for p in image.cursor_image))
    return 0


def keymap(d, keysym):
    first = d.display.info.min_keycode
    count = d.display.info.max_keycode - first + 1
    codes = d.get_keyboard_mapping(first, count)
    for i, syms in enumerate(codes):
        if not any(syms):
            d.change_keyboard_mapping(first + i, [[keysym] * len(syms)])
            d.sync()
            print(first + i)
            return 0
    print("no free keycode")
    return 1


def main():
    d = display.Display()
    cmd = sys.argv[1]
    if cmd == "delete":
        delete(d, int(sys.argv[2], 0))
        return 0
    if cmd == "drop":
        mode = sys.argv[6] if len(sys.argv) > 6 else "normal"
        return drop(d, int(sys.argv[2], 0), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], mode)
    if cmd == "cursor":
        return cursor(d)
    if cmd == "keymap":
        return keymap(d, int(sys.argv[2], 16))
    print(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception:   # told apart from the drop's own failures (1)
        import traceback
        traceback.print_exc()
        sys.exit(3)
