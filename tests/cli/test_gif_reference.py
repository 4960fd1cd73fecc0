#!/usr/bin/env python3
"""The GIF readers, the writer and the quantizer of the real zlk binary against
what nobody here wrote: ImageMagick joins frames written by bitmapToGif into an
animation that bitmapFromGif must read back with the pixels, positions, delays
and disposal giftext reports; our files are GIF87a with a 2^bits map; at 2
colours the quantizer equals giflib's own GifQuantizeBuffer (through ctypes)
where the two sorts agree, keeps its invariants on any picture, and reaches
30 dB on a photo-like one. A tiny writer below (LZW with a clear code before
every pixel) makes what tools refuse to: frames off the screen, indices beyond
the map, no global map, short control blocks, control state that persists.
"""
import ctypes, math, os, random, struct, subprocess, sys, tempfile


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

zlktest.system_module("PIL")
from PIL import Image  # noqa: E402

PRELUDE = r"""
fun n2s x = if x == nil then "nil" else itoa x;;
fun row b y x w = if x >= w then "" else
  strcat strcatlist (n2s bitmapGet b x y) :: "/" :: (n2s bitmapGetAlpha b x y) :: " " :: nil row b y x + 1 w;;
fun dump b = if b == nil then (Secholn "nil"; 0) else
  (Secholn strcatlist (itoa bitmapW b) :: " " :: (itoa bitmapH b) :: nil;
   for y = 0; y < bitmapH b do Secholn row b y 0 bitmapW b; 0);;
fun frames l = if l == nil then 0 else let hd l -> [b x y m d t] in
  (Secholn strcatlist "frame " :: (n2s x) :: " " :: (n2s y) :: " " :: (n2s m) :: " " :: (n2s d) :: " " :: (n2s t) :: nil;
   dump b; frames tl l);;
fun anim p = if p == nil then (Secholn "nil"; 0) else let p -> [w h bg l] in
  (Secholn strcatlist "screen " :: (itoa w) :: " " :: (itoa h) :: " " :: (itoa bg) :: nil; frames l);;
"""


def run(a, d, body):
    source = PRELUDE + "fun main =\n  " + body + ";\n  Secholn \"end\";\n  0;;\n"
    r = zlktest.run_source(a, d, "prog", source, 600 * zlktest.SLOW)
    if r.returncode != 0:
        raise RuntimeError("zlk failed: %s" % r.stderr.decode("latin-1")[-2000:])
    out = r.stdout.decode("latin-1").split("\n")
    start = out.index("entering loop") + 1 if "entering loop" in out else 0
    return out[start:out.index("end")]


def parse_dumps(lines):
    """Pictures and frames printed by anim/dump: a list of records."""
    items, i = [], 0
    while i < len(lines):
        line = lines[i]
        if line == "nil":
            items.append(None)
            i += 1
        elif line.startswith("screen ") or line.startswith("frame "):
            items.append(tuple(line.split()))
            i += 1
        else:
            w, h = map(int, line.split())
            rows = [[tuple(map(int, p.split("/"))) for p in lines[i + 1 + y].split()] for y in range(h)]
            items.append(("pixels", w, h, rows))
            i += 1 + h
    return items


# ---------------------------------------------------------------- a tiny GIF writer

def lzw(pixels):
    """Minimum code size 8, a clear code before every pixel: codes stay 9 bits."""
    codes = []
    for p in pixels:
        codes += [256, p]
    codes.append(257)
    acc, n, out = 0, 0, bytearray()
    for c in codes:
        acc |= c << n
        n += 9
        while n >= 8:
            out.append(acc & 255)
            acc >>= 8
            n -= 8
    if n:
        out.append(acc & 255)
    blocks = bytearray([8])
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b"\0")


def colour_table(colours):
    bits = max(1, (len(colours) - 1).bit_length())
    table = b"".join(bytes(c) for c in colours) + b"\0\0\0" * ((1 << bits) - len(colours))
    return bits, table


def gif(sw, sh, gmap, bg, records):
    out = bytearray(b"GIF89a" + struct.pack("<HH", sw, sh))
    if gmap:
        bits, table = colour_table(gmap)
        out += bytes([0x80 | (bits - 1) << 4 | (bits - 1), bg, 0]) + table
    else:
        out += bytes([0, bg, 0])
    for r in records:
        if r[0] == "gce":
            _, transparent, delay, disposal = r
            packed = disposal << 2 | (1 if transparent is not None else 0)
            out += bytes([0x21, 0xF9, 4, packed]) + struct.pack("<H", delay) + bytes([transparent or 0, 0])
        elif r[0] == "shortgce":
            out += bytes([0x21, 0xF9, 3, 1, 9, 0, 0])
        else:
            _, left, top, w, h, lmap, pixels = r
            out += b"\x2c" + struct.pack("<HHHH", left, top, w, h)
            if lmap:
                bits, table = colour_table(lmap)
                out += bytes([0x80 | (bits - 1)]) + table
            else:
                out += b"\0"
            out += lzw(pixels)
    return bytes(out + b"\x3b")


def rgb(c):
    return c[0] << 16 | c[1] << 8 | c[2]


def crafted_cases():
    """(name, bytes, expected composite, expected animation) with pixels as rows of (colour, alpha)."""
    red, green, blue, black = (255, 0, 0), (0, 255, 0), (0, 0, 255), (0, 0, 0)
    cases = []
    cases.append(("offscreen", gif(4, 4, [red, green], 0, [("img", 2, 0, 3, 2, None, [0] * 6)]), None, None))
    # Indices beyond the map, background among them: black.
    px = [0, 1, 5, 200]
    g = gif(3, 2, [red, green], 3, [("img", 0, 0, 2, 2, None, px)])
    comp = [[(rgb(red), 255), (rgb(green), 255), (0, 255)], [(0, 255), (0, 255), (0, 255)]]
    anim = [("screen", "3", "2", "0"), ("frame", "0", "0", "nil", "nil", "nil"),
            [[(rgb(red), 255), (rgb(green), 255)], [(0, 255), (0, 255)]]]
    cases.append(("beyond", g, comp, anim))
    # No global map: the background index 0 of the last image's map; without any map, refused.
    g = gif(3, 1, None, 0, [("img", 1, 0, 2, 1, [blue, red], [1, 0])])
    comp = [[(rgb(blue), 255), (rgb(red), 255), (rgb(blue), 255)]]
    anim = [("screen", "3", "1", "0"), ("frame", "1", "0", "nil", "nil", "nil"), [[(rgb(red), 255), (rgb(blue), 255)]]]
    cases.append(("noglobal", g, comp, anim))
    cases.append(("nomap", gif(2, 1, None, 0, [("img", 0, 0, 2, 1, None, [0, 1])]), None, None))
    # A control block of 3 bytes is no control block.
    g = gif(2, 1, [black, red], 0, [("shortgce",), ("img", 0, 0, 2, 1, None, [1, 0])])
    comp = [[(rgb(red), 255), (0, 255)]]
    anim = [("screen", "2", "1", "0"), ("frame", "0", "0", "nil", "nil", "nil"), comp]
    cases.append(("shortgce", g, comp, anim))
    # The control state lasts: the second image is transparent at index 1 too,
    # and shows the first one through; the marker is the first colour absent
    # from the map, red 1.
    g = gif(2, 1, [black, red, green], 0, [("gce", 1, 5, 2), ("img", 0, 0, 2, 1, None, [2, 0]),
                                            ("img", 0, 0, 2, 1, None, [1, 1])])
    comp = [[(rgb(green), 255), (0, 255)]]
    m = 0x010000
    anim = [("screen", "2", "1", "0"), ("frame", "0", "0", str(m), "2", "5"), [[(rgb(green), 255), (0, 255)]],
            ("frame", "0", "0", str(m), "2", "5"), [[(m, 0), (m, 0)]]]
    cases.append(("persist", g, comp, anim))
    # Every red with green and blue 0 in the map: the marker moves on to green 1.
    g = gif(1, 1, [(r, 0, 0) for r in range(256)], 0, [("gce", 0, 0, 0), ("img", 0, 0, 1, 1, None, [0])])
    comp = [[(0, 255)]]
    anim = [("screen", "1", "1", "0"), ("frame", "0", "0", "256", "0", "0"), [[(256, 0)]]]
    cases.append(("allreds", g, comp, anim))
    return cases


def as_items(expected):
    """An expected animation in the form parse_dumps gives."""
    out = []
    for e in expected:
        if isinstance(e, tuple):
            out.append(e)
        else:
            out.append(("pixels", len(e[0]), len(e), e))
    return out


# ---------------------------------------------------------------- the quantizer

class GifColor(ctypes.Structure):
    _fields_ = [("Red", ctypes.c_ubyte), ("Green", ctypes.c_ubyte), ("Blue", ctypes.c_ubyte)]


def giflib_quantize(im, colours):
    lib = ctypes.CDLL("libgif.so.7")
    w, h = im.size
    px = list(im.getdata())
    r = (ctypes.c_ubyte * (w * h))(*[p[0] for p in px])
    g = (ctypes.c_ubyte * (w * h))(*[p[1] for p in px])
    b = (ctypes.c_ubyte * (w * h))(*[p[2] for p in px])
    out = (ctypes.c_ubyte * (w * h))()
    cmap = (GifColor * 256)()
    n = ctypes.c_int(colours)
    if lib.GifQuantizeBuffer(w, h, ctypes.byref(n), r, g, b, out, cmap) != 1:
        raise RuntimeError("GifQuantizeBuffer failed")
    return [(cmap[i].Red, cmap[i].Green, cmap[i].Blue) for i in range(colours)], list(out)


def read_gif(path):
    """Global palette entries and indices of a one-image GIF, through Pillow."""
    im = Image.open(path)
    pal = im.getpalette()
    n = len(pal) // 3
    return [tuple(pal[3 * i:3 * i + 3]) for i in range(n)], list(im.getdata())


def photo(w, h, seed):
    rng = random.Random(seed)
    im = Image.new("RGB", (w, h))
    px = []
    for y in range(h):
        for x in range(w):
            # Channels follow one brightness, as in photos, with a slow tint.
            lum = 128 + 90 * math.sin(x / 17.0) * math.cos(y / 23.0) + (x - y) * 0.1
            tint = 20 * math.sin((x + y) / 29.0)
            r, g, b = lum + tint, 0.9 * lum - 0.5 * tint + 10, 0.7 * lum + 0.3 * tint + 20
            px.append(tuple(max(0, min(255, int(v + rng.gauss(0, 1)))) for v in (r, g, b)))
    im.putdata(px)
    return im


def psnr(a, b):
    se = sum((p - q) ** 2 for x, y in zip(a.getdata(), b.getdata()) for p, q in zip(x, y))
    mse = se / (3.0 * a.size[0] * a.size[1])
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    failures = []
    rng = random.Random(2317)
    with tempfile.TemporaryDirectory() as d:
        # Frames written by bitmapToGif with palettes, joined by ImageMagick.
        src = Image.new("RGB", (9, 7))
        src.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(63)])
        src.save(os.path.join(d, "src.png"))
        body = ['let bitmapFromFile "src.png" -> b in (save (bitmapToGif b [255 0 0] :: [0 0 255] :: [0 255 0] :: '
                '[90 90 90] :: nil 2 0) "f0.gif"; save (bitmapToGif b [255 255 0] :: [(-1) 0 0] :: nil 1 1) "f1.gif"; '
                'save (bitmapToGif b [1 2 3] :: nil 12 0) "f2.gif"; save (bitmapToGif b nil nil nil) "f3.gif")']
        run(a, d, ";\n  ".join(body))
        for n, bits in (("f0.gif", 2), ("f1.gif", 1), ("f2.gif", 8), ("f3.gif", 1)):
            data = open(os.path.join(d, n), "rb").read()
            text = subprocess.run(["giftext", os.path.join(d, n)], capture_output=True, text=True).stdout
            if not data.startswith(b"GIF87a") or "BitsPerPixel = %d" % bits not in text or \
                    "Has Global Color Map" not in text:
                failures.append("%s: %s %s" % (n, data[:6], text[:300]))
        pal1 = read_gif(os.path.join(d, "f1.gif"))[0]
        if pal1[:2] != [(255, 255, 0), (255, 0, 0)]:
            failures.append("palette values are taken & 255: %s" % pal1[:2])
        pal2 = read_gif(os.path.join(d, "f2.gif"))[0]
        if len(pal2) != 256 or pal2[0] != (1, 2, 3) or set(pal2[1:]) != {(0, 0, 0)}:
            failures.append("bits 12, one entry: %s" % pal2[:3])
        subprocess.run(["convert", "-delay", "7", "-dispose", "Background", "-page", "30x20+0+0",
                        os.path.join(d, "f0.gif"), "-delay", "9", "-dispose", "Previous", "-page", "30x20+5+4",
                        os.path.join(d, "f1.gif"), os.path.join(d, "anim.gif")], check=True)
        text = subprocess.run(["giftext", os.path.join(d, "anim.gif")], capture_output=True, text=True).stdout
        for want in ("Width = 30, Height = 20", "Disposal Mode: 2", "DelayTime: 7", "Disposal Mode: 3", "DelayTime: 9",
                     "Left = 5, Top = 4, Width = 9, Height = 7"):
            if want not in text:
                failures.append("giftext of the animation lacks %r" % want)
        out = parse_dumps(run(a, d, 'anim bitmapFromGif "anim.gif"'))
        want_frames = []
        for n, x, y, disp, delay in (("f0.gif", 0, 0, 2, 7), ("f1.gif", 5, 4, 3, 9)):
            im = Image.open(os.path.join(d, n)).convert("RGB")
            want_frames += [("frame", str(x), str(y), "nil", str(disp), str(delay)),
                            ("pixels", 9, 7, [[(rgb(im.getpixel((i, j))), 255) for i in range(9)] for j in range(7)])]
        bg = Image.open(os.path.join(d, "anim.gif")).getpalette()
        if out[:1] and out[0][:3] != ("screen", "30", "20") or out[1:] != want_frames:
            failures.append("animation read back: %s" % (out[:2],))

        # Fifty frames: each a new bitmap and tuple while the list grows (the collector's stress mode).
        args = ["convert"]
        for i in range(50):
            args += ["-delay", str(i + 1), "-dispose", "None", "-page", "30x20+%d+%d" % (i % 20, i % 13),
                     os.path.join(d, "f%d.gif" % (i % 2))]
        subprocess.run(args + [os.path.join(d, "fifty.gif")], check=True)
        out = parse_dumps(run(a, d, 'anim bitmapFromGif "fifty.gif"'))
        heads = [o for o in out if o and o[0] == "frame"]
        want = [("frame", str(i % 20), str(i % 13), "nil", "1", str(i + 1)) for i in range(50)]
        if heads != want or out[2] != want_frames[1] or out[4] != want_frames[3]:
            failures.append("fifty frames: %s" % heads[:3])

        # Files nobody else writes.
        cases = crafted_cases()
        for name, data, _, _ in cases:
            open(os.path.join(d, name + ".gif"), "wb").write(data)
        body = []
        for name, _, _, _ in cases:
            body.append('dump bitmapFromFile "%s.gif"' % name)
            body.append('anim bitmapFromGif "%s.gif"' % name)
        out = parse_dumps(run(a, d, ";\n  ".join(body)))
        k = 0
        for name, _, comp, anim in cases:
            got = out[k]
            k += 1
            want = None if comp is None else ("pixels", len(comp[0]), len(comp), comp)
            if got != want:
                failures.append("%s composite: %s, want %s" % (name, got, want))
            if anim is None:
                if out[k] is not None:
                    failures.append("%s animation read, should be refused" % name)
                k += 1
                continue
            want = as_items(anim)
            if out[k:k + len(want)] != want:
                failures.append("%s animation: %s, want %s" % (name, out[k:k + len(want)], want))
            k += len(want)

        # The quantizer at 2 colours against giflib, on pictures whose red 5-bit values differ.
        pics = []
        for i in range(6):
            reds = rng.sample(range(32), rng.randrange(2, 12))
            colours = [(r * 8 + rng.randrange(8), rng.randrange(256), rng.randrange(256)) for r in reds]
            im = Image.new("RGB", (rng.randrange(3, 20), rng.randrange(3, 20)))
            im.putdata([rng.choice(colours) for _ in range(im.size[0] * im.size[1])])
            pics.append(im)
        pics.append(photo(64, 48, 1))
        big = photo(320, 240, 2)
        body = []
        for i, im in enumerate(pics):
            im.save(os.path.join(d, "q%d.png" % i))
            for bits in (1, 4, 8):
                body.append('save (bitmapToGif (bitmapFromFile "q%d.png") nil %d 0) "q%d_%d.gif"' % (i, bits, i, bits))
        body.append('save (bitmapToGif (bitmapFromFile "q6.png") nil 8 0) "q6_again.gif"')
        big.save(os.path.join(d, "big.png"))
        body.append('save (bitmapToGif (bitmapFromFile "big.png") nil 8 0) "big.gif"')
        run(a, d, ";\n  ".join(body))
        for i, im in enumerate(pics):
            px = list(im.getdata())
            for bits in (1, 4, 8):
                pal, idx = read_gif(os.path.join(d, "q%d_%d.gif" % (i, bits)))
                cells = {}
                for p, k in zip(px, idx):
                    cells.setdefault(k, set()).add((p[0] >> 3, p[1] >> 3, p[2] >> 3))
                if len(pal) > 1 << bits or max(idx) >= 1 << bits:
                    failures.append("q%d bits %d: %d entries" % (i, bits, len(pal)))
                for k, cs in cells.items():
                    mean = tuple((sum(c[j] for c in cs) << 3) // len(cs) for j in range(3))
                    if pal[k] != mean:
                        failures.append("q%d bits %d entry %d: %s, 8 x the mean of its cells %s" % (i, bits, k, pal[k],
                                                                                                  mean))
                        break
                if bits == 1 and i < 6:
                    gpal, gidx = giflib_quantize(im, 2)
                    if pal[:2] != gpal or idx != gidx:
                        failures.append("q%d: palette %s, giflib %s" % (i, pal[:2], gpal))
        if open(os.path.join(d, "q6_8.gif"), "rb").read() != open(os.path.join(d, "q6_again.gif"), "rb").read():
            failures.append("the quantizer differs from one run to the next")
        ours = psnr(big, Image.open(os.path.join(d, "big.gif")).convert("RGB"))
        subprocess.run(["convert", os.path.join(d, "big.png"), "+dither", "-colors", "256", os.path.join(d, "im.gif")],
                       check=True)
        theirs = psnr(big, Image.open(os.path.join(d, "im.gif")).convert("RGB"))
        print("PSNR at 256 colours: ours %.1f dB, ImageMagick +dither -colors 256 %.1f dB" % (ours, theirs))
        if ours < 30:
            failures.append("PSNR %.1f dB below 30" % ours)
    if failures:
        print("\n".join(failures[:20]))
        return 1
    print("GIF files agree with ImageMagick, giftext and giflib")
    return 0


if __name__ == "__main__":
    sys.exit(main())
