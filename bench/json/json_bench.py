#!/usr/bin/env python3
"""JSON parse and write speed: zlk's strtojson and jsontostr (driven by
json_side.zlk) against Python's C-accelerated json.loads and json.dumps.

Three documents of about 20 MB are generated with a fixed seed: records
(objects of short strings, numbers, booleans and nested lists), numbers
(arrays of integers and decimals) and text (long strings with escapes and
UTF-8). Both sides start from the same bytes in memory: zlk parses the string
it loaded, Python json.loads the bytes (its UTF-8 decoding included, as zlk's
parse reads UTF-8 too). Writing is compact on both sides and gives bytes:
jsontostr against json.dumps(separators=(",", ":"), ensure_ascii=False)
encoded to UTF-8, from each side's own parsed value. Each operation is timed
alone inside its process (zlk's clock counts milliseconds), after a warm
call, in interleaved rounds.

Outputs compared: zlk's written text and Python's must hold the same values
(zlk's numbers are single-precision floats written with 6 significant
digits, so numbers agree to a relative 1e-5); where the texts are also
byte-identical the table says so.
Goal: parse at most 1.0x Python's time.

    bench/json/json_bench.py [--build build] [--rounds 7] [--megabytes 20] [--keep DIR]
"""
import argparse, json, math, os, random, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "common"))
import sidebyside as sbs   # noqa: E402

GOAL = 1.0
RELATIVE = 1e-5


def records(rng, size):
    words = ["alpha", "beta", "gamma", "delta", "omega", "kappa", "sigma", "theta"]
    items, total = [], 0
    while total < size:
        r = {"id": len(items), "name": "%s %s" % (rng.choice(words), rng.choice(words)),
             "email": "%s%d@example.org" % (rng.choice(words), rng.randrange(10000)),
             "active": rng.random() < 0.5, "score": round(rng.uniform(0, 100), 2), "parent": None,
             "tags": [rng.choice(words) for _ in range(rng.randrange(4))],
             "position": {"x": rng.randrange(-1000, 1000), "y": rng.randrange(-1000, 1000)}}
        items.append(r)
        total += len(json.dumps(r))
    return items


def numbers(rng, size):
    rows, total = [], 0
    while total < size:
        row = [rng.randrange(-10**6, 10**6) if rng.random() < 0.5 else round(rng.uniform(-1e4, 1e4), rng.randrange(1, 7))
               for _ in range(16)]
        rows.append(row)
        total += len(json.dumps(row))
    return rows


def text(rng, size):
    pieces = ["lorem", "ipsum", "dolor", "sit", "amet", "élan", "naïve", "日本語", "\"quoted\"", "tab\there",
              "line\nbreak", "back\\slash", "€uro"]
    items, total = [], 0
    while total < size:
        s = " ".join(rng.choice(pieces) for _ in range(rng.randrange(20, 200)))
        items.append({"title": s[:40], "body": s})
        total += len(json.dumps(s, ensure_ascii=False))
    return items


def difference(a, b, where="$"):
    """None when a and b hold the same values (numbers to RELATIVE), else where they part."""
    if isinstance(a, bool) or isinstance(b, bool) or a is None or b is None or isinstance(a, str):
        # zlk has no booleans of its own kind: true and false come back as true and false all the same.
        return None if a == b and type(a) is type(b) else "%s: %r against %r" % (where, a, b)
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return None if math.isclose(a, b, rel_tol=RELATIVE, abs_tol=1e-30) else "%s: %r against %r" % (where, a, b)
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return "%s: %d elements against %d" % (where, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            d = difference(x, y, "%s[%d]" % (where, i))
            if d:
                return d
        return None
    if isinstance(a, dict) and isinstance(b, dict):
        if list(a) != list(b):
            return "%s: keys %s against %s" % (where, list(a)[:5], list(b)[:5])
        for k in a:
            d = difference(a[k], b[k], "%s.%s" % (where, k))
            if d:
                return d
        return None
    return "%s: %s against %s" % (where, type(a).__name__, type(b).__name__)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(HERE)), "build"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--megabytes", type=float, default=20, help="size of each document")
    ap.add_argument("--keep", help="keep the documents and zlk's texts in this directory")
    a = ap.parse_args()
    sbs.build(a.build, "zlk")
    rng = random.Random(2104)
    size = int(a.megabytes * (1 << 20))
    docs = [("records", json.dumps(records(rng, size)).encode()),
            ("numbers", json.dumps(numbers(rng, size)).encode()),
            ("text", json.dumps(text(rng, size), ensure_ascii=False).encode())]
    work = a.keep or tempfile.mkdtemp()
    os.makedirs(work, exist_ok=True)
    zlk = sbs.Server([os.path.join(a.build, "zlk"), os.path.join(HERE, "json_side.zlk")], stderr=subprocess.DEVNULL)
    print("documents of %.0f MB, %d rounds, interleaved; times are medians of the operation alone"
          % (a.megabytes, a.rounds))
    table = sbs.Table("python")
    missed = []
    held = {}
    try:
        for name, data in docs:
            path = os.path.join(work, name + ".json")
            with open(path, "wb") as f:
                f.write(data)
            if zlk.ask("load " + path) != [str(len(data))]:
                sys.exit("%s did not reach zlk whole" % name)

            def python_parse():
                held["value"] = json.loads(data)

            def python_write():
                held["text"] = json.dumps(held["value"], separators=(",", ":"), ensure_ascii=False).encode()

            z, p = sbs.interleaved(lambda: int(zlk.ask("parse")[0]) / 1000, lambda: timed(python_parse), a.rounds)
            zw, pw = sbs.interleaved(lambda: int(zlk.ask("write")[0]) / 1000, lambda: timed(python_write), a.rounds)
            out = os.path.join(work, name + ".zlk.json")
            if zlk.ask("save " + out) != ["0"]:
                agree = "zlk wrote no text (its parse failed)"
                identical = False
            else:
                with open(out, "rb") as f:
                    mine = f.read()
                identical = mine == held["text"]
                agree = True if identical else difference(json.loads(mine), held["value"])
                agree = True if agree is None else agree
            note = "identical text" if identical else "same values to %g" % RELATIVE
            table.row("parse " + name, z, p, agree, note)
            table.row("write " + name, zw, pw, agree, note)
            if z > GOAL * p:
                missed.append(name)
    finally:
        zlk.close()
        if not a.keep:
            shutil.rmtree(work)
    print("goal: parse at most %.1fx python: %s" % (GOAL, "missed on " + ", ".join(missed) if missed else "met"))
    return table.status()


if __name__ == "__main__":
    sys.exit(main())
