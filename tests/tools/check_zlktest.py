#!/usr/bin/env python3
"""The rules of zlktest.py that the other test scripts rest on, run under
ZLK_SAMPLE=4:
  sampling   every fourth item from the first, and the first item of each kind
             wherever it falls, so that no way of being wrong a list holds
             goes untried in the slow builds;
  refusal    no script runs with the collector's stress mode or slices on and
             its check off, unless ZLK_GCNOVERIFY says that it is meant;
  ports      a program that found its port taken runs again on new ports, up
             to PORT_TRIES runs in all, even where the system hands a port
             out again."""
import os, socket, subprocess, sys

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

# How many runs in a row find a port taken, the runs on_free_ports makes, and
# whether the system hands out each port twice in a row.
TAKEN = [(0, 1, False), (1, 2, False), (zlktest.PORT_TRIES, zlktest.PORT_TRIES, False),
         (zlktest.PORT_TRIES, zlktest.PORT_TRIES, True)]


def repeating_ports():
    """A stand-in for free_port that gives each port of a kind twice in a row:
    40000, 40000, 40001, 40001... for streams, 50000, 50000... for datagrams."""
    given = {socket.SOCK_STREAM: 0, socket.SOCK_DGRAM: 0}

    def free_port(kind=socket.SOCK_STREAM):
        given[kind] += 1
        return (40000 if kind == socket.SOCK_STREAM else 50000) + (given[kind] - 1) // 2
    return free_port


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
    real_free_port = zlktest.free_port
    for times, runs, repeating in TAKEN:
        ports = []

        def attempt(stream, datagram):
            ports.append((stream, datagram))
            return len(ports) <= times   # whether this run found a port taken

        zlktest.free_port = repeating_ports() if repeating else real_free_port
        try:
            last = zlktest.on_free_ports(attempt, lambda taken: taken, (socket.SOCK_STREAM, socket.SOCK_DGRAM))
        finally:
            zlktest.free_port = real_free_port
        # A port that was found taken must not be tried again.
        new = all(len({pair[k] for pair in ports}) == len(ports) for k in (0, 1))
        if (len(ports) != runs or last != (times >= runs) or not new or
                not all(0 < p < 65536 for pair in ports for p in pair)):
            errors.append("ports, taken %d times%s: runs on %s, last %s" %
                          (times, ", each port given twice" if repeating else "", ports, last))
    return zlktest.report_errors(errors)


if __name__ == "__main__":
    sys.exit(main())
