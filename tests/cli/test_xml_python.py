#!/usr/bin/env python3
"""The XML reader against xmllint and Python's xml.etree.ElementTree: random
documents in the reader's subset (names of letters and digits, double-quoted
attributes, blank text, "&lt;" "&gt;" "&amp;" and ASCII character
references, an optional declaration) are first checked well-formed by
xmllint --noout; strtoxml must give the names, the attributes in order and
the text nodes that ElementTree gives. Text before the first child and behind
each child is a text node of its own. "&amp;" is never followed by "amp;" or
"#", and no reference gives "&" or "#": the reader decodes those twice.
"""
import os, random, subprocess, sys, tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

rng = random.Random(2104)
LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
PLAIN = LETTERS + "0123456789 .,;:!?()*+-=_/'[]{}|~^%$@"
SAFE_REFS = [c for c in map(chr, range(0x20, 0x7F)) if c not in "&#"]


def name():
    return rng.choice(LETTERS) + "".join(rng.choice(LETTERS + "0123456789") for _ in range(rng.randrange(6)))


def text(blank_lines):
    pieces = []
    for _ in range(rng.randrange(1, 8)):
        r = rng.random()
        if r < 0.5:
            pieces.append("".join(rng.choice(PLAIN) for _ in range(rng.randrange(1, 6))))
        elif r < 0.6 and blank_lines:
            pieces.append(rng.choice(["\n", "\t", "\n  "]))
        elif r < 0.75:
            pieces.append(rng.choice(["&lt;", "&gt;", "&amp;"]))
        elif r < 0.88:
            pieces.append("&#%d;" % ord(rng.choice(SAFE_REFS)))
        else:
            pieces.append("&#x%x;" % ord(rng.choice(SAFE_REFS)))
    s = "".join(pieces)
    return s.replace("&amp;amp;", "&amp;b").replace("&amp;#", "&amp;c")


def element(depth):
    tag = name()
    attributes = []
    for n in sorted({name() for _ in range(rng.randrange(4))}, key=lambda _: rng.random()):
        attributes.append(' %s%s"%s"' % (n, rng.choice(["=", " = "]), text(False)))
    head = "<" + tag + "".join(attributes)
    if depth == 0 or rng.random() < 0.2:
        return head + rng.choice(["/>", " />", "></" + tag + ">"])
    body = []
    for _ in range(rng.randrange(5)):
        r = rng.random()
        if r < 0.4:
            body.append(text(True))
        elif r < 0.5:
            body.append(rng.choice([" ", "\n", "\n\t"]))
        else:
            body.append(element(depth - 1))
    return head + ">" + "".join(body) + "</" + tag + ">"


def tree_form(e):
    """(T name-hex {attr=value ...} children) with (X text-hex) text nodes."""
    out = "(T %s {%s}" % (e.tag.encode().hex(), " ".join(
        "%s=%s" % (k.encode().hex(), v.encode().hex()) for k, v in e.attrib.items()))
    if e.text:
        out += "(X %s)" % e.text.encode().hex()
    for c in e:
        out += tree_form(c)
        if c.tail:
            out += "(X %s)" % c.tail.encode().hex()
    return out + ")"


ZLK_DUMP = """proto dump 1;;
fun attributes l = if l == nil then 0 else let hd l -> [n v] in (Secho strcatlist " " :: (bintoh n) :: "=" :: (bintoh v) :: nil; attributes tl l);;
fun nodes l = if l == nil then 0 else (dump hd l; nodes tl l);;
fun dump x =
  match x with
   (XmlTag t -> (Secho strcatlist "(T " :: (bintoh t.tagName) :: " {" :: nil;
                 let t.tagAttrib -> l in if l == nil then 0 else let hd l -> [n v] in
                   (Secho strcatlist (bintoh n) :: "=" :: (bintoh v) :: nil; attributes tl l);
                 Secho "}"; nodes t.tagSub; Secho ")"; 0))
 | (XmlTxt s -> (Secho strcatlist "(X " :: (bintoh s) :: ")" :: nil; 0));;
fun show s = (let strtoxml s -> x in if x == nil then (Secho "nil"; 0) else dump x; Secholn ""; 0);;
"""


def main():
    a = zlktest.parse(zlktest.argument_parser())
    docs = []
    for i in range(zlktest.rounds(a, 200, 50)):
        doc = element(4)
        if i % 3 == 0:
            doc = '<?xml version="1.0"?>' + rng.choice(["", "\n"]) + doc
        docs.append(doc)
    wide = "<r>" + "".join('<c n="%d">t&lt;%d</c>\n' % (i, i) for i in range(2000)) + "</r>"
    docs.append(wide)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, doc in enumerate(docs):
            path = os.path.join(tmp, "doc%d.xml" % i)
            with open(path, "w") as f:
                f.write(doc)
        lint = subprocess.run(["xmllint", "--noout"] + [os.path.join(tmp, "doc%d.xml" % i) for i in range(len(docs))],
                              capture_output=True, text=True)
        if lint.returncode != 0:
            print("xmllint refuses a generated document:", lint.stderr[:2000])
            return 1
        lines = [ZLK_DUMP]
        for i in range(0, len(docs), 40):
            lines.append("fun part%d =\n  %s;\n  0;;" % (i, ";\n  ".join("show " + zlktest.literal(d) for d in docs[i:i + 40])))
        lines.append("fun main =\n  " + ";\n  ".join("part%d" % i for i in range(0, len(docs), 40)) + ";\n  0;;")
        source = os.path.join(tmp, "docs.zlk")
        with open(source, "w") as f:
            f.write("\n".join(lines) + "\n")
        r = subprocess.run(a.runner + [a.zlk, source], cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=300 * zlktest.SLOW)
    out = r.stdout.decode("latin-1").split("\n")
    if r.returncode != 0 or len(out) < len(docs):
        print("run failed (%d): %s" % (r.returncode, r.stderr.decode("latin-1")[-2000:]))
        return 1
    for doc, line in zip(docs, out):
        want = tree_form(ET.fromstring(doc))
        if line != want:
            failures.append("%s\n  want %s\n  got  %s" % (doc[:300], want[:300], line[:300]))
    if failures:
        print("\n".join(failures[:5]))
        return 1
    print("%d documents match" % len(docs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
