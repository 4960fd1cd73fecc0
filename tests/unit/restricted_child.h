// Runs test code in a child process that the kernel denies some system calls,
// to see how the code does without them.
#pragma once
#include <cerrno>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs fn in a child whose getrandom fails with ENOSYS (and whose opens fail
// with EACCES too when blockOpen); returns the child's exit code (fn's
// result), -1 when this system does not let the filter be installed, -2 when
// the child did not exit normally.
template <typename Fn>
int inRestrictedChild(bool blockOpen, Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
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
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog prog = {(unsigned short)f.size(), f.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog)) _exit(100);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}
