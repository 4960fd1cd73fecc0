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

// Whether this process replaces whole files here (a file system that lets
// a new file be given what the old one has).
bool replacesFiles() {
    TempDir dir;
    dir.write("probe", "old");
    return save(dir.path + "probe", "new") == SaveResult::Replaced;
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
    if (!replacesFiles()) GTEST_SKIP() << "this process writes files in place (it cannot see trusted.* attributes)";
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
// out of room part way cuts off what it added.
TEST(FileSave, InPlaceWithoutReservationCutsBack) {
    TempDir dir;
    std::string old(1000, 'o'), h1 = dir.path + "h1";
    dir.write("h1", old);
    ASSERT_EQ(link(h1.c_str(), (dir.path + "h2").c_str()), 0);
    kernelFaults.fallocate = true;
    kernelFaults.roomLeft = 5000;
    SaveResult result = save(h1, std::string(100000, 'n'));
    kernelFaults.fallocate = false;
    kernelFaults.roomLeft = -1;
    EXPECT_EQ(result, SaveResult::Failed);
    EXPECT_EQ(dir.read("h1"), old);
}

// A file this user may not write is not replaced either, though its
// directory would let a new file take its name.
TEST(FileSave, RefusesAFileItMayNotWrite) {
    TempDir dir;
    std::string path = dir.path + "mine.txt";
    dir.write("mine.txt", "old");
    if (geteuid() == 0) ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY) | chown(path.c_str(), NOBODY, NOBODY), 0);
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
// (directories here), the file is written in place rather than under a name
// that no later save would clear.
TEST(FileSave, InPlaceWhenEveryTemporaryNameIsTaken) {
    TempDir dir;
    dir.write("f.txt", "old");
    for (int slot = 0; slot < SAVE_TEMP_SLOTS; slot++)
        ASSERT_EQ(mkdir((dir.path + saveTempName("f.txt", slot)).c_str(), 0700), 0);
    std::vector<std::string> before = dir.names();
    EXPECT_EQ(save(dir.path + "f.txt", "new"), SaveResult::InPlace);
    EXPECT_EQ(dir.read("f.txt"), "new");
    EXPECT_EQ(dir.names(), before);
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
        if (geteuid() == 0) ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY), 0);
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
    if (geteuid() == 0) ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY) | chown(gone.c_str(), NOBODY, NOBODY), 0);
    int code = asUser([&] {
        if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) return 100;
        return (int)save("/proc/self/cwd/f", "new");
    });
    EXPECT_EQ(code, (int)SaveResult::Failed);
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// A file that another save renames a new one over, just after this save
// opened it, has no name any more: written in place or appended to, the
// content would go nowhere. The save looks at the path again.
TEST(FileSave, AFileRenamedOverIsLookedAtAgain) {
    for (SaveMode mode : {SaveMode::Replace, SaveMode::Append}) {
        SCOPED_TRACE(mode == SaveMode::Append ? "append" : "save");
        TempDir dir;
        static std::string target, other;
        target = dir.path + "f.txt";
        other = dir.path + "other";
        dir.write("f.txt", "old");
        dir.write("other", "theirs");
        kernelFaults.afterOpen = [](int fd) {
            if (!openedForWriting(fd)) return;
            kernelFaults.afterOpen = nullptr;
            rename(other.c_str(), target.c_str());
        };
        SaveResult result = save(target, "new", mode);
        kernelFaults.afterOpen = nullptr;
        EXPECT_NE(result, SaveResult::Failed);
        EXPECT_EQ(dir.read("f.txt"), mode == SaveMode::Append ? "theirsnew" : "new");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});
    }
}

// A child that holds a lock on h1 (through its own open of it), and flock's
// on it and on the directory dirToo when asked, from when it says so on
// ready until it writes "CHILD" over the head, after holdMs.
pid_t holdThenWrite(const std::string& h1, int ready, const struct flock& lock, bool flockToo, const char* dirToo,
                    int holdMs) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(h1.c_str(), O_WRONLY);
        int dir = dirToo ? open(dirToo, O_RDONLY | O_DIRECTORY) : -1;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0 || (flockToo && flock(fd, LOCK_EX | LOCK_NB) != 0) ||
            (dirToo && flock(dir, LOCK_EX | LOCK_NB) != 0) || write(ready, "x", 1) != 1)
            _exit(1);
        usleep(holdMs * 1000);
        _exit(pwrite(fd, "CHILD", 5, 0) == 5 ? 0 : 1);
    }
    return pid;
}

int64_t elapsedMs(const struct timespec& since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)(now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Saves written in place over one file come one after the other: a save
// waits while another holds the file (here a child that holds a save's lock,
// or flock's, as a save does where a reader's lock is over the byte, past the
// time another program's lock is waited for, and writes its head at the
// end), so the result is one save's content, not a mix. A reader's locks,
// of either kind or both, delay a save only that long, and never fail it.
TEST(FileSave, SavesInPlaceOneAfterTheOther) {
    struct flock saves = {}, whole = {}, reader = {};
    saves.l_type = F_WRLCK;
    saves.l_whence = SEEK_SET;
    saves.l_start = (off_t)SAVE_LOCK_AT;
    saves.l_len = 1;
    reader.l_type = F_RDLCK;
    reader.l_whence = SEEK_SET;
    whole.l_whence = SEEK_SET;   // unlocked: a child that locks nothing
    whole.l_type = F_UNLCK;
    const int holdMs = (int)FOREIGN_LOCK_WAIT_MS + 700;
    struct Case {
        const char* what;
        bool readerFcntl, readerFlock;   // another program's read locks over the whole file meanwhile
        bool child;                      // a save in place under way
        const struct flock* lock;
        bool flockToo, dirToo;
    } cases[] = {
        {"another save's byte", false, false, true, &saves, false, false},
        {"a save kept apart by flock's lock, a reader's fcntl lock over the byte", true, false, true, &whole, true, false},
        {"a save kept apart by flock's lock, the reader gone since", false, false, true, &whole, true, false},
        {"a save kept apart by the directory's lock, a reader's of both kinds", true, true, true, &whole, false, true},
        {"a reader's fcntl lock alone", true, false, false, nullptr, false, false},
        {"a reader's flock lock alone", false, true, false, nullptr, false, false},
        {"a reader's locks of both kinds", true, true, false, nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string h1 = dir.path + "h1";
        dir.write("h1", "old content");
        ASSERT_EQ(link(h1.c_str(), (dir.path + "h2").c_str()), 0);
        int held = open(h1.c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        if (c.readerFcntl) ASSERT_EQ(fcntl(held, F_OFD_SETLK, &reader), 0);
        if (c.readerFlock) ASSERT_EQ(flock(held, LOCK_SH | LOCK_NB), 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = c.child ? holdThenWrite(h1, ready[1], *c.lock, c.flockToo, c.dirToo ? dir.path.c_str() : nullptr, holdMs)
                            : -1;
        char x;
        if (c.child) ASSERT_EQ(read(ready[0], &x, 1), 1);
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        SaveResult result = save(h1, "the save's content");
        int64_t took = elapsedMs(start);
        int status = 0;
        if (c.child) waitpid(pid, &status, 0);
        close(ready[0]);
        close(ready[1]);
        close(held);
        EXPECT_EQ(result, SaveResult::InPlace);
        EXPECT_EQ(dir.read("h1"), "the save's content");
        if (c.child) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (!c.child) EXPECT_LT(took, FOREIGN_LOCK_WAIT_MS + 1500);
    }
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
        if (c.left) EXPECT_EQ(dir.read(c.name), c.left);
        struct stat f = statOf(dir.path + c.name);
        bool fileSynced = false;
        for (const struct stat& one : synced) fileSynced = fileSynced || (one.st_dev == f.st_dev && one.st_ino == f.st_ino);
        if (!c.fault) EXPECT_TRUE(fileSynced);
    }
}

// Where no new file can be named (no O_TMPFILE, every temporary name taken),
// a missing file is made in place, and removed again when it cannot be
// written (a quota that statvfs does not show): no empty file is left.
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
// cannot be replaced (no permission there), but a disk that fails (an I/O
// error) fails the save, with the old content kept: a write in place would
// only meet the failure half way.
TEST(FileSave, ANameTheDiskFailsToGiveIsAFailure) {
    struct Case {
        int error;
        SaveResult result;
        const char* left;
    } cases[] = {{EIO, SaveResult::Failed, "old"}, {EACCES, SaveResult::InPlace, "new"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        for (const char* name : {"lone", "missing"}) {
            SCOPED_TRACE(name);
            TempDir dir;
            dir.write("lone", "old");
            kernelFaults.nameError = c.error;
            SaveResult result = save(dir.path + name, "new");
            kernelFaults.nameError = 0;
            EXPECT_EQ(result, c.result);
            if (std::string(name) == "lone") EXPECT_EQ(dir.read("lone"), c.left);
            else EXPECT_EQ(dir.names().size(), c.result == SaveResult::Failed ? 1u : 2u);
        }
    }
}
