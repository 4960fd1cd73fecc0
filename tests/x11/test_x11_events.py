"""X events turned into callbacks: buttons and double clicks, key codes,
wheel turns summed over a batch, motion coalesced, size before move, paint
on exposure."""
import sys, time

import xharness as xh

# Every callback prints its name and arguments. A click with the middle
# button at (1, 1) keeps the program busy until the pointer has gone to the
# right edge of the screen, so that what the test sends before that move
# queues up into one batch.
EVENTS = """
fun say name l = Secholn strcat name let "" -> s in (for x in l do set s = strcat s strcat " " itoa x; s);;
fun busy = let time_ms -> t in while (let mousePosition -> [x _] in x) < 1000 && time_ms - t < 60000 do nil;;
fun main =
  let windowCreate 0 0 300 200 WINDOW_RESIZE "Events" -> w in
  let windowCreate 400 0 100 100 0 "Plain" -> p in
  (windowCbClick w (fun w x y b =
     if x == 1 && y == 1 && b == 2 then (Secholn "busy"; busy; Secholn "idle"; 0)
     else (say "click" x :: y :: b :: nil; 0));
   windowCbDclick w (fun w x y b = say "dclick" x :: y :: b :: nil; 0);
   windowCbUnclick w (fun w x y b = say "unclick" x :: y :: b :: nil; 0);
   windowCbMousemove w (fun w x y = say "motion" x :: y :: nil; 0);
   windowCbMousewheel w (fun w a b x y = say "wheel" a :: b :: x :: y :: nil; 0);
   windowCbMousehwheel w (fun w a b x y = say "hwheel" a :: b :: x :: y :: nil; 0);
   windowCbKeydown w (fun w k = say "key" k :: nil; 0);
   windowCbKeyup w (fun w k = say "keyup" k :: nil; 0);
   windowCbPaint w (fun w = Secholn "paint"; 0);
   windowCbSize w (fun w a b = say "size" a :: b :: nil; 0);
   windowCbMove w (fun w x y = say "moved" x :: y :: nil; 0);
   windowCbClick p (fun w x y b = say "plain" x :: y :: b :: nil; 0);
   0);;
"""


def since(prog, start, prefix):
    return [l for l in prog.lines()[start:-1] if l.startswith(prefix)]


def events(c, a):
    with xh.session(a, EVENTS) as (server, prog):
        ids = xh.started(c, server, prog, "Events", "Plain", line="paint")
        if not ids:
            return
        w, p = ids
        c.check("exposure gives paint", prog.wait_line("paint"))
        # Presses more than 500 ms apart are clicks; the double-click time
        # counts from the start of the window package.
        for button, code in ((1, 0), (3, 1), (2, 2)):
            time.sleep(0.6)
            server.xdotool("mousemove", "--window", w, 20, 30, "click", button)
            xh.expect_line(c, "button %d" % button, prog, "click 20 30 %d" % code, "click 20 30 %d" % code)
            xh.expect_line(c, "release %d" % button, prog, "unclick 20 30 %d" % code, "unclick 20 30 %d" % code)
        time.sleep(0.6)
        server.xdotool("click", "--repeat", 2, "--delay", 100, 1)
        xh.expect_line(c, "a quick second press is a double click", prog, "dclick ", "dclick 20 30 0")
        time.sleep(0.6)
        start = len(prog.lines()) - 1
        server.xdotool("mousemove", "--window", p, 10, 10, "click", "--repeat", 2, "--delay", 100, 1)
        prog.wait_line("plain")
        time.sleep(1.0)
        server.xdotool("click", 1)
        c.check("third click reported", prog.wait_line("plain 10 10 0", count=2), prog.lines())
        c.check("no double-click callback: the quick press is not reported", len(since(prog, start, "plain")) == 2,
                since(prog, start, "plain"))

        server.xdotool("windowfocus", "--sync", w)
        server.xdotool("mousemove", "--window", w, 50, 50)
        code = server.helper("keymap", "e9").strip()
        c.check("keycode mapped to eacute", code.isdigit(), code)
        for name, key, want in (("Delete", "Delete", 65535), ("Help", "0xff6a", 65379), ("Left", "Left", 65361),
                                ("e acute", "eacute", -23), ("a", "a", 97)):
            server.xdotool("key", "--window", w, key)
            xh.expect_line(c, name, prog, "key %d" % want, "key %d" % want)
            xh.expect_line(c, name + " released", prog, "keyup %d" % want, "keyup %d" % want)

        # One batch: wheel 4, 4, 4, 5 and 50 motions while the program is busy.
        time.sleep(0.6)
        server.xdotool("mousemove", "--window", w, 1, 1, "click", 2)
        if not c.check("busy", prog.wait_line("busy"), prog.lines()):
            return
        start = len(prog.lines()) - 1
        moves = []
        for i in range(50):
            moves += ["mousemove", "--window", w, 100 + i, 60 + i]
        server.xdotool(*moves, "click", 4, "click", 4, "click", 4, "click", 5, "click", 7, "mousemove", 1010, 700)
        c.check("idle", prog.wait_line("idle"), prog.lines())
        xh.wait_for(lambda: since(prog, start, "hwheel"), 5)
        c.check("wheel summed in one call", since(prog, start, "wheel") == ["wheel 2 0 149 109"],
                prog.lines()[start:])
        c.check("horizontal wheel", since(prog, start, "hwheel") == ["hwheel 1 0 149 109"], prog.lines()[start:])
        c.check("50 motions make one call", since(prog, start, "motion") == ["motion 149 109"], prog.lines()[start:])

        start = len(prog.lines()) - 1
        server.xdotool("windowsize", w, 150, 120)
        got = prog.wait_line("moved", count=1 + len([l for l in prog.lines()[:start] if l.startswith("moved")]))
        lines = [l for l in prog.lines()[start:-1] if l.startswith(("size", "moved"))]
        c.check("size before move", lines[:2] == ["size 150 120", "moved 0 0"], lines)


def main():
    a = xh.arguments()
    c = xh.Cases()
    c.run("events", events, a)
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
