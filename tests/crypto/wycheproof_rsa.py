#!/usr/bin/env python3
"""Runs Wycheproof RSA decryption vectors (PKCS#1 v1.5 and OAEP with SHA-256
and MGF1-SHA-256) through the direct and the Chinese decoders:

  every invalid vector gives nil;
  a valid vector with the empty label and a non-empty message decrypts, both ways;
  a valid vector with a label or an empty message gives nil (only the empty
  label exists, and empty payloads are refused).

Usage: wycheproof_rsa.py --zlk ZLK [--runner R] [--sample N] FILE...
With --sample N only every N-th vector of a group runs, with the first of
each kind of result and flags. Exits 0 only when every vector run behaves so."""
import json, os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zlkrsa

SCHEMAS = {"rsaes_pkcs1_decrypt_schema_v1.json": "pkcs1", "rsaes_oaep_decrypt_schema_v1.json": "oaep"}


def program(kind, group, tests, sample):
    key = group["privateKey"]
    n, d, p, q = (int(key[f], 16) for f in ("modulus", "privateExponent", "prime1", "prime2"))
    direct = "pkcs1UncryptPriv" if kind == "pkcs1" else "oaepUncryptPriv"
    chinese = direct + "Chinese"
    lines = [zlkrsa.PRELUDE, "fun main =\n",
             "  let %s -> n in let %s -> d in let %s -> p in let %s -> q in (\n"
             % (zlkrsa.big(n), zlkrsa.big(d), zlkrsa.big(p), zlkrsa.big(q))]
    for i, t in enumerate(tests):
        ct = zlkrsa.data(bytes.fromhex(t["ct"]))
        # The direct path of large keys is the slowest; sanitizer builds sample it.
        first = '(r %s c d n)' % direct if n.bit_length() < 3000 or i % sample == 0 else '"skip"'
        lines.append('    let %s -> c in out (itoa %d) :: " " :: %s :: " " :: (r %s c d n p q) :: nil;\n'
                     % (ct, t["tcId"], first, chinese))
    lines.append("    0);\n  0;;\n")
    return "".join(lines)


def check_file(a, path):
    with open(path) as f:
        doc = json.load(f)
    kind = SCHEMAS.get(doc.get("schema"))
    if not kind:
        return ["%s: unknown schema %r" % (path, doc.get("schema"))]
    failures, count, checked = [], 0, 0
    for group in doc["testGroups"]:
        if kind == "oaep" and (group.get("sha") != "SHA-256" or group.get("mgfSha") != "SHA-256"):
            failures.append("%s: a group with %s/%s, not SHA-256" % (path, group.get("sha"), group.get("mgfSha")))
            continue
        count += len(group["tests"])
        kinds = set()
        tests = [t for i, t in enumerate(group["tests"])
                 if zlkrsa.chosen(i, (t["result"], tuple(sorted(t["flags"]))), a.sample, kinds)]
        checked += len(tests)
        got = {}
        for line in zlkrsa.run(a, program(kind, group, tests, a.sample)):
            tc, first, second = line.split(" ")
            got[int(tc)] = (first, second)
        for t in tests:
            tc = t["tcId"]
            decrypts = t["result"] in ("valid", "acceptable") and t["msg"] and not t.get("label")
            want = t["msg"] if decrypts else "nil"
            first, second = got.get(tc, ("(missing)", "(missing)"))
            for how, value in (("direct", first), ("chinese", second)):
                if value != want and value != "skip":
                    failures.append("%s tcId %d (%s, %s): %s gives %s, expected %s"
                                    % (os.path.basename(path), tc, t["result"], ",".join(t["flags"]), how,
                                       value[:40], want[:40]))
    if count != doc.get("numberOfTests"):
        failures.append("%s: %d vectors read, the file says %s" % (path, count, doc.get("numberOfTests")))
    if checked * a.sample < count:
        failures.append("%s: %d vectors checked of %d" % (path, checked, count))
    print("%s: %d vectors, %d checked" % (os.path.basename(path), count, checked))
    return failures


def main():
    ap = zlkrsa.argument_parser()
    ap.add_argument("files", nargs="+")
    a = zlkrsa.parse(ap)
    failures = []
    for path in a.files:
        if not os.path.exists(path):
            failures.append("missing " + path)
            continue
        failures += check_file(a, path)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
