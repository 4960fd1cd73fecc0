// A wall clock that moves on a second at each read, preloaded into zlk by the
// clock/ tests (tests/CMakeLists.txt): a program whose output carries the
// date differs from its page or its check at every run then, rather than
// once in a while when a second happens to pass between two reads.
//
// It stands in for time and for clock_gettime's wall clocks. The millisecond
// clock of timers and time_ms (gettimeofday) keeps its pace: a clock that
// leapt there would make every timer due at every step, a test of another
// kind. Built with the project's definitions, so on i386 the two functions
// are the 64-bit-time ones (__time64, __clock_gettime64) that zlk calls.
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

_Static_assert(sizeof(time_t) == 8, "the build's 64-bit time_t");

// The kernel's clock, bypassing the functions defined here.
static int kernelClock(clockid_t id, struct timespec* ts) {
#ifdef SYS_clock_gettime64
    return (int)syscall(SYS_clock_gettime64, id, ts);
#else
    return (int)syscall(SYS_clock_gettime, id, ts);
#endif
}

// Reads so far, from every thread.
static long long reads;

int clock_gettime(clockid_t id, struct timespec* ts) {
    int k = kernelClock(id, ts);
    if (k == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += __atomic_fetch_add(&reads, 1, __ATOMIC_RELAXED);
    return k;
}

time_t time(time_t* out) {
    struct timespec ts;
    time_t now = clock_gettime(CLOCK_REALTIME, &ts) == 0 ? ts.tv_sec : (time_t)-1;
    if (out) *out = now;
    return now;
}
