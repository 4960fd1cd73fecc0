#!/usr/bin/env python3
"""RSA both ways with openssl, on keys that `openssl genpkey` makes (1024,
2048, 3072 and 1100 bits), handed to zlk as plain hexadecimal:

  openssl pkeyutl -decrypt opens zlk's PKCS#1 v1.5 and OAEP (SHA-256,
  MGF1-SHA-256) blocks, and zlk opens openssl's, directly and by Chinese
  remaindering;
  pkcs1CryptPriv, direct and Chinese, equals pkeyutl -sign byte for byte;
  hand-made blocks, each breaking one rule of the strict decoding, give nil.

Usage: rsa_openssl.py --zlk ZLK [--runner R]"""
import hashlib, os, re, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zlkrsa

OAEP_OPTS = ["-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"]
PKCS1_OPTS = ["-pkeyopt", "rsa_padding_mode:pkcs1"]


def openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if r.returncode:
        raise RuntimeError("openssl %s: %s" % (" ".join(args), r.stderr.decode()))
    return r.stdout


def key_numbers(pem):
    """n, e, d, p, q from the text form (colon-separated hexadecimal made plain)."""
    text = openssl("pkey", "-in", pem, "-text", "-noout").decode()
    fields = {}
    for name, body in re.findall(r"^(\w+):\s*\n((?:\s+[0-9a-f:]+\n)+)", text, re.M):
        fields[name] = int(re.sub(r"[\s:]", "", body), 16)
    e = int(re.search(r"publicExponent: (\d+)", text).group(1))
    return fields["modulus"], e, fields["privateExponent"], fields["prime1"], fields["prime2"]


def mgf1(seed, length):
    out = b""
    for c in range((length + 31) // 32):
        out += hashlib.sha256(seed + c.to_bytes(4, "big")).digest()
    return out[:length]


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def oaep_block(k, db_body, y=0, label=b""):
    """EM = Y || maskedSeed || maskedDB with DB = lHash || db_body (seed fixed)."""
    db = hashlib.sha256(label).digest() + db_body
    assert len(db) == k - 33
    seed = bytes(range(1, 33))
    masked_db = xor(db, mgf1(seed, len(db)))
    return bytes([y]) + xor(seed, mgf1(masked_db, 32)) + masked_db


def bad_blocks(k):
    """(name, EM, decoder) of blocks that each break one rule, and controls that must decode."""
    m = b"hand-made payload"
    pad = lambda n: bytes((i * 37) % 255 + 1 for i in range(n))   # nonzero bytes
    pkcs = lambda bt, ps, rest: bytes([0, bt]) + ps + rest
    cases = [
        ("pkcs1 control", pkcs(2, pad(k - 3 - len(m)), b"\0" + m), "priv", m),
        ("pkcs1 first byte not 0", bytes([1, 2]) + pad(k - 3 - len(m)) + b"\0" + m, "priv", None),
        ("pkcs1 block type 1 to a private decoder", pkcs(1, b"\xff" * (k - 3 - len(m)), b"\0" + m), "priv", None),
        ("pkcs1 block type 0", pkcs(0, pad(k - 3 - len(m)), b"\0" + m), "priv", None),
        ("pkcs1 padding of 7 bytes", pkcs(2, pad(7), b"\0" + pad(k - 10)), "priv", None),
        ("pkcs1 no zero after the padding", pkcs(2, pad(k - 2), b""), "priv", None),
        ("pkcs1 empty payload", pkcs(2, pad(k - 3), b"\0"), "priv", None),
        ("pkcs1 type 1 control", pkcs(1, b"\xff" * (k - 3 - len(m)), b"\0" + m), "pub", m),
        ("pkcs1 block type 2 to the public decoder", pkcs(2, pad(k - 3 - len(m)), b"\0" + m), "pub", None),
        ("pkcs1 type 1 padding not all 0xff", pkcs(1, b"\xff" * 5 + b"\xfe" + b"\xff" * (k - 9 - len(m)), b"\0" + m),
         "pub", None),
        ("oaep control", oaep_block(k, bytes(k - 66 - len(m)) + b"\1" + m), "oaep", m),
        ("oaep Y not 0", oaep_block(k, bytes(k - 66 - len(m)) + b"\1" + m, y=1), "oaep", None),
        ("oaep another label", oaep_block(k, bytes(k - 66 - len(m)) + b"\1" + m, label=b"x"), "oaep", None),
        ("oaep nonzero byte before 0x01", oaep_block(k, b"\2" + bytes(k - 67 - len(m)) + b"\1" + m), "oaep", None),
        ("oaep no 0x01", oaep_block(k, bytes(k - 66 - len(m)) + b"\2" * (len(m) + 1)), "oaep", None),
        ("oaep empty payload", oaep_block(k, bytes(k - 66) + b"\1"), "oaep", None),
    ]
    return cases


def check_key(a, tmp, bits):
    pem = os.path.join(tmp, "key%d.pem" % bits)
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits, "-out", pem)
    n, e, d, p, q = key_numbers(pem)
    k = (n.bit_length() + 7) // 8
    message = bytes((i * 7 + bits) % 256 for i in range(min(40, k - 66)))
    theirs_pkcs1 = openssl("pkeyutl", "-encrypt", "-inkey", pem, *PKCS1_OPTS, data=message)
    theirs_oaep = openssl("pkeyutl", "-encrypt", "-inkey", pem, *OAEP_OPTS, data=message)
    signature = openssl("pkeyutl", "-sign", "-inkey", pem, *PKCS1_OPTS, data=message)

    src = [zlkrsa.PRELUDE, "fun main =\n",
           "  let %s -> n in let %s -> e in let %s -> d in let %s -> p in let %s -> q in let %s -> m in (\n"
           % (zlkrsa.big(n), zlkrsa.big(e), zlkrsa.big(d), zlkrsa.big(p), zlkrsa.big(q), zlkrsa.data(message)),
           "    out (r pkcs1CryptPub m e n) :: nil; out (r oaepCryptPub m e n) :: nil;\n",
           "    out (r pkcs1CryptPriv m d n) :: nil; out (r pkcs1CryptPrivChinese m d n p q) :: nil;\n"]
    expected = [("zlk's pkcs1 block", None), ("zlk's oaep block", None),
                ("pkcs1CryptPriv", signature.hex()), ("pkcs1CryptPrivChinese", signature.hex())]
    def decode(name, block, kind, want):
        nonlocal src
        if kind == "pub":
            src.append('    let %s -> c in out (r pkcs1UncryptPub c e n) :: nil;\n' % zlkrsa.data(block))
            expected.append((name + " (pkcs1UncryptPub)", want))
            return
        direct = {"priv": "pkcs1UncryptPriv", "oaep": "oaepUncryptPriv"}[kind]
        src.append('    let %s -> c in (out (r %s c d n) :: nil; out (r %sChinese c d n p q) :: nil);\n'
                   % (zlkrsa.data(block), direct, direct))
        expected.append((name + " (" + direct + ")", want))
        expected.append((name + " (" + direct + "Chinese)", want))
    decode("openssl's pkcs1 block", theirs_pkcs1, "priv", message.hex())
    decode("openssl's oaep block", theirs_oaep, "oaep", message.hex())
    for name, em, kind, want in bad_blocks(k):
        c = pow(int.from_bytes(em, "big"), d if kind == "pub" else e, n).to_bytes(k, "big")
        decode(name, c, kind, want.hex() if want else "nil")
    # Blocks not below n.
    decode("block equal to n", n.to_bytes(k, "big"), "priv", "nil")
    decode("block above n", (n + 5).to_bytes(k, "big"), "oaep", "nil")
    decode("block of all 0xff", b"\xff" * k, "pub", "nil")
    src.append("    0);\n  0;;\n")
    got = zlkrsa.run(a, "".join(src))

    failures = []
    if len(got) != len(expected):
        return ["%d-bit key: %d results for %d checks" % (bits, len(got), len(expected))]
    for line, (name, want) in zip(got, expected):
        if want is not None and line != want:
            failures.append("%d-bit key: %s gives %s, expected %s" % (bits, name, line[:60], want[:60]))
    for line, opts, name in ((got[0], PKCS1_OPTS, "pkcs1"), (got[1], OAEP_OPTS, "oaep")):
        try:
            opened = openssl("pkeyutl", "-decrypt", "-inkey", pem, *opts, data=bytes.fromhex(line))
        except (RuntimeError, ValueError) as err:
            opened = str(err).encode()
        if opened != message:
            failures.append("%d-bit key: openssl cannot open zlk's %s block: %r" % (bits, name, opened[:80]))
    print("%d-bit key: %d checks" % (bits, len(expected) + 2))
    return failures


def main():
    a = zlkrsa.parse(zlkrsa.argument_parser())
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for bits in (1024, 2048, 3072, 1100):
            failures += check_key(a, tmp, bits)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
