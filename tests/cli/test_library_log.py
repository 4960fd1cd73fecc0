#!/usr/bin/env python3
"""What the C libraries say about a program's data goes through the log
channel at level 2 (host and I/O messages), so that the log mask governs it.
A table of data that makes libpng, libjpeg and libasound talk (a PNG cut
short, bad CRCs, JPEGs cut after their header, inside a scan or after the
picture, a bogus marker, a bitmap too wide for JPEG, an ALSA plugin that does
not exist, a mixer writing to a full disk), and data that the silent libraries refuse
(giflib, libvorbis, and data that is no image at all), is run by the real
binary with the log mask at LOG_USER, LOG_USER + 2, every level but 2 and every level,
and as a program file (mask LOG_USER): a library line is never on standard
error, appears in the system log file once at its level (LOG_USER + 2 shows it,
every level but 2 hides it), and nowhere while level 2 is masked. The
mixer thread's lines come through the queue the event loop empties."""
import io, os, re, struct, subprocess, sys, tempfile, zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

zlktest.system_module("PIL")
from PIL import Image  # noqa: E402

# Any line a library writes, or wrote on its own before (libjpeg's texts came
# without a prefix).
LIBRARY_LINE = re.compile(r"^(libpng |libjpeg |ALSA lib |Premature end|Corrupt JPEG|Bogus marker|Maximum supported"
                          r"|Not a JPEG|Invalid JPEG|Huffman|.* more library messages dropped)")


def png_chunk(kind, data, crc=None):
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF if crc is None else crc
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def data_files():
    """{name: bytes} of every file the data program reads."""
    raw = b"".join(b"\0" + b"".join(bytes([x * 60, y * 60, 100]) for x in range(4)) for y in range(4))
    ihdr = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0))
    sig, idat, iend = b"\x89PNG\r\n\x1a\n", png_chunk(b"IDAT", zlib.compress(raw)), png_chunk(b"IEND", b"")
    good = sig + ihdr + idat + iend
    im = Image.new("RGB", (64, 64))
    im.putdata([(x * 4, y * 4, (x * y) & 255) for y in range(64) for x in range(64)])
    b = io.BytesIO()
    im.save(b, "JPEG", quality=90)
    jpg = b.getvalue()
    sos, dqt = jpg.index(b"\xff\xda"), jpg.index(b"\xff\xdb")
    b = io.BytesIO()
    im.convert("P").save(b, "GIF")
    gif = b.getvalue()
    return {
        "good.png": good,
        "cut.png": good[:-20],
        "idatcrc.png": sig + ihdr + png_chunk(b"IDAT", zlib.compress(raw), 99) + iend,
        "textcrc.png": sig + ihdr + png_chunk(b"tEXt", b"Comment\0hi", 1234) + idat + iend,
        "good.jpg": jpg,
        "cut.jpg": jpg[:sos + 40],
        "hit.jpg": jpg[:sos + 40] + b"\xff\xd9",
        "tail.jpg": jpg[:-2] + b"\xff\xfe\x00\x20half a comm",
        "bogus.jpg": jpg[:dqt + 2] + b"\x00\x01" + jpg[dqt + 4:],
        "cut.gif": gif[:len(gif) // 2],
        "one.bin": b"x",
        "text.bin": b"hello, no picture here",
        "noise.ogg": b"OggS" + bytes(range(200)),
    }


# (name, the program's statement, its output, the library line it makes or None)
DATA_CASES = [
    ("png read whole", 'show bitmapFromData load "good.png"', "image", None),
    ("png cut short", 'show bitmapFromData load "cut.png"', "nil", r"libpng error: read past the end of the data"),
    ("png IDAT CRC", 'show bitmapFromData load "idatcrc.png"', "nil", r"libpng error: IDAT: CRC error"),
    ("png tEXt CRC", 'show bitmapFromData load "textcrc.png"', "image", r"libpng warning: tEXt: CRC error"),
    ("jpeg read whole", 'show bitmapFromData load "good.jpg"', "image", None),
    ("jpeg cut after its header", 'show bitmapFromData load "cut.jpg"', "nil",
     r"libjpeg error: Premature end of JPEG file"),
    ("jpeg ending in a comment after its picture", 'show bitmapFromData load "tail.jpg"', "image",
     r"libjpeg warning: Premature end of JPEG file"),
    ("jpeg scan cut by a marker", 'show bitmapFromData load "hit.jpg"', "image",
     r"libjpeg warning: Corrupt JPEG data: premature end of data segment"),
    ("jpeg bogus marker length", 'show bitmapFromData load "bogus.jpg"', "nil", r"libjpeg error: Bogus marker length"),
    ("jpeg writer, too wide", 'showS bitmapToJpg bitmapCreate 65535 1 80', "nil",
     r"libjpeg error: Maximum supported image dimension is 65500 pixels"),
    # Silent: giflib, libvorbis, and what no reader takes (libjpeg's refusal
    # of data without its SOI marker is the reading chain's, not logged).
    ("gif cut short", 'show bitmapFromData load "cut.gif"', "nil", None),
    ("gif frames cut short", 'showF bitmapFromGif "cut.gif"', "nil", None),
    ("one byte", 'show bitmapFromData load "one.bin"', "nil", None),
    ("no picture", 'show bitmapFromData load "text.bin"', "nil", None),
    ("ogg noise", 'showO oggCreate load "noise.ogg"', "nil", None),
]
DATA_PRELUDE = """fun show b = Secholn if b == nil then "nil" else "image"; 0;;
fun showS s = Secholn if s == nil then "nil" else "bytes"; 0;;
fun showF p = Secholn if p == nil then "nil" else "frames"; 0;;
fun showO o = Secholn if o == nil then "nil" else "ogg"; 0;;
fun finish t = timerStop t; 0;;
"""

ALSA_PCM = """pcm.!plughw {
  @args [ CARD DEV SUBDEV ]
  @args.CARD { type string default "0" }
  @args.DEV { type integer default 0 }
  @args.SUBDEV { type integer default -1 }
  %s
}
"""
# (name, the plughw device, the program's statements, its output, the library
# line, whether it comes exactly once)
ALSA_CASES = [
    ("alsa plugin missing", "type nosuchtype", "Iecholn soundPlayStart 2 44100 16 2 8820",
     "nil", r"ALSA lib .*Cannot open shared library libasound_module_pcm_nosuchtype\.so", True),
    # The mixer thread's writes fail: its lines wait for the event loop.
    ("alsa mixer on a full disk", 'type file slave.pcm "null" format "raw" file "/dev/full"',
     "Iecholn soundAdd bufToS bufNew 17640 256 0 0; timerStart 500 #finish", "0",
     r"ALSA lib .*/dev/full write failed.*: No space left on device", False),
]

# (name, the mask set first in main, whether the system log goes to sys.log,
# whether level 2 is in the mask)
MASKS = [("LOG_USER", "LOG_USER", False, False), ("LOG_USER + 2", "LOG_USER + 2", True, True),
         ("all but 2", "-3", True, False), ("all", "-1", True, True)]


class Check:
    def __init__(self, a, tmp):
        self.a, self.tmp, self.failures = a, tmp, []

    def fail(self, what, why):
        self.failures.append("%s: %s" % (what, why))

    def run(self, args, env, what):
        try:
            r = subprocess.run(self.a.runner + [self.a.zlk] + args, cwd=self.tmp, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=120 * zlktest.SLOW, env=env)
        except subprocess.TimeoutExpired:
            self.fail(what, "timed out")
            return None
        r.out, r.err = r.stdout.decode("latin-1"), r.stderr.decode("latin-1")
        if r.returncode != 0 or "Sanitizer" in r.err or "runtime error" in r.err:
            self.fail(what, "status %d\n%s" % (r.returncode, r.err[-3000:]))
            return None
        return r

    def library_lines(self, text):
        return [l for l in text.split("\n") if LIBRARY_LINE.match(l)]

    def program(self, body, mask, sysfile, prelude):
        head = ('echosystemfile fileOpenW "sys.log";\n  ' if sysfile else "") + (
            "setlogmask %s;\n  " % mask if mask else "")
        source = prelude + "fun main =\n  " + head + body + ";\n  0;;\n"
        with open(os.path.join(self.tmp, "prog.zlk"), "w") as f:
            f.write(source)
        if os.path.exists(os.path.join(self.tmp, "sys.log")):
            os.unlink(os.path.join(self.tmp, "sys.log"))

    def sys_log(self):
        p = os.path.join(self.tmp, "sys.log")
        if not os.path.exists(p):
            return ""
        with open(p, "rb") as f:
            return f.read().decode("latin-1")

    def table(self, label, body, prelude, output, lines, env=None):
        """Runs body under every mask and as a program file. output: what it
        prints; lines: [(pattern, exactly once)] of the library lines it makes
        at level 2; nothing else of the libraries may appear."""
        for name, mask, sysfile, shown in MASKS:
            what = "%s, mask %s" % (label, name)
            self.program(body, mask, sysfile, prelude)
            r = self.run(["prog.zlk"], env, what)
            if not r:
                continue
            if r.out != "".join(l + "\n" for l in output):
                self.fail(what, "printed %r, expected %r" % (r.out[-1500:], output))
            on_stderr = self.library_lines(r.err)
            if on_stderr:
                self.fail(what, "library lines on standard error: %r" % on_stderr)
            logged = self.library_lines(self.sys_log())
            for pattern, once in lines:
                n = sum(1 for l in logged if re.match(pattern, l))
                if shown and (n != 1 if once else n < 1):
                    self.fail(what, "%d lines %r in the system log, expected %s: %r" % (
                        n, pattern, "one" if once else "some", logged))
                if not shown and n:
                    self.fail(what, "level 2 is masked, yet the system log has %r" % logged)
            stray = [l for l in logged if not any(re.match(p, l) for p, _ in lines)]
            if stray:
                self.fail(what, "library lines nobody expects: %r" % stray)
        # A program file runs with the mask at LOG_USER: standard error holds
        # the final prompt alone.
        what = "%s, program file" % label
        self.program(body, None, False, prelude)
        if self.run(["prog.zlk", "prog.zko"], env, what + " (compiling)"):
            r = self.run(["prog.zko"], env, what)
            if r and r.err != "done - press enter\n":
                self.fail(what, "standard error is %r" % r.err[-1500:])
            if r and r.out != "".join(l + "\n" for l in output):
                self.fail(what, "printed %r, expected %r" % (r.out[-1500:], output))


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    with tempfile.TemporaryDirectory() as tmp:
        c = Check(a, tmp)
        for name, data in data_files().items():
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
        body = ";\n  ".join('Secho "%s: "; %s' % (n, stmt) for n, stmt, _, _ in DATA_CASES)
        c.table("data", body, DATA_PRELUDE, ["%s: %s" % (n, out) for n, _, out, _ in DATA_CASES],
                [(line, True) for _, _, _, line in DATA_CASES if line])
        for name, pcm, stmt, out, line, once in ALSA_CASES:
            conf = os.path.join(tmp, "alsa.conf")
            with open(conf, "w") as f:
                f.write(ALSA_PCM % pcm)
            env = dict(os.environ, ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:" + conf)
            c.table(name, stmt, DATA_PRELUDE, [out], [(line, once)], env)
    if c.failures:
        print("\n".join(c.failures))
        return 1
    print("library messages: %d data cases, %d ALSA cases, 4 masks and a program file" % (
        len(DATA_CASES), len(ALSA_CASES)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
