#!/usr/bin/env python3
"""Integer constants that a package takes from a C header carry the values that
header defines for the same names (read here with python3): the gl package's
GL_ constants (GL/gl.h, GL/glext.h) and the window package's XK_ keysyms
(X11/keysymdef.h). The names come from the package's block of the -dump golden,
so a constant added there is checked too."""
import os, re, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden", "dump.txt")

# (golden block, name prefix, headers, how many constants the block holds)
CASES = [
    ("# glInit: gl", "GL_", ["/usr/include/GL/gl.h", "/usr/include/GL/glext.h"], 136),
    ("# windowInit: window", "XK_", ["/usr/include/X11/keysymdef.h"], 29),
]


def golden_constants(block, prefix):
    names, inside = [], False
    with open(GOLDEN) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                inside = line == block
            elif inside and line.startswith(prefix) and line.endswith(";-2;I"):
                names.append(line.split(";")[0])
    return names


def header_values(headers, prefix):
    defined = {}
    for h in headers:
        with open(h, encoding="latin-1") as f:
            for line in f:
                m = re.match(r"#define (%s\w+)\s+(0x[0-9a-fA-F]+|\d+)\b" % prefix, line)
                if m and m.group(1) not in defined:
                    defined[m.group(1)] = int(m.group(2), 0)
    return defined


def check(a, tmp, block, prefix, headers, count):
    names = golden_constants(block, prefix)
    if len(names) != count:
        return ["%s: %d %s constants in the golden, %d expected" % (block, len(names), prefix, count)]
    defined = header_values(headers, prefix)
    source = "fun main =\n" + "".join('  Secholn strcat "%s " itoa %s;\n' % (n, n) for n in names) + "  0;;\n"
    r = zlktest.run_source(a, tmp, prefix.lower() + "k", source, 120)
    got = {}
    for line in r.stdout.decode("latin-1").split("\n"):
        m = re.match(r"(\w+) (-?\d+)$", line)
        if m:
            got[m.group(1)] = int(m.group(2))
    failures = ["%s: %s, headers %s" % (n, got.get(n), defined.get(n)) for n in names
                if n not in defined or got.get(n) != defined[n]]
    if failures:
        failures.append(r.stderr.decode("latin-1")[-2000:])
    return failures


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for case in CASES:
            failures += check(a, tmp, *case)
    if failures:
        print("\n".join(failures))
        return 1
    print("%d tables of constants match" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
