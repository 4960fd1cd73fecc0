#!/usr/bin/env python3
"""bitmapLine with ends as far out as the language's integers go (31 bits:
-1073741824 to 1073741823) on a 200 x 150 bitmap: the ends are moved onto
the edges exactly (no pixel strays from the line, however far its ends), then
the line is stepped from them. The expected pixels come from the drawing
vectors' model in python's unbounded integers; the drawn ones are read back
through a PNG by Pillow. Cases: the diagonal from -1e9 to 1e9, lines between
the integers' extremes both ways, horizontal, vertical, steep and shallow
lines, lines that miss the bitmap on every side or pass beside a corner, one
end inside, slopes of exactly one half, and lines through random points of
the bitmap with random far ends."""
import os, random, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "data", "bitmap_draw"))
import zlktest
import gen_draw_vectors as model

zlktest.system_module("PIL")
from PIL import Image  # noqa: E402

W, H = 200, 150
LO, HI = -2**30, 2**30 - 1


def cases():
    fixed = [
        (-10**9, -10**9, 10**9, 10**9), (LO, LO, HI, HI), (HI, HI, LO, LO), (LO, HI, HI, LO), (HI, LO, LO, HI),
        (LO, 70, HI, 70), (HI, 0, LO, 0), (LO, 149, HI, 149), (100, LO, 100, HI), (0, HI, 0, LO), (199, LO, 199, HI),
        (30, LO, 170, HI), (170, HI, 30, LO), (LO, 10, HI, 140), (LO, 140, HI, 10), (-5, LO, 5, HI),
        (LO, -1, HI, -1), (LO, 150, HI, 150), (-1, LO, -1, HI), (200, LO, 200, HI), (LO, LO + 1, HI - 1, HI),
        (LO, 1, HI, -1), (LO, -300, HI, -299), (LO, LO, LO, HI), (HI, LO, HI, HI), (LO, LO, LO, LO),
        (100, 75, LO, HI), (100, 75, HI, LO), (0, 0, LO, LO), (199, 149, HI, HI), (50, 60, LO, 61), (50, 60, 51, HI),
        (-100, 0, 100, 200), (LO, -LO // 2, 0, 0), (HI, HI // 3, 0, 0),
        # Slopes of exactly one half: the moved end lands on a half, where a
        # truncation off by one shows.
        (LO + 1, 70 - 2**29, HI, 70 + 2**29 - 1), (100 + 2**29 - 1, HI, 100 - 2**29, LO + 1),
    ]
    r = random.Random(72)
    for _ in range(25):
        cx, cy = r.randrange(-5, W + 5), r.randrange(-5, H + 5)
        p, q = r.randrange(-3000, 3001), r.randrange(-3000, 3001)
        if p == q == 0:
            q = 1
        t = min((HI - 300) // max(abs(p), 1), (HI - 300) // max(abs(q), 1))
        u = r.randrange(t // 3, t + 1)
        fixed.append((cx - u * p, cy - u * q, cx + t * p, cy + t * q))
    for c in fixed:
        assert all(LO <= v <= HI for v in c), c
    return fixed


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    failures = []
    lines = cases()
    with tempfile.TemporaryDirectory() as d:
        body = ";\n  ".join('save (bitmapToPng (draw (%d) (%d) (%d) (%d)) 0) "l%d.png"' % (c + (i,))
                             for i, c in enumerate(lines))
        prelude = ("fun draw x1 y1 x2 y2 =\n  bitmapLine (bitmapErase (bitmapCreate %d %d) 0) x1 y1 x2 y2 0xffffff;;\n"
                   % (W, H))
        r = zlktest.run_source(a, d, "prog", prelude + "fun main =\n  %s;\n  0;;\n" % body, 120 * zlktest.SLOW)
        if r.returncode != 0 or b"Sanitizer" in r.stderr or b"runtime error" in r.stderr:
            print("zlk failed: %s" % r.stderr.decode("latin-1")[-2000:])
            return 1
        lit_total = 0
        for i, c in enumerate(lines):
            img = model.Image(W, H)
            model.line(img, *c)
            want = {(x, y) for y in range(H) for x in range(W) if img.p[y][x] == "#"}
            px = list(Image.open(os.path.join(d, "l%d.png" % i)).convert("RGB").getdata())
            got = {(j % W, j // W) for j, p in enumerate(px) if p != (0, 0, 0)}
            lit_total += len(want)
            if got != want:
                failures.append("bitmapLine %d %d %d %d: %d pixels drawn, %d expected; %d stray, %d missing"
                                " (stray %s, missing %s)" % (c + (len(got), len(want), len(got - want), len(want - got),
                                                             sorted(got - want)[:4], sorted(want - got)[:4])))
    if failures:
        print("\n".join(failures))
        return 1
    print("%d far lines as clipped exactly, %d pixels" % (len(lines), lit_total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
