// The rule this file keeps.
//
// A save replaces a regular file through a new one wherever the new file can
// be given everything this process can see of the old one, as writing it in
// place would have left it: owner and group; the mode such a write leaves
// (the mode is given to the new file before its content, so that the kernel
// clears the set-user-ID and set-group-ID bits exactly where it would clear
// them on the old file); the ACLs and extended attributes of every namespace
// this process can read; the inode flags and the project. trusted.*
// attributes are shown only to a process with CAP_SYS_ADMIN: for any other
// they count as none, as in every ordinary atomic save, and a root save
// carries them. So an owner's save over its own file is whole or nothing.
// The file is written in place only where it cannot be replaced: it has
// other hard links, it belongs to another owner (or a group) this process
// cannot give a new file, it is mounted over, its directory does not let a
// new file be made and removed again (no permission, append-only), or there
// is no room for a second copy. A write in place takes the room for the new
// length before a byte of the old content changes, so a full disk leaves the
// file as it was; an I/O error part way leaves it at its old length with
// part of the new content over the old, and a kill leaves a mix that nothing
// cuts (the part past the old end is written first, so the file may be left
// longer, its old head followed by the new tail).
//
// Success is reported only once the content is durable: the new file, or the
// file written in place or appended to, is synced, and so is the directory
// that a new name was made in; a sync that fails gives a failure.
//
// Every decision is taken on an open descriptor, never on a name looked up a
// second time. The path is walked one name at a time with O_PATH |
// O_NOFOLLOW, and every link on the way, the last name's included, is judged
// by one rule before its text is followed: in a sticky directory that
// everyone may write, only a link of this user or of the directory's owner
// (the kernel's protected_symlinks rule, applied whatever that switch says:
// many containers run with it off, and a root process writing into /tmp must
// not be sent elsewhere by another user's link). The same rule holds for the
// file itself there (protected_fifos and protected_regular, whatever they
// say): a FIFO or file of another user planted in /tmp takes no byte. The
// file is then opened from the last directory's descriptor with O_NOFOLLOW |
// O_NONBLOCK and without O_CREAT, which also checks that this process may
// write it (a FIFO without a reader fails at once), and its type and owner
// are read from that descriptor. The links of /proc are the kernel's and are
// followed by it. A file found without a name (a save renamed a new one over
// it meanwhile) sends the walk round again.
//
// Locks. Saves in place of one file take turns: each holds a write lock on
// one byte far past any content (SAVE_LOCK_AT), which only a process that may
// write the file can take, and flock's exclusive lock, which the fcntl kind
// does not touch, and waits while another holds either. A reader can hold
// only read locks of the fcntl kind and flock's locks (shared ones, as
// readers take them); those are advisory and never stop the write itself, so
// they keep a save back FOREIGN_LOCK_WAIT_MS at most, while the other lock
// keeps saves apart (the directory's flock lock, where readers hold both). A
// save waits for another save a minute at most, then writes all the same: no
// lock makes it fail. A replacing save needs no lock: the rename is whole.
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
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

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
    void take(Fd& other) {
        reset(other.fd_);
        other.fd_ = -1;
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

// A full disk (or the file-size limit): no other way of writing has room either.
bool noRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// One write call's share: a whole binary fits, with room on either build.
constexpr int64_t WRITE_CHUNK = (int64_t)1 << 30;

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

// ---------------------------------------------------------------- the walk

struct Walk {
    int64_t deadline = 0;   // until when a lease on the file is waited for (monotonic ms)
    Fd dir;                 // the directory holding the file, O_PATH
    struct stat dirInfo = {};
    std::string name;
    Fd file;                // the file open for writing; not open when a file to replace is missing
    int own = -1;           // a descriptor of this process, named through /proc
    bool detached = false;  // the file was reached through a /proc link: no directory to replace it in
};

// Adds the names of path before the names still to walk, which are kept
// last first. "." names nothing; ".." is the kernel's.
void pushNames(std::vector<std::string>* pending, const std::string& path) {
    std::vector<std::string> names;
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(at, slash - at);
        if (!name.empty() && name != ".") names.push_back(name);
        at = slash + 1;
    }
    pending->insert(pending->end(), names.rbegin(), names.rend());
}

// The rule of a shared folder (the top of the file), for a link to follow
// and for the file to write: in a sticky directory that everyone may write,
// only an entry of this user or of the directory's owner.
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

int64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// While another program holds the file: a moment's sleep, or false once the
// save's deadline has passed (errno kept).
bool waitAMoment(int64_t deadline) {
    if (monotonicMs() >= deadline) return false;
    usleep(10000);
    return true;
}

// Opens the file name in dir for writing. A lease another program holds on
// it is waited for while the kernel asks that program to let go (45 s by
// default), until the save's deadline.
int openWaiting(int dir, const char* name, int flags, int64_t deadline) {
    for (;;) {
        int fd = openat(dir, name, flags, 0666);
        if (fd >= 0 || errno != EWOULDBLOCK || !waitAMoment(deadline)) return fd;
    }
}

// Takes an open file description's lock of type on the whole file, held
// until its last descriptor is closed: 0, or -1 with errno (EAGAIN or
// EACCES: another holds one; EINVAL: the system has no such locks).
int lockWhole(int fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock);
}

// Takes the turn of a save in place (the top of the file). A save holds
// the byte SAVE_LOCK_AT and flock's exclusive lock on the file, each where
// it can: a reader's fcntl lock over the byte leaves it flock's, a reader's
// flock lock leaves it the byte, and where readers hold both kinds, flock's
// lock on the directory (dirRead, open for reading, -1 when it cannot be;
// the caller keeps it open until the write ends) keeps such saves apart. What is in the way is waited for, until the
// deadline, only while it may be another save's (the byte's write lock,
// flock's exclusive lock: what a save holds); a reader's locks only
// FOREIGN_LOCK_WAIT_MS, and only where flock's lock already keeps this save
// apart. Once the deadline passes the save writes all the same: no lock
// makes it fail.
void takeTurn(int fd, int dirRead, int64_t deadline) {
    const int64_t foreignUntil = monotonicMs() + FOREIGN_LOCK_WAIT_MS;
    bool flocked = false;   // flock's exclusive lock held (or the file takes none)
    for (;; usleep(10000)) {
        const int64_t now = monotonicMs();
        const bool late = now >= deadline;
        const int byte = fileSaveLock(fd);
        if (byte == FILE_LOCK_SAVE) {
            // Not in the way of the save that holds the byte.
            if (flocked) (void)flock(fd, LOCK_UN);
            flocked = false;
            if (late) return;
            continue;
        }
        const bool byteHeld = byte != FILE_LOCK_OTHER;   // taken, or no such locks here
        if (!flocked) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
                flocked = true;
            } else if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
                if (late) return;   // an exclusive holder: maybe a save
                continue;
            } else {
                (void)flock(fd, LOCK_UN);   // readers' shared locks alone
            }
        }
        if (flocked && byteHeld) return;
        // A reader's (or a writer's) fcntl lock over the byte: flock's lock
        // keeps saves apart meanwhile.
        if (flocked) {
            if (late || now >= foreignUntil) return;
            continue;
        }
        if (byteHeld || dirRead < 0) return;   // the byte keeps saves apart, or nothing more can
        if (flock(dirRead, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK || late) return;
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

// Descriptor name of this process, written as it stands (at its own offset,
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

// Walks path to its file (the rule at the top of the file), making missing
// directories on the way, and opens the file for writing (appending for
// Append). false with errno when it cannot be reached or opened, or the
// shared folder's rule refuses it; a missing file is reached with w->file
// not open.
bool walkTo(const char* path, SaveMode mode, Walk* w) {
    std::vector<std::string> pending;
    pushNames(&pending, path);
    w->dir.reset(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!w->dir.ok() || fstat(w->dir.get(), &w->dirInfo) != 0) return false;
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (mode == SaveMode::Append ? O_APPEND : 0);
    int hops = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        bool last = pending.empty();
        if (last && ownDescriptors(w->dir.get(), w->dirInfo)) return ownDescriptor(name, w);
        if (last) {
            // Looked at before it is opened too: opening a planted FIFO or
            // device of another user is already something done to it.
            struct stat seen;
            if (fstatat(w->dir.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(seen.st_mode) &&
                !mayUse(w->dirInfo, seen)) {
                errno = EACCES;
                return false;
            }
            w->file.reset(openWaiting(w->dir.get(), name.c_str(), flags, w->deadline));
            if (w->file.ok()) {
                if (fstat(w->file.get(), &seen) != 0) return false;
                if (!mayUse(w->dirInfo, seen)) {
                    w->file.reset();
                    errno = EACCES;
                    return false;
                }
            }
            if (w->file.ok() || errno == ENOENT) {
                w->name = name;
                return true;
            }
            if (errno != ELOOP) return false;   // ELOOP: the name is a link
        }
        Fd next(openat(w->dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok() && errno == ENOENT && !last) {
            if (mkdirat(w->dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return false;
            next.reset(openat(w->dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        struct stat info;
        if (!next.ok() || fstat(next.get(), &info) != 0) return false;
        if (S_ISLNK(info.st_mode) || last) {
            // A last name that is no link now was one when it was opened: look again.
            if (++hops > 40) {
                errno = ELOOP;
                return false;
            }
            if (!S_ISLNK(info.st_mode)) {
                pending.push_back(name);
                continue;
            }
            // The links of /proc are the kernel's (a process's directory,
            // its working directory, its open files, deleted ones too):
            // followed by the kernel, as no text names what they reach.
            if (onProc(w->dir.get())) {
                if (last) {
                    w->file.reset(openWaiting(w->dir.get(), name.c_str(), flags & ~(O_NOFOLLOW | O_CREAT), w->deadline));
                    w->detached = true;
                    return w->file.ok();
                }
                next.reset(openat(w->dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!next.ok() || fstat(next.get(), &info) != 0) return false;
                w->dir.take(next);
                w->dirInfo = info;
                continue;
            }
            std::string text;
            if (!mayUse(w->dirInfo, info)) {
                errno = EACCES;
                return false;
            }
            if (!linkText(next.get(), &text)) return false;
            if (text[0] == '/') {
                w->dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!w->dir.ok() || fstat(w->dir.get(), &w->dirInfo) != 0) return false;
            }
            pushNames(&pending, text);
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

// ---------------------------------------------------------------- temporary names

uint32_t nameHash(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

// A temporary file is locked by its save from before it has a name until
// after the rename, so a temporary name found unlocked was left by a save
// that died. false when another holds it; where the system has no such
// locks, nobody does.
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

// Gives a new file the first free temporary name of the file name:
// make(temp) makes the entry, or gives -1 with errno (EEXIST: taken).
// Only these names, so that the next save finds every one a killed save
// left; with all of them taken (saves of one file by more programs at once,
// or names planted to take them), the file is written in place.
template <typename Make>
bool takeTempName(const std::string& name, std::string* temp, Make make) {
    for (int slot = 0; slot < SAVE_TEMP_SLOTS; slot++) {
        *temp = saveTempName(name, slot);
        if (make(temp->c_str()) == 0) return true;
        if (errno != EEXIST) break;
    }
    temp->clear();
    return false;
}

// ---------------------------------------------------------------- the new file

// A file for the new content: unnamed (O_TMPFILE) where the file system has
// them, so that a process killed while writing leaves nothing, else under a
// temporary name; locked through lock (a second descriptor of it) until the
// save ends.
struct NewFile {
    Fd fd, lock;
    std::string temp;
};

// Gives the unnamed file the name in dir: through /proc, or where /proc is
// not mounted, by the descriptor itself (which needs privilege on older kernels).
int linkUnnamed(int fd, int dir, const char* name) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int k = linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW);
    if (k != 0 && errno == ENOENT) k = linkat(fd, "", dir, name, AT_EMPTY_PATH);
    return k;
}

bool makeNewFile(int dir, const std::string& name, mode_t mode, NewFile* n) {
    n->fd.reset(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (n->fd.ok()) {
        n->lock.reset(dup(n->fd.get()));
        return n->lock.ok() && lockNewFile(n->lock.get());
    }
    if (noRoom(errno)) return false;
    // A leftover of a dead save may be removed between making the name and
    // locking it: the name must still be this file once it is locked.
    return takeTempName(name, &n->temp, [&](const char* temp) {
        n->fd.reset(openat(dir, temp, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!n->fd.ok()) return -1;
        n->lock.reset(dup(n->fd.get()));
        struct stat made, named;
        if (n->lock.ok() && lockNewFile(n->lock.get()) && fstat(n->fd.get(), &made) == 0 &&
            fstatat(dir, temp, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(made, named))
            return 0;
        n->fd.reset();
        n->lock.reset();
        errno = EEXIST;
        return -1;
    });
}

void discard(int dir, NewFile* n) {
    if (!n->temp.empty()) unlinkat(dir, n->temp.c_str(), 0);
    n->temp.clear();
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
        for (const std::string& other : names) kept = kept || (other == name && !(rewritten && vouchesForContent(name)));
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

// A file's carried flags; 0 on a file system without flags, -1 when they cannot be read.
int carriedFlags(int fd) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return flags & CARRIED_FLAGS;
    return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS ? 0 : -1;
}

bool sameProject(int old, int fd) {
    struct fsxattr a = {}, b = {};
    if (ioctl(old, FS_IOC_FSGETXATTR, &a) != 0) return true;   // no projects here
    return ioctl(fd, FS_IOC_FSGETXATTR, &b) == 0 && a.fsx_projid == b.fsx_projid;
}

// Gives the new file, still empty (copy-on-write can only be turned off
// then), the old one's flags; false when they differ still.
bool carryFlags(int old, int fd) {
    int want = carriedFlags(old), have = carriedFlags(fd);
    if (want < 0 || have < 0) return false;
    if (want != have) {
        int all = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &all) != 0) return false;
        all = (all & ~CARRIED_FLAGS) | want;
        if (ioctl(fd, FS_IOC_SETFLAGS, &all) != 0 || carriedFlags(fd) != want) return false;
    }
    return sameProject(old, fd);
}

// Gives the new file what a write of the old file in place would leave:
// owner and group (before all else: a change of owner clears the set-ID
// bits), attributes, mode, flags. false when any of it cannot be had.
bool carryOver(int old, const struct stat& info, int fd, bool rewritten) {
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if ((now.st_uid != info.st_uid || now.st_gid != info.st_gid) && fchown(fd, info.st_uid, info.st_gid) != 0)
        return false;
    // With an ACL, the group bits are its mask: the old mask again, after it.
    return carryAttributes(old, fd, rewritten) && fchmod(fd, info.st_mode & 07777) == 0 && carryFlags(old, fd);
}

// ---------------------------------------------------------------- replacing

// Appeared: a missing file was made by another program meanwhile, to be
// looked at again as an existing one.
enum class Step { Done, Failed, InPlace, Appeared };

// Whether a new file may be made in the directory (dirRead: it opened for
// reading): one that can always be removed again, which an append-only
// directory does not allow, and an immutable one does not take.
bool newFilesRemovable(int dirRead) {
    if (dirRead < 0) return false;
    int flags = 0;
    if (ioctl(dirRead, FS_IOC_GETFLAGS, &flags) != 0) return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL;
    return !(flags & (FS_APPEND_FL | FS_IMMUTABLE_FL));
}

// A file mounted over another (as containers mount /etc/hosts) cannot be
// renamed over.
bool mountedOver(int fd) {
    struct statx info;
    if (statx(fd, "", AT_EMPTY_PATH, 0, &info) != 0) return false;
    return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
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

// Where a new file could not be made, given what the old one has, or named:
// in place, as the file cannot be replaced (no permission, another owner, no
// room, a name too long), unless the disk itself failed (an I/O error), which
// a write in place would only meet half way.
Step notReplaced() { return errno == EIO || errno == ENOMEM || errno == EROFS ? Step::Failed : Step::InPlace; }

// Writes the content to a new file and gives it the file's name, renaming it
// over the old one (old, open as w.file) when there is one. InPlace when the
// new file cannot be made (no room for it either), given what the old one
// has, or renamed; Failed when the content cannot be made durable, leaving
// the old file as it was.
Step throughNewFile(const Walk& w, int dirRead, const struct stat* old, const char* bytes, int64_t count) {
    int dir = w.dir.get();
    const char* name = w.name.c_str();
    NewFile n;
    if (!makeNewFile(dir, w.name, old ? 0600 : 0666, &n) || (old && !carryOver(w.file.get(), *old, n.fd.get(), count > 0 || old->st_size > 0))) {
        Step step = notReplaced();
        discard(dir, &n);
        return step;
    }
    // Cut as a write in place would be: the set-ID bits go as they would.
    if (!writeAll(n.fd.get(), bytes, count) || (old && old->st_size > count && ftruncate(n.fd.get(), count) != 0)) {
        Step step = noRoom(errno) ? Step::InPlace : Step::Failed;   // in place, the old room may do
        discard(dir, &n);
        return step;
    }
    bool ok = synced(n.fd.get());
    if (!n.fd.closeChecked() || !ok) {
        discard(dir, &n);
        return Step::Failed;
    }
    if (n.temp.empty()) {
        if (!old) {   // a new file takes its name at once
            if (linkUnnamed(n.lock.get(), dir, name) == 0) return synced(dirRead) ? Step::Done : Step::Failed;
            return errno == EEXIST ? Step::Appeared : notReplaced();
        }
        if (!takeTempName(w.name, &n.temp, [&](const char* temp) { return linkUnnamed(n.lock.get(), dir, temp); }))
            return notReplaced();
    }
    if ((old ? renameat(dir, n.temp.c_str(), dir, name) : nameWithoutReplacing(dir, n.temp.c_str(), name)) != 0) {
        Step step = !old && errno == EEXIST ? Step::Appeared : notReplaced();
        discard(dir, &n);
        return step;
    }
    // The file has its new content now; whether a crash keeps it, only the
    // directory's sync says.
    return synced(dirRead) ? Step::Done : Step::Failed;
}

// ---------------------------------------------------------------- writing in place

unsigned long fileSystemOf(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 ? (unsigned long)fs.f_type & 0xFFFFFFFFUL : 0;
}

// File systems that copy on write (btrfs, bcachefs, ZFS): an overwrite needs
// new room that fallocate cannot reserve, as the old blocks may be shared.
bool copiesOnWrite(unsigned long type) { return type == 0x9123683EUL || type == 0xCA451A4EUL || type == 0x2FC12FC1UL; }

constexpr unsigned long XFS = 0x58465342UL;

// Whether the file system has needed bytes free: surely (where room cannot
// be reserved: the blocks anyone may take, with 1 MiB of slack for the file
// system's own records), or at all (the blocks this process may take, root
// the reserved ones too). Best effort, as others may take the room
// meanwhile. A file system that counts no blocks (/proc, /sys) does not
// say, and is taken to have room.
bool freeRoom(int fd, int64_t needed, bool surely) {
    struct statvfs vfs;
    if (needed <= 0 || fstatvfs(fd, &vfs) != 0 || vfs.f_blocks == 0) return true;
    // In blocks, so that nothing overflows on either build.
    const uint64_t block = vfs.f_frsize ? (uint64_t)vfs.f_frsize : 1;
    const uint64_t free = !surely && geteuid() == 0 ? (uint64_t)vfs.f_bfree : (uint64_t)vfs.f_bavail;
    const uint64_t slack = surely ? (uint64_t)1 << 20 : 0;
    return free >= ((uint64_t)needed + slack + block - 1) / block;
}

// Whether the first count bytes of the file have a hole, which an overwrite
// must fill with new room. (A file system that cannot tell says none.)
bool holeWithin(int fd, int64_t count) {
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole >= 0 && (int64_t)hole < count;
}

// Whether the file system plainly lacks needed bytes of new room. Asked
// before anything touches the file: a write or a reservation that starts
// clears the set-ID bits and file capabilities and stamps the times, even
// when it then fails, and none of that can safely be put back (another
// program may have written the file meanwhile).
bool plainlyNoRoom(int fd, int64_t needed) { return !freeRoom(fd, needed, false); }

// Takes the room for count bytes written over the file, the first kept of
// them over its old content, before any of it changes: reserved with
// fallocate, keeping the size, so that a reservation that fails shows
// nothing (shared blocks of a reflinked XFS file unshared first). Where
// nothing can be reserved, an overwrite fits only over blocks the file has
// and that are its own: with holes, or on a file system that copies on
// write, only with that much free room.
bool reserveRoom(int fd, int64_t kept, int64_t count) {
    if (count == 0) return true;
    unsigned long type = kept > 0 ? fileSystemOf(fd) : 0;
    if (copiesOnWrite(type) && !freeRoom(fd, kept, true)) return false;
    if (type == XFS && fallocate(fd, FALLOC_FL_UNSHARE_RANGE, 0, kept) != 0 && noRoom(errno)) return false;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, count) == 0) return true;
    if (noRoom(errno)) return false;
    return !holeWithin(fd, kept) || freeRoom(fd, kept, true);
}

// Whether the file-size limit (ulimit -f) lets writes reach size bytes: it
// holds at every offset, so a write past it fails part way (or kills the
// process) even over old content.
bool withinSizeLimit(int64_t size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        (uint64_t)size <= (uint64_t)limit.rlim_cur)
        return true;
    errno = EFBIG;
    return false;
}

// Cuts off what a failed write in place added past the old end, and only
// that: a file grown past count is another program's doing.
void cutBack(int fd, int64_t old, int64_t count) {
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_size >= old && now.st_size <= (old > count ? old : count))
        (void)!ftruncate(fd, old);
}

// Writes the content over the open file without emptying it first: the
// room for the new length is taken before a byte of the old content changes
// (and the part past the old end written first), so that a full disk leaves
// the file as it was. Then the file is cut to the new length and synced. A
// write that the disk fails over the old content cuts off what it added past
// the old end; what it wrote over the old bytes stays.
bool writeInPlace(Fd& fd, const char* bytes, int64_t count) {
    struct stat info;
    if (fstat(fd.get(), &info) != 0) return false;
    int64_t old = info.st_size, kept = old < count ? old : count;
    bool ok;
    if (plainlyNoRoom(fd.get(), count - (int64_t)info.st_blocks * 512)) {
        errno = ENOSPC;
        ok = false;
    } else if (!reserveRoom(fd.get(), kept, count) || !writeAt(fd.get(), kept, bytes + kept, count - kept) ||
               !writeAt(fd.get(), 0, bytes, kept)) {
        cutBack(fd.get(), old, count);   // what a failed reservation or write added
        ok = false;
    } else {
        ok = (old <= count || ftruncate(fd.get(), count) == 0) && synced(fd.get());
    }
    return fd.closeChecked() && ok;
}

// A missing file made where no new file could be given its name: removed
// again when it cannot be written, or its name cannot be made durable.
bool createInPlace(const Walk& w, int dirRead, const char* bytes, int64_t count) {
    // Made only with the room: an append-only directory would keep it.
    if (plainlyNoRoom(w.dir.get(), count)) {
        errno = ENOSPC;
        return false;
    }
    Fd fd(openat(w.dir.get(), w.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    struct stat made;
    if (!fd.ok() || fstat(fd.get(), &made) != 0) return false;
    // A directory this process may not read cannot be synced: the file's own
    // sync is all there is then.
    takeTurn(fd.get(), dirRead, w.deadline);
    if (writeInPlace(fd, bytes, count) && (dirRead < 0 || synced(dirRead))) return true;
    int error = errno;
    struct stat named;
    if (fstatat(w.dir.get(), w.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(made, named))
        unlinkat(w.dir.get(), w.name.c_str(), 0);
    errno = error;
    return false;
}

// ---------------------------------------------------------------- appending and streams

// Adds the content at the end of the open file, after taking the room for
// it where the file system can, so that a full disk or the file-size limit
// refuses it before a byte is written. When it fails part way all the same,
// the bytes written here are cut off again, but only while they are the
// last ones in the file: what another process appended meanwhile stays. So
// are they when they cannot be synced.
bool appendTo(Fd& fd, const char* bytes, int64_t count) {
    struct stat info;
    if (fstat(fd.get(), &info) != 0 || (count > 0 && !withinSizeLimit(info.st_size + count))) return false;
    if (count > 0 && (plainlyNoRoom(fd.get(), count) ||
                      (fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, info.st_size, count) != 0 && noRoom(errno)))) {
        errno = ENOSPC;
        return false;
    }
    const bool any = count > 0;
    int64_t start = -1, end = -1;
    bool joined = true;   // the bytes written here stand together
    while (count > 0) {
        ssize_t put = write(fd.get(), bytes, (size_t)(count < WRITE_CHUNK ? count : WRITE_CHUNK));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        off_t now = lseek(fd.get(), 0, SEEK_CUR);   // the end of these bytes, appending
        if (now < 0 || (start >= 0 && now - put != end)) joined = false;
        if (start < 0) start = now - put;
        end = now;
        bytes += put;
        count -= put;
    }
    bool ok = count == 0 && (!any || synced(fd.get()));
    if (!ok && start >= 0 && joined && fstat(fd.get(), &info) == 0 && info.st_size == end)
        (void)!ftruncate(fd.get(), start);
    return fd.closeChecked() && ok;
}

// A descriptor of this process: a regular file is written where the
// descriptor stands, within the file-size limit.
bool writeOwn(int fd, const char* bytes, int64_t count) {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    if (S_ISREG(info.st_mode) && count > 0) {
        int flags = fcntl(fd, F_GETFL);
        off_t at = flags >= 0 && (flags & O_APPEND) ? info.st_size : lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && !withinSizeLimit((int64_t)at + count)) return false;
    }
    return writeAll(fd, bytes, count);
}

bool writeStream(Fd& fd, const char* bytes, int64_t count) {
    int flags = fcntl(fd.get(), F_GETFL);
    bool ok = flags >= 0 && fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == 0 && writeAll(fd.get(), bytes, count);
    return fd.closeChecked() && ok;
}

}  // namespace

std::string saveTempName(const std::string& name, int slot) {
    char text[32];
    std::snprintf(text, sizeof text, ".zlk-save-%08x-%d", (unsigned)nameHash(name), slot);
    return text;
}

SaveResult fileSave(const char* path, const char* bytes, int64_t count, SaveMode mode) {
    if (!path || !*path || count < 0) return SaveResult::Failed;
    // What load could not open again.
    if (std::strlen(path) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return SaveResult::Failed;
    }
    // A file made by another program while a missing one was being written
    // is looked at again, as the existing file it now is.
    // So is a file that another save renamed a new one over, which has no
    // name any more.
    const int64_t deadline = monotonicMs() + 60000;
    for (int attempt = 0; attempt < 8; attempt++) {
        Walk w;
        w.deadline = deadline;
        if (!walkTo(path, mode, &w)) return SaveResult::Failed;
        if (w.own >= 0) return writeOwn(w.own, bytes, count) ? SaveResult::Stream : SaveResult::Failed;
        struct stat info;
        if (w.file.ok()) {
            if (fstat(w.file.get(), &info) != 0) return SaveResult::Failed;
            if (S_ISREG(info.st_mode) && info.st_nlink == 0 && !w.detached) continue;
            if (!S_ISREG(info.st_mode))
                return writeStream(w.file, bytes, count) ? SaveResult::Stream : SaveResult::Failed;
            if (mode == SaveMode::Append)
                return appendTo(w.file, bytes, count) ? SaveResult::InPlace : SaveResult::Failed;
        }
        // A missing file, appended to or not, is made whole with the content.
        if (!withinSizeLimit(count)) return SaveResult::Failed;
        const struct stat* old = w.file.ok() ? &info : nullptr;
        Fd dirRead;   // the directory open for reading: -1 through a /proc link, or where it may not be read
        if (!w.detached) {
            removeLeftovers(w.dir.get(), w.name, old ? info.st_uid : geteuid());
            dirRead.reset(openat(w.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (newFilesRemovable(dirRead.get()) && (!old || (info.st_nlink == 1 && !mountedOver(w.file.get())))) {
                Step step = throughNewFile(w, dirRead.get(), old, bytes, count);
                if (step == Step::Appeared) continue;
                if (step != Step::InPlace) return step == Step::Done ? SaveResult::Replaced : SaveResult::Failed;
            }
        }
        if (!old) {
            if (createInPlace(w, dirRead.get(), bytes, count)) return SaveResult::InPlace;
            if (errno == EEXIST) continue;
            return SaveResult::Failed;
        }
        // Written in place: one save at a time, on a file that still has its name.
        takeTurn(w.file.get(), dirRead.get(), deadline);
        if (fstat(w.file.get(), &info) != 0) return SaveResult::Failed;
        if (info.st_nlink == 0 && !w.detached) continue;
        return writeInPlace(w.file, bytes, count) ? SaveResult::InPlace : SaveResult::Failed;
    }
    return SaveResult::Failed;
}
