// The writer of whole files: what save, append and the program file promise.
//
// How a file is written is chosen on the open file, never on a name looked up
// twice (chooseWay, decide), and each way keeps its own promise. Success (0)
// is given only once the content is durable: the file written is synced, and
// so is each directory that a new name was made in; a sync that fails gives a
// failure. Own and Stream are the exception: they write where the descriptor
// stands and sync nothing, so 0 there says that the descriptor took the bytes.
//
//   Way            When                            Kill            Full disk           I/O error
//   Own            a descriptor of this process    what was        -1                  -1
//                  (/proc/self/fd/N, /dev/stdout)  written
//   Stream         a FIFO with a reader, a device  what was        -1                  -1
//                                                  written
//   Append         an existing regular file        part of its     -1 before a byte    -1, its bytes cut
//                  (append)                        bytes                               back while last;
//                                                                                      once synced, -1
//                                                                                      with them
//   Create         a missing file                  nothing, or a   -1, no file         -1, no file; once
//                                                  temporary name                      named, -1 with it
//   CreateInPlace  a missing file, in a directory  a part          -1, no file where   -1, what was
//                  that keeps names, without                       plainly full, else  written stays
//                  unnamed files                                   what was written
//   Replace        a regular file with no reason   old or new,     -1, unchanged       -1, unchanged; once
//                  to write it in place            whole                               renamed, -1, new
//   InPlace        a regular file with one of the  a mix (cloned:  -1, unchanged       -1, a mix (old
//                  reasons below                   new, then                           length where the
//                                                  zeros)                              write itself fails)
//
// "Once named" and "once renamed": the directory's sync failed after the new
// name was made, which a crash may undo.
//
// Replace. The new content goes to a new file beside the old one, unnamed
// (O_TMPFILE) where the file system has them, given everything this process
// can see of the old file as writing it in place would have left it (owner,
// group, the mode such a write leaves, the ACLs and extended attributes it can
// read, inode flags, project; trusted.* counts as none without CAP_SYS_ADMIN),
// synced, and renamed over the old one. A temporary name (.zlk-save-...) is
// used only for the moment before the rename, or for the whole write without
// O_TMPFILE; a killed save's is removed by the next save of the file. When all
// SAVE_TEMP_SLOTS names are taken, the new file takes an unpredictable name.
//
// The only reasons to write in place (Reason, decide): the file has other
// hard links; it was reached through a /proc link, with no directory to
// replace it in; it is mounted over; its directory keeps names (append-only,
// immutable) or may not be read, so that a new name in it could not be
// synced; the directory refuses this process a new name; the new file cannot
// be given what the old one has (an owner, a group, an attribute, a flag, a
// project other than the directory gives its new files); there is no room for
// a copy, on a file system that overwrites a file in its own blocks (ext2 to
// ext4, XFS, tmpfs, FAT: overwritesInPlace). Any other failure of the new file
// (out of descriptors, out of memory, an I/O error) gives -1 with the file
// unchanged, and so does no room on any other file system (copy on write:
// btrfs, bcachefs, ZFS, quota groups included; overlayfs, NFS, FUSE, where an
// overwrite may need new room as well).
//
// In place, the room for the new length is taken before a byte of the old
// content changes, so that a full disk leaves the file as it was. Where an
// overwrite may need new room (not overwritesInPlace), that room is the room
// of a copy: the new content is written to an unnamed copy, padded with zeros
// to the old length, and cloned over the file (FICLONERANGE), which is then
// cut to the new length; whether the clone can be had is asked before the
// content is written. No room fails the copy before the file changes, and a
// kill or an I/O error between the clone and the cut leaves the new content
// followed by zeros, never an old byte after it. Where no clone can be had
// (no unnamed copy in the directory, another file system, a clone refused, a
// file longer than the file-size limit lets the copy be), the file is
// overwritten with the room any file system reserves (fallocate), which may
// not cover an overwrite there: a full disk or quota can then leave a mix,
// with -1. An I/O error part way leaves the old length with part of the new
// content over the old (what was added past the old end is cut off). A kill
// leaves a mix that nothing cuts; where the new content is longer, the part
// past the old end is written first, so the file may be left longer, its old
// head followed by the new tail.
//
// The guard (the program file's): an existing regular file is written over
// only when it is empty or begins with the guard's bytes, as read through the
// walk's own descriptor: in place under the turn; replaced by exchanging the
// new file's name (an unpredictable temporary name, never a slot that
// cleaners look at) with the file at the name (RENAME_EXCHANGE), holding the
// old file's turn byte from before the exchange, so that a save in place or
// an append of it ends before, or starts after the file is settled; from the
// exchange until then, the new file holds its own turn's byte, so that one of
// the name waits as for another save's turn and then writes to whichever file
// keeps the name. Guarded saves of one directory take their turns at this
// (GuardTurn). What the exchange brought out is judged after it: removed
// where it is the old file, or a file that another save put there and that
// the walk would have replaced the same way (judgedFile), and the guard lets
// it be written over; else swapped back while the name still holds the new
// file, only the new file removed, the directory synced, and the path looked
// at again. Where another program put a file at the name meanwhile, that
// file keeps (or gets back) the name, what came out keeps the temporary name,
// whole, and the save fails; so does a kill between the exchange and the
// swap back leave it. Where names cannot be exchanged (a file system without
// RENAME_EXCHANGE), the new file is renamed over what the name then holds.
//
// The turn (tryTurn, takeTurn). Saves in place and appends of one file take
// turns through the byte SAVE_LOCK_AT, which another save sees as a lock of
// that byte alone and waits for WRITER_WAIT_MS; with it they take the locks
// that keep a locking reader out, and where another program's lock is in the
// way of any of them they let go of all they took before they wait, up to
// FOREIGN_LOCK_WAIT_MS from when such a lock is first met. When the turn does
// not come in time they give -1 with the file unchanged, never writing
// without it. A reader's lock can make them fail, never mix them. Replacing
// and creating take no lock that a save in place or an append waits for once
// the new file is named (the rename is whole), but for the guard's judgement.
// Against a program that appends without any lock one window is left: an
// append's cut-back after a failure checks that its bytes are still the last
// before it cuts, and a line appended in the instant between the check and
// the cut is lost.
//
// The walk. The path is walked one name at a time with O_PATH | O_NOFOLLOW,
// and every link on the way, the last name's included, is judged before its
// text is followed: in a sticky directory that everyone may write, only a link
// of this user or of the directory's owner (the kernel's protected_symlinks,
// applied whatever the switch says). The same rule holds for the file itself
// there (protected_fifos and protected_regular): it is looked at before it is
// opened, so that a planted FIFO is not even opened, and again on the
// descriptor. The file is opened with O_NOFOLLOW | O_NONBLOCK and without
// O_CREAT, which also checks that this process may write it (a FIFO without a
// reader fails at once). Missing directories are made, each synced in its
// parent. The links of /proc are the kernel's and are followed by it. A file
// found without a name (a save renamed a new one over it meanwhile), or made by
// another program while a missing one was written, sends the walk round again.
// The path is taken as given: PATH_MAX bytes or more, as no open takes, gives
// -1 (callers join a relative path to their current directory first).
//
// A directory is synced through a descriptor open for reading: one this
// process may not read (write and search permission only) cannot be synced. A
// file is then written in place there, and a file created there, or a
// directory made there, is on the disk but its name may not survive a crash.
#include "filesave.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "util.h"

namespace {

// ---------------------------------------------------------------- limits
// Every bound of the writer, with its reason (the turn's two are in filesave.h:
// a reader that locks a file while it reads it in one go lets go within
// FOREIGN_LOCK_WAIT_MS; another save writes gigabytes within WRITER_WAIT_MS,
// and one that holds the turn longer is stuck).

// A lease another program holds on the file: the kernel gives that program
// lease-break-time (45 s by default) to let go.
constexpr int64_t LEASE_WAIT_MS = 60000;
// Between two tries of a lock or an open that another holds: short against
// the waits, long enough not to spin.
constexpr int POLL_US = 10000;
// Walks of one save: each one more means that another program changed the
// name meanwhile; past this many it keeps changing it, and the save gives up.
constexpr int WALKS = 8;
// Links followed along one path: the kernel's own limit.
constexpr int LINK_HOPS = 40;
// Unpredictable names tried once every temporary name is taken: each is free
// but for a planted one, which this many in a row cannot all be.
constexpr int RANDOM_NAMES = 8;
// One write call's share: within ssize_t on either build.
constexpr int64_t WRITE_CHUNK = (int64_t)1 << 30;

// ---------------------------------------------------------------- basics

// A descriptor closed when it goes out of scope, keeping errno.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        int saved = errno;
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
        errno = saved;
    }
    void take(Fd& other) { reset(other.release()); }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; false when close reports that written data may be lost.
    bool closeChecked() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_ = -1;
};

// A full disk or a full quota.
bool noRoom(int error) { return error == ENOSPC || error == EDQUOT; }

// Every byte through the descriptor itself, so that no stream buffer is left
// for a later close to write. A descriptor that another program left
// non-blocking (a pipe on standard output) is waited for.
bool writeAll(int fd, const char* bytes, int64_t count) {
    while (count > 0) {
        ssize_t put = write(fd, bytes, (size_t)(count < WRITE_CHUNK ? count : WRITE_CHUNK));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        if (put <= 0) return false;
        bytes += put;
        count -= put;
    }
    return true;
}

// Through the file offset, which /proc files that refuse pwrite take.
bool writeAt(int fd, int64_t at, const char* bytes, int64_t count) {
    return count == 0 || (lseek(fd, (off_t)at, SEEK_SET) == (off_t)at && writeAll(fd, bytes, count));
}

// Makes what was written to fd (a file, or a directory's new entries)
// durable: false when the disk reports that it may not be. A file system
// that keeps nothing on a disk (/proc's) says EINVAL.
bool synced(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The directory dir (any descriptor of it) open for reading, which syncing it
// and reading its flags need: not open, with errno EACCES, where this process
// may not read it.
int openForReading(int dir) { return openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Makes the directory's new entries durable; one this process may not read
// cannot be synced (the top of the file), which is no failure.
bool syncDirectory(int dir) {
    Fd d(openForReading(dir));
    if (!d.ok()) return errno == EACCES;
    return synced(d.get());
}

// Whether the file-size limit (ulimit -f) lets writes reach size bytes: it
// holds at every offset, so a write past it fails part way even over old
// content.
bool withinSizeLimit(int64_t size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        (uint64_t)size <= (uint64_t)limit.rlim_cur)
        return true;
    errno = EFBIG;
    return false;
}

// ---------------------------------------------------------------- the walk

struct Walk {
    Fd dir;                 // the directory holding the file, O_PATH
    struct stat dirInfo = {};
    std::string name;
    Fd file;                // the file open for writing; not open where it is missing
    int own = -1;           // a descriptor of this process, named through /proc
    bool detached = false;  // reached through a /proc link: no directory to replace it in
    bool readToo = false;   // a guard reads the file's head: a regular file is opened for reading too
};

// Adds the names of path before the names still to walk, which are kept
// last first. "." names nothing on the way; ".." is the kernel's. A path that
// ends with "/" or "/." names a directory, as the kernel reads it: it ends
// with ".", which no file can be.
void pushNames(std::vector<std::string>* pending, const std::string& path) {
    std::vector<std::string> names;
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(at, slash - at);
        if (!name.empty() && name != ".") names.push_back(name);
        else if (slash == path.size()) names.push_back(".");
        at = slash + 1;
    }
    pending->insert(pending->end(), names.rbegin(), names.rend());
}

// The rule of a shared folder, for a link to follow and for the file to
// write: in a sticky directory that everyone may write, only an entry of this
// user or of the directory's owner.
bool mayUse(const struct stat& dir, const struct stat& entry) {
    if (!(dir.st_mode & S_ISVTX) || !(dir.st_mode & S_IWOTH)) return true;
    return entry.st_uid == geteuid() || entry.st_uid == dir.st_uid;
}

// The text of the link opened as fd (O_PATH | O_NOFOLLOW): the link judged
// is the link read.
bool linkText(int fd, std::string* text) {
    char buffer[PATH_MAX];
    ssize_t n = readlinkat(fd, "", buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0 || n == (ssize_t)sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    text->assign(buffer, (size_t)n);
    return true;
}

// Opens the file name in dir for writing. A lease another program holds on
// it is waited for while the kernel asks that program to let go.
int openWaiting(int dir, const char* name, int flags) {
    const int64_t until = monotonicMs() + LEASE_WAIT_MS;
    for (;;) {
        int fd = openat(dir, name, flags, 0666);
        if (fd >= 0 || errno != EWOULDBLOCK || monotonicMs() >= until) return fd;
        usleep(POLL_US);
    }
}

bool onProc(int dir) {
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether dir is the /proc directory of this process's (or thread's)
// descriptors, whose entries are links that no path text reaches
// ("pipe:[...]", "log (deleted)").
bool ownDescriptors(int dir, const struct stat& info) {
    if (!onProc(dir)) return false;
    for (const char* path : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat own;
        if (stat(path, &own) == 0 && sameFile(own, info)) return true;
    }
    return false;
}

// A descriptor name of this process, written as it stands (at its own offset,
// as a shell redirection would) when it is open for writing and is no directory.
bool ownDescriptor(const std::string& name, Walk* w) {
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
        errno = ENOENT;
        return false;
    }
    int fd = std::atoi(name.c_str());
    int flags = fcntl(fd, F_GETFL);
    struct stat info;
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &info) != 0) {
        errno = EBADF;
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return false;
    }
    w->own = fd;
    return true;
}

enum class Walked { Reached, Link, Failed };

// How the file is opened: never waiting for a FIFO's reader, never made.
int openFlags(SaveMode mode) {
    return O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (mode == SaveMode::Append ? O_APPEND : 0);
}

// Opens the file name in w->dir for writing (follow: through a /proc link),
// and for reading too where a guard must read its head and this process may
// read it; only a regular file, as a FIFO open for both needs no reader.
int openFile(const Walk& w, const char* name, SaveMode mode, bool follow) {
    const int flags = openFlags(mode) | (follow ? 0 : O_NOFOLLOW);
    struct stat seen;
    if (w.readToo && fstatat(w.dir.get(), name, &seen, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(seen.st_mode)) {
        Fd fd(openWaiting(w.dir.get(), name, (flags & ~O_ACCMODE) | O_RDWR));
        if (fd.ok() && fstat(fd.get(), &seen) == 0 && S_ISREG(seen.st_mode)) return fd.release();
        if (!fd.ok() && errno != EACCES) return -1;
    }
    return openWaiting(w.dir.get(), name, flags);
}

// The last name: the file itself, opened for writing (Reached; w->file not
// open where it is missing), or a link to follow.
Walked openLast(const std::string& name, SaveMode mode, Walk* w) {
    if (ownDescriptors(w->dir.get(), w->dirInfo)) return ownDescriptor(name, w) ? Walked::Reached : Walked::Failed;
    // Looked at before it is opened too: opening a planted FIFO or device of
    // another user is already something done to it.
    struct stat seen;
    if (fstatat(w->dir.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return Walked::Failed;
    } else if (!S_ISLNK(seen.st_mode) && !mayUse(w->dirInfo, seen)) {
        errno = EACCES;
        return Walked::Failed;
    }
    w->file.reset(openFile(*w, name.c_str(), mode, false));
    if (w->file.ok() && (fstat(w->file.get(), &seen) != 0 || !mayUse(w->dirInfo, seen))) {
        w->file.reset();
        errno = EACCES;
        return Walked::Failed;
    }
    if (w->file.ok() || errno == ENOENT) {
        w->name = name;
        return Walked::Reached;
    }
    return errno == ELOOP ? Walked::Link : Walked::Failed;   // ELOOP: the name is a link
}

// A name on the way (or a last name that is a link), opened without
// following it into next; a missing directory on the way is made (make), and
// synced in its parent.
bool openStep(const std::string& name, bool make, Walk* w, Fd* next, struct stat* info) {
    next->reset(openat(w->dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next->ok() && errno == ENOENT && make) {
        if (mkdirat(w->dir.get(), name.c_str(), 0777) == 0) {
            if (!syncDirectory(w->dir.get())) return false;
        } else if (errno != EEXIST) {
            return false;
        }
        next->reset(openat(w->dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    return next->ok() && fstat(next->get(), info) == 0;
}

// Follows the link opened as next: the links of /proc (a process's
// directory, its working directory, its open files, deleted ones too) by the
// kernel, as no text names what they reach; any other by its text, once the
// shared folder's rule allows it.
Walked followLink(const std::string& name, bool last, SaveMode mode, Fd& next, const struct stat& info, Walk* w,
                  std::vector<std::string>* pending) {
    if (onProc(w->dir.get())) {
        if (last) {
            w->file.reset(openFile(*w, name.c_str(), mode, true));
            w->detached = true;
            return w->file.ok() ? Walked::Reached : Walked::Failed;
        }
        next.reset(openat(w->dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next.ok() || fstat(next.get(), &w->dirInfo) != 0) return Walked::Failed;
        w->dir.take(next);
        return Walked::Link;
    }
    std::string text;
    if (!mayUse(w->dirInfo, info)) {
        errno = EACCES;
        return Walked::Failed;
    }
    if (!linkText(next.get(), &text)) return Walked::Failed;
    if (text[0] == '/') {
        w->dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!w->dir.ok() || fstat(w->dir.get(), &w->dirInfo) != 0) return Walked::Failed;
    }
    pushNames(pending, text);
    return Walked::Link;
}

// Walks path to its file (the top of the file), making missing directories
// on the way, and opens the file for writing (appending for Append). false
// with errno where it cannot be reached or opened, or the shared folder's
// rule refuses it; a missing file is reached with w->file not open.
bool walkTo(const char* path, SaveMode mode, Walk* w) {
    std::vector<std::string> pending;
    pushNames(&pending, path);
    w->dir.reset(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!w->dir.ok() || fstat(w->dir.get(), &w->dirInfo) != 0) return false;
    for (int hops = 0; !pending.empty();) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (last) {
            Walked k = openLast(name, mode, w);
            if (k != Walked::Link) return k == Walked::Reached;
        }
        Fd next;
        struct stat info;
        // Directories are made on the way to a file, never to a path that
        // names a directory, which the kernel would not make either.
        const bool make = !last && pending.front() != "." && pending.front() != "..";
        if (!openStep(name, make, w, &next, &info)) return false;
        if (S_ISLNK(info.st_mode) || last) {
            if (++hops > LINK_HOPS) {
                errno = ELOOP;
                return false;
            }
            if (!S_ISLNK(info.st_mode)) {   // a link when it was opened, no longer one: look again
                pending.push_back(name);
                continue;
            }
            Walked k = followLink(name, last, mode, next, info, w, &pending);
            if (k != Walked::Link) return k == Walked::Reached;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        w->dir.take(next);
        w->dirInfo = info;
    }
    errno = EISDIR;   // the path names a directory
    return false;
}

// ---------------------------------------------------------------- the turn

// Takes an open file description's lock of type on count bytes from start
// (0: to the end of any file), held until its last descriptor is closed: 0,
// or -1 with errno (EAGAIN or EACCES: another holds one; EINVAL or ENOLCK:
// the file takes no such locks).
int lockRange(int fd, short type, int64_t start, int64_t count) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = (off_t)start;
    lock.l_len = (off_t)count;
    return fcntl(fd, F_OFD_SETLK, &lock);
}

int lockWhole(int fd, short type) { return lockRange(fd, type, 0, 0); }

enum class Held { Taken, Save, Other, None };

// Whether the lock F_OFD_GETLK reports over the turn's byte is a save's: the
// byte alone, which only the turn (a write lock) and a guarded replace's hold
// of a file it judges (holdAgainstSaves: mostly a read lock) take.
bool aSavesByte(const struct flock& held) {
    return held.l_type != F_UNLCK && (int64_t)held.l_start == SAVE_LOCK_AT && held.l_len == 1;
}

// Tries the turn's byte on fd with a lock of type: Taken; Save where a save
// holds it; Other where another program's lock lies over it; None (errno)
// where the file takes no such locks.
Held takeByte(int fd, short type) {
    if (lockRange(fd, type, SAVE_LOCK_AT, 1) == 0) return Held::Taken;
    if (errno != EAGAIN && errno != EACCES) return Held::None;
    struct flock held = {};
    held.l_type = type;
    held.l_whence = SEEK_SET;
    held.l_start = (off_t)SAVE_LOCK_AT;
    held.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &held) != 0) return Held::Other;
    // Let go meanwhile: tried again, not counted as another program's lock.
    return held.l_type == F_UNLCK || aSavesByte(held) ? Held::Save : Held::Other;
}

// Lets go of every lock this open file holds, of either kind.
void letGo(int fd) {
    lockWhole(fd, F_UNLCK);
    flock(fd, LOCK_UN);
}

// Takes the three locks of the turn in their order, all or none: the byte,
// the content (a write lock over [0, SAVE_LOCK_AT - 1), which leaves a byte
// between it and the turn's byte so that the kernel never merges the two,
// and another save sees this one's turn as the byte alone), flock's
// exclusive lock. Where one is held by another, the ones taken are let go
// before the caller waits, so that nothing is held while another program is
// in the way (a reader that takes flock's lock and then waits for lockf's).
Held tryTurn(int fd) {
    const Held byte = takeByte(fd, F_WRLCK);
    if (byte != Held::Taken) {
        // A read lock of the byte that this open file holds (a guarded save's,
        // before it writes in place) goes too: another may wait for it.
        if (byte != Held::None) letGo(fd);
        return byte;
    }
    Held h = Held::Taken;
    if (lockRange(fd, F_WRLCK, 0, SAVE_LOCK_AT - 1) != 0)
        h = errno == EAGAIN || errno == EACCES ? Held::Other : Held::None;
    // A file system without flock's locks: nobody holds one there.
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOLCK)
        h = errno == EWOULDBLOCK ? Held::Other : Held::None;
    if (h != Held::Taken) letGo(fd);
    return h;
}

enum class Turn { Taken, Busy, Failed };

// Waits for a lock that tryLock takes: WRITER_WAIT_MS from the start while a
// save holds the turn's byte, FOREIGN_LOCK_WAIT_MS from when another
// program's lock is first in the way. Busy when it does not come by then,
// Failed (errno) where the file takes no locks.
template <typename TryLock>
Turn waitFor(TryLock tryLock) {
    const int64_t start = monotonicMs();
    int64_t foreignSince = -1;
    for (;; usleep(POLL_US)) {
        const Held h = tryLock();
        if (h == Held::Taken) return Turn::Taken;
        if (h == Held::None) return Turn::Failed;
        const int64_t now = monotonicMs();
        if (h == Held::Other && foreignSince < 0) foreignSince = now;
        if (h == Held::Save ? now - start >= WRITER_WAIT_MS : now - foreignSince >= FOREIGN_LOCK_WAIT_MS) {
            errno = EAGAIN;
            return Turn::Busy;
        }
    }
}

// Takes the turn of a save in place or an append of the file open as fd.
//
// Invariant: a regular file is written in place or appended to only through a
// descriptor whose open file holds the turn (tryTurn's three locks): the byte
// SAVE_LOCK_AT, which only a process that may write the file can take, so
// that the saves and appends of zlk processes come one at a time, and the
// locks that keep out a reader that locks the file, taken once no other
// program holds one; it keeps them until its last write, sync and cut-back
// are done and the descriptor is closed.
Turn takeTurn(int fd) { return waitFor([fd] { return tryTurn(fd); }); }

// ---------------------------------------------------------------- temporary names

uint32_t nameHash(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

// A new file is locked by its save from before it has a name until after the
// rename, so a temporary name found unlocked was left by a save that died.
// false when another holds it; where the system has no such locks, nobody does.
bool lockNewFile(int fd) { return lockWhole(fd, F_WRLCK) == 0 || errno == EINVAL; }

// Removes what saves of the file name that died left under its temporary
// names: a regular file with no other link, that no live save holds locked,
// owned by this user or by the file's owner (owner), as a save's new file
// is: a file of anyone else under such a name is left alone. Cleaners of one
// name take turns (flock's exclusive lock, held from the check to the
// unlink), so that one cannot remove, by name, a new file a save made there
// after another cleaner removed the leftover this one had checked.
void removeLeftovers(int dir, const std::string& name, uid_t owner) {
    for (int slot = 0; slot < SAVE_TEMP_SLOTS; slot++) {
        std::string temp = saveTempName(name, slot);
        struct stat seen, info;
        if (fstatat(dir, temp.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) continue;
        Fd fd(openat(dir, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.ok() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
            (info.st_uid != geteuid() && info.st_uid != owner) || flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
            lockWhole(fd.get(), F_RDLCK) != 0)
            continue;
        if (fstatat(dir, temp.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(seen, info))
            unlinkat(dir, temp.c_str(), 0);
    }
}

// An unpredictable name for the new file of the file name, for when every
// temporary name is taken; empty where the kernel gives no random bytes.
std::string randomTempName(const std::string& name) {
    uint32_t r[2];
    if (zelkRand(r, sizeof r) != 0) return "";
    char text[48];
    std::snprintf(text, sizeof text, ".zlk-save-%08x-%08x%08x", (unsigned)nameHash(name), (unsigned)r[0],
                  (unsigned)r[1]);
    return text;
}

// Gives a new file a temporary name of the file name: make(temp) makes the
// entry, or gives -1 with errno (EEXIST: taken). The slots first (where
// slots), so that the next save finds what a killed save left; with all of
// them taken (saves of one file by more programs at once, or names planted to
// take them), an unpredictable name, which a killed save leaves for good.
template <typename Make>
bool takeTempName(const std::string& name, std::string* temp, Make make, bool slots = true) {
    for (int k = slots ? 0 : SAVE_TEMP_SLOTS; k < SAVE_TEMP_SLOTS + RANDOM_NAMES; k++) {
        *temp = k < SAVE_TEMP_SLOTS ? saveTempName(name, k) : randomTempName(name);
        if (temp->empty()) break;
        if (make(temp->c_str()) == 0) return true;
        if (errno != EEXIST) break;
    }
    temp->clear();
    return false;
}

// ---------------------------------------------------------------- the new file

// Why a file is written in place rather than replaced. Named: one of the
// reasons at the top of the file; two more change what is done: a directory
// that keeps names (a missing file is then made in place where no unnamed one
// can be), and no room for a copy (a reason only where an overwrite needs no
// new room: decide). None: it may be replaced.
enum class Reason { None, Named, KeepsNames, NoRoom };

// What became of a way that may meet a reason to write in place.
enum class Outcome { Done, Failed, Appeared, Blocked };

// The reason a refusal (error) of a new file, or of its name, gives, or None
// where it is a failure of its own (out of descriptors, an I/O error).
Reason refusal(int error) {
    // EXDEV within one directory: a file of another project than the directory's.
    if (error == EACCES || error == EPERM || error == EXDEV) return Reason::Named;   // the directory refuses
    if (noRoom(error)) return Reason::NoRoom;
    return Reason::None;
}

// Blocked with the reason, or Failed where there is none.
Outcome blockedBy(Reason reason, Reason* why) {
    *why = reason;
    return reason == Reason::None ? Outcome::Failed : Outcome::Blocked;
}

// A file for the new content: unnamed (O_TMPFILE) where the file system has
// them and /proc can name it, so that a process killed while writing leaves
// nothing, else under a temporary name; locked through lock (a second
// descriptor of it) until the save ends.
struct NewFile {
    Fd fd, lock;
    std::string temp;
};

// Gives the unnamed file the name in dir: through /proc, or by the descriptor
// itself where /proc is not mounted (which needs privilege).
int linkUnnamed(int fd, int dir, const char* name) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int k = linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW);
    if (k != 0 && errno == ENOENT) k = linkat(fd, "", dir, name, AT_EMPTY_PATH);
    return k;
}

// Makes the new file in dir: Done, Failed, or Blocked with the reason.
// named false: only an unnamed one (a directory that keeps names).
// Whether O_TMPFILE's error says that the file system has no unnamed files.
bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Whether an unnamed file can be given a name here: through /proc, or by the
// descriptor alone, which only root may.
bool canNameUnnamed() { return access("/proc/self/fd", X_OK) == 0 || geteuid() == 0; }

Outcome makeNewFile(int dir, const std::string& name, mode_t mode, bool named, bool slots, NewFile* n, Reason* why) {
    if (canNameUnnamed()) n->fd.reset(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    else errno = EOPNOTSUPP;
    if (n->fd.ok()) {
        n->lock.reset(dup(n->fd.get()));
        return n->lock.ok() && lockNewFile(n->lock.get()) ? Outcome::Done : Outcome::Failed;
    }
    // Refusals of the directory and no room hold for a named file too.
    if (!noUnnamedFiles(errno)) return blockedBy(refusal(errno), why);
    if (!named) return blockedBy(Reason::KeepsNames, why);
    // A leftover of a dead save may be removed between making the name and
    // locking it: the name must still be this file once it is locked.
    bool made = takeTempName(name, &n->temp, [&](const char* temp) {
        n->fd.reset(openat(dir, temp, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
        struct stat made, seen;
        if (!n->fd.ok() || fstat(n->fd.get(), &made) != 0) return -1;
        n->lock.reset(dup(n->fd.get()));
        const bool duplicated = n->lock.ok();
        if (duplicated && lockNewFile(n->lock.get()) && fstatat(dir, temp, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(made, seen))
            return 0;
        // Not kept: removed again while it is still this file, the error kept.
        int error = duplicated ? EEXIST : errno;
        if (fstatat(dir, temp, &seen, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(made, seen)) unlinkat(dir, temp, 0);
        n->fd.reset();
        n->lock.reset();
        errno = error;
        return -1;
    }, slots);
    return made ? Outcome::Done : blockedBy(refusal(errno), why);
}

void discard(int dir, NewFile* n) {
    if (!n->temp.empty()) unlinkat(dir, n->temp.c_str(), 0);
    n->temp.clear();
}

// Gives the finished new file, under its temporary name, the name of a file
// that was missing, never replacing one made meanwhile.
int nameWithoutReplacing(int dir, const char* temp, const char* name) {
    if (renameat2(dir, temp, dir, name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (linkat(dir, temp, dir, name, 0) != 0) return -1;   // a file system without the flag
    unlinkat(dir, temp, 0);
    return 0;
}

// A value whose size may change between asking it and reading it (ERANGE):
// get(buffer, size) as the *xattr calls.
template <typename Get>
bool readSized(Get get, std::string* value) {
    for (;;) {
        ssize_t n = get(nullptr, 0);
        if (n < 0) return false;
        // One byte more: a size of 0 would only ask the size again, which a
        // value grown meanwhile would give as if it were the value.
        value->resize((size_t)n + 1);
        n = get(value->data(), value->size());
        if (n >= 0) {
            value->resize((size_t)n);
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// The names of the file's extended attributes (ACLs among them).
bool attributeNames(int fd, std::vector<std::string>* names) {
    std::string list;
    if (!readSized([fd](char* b, size_t s) { return flistxattr(fd, b, s); }, &list))
        return errno == ENOTSUP;   // a file system without attributes
    for (size_t at = 0; at < list.size(); at += std::strlen(&list[at]) + 1) names->emplace_back(&list[at]);
    return true;
}

// Attributes that vouch for the content they were set on (file capabilities,
// integrity hashes): the kernel drops them on any write, so new content does
// not get them either.
bool vouchesForContent(const std::string& name) {
    return name == "security.capability" || name == "security.ima" || name == "security.evm";
}

// Gives the new file the old one's attributes, as far as this process can
// list them (trusted.* only with CAP_SYS_ADMIN), and nothing else (a default
// ACL of the directory gave it its own); those that vouch for the content
// only when the content stays (rewritten false).
bool carryAttributes(int old, int fd, bool rewritten) {
    std::vector<std::string> names, own;
    if (!attributeNames(old, &names) || !attributeNames(fd, &own)) return false;
    std::string value, current;
    for (const std::string& name : names) {
        if (rewritten && vouchesForContent(name)) continue;
        const char* n = name.c_str();
        if (!readSized([old, n](char* b, size_t s) { return fgetxattr(old, n, b, s); }, &value)) return false;
        if (readSized([fd, n](char* b, size_t s) { return fgetxattr(fd, n, b, s); }, &current) && current == value)
            continue;
        if (fsetxattr(fd, n, value.data(), value.size(), 0) != 0) return false;
    }
    for (const std::string& name : own) {
        bool kept = false;
        for (const std::string& other : names)
            kept = kept || (other == name && !(rewritten && vouchesForContent(name)));
        if (!kept && fremovexattr(fd, name.c_str()) != 0) return false;
    }
    return true;
}

// The inode flags a file has of its own (chattr): those a file system sets
// by itself (extents, inline data) are left out, and so are append-only and
// immutable, which a file open for writing cannot have.
constexpr int CARRIED_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                              FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL |
                              FS_PROJINHERIT_FL;

// Whether an ioctl's error says that the file system has no such thing.
bool notHere(int error) { return error == ENOTTY || error == ENOTSUP || error == EINVAL || error == ENOSYS; }

// A file's carried flags; 0 on a file system without flags, -1 when they cannot be read.
int carriedFlags(int fd) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return flags & CARRIED_FLAGS;
    return notHere(errno) ? 0 : -1;
}

// Whether the new file has the old one's project. It has the one its
// directory gives new files, and a file of another project could not be
// renamed into such a directory (EXDEV): a file of another project than its
// directory's is written in place.
bool sameProject(int old, int fd) {
    struct fsxattr a = {}, b = {};
    if (ioctl(old, FS_IOC_FSGETXATTR, &a) != 0) return notHere(errno);   // no projects here
    if (ioctl(fd, FS_IOC_FSGETXATTR, &b) != 0) return false;
    if (a.fsx_projid == b.fsx_projid) return true;
    errno = EPERM;   // a project this process does not give
    return false;
}

// Gives fd the flags of mask that want has, in two steps: those to clear,
// then those to set, as some may not change at once (btrfs's
// no-copy-on-write and compression).
bool setFlags(int fd, int mask, int want) {
    int all = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &all) != 0) return false;
    if ((all & mask) == (want & mask)) return true;
    all &= ~(mask & ~want);
    if (ioctl(fd, FS_IOC_SETFLAGS, &all) != 0) return false;
    all |= want & mask;
    return ioctl(fd, FS_IOC_SETFLAGS, &all) == 0;
}

// Gives the new file, still empty (copy-on-write can only be turned off
// then), the old one's flags; false when they differ still.
bool carryFlags(int old, int fd) {
    int want = carriedFlags(old), have = carriedFlags(fd);
    if (want < 0 || have < 0) return false;
    if (want != have) {
        if (!setFlags(fd, CARRIED_FLAGS, want)) return false;
        if (carriedFlags(fd) != want) {
            errno = EPERM;   // the file system would not take them
            return false;
        }
    }
    return sameProject(old, fd);
}

// Gives the new file what a write of the old file in place would leave:
// owner and group (before all else: a change of owner clears the set-ID
// bits), flags (before the attributes, which some flags refuse: btrfs's
// compression without copy-on-write), attributes, mode. Done, Failed, or
// Blocked where this process cannot give something the old file has (or the
// file system refuses it: EINVAL).
Outcome carryOver(int old, const struct stat& info, int fd, bool rewritten, Reason* why) {
    struct stat now;
    if (fstat(fd, &now) != 0) return Outcome::Failed;
    bool ok = (now.st_uid == info.st_uid && now.st_gid == info.st_gid) || fchown(fd, info.st_uid, info.st_gid) == 0;
    // With an ACL, the group bits are its mask: the old mask again, after it.
    ok = ok && carryFlags(old, fd) && carryAttributes(old, fd, rewritten) && fchmod(fd, info.st_mode & 07777) == 0;
    if (ok) return Outcome::Done;
    if (errno == EPERM || errno == EACCES || errno == ENOTSUP || errno == EINVAL)
        return blockedBy(Reason::Named, why);   // cannot give what the old file has
    return blockedBy(noRoom(errno) ? Reason::NoRoom : Reason::None, why);
}

// ---------------------------------------------------------------- the guard

enum class Guarded { Write, Other, Unreadable, Failed };

// What the guard says of the file open as fd: a regular file that is neither
// empty nor begins with its prefix is kept, and so is one whose head this
// process may not read (fd open for writing only, as where it may not read
// the file), unless it is empty.
Guarded guardSays(const SaveGuard* guard, int fd) {
    struct stat info;
    if (!guard) return Guarded::Write;
    if (fstat(fd, &info) != 0) return Guarded::Failed;
    if (!S_ISREG(info.st_mode) || info.st_size == 0) return Guarded::Write;
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) return Guarded::Unreadable;
    char head[64];
    const int length = guard->length < 64 ? guard->length : 64;
    int got = 0;
    while (got < length) {
        ssize_t n = pread(fd, head + got, (size_t)(length - got), got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Guarded::Failed;
        if (n == 0) break;
        got += (int)n;
    }
    return got == 0 || (got == length && std::memcmp(head, guard->prefix, (size_t)length) == 0) ? Guarded::Write
                                                                                                 : Guarded::Other;
}

// Whether the guard keeps the file open as fd, with the result that says so.
bool keptByGuard(const SaveGuard* guard, int fd, SaveResult* result) {
    switch (guardSays(guard, fd)) {
    case Guarded::Write: return false;
    case Guarded::Other: *result = SaveResult::KeptOther; break;
    case Guarded::Unreadable: *result = SaveResult::KeptUnreadable; break;
    case Guarded::Failed: *result = SaveResult::Failed; break;
    }
    return true;
}

// ---------------------------------------------------------------- choosing

unsigned long fileSystemOf(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 ? (unsigned long)fs.f_type & 0xFFFFFFFFUL : 0;
}

// File systems that overwrite a file in its own blocks, so that an overwrite
// needs no new room but what fallocate reserves: ext2, ext3 and ext4, XFS
// (shared blocks unshared first), tmpfs and ramfs, FAT and exFAT, and those
// that keep nothing on a disk (/proc, /sys). On any other (those that copy on
// write, and overlayfs, NFS or FUSE, whatever lies under them) an overwrite
// may need new room that nothing can reserve.
bool overwritesInPlace(unsigned long type) {
    switch (type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC: return true;
    default: return false;
    }
}

enum class Way { Fail, Again, Own, Stream, Append, Create, CreateInPlace, Replace, InPlace };

// The one choice between replacing a file (or making a missing one whole)
// and writing it in place, on the reason that the file, or a try at
// replacing it, showed (fd: the file; -1 where it is missing): otherwise where
// there is none (Replace when choosing; Fail once a try failed of itself).
// No room for a copy sends a file in place only where an overwrite needs no
// new room; a missing file goes in place only where its directory keeps
// names and no unnamed file could be made.
Way decide(Reason r, int fd, Way otherwise) {
    if (r == Reason::None) return otherwise;
    if (fd < 0) return r == Reason::KeepsNames ? Way::CreateInPlace : Way::Fail;
    if (r == Reason::NoRoom && !overwritesInPlace(fileSystemOf(fd))) return Way::Fail;
    return Way::InPlace;
}

struct Choice {
    Way way = Way::Fail;
    Reason reason = Reason::None;
    struct stat info = {};   // the file's, where it exists
    Fd dirRead;              // its directory open for reading; not open through /proc or where it may not be read
};

// 1 where the directory (open for reading) keeps every name made in it
// (append-only) or takes none (immutable), 0 where not, -1 with errno.
int keepsNames(int dirRead) {
    int flags = 0;
    if (ioctl(dirRead, FS_IOC_GETFLAGS, &flags) != 0) return notHere(errno) ? 0 : -1;
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) ? 1 : 0;
}

// A file mounted over another (as containers mount /etc/hosts) cannot be
// renamed over.
bool mountedOver(int fd) {
    struct statx info;
    if (statx(fd, "", AT_EMPTY_PATH, 0, &info) != 0) return false;
    return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Chooses the way to write what the walk reached (the table at the top of the
// file), and for a regular file the reason, if any, to write it in place.
void chooseWay(const Walk& w, SaveMode mode, Choice* c) {
    if (w.own >= 0) {
        c->way = Way::Own;
        return;
    }
    if (w.file.ok()) {
        if (fstat(w.file.get(), &c->info) != 0) return;
        if (!S_ISREG(c->info.st_mode)) {
            c->way = Way::Stream;
            return;
        }
        if (c->info.st_nlink == 0 && !w.detached) {   // renamed over meanwhile
            c->way = Way::Again;
            return;
        }
        if (mode == SaveMode::Append) {
            c->way = Way::Append;
            return;
        }
    }
    // A missing file, appended to or not, is made whole with the content.
    if (!w.detached) {
        c->dirRead.reset(openForReading(w.dir.get()));
        if (!c->dirRead.ok() && errno != EACCES) return;
    }
    // Detached: no directory to replace it in; one that may not be read: a
    // new name could not be synced there.
    Reason r = w.detached || !c->dirRead.ok() ? Reason::Named : Reason::None;
    if (r == Reason::None) {
        int keeps = keepsNames(c->dirRead.get());
        if (keeps < 0) return;
        if (keeps) r = Reason::KeepsNames;
    }
    if (!w.file.ok()) {
        c->way = Way::Create;
        c->reason = r;
        return;
    }
    if (r == Reason::None && (c->info.st_nlink > 1 || mountedOver(w.file.get()))) r = Reason::Named;
    c->reason = r;
    c->way = decide(r, w.file.get(), Way::Replace);
}

// ---------------------------------------------------------------- streams and descriptors

// Own (the table at the top), within the file-size limit for a regular file.
SaveResult writeOwn(int fd, const SaveGuard* guard, const char* bytes, int64_t count) {
    SaveResult kept;
    struct stat info;
    if (fstat(fd, &info) != 0) return SaveResult::Failed;
    // Named through /proc in the first place: a regular file is read through
    // it where the descriptor is open for writing only.
    Fd reader;
    if (guard && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY && S_ISREG(info.st_mode))
        reader.reset(open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (keptByGuard(guard, reader.ok() ? reader.get() : fd, &kept)) return kept;
    if (S_ISREG(info.st_mode) && count > 0) {
        int flags = fcntl(fd, F_GETFL);
        off_t at = flags >= 0 && (flags & O_APPEND) ? info.st_size : lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && !withinSizeLimit((int64_t)at + count)) return SaveResult::Failed;
    }
    return writeAll(fd, bytes, count) ? SaveResult::Stream : SaveResult::Failed;
}

// Stream (the table at the top).
SaveResult writeStream(Fd& fd, const char* bytes, int64_t count) {
    int flags = fcntl(fd.get(), F_GETFL);
    bool ok = flags >= 0 && fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == 0 && writeAll(fd.get(), bytes, count);
    return fd.closeChecked() && ok ? SaveResult::Stream : SaveResult::Failed;
}

// ---------------------------------------------------------------- appending

// Whether the file system has needed bytes free: surely (where room cannot
// be reserved: the blocks anyone may take), or at all (the blocks this
// process may take, root the reserved ones too). Best effort, as others may
// take the room meanwhile. A file system that counts no blocks (/proc, /sys)
// does not say, and is taken to have room.
bool freeRoom(int fd, int64_t needed, bool surely) {
    struct statvfs vfs;
    if (needed <= 0 || fstatvfs(fd, &vfs) != 0 || vfs.f_blocks == 0) return true;
    // In blocks, so that nothing overflows on either build.
    const uint64_t block = vfs.f_frsize ? (uint64_t)vfs.f_frsize : 1;
    const uint64_t free = !surely && geteuid() == 0 ? (uint64_t)vfs.f_bfree : (uint64_t)vfs.f_bavail;
    return free >= ((uint64_t)needed + block - 1) / block;
}

// Whether the file system plainly lacks needed bytes of new room. Asked
// before anything touches the file: a write or a reservation that starts
// clears the set-ID bits and file capabilities and stamps the times, even
// when it then fails, and none of that can safely be put back.
bool plainlyNoRoom(int fd, int64_t needed) { return !freeRoom(fd, needed, false); }

// Append (the table at the top): the room for the bytes is taken first where
// the file system can, and the file-size limit checked, in the turn. Bytes
// written here that fail part way, or cannot be synced, are cut off again
// only while they are the last in the file: what another program appended
// without a turn stays.
Outcome writeAppend(Walk& w, const char* bytes, int64_t count) {
    if (takeTurn(w.file.get()) != Turn::Taken) return Outcome::Failed;
    const int fd = w.file.get();
    struct stat info;
    if (fstat(fd, &info) != 0) return Outcome::Failed;
    if (info.st_nlink == 0 && !w.detached) return Outcome::Appeared;   // renamed over while it waited
    if (count > 0 && !withinSizeLimit(info.st_size + count)) return Outcome::Failed;
    if (count > 0 && (plainlyNoRoom(fd, count) ||
                      (fallocate(fd, FALLOC_FL_KEEP_SIZE, info.st_size, count) != 0 && noRoom(errno)))) {
        errno = ENOSPC;
        return Outcome::Failed;
    }
    const bool any = count > 0;
    int64_t start = -1, end = -1;
    bool joined = true;   // the bytes written here stand together
    while (count > 0) {
        ssize_t put = write(fd, bytes, (size_t)(count < WRITE_CHUNK ? count : WRITE_CHUNK));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        off_t now = lseek(fd, 0, SEEK_CUR);   // the end of these bytes, appending
        if (now < 0 || (start >= 0 && now - put != end)) joined = false;
        if (start < 0) start = now - put;
        end = now;
        bytes += put;
        count -= put;
    }
    bool ok = count == 0 && (!any || synced(fd));
    if (!ok && start >= 0 && joined && fstat(fd, &info) == 0 && info.st_size == end) (void)!ftruncate(fd, start);
    return w.file.closeChecked() && ok ? Outcome::Done : Outcome::Failed;
}

// ---------------------------------------------------------------- creating and replacing

// Create (the table at the top): named without replacing a file made
// meanwhile (Appeared: looked at again as the existing file it now is);
// Blocked in a directory that keeps names where no unnamed file can be made.
Outcome writeCreate(const Walk& w, const Choice& c, const char* bytes, int64_t count, Reason* why) {
    const int dir = w.dir.get();
    const bool named = c.reason != Reason::KeepsNames;
    if (named) removeLeftovers(dir, w.name, geteuid());
    NewFile n;
    Outcome made = makeNewFile(dir, w.name, 0666, named, true, &n, why);
    if (made != Outcome::Done) return made;
    bool ok = writeAll(n.fd.get(), bytes, count) && synced(n.fd.get());
    if (!n.fd.closeChecked() || !ok) {
        discard(dir, &n);
        return Outcome::Failed;
    }
    int k = n.temp.empty() ? linkUnnamed(n.lock.get(), dir, w.name.c_str())
                           : nameWithoutReplacing(dir, n.temp.c_str(), w.name.c_str());
    if (k != 0) {
        discard(dir, &n);
        return errno == EEXIST ? Outcome::Appeared : Outcome::Failed;
    }
    n.lock.reset();   // named: a save in place or an append of it may take its turn
    return !c.dirRead.ok() || synced(c.dirRead.get()) ? Outcome::Done : Outcome::Failed;
}

// Holds the turn's byte of the file open as fd against saves in place and
// appends, as a guarded save looks at it: a read lock (or, where fd may only
// write, a write lock, which is what they take), waited for as the turn is.
bool holdAgainstSaves(int fd) {
    const short type = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY ? F_WRLCK : F_RDLCK;
    // Failed: a file system without such locks, where no save takes a turn.
    const Turn t = waitFor([fd, type] { return takeByte(fd, type); });
    return t == Turn::Taken || t == Turn::Failed;
}

// Whether the entry name in dir is the file info describes.
bool names(int dir, const char* name, const struct stat& info) {
    struct stat now;
    return fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, info);
}

// Guarded saves of one directory take turns (flock's lock of the directory,
// open for reading) from before they hold the old file until what their
// exchange of names brought out is settled, so that no two exchange names at
// once; waited for as a save's turn. Let go when it goes out of scope.
class GuardTurn {
public:
    explicit GuardTurn(int dirRead) : fd_(dirRead) {
        // Failed: a file system without flock's locks, where nothing takes this turn.
        const Turn t = waitFor([dirRead] {
            if (flock(dirRead, LOCK_EX | LOCK_NB) == 0) return Held::Taken;
            return errno == EWOULDBLOCK ? Held::Save : Held::None;
        });
        taken_ = t == Turn::Taken;
        ok_ = taken_ || t == Turn::Failed;
    }
    GuardTurn(const GuardTurn&) = delete;
    GuardTurn& operator=(const GuardTurn&) = delete;
    ~GuardTurn() {
        int saved = errno;
        if (taken_) flock(fd_, LOCK_UN);
        errno = saved;
    }
    bool ok() const { return ok_; }

private:
    int fd_;
    bool taken_ = false, ok_ = false;
};

enum class Swap { Done, LookAgain, Failed, NoExchange, Refused, NotHeld };

// The file that a guarded save's exchange brought out (temp, its status in
// out), where it may be judged as the walk's file would be and written over:
// the old file, held from before, still without another name; or another file
// that a save of the name put there meanwhile, as the walk would have replaced
// it: a regular file without another name, of the old file's owner, group and
// mode, under the shared folder's rule, that this process may open for writing
// (through other), held against saves in place in its turn. -1 where it must
// be looked at again by the walk instead.
int judgedFile(const Walk& w, const char* temp, struct stat* out, Fd* other) {
    struct stat old, seen;
    const int dir = w.dir.get();
    if (fstatat(dir, temp, out, AT_SYMLINK_NOFOLLOW) != 0 || fstat(w.file.get(), &old) != 0 || out->st_nlink != 1)
        return -1;
    if (sameFile(*out, old)) return w.file.get();
    if (!S_ISREG(out->st_mode) || out->st_uid != old.st_uid || out->st_gid != old.st_gid ||
        out->st_mode != old.st_mode || !mayUse(w.dirInfo, *out))
        return -1;
    for (int access : {O_RDWR, O_WRONLY}) {
        other->reset(openat(dir, temp, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (other->ok() || errno != EACCES) break;
    }
    return other->ok() && fstat(other->get(), &seen) == 0 && sameFile(seen, *out) && holdAgainstSaves(other->get())
               ? other->get()
               : -1;
}

// Gives the new file (newLock: its lock), under its temporary name temp (an
// unpredictable one, which no cleaner of leftovers looks at and no other save
// takes), the name of the file the walk opened, and only where the guard lets
// that file be written over: the names are exchanged, then what came out is
// judged, holding the old file against saves in place from before the
// exchange (holdAgainstSaves). Done: a file judgedFile gives, which the guard
// lets be written over, and it is removed. LookAgain: anything else (what the
// guard keeps, a hard link made meanwhile, a file put at the name that the
// walk would write otherwise) is swapped back while the name still holds the
// new file, and only the new file is removed: the path is to be looked at
// again, as the walk looks at a file.
// Failed: another program put a file at the name meanwhile, which keeps (or
// gets back) the name, and what came out keeps the temporary name, whole; or
// a directory that cannot be synced after the swap back. NoExchange: a file
// system without the exchange. Refused (errno): the exchange was refused.
// NotHeld: nothing done, the turn did not come.
Swap swapGuarded(const SaveGuard* guard, const Walk& w, int dirRead, const char* temp, Fd* newLock) {
    const int dir = w.dir.get(), old = w.file.get();
    const char* name = w.name.c_str();
    struct stat mine, out;
    GuardTurn turn(dirRead);
    if (!turn.ok() || fstat(newLock->get(), &mine) != 0 || !holdAgainstSaves(old)) return Swap::NotHeld;
    // The new file's lock narrowed to the turn's byte, which no cleaner looks
    // at (the temporary name is none of theirs): once it has the name, a save
    // in place or an append of it waits for the judgement as for another
    // save's turn, and then writes to whichever file keeps the name.
    lockRange(newLock->get(), F_UNLCK, 0, SAVE_LOCK_AT);
    lockRange(newLock->get(), F_UNLCK, SAVE_LOCK_AT + 1, 0);
    if (renameat2(dir, temp, dir, name, RENAME_EXCHANGE) != 0)
        return errno == EINVAL || errno == ENOSYS ? Swap::NoExchange : Swap::Refused;
    Fd other;
    const int judged = judgedFile(w, temp, &out, &other);
    if (judged >= 0 && guardSays(guard, judged) == Guarded::Write) {
        if (names(dir, temp, out)) unlinkat(dir, temp, 0);
        return Swap::Done;
    }
    if (!names(dir, name, mine) || renameat2(dir, temp, dir, name, RENAME_EXCHANGE) != 0) {
        errno = EEXIST;
        return Swap::Failed;
    }
    if (!names(dir, temp, mine)) {
        // Another program put a file at the name in the instant before the
        // swap back: it goes back to the name, what came out keeps the
        // temporary name.
        renameat2(dir, temp, dir, name, RENAME_EXCHANGE);
        errno = EEXIST;
        return Swap::Failed;
    }
    unlinkat(dir, temp, 0);
    // What another program saved at the name is back there for good.
    return synced(dirRead) ? Swap::LookAgain : Swap::Failed;
}

// Replace (the table at the top): Blocked with the reason where no new file
// can be made, given what the old file has, or named.
Outcome writeReplace(const Walk& w, const Choice& c, const SaveGuard* guard, const char* bytes, int64_t count,
                    Reason* why, SaveResult* result) {
    if (keptByGuard(guard, w.file.get(), result)) return Outcome::Done;
    const int dir = w.dir.get();
    const char* name = w.name.c_str();
    const struct stat& old = c.info;
    removeLeftovers(dir, w.name, old.st_uid);
    NewFile n;
    auto drop = [&](Outcome o) {   // the new file goes
        discard(dir, &n);
        return o;
    };
    // A guarded save swaps names with the old file, which then has the new
    // file's temporary name for a moment: never one that cleaners look at.
    Outcome step = makeNewFile(dir, w.name, 0600, true, !guard, &n, why);
    if (step == Outcome::Done) step = carryOver(w.file.get(), old, n.fd.get(), count > 0 || old.st_size > 0, why);
    if (step != Outcome::Done) return drop(step);
    // Cut as a write in place would be: the set-ID bits go as they would.
    if (!writeAll(n.fd.get(), bytes, count) || (old.st_size > count && ftruncate(n.fd.get(), count) != 0))
        return drop(blockedBy(noRoom(errno) ? Reason::NoRoom : Reason::None, why));
    bool ok = synced(n.fd.get());
    if (!n.fd.closeChecked() || !ok) return drop(Outcome::Failed);
    if (n.temp.empty() &&
        !takeTempName(
            w.name, &n.temp, [&](const char* temp) { return linkUnnamed(n.lock.get(), dir, temp); }, !guard))
        return blockedBy(refusal(errno), why);
    const Swap swapped = guard ? swapGuarded(guard, w, c.dirRead.get(), n.temp.c_str(), &n.lock) : Swap::NoExchange;
    if (swapped == Swap::NotHeld) return drop(Outcome::Failed);
    if (swapped == Swap::Refused) return drop(blockedBy(refusal(errno), why));
    if (swapped == Swap::Failed) return Outcome::Failed;
    if (swapped == Swap::LookAgain) return Outcome::Appeared;
    // EBUSY: mounted over.
    if (swapped == Swap::NoExchange && renameat(dir, n.temp.c_str(), dir, name) != 0)
        return drop(blockedBy(errno == EBUSY ? Reason::Named : refusal(errno), why));
    *result = SaveResult::Replaced;
    n.lock.reset();   // named: a save in place or an append of it may take its turn
    // The file has its new content now; whether a crash keeps it, only the
    // directory's sync says.
    return synced(c.dirRead.get()) ? Outcome::Done : Outcome::Failed;
}

// ---------------------------------------------------------------- writing in place

// Whether the first count bytes of the file have a hole, which an overwrite
// must fill with new room. (A file system that cannot tell says none.)
bool holeWithin(int fd, int64_t count) {
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole >= 0 && (int64_t)hole < count;
}

// Takes the room for count bytes written over the file, the first kept of
// them over its old content, before any of it changes: reserved with
// fallocate, keeping the size, so that a reservation that fails shows
// nothing (shared blocks of a reflinked XFS file unshared first). Where
// nothing can be reserved, an overwrite fits over blocks the file has, and
// over holes only with that much free room.
bool reserveRoom(int fd, unsigned long type, int64_t kept, int64_t count) {
    if (count == 0) return true;
    if (kept > 0 && type == XFS_SUPER_MAGIC && fallocate(fd, FALLOC_FL_UNSHARE_RANGE, 0, kept) != 0 &&
        noRoom(errno))
        return false;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, count) == 0) return true;
    if (noRoom(errno)) return false;
    return !holeWithin(fd, kept) || freeRoom(fd, kept, true);
}

// Cuts off what a failed write in place added past the old end, and only
// that: a file grown past count is another program's doing.
void cutBack(int fd, int64_t old, int64_t count) {
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_size >= old && now.st_size <= (old > count ? old : count))
        (void)!ftruncate(fd, old);
}

// Gives the copy the file's copy-on-write and compression flags, while the
// copy is still empty: blocks are cloned only between files that agree on
// copy-on-write, and a file without it takes no compression (not even what
// its directory gives new files).
bool sameCopyOnWrite(int fd, int copy) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return notHere(errno);
    return setFlags(copy, FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL, flags) || notHere(errno);
}

// Whether FICLONERANGE's error says that no clone can be had between the two
// files: two file systems (a file mounted over), files that differ in data
// checksums, a file system without clones (ZFS without block cloning, NFS,
// FUSE, overlayfs over one without).
bool noClone(int error) { return error == EOPNOTSUPP || error == EXDEV || error == EINVAL || error == ENOTTY; }

// Where an overwrite may need new room: the content written to an unnamed
// copy in dir, then cloned over the file open as fd and cut to its length,
// so that a full disk or quota fails the copy before the file changes. The
// copy is padded with zeros to the old length where the content is shorter:
// the clone covers every old byte, so a kill before the cut leaves the new
// content followed by zeros, never by old bytes. 1 done, -1 failed, 0 where
// no clone can be had here, asked before the content is written (nothing
// changed): no unnamed copy in the directory, another file system, a clone
// refused, or a file longer than the size limit lets a copy be.
int cloneOver(int fd, int dir, const char* bytes, int64_t count) {
    struct stat file, mine;
    if (fstat(fd, &file) != 0) return -1;
    const int64_t length = count > (int64_t)file.st_size ? count : (int64_t)file.st_size;
    if (!withinSizeLimit(length)) return 0;
    Fd copy(openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!copy.ok()) {
        const bool none = noUnnamedFiles(errno) || refusal(errno) == Reason::Named || errno == ENOENT ||
                          errno == ENOTDIR || errno == EROFS;
        return none ? 0 : -1;
    }
    if (fstat(copy.get(), &mine) != 0) return -1;
    if (file.st_dev != mine.st_dev || !sameCopyOnWrite(fd, copy.get())) return 0;
    struct file_clone_range range = {};
    range.src_fd = copy.get();   // to the end of the copy, which is at least the file's
    // Asked while the copy is empty, which clones nothing.
    if (ioctl(fd, FICLONERANGE, &range) != 0) return noClone(errno) ? 0 : -1;
    if (!writeAll(copy.get(), bytes, count) || ftruncate(copy.get(), (off_t)length) != 0) return -1;
    if (length > 0 && ioctl(fd, FICLONERANGE, &range) != 0) return -1;
    return (count == length || ftruncate(fd, (off_t)count) == 0) && synced(fd) ? 1 : -1;
}

// Writes the content over the file open as fd without emptying it first
// (the top of the file): cloned from a copy where an overwrite may need new
// room, else with the room for the new length taken before a byte of the old
// content changes and the part past the old end written first. Then the file
// is cut to the new length and synced. A write that the disk fails cuts off
// what it added past the old end; what it wrote over the old bytes stays.
bool overwrite(int fd, int dir, const char* bytes, int64_t count) {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    const unsigned long type = fileSystemOf(fd);
    if (!overwritesInPlace(type)) {
        int k = cloneOver(fd, dir, bytes, count);
        if (k != 0) return k > 0;
    }
    const int64_t old = info.st_size, kept = old < count ? old : count;
    if (plainlyNoRoom(fd, count - (int64_t)info.st_blocks * 512)) {
        errno = ENOSPC;
        return false;
    }
    if (!reserveRoom(fd, type, kept, count) || !writeAt(fd, kept, bytes + kept, count - kept) ||
        !writeAt(fd, 0, bytes, kept)) {
        cutBack(fd, old, count);   // what a failed reservation or write added
        return false;
    }
    return (old <= count || ftruncate(fd, count) == 0) && synced(fd);
}

// InPlace (the table at the top), in the turn; Appeared where the file lost
// its name while it waited.
Outcome writeInPlace(Walk& w, const SaveGuard* guard, const char* bytes, int64_t count, SaveResult* result) {
    if (takeTurn(w.file.get()) != Turn::Taken) return Outcome::Failed;
    struct stat info;
    if (fstat(w.file.get(), &info) != 0) return Outcome::Failed;
    if (info.st_nlink == 0 && !w.detached) return Outcome::Appeared;   // renamed over while it waited
    if (keptByGuard(guard, w.file.get(), result)) return Outcome::Done;
    bool ok = overwrite(w.file.get(), w.dir.get(), bytes, count);
    *result = SaveResult::InPlace;
    return w.file.closeChecked() && ok ? Outcome::Done : Outcome::Failed;
}

// CreateInPlace (the table at the top): made under its own name, only with
// the room for it, and written in its turn (without it, another save of the
// new name holds it, and the file is left to that save). Its directory lets
// no name go, so what a failure leaves stays.
Outcome writeCreateInPlace(Walk& w, const Choice& c, const char* bytes, int64_t count) {
    const int dir = w.dir.get();
    if (plainlyNoRoom(dir, count)) {
        errno = ENOSPC;
        return Outcome::Failed;
    }
    w.file.reset(openat(dir, w.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!w.file.ok()) return errno == EEXIST ? Outcome::Appeared : Outcome::Failed;
    bool ok = takeTurn(w.file.get()) == Turn::Taken && overwrite(w.file.get(), dir, bytes, count) &&
              (!c.dirRead.ok() || synced(c.dirRead.get()));
    return w.file.closeChecked() && ok ? Outcome::Done : Outcome::Failed;
}

// Carries out the way, with the result it gives where it is done (a guard
// may give another); Blocked with the reason in why where it meets one.
Outcome carryOut(Way way, Walk& w, const Choice& c, const SaveGuard* guard, const char* bytes, int64_t count,
                 Reason* why, SaveResult* result) {
    *result = way == Way::Create || way == Way::Replace ? SaveResult::Replaced : SaveResult::InPlace;
    switch (way) {
    case Way::Append: return writeAppend(w, bytes, count);
    case Way::Create: return writeCreate(w, c, bytes, count, why);
    case Way::CreateInPlace: return writeCreateInPlace(w, c, bytes, count);
    case Way::Replace: return writeReplace(w, c, guard, bytes, count, why, result);
    case Way::InPlace: return writeInPlace(w, guard, bytes, count, result);
    default: return Outcome::Failed;
    }
}

}  // namespace

std::string saveTempName(const std::string& name, int slot) {
    char text[32];
    std::snprintf(text, sizeof text, ".zlk-save-%08x-%d", (unsigned)nameHash(name), slot);
    return text;
}

SaveResult fileSave(const char* path, const char* bytes, int64_t count, SaveMode mode, const SaveGuard* guard) {
    if (!path || !*path || count < 0) return SaveResult::Failed;
    // What load could not open again.
    if (std::strlen(path) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return SaveResult::Failed;
    }
    for (int walk = 0; walk < WALKS; walk++) {
        Walk w;
        w.readToo = guard != nullptr;
        if (!walkTo(path, mode, &w)) return SaveResult::Failed;
        Choice c;
        chooseWay(w, mode, &c);
        if (c.way == Way::Again) continue;
        if (c.way == Way::Own) return writeOwn(w.own, guard, bytes, count);
        if (c.way == Way::Stream) return writeStream(w.file, bytes, count);
        if (c.way != Way::Append && !withinSizeLimit(count)) return SaveResult::Failed;
        Reason why = c.reason;
        SaveResult result = SaveResult::Failed;
        Outcome o = carryOut(c.way, w, c, guard, bytes, count, &why, &result);
        if (o == Outcome::Blocked)
            o = carryOut(decide(why, w.file.ok() ? w.file.get() : -1, Way::Fail), w, c, guard, bytes, count, &why,
                         &result);
        if (o == Outcome::Appeared) continue;
        return o == Outcome::Done ? result : SaveResult::Failed;
    }
    return SaveResult::Failed;
}
