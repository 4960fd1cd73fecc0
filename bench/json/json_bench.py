#!/usr/bin/env python3
"""JSON parse speed: zlk's strtojson against Python's C-accelerated json.loads.

Three documents of 10 to 30 MB are generated with a fixed seed: records
(objects of short strings, numbers, booleans and nested lists), numbers
(arrays of integers and decimals) and text (long strings with escapes and
UTF-8). zlk times strtojson alone with time_ms, on a string it already holds;
Python times json.loads of the decoded str. Each side runs once to warm up,
then five times; the medians are compared (goal: zlk at most 1.0x Python).
The compact writers are compared the same way: jsontostr against
json.dumps(separators=(",", ":")).

The document reaches the zlk program through `load` when the binary has it;
otherwise it is compiled into the program as a string constant.

    bench/json/json_bench.py [--zlk build/zlk] [--runs 5] [--keep DIR]
"""
import argparse, json, os, random, shutil, statistics, subprocess, sys, tempfile, time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOAL = 1.0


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


def zlk_literal(data):
    out = bytearray(b'"')
    for b in data:
        if b in (0x22, 0x5C) or b < 0x20:
            out += b"\\$%02x" % b
        else:
            out.append(b)
    return bytes(out + b'"')


def zlk_program(source_of_text, runs):
    return (b"fun main =\n"
            b"  let " + source_of_text + b" -> s in\n"
            b"  let strtojson s -> v in\n"
            b"  (jsontostr v;\n"
            b"   for i = 0; i < " + str(runs).encode() + b" do\n"
            b"     (let time_ms -> t0 in (strtojson s; Secholn strcat \"parse \" itoa (time_ms - t0));\n"
            b"      let time_ms -> t0 in (jsontostr v; Secholn strcat \"write \" itoa (time_ms - t0)));\n"
            b"   0);;\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zlk", default=os.path.join(REPO, "build", "zlk"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--keep", help="keep the documents and programs in this directory")
    a = ap.parse_args()
    rng = random.Random(2104)
    docs = [("records", json.dumps(records(rng, 20 << 20)).encode()),
            ("numbers", json.dumps(numbers(rng, 20 << 20)).encode()),
            ("text", json.dumps(text(rng, 20 << 20), ensure_ascii=False).encode())]
    dump = subprocess.run([a.zlk, "-dump", "none.zko"], capture_output=True, stdin=subprocess.DEVNULL).stdout
    has_load = b"\nload;1;" in dump
    work = a.keep or tempfile.mkdtemp()
    os.makedirs(work, exist_ok=True)
    print("%-8s %8s %10s %10s %7s %10s %10s %7s" % ("document", "MB", "zlk ms", "python ms", "ratio",
                                                    "zlk out", "py out", "ratio"))
    failed = False
    try:
        for name, data in docs:
            path = os.path.join(work, name + ".json")
            with open(path, "wb") as f:
                f.write(data)
            source = (b'load "' + name.encode() + b'.json"') if has_load else zlk_literal(data)
            program = os.path.join(work, name + ".zlk")
            with open(program, "wb") as f:
                f.write(zlk_program(source, a.runs))
            r = subprocess.run([a.zlk, program], cwd=work, capture_output=True, stdin=subprocess.DEVNULL, timeout=3600)
            lines = {}
            for l in r.stdout.decode().splitlines():
                if " " in l:
                    key, value = l.split(" ", 1)
                    lines.setdefault(key, []).append(value)
            if len(lines.get("parse", [])) != a.runs:
                print(name, "failed:", r.stderr.decode("latin-1")[-2000:])
                failed = True
                continue
            zparse = statistics.median(int(x) for x in lines["parse"])
            zwrite = statistics.median(int(x) for x in lines["write"])
            s = data.decode("utf-8")
            value = json.loads(s)
            json.dumps(value, separators=(",", ":"))
            ptimes, wtimes = [], []
            for _ in range(a.runs):
                t0 = time.perf_counter()
                json.loads(s)
                ptimes.append((time.perf_counter() - t0) * 1000)
                t0 = time.perf_counter()
                json.dumps(value, separators=(",", ":"))
                wtimes.append((time.perf_counter() - t0) * 1000)
            pparse, pwrite = statistics.median(ptimes), statistics.median(wtimes)
            ratio = zparse / pparse
            failed = failed or ratio > GOAL
            print("%-8s %8.1f %10.0f %10.0f %6.2fx %10.0f %10.0f %6.2fx" % (
                name, len(data) / 1e6, zparse, pparse, ratio, zwrite, pwrite, zwrite / pwrite))
    finally:
        if not a.keep:
            shutil.rmtree(work)
    print("document passed to zlk through", "load" if has_load else "a string constant (no load native)")
    print("goal: parse at most %.1fx python: %s" % (GOAL, "not met" if failed else "met"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
