#!/usr/bin/env python3
"""docs/reference holds what zlkref writes from the registered rows, and its
pages list every row that "zlk -dump" prints, in the same order."""
import argparse, os, re, shlex, subprocess, sys, tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
REFERENCE = os.path.join(ROOT, "docs", "reference")
REGENERATE = "regenerate them with: cmake --build build --target reference"


def page_order(index_text):
    return re.findall(r"^\| \[[^\]]*\]\(([a-z0-9]+)\.md\) \|", index_text, re.M)


def cells(line):
    """The cells of a table line, with escaped bars put back."""
    parts = re.split(r"(?<!\\)\|", line.strip())[1:-1]
    return [p.strip().replace("\\|", "|") for p in parts]


def unquote(s):
    return s[1:-1] if len(s) >= 2 and s[0] == s[-1] == "`" else s


def page_rows(text):
    """name;code;type of each row of a page's table, as -dump prints them."""
    rows, inside = [], False
    for line in text.split("\n"):
        if line.startswith("| Name | Kind | Code | Type |"):
            inside = True
            continue
        if inside and line.startswith("|---"):
            continue
        if inside and line.startswith("| "):
            name, kind, code, typ = cells(line)[:4]
            name, typ = unquote(name), unquote(typ)
            rows.append(";%s;%s" % (code, name) if kind == "type" else "%s;%s;%s" % (name, code, typ))
        elif inside:
            inside = False
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zlk", required=True)
    ap.add_argument("--zlkref", required=True)
    ap.add_argument("--runner", default="")
    a = ap.parse_args()
    runner = shlex.split(a.runner)
    a.zlk, a.zlkref = os.path.abspath(a.zlk), os.path.abspath(a.zlkref)
    failures = []

    with tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run(runner + [a.zlkref, os.path.join(REFERENCE, "intro"), tmp], capture_output=True,
                           text=True, timeout=300)
        if r.returncode:
            print("zlkref failed:", r.stdout, r.stderr)
            return 1
        made = sorted(f for f in os.listdir(tmp) if f.endswith(".md"))
        kept = sorted(f for f in os.listdir(REFERENCE) if f.endswith(".md"))
        if made != kept:
            failures.append("pages differ: generated %s, committed %s" % (made, kept))
        for f in made:
            new = open(os.path.join(tmp, f), encoding="utf-8").read()
            path = os.path.join(REFERENCE, f)
            old = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
            if new != old:
                a_lines, b_lines = old.split("\n"), new.split("\n")
                i = next((i for i in range(max(len(a_lines), len(b_lines)))
                          if i >= len(a_lines) or i >= len(b_lines) or a_lines[i] != b_lines[i]), 0)
                failures.append("docs/reference/%s is out of date at line %d:\n  committed: %r\n  generated: %r"
                                % (f, i + 1, a_lines[i] if i < len(a_lines) else None,
                                   b_lines[i] if i < len(b_lines) else None))

    index = open(os.path.join(REFERENCE, "README.md"), encoding="utf-8").read()
    listed = []
    for page in page_order(index):
        listed += page_rows(open(os.path.join(REFERENCE, page + ".md"), encoding="utf-8").read())

    with tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run(runner + [a.zlk, "-dump", "missing.zko"], cwd=tmp, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
    dumped = r.stdout.decode("latin-1").split("\n")
    if dumped and dumped[-1] == "":
        dumped.pop()
    if len(listed) != len(dumped):
        failures.append("the pages list %d rows, zlk -dump prints %d" % (len(listed), len(dumped)))
    for i, (want, got) in enumerate(zip(dumped, listed)):
        if want != got:
            failures.append("row %d: zlk -dump prints %r, the pages say %r" % (i + 1, want, got))
            break

    if failures:
        print("\n".join(failures))
        print(REGENERATE)
        return 1
    print("%d rows, pages up to date" % len(listed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
