#!/usr/bin/env python3
"""The XK_ constants of the window package carry the X11 keysym values of
the same names, as X11/keysymdef.h defines them (read here with python3)."""
import os, re, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

KEYSYMDEF = "/usr/include/X11/keysymdef.h"
NAMES = ["Caps_Lock", "F12", "F11", "F10", "F9", "F8", "F7", "F6", "F5", "F4", "F3", "F2", "F1", "Num_Lock",
         "Insert", "End", "Page_Down", "Next", "Page_Up", "Prior", "Down", "Right", "Up", "Left", "Home", "Delete",
         "Sys_Req", "Scroll_Lock", "Pause"]


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    defined = {}
    with open(KEYSYMDEF, encoding="latin-1") as f:
        for line in f:
            m = re.match(r"#define XK_(\w+)\s+0x([0-9a-fA-F]+)", line)
            if m:
                defined[m.group(1)] = int(m.group(2), 16)
    source = "fun main =\n" + "".join('  Secholn strcat "%s " itoa XK_%s;\n' % (n, n) for n in NAMES) + "  0;;\n"
    with tempfile.TemporaryDirectory() as tmp:
        r = zlktest.run_source(a, tmp, "k", source, 120)
    got = {}
    for line in r.stdout.decode("latin-1").split("\n"):
        if " " in line:
            name, value = line.split(" ", 1)
            got[name] = int(value)
    failures = [("%s: %s, keysymdef.h %s" % (n, got.get(n), defined.get(n))) for n in NAMES
                if n not in defined or got.get(n) != defined[n]]
    if failures:
        print("\n".join(failures))
        print(r.stderr.decode("latin-1")[-2000:])
        return 1
    print("%d keysyms match" % len(NAMES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
