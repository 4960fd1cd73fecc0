#!/usr/bin/env python3
"""Speed of the cryptography code, single thread, in one run:

- C level: SHA-256, SHA-512 and AES-128-CBC encryption and decryption of 16 KB
  buffers on the portable path and on the instruction path (crypto_speed.cpp,
  compiled here with the release flags), beside `openssl speed -evp ... -bytes
  16384`, once plain and once with OPENSSL_ia32cap=0:0 (openssl's scalar code
  without CPU extensions);
- through the language: `sha256` and `sha512` of a 1 KB string in a loop of
  about a second (hash_loop.zlk, on both paths), against python3's
  `hashlib.sha256(m).digest()` in the same loop, in messages per second.

It prints the figures, the ratios and whether each goal is met.

  bench/crypto/crypto_bench.py [--zlk build/zlk] [--seconds 1]
"""
import argparse, hashlib, os, subprocess, sys, tempfile, time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
HERE = os.path.join(ROOT, "bench", "crypto")


def c_speeds(seconds):
    """{(path, name): MB/s} from crypto_speed.cpp."""
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "crypto_speed")
        srcs = [os.path.join(ROOT, "stdlib", f) for f in ("sha2.cpp", "aes.cpp", "cryptcpu.cpp")]
        subprocess.run(["g++", "-std=gnu++20", "-O2", "-g", "-I" + os.path.join(ROOT, "core"),
                        "-I" + os.path.join(ROOT, "stdlib"), os.path.join(HERE, "crypto_speed.cpp")] + srcs +
                       ["-o", exe], check=True)
        out = subprocess.run([exe, str(seconds)], capture_output=True, text=True, check=True).stdout
    speeds = {}
    for line in out.splitlines():
        path, name, mbs = line.split()
        speeds[(path, name)] = float(mbs)
    return speeds


def openssl_speed(alg, seconds, scalar, decrypt=False):
    env = dict(os.environ)
    env.pop("OPENSSL_ia32cap", None)
    if scalar:
        env["OPENSSL_ia32cap"] = "0:0"
    cmd = ["openssl", "speed", "-mr", "-seconds", str(max(1, int(seconds))), "-evp", alg, "-bytes", "16384"]
    if decrypt:
        cmd.append("-decrypt")
    out = subprocess.run(cmd, capture_output=True, text=True, env=env).stdout
    for line in out.splitlines():
        if line.startswith("+F:"):
            return float(line.split(":")[3]) / 1e6
    return float("nan")


def zlk_rates(zlk, portable):
    """Messages per second of sha256 and sha512 through the language."""
    env = dict(os.environ)
    env.pop("ZLK_CRYPTO_PORTABLE", None)
    if portable:
        env["ZLK_CRYPTO_PORTABLE"] = "1"
    r = subprocess.run([zlk, os.path.join(HERE, "hash_loop.zlk")], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, env=env, timeout=120)
    n = [int(x) for x in r.stdout.split()]
    if len(n) != 4:
        sys.exit("hash_loop.zlk failed: %s" % r.stderr[-2000:])
    return n[0] * 1000.0 / n[1], n[2] * 1000.0 / n[3]


def python_rate(seconds):
    m = b"0123456789abcdef" * 64
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        for _ in range(1000):
            hashlib.sha256(m).digest()
        n += 1000
    return n / (time.perf_counter() - start)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zlk", default=os.path.join(ROOT, "build", "zlk"))
    ap.add_argument("--seconds", type=float, default=1.0)
    a = ap.parse_args()

    c = c_speeds(a.seconds)
    algs = [("sha256", "sha256", False), ("sha512", "sha512", False),
            ("aes-128-cbc-encrypt", "aes-128-cbc", False), ("aes-128-cbc-decrypt", "aes-128-cbc", True)]
    plain = {name: openssl_speed(alg, a.seconds, False, dec) for name, alg, dec in algs}
    scalar = {name: openssl_speed(alg, a.seconds, True, dec) for name, alg, dec in algs}
    has_instr = any(p == "instructions" for p, _ in c)

    print("C level, 16 KB buffers, MB/s")
    print("%-22s %10s %13s %14s %15s %9s %9s" % ("", "portable", "instructions", "openssl plain",
                                                 "openssl scalar", "port/sca", "ins/plain"))
    for name, _, _ in algs:
        p = c.get(("portable", name), float("nan"))
        i = c.get(("instructions", name), float("nan"))
        print("%-22s %10.1f %13.1f %14.1f %15.1f %9.2f %9.2f" % (name, p, i, plain[name], scalar[name],
                                                                 p / scalar[name], i / plain[name]))

    z_sha256, z_sha512 = zlk_rates(a.zlk, False)
    zp_sha256, zp_sha512 = zlk_rates(a.zlk, True)
    py = python_rate(a.seconds)
    print("\nThrough the language, 1 KB messages per second")
    print("%-34s %12.0f" % ("python3 hashlib.sha256", py))
    for label, rate in (("zlk sha256", z_sha256), ("zlk sha512", z_sha512),
                        ("zlk sha256 (ZLK_CRYPTO_PORTABLE=1)", zp_sha256), ("zlk sha512 (ZLK_CRYPTO_PORTABLE=1)", zp_sha512)):
        print("%-34s %12.0f  %.2f x python3" % (label, rate, rate / py))

    goals = [
        ("portable SHA-256 >= 0.5 x openssl scalar", c[("portable", "sha256")] / scalar["sha256"], 0.5),
        ("portable SHA-512 >= 0.5 x openssl scalar", c[("portable", "sha512")] / scalar["sha512"], 0.5),
        ("portable AES-128-CBC encryption >= 0.4 x openssl scalar",
         c[("portable", "aes-128-cbc-encrypt")] / scalar["aes-128-cbc-encrypt"], 0.4),
        ("language sha256 >= 1.0 x python3", z_sha256 / py, 1.0),
        ("language sha512 >= 0.5 x python3 sha256", z_sha512 / py, 0.5),
    ]
    if has_instr:
        goals[2:2] = [
            ("instructions SHA-256 >= 0.5 x openssl plain", c[("instructions", "sha256")] / plain["sha256"], 0.5),
            ("instructions AES-128-CBC encryption >= 0.5 x openssl plain",
             c[("instructions", "aes-128-cbc-encrypt")] / plain["aes-128-cbc-encrypt"], 0.5),
        ]
    print("\nGoals")
    for label, ratio, goal in goals:
        print("%-60s %5.2f  %s" % (label, ratio, "met" if ratio >= goal else "MISSED"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
