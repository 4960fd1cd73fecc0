#!/usr/bin/env python3
"""Writes zlib_vectors.txt: zlib streams and CRC-32 values as Python's zlib
module makes them.

Lines:
  version <zlib runtime version>      the library that made the streams
  text <hex>                          the text that "inflate" lines decode to
  deflate <input hex> <stream hex>    zlib.compress at the default level
  inflate <stream hex> <output>       output: "text", the hex of the bytes,
                                      or "error" (not exactly one whole zlib
                                      stream: empty, with an error line)
  crc32 <data hex> <init text> <crc>  init is hexadecimal text (a previous
                                      CRC continues); crc as 8 hex digits
  scramble <data hex> <key> <add> <out hex> <state>
                                      the multiplicative scrambler, straight
                                      from its definition
Run: python3 gen_zlib_vectors.py > zlib_vectors.txt
"""
import random
import zlib

rng = random.Random(1950)
TEXT = b" ".join(b"%s%d" % (rng.choice([b"alpha", b"beta", b"gamma", b"delta"]), rng.randrange(50))
                 for _ in range(250))


def stream(level=6, wbits=15, zdict=None):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, **({"zdict": zdict} if zdict else {}))
    return c.compress(TEXT) + c.flush()


def inflated(data):
    """What inflate gives: the bytes when data is one whole zlib stream and
    nothing more, else "error"."""
    d = zlib.decompressobj()
    try:
        out = d.decompress(data)
    except zlib.error:
        return "error"
    return (out.hex() or "-") if d.eof and not d.unused_data else "error"


def main():
    print("version", zlib.ZLIB_RUNTIME_VERSION)
    print("text", TEXT.hex())
    inputs = [b"", b"a", b"hello hello hello hello", TEXT, bytes(3000),
              bytes(rng.randrange(256) for _ in range(1000)), bytes(range(256)) * 8]
    for data in inputs:
        print("deflate", data.hex() or "-", zlib.compress(data).hex())
    for level in range(10):
        print("inflate", stream(level).hex(), "text")
    for wbits in range(9, 16):
        print("inflate", stream(9, wbits).hex(), "text")
    # Other formats: gzip, raw deflate, a preset dictionary.
    for other in (stream(6, 31), stream(6, -15), stream(6, 15, b"alpha beta gamma")):
        print("inflate", other.hex(), "error")
    # Exactly one whole stream is accepted: cut short, with a wrong check
    # value or with bytes behind its end it is an error.
    whole = stream()
    for cut in (1, 2, 3, 40, 200, len(whole) // 2, len(whole) - 4, len(whole) - 1):
        print("inflate", whole[:cut].hex(), inflated(whole[:cut]))
    print("inflate", (whole[:-1] + bytes([whole[-1] ^ 1])).hex(), inflated(whole[:-1] + bytes([whole[-1] ^ 1])))
    print("inflate", (whole + b"junk").hex(), inflated(whole + b"junk"))
    print("inflate", (whole + b"\0").hex(), inflated(whole + b"\0"))
    crc = 0
    for _ in range(12):
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300)))
        init = "%x" % crc
        crc = zlib.crc32(data, crc)
        print("crc32", data.hex() or "-", init, "%08x" % crc)
    print("crc32", b"123456789".hex(), "0", "%08x" % zlib.crc32(b"123456789"))
    print("crc32", b"abc".hex(), "1ffffffff", "%08x" % zlib.crc32(b"abc", 0xFFFFFFFF))
    print("crc32", b"abc".hex(), "-", "%08x" % zlib.crc32(b"abc"))
    print("crc32", b"abc".hex(), "10zz", "%08x" % zlib.crc32(b"abc", 0x10))
    for key, add in ((7, 3), (1, 0), (255, 200), (0x12345, -1)):
        data = bytes(rng.randrange(256) for _ in range(20))
        s, out = key, bytearray()
        for b in data:
            odd = (s & 255) | 1
            out.append((b * pow(odd, -1, 256) + add) % 256)
            s = 2 * b + 1
        print("scramble", data.hex(), key, add, out.hex(), s & 255)


if __name__ == "__main__":
    main()
