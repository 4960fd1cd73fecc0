// Start-up under memory exhaustion: the n-th allocation of start-up fails, for
// every n up to the last one start-up makes (in the slow builds every
// ZLK_SAMPLE-th from the first, and the last). Each run must end with an error
// (never report success with a package missing) and, once torn down, hold
// nothing: under ASan the leak check at exit sees every run's leftovers.
//
// The allocator is replaced in this program only: every call is passed on to
// the next allocator (the C library's, or ASan's in sanitizer builds), except
// the one that is to fail.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootstrap.h"
#include "compiler.h"
#include "interpreter.h"
#include "memory.h"

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);

MallocFn nextMalloc;
CallocFn nextCalloc;
ReallocFn nextRealloc;
FreeFn nextFree;

// dlsym may allocate before the next allocator is known: from here.
alignas(16) char early[4096];
size_t earlyUsed;
bool resolving;

long counted;        // allocations seen since arming
long failAt = -1;    // the one to refuse (1-based), -1: none
bool fired;

void resolve() {
    if (nextMalloc || resolving) return;
    resolving = true;
    nextMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    nextCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    nextRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    nextFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
}

void* fromEarly(size_t n) {
    n = (n + 15) & ~size_t(15);
    if (earlyUsed + n > sizeof early) return nullptr;
    void* p = early + earlyUsed;
    earlyUsed += n;
    return p;
}

bool isEarly(void* p) { return p >= early && p < early + sizeof early; }

// A place for a debugger's breakpoint: the refused allocation's caller.
__attribute__((noinline)) void refused() { fired = true; }

bool refuse() {
    if (failAt < 0) return false;
    if (++counted != failAt) return false;
    refused();
    return true;
}

}  // namespace

extern "C" void* malloc(size_t n) {
    resolve();
    if (!nextMalloc) return fromEarly(n);
    return refuse() ? nullptr : nextMalloc(n);
}

extern "C" void* calloc(size_t count, size_t n) {
    resolve();
    if (!nextCalloc) return count && n > SIZE_MAX / count ? nullptr : fromEarly(count * n);   // zeroed: static
    return refuse() ? nullptr : nextCalloc(count, n);
}

extern "C" void* realloc(void* p, size_t n) {
    resolve();
    if (isEarly(p)) {
        void* q = malloc(n);
        if (q) std::memcpy(q, p, n < sizeof early ? n : 0);
        return q;
    }
    if (n && refuse()) return nullptr;
    return nextRealloc(p, n);
}

extern "C" void free(void* p) {
    if (!p || isEarly(p)) return;
    resolve();
    nextFree(p);
}

namespace {

long natives;   // natives registered by the last start-up

long countNatives(Memory* m) {
    long n = 0;
    for (Native* b : m->interpreter->buckets)
        for (; b; b = b->next) n++;
    return n;
}

// One start-up and its teardown with the n-th allocation refused (n = -1:
// none); the start-up's result.
// With sources, the compiler takes every row too (its symbols and types).
int startup(long n, bool sources) {
    counted = 0;
    fired = false;
    failAt = n;
    Memory* m = createZelk("/tmp", "");
    if (m) m->compiler->noSource = sources ? 0 : 1;
    int k = m ? compilerInit(m->compiler) : ERR_MEMORY;
    failAt = -1;
    natives = m ? countNatives(m) : 0;
    if (m) closeZelk(m);
    return k;
}

// One start-up with the n-th allocation refused, judged: 1 when it went wrong;
// *hit tells whether the refusal happened (n was not past the last one).
long refuseOne(long n, bool sources, long all, long* passed, bool* hit) {
    int k = startup(n, sources);
    *hit = fired;
    if (!fired) {
        if (k) {
            std::printf("allocation %ld: none refused, yet start-up gave %d\n", n, k);
            return 1;
        }
        return 0;
    }
    // A refusal that start-up can do without (a cache) may leave it whole.
    if (k == 0 && natives != all) {
        std::printf("allocation %ld refused: start-up reported success with %ld of %ld natives\n", n, natives, all);
        return 1;
    }
    ++*passed;
    return 0;
}

// Every refusal in turn, or with ZLK_SAMPLE=N every N-th from the first, and
// the last one always; the number of runs that went wrong.
long walk(bool sources, long* passed) {
    // A first run fills what the process keeps for good (stdio's buffers,
    // the colour tables, the GL entry points), so that the runs after it
    // allocate only what start-up owns.
    if (int k = startup(-1, sources)) {
        std::printf("start-up fails without any refusal: %d\n", k);
        return 1;
    }
    const long all = natives;
    long wrong = 0;
    bool hit;
    // STARTUP_FAILPOINT=n runs only the n-th (with a breakpoint on refused).
    if (const char* only = std::getenv("STARTUP_FAILPOINT"))
        return refuseOne(std::atol(only), sources, all, passed, &hit);
    const char* sample = std::getenv("ZLK_SAMPLE");
    const long step = sample && std::atol(sample) > 1 ? std::atol(sample) : 1;
    const long before = *passed;
    long n = 1;
    for (;; n += step) {
        wrong += refuseOne(n, sources, all, passed, &hit);
        if (!hit) break;
    }
    // The run past the end counted every allocation start-up makes.
    const long last = counted;
    if (n - step < last) {
        wrong += refuseOne(last, sources, all, passed, &hit);
        if (!hit) {
            std::printf("allocation %ld, the last one, was not refused\n", last);
            wrong++;
        }
    }
    // Start-up allocates far more than this: fewer runs mean the walk ended early.
    if (*passed - before < 10 || (*passed - before) * step < last) {
        std::printf("only %ld of %ld allocations refused\n", *passed - before, last);
        wrong++;
    }
    return wrong;
}

}  // namespace

int main() {
    long passed = 0;
    long wrong = walk(false, &passed) + walk(true, &passed);
    std::printf("%ld passed, %ld failed\n", passed, wrong);
    return wrong ? 1 : 0;
}
