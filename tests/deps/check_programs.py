#!/usr/bin/env python3
"""Every program that the tests, the scripts and the examples start comes from
a package of scripts/install-deps, whose table names the programs each of its
packages gives, or from Debian's base system (BASE). A program that only the
machine it was written on had fails here, by its name and the file starting
it, before the suite fails on a new machine.

What the scan sees:
- Python: the first word of a list given to subprocess.run, Popen, call,
  check_call or check_output, written there, joined with + or assigned to a
  variable of the file; os.exec*'s program; shutil.which("name"); and a word
  given first to a function of the file, or of a module of the tree it
  imports, that hands its *args to subprocess (tool("sox", ...)).
- C++: the commands of a string literal given to popen or system, or to a
  function of the file that hands its string to them (run("admesh " + path)).
- Shell scripts: the first word of each command, past assignments, a
  variable standing first ($SUDO) and if, then, do, else, !; and command -v.
Behind timeout and env the program they start is checked too.
What it cannot see: a program named at run time or carried in a variable
other than the above (a list of tools built in a loop), a command put
together in pieces, shell text in a string of another language, in a
here-document or in $((...)), programs that the programs started start in
turn (cmake starts the compiler, zlk starts xdg-open) and programs the CMake
files name.
With dpkg it also checks, for the packages installed here, that the table's
programs are those packages' (or their dependencies'), and that BASE's come
from packages of required or important priority; before, that it refuses a
program put under a package of the base system that does not give it.
"""
import ast, os, re, subprocess, sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCANNED = ("tests", "scripts", "examples")
# What debootstrap installs on Debian 12 (the required and important
# packages) and the tree starts; nothing more is assumed of a machine.
BASE = {
    "sh", "bash",                                                       # dash, bash
    "cat", "date", "dirname", "id", "ls", "mkdir", "mv", "nproc", "rm",  # coreutils
    "tail", "timeout", "touch", "env",
    "mount", "umount", "setpriv",                                       # mount, util-linux
    "mkfs.ext2", "mkfs.ext4",                                           # e2fsprogs
    "dpkg", "dpkg-query", "apt-get", "find", "grep", "sed", "awk", "tar",
}
# The shell's own commands and words, never programs.
SHELL_WORDS = {
    "if", "then", "else", "elif", "fi", "for", "in", "do", "done", "case", "esac", "while", "until",
    "function", "select", "!", "time", "set", "cd", "echo", "printf", "export", "exit", "return",
    "shift", "local", "read", "test", "eval", "exec", "trap", "wait", "break", "continue", "unset",
    "readonly", "command", "type", "umask", "true", "false", "pwd", "getopts", "kill", "source",
}
PREFIXES = {"if", "then", "else", "elif", "do", "while", "until", "!", "time", "exec"}
WRAPPERS = {"timeout", "env"}
NAME = re.compile(r"^[A-Za-z_][\w.+-]*$")
SUBPROCESS = {"run", "Popen", "call", "check_call", "check_output"}


def table(path):
    """{program: package} and the packages, from every block NAME='...' of
    install-deps: a package a line, then the programs it gives."""
    programs, packages = {}, []
    with open(path) as f:
        text = f.read()
    for block in re.findall(r"^\w+='\n(.*?)^'", text, re.S | re.M):
        for line in block.split("\n"):
            words = line.split("#")[0].split()
            if words:
                packages.append(words[0])
                for p in words[1:]:
                    programs[p] = words[0]
    return programs, packages


def program(words):
    """The programs a command's words start: the first, and the one behind a
    wrapper (timeout 60 assimp ...: timeout and assimp)."""
    out = []
    for w in words:
        if w is None:
            break
        w = os.path.basename(w) if w.startswith("/") else w
        if out and (w.startswith("-") or "=" in w or re.match(r"^[\d.]+[smhd]?$", w)):
            continue
        out.append(w)
        if w not in WRAPPERS:
            break
    return out


# Python.
def constant(node):
    return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None


def func_name(call):
    f = call.func
    return f.attr if isinstance(f, ast.Attribute) else f.id if isinstance(f, ast.Name) else None


def is_subprocess(call):
    f = call.func
    return (isinstance(f, ast.Attribute) and isinstance(f.value, ast.Name) and
            (f.value.id == "subprocess" and f.attr in SUBPROCESS or f.value.id == "os" and f.attr.startswith("exec")))


def head(node):
    """What stands first in a command's list: [a, ...] + rest gives a."""
    while isinstance(node, ast.BinOp):
        node = node.left
    return node.elts[0] if isinstance(node, ast.List) and node.elts else node


def launchers(tree):
    """The functions whose *args are a command given to subprocess."""
    out = set()
    for fn in ast.walk(tree):
        if isinstance(fn, ast.FunctionDef) and fn.args.vararg:
            v = fn.args.vararg.arg
            for c in ast.walk(fn):
                if isinstance(c, ast.Call) and is_subprocess(c) and c.args and \
                        any(isinstance(n, ast.Name) and n.id == v for n in ast.walk(head(c.args[0]))):
                    out.add(fn.name)
    return out


def python_programs(tree, calls):
    """(line, program) for the programs a module starts; calls: the names of
    the functions it may call that hand their *args to subprocess."""
    lists = {}   # variable: the first words of the lists assigned to it
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            lists.setdefault(node.targets[0].id, []).append(node.value)

    def argv(node, follow=True):
        if isinstance(node, ast.BinOp):
            return argv(node.left, follow)
        if isinstance(node, ast.List):
            return [program([constant(e) for e in node.elts])]
        if isinstance(node, ast.Name) and follow:
            return [p for v in lists.get(node.id, []) for p in argv(v, False)]
        return []

    for c in ast.walk(tree):
        if not isinstance(c, ast.Call) or not c.args:
            continue
        found = []
        if is_subprocess(c):
            found = [[constant(c.args[0])]] if c.func.attr.startswith("exec") else argv(c.args[0])
        elif func_name(c) == "which" or func_name(c) in calls:
            found = [program([constant(a) for a in c.args])]
        for words in found:
            for w in words:
                if w and NAME.match(os.path.basename(w)):
                    yield c.lineno, os.path.basename(w)


# Shell.
def past(s, token, i):
    """Where s goes on after the first token from i (its end when there is none)."""
    k = s.find(token, i)
    return len(s) if k < 0 else k + len(token)


def shell_flatten(s):
    """The commands of a shell text, each as (index in s where it starts, its
    text): a quoted word made "", comments dropped, each command
    substitution and subshell a command of its own, a case pattern dropped with
    its ")"."""
    out, at = [], []   # the characters kept, and where in s each comes from
    frames, i = [[False, 0]], 0   # a frame: in double quotes, brackets open

    def emit(text):
        out.extend(text)
        at.extend([i] * len(text))
    while i < len(s):
        c, quoted = s[i], frames[-1][0]
        if c == "\\":
            emit(" " if quoted or s[i + 1:i + 2] == "\n" else s[i:i + 2])
            i += 2
            continue
        if s.startswith("$((", i):
            emit("$V")
            i = past(s, "))", i)
            continue
        if s.startswith("$(", i):
            frames.append([False, 0])
            emit("\n")
            i += 2
            continue
        if quoted:
            if c == '"':
                frames.pop()
            i += 1
            continue
        if c == "'":
            emit('""')
            i = past(s, "'", i + 1)
            continue
        if s.startswith("${", i):
            emit("$V")
            i = past(s, "}", i)
            continue
        if c == "#" and (not out or out[-1] in " \t\n"):
            i = s.find("\n", i) if "\n" in s[i:] else len(s)
            continue
        if c == '"':
            frames.append([True, 0])
            emit('""')
        elif c == "(":
            frames[-1][1] += 1
            emit("\n")
        elif c == ")":
            if frames[-1][1]:
                frames[-1][1] -= 1
            elif len(frames) > 1:
                frames.pop()
            else:
                # A case pattern: what stands before it is no command.
                while out and out[-1] not in "\n":
                    out.pop()
                    at.pop()
            emit("\n")
        elif c == "&" and out and out[-1] in "<>":
            emit(c)
        else:
            emit("\n" if c in ";|&{}`" else c)
        i += 1
    start = 0
    for k, ch in enumerate(out + ["\n"]):
        if ch == "\n":
            text = "".join(out[start:k])
            if text.strip():
                yield at[start + len(text) - len(text.lstrip())], text
            start = k + 1


def shell_commands(text):
    """(line, program) for the commands of a shell text."""
    functions = set(re.findall(r"^\s*(\w+)\s*\(\)", text, re.M))
    for where, command in shell_flatten(text):
        words = command.split()
        while words and (words[0] in PREFIXES or re.match(r"^\w+=", words[0]) or
                         re.match(r"^\$\w+$", words[0]) or re.match(r"^\d*[<>]", words[0])):
            words.pop(0)
        if not words or words[0] in ("for", "case", "select", "function") or words[0] in functions:
            continue
        if words[0] == "command" and words[1:2] == ["-v"]:
            words = words[2:]
        for w in program(words):
            if NAME.match(w) and w not in SHELL_WORDS:
                yield text.count("\n", 0, where) + 1, w


# C++.
def cpp_programs(text):
    wrappers = {"popen", "system"}
    for m in re.finditer(r"^[\w:<> ]*?\b(\w+)\(const std::string& (\w+)[^)]*\)\s*\{(.*?)^\}", text, re.S | re.M):
        if re.search(r"\b(popen|system)\(", m.group(3)):
            wrappers.add(m.group(1))
    for m in re.finditer(r"(?<![\w.>])(?:std::)?(\w+)\(\s*(?:std::string\()?\"((?:[^\"\\]|\\.)*)\"", text):
        if m.group(1) in wrappers:
            line = text.count("\n", 0, m.start()) + 1
            for _, w in shell_commands(m.group(2)):
                yield line, w


def scan(root):
    """(file, line, program) for every program the tree starts."""
    files = []
    for top in SCANNED:
        for d, dirs, names in os.walk(os.path.join(root, top)):
            dirs[:] = [x for x in dirs if x not in ("node_modules", "corpus")]
            files += [os.path.join(d, n) for n in sorted(names)]
    trees, shells, cpps = {}, {}, {}
    for f in files:
        with open(f, errors="replace") as h:
            text = h.read()
        first = text.split("\n", 1)[0]
        if f.endswith(".py") or first.startswith("#!") and "python" in first:
            trees[f] = ast.parse(text, f)
        elif first.startswith("#!") and re.search(r"\b(sh|bash)\b", first):
            shells[f] = text
        elif f.endswith((".cpp", ".h")):
            cpps[f] = text
    own = {f: launchers(t) for f, t in trees.items()}
    by_module = {os.path.basename(f)[:-3]: own[f] for f in trees if f.endswith(".py")}
    for f, t in trees.items():
        calls = set(own[f])
        for node in ast.walk(t):
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                for m in [a.name for a in node.names] + [getattr(node, "module", None) or ""]:
                    calls |= by_module.get(m, set())
        for line, p in python_programs(t, calls):
            yield f, line, p
    for f, text in shells.items():
        for line, p in shell_commands(text):
            yield f, line, p
    for f, text in cpps.items():
        for line, p in cpp_programs(text):
            yield f, line, p


def dpkg_query(*args):
    # A machine without dpkg knows no package: its checks are skipped, not failed.
    try:
        return subprocess.run(["dpkg-query"] + list(args), capture_output=True, text=True).stdout
    except OSError:
        return ""


def dpkg_problems(programs, packages, base=BASE):
    """For the packages dpkg has here: a program of the table that neither its
    package nor one that package depends on holds, and a base program that no
    required or important package holds. A program is looked for by its name
    and by the file its name leads to (awk is mawk, convert ImageMagick's).
    Also gives the table's packages that dpkg has, those it could check."""
    # The system's directories only: what a user put before them is no package's.
    dirs = ("/usr/bin", "/bin", "/usr/sbin", "/sbin")
    names = {p: {p} | {os.path.basename(os.path.realpath(d + "/" + p)) for d in dirs if os.path.exists(d + "/" + p)}
             for p in set(programs) | set(base)}
    owners = {}
    # Exact paths: dpkg answers them at once, where a pattern costs a pass
    # over every file it knows.
    paths = [d + "/" + n for n in set().union(*names.values()) for d in dirs]
    for m in re.finditer(r"^([^\s:]+(?::\w+)?(?:, [^\s:]+(?::\w+)?)*): \S*bin/([^/\s]+)$",
                         dpkg_query("-S", *paths), re.M):
        owners.setdefault(m.group(2), set()).update(o.split(":")[0] for o in m.group(1).split(", "))
    owners = {p: set().union(*[owners.get(n, set()) for n in names[p]]) for p in names}
    info = {}   # package: (priority, what it depends on), for those installed
    for line in dpkg_query("-W", "-f", "${Package}\t${Status}\t${Priority}\t${Pre-Depends}, ${Depends}\n",
                           *sorted(set(packages) | {o for s in owners.values() for o in s})).split("\n"):
        w = line.split("\t")
        if len(w) == 4 and w[1].endswith(" installed"):
            info[w[0]] = (w[2], {re.split(r"[\s:(]", d.strip())[0] for d in re.split(r"[,|]", w[3]) if d.strip()})
    problems = []
    for p, pkg in sorted(programs.items()):
        pkg = pkg.split(":")[0]
        if pkg in info and not owners[p] & ({pkg} | info[pkg][1]):
            problems.append("install-deps: %s gives no %s (dpkg has it from %s)" %
                            (pkg, p, ", ".join(sorted(owners[p])) or "no package"))
    for p in sorted(base):
        if info and not any(info.get(o, ("",))[0] in ("required", "important") for o in owners[p]):
            problems.append("base list: no required or important package gives %s (dpkg has it from %s)" %
                            (p, ", ".join(sorted(owners[p])) or "no package"))
    return problems, {p.split(":")[0] for p in programs.values()} & set(info)


# What the scan must see in a few lines of each kind, checked first: a scan
# that saw nothing would pass any tree.
CASES = [
    ("py", 'subprocess.run(["sox", "-n"])\nsubprocess.Popen(runner + [zlk])', {"sox"}),
    ("py", 'cmd = ["setpriv", "--reuid=1"] + cmd\nsubprocess.run(cmd)', {"setpriv"}),
    ("py", 'cmd = ["sox", "-n"]\nif x:\n    cmd = ["xdotool", "key"]\nsubprocess.run(cmd)', {"sox", "xdotool"}),
    ("py", 'shutil.which("admesh")\nsubprocess.run(["timeout", "60", "assimp", "-x"])',
     {"admesh", "timeout", "assimp"}),
    ("py", 'def sh(*cmd):\n    subprocess.run(list(cmd))\nsh("cjpeg", "-q")\nos.execv("/usr/bin/python3", [])',
     {"cjpeg", "python3"}),
    ("py", 'def mount(*a):\n    subprocess.run(["mount"] + list(a))\nmount("tmpfs", "-o")\nc.run("GL windows")',
     {"mount"}),
    ("sh", 'set -eu\nX=1 $SUDO apt-get -y "$p" 2>&1 | tail -1   # then rm\ncase $c in\nrelease) configure b ;;\n'
     'esac\nconfigure() { cat "$(dirname "$0")/x"; }\nfor p in $L; do q=1; done',
     {"apt-get", "tail", "cat", "dirname"}),
    ("sh", "python3 -c 'import os\nfoo bar'\ncommand -v node >/dev/null || echo $((N + 2))", {"python3", "node"}),
    ("cpp", 'std::string run(const std::string& cmd) {\n    popen(cmd.c_str(), "r");\n}\n'
     'x = run("cd /tmp && assimp info " + p);\nvm.run("fun 1 1");', {"assimp"}),
]


def self_check():
    problems = []
    for kind, text, want in CASES:
        if kind == "py":
            tree = ast.parse(text)
            got = python_programs(tree, launchers(tree))
        else:
            got = shell_commands(text) if kind == "sh" else cpp_programs(text)
        got = {p for _, p in got}
        if got != want:
            problems.append("the scan of %r found %s, not %s" % (text, sorted(got), sorted(want)))
    return problems + dpkg_self_check()


# A table to hold against dpkg, of Debian's required packages, and the
# programs it must refuse: grep is grep's, and coreutils does not depend on
# grep. cat is coreutils' own, tar comes with dpkg's dependency.
DPKG_CASE = {"cat": "coreutils", "tar": "dpkg", "grep": "coreutils"}, {"grep"}


def dpkg_self_check():
    """A package check that let any program through would pass any table."""
    programs, want = DPKG_CASE
    found, checked = dpkg_problems(programs, set(programs.values()), base=())
    if checked != set(programs.values()):
        print("dpkg has no %s here: the package check's own test is skipped" %
              ", ".join(sorted(set(programs.values()) - checked)))
        return []
    got = {m.group(1) for m in (re.search(r"gives no (\S+)", f) for f in found) if m}
    if got != want:
        return ["the package check of %s refused %s, not %s" % (programs, sorted(got), sorted(want))]
    return []


def main():
    programs, packages = table(os.path.join(ROOT, "scripts", "install-deps"))
    problems, seen = self_check(), set()
    for f, line, p in scan(ROOT):
        if p not in programs and p not in BASE and (p, f) not in seen:
            seen.add((p, f))
            problems.append("%s:%d starts %s, which neither install-deps' table nor the base list names" %
                            (os.path.relpath(f, ROOT), line, p))
    if not programs:
        problems.append("install-deps has no table of packages and programs")
    problems += dpkg_problems(programs, packages)[0]
    for p in problems:
        print(p)
    print("%d programs from install-deps, %d from the base system; %d problems" %
          (len(programs), len(BASE), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
