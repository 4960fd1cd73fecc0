#!/usr/bin/env python3
"""The rules of zlktest.py that the other test scripts rest on, run under
ZLK_SAMPLE=4:
  sampling   every fourth item from the first, and the first item of each kind
             wherever it falls, so that no way of being wrong a list holds
             goes untried in the slow builds;
  refusal    no script runs with the collector's stress mode or slices on and
             its check off, unless ZLK_GCNOVERIFY says that it is meant."""
import os, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import zlktest  # noqa: E402

# (kind, position): kinds b and c first appear off the fourths.
ITEMS = [("a", 0), ("a", 1), ("b", 2), ("a", 3), ("a", 4), ("c", 5), ("b", 6), ("c", 7), ("a", 8)]
SAMPLED = [
    ("by kind", lambda: zlktest.sampled(ITEMS, lambda item: item[0]), [0, 2, 4, 5, 8]),
    ("no kinds", lambda: zlktest.sampled(ITEMS), [0, 4, 8]),
    ("nothing to sample", lambda: zlktest.sampled([], lambda item: item[0]), []),
]
# The collector's switches a script starts with, and whether it runs.
SWITCHES = [
    ({"ZLK_GCSTRESS": "1"}, False),
    ({"ZLK_GCSLICE": "2"}, False),
    ({"ZLK_GCSTRESS": "1", "ZLK_GCSLICE": "1", "ZLK_GCVERIFY": "0"}, False),
    ({"ZLK_GCSTRESS": "1", "ZLK_GCVERIFY": "1"}, True),
    ({"ZLK_GCSLICE": "1", "ZLK_GCNOVERIFY": "1"}, True),
    ({"ZLK_GCSTRESS": "0", "ZLK_GCSLICE": ""}, True),
]


def main():
    if zlktest.SAMPLE != 4:
        print("ZLK_SAMPLE must be 4 here, not %d" % zlktest.SAMPLE)
        return 1
    errors = []
    for name, run, want in SAMPLED:
        got = [position for _, position in run()]
        if got != want:
            errors.append("sampling, %s: kept %s, expected %s" % (name, got, want))
    for switches, runs in SWITCHES:
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZLK_GC")}
        env.update(switches)
        r = subprocess.run([sys.executable, "-c", "import zlktest"], cwd=HERE, env=env, capture_output=True, text=True)
        if (r.returncode == 0) != runs:
            errors.append("refusal, %s: status %d %s" % (switches, r.returncode, r.stderr.strip()))
    return zlktest.report_errors(errors)


if __name__ == "__main__":
    sys.exit(main())
