"""Windows on a real X server: the properties a window manager reads (xprop),
geometry and borders (xwininfo), popups and children, the creation lines,
screen size and positions, with and without evilwm."""
import re, sys

import xharness as xh

SHOW = """
fun show name a b = Secholn strcat name strcat " " strcat (itoa a) strcat " " itoa b;;
"""

WINDOWS = SHOW + """
fun main =
  let windowCreate 100 50 200 150 0 nil -> a in
  let windowCreate 300 60 120 90 WINDOW_RESIZE "Resizable" -> r in
  let windowCreatePopup a 10 20 50 40 0 "Popup" -> p in
  let windowCreateChild a 5 6 30 20 CHILD_BORDER -> c in
  let screenSize -> [sw sh] in
  (windowSetName c "Child";
   show "screen" sw sh;
   show "pos" (windowX a) (windowY a);
   show "popup" (windowX p) (windowY p);
   show "size" (windowW r) (windowH r);
   show "nil" (windowX nil) (windowW nil);
   Secholn "ready";
   0);;
"""


def hints(server, w):
    return server.prop(w, "WM_NORMAL_HINTS")


def windows(c, a):
    with xh.session(a, WINDOWS) as (server, prog):
        ids = xh.started(c, server, prog, "Zelk", "Resizable", "Popup", "Child")
        if not ids:
            return
        top, resizable, popup, child = ids
        lines = prog.lines()
        c.check("creation lines", [l for l in lines if l.startswith(("win ", "visual="))] ==
                ["win 100 50 flag 0", "visual=0", "win 300 60 flag 1", "visual=0"], lines)
        c.check("screen size", "screen 1024 768" in lines, lines)
        c.check("position without a window manager", "pos 100 50" in lines, lines)
        c.check("popup placed from its parent", "popup 110 70" in lines, lines)
        c.check("size", "size 120 90" in lines, lines)
        c.check("nil window", "nil nil nil" in lines, lines)

        c.check("title nil gives Zelk", 'WM_NAME(STRING) = "Zelk"' in server.prop(top, "WM_NAME"))
        h = hints(server, top)
        c.check("fixed size hints", "minimum size: 200 by 150" in h and "maximum size: 200 by 150" in h and
                "window gravity: Static" in h, h)
        h = hints(server, resizable)
        c.check("resizable hints", "minimum size" not in h and "maximum size" not in h and
                "window gravity: Static" in h and "program specified location: 300, 60" in h, h)
        for name, w in (("top", top), ("resizable", resizable), ("popup", popup), ("child", child)):
            got = server.prop(w, "-f", "XdndAware", "32c", "XdndAware").strip()
            c.check("XdndAware on " + name, got == "XdndAware(ATOM) = 4", got)
        for name, w in (("top", top), ("popup", popup)):
            got = server.prop(w, "WM_PROTOCOLS")
            c.check("WM_PROTOCOLS on " + name, "protocols  WM_DELETE_WINDOW" in got, got)
        c.check("child has no protocols", "not found" in server.prop(child, "WM_PROTOCOLS"))
        got = server.prop(popup, "WM_TRANSIENT_FOR")
        c.check("popup transient for its parent", ("window id # 0x%x" % top) in got, got)
        i = server.info(top)
        c.check("top geometry", (i.get("Width"), i.get("Height"), i.get("Border width"),
                                  i.get("Absolute upper-left X")) == ("200", "150", "1", "100"), i)
        i = server.info(child)
        c.check("child geometry", (i.get("Width"), i.get("Height"), i.get("Border width"),
                                    i.get("Relative upper-left X")) == ("30", "20", "0", "5"), i)
        i = server.info(popup)
        c.check("popup border", i.get("Border width") == "1", i)


MANAGED = SHOW + """
fun onclick w x y b = show "at" (windowX w) (windowY w); 0;;
fun main =
  let windowCreate 100 50 200 150 0 "Managed" -> a in
  (windowCbClick a #onclick; windowCbDclick a #onclick; windowFocus a; Secholn "ready"; 0);;
"""


def managed(c, a):
    with xh.session(a, MANAGED, wm=True) as (server, prog):
        w = xh.started(c, server, prog, "Managed")
        if not w:
            return
        # Once evilwm has framed it, the window's parent is the frame.
        framed = xh.wait_for(lambda: "Parent window id: 0x%x" % w not in server.tool("xwininfo", "-id", str(w),
                             "-tree") and "(the root window)" not in server.tool("xwininfo", "-id", str(w), "-tree")
                             .split("Parent window id:")[1].split("\n")[0], 10)
        c.check("framed by evilwm", framed)
        server.xdotool("mousemove", "--window", w, 10, 10, "click", 1)
        got = prog.wait_line("at ")
        i = server.info(w)
        ax, ay = int(i["Absolute upper-left X"]), int(i["Absolute upper-left Y"])
        rx = int(i["Relative upper-left X"])
        c.check("windowX is the position on the screen", got is not None and got.split()[1:] != ["0", "0"], got)
        if got:
            x, y = int(got.split()[1]), int(got.split()[2])
            # The frame's position plus the window's inside it: the absolute
            # corner less the borders that xwininfo counts in.
            c.check("windowX against xwininfo", abs(x - ax) <= 2 and abs(y - ay) <= 2 and x != rx,
                    (got, ax, ay, rx))
        c.check("no X errors kill the program", prog.proc.poll() is None, prog.stderr()[-2000:])


GL = """
fun main =
  let windowCreate 10 10 64 64 WINDOW_GL "GL" -> w in
  let windowCreateChild w 0 0 32 32 WINDOW_GL -> c in
  let windowCreatePopup w 0 0 32 32 WINDOW_GL "GL popup" -> p in
  (Secholn "ready"; 0);;
"""


def gl(c, a):
    with xh.session(a, GL) as (server, prog):
        ids = xh.started(c, server, prog, "GL", "GL popup")
        if not ids:
            return
        w = ids[0]
        lines = [l for l in prog.lines() if l.startswith(("win ", "visual="))]
        c.check("lines of the window and of the child, not of the popup",
                [l.split("=")[0] for l in lines] == ["win 10 10 flag 8", "visual", "win 0 0 flag 8", "visual"], lines)
        # Where GLX gives no visual (no GL driver for this architecture) the window is a plain one.
        visual = int(lines[1].split("=")[1]) if len(lines) > 1 else 0
        if visual:
            got = server.info(w).get("Visual")
            c.check("the window has the chosen visual", got == "0x%x" % visual, (got, visual))
        c.check("alive", prog.proc.poll() is None, prog.stderr()[-2000:])


def main():
    a = xh.arguments()
    c = xh.Cases()
    c.run("GL windows", gl, a)
    c.run("properties and geometry", windows, a)
    c.run("under evilwm", managed, a)
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
