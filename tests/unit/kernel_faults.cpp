// The test binary reaches getrandom, open and fsync through these wrappers
// (linked with -Wl,--wrap), so that a child can make them fail where a seccomp
// filter cannot be installed: qemu's user-mode emulation refuses filters, and
// the i386 build runs under it on kernels without 32-bit support. A failing
// fsync (a disk that reports an error only when asked to make data durable)
// no filter gives at all.
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/types.h>

#include "restricted_child.h"

KernelFaults kernelFaults;

extern "C" {

ssize_t __real_getrandom(void* buffer, size_t length, unsigned int flags);
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_fsync(int fd);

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

int __wrap_fsync(int fd) {
    if (kernelFaults.fsync) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

}
