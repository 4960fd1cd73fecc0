#!/usr/bin/env python3
"""zlk -dump prints every native table row registered after it, as
name;code;type, and leaves out the final prompt. The rows must be those of
tests/golden/dump.txt, in order. Registration happens at the final step, so a
missing program file still shows them all.
"""
import os, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden", "dump.txt")


def golden_rows():
    rows = []
    with open(GOLDEN, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                rows.append(line)
    return rows


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))

    expected = golden_rows()
    with tempfile.TemporaryDirectory() as tmp:
        cmd = a.runner + [a.zlk, "-dump", "missing.zko"]
        r = subprocess.run(cmd, cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    out = r.stdout.decode("latin-1").split("\n")
    if out and out[-1] == "":
        out.pop()
    err = r.stderr.decode("latin-1")

    failures = []
    for i, want in enumerate(expected):
        got = out[i] if i < len(out) else "(nothing)"
        if got != want:
            failures.append("row %d: expected %r, got %r" % (i + 1, want, got))
            break
    if len(out) > len(expected):
        failures.append("unexpected rows after the last one: %r" % out[len(expected):][:5])
    if "done - press enter" in err:
        failures.append("-dump must leave out the final prompt")
    if failures:
        print("\n".join(failures))
        print("stderr:", err)
        return 1
    print("%d rows match" % len(expected))
    return 0


if __name__ == "__main__":
    sys.exit(main())
