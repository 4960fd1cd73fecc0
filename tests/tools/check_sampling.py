#!/usr/bin/env python3
"""The sampling rule of the slow builds (zlktest.sampled) under ZLK_SAMPLE=4:
every fourth item from the first, and the first item of each kind wherever it
falls, so that no way of being wrong a list holds goes untried."""
import os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zlktest  # noqa: E402

# (kind, position): kinds b and c first appear off the fourths.
ITEMS = [("a", 0), ("a", 1), ("b", 2), ("a", 3), ("a", 4), ("c", 5), ("b", 6), ("c", 7), ("a", 8)]
CASES = [
    ("by kind", lambda: zlktest.sampled(ITEMS, lambda item: item[0]), [0, 2, 4, 5, 8]),
    ("no kinds", lambda: zlktest.sampled(ITEMS), [0, 4, 8]),
    ("nothing to sample", lambda: zlktest.sampled([], lambda item: item[0]), []),
]


def main():
    if zlktest.SAMPLE != 4:
        print("ZLK_SAMPLE must be 4 here, not %d" % zlktest.SAMPLE)
        return 1
    errors = []
    for name, run, want in CASES:
        got = [position for _, position in run()]
        if got != want:
            errors.append("%s: kept %s, expected %s" % (name, got, want))
    return zlktest.report_errors(errors)


if __name__ == "__main__":
    sys.exit(main())
