// The test binary reaches getrandom, open, openat, fsync, close, fgetxattr, fallocate, write, unlinkat, renameat,
// renameat2, linkat, access, usleep, fstatfs, poll, fcntl and clock_gettime through these wrappers
// (linked with -Wl,--wrap), so that a child can make them fail where a seccomp
// filter cannot be installed: qemu's user-mode emulation refuses filters, and
// the i386 build runs under it on kernels without 32-bit support. A failing
// fsync (a disk that reports an error only when asked to make data durable),
// a failing close, a value that grows between two calls, a lock let go between
// two looks and a clock that jumps past a deadline no filter gives at all.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "restricted_child.h"

KernelFaults kernelFaults;

extern "C" {

ssize_t __real_getrandom(void* buffer, size_t length, unsigned int flags);
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int dir, const char* path, int flags, ...);
int __real_openat64(int dir, const char* path, int flags, ...);
int __real_fsync(int fd);
int __real_close(int fd);
ssize_t __real_fgetxattr(int fd, const char* name, void* value, size_t size);
int __real_fallocate(int fd, int mode, off_t offset, off_t length);
ssize_t __real_write(int fd, const void* bytes, size_t count);
int __real_unlinkat(int dir, const char* name, int flags);
int __real_renameat(int from, const char* old, int to, const char* name);
int __real_renameat2(int from, const char* old, int to, const char* name, unsigned flags);
int __real_linkat(int from, const char* old, int to, const char* name, int flags);
int __real_fallocate64(int fd, int mode, off_t offset, off_t length);
int __real_access(const char* path, int mode);
int __real_usleep(useconds_t us);
int __real_fstatfs(int fd, struct statfs* info);
int __real_fstatfs64(int fd, struct statfs* info);
int __real_poll(struct pollfd* fds, nfds_t count, int timeout);

// Whether path lies under /proc and noProc hides it (errno ENOENT).
static bool hiddenProc(const char* path) {
    if (!kernelFaults.noProc || !path || std::strncmp(path, "/proc", 5) != 0 || (path[5] && path[5] != '/'))
        return false;
    errno = ENOENT;
    return true;
}

ssize_t __wrap_getrandom(void* buffer, size_t length, unsigned int flags) {
    if (kernelFaults.getrandom) {
        errno = ENOSYS;
        return -1;
    }
    return __real_getrandom(buffer, length, flags);
}

static int openWith(int (*real)(const char*, int, ...), const char* path, int flags, va_list args) {
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
    if (kernelFaults.open) {
        errno = EACCES;
        return -1;
    }
    if (hiddenProc(path)) return -1;
    return real(path, flags, mode);
}

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = openWith(__real_open, path, flags, args);
    va_end(args);
    return fd;
}

int __wrap_open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = openWith(__real_open64, path, flags, args);
    va_end(args);
    return fd;
}

static int openatWith(int (*real)(int, const char*, int, ...), int dir, const char* path, int flags, va_list args) {
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
    if (kernelFaults.beforeOpen) kernelFaults.beforeOpen(dir, path, flags);
    if (hiddenProc(path)) return -1;
    if (kernelFaults.tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int fd = real(dir, path, flags, mode);
    if (fd >= 0 && kernelFaults.afterOpen) kernelFaults.afterOpen(fd);
    return fd;
}

int __wrap_openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = openatWith(__real_openat, dir, path, flags, args);
    va_end(args);
    return fd;
}

int __wrap_openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = openatWith(__real_openat64, dir, path, flags, args);
    va_end(args);
    return fd;
}

int __wrap_fsync(int fd) {
    if (kernelFaults.beforeFsync) kernelFaults.beforeFsync(fd);
    struct stat info;
    if (kernelFaults.fsynced && fstat(fd, &info) == 0) kernelFaults.fsynced->push_back(info);
    if (kernelFaults.fsync || (kernelFaults.fsyncDirectories && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

int __wrap_close(int fd) {
    int k = __real_close(fd);
    if (kernelFaults.close && k == 0) {
        errno = EIO;
        return -1;
    }
    return k;
}

ssize_t __wrap_fgetxattr(int fd, const char* name, void* value, size_t size) {
    if (kernelFaults.attributeGrew && size == 0) {
        kernelFaults.attributeGrew = false;
        return 0;
    }
    return __real_fgetxattr(fd, name, value, size);
}

// Both offsets are 64 bits wide on either build (_FILE_OFFSET_BITS=64).
static int fallocateWith(int (*real)(int, int, off_t, off_t), int fd, int mode, off_t offset, off_t length) {
    if (kernelFaults.fallocate) {
        if (kernelFaults.fallocateHalf) real(fd, mode, offset, length / 2);
        errno = kernelFaults.fallocate;
        return -1;
    }
    return real(fd, mode, offset, length);
}

int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
    return fallocateWith(__real_fallocate, fd, mode, offset, length);
}

int __wrap_fallocate64(int fd, int mode, off_t offset, off_t length) {
    return fallocateWith(__real_fallocate64, fd, mode, offset, length);
}

ssize_t __wrap_write(int fd, const void* bytes, size_t count) {
    struct stat info;
    if (kernelFaults.roomOnlyIn && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_ino != kernelFaults.roomOnlyIn) {
        errno = ENOSPC;
        return -1;
    }
    if (kernelFaults.roomLeft < 0) return __real_write(fd, bytes, count);
    if (kernelFaults.roomLeft == 0) {
        if (kernelFaults.onNoRoom) kernelFaults.onNoRoom();
        errno = ENOSPC;
        return -1;
    }
    if ((int64_t)count > kernelFaults.roomLeft) count = (size_t)kernelFaults.roomLeft;
    ssize_t put = __real_write(fd, bytes, count);
    if (put > 0) kernelFaults.roomLeft -= put;
    return put;
}

int __wrap_unlinkat(int dir, const char* name, int flags) {
    if (kernelFaults.beforeUnlink) kernelFaults.beforeUnlink(dir, name);
    return __real_unlinkat(dir, name, flags);
}

// Whether a call that names a file fails now (nameError, in errno).
static bool nameFails() {
    if (!kernelFaults.nameError) return false;
    errno = kernelFaults.nameError;
    return true;
}

int __wrap_renameat(int from, const char* old, int to, const char* name) {
    if (kernelFaults.beforeRename) kernelFaults.beforeRename(0);
    return nameFails() ? -1 : __real_renameat(from, old, to, name);
}

int __wrap_renameat2(int from, const char* old, int to, const char* name, unsigned flags) {
    if (kernelFaults.beforeRename) kernelFaults.beforeRename(flags);
    return nameFails() ? -1 : __real_renameat2(from, old, to, name, flags);
}

int __wrap_linkat(int from, const char* old, int to, const char* name, int flags) {
    return nameFails() || hiddenProc(old) ? -1 : __real_linkat(from, old, to, name, flags);
}

int __wrap_access(const char* path, int mode) { return hiddenProc(path) ? -1 : __real_access(path, mode); }

static int fstatfsWith(int (*real)(int, struct statfs*), int fd, struct statfs* info) {
    int k = real(fd, info);
    if (k == 0 && kernelFaults.fsType) info->f_type = kernelFaults.fsType;
    return k;
}

int __wrap_fstatfs(int fd, struct statfs* info) { return fstatfsWith(__real_fstatfs, fd, info); }

int __wrap_fstatfs64(int fd, struct statfs* info) { return fstatfsWith(__real_fstatfs64, fd, info); }

int __wrap_usleep(useconds_t us) {
    if (kernelFaults.beforeSleep) kernelFaults.beforeSleep();
    return __real_usleep(us);
}

// The waits seen as they are asked for: a test of the event loop looks at
// them instead of at how long a step took.
int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout) {
    if (kernelFaults.polls) {
        kernelFaults.polls->push_back(timeout);
        if (count == 0 && timeout < 0) return 0;
    }
    return __real_poll(fds, count, timeout);
}

// The monotonic clock moved on by clockAheadMs: a deadline passed without
// the test waiting for it.
static int clockWith(int (*real)(clockid_t, struct timespec*), clockid_t clock, struct timespec* now) {
    int k = real(clock, now);
    if (k == 0 && clock == CLOCK_MONOTONIC && kernelFaults.clockAheadMs > 0) {
        now->tv_sec += (time_t)(kernelFaults.clockAheadMs / 1000);
        now->tv_nsec += (long)(kernelFaults.clockAheadMs % 1000) * 1000000;
        if (now->tv_nsec >= 1000000000) {
            now->tv_sec++;
            now->tv_nsec -= 1000000000;
        }
    }
    return k;
}

// Open-file locks refused (noOpenFileLocks), or a look at who holds one
// answered "nobody" (lockLooksFree times), whatever the kernel holds.
static int fcntlWith(int (*real)(int, int, ...), int fd, int cmd, void* arg) {
    const bool openFileLock = cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
    if (openFileLock && kernelFaults.noOpenFileLocks) {
        errno = kernelFaults.noOpenFileLocks;
        return -1;
    }
    const int k = real(fd, cmd, arg);
    if (k == 0 && cmd == F_OFD_GETLK && kernelFaults.lockLooksFree > 0) {
        kernelFaults.lockLooksFree--;
        static_cast<struct flock*>(arg)->l_type = F_UNLCK;
    }
    return k;
}

// Where time_t is 64 bits on a 32-bit build, the C library's header names
// clock_gettime and fcntl so (tests/CMakeLists.txt wraps the names the code
// calls).
#ifdef __USE_TIME_BITS64
#define REAL_FCNTL __real___fcntl_time64
#define WRAP_FCNTL __wrap___fcntl_time64
#else
#define REAL_FCNTL __real_fcntl64
#define WRAP_FCNTL __wrap_fcntl64
#endif
int REAL_FCNTL(int fd, int cmd, ...);
int WRAP_FCNTL(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    return fcntlWith(REAL_FCNTL, fd, cmd, arg);
}

#ifdef __USE_TIME_BITS64
int __real___clock_gettime64(clockid_t clock, struct timespec* now);
int __wrap___clock_gettime64(clockid_t clock, struct timespec* now) {
    return clockWith(__real___clock_gettime64, clock, now);
}
#else
int __real_clock_gettime(clockid_t clock, struct timespec* now);
int __wrap_clock_gettime(clockid_t clock, struct timespec* now) { return clockWith(__real_clock_gettime, clock, now); }
#endif

}
