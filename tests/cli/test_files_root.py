#!/usr/bin/env python3
"""save and append in the cases that only root can set up: a full tmpfs (the
disk really full, not a file-size limit), files of other users saved through
setpriv, a bind-mounted file, file capabilities, other users' links in a
sticky directory (on the last name and on the way, and swapped with a FIFO
while a save loop runs: bounded, 10 seconds), other users' files and FIFOs
planted in a shared folder, trusted attributes, an append-only directory,
and btrfs, where room to overwrite cannot be reserved, copy-on-write can be
turned off, a clone can be refused, and a quota group refuses a second copy
and an overwrite alike (under overlayfs too).
Exits 77, which ctest reports as a skip, when not root or when mounting is
refused.
"""
import os, shutil, stat, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_files import (FS_APPEND_FL, FS_NOCOW_FL, NOBODY, Runner, inode_flags, leftovers, put, strace, traced_calls,
                        zlktest)

FS_COMPR_FL, FS_NOCOMP_FL = 0x4, 0x400

SKIP = 77


def mount(*args):
    return subprocess.run(["mount"] + list(args), capture_output=True).returncode == 0


def fill(directory, chunk):
    """Writes the file system of directory full (in a file "filler", its path)."""
    filler = os.path.join(directory, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while os.write(fd, b"\xaa" * chunk) > 0:
            pass
    except OSError:
        pass
    os.close(fd)
    return filler


def full_tmpfs(t, full):
    # Fill the file system, then leave about 8 KiB: a write of 200000 bytes
    # starts and fails part way, whichever way save writes.
    put(os.path.join(full, "old.txt"))
    os.link(put(os.path.join(full, "h1"), b"o" * 1000), os.path.join(full, "h2"))
    ro = os.path.join(full, "ro")
    os.mkdir(ro)
    put(os.path.join(ro, "w.txt"), mode=0o666)
    os.chmod(ro, 0o555)
    # Another user's file, in a directory where a new file could replace it:
    # the owner cannot be given to a new file, so in place, where it fits.
    own = os.path.join(full, "own")
    os.mkdir(own)
    os.chmod(own, 0o777)
    os.chown(put(os.path.join(own, "u.txt"), b"o" * 20000, mode=0o666), 1001, 1001)
    # A file of its own with the set-ID bits, which a write clears as it
    # starts: a save or an append that fails keeps them, and the file's times.
    setid = put(os.path.join(own, "setid"), b"s" * 100)
    os.chown(setid, NOBODY, NOBODY)
    os.chmod(setid, 0o6755)
    os.utime(setid, (1500000000, 1500000000))
    # No room for a new file, but the old one's room takes the new content.
    put(os.path.join(full, "big.txt"), b"b" * 30000)
    # An append-only directory keeps every name made in it: a new file is
    # made only with room for its content.
    appendonly = os.path.join(full, "ao")
    os.mkdir(appendonly)
    appendonly_flag = inode_flags(appendonly, FS_APPEND_FL) is not None
    filler = fill(full, 4096)
    os.truncate(filler, os.stat(filler).st_size - 8192)
    names = ["old.txt", "h1", "h2", "ro", "own", "big.txt", "ao", "filler"]
    big = 'bufToS bufNew 200000'
    r = t.run("fullfs", """fun main =
  let %s -> s in (Iecholn save s "full/old.txt"; Iecholn append s "full/old.txt"; Iecholn save s "full/h1";
    Iecholn save s "full/new.txt"); Iecholn save bufToS bufNew 20000 "full/big.txt"; Iecholn save %s "full/ao/new"; 0;;
""" % (big, big))
    if appendonly_flag:
        inode_flags(appendonly, 0)
    if r:
        t.expect("results on a full disk", r.out[:6], ["-1", "-1", "-1", "-1", "0", "-1"])
        t.expect("nothing made in an append-only directory", os.listdir(appendonly), [])
        t.expect("written in place in its own room", t.read("full/big.txt"), b"\0" * 20000)
    # Another user in a directory where it may not make files: in place.
    r = t.run("fullfs-ro", """fun main = Iecholn save %s "full/ro/w.txt";
  Iecholn save bufToS bufNew 20000 "full/own/u.txt";
  Iecholn save %s "full/own/setid"; Iecholn append %s "full/own/setid"; 0;;
""" % (big, big, big), user=NOBODY)
    if r:
        t.expect("in place on a full disk", r.out[0], "-1")
        st = os.stat(setid)
        t.expect("failed writes keep the set-ID bits and times", (r.out[2:4], t.read("full/own/setid"),
                 stat.S_IMODE(st.st_mode), st.st_mtime), (["-1", "-1"], b"s" * 100, 0o6755, 1500000000))
        t.expect("in place where it fits", (r.out[1], t.read("full/own/u.txt") == b"\0" * 20000,
                 os.stat(os.path.join(own, "u.txt")).st_uid), ("0", True, 1001))
    t.expect("old content kept", [t.read("full/" + n) for n in ("old.txt", "h1", "h2", "ro/w.txt")],
             [b"old content", b"o" * 1000, b"o" * 1000, b"old content"])
    t.expect("nothing left", leftovers(full, names) + leftovers(ro, ["w.txt"]) + leftovers(own, ["u.txt", "setid"]), [])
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


def capabilities(t):
    # File capabilities vouch for the content they were set on: the kernel
    # drops them on a write, and a save does not give them to new content;
    # nothing written over an empty file keeps them, as in place.
    path, empty = put(os.path.join(t.tmp, "cap.txt"), mode=0o755), put(os.path.join(t.tmp, "capempty"), b"", mode=0o755)
    for p in (path, empty):
        if subprocess.run(["setcap", "cap_net_raw+ep", p], capture_output=True).returncode != 0:
            t.fail("capabilities", "setcap is needed (scripts/install-deps installs it)")
            return
    r = t.run("caps", 'fun main = Iecholn save "new" "cap.txt"; Iecholn save "" "capempty"; 0;;\n')
    if r:
        caps = [subprocess.run(["getcap", p], capture_output=True, text=True).stdout.strip() for p in (path, empty)]
        t.expect("capabilities dropped", (r.out[:2], t.read("cap.txt"), caps[0]), (["0", "0"], b"new", ""))
        t.expect("capabilities of unchanged content kept", "cap_net_raw" in caps[1], True)


def protected_links(t):
    # In a sticky directory that everyone may write, a link is followed only
    # when it belongs to the user saving or to the directory's owner (root),
    # whatever the kernel's protected_symlinks says; elsewhere any link is.
    sticky, shared = os.path.join(t.tmp, "stk"), os.path.join(t.tmp, "open")
    for d, mode in ((sticky, 0o1777), (shared, 0o777)):
        os.mkdir(d)
        os.chmod(d, mode)
    cases = [  # link, its owner, who saves, result
        ("stk/nobodys", NOBODY, None, "-1"), ("stk/roots", 0, NOBODY, "0"), ("stk/mine", NOBODY, NOBODY, "0"),
        ("open/nobodys", NOBODY, None, "0"), ("stk/device", NOBODY, None, "-1")]
    # The device is a /dev/null made here: nothing of the machine's is at stake.
    os.mknod(os.path.join(t.tmp, "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
    for i, (link, owner, _, _) in enumerate(cases):
        put(os.path.join(t.tmp, "target%d" % i), mode=0o666)
        os.symlink("../null" if link == "stk/device" else "../target%d" % i, os.path.join(t.tmp, link))
        os.lchown(os.path.join(t.tmp, link), owner, owner)
    for i, (link, owner, user, result) in enumerate(cases):
        r = t.run("link%d" % i, 'fun main = Iecholn save "new" "%s"; 0;;\n' % link, user=user)
        if r:
            t.expect("save through " + link, (r.out[0], t.read("target%d" % i), os.path.islink(os.path.join(t.tmp, link))),
                     (result, b"new" if result == "0" else b"old content", True))
    t.expect("nothing left", leftovers(sticky, ["nobodys", "roots", "mine", "device"]) + leftovers(shared, ["nobodys"]),
             [])


def links_on_the_way(t):
    # The link rule holds for every name of the path and for append too: a
    # directory link of another user in a sticky directory is not followed,
    # and append neither follows another user's link there nor creates
    # through a dangling one.
    sticky = os.path.join(t.tmp, "stk2")
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    rootdir = os.path.join(t.tmp, "rootdir")
    os.mkdir(rootdir)
    put(os.path.join(rootdir, "f"))
    put(os.path.join(t.tmp, "linked"))
    for name, to in (("dirlink", "../rootdir"), ("filelink", "../linked"), ("dangling", "../made")):
        os.symlink(to, os.path.join(sticky, name))
        os.lchown(os.path.join(sticky, name), NOBODY, NOBODY)
    r = t.run("onthewa", """fun main =
  Iecholn save "new" "stk2/dirlink/f"; Iecholn append "new" "stk2/dirlink/f";
  Iecholn append "new" "stk2/filelink"; Iecholn append "new" "stk2/dangling"; 0;;
""")
    if r:
        t.expect("links of another user on the way", (r.out[:4], t.read("rootdir/f"), t.read("linked"),
                 os.path.exists(os.path.join(t.tmp, "made"))), (["-1"] * 4, b"old content", b"old content", False))


def shared_folders(t):
    # In a sticky folder that everyone may write, a file that neither the
    # saver nor the folder's owner owns was planted there by another user:
    # save and append give -1 at once and leave it as it was; a FIFO of
    # theirs is not even opened, so its reader gets nothing. The same kinds
    # of file of the saver or of the folder's owner are written.
    folders = {"tmp0": 0, "tmp1002": 1002}
    for name, owner in folders.items():
        os.mkdir(os.path.join(t.tmp, name))
        os.chown(os.path.join(t.tmp, name), owner, owner)
        os.chmod(os.path.join(t.tmp, name), 0o1777)
    cases = [  # the file, its owner, who saves, result
        ("tmp0/fifo", 1001, None, "-1"), ("tmp0/file", 1001, None, "-1"), ("tmp0/file1002", 1002, 1001, "-1"),
        ("tmp0/rootfifo", 0, None, "0"), ("tmp0/rootfile", 0, None, "0"), ("tmp0/mine", 1001, 1001, "0"),
        ("tmp1002/fifo", 1002, None, "0"), ("tmp1002/file", 1002, None, "0")]
    readers = {}
    for name, owner, _, _ in cases:
        path = os.path.join(t.tmp, name)
        if "fifo" in name:
            os.mkfifo(path, 0o666)
            readers[name] = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        else:
            put(path, b"planted", mode=0o666)
        os.chown(path, owner, owner)
    try:
        for user in (None, 1001):
            mine = [c for c in cases if c[2] == user]
            r = t.run("shared%s" % user, "fun main = %s 0;;\n" % "".join(
                'Iecholn save "new" "%s"; Iecholn append "+" "%s"; ' % (c[0], c[0]) for c in mine), user=user, timeout=30)
            if not r:
                continue
            for i, (name, _, _, result) in enumerate(mine):
                if name in readers:
                    try:
                        got = os.read(readers[name], 100)
                    except BlockingIOError:
                        got = b""
                else:
                    got = t.read(name)
                t.expect("saved by %s in a shared folder: %s" % (user or "root", name), (r.out[2 * i:2 * i + 2], got),
                         ([result] * 2, b"new+" if result == "0" else b"" if name in readers else b"planted"))
    finally:
        for fd in readers.values():
            os.close(fd)


def fifo_swap_race(t):
    # Bounded: another user swaps a FIFO and a link to a root file at the
    # name that a loop of root saves writes, for 10 seconds (3 in the slow
    # configurations). Neither is ever written: the FIFO has no reader and
    # the link is another user's in a sticky directory; the loop never waits.
    seconds = 10 if zlktest.SLOW == 1 and not t.a.runner else 3
    race = os.path.join(t.tmp, "race")
    os.mkdir(race)
    os.chmod(race, 0o1777)
    precious = put(os.path.join(t.tmp, "precious"), b"precious")
    swap = """import os, time
os.chdir(%r)
end = time.time() + %d
while time.time() < end:
    for make, name in ((os.mkfifo, "F"), (lambda n: os.symlink(%r, n), "L")):
        try:
            make(name)
            os.rename(name, "out")
        except OSError:
            pass
""" % (race, seconds, precious)
    attacker = subprocess.Popen(["setpriv", "--reuid=1001", "--regid=1001", "--clear-groups", sys.executable, "-c", swap])
    path = os.path.join(t.tmp, "race.zlk")
    with open(path, "w") as f:
        f.write("""fun main = let 0 -> n in (while (filesize "race/stop") == nil do (save "PWNED" "race/out"; set n = n + 1);
  Iecholn n); 0;;
""")
    p = subprocess.Popen(t.a.runner + [t.a.zlk, path], cwd=t.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    attacker.wait()
    put(os.path.join(race, "stop"), b"")
    try:
        out, _ = p.communicate(timeout=30 * zlktest.SLOW)
    except subprocess.TimeoutExpired:
        p.kill()
        out = b"hung"
    t.expect("root file untouched by the swaps", t.read("precious"), b"precious")
    if not out.strip().isdigit() or int(out) == 0:
        t.fail("swap race", "the save loop must end and count its saves: %r" % out)


def kept_as_written(t):
    # A save replaces a file with what a write in place would leave, as far
    # as the saver can see: a trusted attribute, which only root sees, stays
    # for root and counts as none for an owner who cannot see it, whose save
    # is whole all the same; the set-user-ID bit stays for root (a write by
    # root keeps it) and goes for another owner.
    d = os.path.join(t.tmp, "kept")
    os.mkdir(d)
    os.chmod(d, 0o777)
    cases = [("users.txt", NOBODY, NOBODY, 0o755, None), ("roots.txt", 0, None, 0o4755, b"kept")]
    inodes = {}
    for name, owner, _, _, _ in cases:
        path = put(os.path.join(d, name))
        os.chown(path, owner, owner)
        os.chmod(path, 0o4755)
        os.setxattr(path, "trusted.tag", b"kept")
        inodes[name] = os.stat(path).st_ino
    for name, owner, user, mode, kept in cases:
        r = t.run("kept-" + name, 'fun main = Iecholn save "new" "kept/%s"; 0;;\n' % name, user=user)
        if not r:
            continue
        path = os.path.join(d, name)
        info = os.stat(path)
        tag = os.getxattr(path, "trusted.tag") if "trusted.tag" in os.listxattr(path) else None
        t.expect("replaced as written in place: " + name, (r.out[0], t.read("kept/" + name),
                 stat.S_IMODE(info.st_mode), (info.st_uid, info.st_gid), tag, info.st_ino != inodes[name]),
                 ("0", b"new", mode, (owner, owner), kept, True))
    t.expect("nothing left", leftovers(d, [c[0] for c in cases]), [])


def append_only_directory(t):
    # Names made in an append-only directory cannot be removed: save makes
    # no temporary one there, and writes in place.
    d = os.path.join(t.tmp, "appendonly")
    os.mkdir(d)
    put(os.path.join(d, "old.txt"))
    if inode_flags(d, FS_APPEND_FL) is None:
        print("append-only directory not checked: the file system of %s has no such flag" % t.tmp)
        return
    try:
        r = t.run("appendonly", 'fun main = Iecholn save "new" "appendonly/old.txt"; Iecholn save "new" "appendonly/new.txt"; 0;;\n')
        names = sorted(os.listdir(d))
    finally:
        inode_flags(d, 0)
    if r:
        t.expect("append-only directory", (r.out[:2], t.read("appendonly/old.txt"), t.read("appendonly/new.txt"), names),
                 (["0", "0"], b"new", b"new", ["new.txt", "old.txt"]))


def loop_mounted(t, name, size, mkfs):
    """A file system of size bytes, made by mkfs(image), mounted on t.tmp/name
    (its path); None, said, where no loop device can be had."""
    image, mounted = os.path.join(t.tmp, name + ".img"), os.path.join(t.tmp, name)
    os.mkdir(mounted)
    with open(image, "wb") as f:
        f.truncate(size)
    mkfs(image)
    if not mount("-o", "loop", image, mounted):
        print("%s case skipped: no loop device here" % name)
        return None
    return mounted


def btrfs_mounted(t, name, size, mixed=False):
    """A btrfs of size bytes mounted on t.tmp/name, as loop_mounted makes it
    (mixed: data and metadata in one pool, for a small one); None, failed or
    said, where btrfs-progs or a loop device is missing."""
    if not shutil.which("mkfs.btrfs") or not shutil.which("btrfs"):
        t.fail(name, "mkfs.btrfs and btrfs are needed (scripts/install-deps installs btrfs-progs)")
        return None
    mkfs = ["mkfs.btrfs", "-q"] + (["-M"] if mixed else [])
    return loop_mounted(t, name, size, lambda image: subprocess.run(mkfs + [image], capture_output=True, check=True))


def full_loop_disks(t):
    # Full disks where fallocate falls short. ext2 cannot reserve room: an
    # overwrite over the holes of a sparse file needs new room, though the
    # file has blocks enough elsewhere (its end), so it is refused before a
    # byte changes, for every saver. On ext4 a reservation
    # that fails has already cleared the set-ID bits and stamped the file:
    # on a plainly full disk an append is refused before it touches the file.
    def sparse(d):
        # Data, a hole, data: an overwrite of the first 128 KiB fits in the
        # blocks the file has, counted, but half of it falls in the hole.
        old = b"A" * (1 << 16) + bytes((7 << 17) - (1 << 16)) + b"B" * (1 << 17)
        path = os.path.join(d, "sparse")
        with open(path, "wb") as f:
            f.write(old[:1 << 16])
            f.seek(7 << 17)
            f.write(old[7 << 17:])
        os.chown(path, NOBODY, NOBODY)

        def check():
            for user in (None, NOBODY):
                r = t.run("holes", 'fun main = Iecholn save bufToS bufNew %d "ext2/sparse"; 0;;\n' % (1 << 17), user=user)
                if r:
                    t.expect("holes on a full disk", (r.out[0], t.read("ext2/sparse") == old), ("-1", True))
        return check

    def setid(d):
        path = put(os.path.join(d, "setid"), b"s" * 10)
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, 0o6755)

        def check():
            r = t.run("ext4full", 'fun main = Iecholn append bufToS bufNew 200000 "ext4/setid"; 0;;\n', user=NOBODY)
            if r:
                t.expect("failed append on a full ext4", (r.out[0], t.read("ext4/setid"), stat.S_IMODE(os.stat(path).st_mode)),
                         ("-1", b"s" * 10, 0o6755))
        return check
    def reserve(d):
        # Root's save on a disk that root filled: statvfs still shows root
        # the clusters that ext4 keeps for itself, which it refuses to
        # fallocate, so the write in place is refused before a byte of the
        # content changes. (The refused fallocate stamps the file's times
        # itself, which the files page says.)
        path = put(os.path.join(d, "root.txt"))
        os.link(path, os.path.join(d, "root-link"))

        def check():
            r = t.run("ext4reserve", 'fun main = Iecholn save bufToS bufNew 9000 "ext4r/root.txt"; 0;;\n')
            if r:
                t.expect("root's save over ext4's own clusters", (r.out[0], t.read("ext4r/root.txt")),
                         ("-1", b"old content"))
        return check
    def partial(d):
        # Root's save and append where statvfs shows room that fallocate can
        # only get part of: the disk filled, then some blocks freed, so that
        # the free count is those and the clusters ext4 keeps for itself. A
        # refused reservation keeps what it got on ext4; a failed save or
        # append gives it back, and the content stays.
        path = put(os.path.join(d, "root.txt"))
        os.link(path, os.path.join(d, "root-link"))

        def check():
            filler, kept = os.path.join(d, "filler"), os.statvfs(d).f_bfree   # ext4's own, all root cannot have
            block = os.statvfs(d).f_frsize
            if kept < 4:
                print("ext4p case skipped: ext4 keeps %d blocks here" % kept)
                return
            os.truncate(filler, os.path.getsize(filler) - 64 * block)
            size = (64 + kept // 2) * block   # more than there is, less than statvfs shows
            for native in ("save", "append"):
                before = (os.stat(path).st_blocks, os.statvfs(d).f_bfree)
                r = t.run("ext4partial", 'fun main = Iecholn %s bufToS bufNew %d "ext4p/root.txt"; 0;;\n' % (native, size))
                if r:
                    t.expect("root's %s where ext4 gives part of the room" % native,
                             (r.out[0], t.read("ext4p/root.txt"), (os.stat(path).st_blocks, os.statvfs(d).f_bfree)),
                             ("-1", b"old content", before))
        return check
    ext2 = lambda image: subprocess.run(["mkfs.ext2", "-q", "-F", image], capture_output=True, check=True)
    ext4 = lambda image: subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True, check=True)
    for name, mkfs, prepare in [("ext2", ext2, sparse), ("ext4", ext4, setid), ("ext4r", ext4, reserve), ("ext4p", ext4, partial)]:
        d = loop_mounted(t, name, 8 << 20, mkfs)
        if not d:
            continue
        try:
            os.chmod(d, 0o777)
            check = prepare(d)
            filler = fill(d, 4096)
            check()
            os.unlink(filler)
        finally:
            subprocess.run(["umount", d])


def copy_on_write(t):
    # On btrfs an overwrite takes new room that cannot be reserved: with less
    # free room than the bytes to overwrite, a save in place (hard links) is
    # refused rather than leaving the file half new.
    cow = btrfs_mounted(t, "cow", 16 << 20, mixed=True)
    if not cow:
        return
    try:
        old = b"o" * (4 << 20)
        os.link(put(os.path.join(cow, "h1"), old), os.path.join(cow, "h2"))
        spare = put(os.path.join(cow, "spare"), b"s" * (2 << 20))   # removed once full: cutting needs room
        filler = fill(cow, 65536)
        os.unlink(spare)
        os.sync()
        r = t.run("cow", 'fun main = Iecholn save bufToS bufNew %d "cow/h1"; 0;;\n' % len(old))
        if r:
            t.expect("btrfs without room to overwrite", (r.out[0], t.read("cow/h1") == old), ("-1", True))
        os.unlink(filler)
        os.sync()
        # Copy-on-write turned off for one file (set while it is empty) stays off.
        nocow = put(os.path.join(cow, "nocow"), b"")
        inode_flags(nocow, FS_NOCOW_FL)
        with open(nocow, "wb") as f:
            f.write(b"old")
        r = t.run("cow-room", 'fun main = Iecholn save "new" "cow/h1"; Iecholn save "new" "cow/nocow"; 0;;\n')
        if r:
            t.expect("btrfs with room", (r.out[:2], t.read("cow/h1"), t.read("cow/h2")), (["0", "0"], b"new", b"new"))
            t.expect("copy-on-write kept off", (t.read("cow/nocow"), inode_flags(nocow) & FS_NOCOW_FL),
                     (b"new", FS_NOCOW_FL))
    finally:
        subprocess.run(["umount", cow])


def quota_group(t):
    # btrfs with a quota group on each subvolume (8 MiB) that holds a 5 MiB
    # file: a second copy is refused (EDQUOT), statvfs does not show the
    # quota, and an overwrite on copy-on-write needs new room as a copy
    # would, so it stops part way. A lone file, which could be replaced,
    # gives -1 and is left as it was, also seen through overlayfs, which does
    # not say what lies under it; a hard-linked one, which must be written in
    # place, is left with one content whole, whatever the save gives, also
    # where copy-on-write is turned off for it (chattr +C) while a snapshot
    # shares its blocks and compression lets a copy fit where the overwrite
    # does not.
    disk = btrfs_mounted(t, "quota", 300 << 20)
    if not disk:
        return
    overlay = os.path.join(disk, "ov")
    try:
        old, new = os.urandom(5 << 20), bytes(5 << 20)
        text = (b"compressible line of text\n" * 200000)[:4 << 20]
        btrfs = [["btrfs", "quota", "enable", disk]]
        for name in ("lone", "linked", "under", "nocow"):
            btrfs += [["btrfs", "subvolume", "create", os.path.join(disk, name)],
                      ["btrfs", "qgroup", "limit", "8M", os.path.join(disk, name)]]
        if any(subprocess.run(command, capture_output=True).returncode != 0 for command in btrfs):
            print("quota group case skipped: btrfs quota groups are refused here")
            return
        # The quota must hold before the case means anything: 9 MiB do not fit.
        try:
            put(os.path.join(disk, "lone", "probe"), b"p" * (9 << 20))
            os.sync()
            print("quota group case skipped: the kernel does not hold btrfs quota groups here")
            return
        except OSError:
            pass
        os.unlink(os.path.join(disk, "lone", "probe"))
        os.sync()
        put(os.path.join(disk, "lone", "f"), old)
        os.link(put(os.path.join(disk, "linked", "f"), old), os.path.join(disk, "linked", "f2"))
        for d in ("lower", "upper", "work"):
            os.mkdir(os.path.join(disk, "under", d))
        os.mkdir(overlay)
        layers = "lowerdir=%s,upperdir=%s,workdir=%s" % tuple(os.path.join(disk, "under", d)
                                                               for d in ("lower", "upper", "work"))
        if not mount("-t", "overlay", "overlay", "-o", layers, overlay):
            print("quota group case: overlayfs skipped, no overlay mount here")
            overlay = None
        else:
            put(os.path.join(overlay, "f"), old)
        nocow = put(os.path.join(disk, "nocow", "f"), b"")
        inode_flags(nocow, FS_NOCOW_FL)
        with open(nocow, "wb") as f:
            f.write(old)
        os.link(nocow, nocow + "2")
        for command in (["btrfs", "property", "set", os.path.join(disk, "nocow"), "compression", "zstd"],
                        ["btrfs", "subvolume", "snapshot", os.path.join(disk, "nocow"), os.path.join(disk, "snap")]):
            subprocess.run(command, capture_output=True, check=True)
        put(os.path.join(t.tmp, "text"), text)
        os.sync()
        r = t.run("quota", 'fun main = let bufToS bufNew %d -> s in (Iecholn save s "quota/lone/f"; '
                  'Iecholn save s "quota/linked/f"; Iecholn save s "quota/ov/f"; Iecholn save load "text" '
                  '"quota/nocow/f"); 0;;\n' % len(new))
        if not r:
            return
        t.expect("a lone file past a quota group", (r.out[0], t.read("quota/lone/f") == old), ("-1", True))
        if overlay:
            t.expect("a lone file past a quota group under overlayfs", (r.out[2], t.read("quota/ov/f") == old),
                     ("-1", True))
        for name, want, index in (("linked", new, 1), ("nocow", text, 3)):
            linked = (r.out[index], t.read("quota/%s/f" % name), t.read("quota/%s/f2" % name))
            if linked not in (("0", want, want), ("-1", old, old)):
                t.fail("a hard-linked file past a quota group (%s)" % name, "gave %s, left %d bytes: %s" % (
                    linked[0], len(linked[1]), "the old content" if linked[1] == old else
                    "the new content" if linked[1] == want else "a mix"))
        t.expect("nothing left", leftovers(os.path.join(disk, "lone"), ["f"]) +
                 leftovers(os.path.join(disk, "linked"), ["f", "f2"]) +
                 leftovers(os.path.join(disk, "nocow"), ["f", "f2"]), [])
    finally:
        if overlay:
            subprocess.run(["umount", overlay])
        subprocess.run(["umount", disk])


def clones_refused(t):
    # A hard-linked file on btrfs is written in place through a copy cloned
    # over it. The copy is given the file's flags, so that a file without
    # copy-on-write (chattr +C) in a directory that compresses new files
    # (btrfs's property), or a compressed one in a directory without
    # copy-on-write, is cloned (the flags change in two steps). Where btrfs
    # refuses the clone, the file is overwritten directly, with room to spare,
    # and saved all the same: files that differ in data checksums (the file
    # system remounted nodatasum since), and a file mounted over a file of
    # another file system (as containers mount /etc/hosts).
    disk = btrfs_mounted(t, "clones", 300 << 20)
    if not disk:
        return
    other = os.path.join(t.tmp, "other")
    os.mkdir(other)
    mounted = []
    try:
        old = os.urandom(1 << 20)
        for name in ("sums", "nocow"):
            os.mkdir(os.path.join(disk, name))
        os.link(put(os.path.join(disk, "sums", "f"), old), os.path.join(disk, "sums", "f2"))
        nocow = put(os.path.join(disk, "nocow", "f"), b"")
        inode_flags(nocow, FS_NOCOW_FL)
        with open(nocow, "wb") as f:
            f.write(old)
        os.link(nocow, nocow + "2")
        subprocess.run(["btrfs", "property", "set", os.path.join(disk, "nocow"), "compression", "zstd"],
                       capture_output=True, check=True)
        os.mkdir(os.path.join(disk, "cowoff"))
        inode_flags(os.path.join(disk, "cowoff"), FS_NOCOW_FL)
        compressed = put(os.path.join(disk, "compressed"), b"")
        inode_flags(compressed, FS_COMPR_FL)
        with open(compressed, "wb") as f:
            f.write(old)
        os.rename(compressed, os.path.join(disk, "cowoff", "f"))
        os.link(os.path.join(disk, "cowoff", "f"), os.path.join(disk, "cowoff", "f2"))
        put(os.path.join(disk, "hosts"), old)
        os.sync()
        if mount("-t", "tmpfs", "tmpfs", other):
            mounted.append(other)
            put(os.path.join(other, "hosts"), b"")
            if mount("--bind", os.path.join(disk, "hosts"), os.path.join(other, "hosts")):
                mounted.append(os.path.join(other, "hosts"))
        # The flags first, seen cloned: a copy that disagrees would only be
        # overwritten over the file, which room to spare hides.
        trace = os.path.join(t.tmp, "clones.trace")
        flagged = ["clones/nocow/f", "clones/cowoff/f"]
        source = os.path.join(t.tmp, "clones-flags.zlk")
        with open(source, "w") as f:
            f.write("fun main = %s 0;;\n" % "".join('Iecholn save "new" "%s"; ' % path for path in flagged))
        r = subprocess.run(strace("-y", "-e", "trace=ioctl", out=trace) + t.command(source), cwd=t.tmp,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60 * zlktest.SLOW)
        cloned = [path for path in flagged if any(call[0] == "ioctl" and call[4] == 0 and "CLONE_RANGE" in call[3] and
                                                  call[2] == os.path.realpath(os.path.join(t.tmp, path))
                                                  for call in traced_calls(trace))]
        t.expect("clones of files with their own flags", (r.stdout, [t.read(path + "2") for path in flagged], cloned),
                 (b"0\n0\n", [b"new", b"new"], flagged))
        # A lone file is replaced (a new inode) by a new file given its flags
        # in two steps, against the ones its directory gives new files.
        lone = [("nocomp", FS_NOCOMP_FL, FS_NOCOW_FL), ("nocow1", FS_NOCOW_FL, FS_NOCOMP_FL),
                ("nocow2", FS_NOCOW_FL, FS_COMPR_FL)]
        for name, directory, own in lone:
            os.mkdir(os.path.join(disk, name))
            inode_flags(os.path.join(disk, name), directory)
            made = put(os.path.join(disk, name + ".f"), b"")
            inode_flags(made, own)
            put(made, b"old")
            os.rename(made, os.path.join(disk, name, "f"))
        inodes = [os.stat(os.path.join(disk, name, "f")).st_ino for name, _, _ in lone]
        r = t.run("flags", "fun main = %s 0;;\n" % "".join('Iecholn save "new" "clones/%s/f"; ' % name
                                                          for name, _, _ in lone))
        if r:
            now = [os.path.join(disk, name, "f") for name, _, _ in lone]
            t.expect("flags against the directory's",
                     [(r.out[i], t.read(path), inode_flags(path) & own, os.stat(path).st_ino != inodes[i])
                      for i, (path, (_, _, own)) in enumerate(zip(now, lone))],
                     [("0", b"new", own, True) for _, _, own in lone])
        if not mount("-o", "remount,nodatasum", disk):
            t.fail("clones refused", "btrfs could not be remounted nodatasum")
            return
        cases = [("clones/sums/f", "clones/sums/f2")]
        if len(mounted) == 2:
            cases.append(("other/hosts", "clones/hosts"))
        r = t.run("clones", "fun main = %s 0;;\n" % "".join('Iecholn save "new" "%s"; ' % path for path, _ in cases))
        if r:
            t.expect("clones refused", [(r.out[i], t.read(seen)) for i, (_, seen) in enumerate(cases)],
                     [("0", b"new")] * len(cases))
    finally:
        for m in reversed(mounted):
            subprocess.run(["umount", m])
        subprocess.run(["umount", disk])


# Between two looks of killed_in_clone: well under the clone's sleeps.
WATCH_PAUSE = 0.0005


def killed_in_clone(p, disk):
    """Waits for the process p to be seen inside the clone of its copy's
    content (an ioctl FICLONERANGE while a deleted file of disk that it holds
    open has bytes) and kills it there: whether it was seen before it ended.
    The process is seen there only while it sleeps in the clone (waiting for
    the copy's blocks to reach the disk), which takes milliseconds: the
    watcher runs at a real-time priority meanwhile, so that busy programs
    beside the test do not keep it from looking, and pauses a little between
    two looks, so that it takes no CPU from the process it watches."""
    pid, deadline = p.pid, time.monotonic() + 60 * zlktest.SLOW
    before = os.sched_getscheduler(0), os.sched_getparam(0)
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    try:
        while p.poll() is None and time.monotonic() < deadline:
            try:
                call = open("/proc/%d/syscall" % pid).read().split()
            except OSError:
                return False
            if len(call) > 2 and call[0] == "16" and int(call[2], 16) == 0x4020940D:
                try:
                    for fd in os.listdir("/proc/%d/fd" % pid):
                        link = os.path.join("/proc/%d/fd" % pid, fd)
                        if os.readlink(link).startswith(disk + "/") and "(deleted)" in os.readlink(link) and \
                                os.stat(link).st_size > 0:
                            p.kill()
                            return True
                except OSError:
                    pass
            time.sleep(WATCH_PAUSE)
        return False
    finally:
        os.sched_setscheduler(0, before[0], before[1])


def clone_padding(t):
    # A hard-linked file on btrfs is written in place through a copy cloned
    # over it. The copy covers every old byte: a save that shrinks the file,
    # killed at either cut (the copy's padding, then the file's), leaves the
    # old content or the new one followed by zeros. Killed during the clone,
    # which goes from the start of the file and stops between two of its
    # steps, it leaves the new content up to some point and the old bytes
    # after it (here the whole new content, then the old bytes past its end),
    # or one of those two. Under a file-size limit (ulimit -f) that
    # the content fits, the save gives 0, whether the old file is shorter than
    # the limit or already longer.
    disk = btrfs_mounted(t, "padding", 512 << 20)
    if not disk:
        return
    try:
        old = bytes(range(1, 256)) * 4096   # no zero byte in it
        new = b"n" * 70000
        put(os.path.join(disk, "new.bin"), new)
        # Killed at the copy's padding: as it was; at the file's cut: the
        # new content, then zeros up to the old length.
        for kill, left in ((1, old), (2, new + bytes(len(old) - len(new)))):
            path = put(os.path.join(disk, "shrink%d" % kill), old)
            os.link(path, path + ".link")
            source = os.path.join(t.tmp, "padding-%d.zlk" % kill)
            with open(source, "w") as f:
                f.write('fun main = Iecholn save load "padding/new.bin" "padding/shrink%d"; 0;;\n' % kill)
            cmd = strace("-e", "trace=ftruncate", "-e", "inject=ftruncate:signal=KILL:when=%d" % kill)
            subprocess.run(cmd + t.command(source), cwd=t.tmp, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60 * zlktest.SLOW)
            got = t.read("padding/shrink%d.link" % kill)
            t.expect("btrfs shrink killed at cut %d" % kill, (len(got), got == left), (len(left), True))
        # Killed during the clone of 48 MiB over 64 MiB.
        old, new = (bytes(range(1, 256)) * 263160)[:64 << 20], b"n" * (48 << 20)
        padded = new + bytes(len(old) - len(new))
        put(os.path.join(disk, "new16.bin"), new)
        source = os.path.join(t.tmp, "padding-clone.zlk")
        with open(source, "w") as f:
            f.write('fun main = Iecholn save load "padding/new16.bin" "padding/clone"; 0;;\n')
        # Until the kill has come in the clone a few times.
        seen, states, want = 0, [], zlktest.rounds(t.a, 10, 5)
        while len(states) < 4 * want and (len(states) < want or seen < 3):
            path = put(os.path.join(disk, "clone"), old)
            if not os.path.exists(path + ".link"):
                os.link(path, path + ".link")
            os.sync()
            p = subprocess.Popen(t.command(source), cwd=t.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            seen += killed_in_clone(p, disk)
            p.wait()
            got = t.read("padding/clone.link")
            cut = next((k for k in range(0, len(got), 4096) if got[k:k + 4096] != padded[k:k + 4096]), len(got))
            while cut < len(got) and cut < len(padded) and got[cut] == padded[cut]:
                cut += 1
            whole = got == new or (len(got) == len(old) and got[cut:] == old[cut:])
            states.append("new" if got == new else "new+zeros" if got == padded else "old" if got == old else
                          "new up to %d, then old" % cut if whole else "mixed otherwise at %d" % cut)
        t.expect("btrfs save killed in its clone: seen there, and what it leaves",
                 (seen >= 3, [s for s in states if s.startswith("mixed")]), (True, []))
        for name, size in (("shorter", 100), ("longer", 20000)):
            path = put(os.path.join(disk, name), b"o" * size)
            os.link(path, path + ".link")
        r = t.run("padding-limit", 'fun main = Iecholn save bufToS bufNew 5000 "padding/shorter"; '
                  'Iecholn save bufToS bufNew 100 "padding/longer"; 0;;\n', limit=8192)
        if r:
            t.expect("btrfs save in place under a size limit it fits",
                     (r.out[:2], t.read("padding/shorter.link"), t.read("padding/longer.link")),
                     (["0", "0"], bytes(5000), bytes(100)))
    finally:
        subprocess.run(["umount", disk])


def overlay_written_once(t):
    # Under overlayfs over ext4 an overwrite may need new room, so a
    # hard-linked file is written in place through a clone of a copy, where
    # one can be had: ext4 has no clones, which is asked before the content
    # is written, so the content is written once, over the file.
    disk = loop_mounted(t, "ovext4", 64 << 20,
                        lambda image: subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True, check=True))
    if not disk:
        return
    merged = os.path.join(t.tmp, "ovmerged")
    os.mkdir(merged)
    try:
        for d in ("lower", "upper", "work"):
            os.mkdir(os.path.join(disk, d))
        layers = "lowerdir=%s,upperdir=%s,workdir=%s" % tuple(os.path.join(disk, d) for d in ("lower", "upper", "work"))
        if not mount("-t", "overlay", "overlay", "-o", layers, merged):
            print("overlayfs case skipped: no overlay mount here")
            return
        try:
            content = b"n" * 300000
            put(os.path.join(disk, "new.bin"), content)
            os.link(put(os.path.join(merged, "f"), b"o" * 1000), os.path.join(merged, "f2"))
            source = os.path.join(t.tmp, "overlay.zlk")
            with open(source, "w") as f:
                f.write('fun main = Iecholn save load "ovext4/new.bin" "ovmerged/f"; 0;;\n')
            trace = os.path.join(t.tmp, "overlay.trace")
            r = subprocess.run(strace("-y", "-e", "trace=write,pwrite64", out=trace) + t.command(source), cwd=t.tmp,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60 * zlktest.SLOW)
            written = sum(call[4] for call in traced_calls(trace) if call[0] in ("write", "pwrite64") and
                          call[2] is not None and not call[2].startswith(("pipe:", "/dev/")) and call[4] > 0)
            t.expect("overlayfs over ext4, in place", (r.stdout, t.read("ovmerged/f2") == content, written),
                     (b"0\n", True, len(content)))
        finally:
            subprocess.run(["umount", merged])
    finally:
        subprocess.run(["umount", disk])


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
        if not mount("-t", "tmpfs", "-o", "size=128k", "tmpfs", full):
            print("skipped: mounting a tmpfs is not permitted here")
            return SKIP
        try:
            full_tmpfs(t, full)
        finally:
            subprocess.run(["umount", full])
        other_users(t)
        bind_mounted(t)
        capabilities(t)
        protected_links(t)
        links_on_the_way(t)
        shared_folders(t)
        fifo_swap_race(t)
        kept_as_written(t)
        append_only_directory(t)
        full_loop_disks(t)
        copy_on_write(t)
        clones_refused(t)
        clone_padding(t)
        overlay_written_once(t)
        quota_group(t)
    return t.outcome("save keeps files, owners and mounts as root sees them")


if __name__ == "__main__":
    sys.exit(main())
