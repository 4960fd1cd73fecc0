// Runs test code in child processes that cannot use some system calls, to
// see how the code does without them.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Failures the test binary's wrappers of getrandom, open, fsync, close,
// fgetxattr and fallocate give (it is linked with --wrap; see
// kernel_faults.cpp): getrandom fails with ENOSYS, open with EACCES, as the
// seccomp filter below makes the kernel answer; fsync with EIO; close closes
// and then reports EIO (as NFS may); with attributeGrew, the next fgetxattr
// that asks for a size answers 0 once, as if the value had been empty then
// and grown before it was read; fallocate with the error fallocate holds,
// when not 0 (EOPNOTSUPP: a file system without it), having taken the first
// half of the room asked for with fallocateHalf (ext4 keeps what it got); write with ENOSPC once roomLeft bytes (when not -1)
// are written, calling onNoRoom first, when set. fsync records the status of every file it is given in
// fsynced, when set; openat calls afterOpen with every descriptor it opens,
// when set. With tmpfile, openat refuses O_TMPFILE (EOPNOTSUPP), as a file
// system without unnamed files does; with fsyncDirectories, fsync of a
// directory fails with EIO; unlinkat calls beforeUnlink, fsync beforeFsync
// and openat beforeOpen first, when set. renameat, renameat2 and linkat
// fail with nameError, when it is not 0; renameat and renameat2 call
// beforeRename with their flags (0 for renameat) first, when set. usleep
// calls beforeSleep first, when set: a wait seen as it
// waits. With noProc, open, openat, linkat and access of a path under /proc
// fail with ENOENT, as where /proc is not mounted. fstatfs gives fsType as
// the file system's type, when not 0. With roomOnlyIn, a write to any
// regular file but that inode fails with ENOSPC: no room for a copy. poll
// adds each wait's time-out to polls, when set, and then a wait for nothing
// without a time-out, which would never end, returns 0 at once.
// clock_gettime gives CLOCK_MONOTONIC clockAheadMs ahead of the kernel's.
// fcntl refuses open-file locks and the look at them with noOpenFileLocks (an
// errno), when not 0, and the next lockLooksFree looks find no lock.
struct KernelFaults {
    bool getrandom = false;
    bool open = false;
    bool fsync = false;
    bool close = false;
    bool attributeGrew = false;
    int fallocate = 0;
    int64_t roomLeft = -1;
    std::vector<struct stat>* fsynced = nullptr;
    void (*afterOpen)(int fd) = nullptr;
    bool tmpfile = false;
    bool fsyncDirectories = false;
    void (*beforeUnlink)(int dir, const char* name) = nullptr;
    void (*beforeFsync)(int fd) = nullptr;
    void (*beforeOpen)(int dir, const char* name, int flags) = nullptr;
    int nameError = 0;
    void (*beforeRename)(unsigned flags) = nullptr;
    void (*beforeSleep)() = nullptr;
    bool noProc = false;
    long fsType = 0;
    ino_t roomOnlyIn = 0;
    std::vector<int>* polls = nullptr;
    int64_t clockAheadMs = 0;
    void (*onNoRoom)() = nullptr;
    int noOpenFileLocks = 0;
    int lockLooksFree = 0;
    bool fallocateHalf = false;
};
extern KernelFaults kernelFaults;

namespace restricted {

// Installs the filter f, which allows whatever it does not refuse: false when
// this system does not let it be installed (qemu user-mode emulation).
inline bool install(std::vector<sock_filter>& f) {
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog = {(unsigned short)f.size(), f.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The kernel refuses getrandom (and opens when blockOpen); false when this
// system does not let the filter be installed (qemu user-mode emulation).
inline bool installFilter(bool blockOpen) {
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    auto deny = [&f](unsigned nr, unsigned err) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | err));
    };
    deny(SYS_getrandom, ENOSYS);
    if (blockOpen) {
        deny(SYS_openat, EACCES);
#ifdef SYS_open
        deny(SYS_open, EACCES);
#endif
    }
    return install(f);
}

// fn's result in a child, or -2 when the child did not exit normally; 100
// when the filter was asked for and refused.
template <typename Fn>
int child(bool filter, bool blockOpen, Fn& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (filter && !installFilter(blockOpen)) _exit(100);
        if (!filter) kernelFaults = {true, blockOpen};
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

// The kernel refuses open-file locks and the look at them (fcntl's
// F_OFD_SETLK, F_OFD_SETLKW and F_OFD_GETLK) with error, as a file system
// without them does; false where the filter cannot be installed.
inline bool refuseOpenFileLocks(int error) {
    std::vector<unsigned> calls = {SYS_fcntl};
#ifdef SYS_fcntl64
    calls.push_back(SYS_fcntl64);
#endif
    const size_t n = calls.size();
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // A call of fcntl goes on to its command (past the allow that follows).
    for (size_t k = 0; k < n; k++) f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[k], (unsigned char)(n - k), 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The command: the low word of the second argument.
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
    for (unsigned cmd : {F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW}) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cmd, 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned)error));
    }
    return install(f);
}

}  // namespace restricted

// Runs fn in a child whose getrandom fails with ENOSYS (and whose opens fail
// with EACCES too when blockOpen): once with the failures injected in the C
// library calls, once more with the kernel refusing them where a seccomp
// filter can be installed. Returns the first non-zero exit code (fn's
// result), -2 when a child did not exit normally, else 0.
template <typename Fn>
int inRestrictedChild(bool blockOpen, Fn fn) {
    int code = restricted::child(false, blockOpen, fn);
    if (code != 0) return code;
    code = restricted::child(true, blockOpen, fn);
    return code == 100 ? 0 : code;
}
