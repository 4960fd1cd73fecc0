"""What the audio tests share: running zlk programs given as text, making
signals with sox and measuring them with sox and python. A module, not a test."""
import array, math, os, re, subprocess, sys

import zlktest


class Runner:
    """Runs zlk programs in a work folder and collects failures."""

    def __init__(self, a, tmp):
        self.a, self.tmp, self.failures = a, tmp, []

    def path(self, name):
        return os.path.join(self.tmp, name)

    def run(self, name, source, args=(), env=None, timeout=120):
        prog = self.path(name + ".zlk")
        with open(prog, "w") as f:
            f.write(source)
        cmd = self.a.runner + [self.a.zlk, prog] + [str(x) for x in args]
        try:
            r = subprocess.run(cmd, cwd=self.tmp, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=timeout * zlktest.SLOW, env=env)
        except subprocess.TimeoutExpired:
            self.fail(name, "timed out")
            return None
        r.err = r.stderr.decode("latin-1")
        r.out = r.stdout.decode("latin-1")
        if r.returncode != 0 or "Sanitizer" in r.err or "runtime error" in r.err:
            self.fail(name, "status %d\n%s" % (r.returncode, r.err[-3000:]))
            return None
        return r

    def fail(self, name, why):
        self.failures.append("%s: %s" % (name, why))

    def expect(self, name, got, want):
        if got != want:
            self.fail(name, "expected %.300r, got %.300r" % (want, got))

    def near(self, name, got, want, tolerance):
        if got is None or abs(got - want) > tolerance:
            self.fail(name, "expected %s +- %s, got %s" % (want, tolerance, got))

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def finish(self, success):
        if self.failures:
            print("\n".join(self.failures))
            return 1
        print(success)
        return 0


def tool(*cmd):
    """Runs a reference tool; its standard output and error as text."""
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(map(str, cmd)), r.stderr))
    return r.stdout + r.stderr


RAW = ["-t", "raw", "-e", "signed-integer", "-b", "16"]


def sox_raw(out, seconds, channels, rate, *effects):
    """A 16-bit raw signal made by sox: synth with the given effects."""
    tool("sox", "-n", "-r", rate, "-c", channels, *RAW, out, "synth", seconds, *effects)


def stat(path, channels=2, rate=44100, raw=True, trim=()):
    """sox stat's figures of a file, by name (lower case)."""
    fmt = (RAW + ["-r", str(rate), "-c", str(channels)]) if raw else []
    # The first channel alone: stat's rough frequency reads the samples in a row.
    text = tool("sox", *fmt, path, "-n", *(["trim"] + [str(t) for t in trim] if trim else []), "remix", "1", "stat")
    figures = {}
    for line in text.splitlines():
        m = re.match(r"\s*([^:]+?)\s*:\s*(-?[0-9.e+-]+)\s*$", line)
        if m:
            figures[" ".join(m.group(1).lower().split())] = float(m.group(2))
    return figures


def samples(data):
    a = array.array("h")
    a.frombytes(data[: len(data) // 2 * 2])
    if sys.byteorder != "little":
        a.byteswap()
    return a


def snr(reference, decoded):
    """Signal-to-noise ratio in dB of decoded against reference (sample lists)."""
    n = min(len(reference), len(decoded))
    signal = sum(float(x) * x for x in reference[:n])
    noise = sum(float(x - y) * (x - y) for x, y in zip(reference[:n], decoded[:n]))
    return 10 * math.log10(signal / noise) if noise else 999.0


def is_32bit(path):
    """True for an i386 binary (the ELF class byte)."""
    with open(path, "rb") as f:
        return f.read(5)[4] == 1
