#!/usr/bin/env python3
"""The cryptography natives against references nobody here wrote, through a
generated zlk program run on both code paths (the default, which takes the
processor's SHA and AES instructions where it has them, and
ZLK_CRYPTO_PORTABLE=1):

- Wycheproof's AES-CMAC vectors (tests/data/wycheproof/aes_cmac_test.json):
  with 128-bit keys valid tags are equal and invalid ones differ; every other
  key size gives nil;
- random keys and data of 0 to 300 bytes (the padding and block boundaries
  among them), fed through random windows and through CBC calls split at random
  multiples of 16, against python3's hashlib, `openssl enc -nopad` and
  `openssl mac ... CMAC`.

The slow builds take every ZLK_SAMPLE-th random length and every
ZLK_SAMPLE-th vector of each group, with the first of each group and of each
kind of result; the listed lengths always run.
"""
import hashlib, json, os, random, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

HERE = os.path.dirname(os.path.abspath(__file__))
WYCHEPROOF = os.path.join(HERE, "..", "data", "wycheproof", "aes_cmac_test.json")
LENGTHS = [0, 1, 15, 16, 17, 31, 32, 33, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 255, 256, 300]


def hexlit(b):
    return '(htobin "%s")' % b.hex()


def openssl(args, data):
    r = subprocess.run(["openssl"] + args, input=data, capture_output=True, check=True)
    return r.stdout


def enc(mode, key, iv, data, decrypt=False):
    args = ["enc", "-aes-128-" + mode, "-nopad", "-K", key.hex()] + (["-iv", iv.hex()] if iv else [])
    return openssl(args + (["-d"] if decrypt else []), data)


def cmac(key, data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = openssl(["mac", "-cipher", "AES-128-CBC", "-macopt", "hexkey:" + key.hex(), "-in", f.name, "CMAC"], b"")
    return bytes.fromhex(out.decode().strip())


def windows(rng, n, step=1):
    """Consecutive (start, len) windows covering n bytes, lengths multiples of step."""
    out, at = [], 0
    while at < n:
        k = min(n - at, step * rng.randrange(0, 100 // step + 2))
        out.append((at, k))
        at += k
    return out


def cases(rng):
    """(zlk statement printing one line, expected line, what it checks)."""
    out = []
    lengths = LENGTHS + zlktest.sampled([rng.randrange(0, 301) for _ in range(10)])
    for n in lengths:
        data = bytes(rng.randrange(256) for _ in range(n))
        key, iv = rng.randbytes(16), rng.randbytes(16)
        d = hexlit(data)
        for kind, fn in (("sha256", hashlib.sha256), ("sha512", hashlib.sha512)):
            want = fn(data).hexdigest()
            out.append(("Secholn bintoh %s %s" % (kind, d), want, "%s of %d bytes" % (kind, n)))
            feeds = "".join("%sProcess o d %d %d; " % (kind, s, k) for s, k in windows(rng, n))
            stmt = "let %sCreate -> o in let %s -> d in (%shex %sResult o)" % (kind, d, feeds, kind)
            out.append((stmt, want, "%s of %d bytes in windows" % (kind, n)))
        blocks = data[: n - n % 16]
        b = hexlit(blocks)
        out.append(("hex aes128EcbCrypt %s %s" % (hexlit(key), b), enc("ecb", key, None, blocks).hex(), "ECB of %d" % len(blocks)))
        out.append(("hex aes128EcbUncrypt %s %s" % (hexlit(key), b), enc("ecb", key, None, blocks, True).hex(),
                    "ECB decryption of %d" % len(blocks)))
        for native, decrypt in (("aes128CbcCrypt", False), ("aes128CbcUncrypt", True)):
            parts = " :: ".join("(%s o d %d %d)" % (native, s, k) for s, k in windows(rng, len(blocks), 16) or [(0, 0)])
            stmt = "let aes128CbcCreate %s %s -> o in let %s -> d in hex strcatlist %s :: nil" % (
                hexlit(key), hexlit(iv), b, parts)
            out.append((stmt, enc("cbc", key, iv, blocks, decrypt).hex(), "%s of %d in pieces" % (native, len(blocks))))
        out.append(("hex aes128cmac %s %s" % (hexlit(key), d), cmac(key, data).hex(), "CMAC of %d" % n))
    return out


def wycheproof():
    with open(WYCHEPROOF) as f:
        doc = json.load(f)
    out, count = [], 0
    for g in doc["testGroups"]:
        cases = []
        for t in g["tests"]:
            stmt = "hex aes128cmac (htobin \"%s\") (htobin \"%s\")" % (t["key"], t["msg"])
            cases.append((stmt, g["keySize"], t))
        count += len(cases)
        # Each group (a key size) keeps its first case, and each kind of result.
        out += zlktest.sampled(cases, lambda c: (c[2]["result"], tuple(c[2]["flags"])))
    assert count == doc["numberOfTests"], "%d Wycheproof vectors read of %d" % (count, doc["numberOfTests"])
    return out


def program(statements):
    body = ";\n  ".join(statements)
    return "fun hex s = Secholn bintoh s;;\nfun main =\n  %s;\n  0;;\n" % body


def run(a, tmp, source, portable):
    path = os.path.join(tmp, "p.zlk")
    with open(path, "w") as f:
        f.write(source)
    env = dict(os.environ)
    env.pop("ZLK_CRYPTO_PORTABLE", None)
    if portable:
        env["ZLK_CRYPTO_PORTABLE"] = "1"
    r = subprocess.run(a.runner + [a.zlk, path], cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300 * zlktest.SLOW)
    if r.returncode != 0:
        return None, r.stderr.decode("latin-1")[-2000:]
    return r.stdout.decode("latin-1").split("\n")[:-1], ""


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    seed = int(os.environ.get("ZLK_TEST_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    diff = cases(rng)
    wp = wycheproof()
    results = []
    names = []
    with tempfile.TemporaryDirectory() as tmp:
        for portable in (False, True):
            path = "portable" if portable else "default"
            out, err = run(a, tmp, program([s for s, _, _ in diff] + [s for s, _, _ in wp]), portable)
            names.append({"name": "references on the %s path (seed %d)" % (path, seed)})
            if out is None:
                results.append(["the program failed: " + err])
                continue
            problems = []
            if len(out) != len(diff) + len(wp):
                problems.append("%d lines, expected %d" % (len(out), len(diff) + len(wp)))
            for (stmt, want, what), got in zip(diff, out):
                if got != want:
                    problems.append("%s: got %s, expected %s" % (what, got, want))
            valid = invalid = other = 0
            for (stmt, size, t), got in zip(wp, out[len(diff):]):
                if size != 128:
                    other += 1
                    ok = got == "nil"
                elif t["result"] == "valid":
                    valid += 1
                    ok = got == t["tag"]
                else:
                    invalid += 1
                    ok = got != t["tag"] and len(got) == 32
                if not ok:
                    problems.append("Wycheproof tcId %d (%s, key %d bits): got %s" % (t["tcId"], t["result"], size, got))
            if not (valid and invalid and other):
                problems.append("Wycheproof: %d valid, %d invalid, %d other sizes" % (valid, invalid, other))
            results.append(problems[:20])
    return zlktest.report(names, results)


if __name__ == "__main__":
    sys.exit(main())
