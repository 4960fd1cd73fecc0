"""What the RSA and big-number checks share: running a zlk program written
here and writing keys, numbers and byte strings as zlk expressions. A module,
not a test; scripts import it after putting this folder on sys.path."""
import argparse, os, shlex, subprocess, tempfile

SLOW = 20 if os.environ.get("ZLK_GCSTRESS", "") not in ("", "0") else 1


def argument_parser(**kw):
    ap = argparse.ArgumentParser(**kw)
    ap.add_argument("--zlk", required=True)
    ap.add_argument("--runner", default="")
    ap.add_argument("--sample", type=int, default=1,
                    help="run the slowest paths on every N-th case only (sanitizer and 32-bit builds)")
    return ap


def parse(ap):
    a = ap.parse_args()
    a.zlk = os.path.abspath(a.zlk)
    a.runner = shlex.split(a.runner)
    return a


def run(a, source, timeout=600):
    """Compiles and runs the program text; gives its standard output lines."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "prog.zlk")
        with open(path, "w", encoding="latin-1") as f:
            f.write(source)
        r = subprocess.run(a.runner + [a.zlk, path], cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout * SLOW)
    if r.returncode:
        raise RuntimeError("zlk failed (%d): %s" % (r.returncode, r.stderr.decode("latin-1")[-2000:]))
    return r.stdout.decode("latin-1").splitlines()


def chosen(i, kind, sample, seen):
    """Whether the i-th vector (from 0) of a file runs: every sample-th, and the
    first of each kind (seen holds the kinds met so far), so that every way of
    being wrong the file holds is still tried."""
    keep = i % sample == 0 or kind not in seen
    seen.add(kind)
    return keep


def big(n):
    """A Bignum expression."""
    return '(bigFromHex "%s%x")' % ("-" if n < 0 else "", abs(n))


def data(b):
    """An S expression of the bytes."""
    return '(htobin "%s")' % b.hex() if b else '""'


# Helpers every generated program starts with: the hexadecimal form of a
# result, or nil.
PRELUDE = """fun r x = if x == nil then "nil" else bintoh x;;
fun out l = Secholn strcatlist l;;
"""
