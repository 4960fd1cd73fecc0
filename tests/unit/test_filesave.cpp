// The file writer under save and append, called directly: the way each kind
// of file is written, what it leaves when the kernel fails it, the
// temporary names, and the checks that keep it from writing where the
// caller could not.
#include <fcntl.h>
#include <grp.h>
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

// Whether this process replaces whole files: only one that sees every
// attribute a file may have does (trusted.* needs CAP_SYS_ADMIN).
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

// A file that another program makes while a missing one is being written is
// not replaced behind its back: it is saved as the existing file it now is,
// so one this user may not write is refused.
TEST(FileSave, AFileMadeMeanwhileIsNotRenamedOver) {
    TempDir dir;
    static std::string made;
    made = dir.path + "new.txt";
    if (geteuid() == 0) ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY), 0);
    // The new file is made once the path has been found missing.
    int code = asUser([] {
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
// opened it, has no name any more: written in place, the content would go
// nowhere. The save looks at the path again.
TEST(FileSave, AFileRenamedOverIsLookedAtAgain) {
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
    SaveResult result = save(target, "new");
    kernelFaults.afterOpen = nullptr;
    EXPECT_NE(result, SaveResult::Failed);
    EXPECT_EQ(dir.read("f.txt"), "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});
}

// Saves written in place over one file come one after the other: a save
// waits while another holds the file (here a child that writes its head
// once the save has begun), so the result is one save's content, not a mix.
TEST(FileSave, SavesInPlaceOneAfterTheOther) {
    TempDir dir;
    std::string h1 = dir.path + "h1";
    dir.write("h1", "old content");
    ASSERT_EQ(link(h1.c_str(), (dir.path + "h2").c_str()), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(h1.c_str(), O_WRONLY);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
        usleep(300000);
        _exit(pwrite(fd, "CHILD", 5, 0) == 5 ? 0 : 1);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    SaveResult result = save(h1, "the save's content");
    int status = 0;
    waitpid(pid, &status, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(result, SaveResult::InPlace);
    EXPECT_EQ(dir.read("h1"), "the save's content");
}
