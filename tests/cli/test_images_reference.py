#!/usr/bin/env python3
"""The image readers and writers of the real zlk binary against tools nobody
here wrote. Files made by Pillow, ImageMagick and cjpeg are read with
bitmapFromFile and written back with bitmapToPng; what comes back must hold
Pillow's RGBA pixels for PNG, djpeg's for JPEG, ImageMagick's for GIF, and the
BMP reader's alpha rules (8-bit pixels alpha 0, the others 255). Our PNGs pass
identify and compare -metric AE; bitmapToJpg equals cjpeg -baseline byte for
byte. Headers claiming 65535 x 65535 give nil at once, with a small peak RSS.
"""
import os, resource, struct, subprocess, sys, tempfile, zlib


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

zlktest.system_module("PIL")
from PIL import Image  # noqa: E402

W, H = 13, 11


def sh(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, capture_output=True, **kw).stdout


def picture():
    """An RGBA picture with every channel varying and a few alpha levels."""
    im = Image.new("RGBA", (W, H))
    im.putdata([(x * 19 % 256, y * 23 % 256, (x * y * 7) % 256, (x + y) * 11 % 256) for y in range(H) for x in range(W)])
    return im


def rgba_of(im, alpha=None):
    """Pixels as RGBA tuples, alpha replaced when given."""
    px = list(im.convert("RGBA").getdata())
    return px if alpha is None else [(r, g, b, alpha) for r, g, b, _ in px]


def from_ppm(data):
    """RGB pixels of djpeg's P5/P6 output."""
    parts = data.split(maxsplit=4)
    kind, w, h, body = parts[0], int(parts[1]), int(parts[2]), parts[4]
    if kind == b"P5":
        return (w, h), [(v, v, v, 255) for v in body[:w * h]]
    return (w, h), [(body[i], body[i + 1], body[i + 2], 255) for i in range(0, 3 * w * h, 3)]


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def make_files(d):
    """{name: expected} where expected is a list of RGBA pixels, a size, or None (refused)."""
    im = picture()
    rgb = im.convert("RGB")
    cases = {}
    rgb.save(os.path.join(d, "src.png"))
    im.save(os.path.join(d, "srca.png"))
    ppm = os.path.join(d, "src.ppm")
    rgb.save(ppm)

    # PNG: Pillow's RGBA pixels, or nil.
    rgb.save(os.path.join(d, "p_rgb.png"))
    im.save(os.path.join(d, "p_rgba.png"))
    rgb.convert("P").save(os.path.join(d, "p_pal.png"))
    rgb.convert("P").save(os.path.join(d, "p_paltrns.png"), transparency=3)
    rgb.save(os.path.join(d, "p_rgbtrns.png"), transparency=(0, 23, 0))
    sh("convert", os.path.join(d, "srca.png"), "-interlace", "PNG", os.path.join(d, "p_adam7.png"))
    sh("convert", os.path.join(d, "src.png"), "-interlace", "PNG", "PNG24:" + os.path.join(d, "p_adam7rgb.png"))
    sh("convert", os.path.join(d, "src.png"), "-colors", "20", "PNG8:" + os.path.join(d, "p_im8.png"))
    for n in ("p_rgb", "p_rgba", "p_pal", "p_paltrns", "p_rgbtrns", "p_adam7", "p_adam7rgb", "p_im8"):
        cases[n + ".png"] = rgba_of(Image.open(os.path.join(d, n + ".png")))
    rgb.convert("L").save(os.path.join(d, "p_grey.png"))
    im.convert("LA").save(os.path.join(d, "p_greya.png"))
    sh("convert", os.path.join(d, "src.png"), "-depth", "16", "PNG48:" + os.path.join(d, "p_rgb16.png"))
    for n in ("p_grey.png", "p_greya.png", "p_rgb16.png"):
        cases[n] = None

    # BMP: 8-bit pixels alpha 0, the others 255.
    rgb.save(os.path.join(d, "b24.bmp"))
    rgb.convert("P").save(os.path.join(d, "b8.bmp"))
    rgb.convert("1").save(os.path.join(d, "b1.bmp"))
    sh("convert", os.path.join(d, "src.png"), "BMP3:" + os.path.join(d, "b_im3.bmp"))
    sh("convert", os.path.join(d, "srca.png"), "-type", "TrueColorAlpha", "BMP3:" + os.path.join(d, "b_im32.bmp"))
    sh("convert", os.path.join(d, "src.png"), "BMP2:" + os.path.join(d, "b_core.bmp"))
    sh("convert", os.path.join(d, "src.png"), "-colors", "50", "-type", "palette", "BMP2:" + os.path.join(d, "b_core8.bmp"))
    cases["b24.bmp"] = rgba_of(rgb, 255)
    cases["b8.bmp"] = rgba_of(Image.open(os.path.join(d, "b8.bmp")), 0)
    cases["b1.bmp"] = rgba_of(Image.open(os.path.join(d, "b1.bmp")), 255)
    cases["b_im3.bmp"] = rgba_of(rgb, 255)
    cases["b_im32.bmp"] = rgba_of(rgb, 255)
    cases["b_core.bmp"] = rgba_of(rgb, 255)
    cases["b_core8.bmp"] = rgba_of(Image.open(os.path.join(d, "b_core8.bmp")), 0)
    # Top-down: the same rows stored in the other order under a negative height.
    data = open(os.path.join(d, "b24.bmp"), "rb").read()
    off = struct.unpack_from("<I", data, 10)[0]
    stride = (W * 3 + 3) & ~3
    rows = [data[off + i * stride:off + (i + 1) * stride] for i in range(H)]
    top = bytearray(data[:off]) + b"".join(reversed(rows))
    struct.pack_into("<i", top, 22, -H)
    open(os.path.join(d, "b24top.bmp"), "wb").write(top)
    cases["b24top.bmp"] = rgba_of(rgb, 255)
    sh("convert", os.path.join(d, "src.png"), "BMP:" + os.path.join(d, "b_v5.bmp"))
    sh("convert", os.path.join(d, "src.png"), "-colors", "16", "-type", "palette", "BMP3:" + os.path.join(d, "b4.bmp"))
    sh("convert", os.path.join(d, "src.png"), "-define", "bmp:subtype=RGB565", "BMP3:" + os.path.join(d, "b16.bmp"))
    sh("convert", os.path.join(d, "src.png"), "-colors", "50", "-type", "palette", "-compress", "RLE",
       "BMP3:" + os.path.join(d, "b_rle.bmp"))
    for n in ("b_v5.bmp", "b4.bmp", "b16.bmp", "b_rle.bmp"):
        cases[n] = None

    # JPEG: djpeg's pixels.
    jp = {"j420.jpg": ["-quality", "80"], "j444.jpg": ["-quality", "80", "-sample", "1x1"],
          "jprog.jpg": ["-progressive"], "jgrey.jpg": ["-grayscale"], "jrst.jpg": ["-restart", "1"]}
    for n, opts in jp.items():
        sh("cjpeg", *opts, "-outfile", os.path.join(d, n), ppm)
        cases[n] = from_ppm(sh("djpeg", "-pnm", os.path.join(d, n)))[1]
    whole = open(os.path.join(d, "j420.jpg"), "rb").read()
    sos = whole.index(b"\xff\xda")
    open(os.path.join(d, "jcut.jpg"), "wb").write(whole[:sos + 20])
    cases["jcut.jpg"] = None
    open(os.path.join(d, "jempty.jpg"), "wb").write(b"")
    rgb.convert("CMYK").save(os.path.join(d, "jcmyk.jpg"))
    cases["jempty.jpg"] = None
    cases["jcmyk.jpg"] = None
    # Two components (no colour space libjpeg converts): the 4:4:4 file without its last component.
    j = bytearray(open(os.path.join(d, "j444.jpg"), "rb").read())
    sof = j.index(b"\xff\xc0")
    assert j[sof + 9] == 3
    del j[sof + 10 + 6:sof + 10 + 9]
    j[sof + 9] = 2
    struct.pack_into(">H", j, sof + 2, 8 + 3 * 2)
    sos = j.index(b"\xff\xda")
    assert j[sos + 4] == 3
    del j[sos + 5 + 4:sos + 5 + 6]
    j[sos + 4] = 2
    struct.pack_into(">H", j, sos + 2, 6 + 2 * 2)
    open(os.path.join(d, "j2comp.jpg"), "wb").write(j)
    r = subprocess.run(["djpeg", "-pnm", os.path.join(d, "j2comp.jpg")], capture_output=True)
    assert r.returncode != 0 or not r.stdout.startswith((b"P5", b"P6")), "djpeg reads two components"
    cases["j2comp.jpg"] = None

    # GIF: ImageMagick's pixels.
    for n, opts in {"g.gif": [], "ginter.gif": ["-interlace", "GIF"]}.items():
        sh("convert", os.path.join(d, "src.png"), "-colors", "60", *opts, os.path.join(d, n))
        raw = sh("convert", os.path.join(d, n), "-depth", "8", "rgb:-")
        cases[n] = [(raw[i], raw[i + 1], raw[i + 2], 255) for i in range(0, len(raw), 3)]
    return cases


def hostile_files(d):
    """Small files whose headers claim 65535 x 65535."""
    src = open(os.path.join(d, "src.png"), "rb").read()
    ihdr = struct.pack(">IIBBBBB", 65535, 65535, 8, 2, 0, 0, 0)
    png = src[:8] + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + png_chunk(b"IEND", b"")
    bmp = bytearray(open(os.path.join(d, "b24.bmp"), "rb").read())
    struct.pack_into("<ii", bmp, 18, 65535, 65535)
    jpg = bytearray(open(os.path.join(d, "j420.jpg"), "rb").read())
    sof = jpg.index(b"\xff\xc0")
    struct.pack_into(">HH", jpg, sof + 5, 65535, 65535)
    gif = bytearray(open(os.path.join(d, "g.gif"), "rb").read())
    struct.pack_into("<HH", gif, 6, 65535, 65535)
    files = {"h.png": png, "h.bmp": bmp, "h.jpg": jpg, "h.gif": gif}
    for n, data in files.items():
        open(os.path.join(d, n), "wb").write(data)
    return sorted(files)


def run(a, d, source):
    r = zlktest.run_source(a, d, "prog", source, 300 * zlktest.SLOW)
    if r.returncode != 0:
        raise RuntimeError("zlk failed: %s" % r.stderr.decode("latin-1")[-2000:])
    out = r.stdout.decode("latin-1").split("\n")
    return out[out.index("entering loop") + 1:] if "entering loop" in out else out


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    failures = []
    with tempfile.TemporaryDirectory() as d:
        cases = make_files(d)
        # Hostile headers first and alone, so that the peak RSS is theirs.
        names = hostile_files(d)
        out = run(a, d, "fun main =\n  %s;\n  0;;\n" % ";\n  ".join(
            'Iecholn (bitmapFromFile "%s") == nil' % n for n in names))
        if out[:len(names)] != ["1"] * len(names):
            failures.append("hostile headers: %s" % out[:len(names)])
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
        if peak > 400:
            failures.append("hostile headers: peak RSS %d MiB" % peak)

        names = sorted(cases)
        lines = []
        for i, n in enumerate(names):
            lines.append('let bitmapFromFile "%s" -> b in if b == nil then Secholn "nil" else '
                         '(save (bitmapToPng b 1) "out%d.png"; Secholn strcatlist (itoa bitmapW b) :: " " :: '
                         '(itoa bitmapH b) :: nil)' % (n, i))
        # The writers: RGB and RGBA PNGs of the source, JPEGs at several qualities.
        lines.append('let bitmapFromFile "srca.png" -> b in (save (bitmapToPng b 1) "wa.png"; save (bitmapToPng b 0) "wr.png")')
        qualities = [0, 1, 10, 50, 75, 100, 250, "nil"]
        for q in qualities:
            lines.append('save (bitmapToJpg (bitmapFromFile "src.png") %s) "wq%s.jpg"' % (q if q != "nil" else "nil",
                                                                                    q))
        nils = ["bitmapToPng nil 1", "bitmapToJpg nil 75", "bitmapToPng (bitmapCreate 0 3) 1",
                "bitmapToJpg (bitmapCreate 3 0) 75", "bitmapFromFile nil", 'bitmapFromFile "missing"',
                "bitmapFromData nil", 'bitmapFromData ""', 'bitmapFromFile "prog.zlk"']
        lines.append("listIecholn %s :: nil" % " :: ".join("((%s) == nil)" % e for e in nils))
        out = run(a, d, "fun main =\n  %s;\n  0;;\n" % ";\n  ".join(lines))
        k = 0
        for i, n in enumerate(names):
            want = cases[n]
            if want is None:
                if out[k] != "nil":
                    failures.append("%s: read, should be refused" % n)
                k += 1
                continue
            if out[k] == "nil":
                failures.append("%s: refused" % n)
                k += 1
                continue
            size = tuple(map(int, out[k].split()))
            k += 1
            got = Image.open(os.path.join(d, "out%d.png" % i))
            if isinstance(want, tuple):
                if size != want:
                    failures.append("%s: size %s, want %s" % (n, size, want))
            elif size != (W, H) or got.mode != "RGBA" or list(got.getdata()) != want:
                bad = [(j, p, q) for j, (p, q) in enumerate(zip(got.getdata(), want)) if p != q][:3]
                failures.append("%s: size %s, first differences %s" % (n, size, bad))
        if out[k] != "1::" * len(nils) + "nil":
            failures.append("nil rules: %s" % out[k])

        for n, src in (("wa.png", "srca.png"), ("wr.png", "src.png")):
            p = os.path.join(d, n)
            r = subprocess.run(["identify", "-verbose", p], capture_output=True)
            if r.returncode != 0 or r.stderr:
                failures.append("%s: identify says %s" % (n, r.stderr[:300]))
            r = subprocess.run(["compare", "-metric", "AE", p, os.path.join(d, src), "null:"], capture_output=True)
            if r.stderr.strip() != b"0":
                failures.append("%s: compare -metric AE gives %s" % (n, r.stderr[:200]))
        for q in qualities:
            level = 75 if q == "nil" else min(q, 100)
            want = sh("cjpeg", "-baseline", "-quality", str(level), os.path.join(d, "src.ppm"))
            got = open(os.path.join(d, "wq%s.jpg" % q), "rb").read()
            if got != want:
                failures.append("bitmapToJpg quality %s: %d bytes, cjpeg %d" % (q, len(got), len(want)))
    if failures:
        print("\n".join(failures))
        return 1
    print("image files agree with Pillow, ImageMagick and libjpeg's tools")
    return 0


if __name__ == "__main__":
    sys.exit(main())
