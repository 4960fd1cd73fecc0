// The writer of whole files: what save, append and the program file promise.
//
// How a file is written is chosen on the open file, never on a name looked up
// twice (chooseWay), and each way keeps its promise (the table). Success is
// given only once the content is durable: the file written is synced, and so
// is each directory that a new name was made in; a sync that fails gives a
// failure. Own and Stream are the exception: they write where the descriptor
// stands and sync nothing, so success there says that the descriptor took the
// bytes.
//
//   Way      When                               Kill                   Full disk           I/O error
//   Own      a descriptor of this process       what was written       -1                  -1
//            (/proc/self/fd/N, /dev/stdout)
//   Stream   a FIFO with a reader, a device     what was written       -1                  -1
//   Append   an existing regular file           part of its bytes      -1 before a byte    -1, its bytes cut back
//                                                                                          while last; once synced,
//                                                                                          -1 with them
//   Create   a missing file                     nothing, or a          -1, no file         -1, no file; once named,
//                                               temporary name                             -1 with it
//   Replace  a regular file with no reason      old or new, whole      -1, unchanged       -1, unchanged; once
//            to write it in place                                                          renamed, -1, new
//   Guarded  Replace, for the program file      as Replace
//   InPlace  a regular file with one of the     a mix (below)          -1, unchanged       -1, a mix (below)
//            reasons below
//
// "Once named" and "once renamed": the directory's sync failed after the new
// name was made, which a crash may undo. Each row is written by its function:
// writeOwn, writeStream, writeAppend, writeCreate, writeReplace, writeGuarded
// and writeInPlace (carryOut chooses, fileSave goes round).
//
// Replace (writeReplace, makeReplacement, carryOver). The new content goes to
// a new file beside the old one, unnamed (O_TMPFILE) where the file system has
// them and /proc can name them, given everything this process can see of the
// old file as writing it in place would have left it (owner, group, the mode
// such a write leaves, the ACLs and extended attributes it can read, inode
// flags, project; trusted.* counts as none without CAP_SYS_ADMIN), synced,
// and renamed over the old one. A temporary name (.zlk-save-...) is used only
// for the moment before the rename, or for the whole write without O_TMPFILE;
// a killed save's is removed by the next save of the file (removeLeftovers).
// When all SAVE_TEMP_SLOTS names are taken, the new file takes an
// unpredictable name (takeTempName).
//
// The only reasons to write in place (chooseWay, inPlaceIf): the file has
// other hard links; it was reached through a /proc link, with no directory to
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
// overwrite may need new room as well). In a directory that keeps names, a
// missing file is made only unnamed: where the file system has no unnamed
// files, -1 and nothing made (writeCreate).
//
// InPlace (writeInPlace, overwrite, reserveRoom, cutBack, cloneOver). The room
// for the new length is taken before a byte of the old content changes, so that
// a full disk leaves the content as it was; what a refused reservation got past
// the end (ext4 keeps it) is given back by a cut to the file's own length
// (giveBack; what it got in holes stays). Where an overwrite may need new room
// (not overwritesInPlace), that room is the room of a copy: the new content is
// written to an unnamed copy, padded with zeros to the old length, and cloned
// over the file (FICLONERANGE), which is then cut to the new length; whether
// the clone can be had is asked before the content is written. No room fails
// the copy before the file changes. The clone goes from the start of the file
// to its end, a piece of the copy at a time, and a kill can stop it between
// two: the file then holds the new content up to there and its old bytes after
// it, up to the old length (a file that grows is as long as what was cloned).
// The clone goes in whole blocks: btrfs clones the padding's zeros last, so a
// kill there leaves the new content, zeros up to the end of its last block,
// then the old bytes from that block boundary on. A kill or an I/O error
// between the clone and the cut leaves the new content followed by zeros up to
// the old length. Where no clone can be had (no unnamed copy in the directory,
// another file system, a clone refused, a file longer than the file-size limit
// lets the copy be), the file is overwritten with the room any file system
// reserves (fallocate), which may not cover an overwrite there: a full disk or
// quota can then leave a mix, with -1. An I/O error part way leaves the old
// length with part of the new content over the old (what was added past the old
// end is cut off). A kill leaves a mix that nothing cuts; where the new content
// is longer, the part past the old end is written first, so the file may be
// left longer, its old head followed by the new tail.
//
// Guarded (writeGuarded, tryHold, keptByGuard, stillNamed): the program file's
// guard. An existing regular file is written over only when it is empty or
// begins with the guard's bytes, as read through the walk's own descriptor; the
// look and the rename come in the old file's hold (its turn's byte, or a read
// lock of it beside a reader's), so that no save in place or append of it comes
// between. Right before the rename, the name must still lead to the old file,
// else the new file is dropped and the save goes round: only a file renamed
// onto the name between that look and the rename may be replaced, as with any
// two replacing saves of one name.
//
// The turn (tryTurn, waitTurn, inTurn). Saves in place and appends of one file
// take turns through the byte SAVE_LOCK_AT, which another save sees as a write
// lock of that byte alone and waits for until its deadline; with it they take
// the locks that keep a locking reader out, and where another program's lock is
// in the way of any of them (a read lock of the byte included) they let go of
// all they took before they wait, up to FOREIGN_LOCK_WAIT_MS from when such a
// lock is first met. When the turn does not come in time they give -1 with the
// file unchanged, never writing without it. A reader's lock can make them fail,
// never mix them. Replacing and creating take no lock that a save in place or
// an append waits for once the new file is named (the rename is whole). Against
// a program that appends without any lock one window is left: a cut-back or a
// give-back after a failure checks the file's length before it cuts, and a line
// appended in the instant between the check and the cut is lost.
//
// Rounds (fileSave). A file found without a name (another program renamed a new
// one over it meanwhile), or made by another program while a missing one was
// written, sends the save round again, walking the path anew, until it lands or
// WRITER_WAIT_MS from its start have passed; waits for another save's turn end
// then too.
//
// The walk (walkTo). The path is walked one name at a time with O_PATH |
// O_NOFOLLOW, and every link on the way, the last name's included, is judged
// before its text is followed: in a sticky directory that everyone may write,
// only a link of this user or of the directory's owner (the kernel's
// protected_symlinks, applied whatever the switch says). The same rule holds
// for the file itself there (protected_fifos and protected_regular): it is
// looked at before it is opened, so that a planted FIFO is not even opened,
// and again on the descriptor. The file is opened with O_NOFOLLOW | O_NONBLOCK
// and without O_CREAT, which also checks that this process may write it (a
// FIFO without a reader fails at once). Missing directories are made, each
// synced in its parent. The links of /proc are the kernel's and are followed
// by it. The path is taken as given: PATH_MAX bytes or more, as no open takes,
// gives -1 (callers join a relative path to their current directory first).
//
// A directory is synced through a descriptor open for reading: one this
// process may not read (write and search permission only) cannot be synced. A
// file is then written in place there, and a file created there, or a
// directory made there, is on the disk but its name may not survive a crash.
#include "filesave.h"

#include <algorithm>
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

// Between two tries of a lock or an open that another holds: short against
// the waits, long enough not to spin.
constexpr int POLL_US = 10000;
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
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; false when close reports that written data may be lost.
    bool closeChecked() {
        const int fd = release();
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_ = -1;
};

// A full disk or a full quota.
bool noRoom(int error) { return error == ENOSPC || error == EDQUOT; }

// A failure that says why (errno).
bool failed(int error) {
    errno = error;
    return false;
}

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

unsigned long fileSystemOf(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 ? (unsigned long)fs.f_type & 0xFFFFFFFFUL : 0;
}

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
    return d.ok() ? synced(d.get()) : errno == EACCES;
}

// Whether the file-size limit (ulimit -f) lets writes reach size bytes: it
// holds at every offset, so a write past it fails part way even over old
// content.
bool withinSizeLimit(int64_t size) {
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           (uint64_t)size <= (uint64_t)limit.rlim_cur || failed(EFBIG);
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
    int64_t until = 0;      // the save's deadline, for a lease's wait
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

// Makes the directory open as fd (O_PATH) the one the walk stands in.
bool enter(Walk* w, int fd) {
    w->dir.reset(fd);
    return w->dir.ok() && fstat(w->dir.get(), &w->dirInfo) == 0;
}

// The text of the link opened as fd (O_PATH | O_NOFOLLOW, info), once the
// shared folder's rule allows following it: the link judged is the link read.
bool linkText(const Walk& w, int fd, const struct stat& info, std::string* text) {
    if (!mayUse(w.dirInfo, info)) return failed(EACCES);
    char buffer[PATH_MAX];
    ssize_t n = readlinkat(fd, "", buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0 || n == (ssize_t)sizeof buffer) return failed(ENAMETOOLONG);
    text->assign(buffer, (size_t)n);
    return true;
}

// Opens the file name in dir for writing. A lease another program holds on
// it is waited for while the kernel asks that program to let go (within
// lease-break-time, 45 s by default), until the save's deadline.
int openWaiting(int dir, const char* name, int flags, int64_t until) {
    for (;;) {
        int fd = openat(dir, name, flags, 0666);
        if (fd >= 0 || errno != EWOULDBLOCK || monotonicMs() >= until) return fd;
        usleep(POLL_US);
    }
}

bool onProc(int dir) { return fileSystemOf(dir) == PROC_SUPER_MAGIC; }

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
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
        return failed(ENOENT);
    int fd = std::atoi(name.c_str());
    int flags = fcntl(fd, F_GETFL);
    struct stat info;
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &info) != 0)
        return failed(EBADF);
    if (S_ISDIR(info.st_mode)) return failed(EISDIR);
    w->own = fd;
    return true;
}

enum class Walked { Reached, Link, Failed };

// Opens the file name in w->dir for writing (follow: through a /proc link),
// never waiting for a FIFO's reader, never making it; for reading too where a
// guard must read its head and this process may read it, only a regular file,
// as a FIFO open for both needs no reader.
int openFile(const Walk& w, const char* name, SaveMode mode, bool follow) {
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (mode == SaveMode::Append ? O_APPEND : 0) |
                      (follow ? 0 : O_NOFOLLOW);
    struct stat seen;
    if (w.readToo && fstatat(w.dir.get(), name, &seen, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(seen.st_mode)) {
        Fd fd(openWaiting(w.dir.get(), name, (flags & ~O_ACCMODE) | O_RDWR, w.until));
        if (fd.ok() && fstat(fd.get(), &seen) == 0 && S_ISREG(seen.st_mode)) return fd.release();
        if (!fd.ok() && errno != EACCES) return -1;
    }
    return openWaiting(w.dir.get(), name, flags, w.until);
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
        if (mkdirat(w->dir.get(), name.c_str(), 0777) == 0 ? !syncDirectory(w->dir.get()) : errno != EEXIST)
            return false;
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
        const bool entered = enter(w, openat(w->dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        return entered ? Walked::Link : Walked::Failed;
    }
    std::string text;
    if (!linkText(*w, next.get(), info, &text) ||
        (text[0] == '/' && !enter(w, open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))))
        return Walked::Failed;
    pushNames(pending, text);
    return Walked::Link;
}

// Walks path to its file (the top of the file) and opens it for writing
// (appending for Append): false with errno where it cannot be reached, opened
// or used; a missing file is reached with w->file not open.
bool walkTo(const char* path, SaveMode mode, Walk* w) {
    std::vector<std::string> pending;
    pushNames(&pending, path);
    if (!enter(w, open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC))) return false;
    for (int hops = 0; !pending.empty();) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        Walked k = last ? openLast(name, mode, w) : Walked::Link;
        if (k != Walked::Link) return k == Walked::Reached;
        Fd next;
        struct stat info;
        // Directories are made on the way to a file, never to a path that
        // names a directory, which the kernel would not make either.
        const bool make = !last && pending.front() != "." && pending.front() != "..";
        if (!openStep(name, make, w, &next, &info)) return false;
        if (!S_ISLNK(info.st_mode) && !last) {
            if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
            w->dir.reset(next.release());
            w->dirInfo = info;
            continue;
        }
        if (++hops > LINK_HOPS) return failed(ELOOP);
        if (!S_ISLNK(info.st_mode)) {   // a link when it was opened, no longer one: look again
            pending.push_back(name);
        } else if ((k = followLink(name, last, mode, next, info, w, &pending)) != Walked::Link) {
            return k == Walked::Reached;
        }
    }
    return failed(EISDIR);   // the path names a directory
}

// ---------------------------------------------------------------- the turn

// Takes an open file description's lock of type on count bytes from start (0:
// to the end of any file), held until its last descriptor is closed: 0, or -1
// with errno (EAGAIN or EACCES: another holds one; EINVAL or ENOLCK: the file
// takes no such locks). With held, it asks which lock is in the way (F_UNLCK: none).
int lockRange(int fd, short type, int64_t start, int64_t count, struct flock* held = nullptr) {
    struct flock own;
    struct flock* lock = held ? held : &own;
    *lock = {};
    lock->l_type = type;
    lock->l_whence = SEEK_SET;
    lock->l_start = (off_t)start;
    lock->l_len = (off_t)count;
    return fcntl(fd, held ? F_OFD_GETLK : F_OFD_SETLK, lock);
}

int lockWhole(int fd, short type) { return lockRange(fd, type, 0, 0); }

// What a try of a lock met: Taken; Save, another save's turn; Gone, a lock
// let go between the try and the look at it (tried again); Other, another
// program's lock; None (errno), a file that takes no such locks.
enum class Held { Taken, Save, Gone, Other, None };

// Tries the turn's byte of fd with a lock of type. Another save's turn is a
// write lock of that byte alone (only a writer of the file can take one); a
// read lock there may be any reader's: another program's.
Held takeByte(int fd, short type) {
    if (lockRange(fd, type, SAVE_LOCK_AT, 1) == 0) return Held::Taken;
    if (errno != EAGAIN && errno != EACCES) return Held::None;
    struct flock held;
    if (lockRange(fd, type, SAVE_LOCK_AT, 1, &held) != 0) return Held::Other;
    if (held.l_type == F_UNLCK) return Held::Gone;
    return held.l_type == F_WRLCK && (int64_t)held.l_start == SAVE_LOCK_AT && held.l_len == 1 ? Held::Save
                                                                                             : Held::Other;
}

// The turn of a save in place or an append: three locks taken in their
// order, all or none. The byte, then the content (a write lock over
// [0, SAVE_LOCK_AT - 1), which leaves a byte between it and the turn's byte so
// that the kernel never merges the two, and another save sees this one's turn
// as the byte alone), then flock's exclusive lock; the last two keep out a
// reader that locks the file. Where one is held by another, all are let go
// before the caller waits, so that nothing is held while another program is
// in the way (a reader that takes flock's lock and then waits for lockf's).
Held tryTurn(int fd) {
    Held h = takeByte(fd, F_WRLCK);
    if (h == Held::Taken && lockRange(fd, F_WRLCK, 0, SAVE_LOCK_AT - 1) != 0)
        h = errno == EAGAIN || errno == EACCES ? Held::Other : Held::None;
    // A file system without flock's locks: nobody holds one there.
    else if (h == Held::Taken && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != EINVAL && errno != EOPNOTSUPP &&
             errno != ENOLCK)
        h = errno == EWOULDBLOCK ? Held::Other : Held::None;
    if (h != Held::Taken) {   // every lock this open file holds, of either kind
        lockWhole(fd, F_UNLCK);
        flock(fd, LOCK_UN);
    }
    return h;
}

// A guarded save's hold of the old file (writeGuarded): the turn's byte, as a
// save's turn, which saves in place, appends and other guarded saves wait
// for; under another program's lock of the byte (a reader's), a read lock of
// it, which keeps them out all the same.
Held tryHold(int fd) {
    const Held h = takeByte(fd, F_WRLCK);
    return h == Held::Other && lockRange(fd, F_RDLCK, SAVE_LOCK_AT, 1) == 0 ? Held::Taken : h;
}

// Waits for the turn (or, hold, a guarded save's hold) of the file open as fd:
// while another save's turn is in the way, until the save's deadline (until);
// while another program's lock is, FOREIGN_LOCK_WAIT_MS from when one is first
// met. Taken; None where the file takes no such locks; else what was in the way.
Held waitTurn(int fd, bool hold, int64_t until) {
    int64_t foreignSince = -1;
    for (;; usleep(POLL_US)) {
        const Held h = hold ? tryHold(fd) : tryTurn(fd);
        if (h == Held::Taken || h == Held::None) return h;
        const int64_t now = monotonicMs();
        if (h == Held::Other && foreignSince < 0) foreignSince = now;
        if (now >= until || (h == Held::Other && now - foreignSince >= FOREIGN_LOCK_WAIT_MS)) {
            errno = EAGAIN;
            return h;
        }
    }
}

// ---------------------------------------------------------------- temporary names

uint32_t nameHash(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

// Whether the name in dir is still the file info.
bool stillNamed(int dir, const char* name, const struct stat& info) {
    struct stat seen;
    return fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(seen, info);
}

// Removes what dead saves of the file name left under its temporary names: a
// regular file with no other link, that no live save holds locked, owned by
// this user or by the file's owner (owner), as a save's new file is. Cleaners
// of one name take turns (flock's exclusive lock, from the check to the
// unlink), so that none removes by name a new file made after another
// cleaner removed the leftover it had checked.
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
        if (stillNamed(dir, temp.c_str(), info)) unlinkat(dir, temp.c_str(), 0);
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
// entry, or gives -1 with errno (EEXIST: taken). The slots first, so that the
// next save finds what a killed save left; with all of them taken (saves of
// one file by more programs at once, or names planted to take them), an
// unpredictable name, which a killed save leaves for good.
template <typename Make>
bool takeTempName(const std::string& name, std::string* temp, Make make) {
    for (int k = 0; k < SAVE_TEMP_SLOTS + RANDOM_NAMES; k++) {
        *temp = k < SAVE_TEMP_SLOTS ? saveTempName(name, k) : randomTempName(name);
        if (temp->empty()) break;
        if (make(temp->c_str()) == 0) return true;
        if (errno != EEXIST) break;
    }
    temp->clear();
    return false;
}

// ---------------------------------------------------------------- the new file

// A file for the new content, unnamed or under a temporary name (the top of
// the file: Replace).
struct NewFile {
    Fd fd, lock;
    std::string temp;
    // Locks it through a second descriptor from before it has a name until
    // after the rename, so a temporary name found unlocked was left by a save
    // that died: false (errno) when another holds it or no descriptor is
    // left. Without such locks (EINVAL, ENOLCK) nobody holds one; where
    // they fail only now and then, a cleaner may take it for a dead save's.
    bool locked() {
        lock.reset(dup(fd.get()));
        return lock.ok() && (lockWhole(lock.get(), F_WRLCK) == 0 || errno == EINVAL || errno == ENOLCK);
    }
};

// Whether O_TMPFILE's error says that the file system has no unnamed files.
bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Gives the unnamed file open as fd the name in dir, through /proc. Without
// /proc (a chroot, a container) no file is made unnamed (makeNewFile).
int linkUnnamed(int fd, int dir, const char* name) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW);
}

// Makes the new file for the file name in dir, locked: true, or false with
// errno. named: it may take a temporary name where no unnamed file can be
// made (not in a directory that keeps every name made in it).
bool makeNewFile(int dir, const std::string& name, mode_t mode, bool named, NewFile* n) {
    if (access("/proc/self/fd", X_OK) == 0) n->fd.reset(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    else errno = EOPNOTSUPP;
    if (n->fd.ok()) return n->locked();
    if (!noUnnamedFiles(errno)) return false;
    if (!named) return failed(EPERM);   // a temporary name there could never be removed
    // A leftover of a dead save may be removed between making the name and
    // locking it: the name must still be this file once it is locked.
    return takeTempName(name, &n->temp, [&](const char* temp) {
        n->fd.reset(openat(dir, temp, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
        struct stat made;
        if (!n->fd.ok() || fstat(n->fd.get(), &made) != 0) return -1;
        if (n->locked() && stillNamed(dir, temp, made)) return 0;
        // Not kept: removed again while it is still this file, the error kept.
        const int error = n->lock.ok() ? EEXIST : errno;
        if (stillNamed(dir, temp, made)) unlinkat(dir, temp, 0);
        n->fd.reset();
        n->lock.reset();
        errno = error;
        return -1;
    });
}

// Removes the new file's name, if it has one, keeping errno.
void discard(int dir, NewFile* n) {
    int saved = errno;
    if (!n->temp.empty()) unlinkat(dir, n->temp.c_str(), 0);
    n->temp.clear();
    errno = saved;
}

// Gives the finished new file, under its temporary name, the name of a file
// that was missing, never replacing one made meanwhile. A file system without
// RENAME_NOREPLACE (NFS) makes a second link and drops the first.
int nameWithoutReplacing(int dir, const char* temp, const char* name) {
    if (renameat2(dir, temp, dir, name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (linkat(dir, temp, dir, name, 0) != 0) return -1;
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
    if (rewritten) names.erase(std::remove_if(names.begin(), names.end(), vouchesForContent), names.end());
    std::string value, current;
    for (const std::string& name : names) {
        const char* n = name.c_str();
        if (!readSized([old, n](char* b, size_t s) { return fgetxattr(old, n, b, s); }, &value)) return false;
        if (readSized([fd, n](char* b, size_t s) { return fgetxattr(fd, n, b, s); }, &current) && current == value)
            continue;
        if (fsetxattr(fd, n, value.data(), value.size(), 0) != 0) return false;
    }
    for (const std::string& name : own)
        if (std::find(names.begin(), names.end(), name) == names.end() && fremovexattr(fd, name.c_str()) != 0)
            return false;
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
    return a.fsx_projid == b.fsx_projid || failed(EPERM);   // else a project this process does not give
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
        if (carriedFlags(fd) != want) return failed(EPERM);   // the file system would not take them
    }
    return sameProject(old, fd);
}

// Gives the new file what a write of the old file in place would leave:
// owner and group (before all else: a change of owner clears the set-ID
// bits), flags (before the attributes, which some flags refuse: btrfs's
// compression without copy-on-write), attributes, mode. false with errno
// where it cannot (EPERM, EACCES, ENOTSUP or EINVAL: something the old file
// has that this process, or the file system, does not give).
bool carryOver(int old, const struct stat& info, int fd, bool rewritten) {
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    bool ok = (now.st_uid == info.st_uid && now.st_gid == info.st_gid) || fchown(fd, info.st_uid, info.st_gid) == 0;
    // With an ACL, the group bits are its mask: the old mask again, after it.
    return ok && carryFlags(old, fd) && carryAttributes(old, fd, rewritten) && fchmod(fd, info.st_mode & 07777) == 0;
}

// ---------------------------------------------------------------- the guard

// Whether the guard keeps the file open as fd (result: why): a regular file
// that is neither empty nor begins with its prefix, or one whose head this
// process may not read (fd open for writing only, as where it may not read
// the file), unless it is empty.
bool keptByGuard(const SaveGuard* guard, int fd, SaveResult* result) {
    struct stat info;
    if (!guard) return false;
    *result = SaveResult::Failed;
    if (fstat(fd, &info) != 0) return true;
    if (!S_ISREG(info.st_mode) || info.st_size == 0) return false;
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        *result = SaveResult::KeptUnreadable;
        return true;
    }
    char head[64];
    const int length = guard->length < 64 ? guard->length : 64;
    int got = 0;
    while (got < length) {
        ssize_t n = pread(fd, head + got, (size_t)(length - got), got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;
        if (n == 0) break;
        got += (int)n;
    }
    if (got == 0 || (got == length && std::memcmp(head, guard->prefix, (size_t)length) == 0)) return false;
    *result = SaveResult::KeptOther;
    return true;
}

// ---------------------------------------------------------------- choosing

// File systems that overwrite a file in its own blocks, so that an overwrite
// needs no new room but what fallocate reserves (XFS's shared blocks unshared
// first), and those that keep nothing on a disk (/proc, /sys): the top of the
// file says what any other may need.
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

// The ways of writing of the table at the top.
enum class Way { Own, Stream, Append, Create, Replace, Guarded, InPlace };

// What a way, or the choice of one, leaves to do: nothing (Done: the result
// is in the job), a failure (Fail), another walk of the path (Again: the file
// lost its name, or a file took a missing one, meanwhile), or a write in place
// (InPlace: where Replace or Guarded meets one of its reasons).
enum class Left { Done, Fail, Again, InPlace };

// What one save is asked to do, and its result.
struct Job {
    const char* bytes;
    int64_t count;
    SaveMode mode;
    const SaveGuard* guard;
    int64_t until;           // when the save stops waiting for another save's turn and walking again
    SaveResult result = SaveResult::Failed;
};

// What chooseWay saw of the file and its directory.
struct Choice {
    struct stat info = {};   // the file's, where it exists
    Fd dirRead;              // its directory open for reading; not open through /proc or where it may not be read
    bool keepsNames = false; // the directory keeps every name made in it
    Way way = Way::Own;      // the way chosen
};

// The way left where a new file for the existing file fd cannot be made, be
// given what the old one has or take the name (error): in place where that is
// a reason to write it there (the directory or the file system refuses the new
// file what it needs, the file is mounted over: EBUSY; no room for a copy,
// where an overwrite takes none: overwritesInPlace), else a failure with the
// file as it was (out of descriptors, an I/O error).
Left inPlaceIf(int error, int fd) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EXDEV:   // within one directory: a file of another project than the directory's
    case EBUSY:
    case ENOTSUP:
    case EINVAL: return Left::InPlace;
    case ENOSPC:
    case EDQUOT: return overwritesInPlace(fileSystemOf(fd)) ? Left::InPlace : Left::Fail;
    default: return Left::Fail;
    }
}

// 1 where the directory (open for reading) keeps every name made in it
// (append-only) or takes none (immutable), 0 where not, -1 with errno.
int keepsNames(int dirRead) {
    int flags = 0;
    if (ioctl(dirRead, FS_IOC_GETFLAGS, &flags) != 0) return notHere(errno) ? 0 : -1;
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) ? 1 : 0;
}

// A file mounted over another (as containers mount /etc/hosts) cannot be
// renamed over. (Kernels before 5.8 do not say: the rename then fails with
// EBUSY, which inPlaceIf sends in place too.)
bool mountedOver(int fd) {
    struct statx info;
    if (statx(fd, "", AT_EMPTY_PATH, 0, &info) != 0) return false;
    return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// The way to write what the walk reached (the table at the top of the file),
// in c->way: a regular file goes in place only for one of the reasons named
// there. false where nothing is to be written, with what is left (Fail, or
// Again where the file lost its name meanwhile).
bool chooseWay(const Walk& w, const Job& j, Choice* c, Left* left) {
    *left = Left::Fail;
    c->way = Way::Own;
    if (w.own >= 0) return true;
    if (w.file.ok()) {
        if (fstat(w.file.get(), &c->info) != 0) return false;
        c->way = Way::Stream;
        if (!S_ISREG(c->info.st_mode)) return true;
        if (c->info.st_nlink == 0 && !w.detached) {   // replaced meanwhile
            *left = Left::Again;
            return false;
        }
        c->way = Way::Append;
        if (j.mode == SaveMode::Append) return true;
    }
    // A missing file, appended to or not, is made whole with the content.
    if (!w.detached) {
        c->dirRead.reset(openForReading(w.dir.get()));
        if (!c->dirRead.ok() && errno != EACCES) return false;
    }
    // Detached: no directory to replace it in; one that may not be read: a
    // new name could not be synced there.
    bool inPlace = w.detached || !c->dirRead.ok();
    if (!inPlace) {
        const int keeps = keepsNames(c->dirRead.get());
        if (keeps < 0) return false;
        c->keepsNames = inPlace = keeps > 0;
    }
    c->way = !w.file.ok()                                                     ? Way::Create
             : inPlace || c->info.st_nlink > 1 || mountedOver(w.file.get()) ? Way::InPlace
             : j.guard                                                        ? Way::Guarded
                                                                              : Way::Replace;
    return true;
}

// ---------------------------------------------------------------- streams and descriptors

// Own (the table at the top), within the file-size limit for a regular file.
Left writeOwn(int fd, Job& j) {
    struct stat info;
    if (fstat(fd, &info) != 0) return Left::Fail;
    // Named through /proc in the first place: a regular file is read through
    // it where the descriptor is open for writing only.
    const int flags = fcntl(fd, F_GETFL);
    Fd reader;
    if (j.guard && (flags & O_ACCMODE) == O_WRONLY && S_ISREG(info.st_mode))
        reader.reset(open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (keptByGuard(j.guard, reader.ok() ? reader.get() : fd, &j.result)) return Left::Done;
    if (S_ISREG(info.st_mode) && j.count > 0) {
        off_t at = flags >= 0 && (flags & O_APPEND) ? info.st_size : lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && !withinSizeLimit((int64_t)at + j.count)) return Left::Fail;
    }
    j.result = SaveResult::Stream;
    return writeAll(fd, j.bytes, j.count) ? Left::Done : Left::Fail;
}

// Stream (the table at the top).
Left writeStream(Fd& fd, Job& j) {
    int flags = fcntl(fd.get(), F_GETFL);
    bool ok = flags >= 0 && fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == 0 && writeAll(fd.get(), j.bytes, j.count);
    j.result = SaveResult::Stream;
    return fd.closeChecked() && ok ? Left::Done : Left::Fail;
}

// ---------------------------------------------------------------- appending

// Takes the turn of the file the walk opened and looks at it then (info):
// false with the way left where the turn did not come (Fail) or the file lost
// its name while it waited (Again: another program replaced it).
// Invariant: a regular file is written in place or appended to only through a
// descriptor whose open file holds the turn (tryTurn), from before its last
// look at the file until its last write, sync and cut-back are done and the
// descriptor is closed. Where the turn does not come, or the file takes no
// locks, nothing is written.
bool inTurn(const Walk& w, const Job& j, struct stat* info, Left* left) {
    *left = Left::Fail;
    if (waitTurn(w.file.get(), false, j.until) != Held::Taken || fstat(w.file.get(), info) != 0) return false;
    if (info->st_nlink > 0 || w.detached) return true;
    *left = Left::Again;
    return false;
}

// Whether the file system has needed bytes free: surely (the blocks anyone
// may take, where room cannot be reserved), or at all (those this process may
// take; root's include the reserved ones). Best effort; a file system that
// counts no blocks (/proc, /sys) is taken to have room.
bool freeRoom(int fd, int64_t needed, bool surely) {
    struct statvfs vfs;
    if (needed <= 0 || fstatvfs(fd, &vfs) != 0 || vfs.f_blocks == 0) return true;
    // In blocks, so that nothing overflows on either build.
    const uint64_t block = vfs.f_frsize ? (uint64_t)vfs.f_frsize : 1;
    const uint64_t free = !surely && geteuid() == 0 ? (uint64_t)vfs.f_bfree : (uint64_t)vfs.f_bavail;
    return free >= ((uint64_t)needed + block - 1) / block;
}

// Whether the file system plainly lacks needed bytes of new room, asked before
// anything touches the file: a write or a reservation that starts clears the
// set-ID bits and capabilities and stamps the times, even when it then fails.
// (Root is shown the clusters ext4 keeps for itself, which it is refused.)
bool plainlyNoRoom(int fd, int64_t needed) { return !freeRoom(fd, needed, false); }

// Gives back the blocks that a failed reservation or write kept past the
// file's end (the top: InPlace), where it has more than blocks; a file that
// took none is left alone, as a cut would stamp its times.
void giveBack(int fd, blkcnt_t blocks) {
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_blocks > blocks) (void)!ftruncate(fd, now.st_size);
}

// Append (the table at the top), in the turn: the room for the bytes is taken
// first where the file system can, and the file-size limit checked. What fails
// is cut off only while it is the last in the file (the top: the turn).
Left writeAppend(Walk& w, Job& j) {
    const int fd = w.file.get();
    struct stat info;
    Left left;
    if (!inTurn(w, j, &info, &left)) return left;
    const int64_t count = j.count;
    if (count > 0 && !withinSizeLimit(info.st_size + count)) return Left::Fail;
    const blkcnt_t blocks = info.st_blocks;
    bool room = count == 0 || !plainlyNoRoom(fd, count);
    if (room && count > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, info.st_size, count) != 0 && noRoom(errno)) {
        giveBack(fd, blocks);
        room = false;
    }
    if (!room) {
        errno = ENOSPC;
        return Left::Fail;
    }
    int64_t done = 0, start = -1, end = -1;
    bool joined = true;   // the bytes written here stand together
    while (done < count) {
        ssize_t put = write(fd, j.bytes + done, (size_t)std::min(count - done, WRITE_CHUNK));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        off_t now = lseek(fd, 0, SEEK_CUR);   // the end of these bytes, appending
        if (now < 0 || (start >= 0 && now - put != end)) joined = false;
        if (start < 0) start = now - put;
        end = now;
        done += put;
    }
    const bool ok = done == count && (count == 0 || synced(fd));
    if (!ok && start >= 0 && joined && fstat(fd, &info) == 0 && info.st_size == end) (void)!ftruncate(fd, start);
    else if (!ok) giveBack(fd, blocks);
    j.result = SaveResult::InPlace;
    return w.file.closeChecked() && ok ? Left::Done : Left::Fail;
}

// ---------------------------------------------------------------- creating and replacing

// The end of a creation or a replacement, once the new file (n, no longer
// under its temporary name) has the name: whether a crash keeps the change,
// only the directory's sync says.
Left named(const Choice& c, Job& j, NewFile* n) {
    j.result = SaveResult::Replaced;
    n->temp.clear();
    n->lock.reset();
    return !c.dirRead.ok() || synced(c.dirRead.get()) ? Left::Done : Left::Fail;
}

// Create (the table at the top): named without replacing a file made
// meanwhile (Again: looked at as the existing file it now is). In a directory
// that keeps names, only an unnamed file, as a temporary name there could
// never be removed.
Left writeCreate(const Walk& w, const Choice& c, Job& j) {
    const int dir = w.dir.get();
    if (!c.keepsNames) removeLeftovers(dir, w.name, geteuid());
    NewFile n;
    if (!makeNewFile(dir, w.name, 0666, !c.keepsNames, &n)) return Left::Fail;
    bool ok = writeAll(n.fd.get(), j.bytes, j.count) && synced(n.fd.get());
    if (!n.fd.closeChecked() || !ok) {
        discard(dir, &n);
        return Left::Fail;
    }
    int k = n.temp.empty() ? linkUnnamed(n.lock.get(), dir, w.name.c_str())
                           : nameWithoutReplacing(dir, n.temp.c_str(), w.name.c_str());
    if (k != 0) {
        discard(dir, &n);
        return errno == EEXIST ? Left::Again : Left::Fail;
    }
    return named(c, j, &n);
}

// The new content in a new file beside the old one (w.file), given what a
// write of the old file in place would leave (carryOver), synced and closed:
// Done, or the way left where that cannot be (inPlaceIf), with the new file
// gone.
Left makeReplacement(const Walk& w, const Choice& c, const Job& j, NewFile* n) {
    const int dir = w.dir.get(), old = w.file.get();
    auto dropped = [&](Left left) {
        discard(dir, n);
        return left;
    };
    if (!makeNewFile(dir, w.name, 0600, true, n) ||
        !carryOver(old, c.info, n->fd.get(), j.count > 0 || c.info.st_size > 0))
        return dropped(inPlaceIf(errno, old));
    // Cut as a write in place would be: the set-ID bits go as they would.
    if (!writeAll(n->fd.get(), j.bytes, j.count) ||
        (c.info.st_size > j.count && ftruncate(n->fd.get(), j.count) != 0))
        return dropped(noRoom(errno) ? inPlaceIf(errno, old) : Left::Fail);
    const bool ok = synced(n->fd.get());
    if (!n->fd.closeChecked() || !ok) return dropped(Left::Fail);
    return Left::Done;
}

// Replace (the table at the top): the new file renamed over what the name
// holds; in place where the rename is refused for one of the reasons. held
// (Guarded): only while the name still leads to the old file, else Again.
Left writeReplace(const Walk& w, const Choice& c, Job& j, bool held = false) {
    const int dir = w.dir.get();
    removeLeftovers(dir, w.name, c.info.st_uid);
    NewFile n;
    const Left made = makeReplacement(w, c, j, &n);
    if (made != Left::Done) return made;
    // An unnamed new file takes a temporary name first, to take the file's from.
    auto link = [&](const char* temp) { return linkUnnamed(n.lock.get(), dir, temp); };
    Left left = Left::Done;
    if (n.temp.empty() && !takeTempName(w.name, &n.temp, link)) left = inPlaceIf(errno, w.file.get());
    else if (held && !stillNamed(dir, w.name.c_str(), c.info)) left = Left::Again;
    else if (renameat(dir, n.temp.c_str(), dir, w.name.c_str()) != 0) left = inPlaceIf(errno, w.file.get());
    if (left == Left::Done) return named(c, j, &n);
    discard(dir, &n);
    return left;
}

// Guarded (the top of the file): Replace in the old file's hold, where the
// guard lets the file be written over; one that lost its name before the hold
// came is looked at anew (Again). The hold goes with the walk's descriptor of
// the old file, at the end of the round, or becomes a write in place's turn.
Left writeGuarded(const Walk& w, const Choice& c, Job& j) {
    const int old = w.file.get();
    struct stat now;
    // None: a file system without such locks, where no save takes a turn.
    const Held held = waitTurn(old, true, j.until);
    if ((held != Held::Taken && held != Held::None) || fstat(old, &now) != 0) return Left::Fail;
    if (now.st_nlink == 0) return Left::Again;
    if (keptByGuard(j.guard, old, &j.result)) return Left::Done;
    return writeReplace(w, c, j, true);
}

// ---------------------------------------------------------------- writing in place

// Takes the room for count bytes written over the file, the first kept of
// them over its old content, before any of it changes: reserved with
// fallocate, keeping the size (shared blocks of a reflinked XFS file unshared
// first). Where nothing can be reserved, an overwrite fits over blocks the
// file has, and over holes only with that much free room (a file system that
// cannot tell where its holes are says it has none).
bool reserveRoom(int fd, unsigned long type, int64_t kept, int64_t count) {
    if (count == 0) return true;
    if (kept > 0 && type == XFS_SUPER_MAGIC && fallocate(fd, FALLOC_FL_UNSHARE_RANGE, 0, kept) != 0 &&
        noRoom(errno))
        return false;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, count) == 0) return true;
    if (noRoom(errno)) return false;
    const off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole < 0 || (int64_t)hole >= kept || freeRoom(fd, kept, true);
}

// Cuts off what a failed write in place added past the old end, and only
// that (a file grown past count is another program's doing), else giveBack.
void cutBack(int fd, int64_t old, int64_t count, blkcnt_t blocks) {
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_size > old && now.st_size <= count) (void)!ftruncate(fd, old);
    else giveBack(fd, blocks);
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
// copy in dir, padded, cloned over the file open as fd and cut to its length
// (the top of the file: InPlace). 1 done, -1 failed, 0 where no clone can be
// had here, asked before the content is written (nothing changed).
int cloneOver(int fd, int dir, const char* bytes, int64_t count) {
    struct stat file, mine;
    if (fstat(fd, &file) != 0) return -1;
    const int64_t length = count > (int64_t)file.st_size ? count : (int64_t)file.st_size;
    if (!withinSizeLimit(length)) return 0;
    Fd copy(openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!copy.ok()) {
        const bool none = noUnnamedFiles(errno) || errno == EACCES || errno == EPERM || errno == EXDEV ||
                          errno == ENOENT || errno == ENOTDIR || errno == EROFS;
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

// Writes the content over the file open as fd without emptying it first,
// cut to its length and synced (the top of the file: InPlace).
bool overwrite(int fd, int dir, const char* bytes, int64_t count) {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    const unsigned long type = fileSystemOf(fd);
    if (!overwritesInPlace(type)) {
        int k = cloneOver(fd, dir, bytes, count);
        if (k != 0) return k > 0;
    }
    const int64_t old = info.st_size, kept = old < count ? old : count;
    if (plainlyNoRoom(fd, count - (int64_t)info.st_blocks * 512)) return failed(ENOSPC);
    if (!reserveRoom(fd, type, kept, count) || !writeAt(fd, kept, bytes + kept, count - kept) ||
        !writeAt(fd, 0, bytes, kept)) {
        cutBack(fd, old, count, info.st_blocks);   // what a failed reservation or write added
        return false;
    }
    return (old <= count || ftruncate(fd, count) == 0) && synced(fd);
}

// InPlace (the table at the top), in the turn; Again where the file lost its
// name while it waited.
Left writeInPlace(Walk& w, Job& j) {
    struct stat info;
    Left left;
    if (!inTurn(w, j, &info, &left)) return left;
    if (keptByGuard(j.guard, w.file.get(), &j.result)) return Left::Done;
    const bool ok = overwrite(w.file.get(), w.dir.get(), j.bytes, j.count);
    j.result = SaveResult::InPlace;
    return w.file.closeChecked() && ok ? Left::Done : Left::Fail;
}

// Carries out the way chosen, in place where Replace or Guarded meets one of
// its reasons: what it leaves to do.
Left carryOut(Walk& w, const Choice& c, Job& j) {
    if (c.way == Way::Own) return writeOwn(w.own, j);
    if (c.way == Way::Stream) return writeStream(w.file, j);
    if (c.way == Way::Append) return writeAppend(w, j);
    // The others write the whole content as the file's, only where the
    // file-size limit lets it be.
    if (!withinSizeLimit(j.count)) return Left::Fail;
    const Left left = c.way == Way::Create    ? writeCreate(w, c, j)
                      : c.way == Way::Replace ? writeReplace(w, c, j)
                      : c.way == Way::Guarded ? writeGuarded(w, c, j)
                                              : Left::InPlace;
    return left == Left::InPlace ? writeInPlace(w, j) : left;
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
    Job j = {bytes, count, mode, guard, monotonicMs() + WRITER_WAIT_MS};
    // A round for each walk of the path: where another program replaces the
    // file meanwhile, the save goes round again, until it lands or its
    // deadline passes.
    do {
        Walk w;
        w.readToo = guard != nullptr;
        w.until = j.until;
        if (!walkTo(path, mode, &w)) return SaveResult::Failed;
        Choice c;
        Left left;
        if (chooseWay(w, j, &c, &left)) left = carryOut(w, c, j);
        if (left != Left::Again) return left == Left::Done ? j.result : SaveResult::Failed;
    } while (monotonicMs() < j.until);
    errno = EAGAIN;
    return SaveResult::Failed;
}
