#!/usr/bin/env python3
"""Program files are the same on both deliverables: each build writes program
files (assembled, and compiled from the example sources) that the other build
loads and runs with the same output.

  cross_build.py BUILD_DIR_A BUILD_DIR_B [--runner-a PREFIX] [--runner-b PREFIX]
"""
import argparse, glob, os, shlex, subprocess, sys, tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

def run(cmd, cwd):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300, cwd=cwd)
    return r.returncode, r.stdout

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--runner-a", default="")
    ap.add_argument("--runner-b", default="")
    args = ap.parse_args()
    builds = [(os.path.abspath(args.a), shlex.split(args.runner_a)),
              (os.path.abspath(args.b), shlex.split(args.runner_b))]
    sources = sorted(glob.glob(os.path.join(ROOT, "examples", "*.zasm")) +
                     glob.glob(os.path.join(ROOT, "examples", "*.zlk")) +
                     glob.glob(os.path.join(ROOT, "tests", "lang", "asm_*.zasm")))
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        for src in sources:
            name = os.path.basename(src)
            for (wdir, wrun), (rdir, rrun) in (builds, builds[::-1]):
                zko = os.path.join(tmp, "p.zko")
                if os.path.exists(zko):
                    os.remove(zko)
                if src.endswith(".zasm"):
                    code, _ = run(wrun + [os.path.join(wdir, "tests", "zlkasm"), src, zko], tmp)
                else:
                    code, _ = run(wrun + [os.path.join(wdir, "zlk"), src, zko, "x", "y"], tmp)
                if not os.path.exists(zko):
                    print("FAIL %s: %s wrote no program file" % (name, wdir))
                    failures += 1
                    continue
                mine = run(wrun + [os.path.join(wdir, "zlk"), zko, "x", "y"], tmp)
                theirs = run(rrun + [os.path.join(rdir, "zlk"), zko, "x", "y"], tmp)
                checked += 1
                if mine != theirs:
                    failures += 1
                    print("FAIL %s: written by %s, run by %s\n  own: %r\n  other: %r" % (name, wdir, rdir, mine, theirs))
    print("cross-build: %d program files checked, %d failures" % (checked, failures))
    return 1 if failures or not checked else 0

if __name__ == "__main__":
    sys.exit(main())
