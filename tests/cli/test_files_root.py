#!/usr/bin/env python3
"""save in the cases that only root can set up: a full tmpfs (the disk really
full, not a file-size limit), files of other users saved through setpriv,
and a bind-mounted file. Exits 77, which ctest reports as a skip, when not
root or when mounting is refused.
"""
import os, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_files import NOBODY, Runner, leftovers, put, zlktest

SKIP = 77


def mount(*args):
    return subprocess.run(["mount"] + list(args), capture_output=True).returncode == 0


def full_tmpfs(t, full):
    # Fill the file system, then leave about 8 KiB: a write of 200000 bytes
    # starts and fails part way, whichever way save writes.
    put(os.path.join(full, "old.txt"))
    os.link(put(os.path.join(full, "h1"), b"o" * 1000), os.path.join(full, "h2"))
    ro = os.path.join(full, "ro")
    os.mkdir(ro)
    put(os.path.join(ro, "w.txt"), mode=0o666)
    os.chmod(ro, 0o555)
    filler = os.path.join(full, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while os.write(fd, b"\xaa" * 4096) > 0:
            pass
    except OSError:
        pass
    os.close(fd)
    os.truncate(filler, os.stat(filler).st_size - 8192)
    names = ["old.txt", "h1", "h2", "ro", "filler"]
    big = 'bufToS bufNew 200000'
    r = t.run("fullfs", """fun main =
  let %s -> s in (Iecholn save s "full/old.txt"; Iecholn append s "full/old.txt"; Iecholn save s "full/h1";
    Iecholn save s "full/new.txt"); 0;;
""" % big)
    if r:
        t.expect("results on a full disk", r.out[:4], ["-1", "-1", "-1", "-1"])
    # Another user in a directory where it may not make files: in place.
    r = t.run("fullfs-ro", 'fun main = Iecholn save %s "full/ro/w.txt"; 0;;\n' % big, user=NOBODY)
    if r:
        t.expect("in place on a full disk", r.out[0], "-1")
    t.expect("old content kept", [t.read("full/" + n) for n in ("old.txt", "h1", "h2", "ro/w.txt")],
             [b"old content", b"o" * 1000, b"o" * 1000, b"old content"])
    t.expect("nothing left", leftovers(full, names) + leftovers(ro, ["w.txt"]), [])
    os.unlink(filler)
    r = t.run("fullfs-room", """fun main = Iecholn save "new" "full/old.txt"; Iecholn save "new" "full/h1"; 0;;
""")
    if r:
        t.expect("save with room", (r.out[:2], t.read("full/old.txt"), t.read("full/h2")),
                 (["0", "0"], b"new", b"new"))


def other_users(t):
    # A user saving another's file that it may write: the file keeps its
    # owner, group and mode (written in place, as the owner cannot be given
    # to a new file).
    d = os.path.join(t.tmp, "own")
    os.mkdir(d)
    os.chmod(d, 0o777)
    cases = [("u1001.txt", 1001, 0o602, 1002), ("root.txt", 0, 0o666, NOBODY)]
    for name, owner, mode, _ in cases:
        path = put(os.path.join(d, name), mode=mode)
        os.chown(path, owner, owner)
    for name, owner, mode, user in cases:
        r = t.run("owner-" + name, 'fun main = Iecholn save "new" "own/%s"; 0;;\n' % name, user=user)
        if not r:
            continue
        st = os.stat(os.path.join(d, name))
        t.expect("saved by another user: " + name, (r.out[0], t.read("own/" + name), st.st_uid, st.st_gid,
                 st.st_mode & 0o7777), ("0", b"new", owner, owner, mode))
    t.expect("nothing left", leftovers(d, [c[0] for c in cases]), [])


def bind_mounted(t):
    # A file mounted over another (as containers mount /etc/hosts) cannot be
    # renamed over: written in place.
    source, target = put(os.path.join(t.tmp, "source.txt")), put(os.path.join(t.tmp, "bound.txt"), b"")
    if not mount("--bind", source, target):
        t.fail("bind mount", "refused where a tmpfs could be mounted")
        return
    try:
        r = t.run("bound", 'fun main = Iecholn save "new" "bound.txt"; 0;;\n')
        if r:
            t.expect("bind-mounted file", (r.out[0], t.read("source.txt")), ("0", b"new"))
    finally:
        subprocess.run(["umount", target])


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    if os.geteuid() != 0:
        print("skipped: these cases need root")
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)   # for the other users
        t = Runner(a, tmp)
        full = os.path.join(tmp, "full")
        os.mkdir(full)
        if not mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", full):
            print("skipped: mounting a tmpfs is not permitted here")
            return SKIP
        try:
            full_tmpfs(t, full)
        finally:
            subprocess.run(["umount", full])
        other_users(t)
        bind_mounted(t)
    return t.outcome("save keeps files, owners and mounts as root sees them")


if __name__ == "__main__":
    sys.exit(main())
