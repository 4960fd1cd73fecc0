#!/usr/bin/env python3
"""The 136 integer constants of the gl package carry the values that GL/gl.h
and GL/glext.h define for the same names (read here with python3); their
names come from the gl block of the -dump golden."""
import os, re, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

HEADERS = ["/usr/include/GL/gl.h", "/usr/include/GL/glext.h"]
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden", "dump.txt")


def golden_constants():
    names, inside = [], False
    with open(GOLDEN) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                inside = line == "# glInit: gl"
            elif inside and line.endswith(";-2;I"):
                names.append(line.split(";")[0])
    return names


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    defined = {}
    for h in HEADERS:
        with open(h, encoding="latin-1") as f:
            for line in f:
                m = re.match(r"#define (GL_\w+)\s+(0x[0-9a-fA-F]+|\d+)\b", line)
                if m and m.group(1) not in defined:
                    defined[m.group(1)] = int(m.group(2), 0)
    names = golden_constants()
    if len(names) != 136:
        print("%d constants in the golden" % len(names))
        return 1
    source = "fun main =\n" + "".join('  Secholn strcat "%s " itoa %s;\n' % (n, n) for n in names) + "  0;;\n"
    with tempfile.TemporaryDirectory() as tmp:
        r = zlktest.run_source(a, tmp, "k", source, 120)
    got = {}
    for line in r.stdout.decode("latin-1").split("\n"):
        m = re.match(r"(GL_\w+) (-?\d+)$", line)
        if m:
            got[m.group(1)] = int(m.group(2))
    failures = [("%s: %s, headers %s" % (n, got.get(n), defined.get(n))) for n in names
                if n not in defined or got.get(n) != defined[n]]
    if failures:
        print("\n".join(failures))
        print(r.stderr.decode("latin-1")[-2000:])
        return 1
    print("%d constants match" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
