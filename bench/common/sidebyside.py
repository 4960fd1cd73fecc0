"""Side-by-side timing shared by the benchmark runners: both sides time the
operation alone inside their own process, warmed, in interleaved rounds
(zlk, peer, zlk, peer, ...), so that a change of the machine's load falls on
both; each case prints both medians, their ratio, the load and whether the
outputs agree, and a disagreement fails the run."""
import os, statistics, subprocess, sys


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Server:
    """A process answering one line for each command line (its own timings)."""

    def __init__(self, argv, **kw):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, **kw)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        reply = self.p.stdout.readline()
        if not reply:
            sys.exit("benchmark side ended on %r" % line)
        return reply.split()

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def interleaved(zlk, peer, rounds, warm=1):
    """Medians (seconds) of zlk() and peer(), each giving one timing, after warm
    unmeasured calls each, alternating for rounds rounds."""
    for _ in range(warm):
        zlk(), peer()
    a, b = [], []
    for _ in range(rounds):
        a.append(zlk())
        b.append(peer())
    return statistics.median(a), statistics.median(b)


class Table:
    """Rows of case, zlk median, peer median, zlk/peer time, load, agreement."""

    def __init__(self, peer, unit="ms", scale=1e3):
        self.peer, self.unit, self.scale, self.failed = peer, unit, scale, False
        print("%-28s %12s %12s %9s  %-16s %s" % ("case", "zlk " + unit, peer + " " + unit, "zlk/" + peer,
                                                 "load (1 5 15)", "outputs"))

    def row(self, case, zlk, peer, agree, note=""):
        """agree: True, or a text saying how the outputs differ."""
        ok = agree is True
        self.failed |= not ok
        print("%-28s %12.3f %12.3f %9.2f  %-16s %s" % (case, zlk * self.scale, peer * self.scale, zlk / peer, loadavg(),
                                                      ("agree" + (" (%s)" % note if note else "")) if ok
                                                      else "DIFFER: %s" % agree), flush=True)

    def status(self):
        if self.failed:
            print("outputs differ: the benchmark fails")
        return 1 if self.failed else 0


def build(build_dir, *targets):
    """Builds the targets in the build directory (configured if needed)."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", root, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", *targets], check=True, stdout=subprocess.DEVNULL)
