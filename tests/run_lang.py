#!/usr/bin/env python3
"""Runs one language-level test: a .zlk program (or a .zasm program assembled
with zlkasm) whose expectations are comments in the file itself:

  // out: TEXT      a line of standard output; all of them, in order, are the whole output
  CODE // expect: TEXT   the same, written after the code that prints it (or alone
                    on the lines below it, for code that prints several lines);
                    out and expect lines count together, in file order. A NUL
                    cannot stand inside a program's text: \0 there is one
  // err: TEXT      a line that must appear on standard error (in order, other lines may come between)
  // args: A B      program arguments
  // flags: -X      words placed before the source file on the command line
  // status: N      expected exit status (default 0)
  // timeout: S     seconds before the run counts as hung (default 60)
  // nostress: WHY  the run leaves the collector's stress mode off (say why)
"""
import re, os, shlex, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools"))
import zlktest

def main():
    ap = zlktest.argument_parser()
    ap.add_argument("test")
    a = zlktest.parse(ap)

    out, err, args, flags, status, timeout, nostress = [], [], [], [], 0, 60, False
    with open(a.test, encoding="latin-1") as f:
        for line in f:
            s = line.strip()
            nostress = nostress or s.startswith("// nostress:")
            at = s.find("// expect:")
            if at >= 0:
                v = s[at + len("// expect:"):]
                out.append((v[1:] if v.startswith(" ") else v).replace("\\0", "\0"))
                continue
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
    if nostress:
        os.environ.pop("ZLK_GCSTRESS", None)
    if zlktest.env_switch("ZLK_GCSTRESS"):
        timeout *= 20

    with tempfile.TemporaryDirectory() as tmp:
        prog = a.test
        if a.test.endswith(".zasm"):
            prog = os.path.join(tmp, "prog.zko")
            failure = zlktest.assemble(a, a.test, prog)
            if failure:
                print(failure)
                return 1
        cmd = a.runner + [a.zlk] + flags + [prog] + args

        def run(env=None):
            try:
                return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=timeout, cwd=tmp, env=env)
            except subprocess.TimeoutExpired:
                print("TIMEOUT:", " ".join(cmd))
                return None
        r = run()
        if r is None:
            return 1
        # Fused instruction sequences are an internal form: the same program run
        # without them must give the same output, log and status, the
        # collector's lines included. (In stress mode nothing is fused.)
        if not zlktest.env_switch("ZLK_GCSTRESS"):
            plain = run(dict(os.environ, ZLK_NOFUSE="1"))
            if plain is None:
                return 1
            # Released objects are logged by address, which differs per run.
            def stable(err): return re.sub(rb"(Forget [A-Za-z0-9]+ )-?[0-9]+", rb"\1#", err)
            if (plain.stdout, stable(plain.stderr), plain.returncode) != (r.stdout, stable(r.stderr), r.returncode):
                print("--- the run without fused sequences differs")
                print("--- stderr with\n" + r.stderr.decode("latin-1")[-3000:])
                print("--- stderr without\n" + plain.stderr.decode("latin-1")[-3000:])
                return 1
    got_out = r.stdout.decode("latin-1")
    got_err = r.stderr.decode("latin-1")
    ok = True
    want_out = "".join(l + "\n" for l in out)
    if got_out != want_out:
        ok = False
        print("--- expected stdout\n" + want_out + "--- got stdout\n" + got_out)
    why = zlktest.lines_in_order(got_err, err)
    if why:
        ok = False
        print("--- stderr:", why)
    if r.returncode != status:
        ok = False
        print("--- exit status %d, expected %d" % (r.returncode, status))
    if not ok:
        print("--- stderr\n" + got_err[-4000:])
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
