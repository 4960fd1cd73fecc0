#!/usr/bin/env python3
"""bigPrimal's numbers of 64 to 1024 bits pass `openssl prime` and have
exactly the bit length asked for.

Usage: primes_openssl.py --zlk ZLK [--runner R]"""
import os, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zlkrsa

SIZES = [64, 65, 66, 80, 96, 100, 127, 128, 129, 160, 192, 200, 255, 256, 257, 300, 384, 400, 500, 511, 512,
         513, 600, 700, 768, 800, 900, 1000, 1023, 1024]


def openssl_says_prime(n):
    r = subprocess.run(["openssl", "prime", "-hex", format(n, "x")], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip().endswith("is prime")


def main():
    a = zlkrsa.parse(zlkrsa.argument_parser())
    src = "fun main =\n" + "".join("  Secholn bigToHex bigPrimal %d 1;\n" % bits for bits in SIZES) + "  0;;\n"
    got = zlkrsa.run(a, src)
    failures = []
    if len(got) != len(SIZES):
        failures.append("%d results for %d sizes" % (len(got), len(SIZES)))
    # The oracle itself tells a composite apart.
    if openssl_says_prime((2**61 - 1) * (2**31 - 1)):
        failures.append("openssl prime accepts a composite")
    for bits, text in zip(SIZES, got):
        n = int(text, 16)
        if n.bit_length() != bits:
            failures.append("bigPrimal %d gives %d bits" % (bits, n.bit_length()))
        if not openssl_says_prime(n):
            failures.append("bigPrimal %d gives %s, which openssl does not find prime" % (bits, text))
    for f in failures:
        print(f)
    print("%d primes checked" % len(got))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
