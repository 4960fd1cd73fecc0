#!/usr/bin/env python3
"""RSA speed of zlk against openssl and python3, single-threaded, one run:

  the RSA-2048 private operation on one block: zlk's pkcs1UncryptPrivChinese
  against openssl's libcrypto (EVP_PKEY_decrypt, PKCS#1 v1.5 padding) called
  in this process, on the same key and the same block, which openssl
  encrypted; in alternate rounds (zlk, openssl, zlk, ...), each side timing
  its warmed operations in its own process; both must give the message back.
  openssl blinds each operation and checks the result with the public
  exponent (about 3% of its time); zlk does neither. python3's Chinese
  remaindering with pow() on the same block;
  1024- and 2048-bit key generation with bigPrimal and e = 65537 against
  `openssl genpkey` and a python3 program of the same algorithm (random odd
  candidates with the top bit set, trial division by the primes below 2048,
  Miller-Rabin with 64 witnesses below 1024 bits, 5 from 1024 and 4 from 1536
  bits), as medians of --runs runs.

openssl genpkey is timed as a whole process; the table also gives it less
the median time of a process that does nothing (`openssl rand 1`).

  bench/crypto/rsa_bench.py [--zlk build/zlk] [--runs 31] [--ops 300] [--rounds 7] [--no-keygen]

Goals: private operation at most 2.6x openssl's time and at least 3x faster
than python3; key generation at most 2x openssl's median and at least 2x
faster than python3's."""
import argparse, ctypes, math, os, re, secrets, statistics, subprocess, sys, tempfile, time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import sidebyside as sbs   # noqa: E402


def zlk_run(zlk, source, tmp):
    path = os.path.join(tmp, "bench.zlk")
    with open(path, "w") as f:
        f.write(source)
    r = subprocess.run([zlk, path], cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1800)
    if r.returncode:
        sys.exit("zlk failed: " + r.stderr[-2000:])
    return r.stdout.split()


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def key_numbers(pem):
    text = openssl("pkey", "-in", pem, "-text", "-noout").decode()
    fields = {}
    for name, body in re.findall(r"^(\w+):\s*\n((?:\s+[0-9a-f:]+\n)+)", text, re.M):
        fields[name] = int(re.sub(r"[\s:]", "", body), 16)
    return [fields[k] for k in ("modulus", "privateExponent", "prime1", "prime2", "exponent1", "exponent2",
                                "coefficient")]


# ---------------------------------------------------------------- private operation

class OpensslDecrypt:
    """PKCS#1 v1.5 decryption by libcrypto with the key of a PEM file."""

    def __init__(self, pem):
        lib = ctypes.CDLL("libcrypto.so.3")
        vp, size = ctypes.c_void_p, ctypes.c_size_t
        lib.BIO_new_mem_buf.restype, lib.BIO_new_mem_buf.argtypes = vp, [ctypes.c_char_p, ctypes.c_int]
        lib.PEM_read_bio_PrivateKey.restype, lib.PEM_read_bio_PrivateKey.argtypes = vp, [vp, vp, vp, vp]
        lib.EVP_PKEY_CTX_new.restype, lib.EVP_PKEY_CTX_new.argtypes = vp, [vp, vp]
        lib.EVP_PKEY_decrypt_init.argtypes = [vp]
        lib.EVP_PKEY_CTX_set_rsa_padding.argtypes = [vp, ctypes.c_int]
        lib.EVP_PKEY_decrypt.argtypes = [vp, ctypes.c_char_p, ctypes.POINTER(size), ctypes.c_char_p, size]
        with open(pem, "rb") as f:
            self.pem = f.read()   # kept alive: the memory BIO reads it in place
        key = lib.PEM_read_bio_PrivateKey(lib.BIO_new_mem_buf(self.pem, len(self.pem)), None, None, None)
        self.ctx = lib.EVP_PKEY_CTX_new(key, None)
        if not self.ctx or lib.EVP_PKEY_decrypt_init(self.ctx) != 1 or \
                lib.EVP_PKEY_CTX_set_rsa_padding(self.ctx, 1) <= 0:   # RSA_PKCS1_PADDING
            sys.exit("libcrypto refused the key")
        self.lib, self.out, self.len = lib, ctypes.create_string_buffer(1024), size()

    def __call__(self, block):
        self.len.value = len(self.out)
        if self.lib.EVP_PKEY_decrypt(self.ctx, self.out, ctypes.byref(self.len), block, len(block)) != 1:
            sys.exit("libcrypto failed to decrypt")
        return self.out.raw[:self.len.value]


def private_operation(zlk, ops, rounds, tmp):
    """Per-operation medians (ms) of zlk, openssl and python3 and whether both
    gave the message back. zlk and openssl alternate, round by round, each
    timing ops operations after a warm one, zlk in its own process and
    openssl in this one (a call through ctypes costs about a microsecond)."""
    message = b"benchmark"
    pem = os.path.join(tmp, "key.pem")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem)
    n, d, p, q, dp, dq, qinv = key_numbers(pem)
    block = openssl("pkeyutl", "-encrypt", "-inkey", pem, "-pkeyopt", "rsa_padding_mode:pkcs1", data=message)
    src = ('fun main =\n let bigFromHex "%x" -> n in let bigFromHex "%x" -> d in let bigFromHex "%x" -> p in\n'
           ' let bigFromHex "%x" -> q in let htobin "%s" -> c in\n'
           ' let pkcs1UncryptPrivChinese c d n p q -> warm in\n'
           ' let time_ms -> t0 in (for i = 0; i < %d do pkcs1UncryptPrivChinese c d n p q;\n'
           '  Secholn warm; Iecholn time_ms - t0);\n 0;;\n'
           % (n, d, p, q, block.hex(), ops))
    decrypt = OpensslDecrypt(pem)

    def zlk_side():
        out = zlk_run(zlk, src, tmp)
        return int(out[1]) / ops, out[0] in (message.decode(), message.hex())

    def openssl_side():
        got = decrypt(block)
        t0 = time.perf_counter()
        for _ in range(ops):
            decrypt(block)
        return (time.perf_counter() - t0) * 1000 / ops, got == message

    zlk_times, openssl_times, agree = [], [], True
    for _ in range(rounds):
        for side, times in ((zlk_side, zlk_times), (openssl_side, openssl_times)):
            ms, ok = side()
            times.append(ms)
            if not ok:
                agree = "%s did not give the message back" % ("zlk" if side is zlk_side else "openssl")

    c = int.from_bytes(block, "big")
    t0 = time.perf_counter()
    for _ in range(ops):
        m1, m2 = pow(c, dp, p), pow(c, dq, q)
        m = m2 + (qinv * (m1 - m2) % p) * q
    python_ms = (time.perf_counter() - t0) * 1000 / ops
    assert m.to_bytes(256, "big").endswith(b"benchmark")
    return statistics.median(zlk_times), statistics.median(openssl_times), python_ms, agree


# ---------------------------------------------------------------- key generation

SMALL_PRIMES = [p for p in range(3, 2048, 2) if all(p % f for f in range(3, int(p ** 0.5) + 1, 2))]


def random_bits(bits, top):
    n = int.from_bytes(secrets.token_bytes((bits + 7) // 8), "little") & ((1 << bits) - 1)
    return n | (1 << (bits - 1)) if top else n


def is_probable_prime(n, rounds):
    bits = n.bit_length()
    witnesses = max(64 if bits < 1024 else 5 if bits < 1536 else 4, (rounds + 1) // 2)
    s = ((n - 1) & -(n - 1)).bit_length() - 1
    t = (n - 1) >> s
    while witnesses > 0:
        w = random_bits(bits, 0)
        if w == 0 or w > n - 1:
            continue
        y = pow(w, t, n)
        if y != 1:
            for i in range(s):
                if y == n - 1:
                    break
                if i == s - 1:
                    return False
                y = y * y % n
                if y == 1:
                    return False
        witnesses -= 1
    return True


def python_prime(bits, rounds):
    while True:
        c = random_bits(bits, 1) | 1
        if any(c % p == 0 and c != p for p in SMALL_PRIMES):
            continue
        if is_probable_prime(c, rounds):
            return c


def python_keygen(bits):
    e = 65537
    while True:
        p, q = python_prime(bits // 2, 1), python_prime(bits - bits // 2, 1)
        phi = (p - 1) * (q - 1)
        if p != q and math.gcd(e, phi) == 1 and (p * q).bit_length() == bits:
            return p * q, pow(e, -1, phi)


ZLK_KEYGEN = """fun keygen bits =
  let bigFromInt 65537 -> e in let bigFromInt 1 -> one in
  while 1 do
    let bigPrimal bits / 2 1 -> p in let bigPrimal bits - bits / 2 1 -> q in
    let bigMul (bigSub p one) (bigSub q one) -> phi in let bigInv e phi -> d in
    if (bigIsOne bigMuln e d phi) && (bigNbits bigMul p q) == bits && (bigCmp p q) != 0 then
      break [(bigMul p q) d];;
fun main =
  for i = 0; i < %d do let time_ms -> t0 in (keygen %d; Iecholn time_ms - t0);
  0;;
"""


def keygen(zlk, bits, runs, tmp):
    zlk_ms = statistics.median(int(x) for x in zlk_run(zlk, ZLK_KEYGEN % (runs, bits), tmp))
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits)
        times.append((time.perf_counter() - t0) * 1000)
    openssl_ms = statistics.median(times)
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        python_keygen(bits)
        times.append((time.perf_counter() - t0) * 1000)
    return zlk_ms, openssl_ms, statistics.median(times)


def process_overhead(runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        openssl("rand", "1")
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zlk", default=os.path.join(ROOT, "build", "zlk"))
    ap.add_argument("--runs", type=int, default=31)
    ap.add_argument("--ops", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--no-keygen", action="store_true")
    a = ap.parse_args()
    zlk = os.path.abspath(a.zlk)
    with tempfile.TemporaryDirectory() as tmp:
        z, o, p, agree = private_operation(zlk, a.ops, a.rounds, tmp)
        table = sbs.Table("openssl")
        table.row("RSA-2048 private op", z / 1000, o / 1000, agree, "the message back")
        print("%-28s python3 %.3f ms, python3/zlk %.2f" % ("", p, p / z))
        if table.status():
            return 1
        overhead = process_overhead(a.runs)
        results = [("RSA-2048 private op", z, o, p, 2.6, 3)]
        print("%-28s %10s %10s %10s %12s %12s" % ("", "zlk ms", "openssl ms", "python3 ms", "zlk/openssl",
                                                  "python3/zlk"))
        for bits in () if a.no_keygen else (1024, 2048):
            z, o, p = keygen(zlk, bits, a.runs, tmp)
            name = "RSA-%d keygen (median)" % bits
            print("%-28s %10.1f %10.1f %10.1f %12.2f %12.2f" % (name, z, o, p, z / o, p / z))
            print("%-28s %10s %10.1f %10s %12.2f" % ("  openssl less process", "", o - overhead, "",
                                                     z / (o - overhead)))
            results.append((name, z, o - overhead, p, 2, 2))
    print()
    for name, z, o, p, vs_openssl, vs_python in results:
        ok = z <= vs_openssl * o and p >= vs_python * z
        print("%-28s goal (<= %gx openssl, >= %gx faster than python3): %s" % (name, vs_openssl, vs_python,
                                                                              "met" if ok else "MISSED"))


if __name__ == "__main__":
    sys.exit(main())
