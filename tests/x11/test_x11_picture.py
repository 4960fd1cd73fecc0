"""Bitmaps shown in windows, read back from the server with xwd and ImageMagick:
a blitted pattern lands where it should with its colours; a changed bitmap
shown again changes the window; a root that is not 32 bits per pixel shows
nothing and says so once."""
import sys

import xharness as xh

W, H = 64, 48

PICTURE = """
fun pattern = let newtab 64 0 -> t in
  (for y = 0; y < 8 do for x = 0; x < 8 do set t.(y * 8 + x) = (x * 32 << 16) + (y * 32 << 8) + 128; t);;
fun paint w b = bitmapToWindow w 0 0 b 0 0 nil nil; Secholn "painted"; 0;;
fun click w x y k b = bitmapErase b 0x00FF00; bitmapToWindow w 0 0 b 0 0 nil nil; Secholn "redrawn"; 0;;
fun main =
  let bitmapErase bitmapCreate 64 48 0x102030 -> b in
  let bitmapFromTab bitmapCreate 8 8 pattern -> p in
  let windowCreate 0 0 64 48 0 "Pic" -> w in
  (bitmapToBitmap b 10 5 p 0 0 nil nil nil;
   bitmapToBitmap b (-4) 30 p 0 0 nil nil nil;
   windowCbPaint w (fun w = paint w b);
   windowCbClick w (fun w x y k = click w x y k b);
   windowCbDclick w (fun w x y k = click w x y k b);
   0);;
"""


def expected_first():
    px = [(0x10, 0x20, 0x30)] * (W * H)
    for ox, oy in ((10, 5), (-4, 30)):
        for y in range(8):
            for x in range(8):
                if 0 <= ox + x < W:
                    px[(oy + y) * W + ox + x] = ((x * 32) & 255, (y * 32) & 255, 128)
    return bytes(c for p in px for c in p)


def first_difference(got, want):
    for i in range(0, min(len(got), len(want)), 3):
        if got[i:i + 3] != want[i:i + 3]:
            return "pixel (%d, %d): %s, expected %s" % (i // 3 % W, i // 3 // W, got[i:i + 3].hex(),
                                                        want[i:i + 3].hex())
    return "lengths %d, %d" % (len(got), len(want))


def shown(c, a):
    with xh.session(a, PICTURE) as (server, prog):
        w = xh.started(c, server, prog, "Pic", line="painted")
        if not w:
            return
        want = expected_first()
        got = xh.wait_for(lambda: (lambda g: g if g == want else None)(server.rgb(w)), 10) or server.rgb(w)
        c.check("the blitted pattern in the window", got == want, first_difference(got, want))
        server.xdotool("mousemove", "--window", w, 3, 3, "click", 1)
        c.check("redrawn", prog.wait_line("redrawn"), prog.lines())
        green = bytes((0, 255, 0)) * (W * H)
        got = xh.wait_for(lambda: (lambda g: g if g == green else None)(server.rgb(w)), 10) or server.rgb(w)
        c.check("the changed bitmap shown again", got == green, first_difference(got, green))


def shallow(c, a):
    with xh.session(a, PICTURE, depth=16) as (server, prog):
        w = xh.started(c, server, prog, "Pic", line="painted")
        if not w:
            return
        server.xdotool("mousemove", "--window", w, 3, 3, "click", 1)
        c.check("redrawn", prog.wait_line("redrawn"), prog.lines())
        said = prog.stderr().count("is not 32 bits per pixel")
        c.check("said once", said == 1, prog.stderr()[-2000:])
        c.check("alive", prog.proc.poll() is None)


def main():
    a = xh.arguments()
    c = xh.Cases()
    c.run("bitmaps shown in a window", shown, a)
    c.run("a 16-bit root shows nothing", shallow, a)
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
