#!/usr/bin/env python3
"""The JSON reader and writer against Python's json module: random trees
written by json.dumps (ASCII escapes, default blanks) are read by strtojson
and written back by jsontostr; json.loads of that text must give the tree
again, each number as the VM holds it (a single float) written with "%g".
Strings hold characters of the Basic Multilingual Plane outside the
surrogates, control characters included. A few trees have thousands of
nodes, for the collector's stress mode.
"""
import json, math, os, random, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

rng = random.Random(104)


def random_string():
    chars = []
    for _ in range(rng.randrange(12)):
        r = rng.random()
        if r < 0.6:
            chars.append(chr(rng.randrange(0x20, 0x7F)))
        elif r < 0.75:
            chars.append(chr(rng.randrange(0x00, 0x20)))
        else:
            c = rng.randrange(0x80, 0xFFFE)
            chars.append(chr(c if not 0xD800 <= c < 0xE000 else 0xE000 + c % 0x1000))
    return "".join(chars)


def random_number():
    r = rng.random()
    if r < 0.3:
        return rng.randrange(-10**6, 10**6)
    if r < 0.4:
        return rng.randrange(-10**30, 10**30)
    if r < 0.8:
        return rng.uniform(-1000, 1000)
    return rng.uniform(-1, 1) * 10.0 ** rng.randrange(-40, 38)


def random_tree(depth):
    r = rng.random()
    if depth > 0 and r < 0.25:
        return [random_tree(depth - 1) for _ in range(rng.randrange(6))]
    if depth > 0 and r < 0.5:
        return {random_string(): random_tree(depth - 1) for _ in range(rng.randrange(6))}
    if r < 0.65:
        return random_string()
    if r < 0.9:
        return random_number()
    return rng.choice([True, False, None])


def single(x):
    """The number as the VM holds it: a single float, lowest bit cleared."""
    try:
        bits = struct.unpack("<I", struct.pack("<f", float(x)))[0] & ~1
    except OverflowError:
        return math.copysign(math.inf, x)
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def expected(x):
    """The tree after a trip through the VM: numbers as "%g" writes them."""
    if isinstance(x, bool) or x is None or isinstance(x, str):
        return x
    if isinstance(x, (int, float)):
        f = single(x)
        return float("1e999" if f == math.inf else "-1e999" if f == -math.inf else "%g" % f)
    if isinstance(x, list):
        return [expected(v) for v in x]
    return [(k, expected(v)) for k, v in x.items()]


def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool) or a is None or b is None:
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, tuple) and isinstance(b, tuple):
        return a[0] == b[0] and same(a[1], b[1])
    return a == b


def main():
    a = zlktest.parse(zlktest.argument_parser())
    trees = [random_tree(4) for _ in range(zlktest.rounds(a, 250, 60))]
    trees.append([{"id": i, "name": random_string(), "tags": [random_string(), i * 0.5]} for i in range(1500)])
    trees.append([random_number() for _ in range(3000)])
    texts = [json.dumps(t, ensure_ascii=True) for t in trees]
    lines = ["fun show s = Secholn bintoh jsontostr strtojson s;;"]
    for i in range(0, len(texts), 40):
        body = ";\n  ".join("show " + zlktest.literal(t) for t in texts[i:i + 40])
        lines.append("fun part%d =\n  %s;\n  0;;" % (i, body))
    lines.append("fun main =\n  " + ";\n  ".join("part%d" % i for i in range(0, len(texts), 40)) + ";\n  0;;")
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "trees.zlk")
        with open(source, "w") as f:
            f.write("\n".join(lines) + "\n")
        r = subprocess.run(a.runner + [a.zlk, source], cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=300 * zlktest.SLOW)
    out = r.stdout.decode("latin-1").split("\n")
    failures = []
    if r.returncode != 0 or len(out) < len(texts):
        failures.append("run failed (%d): %s" % (r.returncode, r.stderr.decode("latin-1")[-2000:]))
    else:
        for tree, text, line in zip(trees, texts, out):
            try:
                back = json.loads(bytes.fromhex(line).decode("utf-8"), object_pairs_hook=list)
            except ValueError as e:
                failures.append("%s: unreadable output %r (%s)" % (text[:200], line[:200], e))
                continue
            if not same(back, expected(tree)):
                failures.append("%s\n  came back as %s" % (text[:300], json.dumps(back)[:300]))
    if failures:
        print("\n".join(failures[:10]))
        return 1
    print("%d trees came back" % len(texts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
