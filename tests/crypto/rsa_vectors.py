#!/usr/bin/env python3
"""RSA against the vectors of python3-cryptography-vectors (found with dpkg -L):

  asymmetric/RSA/pkcs1v15crypt-vectors.txt (moduli of 1024 to 1031, 1536 and
  2048 bits): every ciphertext decrypts to its message, directly and by
  Chinese remaindering;
  asymmetric/RSA/oaep-custom/oaep-sha256-sha256.txt: the same with OAEP;
  asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp: pkcs1UncryptPub gives
  DigestInfo followed by the message's hash for exactly the cases marked P,
  and pkcs1CryptPriv, direct and Chinese, reproduces their signatures.

Usage: rsa_vectors.py --zlk ZLK [--runner R] [--sample N]"""
import hashlib, os, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zlkrsa

DIGEST_INFO = {
    "SHA1": "3021300906052b0e03021a05000414",
    "SHA224": "302d300d06096086480165030402040500041c",
    "SHA256": "3031300d060960864801650304020105000420",
    "SHA384": "3041300d060960864801650304020205000430",
    "SHA512": "3051300d060960864801650304020305000440",
}


def vectors_dir():
    r = subprocess.run(["dpkg", "-L", "python3-cryptography-vectors"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.endswith("/asymmetric/RSA"):
            return line
    sys.exit("python3-cryptography-vectors is not installed (scripts/install-deps)")


def labelled_fields(path):
    """The ("Label", hex) pairs of a file of "# Label:" lines, each followed by hex lines."""
    fields, label, hexdigits = [], None, ""
    with open(path) as f:
        for line in f:
            s = line.strip()
            if s.startswith("#") or not s:
                if label is not None and hexdigits:
                    fields.append((label, hexdigits))
                label, hexdigits = None, ""
                if s.startswith("# ") and s.endswith(":"):
                    label = s[2:-1].strip()
                continue
            if label is not None:
                hexdigits += s.replace(" ", "")
    if label is not None and hexdigits:
        fields.append((label, hexdigits))
    return fields


def decryption_cases(path):
    """[(n, d, p, q, [(message, ciphertext)])] of a key-and-examples file."""
    keys, last = [], {}
    for label, value in labelled_fields(path):
        if label == "Prime 1":
            keys.append([int(last["Modulus"], 16), int(last["Exponent"], 16), int(value, 16), None, []])
        elif label == "Prime 2":
            keys[-1][3] = int(value, 16)
        elif label == "Encryption":
            keys[-1][4].append((bytes.fromhex(last["Message"]), bytes.fromhex(value)))
        last[label] = value
    return keys


def check_decryption(a, name, path, direct, minimum):
    """Every case, or every a.sample-th one."""
    lines = [zlkrsa.PRELUDE, "fun main =\n"]
    expected = []
    minimum = (minimum + a.sample - 1) // a.sample
    index = 0
    for n, d, p, q, examples in decryption_cases(path):
        lines.append("  let %s -> n in let %s -> d in let %s -> p in let %s -> q in (\n"
                     % (zlkrsa.big(n), zlkrsa.big(d), zlkrsa.big(p), zlkrsa.big(q)))
        for message, ct in examples:
            index += 1
            if (index - 1) % a.sample:
                continue
            lines.append('    let %s -> c in out (r %s c d n) :: " " :: (r %sChinese c d n p q) :: nil;\n'
                         % (zlkrsa.data(ct), direct, direct))
            expected.append(message.hex() + " " + message.hex())
        lines.append("    0);\n")
    lines.append("  0;;\n")
    got = zlkrsa.run(a, "".join(lines))
    failures = ["%s case %d: got %s, expected %s" % (name, i, g[:60], w[:60])
                for i, (g, w) in enumerate(zip(got, expected)) if g != w]
    if len(got) != len(expected):
        failures.append("%s: %d results for %d cases" % (name, len(got), len(expected)))
    if len(expected) < minimum:
        failures.append("%s: %d cases checked, at least %d expected" % (name, len(expected), minimum))
    print("%s: %d decryptions" % (name, len(expected)))
    return failures


def sigver_cases(path):
    """[(n, p, q, [(alg, e, d, msg, s, passes)])] of the CAVS file."""
    mods, case = [], {}
    with open(path) as f:
        for line in f:
            s = line.strip()
            if "=" not in s or s.startswith("#") or s.startswith("["):
                continue
            k, v = (x.strip() for x in s.split("=", 1))
            if k == "n":
                mods.append([int(v, 16), None, None, []])
            elif k in ("p", "q"):
                mods[-1][1 if k == "p" else 2] = int(v, 16)
            elif k == "Result":
                mods[-1][3].append((case["SHAAlg"], int(case["e"], 16), int(case["d"], 16),
                                    bytes.fromhex(case["Msg"]), bytes.fromhex(case["S"]), v.startswith("P")))
                case = {}
            else:
                case[k] = v
    return mods


def check_sigver(a, path):
    lines = [zlkrsa.PRELUDE, "fun main =\n"]
    expected = []
    count = read = 0
    kinds = set()
    for n, p, q, cases in sigver_cases(path):
        lines.append("  let %s -> n in let %s -> p in let %s -> q in (\n"
                     % (zlkrsa.big(n), zlkrsa.big(p), zlkrsa.big(q)))
        for alg, e, d, msg, sig, passes in cases:
            # Every a.sample-th case, and the first of each size, digest and verdict.
            read += 1
            if not zlkrsa.chosen(read - 1, (n.bit_length(), alg, passes), a.sample, kinds):
                continue
            em = bytes.fromhex(DIGEST_INFO[alg]) + hashlib.new(alg.lower(), msg).digest()
            # Signing with d reproduces S for the valid cases; the direct path
            # of the largest keys is sampled in sanitizer builds.
            sign = "nil"
            if passes:
                count += 1
                direct = n.bit_length() < 3000 or count % a.sample == 0
                sign = ("(r pkcs1CryptPriv m d n)" if direct else '"skip"') + ' :: " " :: (r pkcs1CryptPrivChinese m d n p q)'
            else:
                sign = '"-"'
            lines.append('    let %s -> s in let %s -> m in let %s -> e in let %s -> d in\n'
                         '    out (r pkcs1UncryptPub s e n) :: " " :: %s :: nil;\n'
                         % (zlkrsa.data(sig), zlkrsa.data(em), zlkrsa.big(e), zlkrsa.big(d), sign))
            expected.append((em.hex(), sig.hex(), passes))
        lines.append("    0);\n")
    lines.append("  0;;\n")
    got = zlkrsa.run(a, "".join(lines))
    failures = []
    for i, (line, (em, sig, passes)) in enumerate(zip(got, expected)):
        words = line.split(" ")
        if (words[0] == em) != passes:
            failures.append("SigVer15 case %d (%s): pkcs1UncryptPub gives %s" % (i, "P" if passes else "F", words[0][:60]))
        if passes and any(w not in (sig, "skip") for w in words[1:]):
            failures.append("SigVer15 case %d: pkcs1CryptPriv gives %s" % (i, " ".join(w[:20] for w in words[1:])))
    if len(got) != len(expected):
        failures.append("SigVer15: %d results for %d cases" % (len(got), len(expected)))
    if read < 450 or len(expected) * a.sample < read:
        failures.append("SigVer15: %d cases checked of %d read, the file holds 450" % (len(expected), read))
    print("SigVer15_186-3.rsp: %d cases, %d checked, %d valid" % (read, len(expected), sum(1 for x in expected if x[2])))
    return failures


def main():
    a = zlkrsa.parse(zlkrsa.argument_parser())
    base = vectors_dir()
    failures = check_decryption(a, "pkcs1v15crypt-vectors.txt", os.path.join(base, "pkcs1v15crypt-vectors.txt"),
                                "pkcs1UncryptPriv", 300)
    failures += check_decryption(a, "oaep-sha256-sha256.txt", os.path.join(base, "oaep-custom", "oaep-sha256-sha256.txt"),
                                 "oaepUncryptPriv", 60)
    failures += check_sigver(a, os.path.join(base, "FIPS_186-2", "SigVer15_186-3.rsp"))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
