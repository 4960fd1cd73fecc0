#!/usr/bin/env python3
"""Damaged JPEG files through bitmapFromFile and bitmapFromData, against
Pillow reading the same bytes (Debian's Pillow decodes with the same
libjpeg-turbo, so an accepted picture must match it pixel for pixel).

Data that ends before the picture does is refused, as Pillow refuses it
("image file is truncated"): the issue's 64 x 64 file cut in half, a file
without its end marker, a progressive file cut between scans, and every cut
of a small baseline and a small progressive file. Data that is damaged but
complete still gives Pillow's picture: stray bytes before a marker, a scan
ended early by a marker, a bad Huffman code, a lost restart marker, bytes
after the end marker, and a file that ends inside a segment after its last
scan. Each case must get Pillow's verdict, so that a case Pillow changes its
mind about shows here rather than passing unseen.
"""
import io, os, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

zlktest.system_module("PIL")
from PIL import Image  # noqa: E402


def jpeg(w, h, **options):
    im = Image.new("RGB", (w, h))
    im.putdata([(x * 255 // w, y * 255 // h, (x * y * 5) & 255) for y in range(h) for x in range(w)])
    b = io.BytesIO()
    im.save(b, "JPEG", **options)
    return b.getvalue()


def with_restarts(w, h):
    """A baseline file with a restart marker after every row of blocks, by cjpeg."""
    b = io.BytesIO()
    Image.open(io.BytesIO(jpeg(w, h, quality=100))).save(b, "PPM")
    return subprocess.run(["cjpeg", "-quality", "90", "-restart", "1"], input=b.getvalue(), check=True,
                          capture_output=True).stdout


def pillow(data):
    """Pillow's RGB pixels of data, or None when it refuses it."""
    try:
        im = Image.open(io.BytesIO(data))
        im.load()
        return im.size, list(im.convert("RGB").getdata())
    except OSError:
        return None


def named_cases():
    j = jpeg(64, 64, quality=90)
    sos, sof = j.index(b"\xff\xda"), j.index(b"\xff\xc0")
    scan = sos + 2 + int.from_bytes(j[sos + 2:sos + 4], "big")
    p = jpeg(64, 64, quality=90, progressive=True)
    second = p.index(b"\xff\xda", p.index(b"\xff\xda") + 2)
    r = with_restarts(64, 64)
    rst = r.index(b"\xff\xd1")
    bad = bytearray(j)
    bad[scan + 100:scan + 106] = b"\xff\x00" * 3
    # (name, bytes, Pillow reads it, what libjpeg says of it in the log)
    return [
        ("whole", j, True, None),
        ("first half", j[:len(j) // 2], False, "libjpeg error: Premature end of JPEG file"),
        ("without its end marker", j[:-2], False, "libjpeg error: Premature end of JPEG file"),
        ("progressive cut between scans", p[:second], False, "libjpeg error: Premature end of JPEG file"),
        ("stray bytes before the frame header", j[:sof] + b"\x01\x02\x03\x04\x05" + j[sof:], True,
         "libjpeg warning: Corrupt JPEG data: 5 extraneous bytes before marker 0xc0"),
        ("stray bytes before the scan", j[:sos] + b"\x00\x33" + j[sos:], True,
         "libjpeg warning: Corrupt JPEG data: 2 extraneous bytes before marker 0xda"),
        ("scan ended early by the end marker", j[:scan + 300] + b"\xff\xd9", True,
         "libjpeg warning: Corrupt JPEG data: premature end of data segment"),
        ("bad Huffman code", bytes(bad), True, "libjpeg warning: Corrupt JPEG data: bad Huffman code"),
        ("restart marker lost", r[:rst] + b"\xff\xd5" + r[rst + 2:], True,
         "libjpeg warning: Corrupt JPEG data: found marker 0xd5 instead of RST1"),
        ("bytes after the end marker", j + b"not a picture", True, None),
        ("ends inside a comment after the scan", j[:-2] + b"\xff\xfe\x00\x20half a comm", True,
         "libjpeg warning: Premature end of JPEG file"),
        ("progressive whole", p, True, None),
    ]


def cut_cases():
    """Every cut of a small baseline and a small progressive file."""
    out = []
    for kind, data in (("baseline", jpeg(24, 16, quality=75)), ("progressive", jpeg(24, 16, progressive=True))):
        out += [("%s cut at %d" % (kind, n), data[:n], False, None) for n in range(2, len(data))]
    return out


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    failures = []
    cases = named_cases() + cut_cases()
    with tempfile.TemporaryDirectory() as d:
        lines = []
        for i, (name, data, _, _) in enumerate(cases):
            with open(os.path.join(d, "c%d.jpg" % i), "wb") as f:
                f.write(data)
            # Both natives; a picture is written back as a PNG for Pillow to read.
            for native, arg in (("bitmapFromFile", '"c%d.jpg"' % i), ("bitmapFromData", 'load "c%d.jpg"' % i)):
                lines.append('let %s %s -> b in if b == nil then Secholn "nil" else '
                             '(save (bitmapToPng b 0) "%s%d.png"; Secholn "image")' % (native, arg, native, i))
        r = zlktest.run_source(a, d, "prog", "fun main =\n  %s;\n  0;;\n" % ";\n  ".join(lines), 120 * zlktest.SLOW)
        if r.returncode != 0 or b"Sanitizer" in r.stderr or b"runtime error" in r.stderr:
            print("zlk failed: %s" % r.stderr.decode("latin-1")[-2000:])
            return 1
        out, log = r.stdout.decode("latin-1").split("\n"), r.stderr.decode("latin-1")
        k = 0
        for i, (name, data, readable, message) in enumerate(cases):
            # The damage is the one the case is named after.
            if message and message + "\n" not in log:
                failures.append("%s: the log lacks %r" % (name, message))
            want = pillow(data)
            if (want is not None) != readable:
                failures.append("%s: Pillow %s it" % (name, "reads" if want else "refuses"))
            for native in ("bitmapFromFile", "bitmapFromData"):
                got, k = out[k], k + 1
                if want is None:
                    if got != "nil":
                        failures.append("%s, %s: a picture, Pillow refuses it" % (name, native))
                    continue
                if got != "image":
                    failures.append("%s, %s: nil, Pillow reads it" % (name, native))
                    continue
                im = Image.open(os.path.join(d, "%s%d.png" % (native, i)))
                px = list(im.convert("RGB").getdata())
                if (im.size, px) != want:
                    bad = [j for j, (p, q) in enumerate(zip(px, want[1])) if p != q]
                    failures.append("%s, %s: size %s against %s, %d pixels differ" % (
                        name, native, im.size, want[0], len(bad)))
    if failures:
        print("\n".join(failures[:40]))
        return 1
    print("%d damaged JPEG files read as Pillow reads them" % len(cases))
    return 0


if __name__ == "__main__":
    sys.exit(main())
