"""The close protocol (WM_DELETE_WINDOW, from evilwm and from the helper),
file drops through Xdnd version 4 with the helper as the source, and the cut
buffer clipboard checked with xprop."""
import sys

import xharness as xh

# The close callback's result comes from the table of results, one per close.
CLOSE = """
fun main =
  let windowCreate 10 10 120 80 0 "Closing" -> w in
  let {0} -> n in
  (windowCbClose w (fun w = set n.0 = n.0 + 1; Secholn strcat "close " itoa n.0; RESULTS);
   windowCbDestroy w (fun w = Secholn strcat "destroyed " itoa windowW w; 0);
   Secholn "ready";
   0);;
"""

# What the second close request's callback gives; the first gives 1 and keeps the window.
RESULTS = (
    ("0", "if n.0 == 1 then 1 else 0"),
    ("nil", "if n.0 == 1 then 1 else nil"),
    ("an error", "if n.0 == 1 then 1 else 1 / (n.0 - n.0)"),
)


def closing(c, a, result, code, wm):
    with xh.session(a, CLOSE.replace("RESULTS", code), wm=wm) as (server, prog):
        w = xh.started(c, server, prog, "Closing")
        if not w:
            return

        def ask():
            if wm:
                server.xdotool("mousemove", "--window", w, 20, 20, "key", "ctrl+alt+Escape")
            else:
                server.helper("delete", w)
        ask()
        c.check("close callback", prog.wait_line("close 1"), prog.lines())
        c.check("a result of 1 keeps the window", "Map State: IsViewable" in server.tool("xwininfo", "-id", str(w))
                and prog.proc.poll() is None, prog.stderr()[-1000:])
        ask()
        c.check("second close", prog.wait_line("close 2"), prog.lines())
        xh.expect_line(c, "destroy callback sees a destroyed window", prog, "destroyed", "destroyed nil")
        c.check("the process ends", prog.wait_exit() == 0, prog.stderr()[-1000:])
        c.check("the window is gone", "BadWindow" in server.tool("xwininfo", "-id", str(w)) or
                "No such window" in server.tool("xwininfo", "-id", str(w)) or
                not server.tool("xwininfo", "-id", str(w)).strip())


DROP = """
fun main =
  let windowCreate 100 100 200 100 0 "Drop" -> w in
  (windowCbDrop w (fun w x y l =
     Secholn strcat "drop " strcat (itoa x) strcat " " strcat (itoa y)
       let "" -> s in (for p in l do set s = strcat s strcat "|" p; s);
     0);
   Secholn "ready";
   0);;
"""

TEXT = "file:///home/a b.txt\r\nfile:///srv/x\r\n"


def drops(c, a):
    with xh.session(a, DROP) as (server, prog):
        w = xh.started(c, server, prog, "Drop")
        if not w:
            return
        out = server.helper("drop", w, 150, 130, TEXT).split("\n")
        action = [l.split()[1] for l in out if l.startswith("actionmove")]
        action = action[0] if action else "?"
        c.check("XdndStatus words", ("status %d 1 0 1 %s" % (w, action)) in out, out)
        c.check("XdndFinished words", ("finished %d 1 %s" % (w, action)) in out, out)
        xh.expect_line(c, "drop callback", prog, "drop ", "drop 50 30|/home/a b.txt|/srv/x")
        c.check("data line", prog.wait_line("data=file:///home/a b.txt"), prog.lines())

        # A source that dies after XdndDrop, and one that answers in 32-bit items.
        out = server.helper("drop", w, 150, 130, TEXT, "die")
        c.check("source died", "died" in out, out)
        out = server.helper("drop", w, 160, 140, TEXT, "format32").split("\n")
        c.check("finished after a 32-bit answer", any(l.startswith("finished %d 1" % w) for l in out), out)
        out = server.helper("drop", w, 170, 150, "no paths here\n").split("\n")
        c.check("finished after a drop without paths", any(l.startswith("finished") for l in out), out)
        out = server.helper("drop", w, 151, 131, "file:///again\n").split("\n")
        xh.expect_line(c, "still dropping", prog, "drop 51", "drop 51 31|/again")
        c.check("one callback per drop with paths", prog.count("drop ") == 2, prog.lines())
        c.check("no data taken in 32-bit items", prog.count("data=") == 3, prog.lines())
        c.check("alive", prog.proc.poll() is None, prog.stderr()[-2000:])


CLIP = """
fun main =
  let windowCreate 0 0 50 50 0 "Clip" -> w in
  (Secholn strcat "first " let clipboardPasteS -> s in if s == nil then "nil" else s;
   Secholn strcat "copy " clipboardCopyS "copied text";
   let fun w x y b = (Secholn strcat "paste " clipboardPasteS; clipboardCopyS "x\\0y"; 0) -> paste in
   (windowCbClick w paste; windowCbDclick w paste);
   Secholn "ready";
   0);;
"""


def clipboard(c, a):
    with xh.session(a, CLIP) as (server, prog):
        w = xh.started(c, server, prog, "Clip")
        if not w:
            return
        lines = prog.lines()
        c.check("an empty cut buffer gives nil", "first nil" in lines, lines)
        c.check("copy gives its string", "copy copied text" in lines, lines)
        got = server.tool("xprop", "-root", "CUT_BUFFER0").strip()
        c.check("copied into CUT_BUFFER0", got == 'CUT_BUFFER0(STRING) = "copied text"', got)
        server.tool("xprop", "-root", "-f", "CUT_BUFFER0", "8s", "-set", "CUT_BUFFER0", "from xprop", check=True)
        server.xdotool("mousemove", "--window", w, 5, 5, "click", 1)
        xh.expect_line(c, "pasted what xprop set", prog, "paste ", "paste from xprop")
        # xprop shows a zero byte as the end of one string of a list.
        got = xh.wait_for(lambda: (lambda s: s if '"y"' in s else None)(server.tool("xprop", "-root", "CUT_BUFFER0")),
                          5)
        c.check("a zero byte goes into the cut buffer", got and got.strip() == 'CUT_BUFFER0(STRING) = "x", "y"', got)
        server.xdotool("click", 1)
        got = prog.wait_line("paste ", count=2)
        c.check("a zero byte cuts the paste", got == "paste x", prog.lines())


def main():
    a = xh.arguments()
    c = xh.Cases()
    for result, code in RESULTS:
        c.run("close, then close giving %s" % result, closing, a, result, code, False)
    c.run("close under evilwm (Ctrl+Alt+Escape)", closing, a, "0", RESULTS[0][1], True)
    c.run("file drops", drops, a)
    c.run("clipboard", clipboard, a)
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
