"""Windows that go away while their events are handled, servers that go
away, and no server at all: the program goes on (or ends) cleanly, which the
sanitizer builds check for freed memory read again."""
import os, sys, time

import xharness as xh


def exits_cleanly(c, name, prog, seconds=20):
    status = prog.wait_exit(seconds)
    err = prog.stderr()
    return c.check(name, status == 0 and "Sanitizer" not in err and "runtime error" not in err,
                   "status %s: %s\nstdout: %s" % (status, err[-3000:], prog.lines()))


def no_x_errors(c, name, prog):
    return c.check(name, "X11: error" not in prog.stderr(), prog.stderr()[-2000:])


SELF_DESTROY = """
fun main =
  let windowCreate 0 0 100 80 WINDOW_RESIZE "Self" -> w in
  (windowCbSize w (fun w a b = Secholn "size"; windowDestroy w; 0);
   windowCbMove w (fun w x y = Secholn "moved"; 0);
   windowCbClose w (fun w = Secholn "close"; windowDestroy w; 0);
   windowCbDestroy w (fun w = Secholn "destroy"; 0);
   Secholn "ready";
   0);;
"""


def size_destroys(c, a):
    with xh.session(a, SELF_DESTROY) as (server, prog):
        w = xh.started(c, server, prog, "Self")
        if not w:
            return
        server.xdotool("windowsize", w, 150, 120)
        exits_cleanly(c, "a size callback that destroys its window", prog)
        c.check("no move after the window went", "moved" not in prog.lines() and "size" in prog.lines(),
                prog.lines())


def close_destroys(c, a):
    with xh.session(a, SELF_DESTROY) as (server, prog):
        w = xh.started(c, server, prog, "Self")
        if not w:
            return
        server.helper("delete", w)
        exits_cleanly(c, "a close callback that destroys its window", prog)
        c.check("no destroy callback for a window already destroyed", "destroy" not in prog.lines(), prog.lines())


# B's middle click keeps the program busy (until the pointer goes to the right
# edge of the screen) while wheel turns and a click go to A, whose click
# destroys A: the wheel sum of the batch has no window left.
# A's right click destroys A, and B's left click must still be heard.
TWO = """
fun busy = let time_ms -> t in while (let mousePosition -> [x _] in x) < 1000 && time_ms - t < 60000 do nil;;
fun main =
  let windowCreate 0 0 100 100 0 "A" -> a in
  let windowCreate 200 0 100 100 0 "B" -> b in
  let fun w x y k = (if k == 0 then (Secholn "A destroyed"; windowDestroy w; 0) else 0) -> onA in
  let fun w x y k = (if k == 2 then (Secholn "busy"; busy; Secholn "idle"; 0)
                     else (Secholn strcat "B " itoa time_ms; 0)) -> onB in
  (windowCbClick a onA; windowCbDclick a onA;
   windowCbClick b onB; windowCbDclick b onB;
   windowCbMousewheel a (fun w s z x y = Secholn "wheel"; 0);
   windowCbMousemove a (fun w x y = 0);
   Secholn "ready";
   0);;
"""


def wheel_window_destroyed(c, a):
    with xh.session(a, TWO) as (server, prog):
        ids = xh.started(c, server, prog, "A", "B")
        if not ids:
            return
        wa, wb = ids
        server.xdotool("mousemove", "--window", wb, 5, 5, "click", 2)
        if not c.check("busy", prog.wait_line("busy"), prog.lines()):
            return
        server.xdotool("mousemove", "--window", wa, 5, 5, "click", 4, "click", 4, "click", 1,
                       "mousemove", "--window", wb, 5, 5, "click", 1, "mousemove", 1010, 700)
        c.check("A destroyed", prog.wait_line("A destroyed"), prog.lines())
        c.check("B still heard", prog.wait_line("B "), prog.lines())
        c.check("no wheel call for a destroyed window", "wheel" not in prog.lines(), prog.lines())
        c.check("alive", prog.proc.poll() is None, prog.stderr()[-3000:])


def destroy_then_click(c, a):
    with xh.session(a, TWO) as (server, prog):
        ids = xh.started(c, server, prog, "A", "B")
        if not ids:
            return
        wa, wb = ids
        # Motion events of A are still queued when A goes (A is at the
        # origin of the screen, B 200 pixels right of it).
        moves = []
        for i in range(20):
            moves += ["mousemove", 10 + i, 10]
        server.xdotool(*moves, "click", 1, *moves[:9], "mousemove", 205, 5, "click", 1)
        # Heard at all, however late: nothing bounds how soon the server and
        # the program get to it, and a click lost among A's events never comes.
        c.check("B's click heard", prog.wait_line("B "), prog.lines())


FAMILY = """
fun main =
  let windowCreate 0 0 200 200 0 "Parent" -> p in
  let windowCreateChild p 10 10 50 50 0 -> k in
  let windowCreateChild k 5 5 20 20 0 -> g in
  (windowSetName k "Kid";
   windowCbDestroy p (fun w = Secholn "parent destroyed"; 0);
   windowCbDestroy k (fun w = Secholn "child destroyed"; 0);
   windowCbClick g (fun w x y b = 0);
   Secholn "ready";
   0);;
"""


def parent_closed(c, a):
    with xh.session(a, FAMILY) as (server, prog):
        w = xh.started(c, server, prog, "Parent")
        if not w:
            return
        server.helper("delete", w)
        exits_cleanly(c, "parent closed with a child open: the program ends", prog)
        c.check("destroy callback of the parent only", "parent destroyed" in prog.lines() and
                "child destroyed" not in prog.lines(), prog.lines())
        no_x_errors(c, "no request for the children", prog)


def closed_by_another(c, a):
    with xh.session(a, FAMILY) as (server, prog):
        ids = xh.started(c, server, prog, "Parent", "Kid")
        if not ids:
            return
        w, k = ids
        server.xdotool("windowclose", k)   # XDestroyWindow from another client
        time.sleep(0.2)
        c.check("alive while the parent is", prog.proc.poll() is None, prog.stderr()[-2000:])
        server.xdotool("windowclose", w)
        exits_cleanly(c, "windows destroyed by another client leave the registry", prog)
        c.check("no callbacks for them", "parent destroyed" not in prog.lines(), prog.lines())
        no_x_errors(c, "no request for windows already gone", prog)


EARLY_FOCUS = """
fun main =
  let windowCreate 0 0 100 100 0 "Focus" -> w in
  (windowFocus w;
   windowCbKeydown w (fun w k = Secholn strcat "key " itoa k; 0);
   Secholn "ready";
   0);;
"""


def early_focus(c, a):
    with xh.session(a, EARLY_FOCUS, wm=True) as (server, prog):
        w = xh.started(c, server, prog, "Focus")
        if not w:
            return
        server.xdotool("windowfocus", "--sync", w)
        server.xdotool("key", "--window", w, "a")
        xh.expect_line(c, "still running after an early focus", prog, "key ", "key 97")
        err = prog.stderr()
        if "X11: error" in err:
            line = [l for l in err.split("\n") if l.startswith("X11: error")][0]
            c.check("the error logged in its form", line.startswith("X11: error 8 request 42.0 resource 0x"), line)


TICKS = """
fun main =
  let windowCreate 0 0 100 100 0 "Ticks" -> w in
  let {0} -> n in
  (timerStart 30 (fun t = set n.0 = n.0 + 1; Secholn strcat "tick " itoa n.0;
                          if n.0 >= 40 then (timerStop t; 0) else 0);
   0);;
"""


def server_killed(c, a):
    with xh.session(a, TICKS) as (server, prog):
        if not xh.started(c, server, prog, "Ticks", line="tick 3"):
            return
        server.proc.kill()
        c.check("connection lost said", xh.wait_for(lambda: "X11: connection lost" in prog.stderr(), 20),
                prog.stderr()[-2000:])
        c.check("the timer ticks on", prog.wait_line("tick 40", seconds=30), prog.lines()[-5:])
        exits_cleanly(c, "then the program ends", prog)


NO_DISPLAY = """
fun main =
  Secholn strcat "copy " clipboardCopyS "text";
  Secholn strcat "paste " let clipboardPasteS -> s in if s == nil then "nil" else s;
  windowCreate 0 0 10 10 0 nil;
  Secholn "not here";
  0;;
"""


def no_display(c, a):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    prog = xh.Program(a, None, NO_DISPLAY, env=env)
    try:
        status = prog.wait_exit()
        lines, err = prog.lines(), prog.stderr()
        c.check("clipboard without a display", "copy text" in lines and "paste nil" in lines, lines)
        c.check("windowCreate ends the run", "not here" not in lines and "X11: cannot open display" in err and
                "Out of memory (-1)" in err, err[-2000:])
        c.check("status of a run ended by an error", status == 1 and "Sanitizer" not in err, (status, err[-2000:]))
    finally:
        prog.stop()


def main():
    a = xh.arguments()
    c = xh.Cases()
    c.run("size callback destroys its window", size_destroys, a)
    c.run("close callback destroys its window", close_destroys, a)
    c.run("wheel window destroyed in its batch", wheel_window_destroyed, a)
    c.run("destroy A, click B", destroy_then_click, a)
    c.run("parent closed with a child open", parent_closed, a)
    c.run("windows destroyed by another client", closed_by_another, a)
    c.run("early windowFocus under evilwm", early_focus, a)
    c.run("Xvfb killed while a timer ticks", server_killed, a)
    c.run("no display", no_display, a)
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
