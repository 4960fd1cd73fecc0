#!/usr/bin/env python3
"""Differential test of the incremental collector: each program runs once with
every table scanned whole in one step, and again with tables and VM stacks
scanned one or two slots per step at several fixed paces (a collector step
every 1, 3, 17 instructions, and the adaptive pace). Every run checks the end
of each mark phase (ZLK_GCVERIFY). Output, log and exit status must match;
the collector's own lines (its cycle figures) are left out of the log.

  gc_differential.py --zlk ZLK [--runner R] CORPUS_DIR
      replays the kept programs (every ZLK_SAMPLE-th, from the first);
  gc_differential.py --zlk ZLK --generate SECONDS [--seed N] [--keep DIR]
      runs random programs (gc_programs.py) until the time is up; a program
      that differs is written to DIR (or the current directory).
"""
import os, re, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import gc_programs  # noqa: E402
import zlktest  # noqa: E402

WHOLE = {"ZLK_GCSLICE": "1000000000"}
SLICED = [
    {"ZLK_GCSLICE": "1", "ZLK_GCPERIOD": "1"},
    {"ZLK_GCSLICE": "1", "ZLK_GCPERIOD": "17"},
    {"ZLK_GCSLICE": "2", "ZLK_GCPERIOD": "3"},
    {"ZLK_GCSLICE": "1"},
    {"ZLK_GCSLICE": "64", "ZLK_GCPERIOD": "1"},
]
COLLECTOR_LINE = re.compile(rb"^(#GC : .*|force gc)\n", re.M)


def run(a, path, settings):
    env = dict(os.environ)
    for k in ("ZLK_GCSTRESS", "ZLK_GCSLICE", "ZLK_GCPERIOD", "ZLK_NOFUSE"):
        env.pop(k, None)
    env.update(settings, ZLK_GCVERIFY="1")
    try:
        r = subprocess.run(a.runner + [a.zlk, os.path.basename(path)], cwd=os.path.dirname(path),
                           stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=a.timeout)
    except subprocess.TimeoutExpired:
        return (b"", b"timed out", None)
    return (r.stdout, COLLECTOR_LINE.sub(b"", r.stderr), r.returncode)


def check(a, path):
    """None, or how a sliced run differed from the whole one."""
    base = run(a, path, WHOLE)
    if base[2] != 0 or b"collector:" in base[1]:
        return "the run with whole tables failed (status %s):\n%s" % (base[2], base[1].decode("latin-1")[-2000:])
    for settings in SLICED:
        got = run(a, path, settings)
        if got != base:
            what = " ".join("%s=%s" % kv for kv in settings.items())
            return "%s differs: status %s (whole: %s)\n--- output\n%s--- whole\n%s--- log\n%s" % (
                what, got[2], base[2], got[0].decode("latin-1")[-1500:], base[0].decode("latin-1")[-1500:],
                got[1].decode("latin-1")[-1500:])
    return None


def main():
    ap = zlktest.argument_parser(asm="")
    ap.add_argument("corpus", nargs="?")
    ap.add_argument("--generate", type=float, default=0, help="seconds of random programs")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--keep", default=".")
    ap.add_argument("--timeout", type=float, default=120 * zlktest.SLOW)
    a = zlktest.parse(ap)
    failures = 0
    if a.generate:
        end, seed, count = time.time() + a.generate, a.seed, 0
        with tempfile.TemporaryDirectory() as tmp:
            while time.time() < end:
                path = os.path.join(tmp, "gc-%d.zlk" % seed)
                with open(path, "w") as f:
                    f.write(gc_programs.program(seed))
                problem = check(a, path)
                if problem:
                    failures += 1
                    kept = os.path.join(a.keep, "gc-%d.zlk" % seed)
                    os.replace(path, kept)
                    print("FAIL %s: %s" % (kept, problem), flush=True)
                count += 1
                seed += 1
        print("%d programs from seed %d, %d failed" % (count, a.seed, failures))
    else:
        names = sorted(n for n in os.listdir(a.corpus) if n.endswith(".zlk"))
        names = names[::zlktest.SAMPLE]
        if len(names) < 4:
            print("too few programs in %s" % a.corpus)
            return 1
        for n in names:
            problem = check(a, os.path.join(a.corpus, n))
            if problem:
                failures += 1
                print("FAIL %s: %s" % (n, problem), flush=True)
        print("%d programs, %d failed" % (len(names), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
