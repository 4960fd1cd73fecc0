// The file writer under save and append, called directly: the way each kind
// of file is written, what it leaves when the kernel fails it, the
// temporary names, and the checks that keep it from writing where the
// caller could not.
#include <cstring>
#include <ctime>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <grp.h>
#include <climits>
#include <sys/file.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "filesave.h"
#include "restricted_child.h"
#include "temp_dir.h"

namespace {

constexpr uid_t NOBODY = 65534;

SaveResult save(const std::string& path, const std::string& bytes, SaveMode mode = SaveMode::Replace) {
    return fileSave(path.c_str(), bytes.data(), (int64_t)bytes.size(), mode);
}

struct stat statOf(const std::string& path) {
    struct stat info = {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

constexpr const char* NO_REPLACING = "a new file here cannot be given its owner, group or attributes";

// Whether a new file here can be given all that a file this process writes
// has (its owner, group and every extended attribute it can list), asked of
// the system with plain calls: where it can, a lone file is replaced.
bool replacesFiles() {
    TempDir dir;
    dir.write("probe", "old");
    dir.write("copy", "");
    std::string probe = dir.path + "probe", copy = dir.path + "copy";
    struct stat info = statOf(probe);
    if (chown(copy.c_str(), info.st_uid, info.st_gid) != 0) return false;
    char names[4096];
    ssize_t n = listxattr(probe.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += (ssize_t)std::strlen(names + at) + 1) {
        char value[4096];
        ssize_t size = getxattr(probe.c_str(), names + at, value, sizeof value);
        if (size < 0 || setxattr(copy.c_str(), names + at, value, (size_t)size, 0) != 0) return false;
    }
    return n >= 0 || errno == ENOTSUP;
}

// Whether fd is a regular file opened for writing: the file the walk found,
// or a new file beside it.
bool openedForWriting(int fd) {
    struct stat info;
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// fn's exit code in a child (-2 when it did not exit), run as the user
// nobody when this process is root.
template <typename Fn>
int asUser(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(100);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

// fn's exit code in a child (-2 when it did not exit), for what changes the
// process (signals, limits).
template <typename Fn>
int restrictedRun(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

}  // namespace

// Each kind of file goes its own way: a lone regular file and a missing one
// through a new file, hard links in place, a FIFO with a reader and a device
// as streams; a FIFO without a reader fails at once rather than waiting for
// one, and so does a directory.
TEST(FileSave, EachKindOfFileItsOwnWay) {
    TempDir dir;
    bool replaces = replacesFiles();
    dir.write("lone", "old");
    dir.write("h1", "old");
    ASSERT_EQ(link((dir.path + "h1").c_str(), (dir.path + "h2").c_str()), 0);
    ASSERT_EQ(mkfifo((dir.path + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir.path + "lonely").c_str(), 0600), 0);
    int reader = open((dir.path + "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        const char* name;
        SaveResult result;
    } cases[] = {
        {"lone", replaces ? SaveResult::Replaced : SaveResult::InPlace},
        {"missing", SaveResult::Replaced},
        {"h1", SaveResult::InPlace},
        {"fifo", SaveResult::Stream},
        {"lonely", SaveResult::Failed},
        {"", SaveResult::Failed},   // the directory itself
    };
    for (const Case& c : cases) EXPECT_EQ(save(dir.path + c.name, "new"), c.result) << c.name;
    EXPECT_EQ(save("/dev/null", "new"), SaveResult::Stream);
    char got[8] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 3);
    close(reader);
    EXPECT_EQ(std::string(got), "new");
    EXPECT_EQ(dir.read("lone") + dir.read("missing") + dir.read("h2"), "newnewnew");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"fifo", "h1", "h2", "lone", "lonely", "missing"}));
}

// Nothing is renamed into place before its data is on the disk, and no new
// file that could not be closed is kept: when fsync or close fails (the file
// closed all the same), the old file keeps its content, a new one is not
// made or is removed again, and no temporary file is left. Once it is in
// place, its directory is made durable too.
TEST(FileSave, WaitsForTheDisk) {
    if (!replacesFiles()) GTEST_SKIP() << NO_REPLACING;
    for (bool KernelFaults::*fault : {&KernelFaults::fsync, &KernelFaults::close}) {
        SCOPED_TRACE(fault == &KernelFaults::fsync ? "fsync" : "close");
        TempDir dir;
        dir.write("old.txt", "old");
        kernelFaults.*fault = true;
        SaveResult over = save(dir.path + "old.txt", "new"), fresh = save(dir.path + "new.txt", "new");
        kernelFaults.*fault = false;
        EXPECT_EQ(over, SaveResult::Failed);
        EXPECT_EQ(fresh, SaveResult::Failed);
        EXPECT_EQ(dir.read("old.txt"), "old");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"old.txt"});
    }
    for (const char* name : {"old.txt", "new.txt"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        dir.write("old.txt", "old");
        std::vector<struct stat> synced;
        kernelFaults.fsynced = &synced;
        SaveResult result = save(dir.path + name, "new");
        kernelFaults.fsynced = nullptr;
        EXPECT_EQ(result, SaveResult::Replaced);
        EXPECT_EQ(dir.read(name), "new");
        struct stat d = statOf(dir.path), f = statOf(dir.path + name);
        ASSERT_EQ(synced.size(), 2u);
        EXPECT_TRUE(synced[0].st_dev == f.st_dev && synced[0].st_ino == f.st_ino) << "the new file first";
        EXPECT_TRUE(synced[1].st_dev == d.st_dev && synced[1].st_ino == d.st_ino) << "then its directory";
    }
}

// An attribute that grows from empty between asking its size and reading it
// reaches the new file with its value, not as zero bytes of the new size.
TEST(FileSave, CarriesAnAttributeThatGrew) {
    TempDir dir;
    dir.write("note.txt", "old");
    std::string path = dir.path + "note.txt";
    if (setxattr(path.c_str(), "user.note", "kept", 4, 0) != 0) GTEST_SKIP() << "no user attributes under /tmp";
    kernelFaults.attributeGrew = true;
    SaveResult saved = save(path, "new");
    kernelFaults.attributeGrew = false;
    char value[16] = {};
    ssize_t n = getxattr(path.c_str(), "user.note", value, sizeof value);
    EXPECT_NE(saved, SaveResult::Failed);
    EXPECT_EQ(dir.read("note.txt"), "new");
    EXPECT_EQ(std::string(value, n > 0 ? (size_t)n : 0), "kept");
}

// Where room cannot be reserved (no fallocate), a write in place that runs
// out of room part way cuts off what it added, but not what another program
// appended past the end it was writing to. Where the reservation itself
// says there is no room, nothing touches the file: not its content, nor its
// times, which a cut would stamp; where it took part of the room before it
// said so, a save in place or an append gives that back, the content kept.
namespace cutBackBound {
std::string h1;
}  // namespace cutBackBound
TEST(FileSave, InPlaceWithoutRoomCutsBackOnlyWhatGrew) {
    using namespace cutBackBound;
    struct Case {
        const char* what;
        int fallocate;   // the reservation's error
        int64_t roomLeft, length;
        bool appended;   // another descriptor appends 100000 bytes when the room runs out
        bool half;       // the refused reservation took half the room first
        SaveMode mode;
    } cases[] = {
        {"no reservation, room for part", EOPNOTSUPP, 5000, 100000, false, false, SaveMode::Replace},
        {"no reservation, room for part, another's bytes past its end", EOPNOTSUPP, 5000, 100000, true, false,
         SaveMode::Replace},
        {"the reservation refused, longer", ENOSPC, -1, 100000, false, false, SaveMode::Replace},
        {"the reservation refused, shorter", ENOSPC, -1, 10, false, false, SaveMode::Replace},
        {"the reservation refused once it took half", ENOSPC, -1, 100000, false, true, SaveMode::Replace},
        {"an append's reservation refused once it took half", ENOSPC, -1, 100000, false, true, SaveMode::Append},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string old(1000, 'o');
        h1 = dir.path + "h1";
        dir.write("h1", old);
        ASSERT_EQ(link(h1.c_str(), (dir.path + "h2").c_str()), 0);
        const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, h1.c_str(), times, 0), 0);
        const struct stat before = statOf(h1);
        kernelFaults.fallocate = c.fallocate;
        kernelFaults.fallocateHalf = c.half;
        kernelFaults.roomLeft = c.roomLeft;
        if (c.appended)
            kernelFaults.onNoRoom = [] {
                kernelFaults.onNoRoom = nullptr;
                kernelFaults.roomLeft = -1;
                const int fd = open(h1.c_str(), O_WRONLY | O_APPEND);
                EXPECT_EQ(write(fd, std::string(100000, 'a').data(), 100000), 100000);
                close(fd);
                kernelFaults.roomLeft = 0;
            };
        SaveResult result = save(h1, std::string((size_t)c.length, 'n'), c.mode);
        kernelFaults = KernelFaults();
        EXPECT_EQ(result, SaveResult::Failed);
        EXPECT_EQ(dir.read("h1"), c.appended ? old + std::string(5000, 'n') + std::string(100000, 'a') : old);
        if (!c.appended) {
            EXPECT_EQ(statOf(h1).st_blocks, before.st_blocks);
        }
        if (c.fallocate == ENOSPC && !c.half) {
            const struct stat after = statOf(h1);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_TRUE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                        after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
        }
    }
}

// A file this user may not write is not replaced either, though its
// directory would let a new file take its name.
TEST(FileSave, RefusesAFileItMayNotWrite) {
    TempDir dir;
    std::string path = dir.path + "mine.txt";
    dir.write("mine.txt", "old");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY) | chown(path.c_str(), NOBODY, NOBODY), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ino_t inode = statOf(path).st_ino;
    EXPECT_EQ(asUser([&] { return (int)save(path, "new"); }), (int)SaveResult::Failed);
    EXPECT_EQ(dir.read("mine.txt"), "old");
    EXPECT_EQ(statOf(path).st_ino, inode);
}

// A temporary name that a dead save left is cleared by the next save of the
// same file; one that a live save holds (locked), and one of another user,
// are not touched.
TEST(FileSave, ClearsWhatADeadSaveLeft) {
    TempDir dir;
    dir.write("f.txt", "old");
    std::string dead = saveTempName("f.txt", 2), live = saveTempName("f.txt", 0);
    dir.write(dead, "left by a killed save");
    dir.write(live, "being written");
    int held = open((dir.path + live).c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
    std::string others = saveTempName("f.txt", 5);
    if (geteuid() == 0) {
        dir.write(others, "another user's file");
        ASSERT_EQ(chown((dir.path + others).c_str(), NOBODY, NOBODY), 0);
    }
    EXPECT_NE(save(dir.path + "f.txt", "new"), SaveResult::Failed);
    if (geteuid() == 0) {
        EXPECT_EQ(dir.read(others), "another user's file");
        ASSERT_EQ(unlink((dir.path + others).c_str()), 0);
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{live, "f.txt"}));
    EXPECT_EQ(dir.read(live), "being written");
    close(held);
    EXPECT_NE(save(dir.path + "f.txt", "newer"), SaveResult::Failed);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});
    EXPECT_EQ(dir.read("f.txt"), "newer");
}

// With every temporary name of the file taken by something no save made
// (directories here), the file is still replaced whole, through a new file
// under an unpredictable name, which is gone once the save ends.
TEST(FileSave, EveryTemporaryNameTakenStillReplaces) {
    for (bool tmpfile : {false, true}) {
        SCOPED_TRACE(tmpfile ? "no O_TMPFILE" : "O_TMPFILE");
        TempDir dir;
        dir.write("f.txt", "old");
        for (int slot = 0; slot < SAVE_TEMP_SLOTS; slot++)
            ASSERT_EQ(mkdir((dir.path + saveTempName("f.txt", slot)).c_str(), 0700), 0);
        std::vector<std::string> before = dir.names();
        ino_t inode = statOf(dir.path + "f.txt").st_ino;
        kernelFaults.tmpfile = tmpfile;
        SaveResult result = save(dir.path + "f.txt", "new");
        kernelFaults.tmpfile = false;
        EXPECT_EQ(result, replacesFiles() ? SaveResult::Replaced : SaveResult::InPlace);
        EXPECT_EQ(dir.read("f.txt"), "new");
        if (result == SaveResult::Replaced) {
            EXPECT_NE(statOf(dir.path + "f.txt").st_ino, inode);
        }
        EXPECT_EQ(dir.names(), before);
    }
}

// A file that another program makes while a missing one is being written
// is not replaced behind its back: it is saved as the existing file it now
// is, so one this user may not write is refused. So with an unnamed new file
// and with one under a temporary name (a file system without O_TMPFILE).
TEST(FileSave, AFileMadeMeanwhileIsNotRenamedOver) {
    for (bool tmpfile : {false, true}) {
        SCOPED_TRACE(tmpfile ? "no O_TMPFILE" : "O_TMPFILE");
        TempDir dir;
        static std::string made;
        made = dir.path + "new.txt";
        if (geteuid() == 0) {
            ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY), 0);
        }
        // The new file is made once the path has been found missing.
        int code = asUser([tmpfile] {
            kernelFaults.tmpfile = tmpfile;
            kernelFaults.afterOpen = [](int fd) {
                if (!openedForWriting(fd)) return;
                kernelFaults.afterOpen = nullptr;
                int theirs = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
                if (theirs >= 0) close(theirs + (int)(write(theirs, "theirs", 6) != 6));
            };
            return (int)save(made, "new");
        });
        EXPECT_EQ(code, (int)SaveResult::Failed);
        EXPECT_EQ(dir.read("new.txt"), "theirs");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"new.txt"});
    }
}

// The links of /proc are followed by the kernel, not by the text they show:
// a deleted working directory is no directory named "... (deleted)".
TEST(FileSave, ProcLinksReachWhatTheKernelHolds) {
    TempDir dir;
    std::string gone = dir.path + "gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY) | chown(gone.c_str(), NOBODY, NOBODY), 0);
    }
    int code = asUser([&] {
        if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) return 100;
        return (int)save("/proc/self/cwd/f", "new");
    });
    EXPECT_EQ(code, (int)SaveResult::Failed);
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// Takes a lock of type of the turn's byte of fd (F_OFD_SETLK), as a save
// does: 0, or -1 where another holds one.
int lockSavesByte(int fd, short type) {
    struct flock byte = {};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = (off_t)SAVE_LOCK_AT;
    byte.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &byte);
}

// What a child holds on a file while a save or an append of it waits.
enum class Holds { SavesByte, ReadByte, ReadLock, SharedFlock, ExclusiveFlock, ReadLockAndFlock, WriteLock, ProcessLock };

// A child that holds on h1 (through its own open of it) what held says, from
// when it says so on ready until a byte comes on go; a child that holds a
// save's byte then writes "CHILD" over the head, as a save would. ReadByte:
// a read lock of that byte, which any reader may take. WriteLock and
// ProcessLock: a write lock of the whole file, as a program that writes it
// may take, of an open file (F_OFD_SETLK) or of a process (F_SETLK).
pid_t holdUntil(const std::string& h1, int ready, int go, Holds held) {
    pid_t pid = fork();
    if (pid == 0) {
        struct flock whole = {};
        whole.l_whence = SEEK_SET;
        const bool writes = held == Holds::SavesByte || held == Holds::WriteLock || held == Holds::ProcessLock;
        whole.l_type = writes ? F_WRLCK : F_RDLCK;
        int fd = open(h1.c_str(), writes ? O_RDWR : O_RDONLY);
        const bool wholeToo = held == Holds::ReadLock || held == Holds::ReadLockAndFlock || held == Holds::WriteLock;
        const int locked = held == Holds::SavesByte     ? lockSavesByte(fd, F_WRLCK)
                           : held == Holds::ReadByte    ? lockSavesByte(fd, F_RDLCK)
                           : held == Holds::ProcessLock ? fcntl(fd, F_SETLK, &whole)
                           : wholeToo                   ? fcntl(fd, F_OFD_SETLK, &whole)
                                                        : 0;
        int flockToo = held == Holds::SharedFlock || held == Holds::ReadLockAndFlock ? LOCK_SH
                       : held == Holds::ExclusiveFlock                               ? LOCK_EX
                                                                                     : 0;
        char x;
        if (fd < 0 || locked != 0 ||
            (flockToo && flock(fd, flockToo | LOCK_NB) != 0) || write(ready, "x", 1) != 1 || read(go, &x, 1) != 1)
            _exit(1);
        _exit(held != Holds::SavesByte || pwrite(fd, "CHILD", 5, 0) == 5 ? 0 : 1);
    }
    return pid;
}

int64_t elapsedMs(const struct timespec& since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)(now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// A pipe closed when it goes out of scope.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    bool wait() {
        char x;
        return read(fd[0], &x, 1) == 1;
    }
    void signal() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

// Where the save being tested is seen waiting (its first sleep), a byte to
// this pipe: a lock let go then was held while the save met it.
int goOnWait = -1;
bool sawWait = false;
void letGoOnWait() {
    if (sawWait) return;
    sawWait = true;
    if (goOnWait >= 0) (void)!write(goOnWait, "x", 1);
}

// Waits for the child pid, which must exit with 0.
void reaped(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A file that another save renames a new one over, just after this save
// opened it, or while an append of it waits for another's turn, has no name
// any more: written in place or appended to, the content would go nowhere.
// The save looks at the path again.
namespace renamedOver {
std::string target, other;
Pipe* go;
}  // namespace renamedOver

TEST(FileSave, AFileRenamedOverIsLookedAtAgain) {
    using namespace renamedOver;
    struct Case {
        const char* what;
        SaveMode mode;
        bool waiting;   // renamed over while it waits for the turn, else once opened
    } cases[] = {
        {"a save, once opened", SaveMode::Replace, false},
        {"an append, once opened", SaveMode::Append, false},
        {"an append, while it waits for the turn", SaveMode::Append, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        target = dir.path + "f.txt";
        other = dir.path + "other";
        dir.write("f.txt", "old");
        dir.write("other", "theirs");
        Pipe ready, goPipe;
        go = &goPipe;
        pid_t holder = -1;
        if (c.waiting) {
            holder = holdUntil(target, ready.fd[1], goPipe.fd[0], Holds::SavesByte);
            ASSERT_TRUE(ready.wait());
            kernelFaults.beforeSleep = [] {
                kernelFaults.beforeSleep = nullptr;
                rename(other.c_str(), target.c_str());
                go->signal();
            };
        } else {
            kernelFaults.afterOpen = [](int fd) {
                if (!openedForWriting(fd)) return;
                kernelFaults.afterOpen = nullptr;
                rename(other.c_str(), target.c_str());
            };
        }
        SaveResult result = save(target, "new", c.mode);
        kernelFaults.afterOpen = nullptr;
        if (holder > 0) {
            if (kernelFaults.beforeSleep) go->signal();
            kernelFaults.beforeSleep = nullptr;
            reaped(holder);
        }
        EXPECT_NE(result, SaveResult::Failed);
        EXPECT_EQ(dir.read("f.txt"), c.mode == SaveMode::Append ? "theirsnew" : "new");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});
    }
}

// Other programs' locks on a file written in place or appended to, of
// either kind or both, a read lock of the turn's byte and a writer's lock of
// the whole file among them, are waited for: let go once the save is seen waiting,
// the file is written then; held until the save has returned, the save or
// append gives up after its bound and the file is as it was: a reader's lock
// can make them fail, never mix them.
TEST(FileSave, SavesInPlaceAndAppendsWaitForReaders) {
    struct Case {
        const char* what;
        Holds held;
        bool letGo;
        SaveMode mode;
    } cases[] = {
        {"a reader's fcntl lock, let go", Holds::ReadLock, true, SaveMode::Replace},
        {"a reader's shared flock lock, let go", Holds::SharedFlock, true, SaveMode::Replace},
        {"a reader's exclusive flock lock, let go, an append", Holds::ExclusiveFlock, true, SaveMode::Append},
        {"a reader's locks of both kinds, let go", Holds::ReadLockAndFlock, true, SaveMode::Replace},
        {"a reader's fcntl lock, held", Holds::ReadLock, false, SaveMode::Replace},
        {"a reader's exclusive flock lock, held", Holds::ExclusiveFlock, false, SaveMode::Replace},
        {"a reader's locks of both kinds, held", Holds::ReadLockAndFlock, false, SaveMode::Replace},
        {"a reader's locks of both kinds, held, an append", Holds::ReadLockAndFlock, false, SaveMode::Append},
        {"a reader's read lock of the turn's byte, let go", Holds::ReadByte, true, SaveMode::Replace},
        // Over the turn's byte too, but no save's turn: the same bound.
        {"a writer's lock of the whole file, held", Holds::WriteLock, false, SaveMode::Replace},
        {"a writer's process lock of the whole file, held, an append", Holds::ProcessLock, false, SaveMode::Append},
        {"a reader's read lock of the turn's byte, held, an append", Holds::ReadByte, false, SaveMode::Append},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string h1 = dir.path + "h1";
        dir.write("h1", "old content");
        ASSERT_EQ(link(h1.c_str(), (dir.path + "h2").c_str()), 0);
        Pipe ready, go;
        pid_t pid = holdUntil(h1, ready.fd[1], go.fd[0], c.held);
        ASSERT_TRUE(ready.wait());
        goOnWait = c.letGo ? go.fd[1] : -1;
        sawWait = false;
        kernelFaults.beforeSleep = letGoOnWait;
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        SaveResult result = save(h1, "the save's content", c.mode);
        int64_t took = elapsedMs(start);
        kernelFaults.beforeSleep = nullptr;
        if (!c.letGo) go.signal();
        reaped(pid);
        EXPECT_TRUE(sawWait) << "the save waited";
        std::string want = !c.letGo ? "old content"
                           : c.mode == SaveMode::Append ? "old contentthe save's content" : "the save's content";
        EXPECT_EQ(result, c.letGo ? SaveResult::InPlace : SaveResult::Failed);
        EXPECT_EQ(dir.read("h1"), want);
        if (!c.letGo) {
            EXPECT_GE(took, FOREIGN_LOCK_WAIT_MS - 50) << "waited out the bound for readers";
            EXPECT_LT(took, WRITER_WAIT_MS / 2) << "not the bound for another save";
        }
    }
}

// Where waitFirst sees the save under test waiting (every sleep of it), the
// first writer is let go once that save has waited holdMs (past the bound for
// readers); a reader after it lets go at the save's next wait once the first
// writer is gone, so that the save meets the reader's lock only then.
struct Writers {
    int firstGo = -1, readerGo = -1;
    pid_t first = -1;
    int64_t since = -1, holdMs = 0;
    bool gone = false;
} writers;

void waitFirst() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms = (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    if (writers.since < 0) writers.since = ms;
    if (writers.gone) {
        if (writers.readerGo >= 0) (void)!write(writers.readerGo, "x", 1);
        writers.readerGo = -1;
    } else if (ms - writers.since >= writers.holdMs) {
        (void)!write(writers.firstGo, "x", 1);
        int status = 0;
        waitpid(writers.first, &status, 0);
        writers.gone = true;
    }
}

// A save or an append waits out another's turn, however long (past the bound
// for readers here, and past three times that: the turn of a save that
// another process holds in its sync, or a save's byte), then writes after it:
// both give 0, one after the other. A reader's lock met after that turn is waited for from when it is
// met, its own bound, not from the start of the wait.
TEST(FileSave, AnotherSavesTurnIsWaitedOut) {
    struct Case {
        const char* what;
        SaveMode mode;
        bool realSave;   // else a child holding a save's byte, with a reader's flock after it
        const char* want;
        int64_t holdMs;
    } cases[] = {
        {"a save held in its sync, then a save", SaveMode::Replace, true, "second", 3 * FOREIGN_LOCK_WAIT_MS + 1000},
        {"an append held in its sync, then an append", SaveMode::Append, true, "old+first+second",
         FOREIGN_LOCK_WAIT_MS + 1000},
        {"a save's turn, then a reader's lock", SaveMode::Replace, false, "second", FOREIGN_LOCK_WAIT_MS + 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        static std::string h1;
        h1 = dir.path + "h1";
        dir.write("h1", "old");
        ASSERT_EQ(link(h1.c_str(), (dir.path + "h2").c_str()), 0);
        static Pipe* held;
        Pipe ready, go, readerReady, readerGo;
        held = &ready;
        static int goFd;
        goFd = go.fd[0];
        writers = Writers();
        writers.firstGo = go.fd[1];
        writers.holdMs = c.holdMs;
        pid_t reader = -1;
        if (c.realSave) {
            writers.first = fork();
            if (writers.first == 0) {
                kernelFaults.beforeFsync = [](int fd) {
                    struct stat info;
                    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
                    kernelFaults.beforeFsync = nullptr;
                    char x;
                    if (write(held->fd[1], "x", 1) != 1 || read(goFd, &x, 1) != 1) _exit(90);
                };
                SaveMode mode = (SaveMode)c.mode;
                _exit(save(h1, mode == SaveMode::Append ? "+first" : "first", mode) == SaveResult::InPlace ? 0 : 1);
            }
        } else {
            writers.first = holdUntil(h1, ready.fd[1], go.fd[0], Holds::SavesByte);
            reader = holdUntil(h1, readerReady.fd[1], readerGo.fd[0], Holds::SharedFlock);
            ASSERT_TRUE(readerReady.wait());
            writers.readerGo = readerGo.fd[1];
        }
        ASSERT_TRUE(ready.wait());
        kernelFaults.beforeSleep = waitFirst;
        SaveResult result = save(h1, c.mode == SaveMode::Append ? "+second" : "second", c.mode);
        kernelFaults.beforeSleep = nullptr;
        if (!writers.gone) {
            go.signal();
            waitpid(writers.first, nullptr, 0);
        }
        if (reader > 0) {
            if (writers.readerGo >= 0) readerGo.signal();
            reaped(reader);
        }
        EXPECT_TRUE(writers.gone) << "the first let go only once the save waited past the bound for readers";
        EXPECT_EQ(result, SaveResult::InPlace);
        EXPECT_EQ(dir.read("h1"), c.realSave || c.mode == SaveMode::Append ? c.want : "second");
    }
}

// A save that meets another program's lock holds nothing while it waits: a
// reader that took flock's lock and then tries a lock of the fcntl kind over
// the whole file (as a reader locking with both may), while the save sleeps
// between two tries, gets it at once; the save writes once the reader lets go
// of both.
namespace heldNothing {
Pipe *go, *tried;
char took = '?';
}  // namespace heldNothing

TEST(FileSave, NothingIsHeldWhileAReaderIsInTheWay) {
    using namespace heldNothing;
    TempDir dir;
    std::string h1 = dir.path + "h1";
    dir.write("h1", "old content");
    ASSERT_EQ(link(h1.c_str(), (dir.path + "h2").c_str()), 0);
    Pipe ready, goPipe, triedPipe;
    go = &goPipe;
    tried = &triedPipe;
    pid_t reader = fork();
    if (reader == 0) {
        int fd = open(h1.c_str(), O_RDONLY);
        struct flock whole = {};
        whole.l_type = F_RDLCK;
        whole.l_whence = SEEK_SET;
        char x;
        if (fd < 0 || flock(fd, LOCK_SH) != 0 || write(ready.fd[1], "x", 1) != 1 || read(go->fd[0], &x, 1) != 1)
            _exit(1);
        const char got = fcntl(fd, F_SETLK, &whole) == 0 ? 'y' : 'n';
        _exit(write(tried->fd[1], &got, 1) == 1 ? 0 : 3);   // both let go as it ends
    }
    ASSERT_TRUE(ready.wait());
    took = '?';
    // The reader tries while the save is in its first sleep, and the save
    // sleeps on only once it has.
    kernelFaults.beforeSleep = [] {
        kernelFaults.beforeSleep = nullptr;
        go->signal();
        if (read(tried->fd[0], &took, 1) != 1) took = '!';
    };
    SaveResult result = save(h1, "the save's content");
    kernelFaults.beforeSleep = nullptr;
    if (took == '?') go->signal();
    reaped(reader);
    EXPECT_EQ(took, 'y') << "the reader's lock was taken at its first try while the save waited";
    EXPECT_EQ(result, SaveResult::InPlace);
    EXPECT_EQ(dir.read("h1"), "the save's content");
}

// An owner's save over its own file is whole: the new content goes to a new
// file renamed over the old one, whatever attributes it cannot see.
TEST(FileSave, AnOwnersSaveIsWhole) {
    TempDir dir;
    std::string path = dir.path + "mine.txt";
    dir.write("mine.txt", "old");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY) | chown(path.c_str(), NOBODY, NOBODY), 0);
        // Hidden from its owner, it counts as none for that save.
        if (setxattr(path.c_str(), "trusted.tag", "x", 1, 0) != 0) GTEST_SKIP() << "no trusted attributes here";
    }
    ino_t inode = statOf(path).st_ino;
    EXPECT_EQ(asUser([&] { return (int)save(path, "new"); }), (int)SaveResult::Replaced);
    EXPECT_EQ(dir.read("mine.txt"), "new");
    EXPECT_NE(statOf(path).st_ino, inode);
}

// Nothing is reported written before it is on the disk: a write in place
// and an append are synced, and when the sync fails the save gives a
// failure, the append with its bytes cut off again; a new name whose
// directory cannot be synced is a failure too.
TEST(FileSave, InPlaceAndAppendWaitForTheDisk) {
    struct Case {
        const char* what;
        const char* name;
        SaveMode mode;
        bool KernelFaults::*fault;
        SaveResult result;
        const char* left;
    } cases[] = {
        {"in place", "h1", SaveMode::Replace, nullptr, SaveResult::InPlace, "new"},
        {"append", "h1", SaveMode::Append, nullptr, SaveResult::InPlace, "oldnew"},
        {"in place, sync fails", "h1", SaveMode::Replace, &KernelFaults::fsync, SaveResult::Failed, nullptr},
        {"append, sync fails", "h1", SaveMode::Append, &KernelFaults::fsync, SaveResult::Failed, "old"},
        {"replaced, directory sync fails", "lone", SaveMode::Replace, &KernelFaults::fsyncDirectories,
         SaveResult::Failed, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("h1", "old");
        dir.write("lone", "old");
        ASSERT_EQ(link((dir.path + "h1").c_str(), (dir.path + "h2").c_str()), 0);
        std::vector<struct stat> synced;
        kernelFaults.fsynced = &synced;
        if (c.fault) kernelFaults.*c.fault = true;
        SaveResult result = save(dir.path + c.name, "new", c.mode);
        if (c.fault) kernelFaults.*c.fault = false;
        kernelFaults.fsynced = nullptr;
        EXPECT_EQ(result, c.result);
        if (c.left) {
            EXPECT_EQ(dir.read(c.name), c.left);
        }
        struct stat f = statOf(dir.path + c.name);
        bool fileSynced = false;
        for (const struct stat& one : synced)
            fileSynced = fileSynced || (one.st_dev == f.st_dev && one.st_ino == f.st_ino);
        if (!c.fault) {
            EXPECT_TRUE(fileSynced);
        }
    }
}

// Where no unnamed file can be made and every temporary name is taken, a
// missing file that cannot be written (a quota that statvfs does not show)
// leaves nothing behind: neither the file nor its new file.
TEST(FileSave, AMissingFileThatCannotBeWrittenIsNotLeft) {
    TempDir dir;
    for (int slot = 0; slot < SAVE_TEMP_SLOTS; slot++)
        ASSERT_EQ(mkdir((dir.path + saveTempName("f.txt", slot)).c_str(), 0700), 0);
    std::vector<std::string> before = dir.names();
    kernelFaults.tmpfile = true;
    kernelFaults.roomLeft = 0;
    SaveResult result = save(dir.path + "f.txt", "new");
    SaveResult appended = save(dir.path + "f.txt", "new", SaveMode::Append);
    kernelFaults.tmpfile = false;
    kernelFaults.roomLeft = -1;
    EXPECT_EQ(result, SaveResult::Failed);
    EXPECT_EQ(appended, SaveResult::Failed);
    EXPECT_EQ(dir.names(), before);
}

// Two saves that both find the leftover a dead save left, on a file system
// without O_TMPFILE: while this one checks it and removes it, the other
// (started here, just before the removal) must not remove it as well and
// then, by name, the new file it made there meanwhile (and, renaming by
// name, take this save's new file for its own). It finds the leftover held,
// makes its own new file under another name and saves whole.
TEST(FileSave, CleanersOfOneNameTakeTurns) {
    TempDir dir;
    static std::string target;
    static pid_t other;
    static int otherReady[2], otherStatus;
    static std::string afterOther;   // the file once the other save ended
    target = dir.path + "f.txt";
    afterOther.clear();
    otherStatus = -1;
    dir.write("f.txt", "old");
    std::string left = saveTempName("f.txt", 0);
    dir.write(left, "left by a killed save");
    ASSERT_EQ(pipe(otherReady), 0);
    other = -1;
    kernelFaults.tmpfile = true;
    kernelFaults.beforeUnlink = [](int, const char* name) {
        if (other >= 0 || std::string(name).find(".zlk-save-") != 0) return;
        other = fork();
        if (other == 0) {
            close(otherReady[0]);
            // The other save stops once its new file is made, named and
            // locked, until this one has removed what it checked.
            kernelFaults.beforeUnlink = nullptr;
            kernelFaults.beforeFsync = [](int) {
                kernelFaults.beforeFsync = nullptr;
                if (write(otherReady[1], "x", 1) != 1) _exit(90);
                usleep(300000);
            };
            _exit((int)save(target, "the other's"));
        }
        char x;
        if (other > 0) (void)!read(otherReady[0], &x, 1);
        // This save renames its own new file only after the other ended, so
        // that the other's rename finds the file it opened still named.
        kernelFaults.beforeFsync = [](int) {
            kernelFaults.beforeFsync = nullptr;
            while (waitpid(other, &otherStatus, 0) < 0 && errno == EINTR) {
            }
            std::ifstream in(target, std::ios::binary);
            afterOther.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
    };
    SaveResult result = save(target, "this one's");
    kernelFaults.beforeUnlink = nullptr;
    kernelFaults.beforeFsync = nullptr;
    kernelFaults.tmpfile = false;
    ASSERT_GT(other, 0);
    int status = otherStatus;
    close(otherReady[0]);
    close(otherReady[1]);
    EXPECT_EQ(result, SaveResult::Replaced);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), (int)SaveResult::Replaced);
    EXPECT_EQ(afterOther, "the other's");
    EXPECT_EQ(dir.read("f.txt"), "this one's");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});
}

// In a sticky directory that everyone may write, a file or FIFO that belongs
// to neither this user nor the directory's owner takes nothing, whatever the
// kernel's switches say: save and append fail, the planted file keeps its
// content, the FIFO is not even opened (its reader, waiting in open, stays
// waiting), and a file planted over this user's own name between the look
// at it and its open is refused on the descriptor. One of the directory's
// owner is written as anywhere else, by another user who may write it too.
TEST(FileSave, PlantedFilesInASharedFolderTakeNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    TempDir dir;
    static std::string shared;
    shared = dir.path;
    ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
    for (const char* name : {"planted", "plant"}) {
        dir.write(name, "theirs");
        ASSERT_EQ(chown((dir.path + name).c_str(), NOBODY, NOBODY), 0);
    }
    dir.write("owners", "the folder owner's");
    ASSERT_EQ(mkfifo((dir.path + "fifo").c_str(), 0666), 0);
    ASSERT_EQ(chown((dir.path + "fifo").c_str(), NOBODY, NOBODY), 0);
    pid_t reader = fork();
    if (reader == 0) _exit(open((dir.path + "fifo").c_str(), O_RDONLY) >= 0 ? 1 : 2);
    usleep(100000);   // waiting in open
    for (SaveMode mode : {SaveMode::Replace, SaveMode::Append}) {
        SCOPED_TRACE(mode == SaveMode::Append ? "append" : "save");
        EXPECT_EQ(save(dir.path + "planted", "root's secret", mode), SaveResult::Failed);
        EXPECT_EQ(save(dir.path + "fifo", "root's secret", mode), SaveResult::Failed);
        dir.write("mine", "mine");
        kernelFaults.beforeOpen = [](int, const char* name, int flags) {
            if (std::strcmp(name, "mine") != 0 || (flags & O_ACCMODE) != O_WRONLY) return;
            kernelFaults.beforeOpen = nullptr;
            rename((shared + "plant").c_str(), (shared + "mine").c_str());
        };
        EXPECT_EQ(save(dir.path + "mine", "root's secret", mode), SaveResult::Failed);
        kernelFaults.beforeOpen = nullptr;
        EXPECT_EQ(dir.read("mine"), "theirs");
        ASSERT_EQ(rename((dir.path + "mine").c_str(), (dir.path + "plant").c_str()), 0);
    }
    usleep(50000);
    int status = 0;
    EXPECT_EQ(waitpid(reader, &status, WNOHANG), 0) << "the FIFO was opened for writing";
    kill(reader, SIGKILL);
    waitpid(reader, &status, 0);
    EXPECT_EQ(dir.read("planted"), "theirs");
    EXPECT_EQ(save(dir.path + "owners", "new"), SaveResult::Replaced);
    EXPECT_EQ(dir.read("owners"), "new");
    ASSERT_EQ(chmod((dir.path + "owners").c_str(), 0666), 0);
    EXPECT_EQ(asUser([&] { return (int)save(dir.path + "owners", "newer", SaveMode::Append); }),
              (int)SaveResult::InPlace);
    EXPECT_EQ(dir.read("owners"), "newnewer");
}

// Past the file-size limit, with SIGXFSZ ignored as zlk ignores it, a save
// and an append fail and leave the file as it was; a path that no open could
// take (PATH_MAX or longer) is refused, so that load reads whatever save
// wrote.
TEST(FileSave, LimitsRefuseBeforeAByte) {
    TempDir dir;
    dir.write("f.txt", "old");
    std::string path = dir.path + "f.txt";
    int code = restrictedRun([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {10, 10};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        int wrong = 0;
        wrong |= save(path, std::string(11, 'n')) == SaveResult::Failed ? 0 : 1;
        wrong |= save(path, std::string(8, 'n'), SaveMode::Append) == SaveResult::Failed ? 0 : 2;
        wrong |= save(dir.path + "new.txt", std::string(11, 'n'), SaveMode::Append) == SaveResult::Failed ? 0 : 4;
        return wrong;
    });
    EXPECT_EQ(code, 0) << "bits of the writes that were not refused";
    EXPECT_EQ(dir.read("f.txt"), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});
    std::string deep = dir.path;
    while (deep.size() < PATH_MAX) deep += "d/";
    EXPECT_EQ(save(deep + "f", "x"), SaveResult::Failed);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});
}

// A new file that cannot be given the name goes in place where the file
// cannot be replaced (the directory refuses it the name), but a disk that
// fails (an I/O error) fails the save, with the old content kept: a write in
// place would only meet the failure half way. A missing file that cannot be
// given its name is not made at all: the directory would refuse it as well.
TEST(FileSave, ANameTheDiskFailsToGiveIsAFailure) {
    struct Case {
        int error;
        SaveResult result;
        const char* left;
        SaveResult created;
    } cases[] = {{EIO, SaveResult::Failed, "old", SaveResult::Failed},
                 {EACCES, SaveResult::InPlace, "new", SaveResult::Failed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        for (const char* name : {"lone", "missing"}) {
            SCOPED_TRACE(name);
            TempDir dir;
            dir.write("lone", "old");
            kernelFaults.nameError = c.error;
            SaveResult result = save(dir.path + name, "new");
            kernelFaults.nameError = 0;
            bool lone = std::string(name) == "lone";
            EXPECT_EQ(result, lone ? c.result : c.created);
            EXPECT_EQ(dir.read("lone"), lone ? c.left : "old");
            EXPECT_EQ(dir.names(), std::vector<std::string>{"lone"});
        }
    }
}

// Out of descriptors at any step of a save, the file is replaced whole or
// left as it was: never written in place, which only named reasons allow.
TEST(FileSave, OutOfDescriptorsNeverWritesInPlace) {
    TempDir dir;
    std::string path = dir.path + "f.txt";
    int open = dup(0);
    ASSERT_GE(open, 0);
    close(open);   // the lowest free descriptor: how many this process holds, about
    bool replaced = false, failed = false;
    for (int spare = 0; spare <= 12; spare++) {
        SCOPED_TRACE(spare);
        dir.write("f.txt", "old");
        ino_t inode = statOf(path).st_ino;
        int code = restrictedRun([&] {
            struct rlimit limit = {(rlim_t)(open + spare), (rlim_t)(open + spare)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 100;
            return (int)save(path, "new");
        });
        ASSERT_TRUE(code == (int)SaveResult::Failed || code == (int)SaveResult::Replaced) << code;
        bool now = code == (int)SaveResult::Replaced;
        EXPECT_EQ(dir.read("f.txt"), now ? "new" : "old");
        EXPECT_EQ(statOf(path).st_ino != inode, now);
        replaced = replaced || now;
        failed = failed || !now;
    }
    EXPECT_TRUE(replaced && failed) << "the sweep reaches a limit that fails and one that does not";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});
}

// An append that fails after a program that takes no lock appended a line
// behind its bytes cuts nothing: its own bytes are no longer the last, and the
// other's line stays whole. Without that line, the same failure cuts its bytes
// off again.
TEST(FileSave, AFailedAppendCutsOnlyItsOwnBytes) {
    static std::string path;
    static bool another;
    for (bool other : {true, false}) {
        SCOPED_TRACE(other ? "another's line behind" : "alone");
        TempDir dir;
        path = dir.path + "log";
        another = other;
        dir.write("log", "old\n");
        kernelFaults.beforeFsync = [](int) {
            kernelFaults.beforeFsync = nullptr;
            kernelFaults.fsync = true;
            int fd = another ? open(path.c_str(), O_WRONLY | O_APPEND) : -1;
            if (fd >= 0) close(fd + (int)(write(fd, "theirs\n", 7) != 7));
        };
        SaveResult result = save(path, "mine\n", SaveMode::Append);
        kernelFaults.beforeFsync = nullptr;
        kernelFaults.fsync = false;
        EXPECT_EQ(result, SaveResult::Failed);
        EXPECT_EQ(dir.read("log"), other ? "old\nmine\ntheirs\n" : "old\n");
    }
}

// An append to a missing file makes it with the content, with and without
// unnamed files.
TEST(FileSave, AnAppendMakesAMissingFile) {
    for (bool tmpfile : {false, true}) {
        SCOPED_TRACE(tmpfile ? "no O_TMPFILE" : "O_TMPFILE");
        TempDir dir;
        kernelFaults.tmpfile = tmpfile;
        SaveResult result = save(dir.path + "new.log", "first\n", SaveMode::Append);
        kernelFaults.tmpfile = false;
        EXPECT_EQ(result, SaveResult::Replaced);
        EXPECT_EQ(dir.read("new.log"), "first\n");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"new.log"});
    }
}

// Each directory a save makes on the way is synced in its parent, before the
// file is made in it.
TEST(FileSave, MadeDirectoriesAreSyncedInTheirParents) {
    TempDir dir;
    std::vector<struct stat> synced;
    kernelFaults.fsynced = &synced;
    SaveResult result = save(dir.path + "a/b/f.txt", "new");
    kernelFaults.fsynced = nullptr;
    EXPECT_EQ(result, SaveResult::Replaced);
    std::vector<std::string> order;
    for (const struct stat& one : synced) {
        for (const char* name : {"", "a", "a/b", "a/b/f.txt"}) {
            struct stat info = statOf(dir.path + name);
            if (one.st_dev == info.st_dev && one.st_ino == info.st_ino) order.push_back(name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"", "a", "a/b/f.txt", "a/b"}));
}

// A replacing save holds nothing that a save in place or an append of the
// file waits for once the new file has the name: an append while the save
// syncs the directory is written at once.
TEST(FileSave, AReplacedFileIsFreeOnceNamed) {
    static std::string path;
    static SaveResult appended;
    static bool waited;
    TempDir dir;
    path = dir.path + "f.txt";
    dir.write("f.txt", "old");
    appended = SaveResult::Failed;
    waited = false;
    kernelFaults.beforeFsync = [](int fd) {
        struct stat info;
        if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return;
        kernelFaults.beforeFsync = nullptr;
        kernelFaults.beforeSleep = [] { waited = true; };
        appended = save(path, "+line", SaveMode::Append);
        kernelFaults.beforeSleep = nullptr;
    };
    SaveResult result = save(path, "new");
    kernelFaults.beforeFsync = nullptr;
    EXPECT_EQ(result, SaveResult::Replaced);
    EXPECT_EQ(appended, SaveResult::InPlace);
    EXPECT_FALSE(waited) << "the append took its turn at the first try";
    EXPECT_EQ(dir.read("f.txt"), "new+line");
}

// A path that names a directory, as "/" or "/." at its end makes it, writes
// no file, whether what comes before is a directory or a file, and makes no
// missing directory on the way.
TEST(FileSave, APathThatNamesADirectoryWritesNoFile) {
    TempDir dir;
    dir.write("f", "old");
    ASSERT_EQ(mkdir((dir.path + "d").c_str(), 0700), 0);
    for (const char* name : {"f/.", "f/", "d/.", "d/", "d/./", ".", "new/.", "new/..", "new/", "new/d/."}) {
        SCOPED_TRACE(name);
        for (SaveMode mode : {SaveMode::Replace, SaveMode::Append})
            EXPECT_EQ(save(dir.path + name, "new", mode), SaveResult::Failed);
    }
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"d", "f"}));
}

// A child that holds a save's turn of path (through its own open of it),
// from when it says so on ready until a byte comes on go, and writes nothing.
pid_t turnHeld(const std::string& path, int ready, int go) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR);
        char x;
        if (fd < 0 || lockSavesByte(fd, F_WRLCK) != 0 || write(ready, "x", 1) != 1 || read(go, &x, 1) != 1) _exit(1);
        _exit(0);
    }
    return pid;
}

// Another save's turn that is never let go ends the wait at the save's
// deadline: a save in place and an append give -1 there, the file as it was.
// The clock jumps past the deadline at the save's first wait; the turn is
// let go at its next wait, if it comes, so that a save that waited on past
// its deadline would take the turn and write.
namespace turnKept {
Pipe* go;
bool jumped, letGo;
void atWait() {
    if (!jumped) {
        jumped = true;
        kernelFaults.clockAheadMs = WRITER_WAIT_MS;
    } else if (!letGo) {
        letGo = true;
        go->signal();
    }
}
}  // namespace turnKept

TEST(FileSave, ASaveGivesUpOnATurnNeverLetGoAtItsDeadline) {
    using namespace turnKept;
    for (SaveMode mode : {SaveMode::Replace, SaveMode::Append}) {
        SCOPED_TRACE(mode == SaveMode::Append ? "an append" : "a save in place");
        TempDir dir;
        std::string h1 = dir.path + "h1";
        dir.write("h1", "old content");
        ASSERT_EQ(link(h1.c_str(), (dir.path + "h2").c_str()), 0);
        Pipe ready, goPipe;
        go = &goPipe;
        pid_t pid = turnHeld(h1, ready.fd[1], goPipe.fd[0]);
        ASSERT_TRUE(ready.wait());
        jumped = letGo = false;
        kernelFaults.beforeSleep = atWait;
        SaveResult result = save(h1, "the save's content", mode);
        kernelFaults.beforeSleep = nullptr;
        kernelFaults.clockAheadMs = 0;
        if (!letGo) go->signal();
        reaped(pid);
        EXPECT_TRUE(jumped) << "the save waited for the turn";
        EXPECT_FALSE(letGo) << "the save waited on past its deadline";
        EXPECT_EQ(result, SaveResult::Failed);
        EXPECT_EQ(dir.read("h1"), "old content");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"h1", "h2"}));
    }
}

// A deleted file that another process holds open for writing, reached
// through /proc/PID/fd/N, has no name and no directory to replace it in: a
// save writes it in place and an append adds to it at the first look, with
// 0, rather than taking it for a file replaced meanwhile and walking the path
// again. Should the save open it a second time, the clock jumps past its
// deadline, which ends a save that would walk on.
namespace detachedFile {
struct stat target;
int opens;
void counted(int fd) {
    struct stat info;
    if (!openedForWriting(fd) || fstat(fd, &info) != 0 || info.st_dev != target.st_dev ||
        info.st_ino != target.st_ino)
        return;
    if (++opens > 1) kernelFaults.clockAheadMs = WRITER_WAIT_MS;
}
}  // namespace detachedFile

TEST(FileSave, ADeletedFileHeldOpenIsWrittenAtOnce) {
    using namespace detachedFile;
    struct Case {
        SaveMode mode;
        const char* bytes;
        const char* want;
    } cases[] = {
        {SaveMode::Replace, "new", "new"},
        {SaveMode::Append, "+new", "old content+new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        TempDir dir;
        std::string f = dir.path + "f";
        dir.write("f", "old content");
        target = statOf(f);
        Pipe ready, go;
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(f.c_str(), O_WRONLY);
            char x;
            if (fd < 0 || unlink(f.c_str()) != 0 || write(ready.fd[1], &fd, sizeof fd) != sizeof fd ||
                read(go.fd[0], &x, 1) != 1)
                _exit(1);
            _exit(0);
        }
        int fd = -1;
        ASSERT_EQ(read(ready.fd[0], &fd, sizeof fd), (ssize_t)sizeof fd);
        std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        opens = 0;
        kernelFaults.afterOpen = counted;
        SaveResult result = save(path, c.bytes, c.mode);
        kernelFaults.afterOpen = nullptr;
        kernelFaults.clockAheadMs = 0;
        std::string got(64, '\0');
        int reader = open(path.c_str(), O_RDONLY);
        got.resize(reader >= 0 ? std::max<ssize_t>(pread(reader, &got[0], got.size(), 0), 0) : 0);
        if (reader >= 0) close(reader);
        go.signal();
        reaped(pid);
        EXPECT_EQ(result, SaveResult::InPlace);
        EXPECT_EQ(opens, 1) << "written at the first look";
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(dir.names(), std::vector<std::string>{});
    }
}

// When another program acts on a program file that a guarded save replaces:
// once the walk has opened the old file (before the hold), once the new file
// is synced (in the hold, after the guard's look), or just before the rename.
enum class Stage { None, Opened, NewFileSynced, BeforeRename };
enum class Act {
    Nothing,
    PlantData,        // a data file renamed over the name
    PlantWaiting,     // the same, while the guarded save waits for its hold (a save's turn held meanwhile)
    AsideWaiting,     // the old file renamed aside and a data file put at the name, while the save waits
    Aside,            // the same, with nothing waited for
    SaveInPlace,      // another program's save in place of the file, with data, ended
    SaveInPlaceHeld,  // the same, held in its sync until the guarded save waits
    SaveInPlaceLate,  // the same, started in the hold and seen waiting for it
    AppendLate,       // another program's append, started in the hold and seen waiting for it
    AnotherGuarded,   // another guarded save of the name, started in the hold and seen waiting for it
    Remove,           // the file at the name removed
    Busy,             // the rename refused as for a file mounted over (EBUSY), where statx does not tell
    FailNames,        // every change of names fails with an I/O error
    FailDirSync,      // the directory's sync fails
};

int anotherSeen = -1;

// Another program, forked from a hook while this one is inside a save, that
// runs saving (whose result is its exit status) with none of this process's
// open files (whose locks would stay while it held them) and no faults; its
// pid, once it is seen waiting for a lock (its first sleep) or has ended.
pid_t anotherProgram(SaveResult (*saving)()) {
    int seen[2];
    if (pipe(seen) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd = 3; fd < 1024; fd++)
            if (fd != seen[1]) close(fd);
        kernelFaults = KernelFaults();
        anotherSeen = seen[1];
        kernelFaults.beforeSleep = [] {
            kernelFaults.beforeSleep = nullptr;
            (void)!write(anotherSeen, "x", 1);
        };
        SaveResult result = saving();
        signal(SIGPIPE, SIG_IGN);   // seen waiting already: nobody reads this one
        (void)!write(seen[1], "x", 1);   // or it did not wait at all
        _exit((int)result);
    }
    close(seen[1]);
    char x;
    if (pid > 0) (void)!read(seen[0], &x, 1);
    close(seen[0]);
    return pid;
}

int resultOf(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Whether fd is the regular file whose inode is ino: the walk's open of the
// old file, among every descriptor the save opens.
bool isFile(int fd, ino_t ino) {
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_ino == ino;
}

namespace guarded {
std::string target, data, aside;
Stage stage;
Act act;
ino_t oldIno;
pid_t other;
Pipe* heldReady;
int heldGo, heldGoWrite, turnHolder;
bool waited;

// Another program's save of the name with content, given no new name (it
// then writes in place); held in its sync of the old file where held.
pid_t saveInPlace(bool held) {
    pid_t pid = fork();
    if (pid == 0) {
        kernelFaults = KernelFaults();
        kernelFaults.nameError = EACCES;
        if (held)
            kernelFaults.beforeFsync = [](int fd) {
                if (!isFile(fd, oldIno)) return;
                kernelFaults.beforeFsync = nullptr;
                char x;
                if (write(heldReady->fd[1], "x", 1) != 1 || read(heldGo, &x, 1) != 1) _exit(90);
            };
        _exit((int)fileSave(target.c_str(), "data written in place", 21, SaveMode::Replace));
    }
    return pid;
}

void run() {
    switch (act) {
    case Act::Nothing: break;
    case Act::PlantData: rename(data.c_str(), target.c_str()); break;
    case Act::PlantWaiting:
    case Act::AsideWaiting:
        turnHolder = open(target.c_str(), O_RDWR);
        EXPECT_EQ(lockSavesByte(turnHolder, F_WRLCK), 0);
        kernelFaults.beforeSleep = [] {
            kernelFaults.beforeSleep = nullptr;
            waited = true;
            if (act == Act::AsideWaiting) rename(target.c_str(), aside.c_str());
            rename(data.c_str(), target.c_str());
            close(turnHolder);
        };
        break;
    case Act::Aside:
        rename(target.c_str(), aside.c_str());
        rename(data.c_str(), target.c_str());
        break;
    case Act::SaveInPlace: {
        other = saveInPlace(false);
        siginfo_t ended;
        waitid(P_PID, (id_t)other, &ended, WEXITED | WNOWAIT);   // ended, reaped later
        break;
    }
    case Act::SaveInPlaceHeld:
        other = saveInPlace(true);
        heldReady->wait();
        // Let go once the guarded save waits for its hold.
        kernelFaults.beforeSleep = [] {
            kernelFaults.beforeSleep = nullptr;
            waited = true;
            (void)!write(heldGoWrite, "x", 1);
        };
        break;
    case Act::SaveInPlaceLate:
        other = anotherProgram([] {
            kernelFaults.nameError = EACCES;
            return fileSave(target.c_str(), "data written in place", 21, SaveMode::Replace);
        });
        break;
    case Act::AppendLate:
        other = anotherProgram([] { return fileSave(target.c_str(), "+line", 5, SaveMode::Append); });
        break;
    case Act::AnotherGuarded:
        other = anotherProgram([] {
            const SaveGuard guard = {"ZLK", 3};
            return fileSave(target.c_str(), "ZLK other", 9, SaveMode::Replace, &guard);
        });
        break;
    case Act::Remove: unlink(target.c_str()); break;
    case Act::Busy: kernelFaults.nameError = EBUSY; break;
    case Act::FailNames: kernelFaults.nameError = EIO; break;
    case Act::FailDirSync: kernelFaults.fsyncDirectories = true; break;
    }
}

void at(Stage now) {
    if (stage != now) return;
    stage = Stage::None;
    run();
}
}  // namespace guarded

// A guarded save (the program file's) looks at the old file once, in its
// hold, and renames the new file over it: what another program did to the
// file before the hold is what the guard judges (data written in place, ended
// or waited for, is kept; a data file renamed over the name, or an old file
// removed, before the hold or while it is waited for, sends the save round
// again to what the name holds then); a name that leads elsewhere once the new
// file is ready (the old file renamed aside, data put at the name, while the
// save waited or wrote) sends it round again too, and the data is kept; what
// another program starts while the save holds the file waits, and then finds
// the new file at the name (a save in place or an append writes it, another
// guarded save replaces it). A rename refused as for a file mounted over goes
// in place; a failed rename or directory sync fails the save, with the old or
// the new program whole at the name. With or without unnamed files, a reader's
// lock on the old file is in the way of none of it, and nothing is left
// beside the file.
TEST(FileSave, AGuardedSaveLooksOnceInItsHold) {
    using namespace guarded;
    if (!replacesFiles()) GTEST_SKIP() << NO_REPLACING;
    struct Case {
        const char* what;
        Stage stage;
        Act act;
        SaveResult result;
        const char* named;     // what the name holds at the end
        int otherResult;       // the other program's result, where it has one
    } cases[] = {
        {"nothing", Stage::None, Act::Nothing, SaveResult::Replaced, "ZLK new", -1},
        {"a data file renamed over the name", Stage::Opened, Act::PlantData, SaveResult::KeptOther, "precious", -1},
        {"a data file renamed over the name in the wait", Stage::Opened, Act::PlantWaiting, SaveResult::KeptOther,
         "precious", -1},
        {"the old file renamed aside in the wait, data at the name", Stage::Opened, Act::AsideWaiting,
         SaveResult::KeptOther, "precious", -1},
        {"the old file renamed aside in the hold, data at the name", Stage::NewFileSynced, Act::Aside,
         SaveResult::KeptOther, "precious", -1},
        {"a save in place ended", Stage::Opened, Act::SaveInPlace, SaveResult::KeptOther, "data written in place",
         (int)SaveResult::InPlace},
        {"a save in place under way", Stage::Opened, Act::SaveInPlaceHeld, SaveResult::KeptOther,
         "data written in place", (int)SaveResult::InPlace},
        {"the old file removed", Stage::Opened, Act::Remove, SaveResult::Replaced, "ZLK new", -1},
        {"a save in place in the hold", Stage::NewFileSynced, Act::SaveInPlaceLate, SaveResult::Replaced,
         "data written in place", (int)SaveResult::InPlace},
        {"an append in the hold", Stage::NewFileSynced, Act::AppendLate, SaveResult::Replaced, "ZLK new+line",
         (int)SaveResult::InPlace},
        {"another guarded save in the hold", Stage::NewFileSynced, Act::AnotherGuarded, SaveResult::Replaced,
         "ZLK other", (int)SaveResult::Replaced},
        {"the rename refused as busy", Stage::BeforeRename, Act::Busy, SaveResult::InPlace, "ZLK new", -1},
        {"no name can be changed", Stage::BeforeRename, Act::FailNames, SaveResult::Failed, "ZLK old", -1},
        {"the directory cannot be synced", Stage::BeforeRename, Act::FailDirSync, SaveResult::Failed, "ZLK new",
         -1},
    };
    const SaveGuard guard = {"ZLK", 3};
    for (bool tmpfile : {false, true}) {
        for (bool locked : {false, true}) {
            for (const Case& c : cases) {
                // A reader's lock holds up a save in place and an append, and
                // a write in place: the rows where one is written.
                if (locked && (c.act == Act::PlantWaiting || c.act == Act::AsideWaiting || c.act == Act::SaveInPlace || c.act == Act::SaveInPlaceHeld ||
                               c.act == Act::SaveInPlaceLate || c.act == Act::AppendLate || c.act == Act::Busy))
                    continue;
                SCOPED_TRACE(std::string(c.what) + (tmpfile ? ", no O_TMPFILE" : "") + (locked ? ", locked" : ""));
                TempDir dir;
                target = dir.path + "prog.zko";
                data = dir.path + "data";
                aside = dir.path + "prog.zko~";
                dir.write("prog.zko", "ZLK old");
                dir.write("data", "precious");
                oldIno = statOf(target).st_ino;
                stage = c.stage;
                act = c.act;
                other = -1;
                waited = false;
                Pipe ready, go;
                heldReady = &ready;
                heldGo = go.fd[0];
                heldGoWrite = go.fd[1];
                int reader = locked ? open(target.c_str(), O_RDONLY) : -1;
                struct flock lock = {};
                lock.l_type = F_RDLCK;
                lock.l_whence = SEEK_SET;
                if (locked) {
                    ASSERT_EQ(fcntl(reader, F_OFD_SETLK, &lock), 0);
                }
                kernelFaults.tmpfile = tmpfile;
                kernelFaults.afterOpen = [](int fd) {
                    if (isFile(fd, oldIno)) at(Stage::Opened);
                };
                kernelFaults.beforeFsync = [](int fd) {
                    if (!isFile(fd, oldIno)) at(Stage::NewFileSynced);
                };
                kernelFaults.beforeRename = [](unsigned) { at(Stage::BeforeRename); };
                SaveResult result = fileSave(target.c_str(), "ZLK new", 7, SaveMode::Replace, &guard);
                kernelFaults = KernelFaults();
                if (c.act == Act::SaveInPlaceHeld && !waited) go.signal();
                const int otherResult = other > 0 ? resultOf(other) : -1;
                if (reader >= 0) close(reader);
                // Beside a reader's lock, another guarded save shares the
                // hold: it runs to its end, and this one renames last.
                const bool shared = locked && c.act == Act::AnotherGuarded;
                EXPECT_EQ(result, c.result);
                EXPECT_EQ(dir.read("prog.zko"), shared ? "ZLK new" : c.named);
                EXPECT_EQ(otherResult, c.otherResult);
                if (c.act == Act::SaveInPlaceHeld || c.act == Act::PlantWaiting || c.act == Act::AsideWaiting) {
                    EXPECT_TRUE(waited) << "the guarded save waited for its hold";
                }
                if (c.act == Act::AsideWaiting || c.act == Act::Aside) {
                    EXPECT_EQ(dir.read("prog.zko~"), "ZLK old");
                }
                std::vector<std::string> left;
                for (const std::string& name : dir.names())
                    if (name != "prog.zko" && name != "data" && name != "prog.zko~") left.push_back(name);
                EXPECT_EQ(left, std::vector<std::string>{});
            }
        }
    }
}

// A save's turn that the look at who holds it finds let go is tried again,
// never taken as held: a guarded save renames in its hold only, once the
// save that held the turn let go.
namespace lookFree {
int holder = -1, sleeps = 0;
bool heldAtRename = false;
}  // namespace lookFree

TEST(FileSave, ATurnFoundLetGoIsTriedAgain) {
    using namespace lookFree;
    if (!replacesFiles()) GTEST_SKIP() << NO_REPLACING;
    TempDir dir;
    const std::string target = dir.path + "prog.zko";
    dir.write("prog.zko", "ZLK old");
    holder = open(target.c_str(), O_RDWR);
    ASSERT_EQ(lockSavesByte(holder, F_WRLCK), 0);
    sleeps = 0;
    heldAtRename = false;
    kernelFaults.lockLooksFree = 1;
    // Let go at the second wait: the first follows the look that found nothing.
    kernelFaults.beforeSleep = [] {
        if (++sleeps == 2) holder = close(holder) == 0 ? -1 : holder;
    };
    kernelFaults.beforeRename = [](unsigned) { heldAtRename = heldAtRename || holder >= 0; };
    const SaveGuard guard = {"ZLK", 3};
    const SaveResult result = fileSave(target.c_str(), "ZLK new", 7, SaveMode::Replace, &guard);
    const int looksLeft = kernelFaults.lockLooksFree;
    kernelFaults = KernelFaults();
    if (holder >= 0) close(holder);
    EXPECT_EQ(looksLeft, 0) << "a look found the turn let go";
    EXPECT_FALSE(heldAtRename) << "renamed while another save held the turn";
    EXPECT_EQ(result, SaveResult::Replaced);
    EXPECT_EQ(dir.read("prog.zko"), "ZLK new");
}

// Where the file system takes no open-file locks (they and the look at them
// fail with EINVAL or ENOLCK), the program file is written all the same: no
// save in place or append takes a turn there either. As the C library's
// calls fail, and as the kernel refuses them where a filter can say so; with
// and without unnamed files.
TEST(FileSave, AGuardedSaveWritesWhereFilesTakeNoOpenFileLocks) {
    if (!replacesFiles()) GTEST_SKIP() << NO_REPLACING;
    for (int error : {EINVAL, ENOLCK})
        for (bool filter : {false, true})
            for (bool tmpfile : {false, true}) {
                SCOPED_TRACE(std::string(std::strerror(error)) + (filter ? ", the kernel's" : ", the library's") +
                             (tmpfile ? ", no O_TMPFILE" : ""));
                TempDir dir;
                const std::string target = dir.path + "prog.zko";
                dir.write("prog.zko", "ZLK old");
                const int code = restrictedRun([&] {
                    if (filter && !restricted::refuseOpenFileLocks(error)) return 100;
                    if (!filter) kernelFaults.noOpenFileLocks = error;
                    kernelFaults.tmpfile = tmpfile;
                    // The locks are refused, as asked.
                    struct flock look = {};
                    look.l_type = F_RDLCK;
                    const int fd = open(target.c_str(), O_RDONLY);
                    if (fcntl(fd, F_OFD_GETLK, &look) == 0 || errno != error) return 101;
                    close(fd);
                    const SaveGuard guard = {"ZLK", 3};
                    return (int)fileSave(target.c_str(), "ZLK new", 7, SaveMode::Replace, &guard);
                });
                if (code == 100) continue;   // no filter here (qemu's user mode)
                EXPECT_EQ(code, (int)SaveResult::Replaced);
                EXPECT_EQ(dir.read("prog.zko"), "ZLK new");
                EXPECT_EQ(dir.names(), std::vector<std::string>{"prog.zko"});
            }
}

// A guarded save killed while it waits for the old file (another save holds
// its turn), or once its new file is named, just before the rename, leaves the
// old program at the name and nothing that the next save of the file does not
// clear, with or without unnamed files.
namespace killedWaiting {
std::string target;
bool unnamedRefused, atRename;
}  // namespace killedWaiting

TEST(FileSave, AKilledGuardedSaveLeavesNothingForGood) {
    using namespace killedWaiting;
    if (!replacesFiles()) GTEST_SKIP() << NO_REPLACING;
    for (bool noTmpfile : {false, true}) {
        for (bool rename : {false, true}) {
            SCOPED_TRACE(std::string(noTmpfile ? "no O_TMPFILE" : "O_TMPFILE") +
                         (rename ? ", at the rename" : ", waiting"));
            TempDir dir;
            target = dir.path + "prog.zko";
            unnamedRefused = noTmpfile;
            atRename = rename;
            dir.write("prog.zko", "ZLK old");
            int holder = open(target.c_str(), O_RDWR);
            ASSERT_EQ(lockSavesByte(holder, F_WRLCK), 0);
            if (rename) close(holder);
            pid_t killed = anotherProgram([] {
                kernelFaults.tmpfile = unnamedRefused;
                if (atRename) kernelFaults.beforeRename = [](unsigned) { raise(SIGKILL); };
                const SaveGuard guard = {"ZLK", 3};
                return fileSave(target.c_str(), "ZLK killed", 10, SaveMode::Replace, &guard);
            });
            ASSERT_GT(killed, 0);
            kill(killed, SIGKILL);
            int status = 0;
            waitpid(killed, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status));
            if (!rename) close(holder);
            EXPECT_EQ(dir.read("prog.zko"), "ZLK old");
            kernelFaults.tmpfile = noTmpfile;
            const SaveGuard guard = {"ZLK", 3};
            SaveResult result = fileSave(target.c_str(), "ZLK new", 7, SaveMode::Replace, &guard);
            kernelFaults.tmpfile = false;
            EXPECT_EQ(result, SaveResult::Replaced);
            EXPECT_EQ(dir.read("prog.zko"), "ZLK new");
            EXPECT_EQ(dir.names(), std::vector<std::string>{"prog.zko"});
        }
    }
}

// A guarded save that its directory does not let replace the program file
// (no name given: it goes in place) holds nothing while it waits for the
// turn, so that another program that holds a read lock of the turn's byte
// and waits to turn it into a write lock, as it writes the file, gets it
// first; then the save writes.
TEST(FileSave, GuardedSavesThatGoInPlaceTakeTurns) {
    TempDir dir;
    std::string target = dir.path + "prog.zko";
    dir.write("prog.zko", "ZLK old");
    Pipe ready, go;
    pid_t other = fork();
    if (other == 0) {
        int fd = open(target.c_str(), O_RDWR);
        char x;
        // It turns to writing once the save is seen waiting for the turn.
        if (fd < 0 || lockSavesByte(fd, F_RDLCK) != 0 || write(ready.fd[1], "x", 1) != 1 ||
            read(go.fd[0], &x, 1) != 1)
            _exit(1);
        for (int tries = 0; lockSavesByte(fd, F_WRLCK) != 0; tries++)
            if (tries > 12000 || usleep(10000) != 0) _exit(2);
        _exit(pwrite(fd, "ZLK other", 9, 0) == 9 && ftruncate(fd, 9) == 0 ? 0 : 3);
    }
    ASSERT_TRUE(ready.wait());
    const SaveGuard guard = {"ZLK", 3};
    kernelFaults.tmpfile = true;
    kernelFaults.nameError = EACCES;
    goOnWait = go.fd[1];
    sawWait = false;
    kernelFaults.beforeSleep = letGoOnWait;
    SaveResult result = fileSave(target.c_str(), "ZLK mine", 8, SaveMode::Replace, &guard);
    kernelFaults.beforeSleep = nullptr;
    kernelFaults.tmpfile = false;
    kernelFaults.nameError = 0;
    if (!sawWait) go.signal();
    reaped(other);
    EXPECT_TRUE(sawWait) << "the save waited for the other's turn";
    EXPECT_EQ(result, SaveResult::InPlace);
    EXPECT_EQ(dir.read("prog.zko"), "ZLK mine");
}

// A program file put at the name once the old one is opened is written as the
// walk would write it, not replaced with the old file's owner and mode: another user's in a
// sticky folder that everyone may write is not written at all (as root, where
// that user can be made); one with a hard link and a mode of its own is
// written in place, through both its names; a lone one with a mode of its own
// is replaced, keeping that mode.
TEST(FileSave, AFilePutAtTheNameIsWrittenAsTheWalkWould) {
    enum class Kind { Shared, Linked, Lone };
    struct Case {
        const char* what;
        Kind kind;
        SaveResult result;
        const char* named;
    } cases[] = {
        {"another user's, in a shared folder", Kind::Shared, SaveResult::Failed, "ZLK theirs"},
        {"with a hard link and a mode of its own", Kind::Linked, SaveResult::InPlace, "ZLK new"},
        {"alone, with a mode of its own", Kind::Lone, SaveResult::Replaced, "ZLK new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kind == Kind::Shared && geteuid() != 0) continue;   // planting another user's file needs root
        if (c.kind == Kind::Lone && !replacesFiles()) continue;
        TempDir dir;
        static std::string target, planted;
        target = dir.path + "prog.zko";
        planted = dir.path + "planted";
        dir.write("prog.zko", "ZLK old");
        dir.write("planted", "ZLK theirs");
        ASSERT_EQ(chmod(target.c_str(), 0644) | chmod(planted.c_str(), 0600), 0);
        if (c.kind == Kind::Shared) {
            ASSERT_EQ(chmod(dir.path.c_str(), 01777) | chown(planted.c_str(), NOBODY, NOBODY), 0);
        } else if (c.kind == Kind::Linked) {
            ASSERT_EQ(link(planted.c_str(), (dir.path + "link").c_str()), 0);
        }
        const struct stat before = statOf(planted);
        guarded::oldIno = statOf(target).st_ino;
        kernelFaults.afterOpen = [](int fd) {
            if (!isFile(fd, guarded::oldIno)) return;
            kernelFaults.afterOpen = nullptr;
            rename(planted.c_str(), target.c_str());
        };
        const SaveGuard guard = {"ZLK", 3};
        SaveResult result = fileSave(target.c_str(), "ZLK new", 7, SaveMode::Replace, &guard);
        kernelFaults.afterOpen = nullptr;
        const struct stat after = statOf(target);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(dir.read("prog.zko"), c.named);
        if (c.kind == Kind::Linked) {
            EXPECT_EQ(dir.read("link"), c.named);
        }
        EXPECT_EQ(after.st_ino == before.st_ino, c.kind != Kind::Lone) << "replaced only where it stands alone";
        EXPECT_TRUE(after.st_uid == before.st_uid && after.st_mode == before.st_mode);
        const std::vector<std::string> names = c.kind == Kind::Linked ? std::vector<std::string>{"link", "prog.zko"}
                                                                      : std::vector<std::string>{"prog.zko"};
        EXPECT_EQ(dir.names(), names);
    }
}

// Without /proc (a chroot, a container), a program file is read through a
// descriptor of its own: rebuilt where it holds a program, in place through
// its hard links, and kept where it holds data.
TEST(FileSave, AGuardReadsWithoutProc) {
    const SaveGuard guard = {"ZLK", 3};
    TempDir dir;
    dir.write("prog.zko", "ZLK old");
    dir.write("linked.zko", "ZLK old");
    ASSERT_EQ(link((dir.path + "linked.zko").c_str(), (dir.path + "link.zko").c_str()), 0);
    dir.write("data.zko", "precious");
    kernelFaults.noProc = true;
    SaveResult prog = fileSave((dir.path + "prog.zko").c_str(), "ZLK new", 7, SaveMode::Replace, &guard);
    SaveResult linked = fileSave((dir.path + "linked.zko").c_str(), "ZLK new", 7, SaveMode::Replace, &guard);
    SaveResult data = fileSave((dir.path + "data.zko").c_str(), "ZLK new", 7, SaveMode::Replace, &guard);
    kernelFaults.noProc = false;
    EXPECT_EQ(prog, replacesFiles() ? SaveResult::Replaced : SaveResult::InPlace);
    EXPECT_EQ(linked, SaveResult::InPlace);
    EXPECT_EQ(data, SaveResult::KeptOther);
    EXPECT_EQ(dir.read("prog.zko") + dir.read("link.zko") + dir.read("data.zko"), "ZLK newZLK newprecious");
}

// Where an overwrite may need new room (btrfs here, as fstatfs says), no room
// for a copy of a lone file gives -1 with the file unchanged, also where no
// unnamed copy can be made: never a write in place, which there could stop
// part way.
TEST(FileSave, NoRoomForACopyOnCopyOnWriteIsAFailure) {
    for (bool tmpfile : {false, true}) {
        SCOPED_TRACE(tmpfile ? "no O_TMPFILE" : "O_TMPFILE");
        TempDir dir;
        dir.write("f.txt", "old content");
        kernelFaults.fsType = 0x9123683E;   // BTRFS_SUPER_MAGIC
        kernelFaults.roomOnlyIn = statOf(dir.path + "f.txt").st_ino;
        kernelFaults.tmpfile = tmpfile;
        SaveResult result = save(dir.path + "f.txt", "new content");
        kernelFaults.fsType = 0;
        kernelFaults.roomOnlyIn = 0;
        kernelFaults.tmpfile = false;
        EXPECT_EQ(result, SaveResult::Failed);
        EXPECT_EQ(dir.read("f.txt"), "old content");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});
    }
}

// Program files written at once by several processes, 2 and 4, 100 times
// each (guarded saves of one name, each other's files all program files),
// their renames slowed at random by up to 20 ms, with and without a reader's
// read lock of the whole file: each save replaces what it finds, the name
// holds one whole program whenever it is read, and nothing is left beside it.
TEST(FileSave, GuardedSavesAtOnceLeaveOneWholeProgram) {
    const SaveGuard guard = {"ZLK", 3};
    for (int writers : {2, 4}) {
        for (bool locked : {false, true}) {
            SCOPED_TRACE(std::to_string(writers) + " writers" + (locked ? ", locked" : ""));
            TempDir dir;
            std::string target = dir.path + "prog.zko";
            dir.write("prog.zko", "ZLK old");
            std::vector<std::string> whole = {"ZLK old"};
            int reader = open(target.c_str(), O_RDONLY);
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            if (locked) {
                ASSERT_EQ(fcntl(reader, F_OFD_SETLK, &lock), 0);
            }
            std::vector<pid_t> pids;
            for (int k = 0; k < writers; k++) {
                std::string content = "ZLK program " + std::to_string(k) + std::string(4000 + k * 1000, 'x');
                whole.push_back(content);
                pid_t pid = fork();
                if (pid == 0) {
                    srand((unsigned)getpid());
                    kernelFaults.beforeRename = [](unsigned) { usleep((useconds_t)(rand() % 20001)); };
                    int replaced = 0;
                    for (int i = 0; i < 100; i++)
                        replaced += fileSave(target.c_str(), content.data(), (int64_t)content.size(),
                                             SaveMode::Replace, &guard) == SaveResult::Replaced;
                    _exit(replaced == 100 ? 0 : 1);
                }
                pids.push_back(pid);
            }
            // Read while they write, until every writer has ended.
            int reads = 0, torn = 0;
            for (size_t ended = 0; ended < pids.size(); reads++) {
                std::string now = dir.read("prog.zko");
                torn += std::find(whole.begin(), whole.end(), now) == whole.end();
                ended = 0;
                for (pid_t pid : pids) ended += waitpid(pid, nullptr, WNOHANG | WNOWAIT) != 0;
            }
            for (pid_t pid : pids) reaped(pid);
            close(reader);
            EXPECT_EQ(torn, 0) << "of " << reads << " reads";
            EXPECT_EQ(dir.names(), std::vector<std::string>{"prog.zko"});
            EXPECT_NE(std::find(whole.begin() + 1, whole.end(), dir.read("prog.zko")), whole.end());
        }
    }
}

// A build beside another user's save of the program file in place (that
// user may write the file but not its folder, so the save goes in place): a
// save that gave 0 during the build has its data in the file at the end,
// whichever came first, as a build never replaces a file written after its
// look at it. As root, where that user can be made.
TEST(FileSave, ASaveInPlaceBesideABuildIsKept) {
    if (geteuid() != 0) GTEST_SKIP() << "another user is made only as root";
    if (!replacesFiles()) GTEST_SKIP() << NO_REPLACING;
    const SaveGuard guard = {"ZLK", 3};
    TempDir dir;
    static std::string target;
    target = dir.path + "prog.zko";
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    srand(12345);
    kernelFaults.beforeRename = [](unsigned) { usleep((useconds_t)(rand() % 20001)); };
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        dir.write("prog.zko", "ZLK old");
        ASSERT_EQ(chmod(target.c_str(), 0666), 0);
        Pipe start;
        static int startFd;
        startFd = start.fd[0];
        pid_t saver = fork();
        if (saver == 0) {
            kernelFaults = KernelFaults();
            _exit(asUser([] {
                char x;
                if (read(startFd, &x, 1) != 1) return 99;
                return (int)save(target, "data of the other user");
            }));
        }
        start.signal();
        SaveResult built = fileSave(target.c_str(), "ZLK new", 7, SaveMode::Replace, &guard);
        const int saved = resultOf(saver);
        ASSERT_EQ(saved, (int)SaveResult::InPlace);
        EXPECT_TRUE(built == SaveResult::Replaced || built == SaveResult::KeptOther) << (int)built;
        EXPECT_EQ(dir.read("prog.zko"), "data of the other user");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"prog.zko"});
    }
    kernelFaults.beforeRename = nullptr;
}
