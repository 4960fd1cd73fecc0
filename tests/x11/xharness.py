"""What the X11 tests share: a private Xvfb server, the evilwm window manager,
a zlk program whose standard output is read line by line as it comes, and the
X tools (xdotool, xprop, xwininfo, xwd) that act and look from outside.
A module, not a test; the tests run under Debian's /usr/bin/python3, which
has python3-xlib."""
import argparse, contextlib, os, pty, re, select, shlex, signal, subprocess, sys, tempfile, threading, time

# Under the collector's stress mode everything runs this many times slower.
SLOW = 20 if os.environ.get("ZLK_GCSTRESS", "") not in ("", "0") else 1
HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = os.path.join(HERE, "xhelper.py")
LSAN = "suppressions=" + os.path.join(HERE, "lsan.supp")
PYTHON = "/usr/bin/python3"


def arguments():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zlk", required=True)
    ap.add_argument("--runner", default="")
    a = ap.parse_args()
    a.zlk = os.path.abspath(a.zlk)
    a.runner = shlex.split(a.runner)
    return a


def wait_for(predicate, seconds, step=0.05):
    """Polls predicate until it gives something true or seconds have passed; gives its last answer."""
    end = time.time() + seconds * SLOW
    while True:
        got = predicate()
        if got or time.time() > end:
            return got
        time.sleep(step)


class Xserver:
    """Xvfb on a free display, 1024x768x24, no TCP; with evilwm when asked. The
    server does not reset when its last client leaves: a program connecting
    just then would find no server."""

    def __init__(self, wm=False, depth=24):
        r, w = os.pipe()
        screen = "1024x768x%d" % depth
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp",
                                      "-noreset"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([r], [], [], 30)
            chunk = os.read(r, 64) if ready else b""
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.wm = None
        if wm:
            self.start_wm()

    def start_wm(self):
        """evilwm, once it has taken the root window (tried again when it ends early)."""
        err = ""
        for _ in range(3):
            self.wm = subprocess.Popen(["evilwm", "-fn", "fixed"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if wait_for(lambda: self.wm.poll() is not None or
                        "window id" in self.tool("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 10) \
                    and self.wm.poll() is None:
                return
            if self.wm.poll() is None:
                self.wm.kill()
            err = self.wm.communicate()[1].decode("latin-1", "replace")
        raise RuntimeError("evilwm did not start: " + err)

    def tool(self, *cmd, check=False):
        r = subprocess.run(list(cmd), env=self.env, capture_output=True, text=True, timeout=60 * SLOW)
        if check and r.returncode:
            raise RuntimeError("%s failed: %s" % (cmd, r.stderr))
        return r.stdout

    def xdotool(self, *args):
        return self.tool("xdotool", *[str(x) for x in args], check=True)

    def helper(self, *args):
        r = subprocess.run([PYTHON, HELPER] + [str(x) for x in args], env=self.env, capture_output=True, text=True,
                           timeout=60 * SLOW)
        if r.returncode not in (0, 1):
            raise RuntimeError("helper %s failed: %s %s" % (args, r.stdout, r.stderr))
        return r.stdout

    def find(self, name, seconds=20):
        """The id of the one mapped window whose name is name; None when none came."""
        def look():
            ids = self.tool("xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(name)).split()
            return int(ids[0]) if ids else None
        return wait_for(look, seconds)

    def prop(self, window, *names):
        return self.tool("xprop", "-id", str(window), *names)

    def info(self, window):
        """xwininfo's fields, by their label."""
        fields = {}
        for line in self.tool("xwininfo", "-id", str(window)).split("\n"):
            if ":" in line:
                k, v = line.split(":", 1)
                fields[k.strip()] = v.strip()
        return fields

    def rgb(self, window):
        """The window's pixels as bytes red, green, blue, rows from the top (xwd through ImageMagick)."""
        xwd = subprocess.run(["xwd", "-id", str(window), "-silent", "-nobdrs"], env=self.env, capture_output=True,
                             timeout=60 * SLOW).stdout
        return subprocess.run(["/usr/bin/convert", "xwd:-", "rgb:-"], input=xwd, capture_output=True,
                              timeout=60 * SLOW).stdout

    def close(self):
        for p in (self.wm, self.proc):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Program:
    """A zlk program (source text) run on the server; its standard output
    (a terminal, so that lines come as they are written) gathered as it comes."""

    def __init__(self, a, server, source, env=None):
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "prog.zlk")
        with open(path, "w", encoding="latin-1") as f:
            f.write(source)
        master, slave = pty.openpty()
        self.master = master
        self.out = b""
        self.lock = threading.Lock()
        env = dict(env if env is not None else server.env)
        env["LSAN_OPTIONS"] = ":".join(o for o in (env.get("LSAN_OPTIONS"), LSAN) if o)
        self.proc = subprocess.Popen(a.runner + [a.zlk, path], cwd=self.dir.name, stdin=subprocess.DEVNULL,
                                     stdout=slave, stderr=subprocess.PIPE, env=env)
        os.close(slave)
        self.err = b""
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for t in self.readers:
            t.start()

    def _read(self):
        while True:
            try:
                b = os.read(self.master, 4096)
            except OSError:
                break
            if not b:
                break
            with self.lock:
                self.out += b

    def _read_err(self):
        for b in iter(lambda: self.proc.stderr.read1(4096), b""):
            with self.lock:
                self.err += b

    def lines(self):
        with self.lock:
            return self.out.decode("latin-1").replace("\r\n", "\n").split("\n")

    def stderr(self):
        with self.lock:
            return self.err.decode("latin-1")

    def wait_line(self, prefix, seconds=20, count=1):
        """The count-th output line that starts with prefix, once it is complete; None when it did not come."""
        def look():
            found = [l for l in self.lines()[:-1] if l.startswith(prefix)]
            return found[count - 1] if len(found) >= count else None
        return wait_for(look, seconds)

    def count(self, prefix):
        return len([l for l in self.lines()[:-1] if l.startswith(prefix)])

    def wait_exit(self, seconds=20):
        """The exit status once the program ended and all its output is read; None while it runs."""
        try:
            status = self.proc.wait(seconds * SLOW)
        except subprocess.TimeoutExpired:
            return None
        for t in self.readers:
            t.join(10)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.wait_exit(10) is None:
                self.proc.kill()
                self.proc.wait()
        try:
            os.close(self.master)
        except OSError:
            pass
        self.dir.cleanup()


@contextlib.contextmanager
def session(a, source, wm=False, depth=24):
    """A server and the program on it, both ended afterwards."""
    server = Xserver(wm=wm, depth=depth)
    prog = None
    try:
        prog = Program(a, server, source)
        yield server, prog
    finally:
        if prog:
            prog.stop()
        server.close()


def started(c, server, prog, *names, line="ready"):
    """The ids of the named windows (one id for one name) once they are shown
    and the program has printed line; None, a failed check, when they did not come."""
    ids = [server.find(n) for n in names]
    if not c.check("started", all(ids) and prog.wait_line(line), (ids, prog.stderr()[-2000:])):
        return None
    return ids[0] if len(ids) == 1 else ids


class Cases:
    """Named checks; a case that raises or finds a problem fails, the others go on."""

    def __init__(self):
        self.failed = []
        self.passed = 0

    def check(self, name, ok, detail=""):
        if ok:
            return True
        self.failed.append("%s: %s" % (name, detail))
        return False

    def run(self, name, fn, *args):
        before = len(self.failed)
        try:
            fn(self, *args)
        except Exception as e:   # a broken case must not hide the others
            import traceback
            self.failed.append("%s: %s\n%s" % (name, e, traceback.format_exc()))
        if len(self.failed) == before:
            self.passed += 1
            print("ok: %s" % name)
        else:
            print("FAIL: %s\n  %s" % (name, "\n  ".join(self.failed[before:])))
        sys.stdout.flush()

    def status(self):
        print("%d passed, %d failed" % (self.passed, len(self.failed)))
        return 1 if self.failed else 0


def expect_line(cases, name, prog, prefix, want, seconds=20):
    """The program printed the line want (found by its prefix)."""
    got = prog.wait_line(prefix, seconds)
    return cases.check(name, got == want, "expected %r, got %r; stderr tail %r" % (want, got, prog.stderr()[-600:]))
