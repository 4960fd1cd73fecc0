#!/usr/bin/env python3
"""The command line of the real zlk binary, as a table of cases: options,
program files good, bad and missing, program arguments, the final prompt and
the exit status. Each case runs in a fresh directory with no standard input.
"""
import os, re, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

PROMPT = "done - press enter\n"

# Test programs in the VM's assembly; the last function receives the list of
# program arguments.
PROGRAMS = {
    "hello": """
link Secholn
string "hello"
fun 1 1
  string.b 0
  execn Secholn
  ret
""",
    # Prints each program argument on its own line.
    "args": """
link Secholn
fun 1 1
loop:
  rloc.b 0
  else done
  rloc.b 0
  fetch.b 0
  execn Secholn
  drop
  rloc.b 0
  fetch.b 1
  sloc.b 0
  goto loop
done:
  nil
  ret
""",
    "exit": """
link Secholn
link exit
string "before"
string "after"
fun 1 1
  string.b 0
  execn Secholn
  drop
  execn exit
  drop
  string.b 1
  execn Secholn
  ret
""",
    "exitandkill": """
link Secholn
link exitandkill
string "killed"
fun 1 1
  string.b 0
  execn Secholn
  drop
  execn exitandkill
  ret
""",
    "divzero": """
link Secholn
string "dividing"
fun 1 1
  string.b 0
  execn Secholn
  drop
  int.b 1
  int.b 0
  div
  ret
""",
    "from_out": """
link Secholn
string "out.zko ran"
fun 1 1
  string.b 0
  execn Secholn
  ret
""",
}

BANNER = ["Zelk Virtual Machine\n", "Version 3.0.0\n", "Platform linux\n"]
USAGE = "zlk [-h] [source.zlk*|list.lzlk] [binary.zko]\n"

# args: the command line after the program name. files: name -> program key,
#   or bytes for a file written as is. stdout: the whole standard output, or a
#   regular expression every line must match (stdout_re). err: texts that must
#   appear on standard error in this order; err_exact: the whole of it.
#   prompt: whether standard error ends with the final prompt.
CASES = [
    dict(name="-h on the default mask shows nothing",
         args=["-h"], status=0, stdout="", err_exact=PROMPT),
    dict(name="-h stops the walk: nothing after it is loaded",
         args=["-h", "missing.zko"], status=0, stdout="", err_exact=PROMPT),
    dict(name="-verbose -h shows the banner, the usage and the host loop",
         args=["-verbose", "-h"], status=0, stdout="",
         err=BANNER + [USAGE, "entering loop\n", "end of line\n"], prompt=True),
    dict(name="-dump lists the natives and skips the prompt",
         args=["-dump", "hello.zko"], files={"hello.zko": "hello"}, status=0,
         stdout_re=r"^([^;\n]*;-?\d+;[^\n]*|hello)$",
         stdout_has=["Secholn;1;fun[S]S\n", "exitandkill;0;fun[]I\n", "hello\n"], prompt=False),
    dict(name="a missing program file",
         args=["missing.zko"], status=1, stdout="",
         err=["Interpreter : cannot open binary file 'missing.zko'\n", "File not found (-7)\n"], prompt=True),
    dict(name="a program file that is not one",
         args=["bad.zko"], files={"bad.zko": b"this is not a program file"}, status=1, stdout="",
         err=["Interpreter : bad binary format 'bad.zko'\n", "File not found (-7)\n"], prompt=True),
    dict(name="a cut program file",
         args=["cut.zko"], files={"cut.zko": ("hello", 20)}, status=1, stdout="",
         err=["Interpreter : bad binary format 'cut.zko'\n"], prompt=True),
    dict(name="arguments reach the program in order, wherever they stand",
         args=["first", "args.zko", "b", "-x", "two words", "a.zk"], files={"args.zko": "args"}, status=0,
         stdout="first\nb\n-x\ntwo words\na.zk\n", err_exact=PROMPT),
    dict(name="a second program file",
         args=["-verbose", "hello.zko", "other.zko"], files={"hello.zko": "hello"}, status=1, stdout="",
         err=["Compiler : error : too many binary files in the command line\n", "Syntax error (-5)\n"],
         prompt=True),
    dict(name="a second program file on the default mask",
         args=["hello.zko", "other.zko"], files={"hello.zko": "hello"}, status=1, stdout="", err_exact=PROMPT),
    dict(name="-verbose shows the loader's trace",
         args=["-verbose", "hello.zko", "x"], files={"hello.zko": "hello"}, status=0, stdout="hello\n",
         err=["link Secholn (0)\n", "load 0 globals\n", "load 1 links\n", "load 1 strings\n",
              "load 1 functions\n", "argc=1\n", "entering loop\n", "end of line\n"], prompt=True),
    dict(name="a normal return",
         args=["hello.zko"], files={"hello.zko": "hello"}, status=0, stdout="hello\n", err_exact=PROMPT),
    dict(name="exit ends the program and keeps the prompt",
         args=["exit.zko"], files={"exit.zko": "exit"}, status=0, stdout="before\n", err_exact=PROMPT),
    dict(name="exitandkill skips the prompt",
         args=["kill.zko"], files={"kill.zko": "exitandkill"}, status=0, stdout="killed\n", err_exact=""),
    dict(name="a run-time error on the default mask",
         args=["div.zko"], files={"div.zko": "divzero"}, status=1, stdout="dividing\n", err_exact=PROMPT),
    dict(name="a run-time error with -verbose",
         args=["-verbose", "div.zko"], files={"div.zko": "divzero"}, status=1, stdout="dividing\n",
         err=["BCdiv : division by zero\n", "Division by zero (-3)\n"], err_absent=["entering loop"],
         prompt=True),
    dict(name="a mistyped source name is an argument: out.zko runs with it",
         args=["prog.zl", "x"], files={"out.zko": "args"}, status=0, stdout="prog.zl\nx\n", err_exact=PROMPT),
    dict(name="a mistyped source name and no out.zko",
         args=["prog.zl"], status=1, stdout="",
         err=["Interpreter : cannot open binary file 'out.zko'\n", "File not found (-7)\n"], prompt=True),
    dict(name="no argument: out.zko from the directory of the started path",
         args=[], started="bin/zlk", files={"bin/out.zko": "from_out", "out.zko": "hello"}, status=0,
         stdout="out.zko ran\n", err_exact=PROMPT),
    dict(name="no argument and no out.zko there",
         args=[], started="bin/zlk", files={"out.zko": "hello"}, status=1, stdout="",
         err=["Interpreter : cannot open binary file 'out.zko'\n", "File not found (-7)\n"], prompt=True),
]


def build(a, tmp, key):
    src = os.path.join(tmp, key + ".zasm")
    out = os.path.join(tmp, key + ".packed")
    if not os.path.exists(out):
        with open(src, "w") as f:
            f.write(PROGRAMS[key])
        failure = zlktest.assemble(a, src, out)
        if failure:
            raise RuntimeError("%s: %s" % (key, failure))
    with open(out, "rb") as f:
        return f.read()


def in_order(text, parts):
    """None when the parts stand in text in this order; otherwise the first missing."""
    at = 0
    for p in parts:
        i = text.find(p, at)
        if i < 0:
            return "missing %r" % p
        at = i + len(p)
    return None


def run_case(a, programs, case):
    with tempfile.TemporaryDirectory() as tmp:
        for name, what in case.get("files", {}).items():
            path = os.path.join(tmp, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(what, bytes):
                data = what
            elif isinstance(what, tuple):
                data = build(a, programs, what[0])[:what[1]]
            else:
                data = build(a, programs, what)
            with open(path, "wb") as f:
                f.write(data)
        zlk = a.zlk
        if "started" in case:
            started = os.path.join(tmp, case["started"])
            os.makedirs(os.path.dirname(started), exist_ok=True)
            os.symlink(zlk, started)
            zlk = started
        cmd = a.runner + [zlk] + case["args"]
        timeout = 120 if zlktest.env_switch("ZLK_GCSTRESS") else 60
        try:
            r = subprocess.run(cmd, cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return ["timed out"]
    out = r.stdout.decode("latin-1")
    err = r.stderr.decode("latin-1")
    problems = zlktest.run_problems(r, case)
    if "stdout_re" in case:
        bad = [l for l in out.split("\n")[:-1] if not re.match(case["stdout_re"], l)]
        if bad or not out:
            problems.append("stdout lines out of form: %r" % bad[:5])
    if "stdout_has" in case:
        why = in_order(out, case["stdout_has"])
        if why:
            problems.append("stdout: " + why)
    if "err_exact" in case and err != case["err_exact"]:
        problems.append("stderr %r, expected %r" % (err, case["err_exact"]))
    if "err" in case:
        why = in_order(err, case["err"])
        if why:
            problems.append("stderr: " + why)
    if "prompt" in case and err.endswith(PROMPT) != case["prompt"]:
        problems.append("final prompt %s" % ("missing" if case["prompt"] else "present"))
    if problems:
        problems.append("command: %s\nstderr: %r" % (" ".join(case["args"]), err[-2000:]))
    return problems


def main():
    a = zlktest.parse(zlktest.argument_parser())
    with tempfile.TemporaryDirectory() as programs:
        return zlktest.report(CASES, [run_case(a, programs, case) for case in CASES])


if __name__ == "__main__":
    sys.exit(main())
