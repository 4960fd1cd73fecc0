#!/usr/bin/env python3
"""Runs one language-level test: a .zlk program (or a .zasm program assembled
with zlkasm) whose expectations are comments in the file itself:

  // out: TEXT      a line of standard output; all of them, in order, are the whole output
  // err: TEXT      a line that must appear on standard error (in order, other lines may come between)
  // args: A B      program arguments
  // flags: -X      words placed before the source file on the command line
  // status: N      expected exit status (default 0)
  // timeout: S     seconds before the run counts as hung (default 60)
"""
import argparse, os, shlex, subprocess, sys, tempfile

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zlk", required=True)
    ap.add_argument("--asm", required=True)
    ap.add_argument("--runner", default="")
    ap.add_argument("test")
    a = ap.parse_args()

    out, err, args, flags, status, timeout = [], [], [], [], 0, 60
    with open(a.test, encoding="latin-1") as f:
        for line in f:
            s = line.strip()
            for key in ("out:", "err:", "args:", "flags:", "status:", "timeout:"):
                tag = "// " + key
                if s.startswith(tag):
                    v = s[len(tag):]
                    v = v[1:] if v.startswith(" ") else v
                    if key == "out:": out.append(v)
                    elif key == "err:": err.append(v)
                    elif key == "args:": args += shlex.split(v)
                    elif key == "flags:": flags += shlex.split(v)
                    elif key == "status:": status = int(v)
                    else: timeout = float(v)
    if os.environ.get("ZLK_GCSTRESS"):
        timeout *= 20

    with tempfile.TemporaryDirectory() as tmp:
        prog = a.test
        if a.test.endswith(".zasm"):
            prog = os.path.join(tmp, "prog.zko")
            r = subprocess.run(shlex.split(a.runner) + [a.asm, a.test, prog], capture_output=True, text=True)
            if r.returncode != 0:
                print("assembler failed:", r.stdout, r.stderr)
                return 1
        cmd = shlex.split(a.runner) + [a.zlk] + flags + [prog] + args
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=timeout, cwd=tmp)
        except subprocess.TimeoutExpired:
            print("TIMEOUT:", " ".join(cmd))
            return 1
    got_out = r.stdout.decode("latin-1")
    got_err = r.stderr.decode("latin-1")
    ok = True
    want_out = "".join(l + "\n" for l in out)
    if got_out != want_out:
        ok = False
        print("--- expected stdout\n" + want_out + "--- got stdout\n" + got_out)
    lines = got_err.split("\n")
    i = 0
    for w in err:
        while i < len(lines) and lines[i] != w:
            i += 1
        if i == len(lines):
            ok = False
            print("--- missing stderr line:", repr(w))
            break
        i += 1
    if r.returncode != status:
        ok = False
        print("--- exit status %d, expected %d" % (r.returncode, status))
    if not ok:
        print("--- stderr\n" + got_err[-4000:])
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
