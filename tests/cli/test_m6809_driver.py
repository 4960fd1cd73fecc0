#!/usr/bin/env python3
"""The 6809 corpus driver on directories made here, through each core: a right
NOP test passes; a wrong final register, a wrong cycle count or a stray RAM
byte fails; a missing directory and a truncated file fail, never skip. Strict
waivers fail on a directory no waiver line is for; the cross mode passes on
the right directory and fails on a missing one.
"""
import gzip, json, os, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest


def chunk(cid, payload):
    return cid + struct.pack("<I", len(payload)) + payload


def state(regs, ram):
    r = chunk(b"REGS", struct.pack("<H", 0x1FF) + struct.pack("<9H", *regs))
    m = chunk(b"RAM ", struct.pack("<I", len(ram)) + b"".join(struct.pack("<IB", a, v) for a, v in ram))
    return r + m


def nop_test(final_pc=0x1001, cycles=2, final_ram=0x12):
    init = [0x1000, 0x8000, 0, 0, 0, 0, 1, 2, 0x50]   # pc s u x y dp a b cc
    fina = list(init)
    fina[0] = final_pc
    body = struct.pack("<I", 0)
    body += chunk(b"NAME", struct.pack("<I", 3) + b"nop")
    body += chunk(b"BYTS", struct.pack("<I", 1) + b"\x12")
    body += chunk(b"INIT", state(init, [(0x1000, 0x12)]))
    body += chunk(b"FINA", state(fina, [(0x1000, final_ram)]))
    body += chunk(b"CYCL", struct.pack("<I", cycles) + bytes(9 * cycles))
    return chunk(b"TEST", body)


def corpus(tmp, name, tests, truncate=False):
    d = os.path.join(tmp, name)
    os.makedirs(d)
    with open(os.path.join(d, "metadata.json"), "w") as f:
        json.dump({"opcodes": {"12": {"mnemonic": "NOP", "status": "normal"}}}, f)
    data = chunk(b"MOO ", struct.pack("<4BI", 1, 1, 0, 0, len(tests)) + b"6809") + b"".join(tests)
    if truncate:
        data = data[:-5]
    with gzip.open(os.path.join(d, "12.moo.gz"), "wb") as f:
        f.write(data)
    return d


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    driver = os.path.join(os.path.dirname(a.zlk), "tests", "m6809_corpus")
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        cases = [
            ("right", corpus(tmp, "right", [nop_test(), nop_test()]), 0),
            ("wrong pc", corpus(tmp, "pc", [nop_test(), nop_test(final_pc=0x1002)]), 1),
            ("wrong cycles", corpus(tmp, "cycles", [nop_test(cycles=3)]), 1),
            ("wrong ram", corpus(tmp, "ram", [nop_test(final_ram=0x13)]), 1),
            ("truncated", corpus(tmp, "cut", [nop_test()], truncate=True), 1),
            ("missing", os.path.join(tmp, "nothing"), 1),
        ]
        runs = [(what, ["--core", core, d], status) for core in ("thomson", "vectrex") for what, d, status in cases]
        right = cases[0][1]
        runs += [
            # No waiver line is for a NOP: strict, each line excusing nothing fails.
            ("strict", ["--core", "thomson", "--strict-waivers", right], 1),
            ("cross", ["--cross", right], 0),
            ("cross missing", ["--cross", cases[-1][1]], 1),
        ]
        for what, args, status in runs:
            r = subprocess.run(a.runner + [driver] + args, capture_output=True, text=True, timeout=60)
            if r.returncode != status:
                failures.append("%s %s: exit %d, expected %d\n%s" % (what, args, r.returncode, status, r.stdout[-1500:]))
    if failures:
        print("\n".join(failures))
        return 1
    print("driver: %d runs" % len(runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
