#!/usr/bin/env python3
"""The file natives and the log files of the real zlk binary against what the
system itself says (os.scandir, os.stat): listings in directory order with
links and a dangling link, file times, failed writes to /dev/full, the mode
of directories made on the way, FIFOs, permissions (as nobody when the suite
runs as root), and output sent to and taken back from log files. save
replaces a file whole or not at all (a full file system, links, kept mode,
owner, ACL, extended attributes and inode flags, the cases it writes in
place); an owner's save is synced and survives a kill at any moment; other
programs' locks hold a save in place back 2 s at most, then it gives -1 with
the file as it was; saves in place of one file take turns, and so do appends,
so that a failed append leaves the file as it was but for what others
appended and never cuts another zlk's line; running out of descriptors never
sends a save in place; a FIFO without a reader fails at once; /dev/stdout takes
save's content as a stream, at its own offset, whatever it is; a working
directory that is gone gives relative paths nothing; save refuses what load
could not open. The file-size limit stands for a full disk, so that no case
needs root; test_files_root.py has the ones that do. Every write goes to
what the test made here (links as /dev has them, a /dev/full node as root)
or in a folder of its own on /dev/shm (tmpfs), removed at the end.
"""
import array, contextlib, fcntl, os, random, re, resource, shutil, signal, stat, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

NOBODY = 65534
# The user an owner's save runs as when the suite runs as root.
OWNER = 1001 if os.geteuid() == 0 else None
# Inode flags (chattr) through their ioctl.
FS_IOC_GETFLAGS, FS_IOC_SETFLAGS = 0x80086601, 0x40086602
FS_SYNC_FL, FS_APPEND_FL, FS_NODUMP_FL, FS_NOATIME_FL, FS_NOCOW_FL = 0x8, 0x20, 0x40, 0x80, 0x800000


def inode_flags(path, flags=None):
    """The file's inode flags; with flags, sets them first. None where the
    file system has none."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        if flags is not None:
            fcntl.ioctl(fd, FS_IOC_SETFLAGS, array.array("l", [flags]))
        got = array.array("l", [0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, got)
        return got[0] & 0xFFFFFFFF
    except OSError:
        return None
    finally:
        os.close(fd)


def strace(*args, out="/dev/null"):
    """strace with the calls given, its trace written to out; it prints
    nothing but what a test asks."""
    if not shutil.which("strace"):
        raise SystemExit("strace is needed (scripts/install-deps installs it)")
    return ["strace", "-f", "-qq", "-o", out] + list(args)


def as_user(user):
    """The command prefix that runs a program as user (none for None)."""
    return [] if user is None else ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]


def size_limit(limit, ignored):
    """In a child before exec: writes past limit bytes fail with EFBIG when
    SIGXFSZ is ignored, else the signal kills the process (without a core)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignored else signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def wrap31(n):
    """An integer as the VM holds it: 31 bits, signed."""
    n &= 0x7FFFFFFF
    return n - (1 << 31) if n & 0x40000000 else n


def items(line):
    """The elements of a list printed by listSecholn ("a::b::nil")."""
    parts = line.split("::")
    assert parts[-1] == "nil", line
    return parts[:-1]


class Runner:
    def __init__(self, a, tmp):
        self.a, self.tmp, self.failures = a, tmp, []

    def run(self, name, source, flags=(), user=None, umask=None, timeout=60, limit=None):
        """Runs the program; limit is a file-size limit in bytes, past which
        writes fail (SIGXFSZ ignored) as on a full disk."""
        path = os.path.join(self.tmp, name + ".zlk")
        with open(path, "w") as f:
            f.write(source)
        os.chmod(path, 0o644)
        cmd = self.command(path, flags, user)

        def child():
            if umask is not None:
                os.umask(umask)
            if limit is not None:
                size_limit(limit, ignored=True)
        try:
            r = subprocess.run(cmd, cwd=self.tmp, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=timeout * zlktest.SLOW, preexec_fn=child)
        except subprocess.TimeoutExpired:
            self.fail(name, "timed out")
            return None
        err = r.stderr.decode("latin-1")
        if r.returncode != 0 or "AddressSanitizer" in err or "runtime error" in err:
            self.fail(name, "status %d\n%s" % (r.returncode, err[-3000:]))
            return None
        r.out = r.stdout.decode("latin-1").split("\n")
        r.err = err
        return r

    def command(self, path, flags=(), user=None):
        """The command line running the program file path, as user when given."""
        if user is None:
            return self.a.runner + [self.a.zlk] + list(flags) + [path]
        return as_user(user) + self.a.runner + [self.reachable_zlk()] + list(flags) + [path]

    def reachable_zlk(self):
        """A copy of zlk that another user can open: the build may sit in a
        directory only its owner can enter (a checkout in mktemp -d), which
        qemu-user, opening the program itself, cannot pass as that user."""
        copy = os.path.join(self.tmp, "zlk-copy")
        if not os.path.exists(copy):
            shutil.copy(self.a.zlk, copy)
            os.chmod(copy, 0o755)
        return copy

    def outcome(self, passed):
        """The script's exit status, with the failures or the line passed."""
        print("\n".join(self.failures) if self.failures else passed)
        return 1 if self.failures else 0

    def fail(self, name, why):
        self.failures.append("%s: %s" % (name, why))

    def expect(self, name, got, want):
        if got != want:
            self.fail(name, "expected %.300r, got %.300r" % (want, got))

    def read(self, name):
        with open(os.path.join(self.tmp, name), "rb") as f:
            return f.read()


def listings(t):
    tree = os.path.join(t.tmp, "tree")
    os.mkdir(tree)
    for name in ("f1", "f2", ".hidden"):
        open(os.path.join(tree, name), "w").close()
    for name in ("s1", "s2"):
        os.mkdir(os.path.join(tree, name))
    os.symlink("s1", os.path.join(tree, "ld"))          # a link to a directory
    os.symlink("missing", os.path.join(tree, "dl"))     # a dangling link
    os.symlink("f1", os.path.join(tree, "lf"))
    os.mkfifo(os.path.join(tree, "fifo"))
    r = t.run("listings", """fun main =
  listSecholn listoffiles "tree/"; listSecholn listofsubdir "tree/";
  listSecholn listoffiles "./tree/"; listSecholn listofsubdir "tree/s1/"; 0;;
""")
    if not r:
        return
    entries = list(os.scandir(tree))
    files = ["tree/" + e.name for e in entries if not e.is_dir()]
    dirs = ["tree/" + e.name + "/" for e in entries if e.is_dir()]
    t.expect("listoffiles", items(r.out[0]), files)
    t.expect("listofsubdir", items(r.out[1]), dirs)
    t.expect("listoffiles as given", items(r.out[2]), ["./" + f for f in files])
    t.expect("empty directory", r.out[3], "nil")
    if "tree/dl" not in files or "tree/ld/" not in dirs:
        t.fail("listings", "the links must be listed: %r %r" % (files, dirs))


def times(t):
    for name in ("t1", "t2"):
        open(os.path.join(t.tmp, name), "w").close()
    os.utime(os.path.join(t.tmp, "t1"), ns=(1234 * 10**9, 1700000000 * 10**9 + 777))
    r = t.run("times", """fun main =
  Iecholn fileinfo_timewrite "t1"; Iecholn fileinfo_timewrite "times.zlk";
  Secholn fileset_timewrite "t2" 1500000000; 0;;
""")
    if not r:
        return
    t.expect("mtime", int(r.out[0]), wrap31(1700000000))
    t.expect("mtime of a new file", int(r.out[1]), wrap31(int(os.stat(os.path.join(t.tmp, "times.zlk")).st_mtime)))
    t.expect("fileset_timewrite result", r.out[2], "t2")
    st = os.stat(os.path.join(t.tmp, "t2"))
    t.expect("times set", (st.st_atime_ns, st.st_mtime_ns), (1500000000 * 10**9, 1500000000 * 10**9))


def full_device(t):
    # /dev/full refuses every write; root writes a node of it made here, so
    # that nothing of the machine's could be replaced.
    full = "/dev/full"
    if os.geteuid() == 0:
        full = os.path.join(t.tmp, "full")
        os.mknod(full, stat.S_IFCHR | 0o666, os.makedev(1, 7))
    r = t.run("devfull", """fun main =
  Iecholn save "x" "%s"; Iecholn append "x" "%s";
  let fileOpenW "%s" -> f in (Iecholn fileWrite f "x"; fileClose f); 0;;
""" % (full, full, full))
    if r:
        t.expect("/dev/full", r.out[:3], ["-1", "-1", "-1"])


def made_directories(t):
    r = t.run("mkdirs", """fun main = Iecholn save "abc" "new/deep/x.txt"; 0;;
""", umask=0o027)
    if not r:
        return
    t.expect("save into a missing directory", r.out[0], "0")
    for d in ("new", "new/deep"):
        t.expect("mode of " + d, stat.S_IMODE(os.stat(os.path.join(t.tmp, d)).st_mode), 0o750)
    mode = stat.S_IMODE(os.stat(os.path.join(t.tmp, "new/deep/x.txt")).st_mode)
    t.expect("content and mode", (t.read("new/deep/x.txt"), mode), (b"abc", 0o640))


def fifo(t):
    path = os.path.join(t.tmp, "pipe")
    os.mkfifo(path)
    payload = b"through\x00a\xffpipe"

    def writer():
        try:
            with open(path, "wb") as f:
                f.write(payload)
        except OSError:
            pass
    w = threading.Thread(target=writer, daemon=True)
    w.start()
    # filesize must not open the FIFO: if it did, the writer would go to it
    # and load would wait for ever.
    r = t.run("fifo", """fun main = Iecholn filesize "pipe"; Secholn bintoh load "pipe"; 0;;
""", timeout=30)
    if not r:
        try:   # release the writer
            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        except OSError:
            pass
        return
    t.expect("filesize of a FIFO", r.out[0], "nil")
    t.expect("load of a FIFO", r.out[1], payload.hex())

    # Without a reader, writing would wait for ever for one (anyone may
    # plant a FIFO in a shared directory): -1 at once.
    os.mkfifo(os.path.join(t.tmp, "lonely"))
    r = t.run("fifo-alone", """fun main = Iecholn save "x" "lonely"; Iecholn append "x" "lonely"; 0;;
""", timeout=30)
    if r:
        t.expect("a FIFO without a reader", r.out[:2], ["-1", "-1"])


def permissions(t):
    user = None
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            t.fail("permissions", "setpriv is needed to run as nobody")
            return
        user = NOBODY
        os.chmod(t.tmp, 0o755)
    ro = os.path.join(t.tmp, "ro")
    os.mkdir(ro)
    os.chmod(ro, 0o555)
    secret = os.path.join(t.tmp, "secret.txt")
    with open(secret, "w") as f:
        f.write("s")
    os.chmod(secret, 0o000 if user is None else 0o600)
    r = t.run("perm", """fun main =
  Iecholn save "x" "ro/f.txt"; Iecholn append "x" "ro/f.txt"; Iecholn save "x" "ro/sub/f.txt";
  Iecholn fileOpenW "ro/f.txt"; Iecholn fileOpenA "ro/f.txt";
  Iecholn load "secret.txt"; Iecholn filesize "secret.txt"; Iecholn fileOpenR "secret.txt";
  Iecholn filesign "secret.txt"; 0;;
""", user=user)
    os.chmod(ro, 0o755)
    if r:
        t.expect("permissions", r.out[:9], ["-1", "-1", "-1", "nil", "nil", "nil", "nil", "nil", "nil"])
        t.expect("nothing made", sorted(os.listdir(ro)), [])


def leftovers(directory, expected):
    """The names in directory beyond the expected ones (a temporary file left
    behind by save)."""
    return sorted(set(os.listdir(directory)) - set(expected))


def put(path, data=b"old content", mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    return path


def beyond_the_size_limit(t):
    # Writes past 64 KiB fail as on a full disk: whatever the way save takes
    # (a new file beside the old, in place for hard links, a new name), a
    # failure changes nothing and leaves nothing; append is cut back.
    d = os.path.join(t.tmp, "limit")
    os.mkdir(d)
    put(os.path.join(d, "old.txt"))
    for a, b, size in (("h1", "h2", 1000), ("g1", "g2", 1000), ("k1", "k2", 100000)):
        os.link(put(os.path.join(d, a), b"o" * size), os.path.join(d, b))
    # k1 is already past the limit: overwriting its head past the limit
    # fails too, though the file does not grow.
    r = t.run("limit", """fun main =
  let bufToS bufNew 100000 -> s in (
    Iecholn save s "limit/old.txt"; Iecholn append s "limit/old.txt"; Iecholn save s "limit/h1";
    Iecholn save s "limit/new.txt");
  Iecholn save bufToS bufNew 30000 "limit/g1"; Iecholn save bufToS bufNew 70000 "limit/k1"; 0;;
""", limit=65536)
    if not r:
        return
    t.expect("results", r.out[:6], ["-1", "-1", "-1", "-1", "0", "-1"])
    t.expect("old content kept", t.read("limit/old.txt"), b"old content")
    t.expect("hard links kept", (t.read("limit/h1"), t.read("limit/h2")), (b"o" * 1000,) * 2)
    t.expect("a save that fits, in place", (t.read("limit/g1"), t.read("limit/g2")), (b"\0" * 30000,) * 2)
    t.expect("a file past the limit kept", t.read("limit/k1"), b"o" * 100000)
    t.expect("nothing left", leftovers(d, ["old.txt", "h1", "h2", "g1", "g2", "k1", "k2"]), [])


def killed_save(t):
    # The process is killed as it writes the content: the old file is whole
    # and no temporary file or partial new file is left. (Written in place,
    # a file is left part written.) A program file runs, so that its first
    # write is the content.
    d = os.path.join(t.tmp, "killed")
    os.mkdir(d)
    put(os.path.join(d, "old.txt"))
    source, program = os.path.join(t.tmp, "killed.zlk"), os.path.join(t.tmp, "killed.zko")
    with open(source, "w") as f:
        f.write("fun main args = Iecholn save bufToS bufNew 100000 hd args; 0;;\n")
    subprocess.run(t.a.runner + [t.a.zlk, source, program], cwd=t.tmp, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60 * zlktest.SLOW, check=True)
    for target in ("old.txt", "new.txt"):
        cmd = strace("-e", "trace=write", "-e", "inject=write:signal=KILL:when=1")
        r = subprocess.run(cmd + t.a.runner + [t.a.zlk, program, "killed/" + target], cwd=t.tmp,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60 * zlktest.SLOW)
        t.expect("killed while saving " + target, (r.returncode != 0, r.stdout), (True, b""))
    t.expect("old content kept", t.read("killed/old.txt"), b"old content")
    t.expect("nothing left", leftovers(d, ["old.txt"]), [])

    # Killed between giving the new file its temporary name and renaming it
    # over the old one: the next save of the file removes what was left.
    cmd = strace("-e", "trace=renameat,renameat2", "-e", "inject=renameat,renameat2:signal=KILL")
    r = subprocess.run(cmd + t.a.runner + [t.a.zlk, program, "killed/old.txt"], cwd=t.tmp, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60 * zlktest.SLOW)
    left = leftovers(d, ["old.txt"])
    t.expect("killed before the rename", (r.stdout, t.read("killed/old.txt"), len(left)), (b"", b"old content", 1))
    r = t.run("after-kill", 'fun main = Iecholn save "newer" "killed/old.txt"; 0;;\n')
    if r:
        t.expect("the next save clears it", (r.out[0], t.read("killed/old.txt"), leftovers(d, ["old.txt"])),
                 ("0", b"newer", []))


def traced_calls(path):
    """The calls of a trace written by strace -y: (name, descriptor, its path,
    the rest of the arguments, result) each; descriptor and path None for a
    call whose first argument is none."""
    calls = []
    with open(path) as f:
        for line in f:
            m = re.match(r"(?:\d+ +)?(\w+)\((.*)\) += (-?\d+)", line)
            if not m:
                continue
            fd = re.match(r"(\d+)<([^>]*)>(?:\(deleted\))?(.*)", m.group(2))
            calls.append((m.group(1),) + (fd.groups() if fd else (None, None, m.group(2))) + (int(m.group(3)),))
    return calls


def owners_save(t):
    # The owner's save over its own file (user 1001 when the suite runs as
    # root) goes through a new file: the content written there, synced, the
    # new file renamed over the old, the directory synced; never a byte
    # written over the old file. So a kill at any moment of a loop of saves
    # of two contents leaves one or the other, whole.
    d = os.path.join(t.tmp, "owner")
    os.mkdir(d)
    os.chmod(t.tmp, 0o755)
    path = put(os.path.join(d, "f"), b"old")
    if OWNER is not None:
        for p in (d, path):
            os.chown(p, OWNER, OWNER)
    source = os.path.join(t.tmp, "owner.zlk")
    with open(source, "w") as f:
        f.write('fun main = Iecholn save "whole and synced" "owner/f"; 0;;\n')
    os.chmod(source, 0o644)
    trace = os.path.join(t.tmp, "owner.trace")
    r = subprocess.run(strace("-y", "-e", "trace=write,pwrite64,fsync,fdatasync,rename,renameat,renameat2", out=trace) +
                       t.command(source, user=OWNER), cwd=t.tmp, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60 * zlktest.SLOW)
    real, written, steps = os.path.realpath(path), None, []
    for name, fd, at, rest, result in traced_calls(trace):
        if name.startswith(("write", "pwrite")) and at == real:
            steps.append("write to the old file")
        elif name == "write" and rest.startswith(', "whole'):
            written = (fd, at)
            steps.append("write")
        elif name in ("fsync", "fdatasync") and (fd, at) == written:
            steps.append("sync")
        elif name.startswith("rename") and rest.endswith(' "f"') and result == 0:
            steps.append("rename")
        elif name in ("fsync", "fdatasync") and at == os.path.dirname(real):
            steps.append("directory synced")
    t.expect("an owner's save, traced", (r.stdout, t.read("owner/f"), steps),
             (b"0\n", b"whole and synced", ["write", "sync", "rename", "directory synced"]))

    contents = [b"a" * 20000000, b"b" * 16000000]
    for i, c in enumerate(contents):
        put(os.path.join(d, "%d.bin" % i), c, mode=0o644)
    with open(source, "w") as f:
        f.write("""fun main = let load "owner/0.bin" -> a in let load "owner/1.bin" -> b in
  while 1 do (save b "owner/f"; save a "owner/f"); 0;;
""")
    rng = random.Random(54)
    for kill in range(zlktest.rounds(t.a, 10, 3)):
        put(path, contents[0])   # the owner's still
        p = subprocess.Popen(t.command(source, user=OWNER), cwd=t.tmp, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Killed within a save's time of the second save's end.
        seen, ends = os.stat(path), []
        deadline = time.time() + 60 * zlktest.SLOW
        while len(ends) < 2 and time.time() < deadline and p.poll() is None:
            now = os.stat(path)
            if (now.st_ino, now.st_mtime_ns, now.st_size) != (seen.st_ino, seen.st_mtime_ns, seen.st_size):
                seen = now
                ends.append(time.time())
        if len(ends) == 2:
            time.sleep(rng.uniform(0, ends[1] - ends[0]))
        p.kill()
        p.wait()
        got = t.read("owner/f")
        if len(ends) < 2 or got not in contents:
            t.fail("owner's save killed", "kill %d after %d saves: %d bytes, %s" % (
                kill, len(ends), len(got), "whole" if got in contents else "mixed"))
            break
    t.expect("nothing left", leftovers(d, ["f", "0.bin", "1.bin"]), [])


# Another program holding locks on files (lockf's read lock, flock's shared
# one, flockex: flock's exclusive one, which a descriptor open for reading
# can take too) until its standard input closes.
HOLDER = """import fcntl, os, sys
for path in sys.argv[2:]:
    fd = os.open(path, os.O_RDONLY)
    for kind in sys.argv[1].split(","):
        if kind == "lockf":
            fcntl.lockf(fd, fcntl.LOCK_SH)
        else:
            fcntl.flock(fd, fcntl.LOCK_EX if kind == "flockex" else fcntl.LOCK_SH)
print("held", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def locked_by_another(kinds, *paths):
    """Locks of kinds held on paths by another program (user 1001 when the
    suite runs as root) while the block runs; the block is given a function
    that lets them go sooner (they are gone when it returns)."""
    p = subprocess.Popen(as_user(OWNER) + [sys.executable, "-c", HOLDER, ",".join(kinds)] + list(paths),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def let_go():
        p.stdin.close()
        p.wait(60)
    try:
        if p.stdout.readline() != b"held\n":
            raise SystemExit("the lock holder could not lock %s" % (paths,))
        yield let_go
    finally:
        let_go()
        p.stdout.close()


# What strace traces to see a save wait: its tries of a lock that another holds.
LOCK_TRIES = ["-e", "trace=fcntl,fcntl64,flock"]


def waits(trace):
    """Whether the program traced to trace (LOCK_TRIES) has found a lock held
    by another: a save that waits for it. (Not its sleeps: qemu's own
    threads sleep too.)"""
    try:
        with open(trace) as f:
            return any(("F_OFD_SETLK" in line or "flock(" in line) and
                       ("= -1 EAGAIN" in line or "= -1 EACCES" in line) for line in f)
    except OSError:
        return False


def let_go_on_wait(let_go, traces, ended):
    """A thread that calls let_go once every program traced to traces is seen
    waiting (or once ended() says they are over); join it. Its seen says
    whether it let go on the wait."""
    def run():
        thread.seen = zlktest.wait_for(lambda: all(waits(x) for x in traces) or ended(), 60 * zlktest.SLOW, 0.01) \
            and all(waits(x) for x in traces)
        let_go()
    thread = threading.Thread(target=run, daemon=True)
    thread.seen = False
    thread.start()
    return thread


def foreign_locks(t):
    # A reader's lock of another program (another user's, when root) is
    # advisory: a save that replaces the file takes no lock and does not
    # wait for it. A save in place (a hard-linked file) and an append cannot
    # keep out of the reader's way, so they wait for any such lock, lockf's
    # over the content or flock's, shared or exclusive (a reader may take
    # that one too), 2 s at most: one let go once the program is seen
    # waiting (a try of a lock that is held, traced) is waited for, then the file is
    # written; one held until the program ends makes them give -1 after the
    # bound and leaves the file as it was. The cases run at once; each
    # program times its write.
    d = os.path.join(t.tmp, "locks")
    os.mkdir(d)
    os.chmod(t.tmp, 0o755)
    bound = 2000
    cases = [  # file, how it is written, the other program's locks, let go when it waits, result
        ("lockf", "replaced", ["lockf"], False, "0"), ("flock", "replaced", ["flock"], False, "0"),
        ("lockf-linked", "in place", ["lockf"], False, "-1"), ("flock-linked", "in place", ["flock"], False, "-1"),
        ("both-linked", "in place", ["lockf", "flock"], False, "-1"),
        ("flockex-linked", "in place", ["flockex"], False, "-1"),
        ("lockf-let-go", "in place", ["lockf"], True, "0"), ("flock-let-go", "in place", ["flock"], True, "0"),
        ("both-let-go", "in place", ["lockf", "flock"], True, "0"),
        ("flockex-let-go", "in place", ["flockex"], True, "0"),
        ("both-appended", "appended", ["lockf", "flock"], False, "-1"),
        ("flockex-appended", "appended", ["flockex"], True, "0")]

    def one(case):
        name, how, kinds, let_go_on, result = case
        path = put(os.path.join(d, name), mode=0o644)
        if how == "in place":
            os.link(path, path + ".link")
        native, written = ("append", b"old content+") if how == "appended" else ("save", b"+")
        source = os.path.join(t.tmp, "lock-%s.zlk" % name)
        with open(source, "w") as f:
            f.write('fun main = let time_ms -> t0 in (Iecholn %s "+" "locks/%s"; Iecholn time_ms - t0); 0;;\n'
                    % (native, name))
        trace = os.path.join(t.tmp, "lock-%s.trace" % name)
        with locked_by_another(kinds, path) as let_go:
            p = subprocess.Popen(strace(*LOCK_TRIES, out=trace) + t.command(source),
                                 cwd=t.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            releaser = let_go_on_wait(let_go, [trace], lambda: p.poll() is not None) if let_go_on else None
            try:
                out = p.communicate(timeout=60 * zlktest.SLOW)[0].decode().split("\n")
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                t.fail("lock-" + name, "timed out")
                return
        if releaser:
            releaser.join()
        # Replaced: never waited. Held: the bound waited out, and not the
        # minute another save's turn is waited for. Let go: the program
        # waited while it was held.
        ms = int(out[1])   # a difference of the clock, which wraps, in the VM's wrapping arithmetic
        waited = releaser.seen if releaser else not waits(trace) if how == "replaced" else bound <= ms < 60000
        t.expect("%s beside another's lock: %s" % (how, name), (out[0], t.read(path), waited),
                 (result, written if result == "0" else b"old content", True))
    threads = [threading.Thread(target=one, args=(case,)) for case in cases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def holds_turn(trace):
    """Whether the program traced to trace (trace=flock among its calls) has
    taken the last lock of a save's turn."""
    try:
        with open(trace) as f:
            return any("flock(" in line and "LOCK_EX|LOCK_NB" in line and line.rstrip().endswith("= 0")
                       for line in f)
    except OSError:
        return False


def held_at_cut(trace):
    """Whether the program traced to trace (trace=ftruncate among its calls,
    delayed on entry) has come to its first ftruncate."""
    try:
        with open(trace) as f:
            return any("ftruncate(" in line for line in f)
    except OSError:
        return False


def let_go_of_tracer(p):
    """Kills the tracer of p, a program run under strace -D, which lets p go
    on untraced (out of a delay too)."""
    if p.poll() is not None:   # ended: its pid may be another's
        return
    try:
        with open("/proc/%d/status" % p.pid) as f:
            tracer = next((int(line.split()[1]) for line in f if line.startswith("TracerPid:")), 0)
    except OSError:
        return
    if tracer > 0:
        os.kill(tracer, signal.SIGKILL)


def saves_in_place_take_turns(t):
    # Two saves in place of one hard-linked file, of a shorter and a longer
    # content, on a file that another program holds a read lock on (of one
    # kind, of both) until the first save is seen waiting (its tries of a held
    # lock, traced), and on one it does not: they write one after the other,
    # so each file ends with one content whole, never a mix, and both give 0.
    # The shorter one starts first and is held back before it cuts the file
    # to its length (strace's delay at its first ftruncate) until the longer
    # one, started once the shorter one holds its turn, is seen waiting for it
    # (or has ended): were they not kept apart, the longer one would write
    # between the shorter one's write and its cut. The hold ends when the
    # shorter one's tracer is killed, which lets it go on (strace -D keeps zlk
    # the test's own child). Each save loads its content, then waits for its
    # name "go-" to appear.
    d = os.path.join(t.tmp, "turns")
    os.mkdir(d)
    os.chmod(t.tmp, 0o755)
    contents = [b"b" * 2000000, b"a" * 4000000]
    for i, c in enumerate(contents):
        put(os.path.join(d, "%d.bin" % i), c)
    files = [("locked", ["lockf"]), ("both", ["lockf", "flock"]), ("free", [])]
    for name, _ in files:
        os.link(put(os.path.join(d, name)), os.path.join(d, name + ".link"))
    for turn in range(zlktest.rounds(t.a, 3, 1)):
        runs, ready, traces = {}, [], {}
        for name, _ in files:
            put(os.path.join(d, name), b"c" * 3000000)
        with locked_by_another(["lockf"], os.path.join(d, "locked")) as let_go_locked, \
                locked_by_another(["lockf", "flock"], os.path.join(d, "both")) as let_go_both:
            for name, _ in files:
                for i in range(len(contents)):
                    source = os.path.join(t.tmp, "turns-%s-%d.zlk" % (name, i))
                    ready.append(os.path.join(d, "ready-%s-%d-%d" % (name, i, turn)))
                    trace = os.path.join(t.tmp, "turns-%s-%d-%d.trace" % (name, i, turn))
                    traces.setdefault(name, []).append(trace)
                    with open(source, "w") as out:
                        out.write("""fun main = let load "turns/%d.bin" -> c in (save "" "turns/%s";
  while (filesize "turns/go-%s-%d-%d") == nil do 0; Iecholn save c "turns/%s"); 0;;
""" % (i, os.path.basename(ready[-1]), name, i, turn, name))
                    # A bound only: the hold ends once the longer one is seen waiting (second_on_turn).
                    cut_late = ["-D", "-e", "inject=ftruncate:delay_enter=%d" % (60 * zlktest.SLOW * 10 ** 6)]
                    cmd = strace("-e", "trace=ftruncate,fcntl,fcntl64,flock", *(cut_late if i == 0 else []),
                                 out=trace)
                    runs.setdefault(name, []).append(
                        subprocess.Popen(cmd + t.command(source), cwd=t.tmp, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
            zlktest.wait_for(lambda: all(os.path.exists(r) for r in ready), 60 * zlktest.SLOW, 0.01)

            def second_on_turn(name):
                """Starts the second save of name once the first holds its turn (or is held at its cut,
                or has ended), and lets the first cut its file once it is held there and the second is
                seen waiting (or either has ended)."""
                (first, second), (trace, second_trace) = runs[name], traces[name]
                zlktest.wait_for(lambda: holds_turn(trace) or held_at_cut(trace) or first.poll() is not None,
                                 60 * zlktest.SLOW, 0.01)
                put(os.path.join(d, "go-%s-1-%d" % (name, turn)), b"")
                zlktest.wait_for(lambda: first.poll() is not None or (
                    held_at_cut(trace) and (waits(second_trace) or second.poll() is not None)), 60 * zlktest.SLOW, 0.01)
                let_go_of_tracer(first)
            starters = [threading.Thread(target=second_on_turn, args=(name,), daemon=True) for name, _ in files]
            for name, _ in files:
                put(os.path.join(d, "go-%s-0-%d" % (name, turn)), b"")
            for starter in starters:
                starter.start()

            def ended(name):   # a save of the file is over
                return lambda: any(p.poll() is not None for p in runs[name])
            releasers = [let_go_on_wait(let_go_locked, traces["locked"][:1], ended("locked")),
                         let_go_on_wait(let_go_both, traces["both"][:1], ended("both"))]
            try:
                results = [p.communicate(timeout=60 * zlktest.SLOW)[0] for name, _ in files for p in runs[name]]
            except subprocess.TimeoutExpired:
                for name, _ in files:
                    for p in runs[name]:
                        p.kill()
                        p.wait()
                t.fail("saves in place at once", "a save did not end")
                return
            for r in releasers + starters:
                r.join()
        mixed = [name for name, _ in files if t.read("turns/" + name) not in contents]
        overlapped = [waits(traces[name][1]) for name, _ in files]
        t.expect("saves in place at once, round %d" % turn,
                 (results, mixed, [r.seen for r in releasers], overlapped),
                 ([b"0\n"] * 6, [], [True, True], [True] * 3))
        if mixed:
            break


def descriptors_run_out(t):
    # A save of a lone file under a limit on open descriptors (ulimit -n N)
    # that runs out at each step in turn: running out is no reason to write
    # in place, so the save either replaces the file (a new inode with the
    # new content) or gives -1 with the file as it was, and leaves nothing
    # beside it. N grows from what zlk needs to start (an N it cannot start
    # with is passed over) until the save replaces the file: the first N it
    # runs with must give -1, so that the save's first step was tried.
    d = os.path.join(t.tmp, "nofile")
    os.mkdir(d)
    path = os.path.join(d, "f")
    source = os.path.join(t.tmp, "nofile.zlk")
    with open(source, "w") as f:
        f.write('fun main = Iecholn save "new content" "nofile/f"; 0;;\n')
    seen = []
    for n in range(3, 64):
        before = os.stat(put(path)).st_ino

        def limit(n=n):
            resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
        r = subprocess.run(t.command(source), cwd=t.tmp, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60 * zlktest.SLOW, preexec_fn=limit)
        if r.returncode != 0 or not r.stdout:
            if seen:
                t.fail("descriptors run out", "zlk did not run with %d descriptors: %r" % (n, r.stderr[-500:]))
                return
            continue
        got = (r.stdout, "same inode" if os.stat(path).st_ino == before else "new inode", t.read("nofile/f"),
               leftovers(d, ["f"]))
        seen.append((n, got[0]))
        if got not in ((b"-1\n", "same inode", b"old content", []), (b"0\n", "new inode", b"new content", [])):
            t.fail("descriptors run out", "with %d descriptors: %r" % (n, got))
        if got[1] == "new inode":
            break
    if not seen or seen[0][1] != b"-1\n" or seen[-1][1] != b"0\n":
        t.fail("descriptors run out", "from the first limit zlk runs with to the first that replaces: %r" % seen)


def append_beside_another(t):
    # An append within the file-size limit when it looks (SIGXFSZ left as a
    # shell leaves it), which another process's line then pushes past it
    # before it writes: zlk is not killed, its append gives -1, and it cuts
    # off only its own bytes, after the other's line, which stays whole.
    # zlk is held once it has reserved the room (fallocate), which the file's
    # blocks show.
    d = os.path.join(t.tmp, "appendrace")
    os.mkdir(d)
    log = put(os.path.join(d, "log"), b"old\n")
    source = os.path.join(t.tmp, "appendrace.zlk")
    with open(source, "w") as f:
        f.write('fun main = Iecholn append bufToS bufNew 60000 "appendrace/log"; 0;;\n')
    cmd = strace("-e", "trace=fallocate", "-e", "inject=fallocate:delay_exit=1000000") + t.command(source)
    p = subprocess.Popen(cmd, cwd=t.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         preexec_fn=lambda: size_limit(65536, ignored=False))
    zlktest.wait_for(lambda: p.poll() is not None or os.stat(log).st_blocks * 512 >= 60000, 60 * zlktest.SLOW, 0.01)
    line = b"L" * 9999 + b"\n"
    with open(log, "ab") as f:
        f.write(line)
    out, _ = p.communicate(timeout=60 * zlktest.SLOW)
    # Its output, which comes out as it ends, says that it was not killed.
    # (Its status would not: LeakSanitizer fails under strace.)
    t.expect("append cut back after another's line", (out, t.read("appendrace/log") == b"old\n" + line),
             (b"-1\n", True))


def appenders_keep_each_others_lines(t):
    # Two zlk processes append 2000 lines each, one append a line, to one
    # file on tmpfs; one of them runs under a file-size limit (SIGXFSZ
    # ignored, 14 KiB) that its own lines pass and the other's alone do not,
    # so that its appends start to fail part way, whatever the order, and a
    # failure part way cuts off its own bytes. Appends take turns,
    # so that cut never takes a line of the other's: every line either was
    # told 0 for is in the file whole, once, and nothing else is. Each prints
    # a digit per append, 0 for 0 and 1 for -1. 300 runs: a cut that comes
    # between the other's append and its own shows in about one in ten.
    if not os.path.isdir("/dev/shm"):
        print("appenders case skipped: no /dev/shm here")
        return
    source, program = os.path.join(t.tmp, "appenders.zlk"), os.path.join(t.tmp, "appenders.zko")
    with open(source, "w") as f:
        f.write("""fun main args = let hd args -> who in let hd tl args -> pad in
  for i = 0; i < 2000 do
    Secho if (append strcatlist who :: (itoa i) :: pad :: "\\n" :: nil "log") == 0 then "0" else "1";
  0;;
""")
    subprocess.run(t.a.runner + [t.a.zlk, source, program], cwd=t.tmp, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60 * zlktest.SLOW, check=True)
    shm = tempfile.mkdtemp(prefix="zlk-appenders-", dir="/dev/shm")
    try:
        log = os.path.join(shm, "log")
        # The unlimited one's lines take 12890 bytes, the limited one's 24890.
        lines = (("U", ".", None), ("L", ".......", lambda: size_limit(14336, ignored=True)))
        runs = zlktest.rounds(t.a, 300, 20)
        lossy = []
        for run in range(runs):
            if os.path.exists(log):
                os.unlink(log)
            appenders = [subprocess.Popen(t.a.runner + [t.a.zlk, program, who, pad], cwd=shm, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=limit)
                         for who, pad, limit in lines]
            told = [p.communicate(timeout=60 * zlktest.SLOW)[0].decode("latin-1") for p in appenders]
            if any(len(digits) != 2000 or set(digits) - set("01") for digits in told):
                t.fail("appenders", "run %d: the appenders said %r" % (run, [digits[:100] for digits in told]))
                return
            if "0" not in told[1] or "1" not in told[1]:
                t.fail("appenders", "run %d: the limited appender's appends must start to fail part way" % run)
                return
            acknowledged = sorted("%s%d%s\n" % (who, i, pad) for (who, pad, _), digits in zip(lines, told)
                                  for i, digit in enumerate(digits) if digit == "0")
            with open(log) as f:
                kept = sorted(f.read().splitlines(keepends=True))
            if kept != acknowledged:
                lossy.append("run %d: lines lost %s, lines not told 0 %s" % (
                    run, sorted(set(acknowledged) - set(kept))[:5], sorted(set(kept) - set(acknowledged))[:5]))
        if lossy:
            t.fail("appenders", "%d of %d runs: %s" % (len(lossy), runs, lossy[0]))
    finally:
        shutil.rmtree(shm)


def appenders_beside_a_saver(t):
    # Two zlk processes append 1000 lines each to a file that a third
    # replaces with a save in a loop until both are done: an append that
    # meets the file being replaced goes round to the new one, so every append
    # gives 0. Every line an appender was told 0 for is in the file, or was
    # removed by a later save: the lines of each appender that are left come
    # one after the other, up to the last, which it appends once the saver has
    # stopped.
    d = os.path.join(t.tmp, "rotating")
    os.mkdir(d)
    appender, saver = os.path.join(t.tmp, "rotating-append.zlk"), os.path.join(t.tmp, "rotating-save.zlk")
    with open(appender, "w") as f:
        f.write("""fun main args = let hd args -> me in let 0 -> bad in
  (for i = 0; i < 1000 do
     if (append strcatlist me :: " " :: (itoa i) :: "\\n" :: nil "rotating/log") != 0 then set bad = bad + 1;
   save "" strcat "rotating/done-" me;
   while (filesize "rotating/stopped") == nil do 0;
   if (append strcat me " end\\n" "rotating/log") != 0 then set bad = bad + 1;
   Iecholn bad);
  0;;
""")
    with open(saver, "w") as f:
        f.write("""fun main = let 0 -> n in
  (while (filesize "rotating/done-a") == nil || (filesize "rotating/done-b") == nil do
     (if (save "saved\\n" "rotating/log") == 0 then set n = n + 1);
   save "" "rotating/stopped";
   Iecholn n);
  0;;
""")
    runs = [subprocess.Popen(t.command(saver), cwd=t.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)]
    runs += [subprocess.Popen(t.command(appender) + [who], cwd=t.tmp, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for who in "ab"]
    try:
        told = [p.communicate(timeout=300 * zlktest.SLOW)[0].decode().strip() for p in runs]
    except subprocess.TimeoutExpired:
        for p in runs:
            p.kill()
            p.wait()
        t.fail("appenders beside a saver", "a program did not end")
        return
    lines = t.read("rotating/log").decode().splitlines()
    gaps = []
    for who in "ab":
        left = [line.split(" ")[1] for line in lines if line.startswith(who + " ")]
        want = [str(i) for i in range(1001 - max(len(left), 1), 1000)] + ["end"]
        if left != want:
            gaps.append("%s: %s" % (who, " ".join(left[:20])))
    t.expect("appenders beside a saver: appends told -1, saves made, lines lost",
             (told[1:], told[0].isdigit() and int(told[0]) > 0, gaps), (["0", "0"], True, []))


def append_refused_before_a_byte(t):
    # Under the file-size limit (ulimit -f 1: 1024 bytes), an append that
    # would pass it is refused before a byte is written: no write reaches the
    # file, and a missing file is not made.
    d = os.path.join(t.tmp, "refused")
    os.mkdir(d)
    log = put(os.path.join(d, "log"), b"old\n")
    source, trace = os.path.join(t.tmp, "refused.zlk"), os.path.join(t.tmp, "refused.trace")
    with open(source, "w") as f:
        f.write('fun main = let bufToS bufNew 2000 -> s in (Iecholn append s "refused/log"; '
                'Iecholn append s "refused/missing"); 0;;\n')
    # The limit is zlk's alone: strace writes the trace past it.
    limited = [sys.executable, "-c", "import os, resource, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_DFL); "
               "resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024)); os.execvp(sys.argv[1], sys.argv[1:])"]
    r = subprocess.run(strace("-y", "-e", "trace=write,pwrite64,writev,pwritev", out=trace) + limited +
                       t.command(source), cwd=t.tmp, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60 * zlktest.SLOW)
    writes = [c for c in traced_calls(trace) if c[2] == os.path.realpath(log)]
    t.expect("appends past the size limit", (r.stdout, t.read("refused/log"), writes, os.listdir(d)),
             (b"-1\n-1\n", b"old\n", [], ["log"]))


def working_directory_gone(t):
    # zlk started in a working directory that was then removed: a relative
    # path reaches no file, an absolute one does. (Taken from "/" instead,
    # these relative paths would reach this process's own output pipe and
    # status, and from its home, this folder: nothing of the machine's.)
    gone = os.path.join(t.tmp, "cwd-gone")
    os.mkdir(gone)
    source = os.path.join(t.tmp, "cwd-gone.zlk")
    with open(source, "w") as f:
        f.write("""fun main = Iecholn save "leak" "proc/self/fd/1"; Iecholn append "leak" "proc/self/fd/1";
  Secholn load "proc/self/status"; Secholn getcurrentdir; Secholn fullpath "x"; Secholn realpath "x";
  Iecholn save "absolute" "%s/cwd-gone.txt"; 0;;
""" % t.tmp)

    def removed():
        os.chdir(gone)
        os.rmdir(gone)
    r = subprocess.run(t.command(source), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60 * zlktest.SLOW, preexec_fn=removed, env=dict(os.environ, HOME=t.tmp))
    t.expect("no working directory", (r.returncode, r.stdout.decode("latin-1")[:300], t.read("cwd-gone.txt")),
             (0, "-1\n-1\nnil\nnil\nnil\nnil\n0\n", b"absolute"))


def path_max(t):
    # load opens a path shorter than PATH_MAX (4096 bytes with its NUL), so
    # save writes one and refuses a longer one before it makes a directory.
    paths = []
    for length in (4095, 4096):
        p = os.path.join(t.tmp, "pm%d" % length)
        while len(p) + 202 < length:
            p += "/" + "d" * 200
        paths.append(p + "/" + "f" * (length - 1 - len(p)))
    r = t.run("pathmax", 'fun main = Iecholn save "fits" "%s"; Secholn load "%s"; Iecholn save "too long" "%s"; 0;;\n' % (
        paths[0], paths[0], paths[1]))
    if r:
        t.expect("paths about PATH_MAX", (r.out[:3], [len(p) for p in paths], os.path.exists(os.path.join(t.tmp, "pm4096"))),
                 (["0", "fits", "-1"], [4095, 4096], False))
    for p in ("pm4095", "pm4096"):
        shutil.rmtree(os.path.join(t.tmp, p), ignore_errors=True)


def getfacl(path):
    return subprocess.run(["getfacl", "-n", "-p", path], capture_output=True, text=True, check=True).stdout


def attributes(t):
    # The owner of a file gives it an ACL entry for another user and an
    # attribute of its own; save keeps both and the mode (whose group bits are
    # the ACL's mask). A file made before its directory had a default ACL
    # does not get that ACL from a save.
    for tool in ("getfacl", "setfacl", "setfattr"):
        if not shutil.which(tool):
            t.fail("attributes", tool + " is needed (scripts/install-deps installs it)")
            return
    d = os.path.join(t.tmp, "attrs")
    os.mkdir(d)
    acl, plain = put(os.path.join(d, "acl.txt"), mode=0o640), put(os.path.join(d, "plain.txt"), mode=0o644)
    subprocess.run(["setfattr", "-n", "user.note", "-v", "kept", acl], check=True)
    subprocess.run(["setfacl", "-m", "u:1001:rw,m::rw", acl], check=True)
    subprocess.run(["setfacl", "-d", "-m", "u:1001:rwx", d], check=True)
    before = {p: (getfacl(p), stat.S_IMODE(os.stat(p).st_mode)) for p in (acl, plain)}
    r = t.run("attrs", """fun main = Iecholn save "new" "attrs/acl.txt"; Iecholn save "new" "attrs/plain.txt"; 0;;
""")
    if not r:
        return
    t.expect("results", r.out[:2], ["0", "0"])
    for p in (acl, plain):
        t.expect("ACL and mode of " + os.path.basename(p), (getfacl(p), stat.S_IMODE(os.stat(p).st_mode)), before[p])
        t.expect("content of " + os.path.basename(p), t.read(p), b"new")
    t.expect("attributes", (sorted(os.listxattr(acl)), sorted(os.listxattr(plain))),
             (["system.posix_acl_access", "user.note"], []))
    if "user.note" in os.listxattr(acl):
        t.expect("attribute", os.getxattr(acl, "user.note"), b"kept")


def written_in_place(t):
    # Where no file can be made beside it, a file is written in place: a
    # /proc file, and a file whose directory path leaves no room under
    # PATH_MAX for a temporary name.
    deep = t.tmp
    while len(deep) < 4080 - 201:
        deep = os.path.join(deep, "d" * 200)
    deep = os.path.join(deep, "e" * (4085 - len(deep)))
    os.makedirs(deep)
    rel = os.path.relpath(os.path.join(deep, "f"), t.tmp)
    r = t.run("inplace", """fun main =
  Iecholn save "zlk-comm" "/proc/self/comm"; Secholn load "/proc/self/comm";
  Iecholn save "first" "%s"; Iecholn save "second" "%s"; 0;;
""" % (rel, rel))
    if r:
        t.expect("results", r.out[:5], ["0", "zlk-comm", "", "0", "0"])
        t.expect("content", t.read(os.path.join(deep, "f")), b"second")
    shutil.rmtree(os.path.join(t.tmp, "d" * 200))


def replaced_files(t):
    d = os.path.join(t.tmp, "repl")
    os.mkdir(d)

    def here(name):
        return put(os.path.join(d, name), b"old")
    kept = here("kept.txt")
    os.chmod(kept, 0o640)
    owner = (NOBODY, NOBODY) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    os.chown(kept, *owner)
    before = os.stat(kept).st_ino
    here("target.txt")
    os.symlink("target.txt", os.path.join(d, "link.txt"))
    os.link(here("h1"), os.path.join(d, "h2"))
    pipe = os.path.join(d, "pipe")
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)   # there before the save
    r = t.run("replace", """fun main =
  Iecholn save "new" "repl/kept.txt"; Iecholn save "new" "repl/link.txt"; Iecholn save "new" "repl/h1";
  Iecholn save "into the pipe" "repl/pipe"; 0;;
""", timeout=30)
    try:
        got = [os.read(reader, 100)]
    except OSError:
        got = []
    os.close(reader)
    if not r:
        return
    t.expect("results", r.out[:4], ["0", "0", "0", "0"])
    st = os.stat(kept)
    t.expect("content replaced", t.read("repl/kept.txt"), b"new")
    t.expect("a new file in its place", st.st_ino != before, True)
    t.expect("mode and owner kept", (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640,) + owner)
    t.expect("link kept, its target saved",
             (os.path.islink(os.path.join(d, "link.txt")), t.read("repl/target.txt")), (True, b"new"))
    t.expect("hard links share the content", (t.read("repl/h1"), t.read("repl/h2")), (b"new", b"new"))
    t.expect("FIFO written in place", got, [b"into the pipe"])
    t.expect("no temporary file left",
             leftovers(d, ["kept.txt", "target.txt", "link.txt", "h1", "h2", "pipe"]), [])


def not_replaceable(t):
    # A file the process may write in a directory where it may not make files,
    # or (a sticky directory) not replace that file, is written in place; a
    # file it may not write is not replaced either.
    user = None
    if os.geteuid() == 0:
        user = NOBODY
        os.chmod(t.tmp, 0o755)
    d, sticky, shared = (os.path.join(t.tmp, name) for name in ("rodir", "sticky", "shared"))
    for directory in (d, sticky, shared):
        os.mkdir(directory)
    for name, mode in (("rodir/w.txt", 0o644), ("shared/ro.txt", 0o444), ("sticky/s.txt", 0o666)):
        with open(os.path.join(t.tmp, name), "wb") as f:
            f.write(b"old content")
        os.chmod(os.path.join(t.tmp, name), mode)
    if user is not None:
        os.chown(os.path.join(d, "w.txt"), user, user)
    os.chmod(d, 0o555)
    os.chmod(sticky, 0o1777)
    os.chmod(shared, 0o777)
    inode = os.stat(os.path.join(sticky, "s.txt")).st_ino
    r = t.run("rodir", """fun main =
  Iecholn save "new" "rodir/w.txt"; Iecholn append "+" "rodir/w.txt"; Iecholn save "new" "shared/ro.txt";
  Iecholn save "new" "sticky/s.txt"; 0;;
""", user=user)
    os.chmod(d, 0o755)
    if r:
        t.expect("results", r.out[:4], ["0", "0", "-1", "0"])
        t.expect("save in a read-only directory", t.read("rodir/w.txt"), b"new+")
        t.expect("a file the process may not write", t.read("shared/ro.txt"), b"old content")
        t.expect("a file in a sticky directory", t.read("sticky/s.txt"), b"new")
        if user is not None:
            t.expect("another user's file there, written in place",
                     os.stat(os.path.join(sticky, "s.txt")).st_ino, inode)
        t.expect("no temporary file left", leftovers(d, ["w.txt"]) + leftovers(sticky, ["s.txt"]) + leftovers(shared, ["ro.txt"]), [])


def standard_streams(t):
    # /dev/stdout and /dev/fd/N name a pipe through a link ("pipe:[...]")
    # that no path reaches: written as a stream. The links here are made
    # as /dev has them, so that a save gone wrong replaces nothing but them.
    os.symlink("/proc/self/fd/1", os.path.join(t.tmp, "stdout"))
    os.symlink("/proc/self/fd", os.path.join(t.tmp, "fd"))
    r = t.run("streams", 'fun main = Iecholn save "X" "stdout"; Iecholn save "Y" "fd/1"; 0;;\n')
    if r:
        t.expect("saved to standard output on a pipe", r.stdout, b"XY0\n0\n")

    # A regular file on standard output is written at the descriptor's own
    # offset (as the shell's >> left it), never replaced: what was there and
    # what comes after stay. A deleted one is written all the same, and no
    # file is made after the name its link shows.
    path = os.path.join(t.tmp, "stdout.zlk")
    with open(path, "w") as f:
        f.write('fun main = Iecholn save "SAVED\\n" "stdout"; Iecholn save "FD\\n" "fd/1"; 0;;\n')
    log, gone = put(os.path.join(t.tmp, "out.log"), b"line1\n"), put(os.path.join(t.tmp, "gone.txt"), b"")
    with open(log, "ab") as out, open(gone, "r+b") as deleted:
        os.unlink(gone)
        for f in (out, deleted):
            subprocess.run(t.a.runner + [t.a.zlk, path], cwd=t.tmp, stdin=subprocess.DEVNULL, stdout=f,
                           stderr=subprocess.DEVNULL, timeout=60 * zlktest.SLOW)
        out.write(b"line2\n")
        deleted.seek(0)
        t.expect("saved to a deleted file on standard output", deleted.read(), b"SAVED\nFD\n0\n0\n")
    t.expect("saved to a file on standard output", t.read("out.log"), b"line1\nSAVED\nFD\n0\n0\nline2\n")

    # A file on standard output is within the file-size limit too: past it,
    # -1 before a byte is written, not a process killed half way.
    with open(path, "w") as f:
        f.write('fun main = Iecholn save bufToS bufNew 2000 "stdout"; 0;;\n')
    with open(os.path.join(t.tmp, "limited.log"), "wb") as out:
        r = subprocess.run(t.a.runner + [t.a.zlk, path], cwd=t.tmp, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.DEVNULL, timeout=60 * zlktest.SLOW,
                           preexec_fn=lambda: size_limit(1024, ignored=False))
    t.expect("standard output past the size limit", (r.returncode, t.read("limited.log")), (0, b"-1\n"))
    t.expect("nothing made for a deleted file", [n for n in os.listdir(t.tmp) if n.startswith("gone")], [])
    t.expect("links kept", [os.path.islink(os.path.join(t.tmp, n)) for n in ("stdout", "fd")], [True, True])


def leased(t):
    # A file another program holds a read lease on: the save waits for the
    # lease to be given up (the kernel asks its holder with SIGIO), as
    # opening it without a time limit would, rather than failing.
    path = put(os.path.join(t.tmp, "leased.txt"))
    fd = os.open(path, os.O_RDONLY)
    F_SETLEASE = 1024

    def give_up(signum, frame):
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
    previous = signal.signal(signal.SIGIO, give_up)
    try:
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
        r = t.run("leased", 'fun main = Iecholn save "new" "leased.txt"; Iecholn append "+" "leased.txt"; 0;;\n')
    finally:
        signal.signal(signal.SIGIO, previous)
        os.close(fd)
    if r:
        t.expect("a leased file", (r.out[:2], t.read("leased.txt")), (["0", "0"], b"new+"))


def kept_flags(t):
    # A save leaves what a write in place would: the inode flags an owner
    # sets (no dump, no access times, synchronous writes) stay, and the
    # set-user-ID bit goes when the saver may not keep it (any but root).
    user = NOBODY if os.geteuid() == 0 else None
    d = os.path.join(t.tmp, "flags")
    os.mkdir(d)
    os.chmod(d, 0o777)
    flagged, setuid = put(os.path.join(d, "flagged")), put(os.path.join(d, "setuid"), mode=0o4755)
    if user is not None:
        os.chown(setuid, user, user)
        os.chmod(setuid, 0o4755)
    wanted = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL
    flags = inode_flags(flagged, wanted)
    r = t.run("flags", 'fun main = Iecholn save "new" "flags/flagged"; 0;;\n')
    if r and flags is not None:
        t.expect("flags kept", (r.out[0], t.read("flags/flagged"), inode_flags(flagged) & wanted), ("0", b"new", wanted))
    elif flags is None:
        print("inode flags not checked: the file system of %s has none" % t.tmp)
    r = t.run("setuid", 'fun main = Iecholn save "new" "flags/setuid"; 0;;\n', user=user)
    if r:
        t.expect("set-user-ID cleared as a write clears it",
                 (r.out[0], t.read("flags/setuid"), stat.S_IMODE(os.stat(setuid).st_mode)), ("0", b"new", 0o755))


def log_files(t):
    # Echo output goes to the user log until it is closed, then to standard output.
    r = t.run("logclose", """fun main =
  let fileOpenW "user.log" -> f in (echouserfile f; Secho "one\\n"; fileClose f; Secho "two\\n"); 0;;
""")
    if r:
        t.expect("stdout after the close", r.stdout, b"two\n")
        t.expect("user log", t.read("user.log"), b"one\n")

    # Both log files still set when the program ends, with -verbose: the final
    # collection closes them and its own lines go to standard error.
    r = t.run("logend", """fun main =
  echosystemfile fileOpenW "sys.log"; echouserfile fileOpenW "user2.log"; Secho "hello\\n"; 0;;
""", flags=["-verbose"])
    if r:
        t.expect("user log at the end", t.read("user2.log"), b"hello\n")
        t.expect("stdout", r.stdout, b"")
        # Whichever goes first, the system log's own line is written after
        # it was detached, so it reaches standard error.
        sys_log = t.read("sys.log").decode("latin-1")
        t.expect("Forget lines", r.err.count("Forget file") + sys_log.count("Forget file"), 2)
        if r.err.count("Forget file") < 1 or "end of line" not in sys_log:
            t.fail("logend", "the system log must hold the run's messages, standard error its Forget line")

    # A replaced log file is collected (its Forget line comes during the run)
    # while the output goes to the new one.
    r = t.run("logreplace", """fun main =
  echouserfile fileOpenW "l1.log"; Secho "a\\n";
  echouserfile fileOpenW "l2.log"; Secho "b\\n";
  gc; gc; Secho "c\\n"; 0;;
""")
    if r:
        t.expect("old log", t.read("l1.log"), b"a\n")
        t.expect("new log", t.read("l2.log"), b"b\nc\n")
        t.expect("Forget lines during the run", r.err.count("Forget file"), 1)


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    with tempfile.TemporaryDirectory() as tmp:
        t = Runner(a, tmp)
        for case in (listings, times, full_device, made_directories, fifo, permissions, log_files,
                     beyond_the_size_limit, killed_save, owners_save, foreign_locks, saves_in_place_take_turns,
                     descriptors_run_out, append_beside_another, appenders_keep_each_others_lines,
                     appenders_beside_a_saver, append_refused_before_a_byte, working_directory_gone, path_max,
                     attributes, written_in_place, replaced_files, not_replaceable, standard_streams, kept_flags,
                     leased):
            case(t)
        os.chmod(tmp, 0o700)
    return t.outcome("file natives agree with the system")


if __name__ == "__main__":
    sys.exit(main())
