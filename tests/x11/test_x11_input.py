"""Input state read from the server: the pointer position that xdotool sets,
the modifier bits of keyboardState (Caps Lock dropped, Num Lock as KS_Meta),
and the cursor image made from a bitmap, read back through XFixes."""
import sys

import xharness as xh

# A timer reports each change of the pointer position and of the modifiers.
WATCH = """
fun main =
  let windowCreate 0 0 100 100 0 "Input" -> w in
  let {(-1) (-1) (-1)} -> last in
  (timerStart 20 (fun t =
     let mousePosition -> [x y] in
     let keyboardState -> k in
     (if x != last.0 || y != last.1 then
        (Secholn strcat "mouse " strcat (itoa x) strcat " " itoa y; set last.0 = x; set last.1 = y);
      if k != last.2 then (Secholn strcat "keys " itoa k; set last.2 = k);
      0));
   0);;
"""


def pointer_and_keys(c, a):
    with xh.session(a, WATCH) as (server, prog):
        if not c.check("started", prog.wait_line("keys 0"), prog.stderr()[-2000:]):
            return
        for x, y in ((321, 234), (5, 6), (1023, 767)):
            server.xdotool("mousemove", x, y)
            xh.expect_line(c, "pointer at %d %d" % (x, y), prog, "mouse %d %d" % (x, y), "mouse %d %d" % (x, y))
        server.xdotool("key", "Caps_Lock")   # Lock on: dropped
        cases = (("shift", 1), ("ctrl", 4), ("alt", 2))
        for n, (key, bits) in enumerate(cases):
            server.xdotool("keydown", key)
            xh.expect_line(c, key + " with Caps Lock", prog, "keys %d" % bits, "keys %d" % bits)
            server.xdotool("keyup", key)
            got = prog.wait_line("keys 0", count=n + 2)
            c.check(key + " released", got, prog.lines())
        server.xdotool("key", "Caps_Lock")
        server.xdotool("key", "Num_Lock")   # Mod2
        xh.expect_line(c, "Num Lock as KS_Meta", prog, "keys 8", "keys 8")


CURSOR = """
fun main =
  let bitmapCreate 32 32 -> b in
  let windowCreate 0 0 200 200 0 "Cursor" -> w in
  (bitmapErase b 0;
   for y = 0; y < 32 do for x = 0; x < 32 do
     bitmapToBitmap b x y (bitmapErase bitmapCreate 1 1 (if x < 16 then 0x0000FF else if y < 16 then 0xFF00FF else 0))
       0 0 1 1 nil;
   Secholn strcat "small " itoa (cursorCreate bitmapCreate 16 16 0 0) == nil;
   Secholn strcat "none " itoa (cursorCreate nil 0 0) == nil;
   cursorSet w cursorCreate b 5 40;
   Secholn strcat "size " let cursorSize -> [a c] in strcat (itoa a) strcat " " itoa c;
   Secholn "ready";
   0);;
"""


def cursor(c, a):
    with xh.session(a, CURSOR) as (server, prog):
        w = xh.started(c, server, prog, "Cursor")
        if not w:
            return
        lines = prog.lines()
        c.check("16 x 16 and nil give nil", "small 1" in lines and "none 1" in lines, lines)
        c.check("cursorSize", "size 64 64" in lines, lines)
        server.xdotool("mousemove", "--window", w, 50, 50)

        def image():
            out = server.helper("cursor").split("\n")
            return out if out[0] == "32 32 5 31" else None
        out = xh.wait_for(image, 10)
        if not c.check("size and hot spot (clamped to 31)", out, server.helper("cursor")[:40]):
            return
        words = out[1].split()
        want = []
        for y in range(32):
            for x in range(32):
                want.append("ff000000" if x < 16 else "ffffffff" if y < 16 else "00000000")
        bad = [i for i in range(1024) if words[i] != want[i]]
        c.check("cursor pixels", not bad, bad and "pixel (%d, %d): %s, expected %s" %
                (bad[0] % 32, bad[0] // 32, words[bad[0]], want[bad[0]]))


def main():
    a = xh.arguments()
    c = xh.Cases()
    c.run("pointer position and modifiers", pointer_and_keys, a)
    c.run("cursor from a bitmap", cursor, a)
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
