#!/usr/bin/env python3
"""Runs every program of docs/guide.md (or of the pages named on the command
line: the reference pages, README.md) and compares what it prints with the "output"
block under it. A program's first lines may say "// args: A B"
(its arguments), "// status: N" (the exit status, 0 by default) and
"// program file" (it is compiled to prog.zko first, and that file is run;
"// program file, cut to N bytes" keeps the file's first N bytes and
"// program file, byte N xor M" changes its byte N, from 0, before the run),
"// kept file NAME: TEXT" (a file NAME holding TEXT and a line feed is made,
with its directories, before the run and must hold the same after it), "// link
NAME: TARGET" (a symbolic link NAME to TARGET is made before the run), "// fifo
NAME" (a FIFO NAME is made before the run), "// stdin: TEXT" (TEXT and a line
feed are piped to the program; each such line adds one), "// display" (it runs on a
private X server, Xvfb, started for the first such program and kept for the
others; in what it prints, the line "visual=N" of a GL window reads
"visual=ID", N being the server's choice);
a "stderr" block after the output lists lines that must appear on standard
error, in that order, a "stderr-exact" block the whole of standard error."""
import argparse, os, re, shlex, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "x11"))
import zlktest

ROOT = os.path.join(HERE, "..", "..")
GUIDE = os.path.join(ROOT, "docs", "guide.md")
BLOCK = re.compile(r"^```([\w-]+)\n(.*?)^```\n", re.M | re.S)


def snippets(text, page):
    """[(line, program, output, stderr lines, whether exact)] in order; a zelk block must be
    followed by an output block."""
    blocks = [(text.count("\n", 0, m.start()) + 1, m.group(1), m.group(2)) for m in BLOCK.finditer(text)]
    found, i = [], 0
    while i < len(blocks):
        line, kind, body = blocks[i]
        if kind != "zelk":
            raise SystemExit("%s line %d: a %s block without a program before it" % (page, line, kind))
        if i + 1 >= len(blocks) or blocks[i + 1][1] != "output":
            raise SystemExit("%s line %d: a program without an output block" % (page, line))
        err, exact = [], False
        if i + 2 < len(blocks) and blocks[i + 2][1] in ("stderr", "stderr-exact"):
            err, exact = blocks[i + 2][2].splitlines(), blocks[i + 2][1] == "stderr-exact"
        found.append((line, body, blocks[i + 1][2], err, exact))
        i += 3 if i + 2 < len(blocks) and blocks[i + 2][1] in ("stderr", "stderr-exact") else 2
    return found


class Display:
    """The X server of the programs that ask for one, started when the first does."""

    def __init__(self):
        self.server = None

    def env(self):
        if not self.server:
            import xharness
            self.server = xharness.Xserver()
            self.lsan = xharness.LSAN
        env = dict(self.server.env)
        env["LSAN_OPTIONS"] = ":".join(o for o in (env.get("LSAN_OPTIONS"), self.lsan) if o)
        return env

    def close(self):
        if self.server:
            self.server.close()


def main():
    ap = zlktest.argument_parser(asm="")
    ap.add_argument("pages", nargs="*", default=[GUIDE])
    a = zlktest.parse(ap)
    cases = []
    for path in a.pages:
        page = os.path.relpath(path, ROOT)
        cases += [(page,) + c for c in snippets(open(path, encoding="utf-8").read(), page)]
    display = Display()
    try:
        failures = run(a, cases, display)
    finally:
        display.close()
    if failures:
        print("\n\n".join(failures))
        return 1
    print("%d programs print what their page says" % len(cases))
    return 0


def damage(path, directive):
    """Cuts or changes the program file as the directive's groups say; a file
    that was not written is left to the run to report."""
    cut, at, mask = directive.groups()
    if (cut is None and at is None) or not os.path.exists(path):
        return
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if cut is not None:
        data = data[:int(cut)]
    elif at is not None:
        data[int(at)] ^= int(mask)
    with open(path, "wb") as f:
        f.write(data)


def place(tmp, name):
    """The path of NAME in the run's folder, its directories made."""
    path = os.path.join(tmp, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def run(a, cases, display):
    """What went wrong, program by program."""
    failures = []
    for page, line, program, want, err, exact in cases:
        args = re.search(r"^// args: (.*)$", program, re.M)
        status = re.search(r"^// status: (\d+)$", program, re.M)
        from_file = re.search(r"^// program file(?:, cut to (\d+) bytes|, byte (\d+) xor (\d+))?$", program, re.M)
        env = display.env() if re.search(r"^// display$", program, re.M) else None
        kept = {m.group(1): (m.group(2) + "\n").encode("utf-8")
                for m in re.finditer(r"^// kept file (\S+): (.*)$", program, re.M)}
        links = re.findall(r"^// link (\S+): (\S+)$", program, re.M)
        fifos = re.findall(r"^// fifo (\S+)$", program, re.M)
        stdin = "".join(line + "\n" for line in re.findall(r"^// stdin: (.*)$", program, re.M)).encode("utf-8")
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "prog.zlk"), "w", encoding="utf-8") as f:
                f.write(program)
            for name, data in kept.items():
                with open(place(tmp, name), "wb") as f:
                    f.write(data)
            for name, target in links:
                os.symlink(target, place(tmp, name))
            for name in fifos:
                os.mkfifo(place(tmp, name))
            if from_file:
                subprocess.run(a.runner + [a.zlk, "prog.zlk", "prog.zko"], cwd=tmp, stdin=subprocess.DEVNULL,
                               capture_output=True, env=env, timeout=60 * zlktest.SLOW)
                damage(os.path.join(tmp, "prog.zko"), from_file)
            cmd = a.runner + [a.zlk, "prog.zko" if from_file else "prog.zlk"] + \
                (shlex.split(args.group(1)) if args else [])
            r = subprocess.run(cmd, cwd=tmp, input=stdin or None, stdin=None if stdin else subprocess.DEVNULL,
                               capture_output=True, env=env, timeout=60 * zlktest.SLOW)
            changed = []
            for name, data in kept.items():
                with open(os.path.join(tmp, name), "rb") as f:
                    if f.read() != data:
                        changed.append(name)
        out = r.stdout.decode("latin-1")
        if env:
            out = re.sub(r"^visual=[1-9][0-9]*$", "visual=ID", out, flags=re.M)
        stderr = r.stderr.decode("latin-1").splitlines()
        problems = []
        if out != want:
            problems.append("prints %r, the page says %r" % (out, want))
        if r.returncode != (int(status.group(1)) if status else 0):
            problems.append("exit status %d" % r.returncode)
        for name in changed:
            problems.append("%s was changed" % name)
        if exact and stderr != err:
            problems.append("standard error is %r, the page says %r" % (stderr, err))
        pos = 0
        for e in err:
            while pos < len(stderr) and stderr[pos] != e:
                pos += 1
            if pos == len(stderr):
                problems.append("no line %r on standard error in order" % e)
                break
        if problems:
            failures.append("%s line %d: %s\nstderr:\n%s" % (page, line, "; ".join(problems), "\n".join(stderr)))
    return failures


if __name__ == "__main__":
    sys.exit(main())
