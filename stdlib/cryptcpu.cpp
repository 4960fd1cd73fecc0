/*
 * Probes the processor once, during static initialisation, for the SHA, AES, SHA-512 and IFMA
 * instruction paths, counting a path only when the system also saves the registers it needs. The
 * result is kept in one constant record, and a switch for each path is derived from it and from
 * the environment. The accessors read those switches, and cryptUseInstructions resets them.
 */
#include "cryptcpu.h"

#include <cstdlib>
#include <cstring>
#include <string.h>

#include "util.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

void cryptWipe(void* p, size_t n) {
    // A null pointer or a zero length does nothing.
    if (p && n) explicit_bzero(p, n);
}

namespace {

struct CpuCrypto {
    bool hasSha = false;
    bool hasAes = false;
    bool hasSha512 = false;
    bool hasIfma = false;
};

#if defined(__x86_64__)
// Called only after leaf 1 reported OSXSAVE, because xgetbv faults without it; the short-circuit
// && in probe keeps that order.
unsigned xcr0() {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}
#endif

CpuCrypto probe() {
    CpuCrypto c;
#if defined(__x86_64__)
    unsigned a, b, cx, d;
    if (!__get_cpuid(1, &a, &b, &cx, &d)) return c;
    // Leaf 1's ECX is saved because the leaf 7 query overwrites cx, and its OSXSAVE bit is still
    // needed.
    unsigned cx1 = cx;
    bool ssse3 = cx & (1u << 9), sse41 = cx & (1u << 19), aes = cx & (1u << 25);
    c.hasAes = aes && sse41;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, cx, d);
        c.hasSha = (b & (1u << 29)) && ssse3 && sse41;
        // AVX2 also needs the system to save the vector registers (OSXSAVE,
        // then XCR0's SSE and AVX bits).
        bool avx2 = (b & (1u << 5)) && (cx1 & (1u << 27)) && (xcr0() & 6) == 6;
        c.hasSha512 = (b & (1u << 3)) && (b & (1u << 8)) && avx2;
        // AVX-512 F, IFMA and VL, with the system saving the mask and upper
        // vector registers too (XCR0 bits 5 to 7).
        c.hasIfma = (b & (1u << 16)) && (b & (1u << 21)) && (b & (1u << 31)) && (cx1 & (1u << 27)) &&
                    (xcr0() & 0xE6) == 0xE6;
    }
#endif
    return c;
}

bool forcedPortable() { return envSwitch("ZLK_CRYPTO_PORTABLE") != 0; }

// The switches are defined after cpu, so in-file initialisation order gives them the probed
// values.
const CpuCrypto cpu = probe();
bool useSha = cpu.hasSha && !forcedPortable();
bool useAes = cpu.hasAes && !forcedPortable();
bool useSha512 = cpu.hasSha512 && !forcedPortable();
bool useIfma = cpu.hasIfma && !forcedPortable();

}  // namespace

bool cryptShaInstructions() { return useSha; }
bool cryptAesInstructions() { return useAes; }
bool cryptSha512Instructions() { return useSha512; }
bool cryptBignumInstructions() { return useIfma; }
bool cryptHasInstructions() { return cpu.hasSha || cpu.hasAes || cpu.hasSha512 || cpu.hasIfma; }

bool cryptUseInstructions(bool on) {
    // A path is on only where the probe found it, so true cannot enable a missing instruction set.
    useSha = on && cpu.hasSha;
    useAes = on && cpu.hasAes;
    useSha512 = on && cpu.hasSha512;
    useIfma = on && cpu.hasIfma;
    return useSha || useAes || useSha512 || useIfma;
}
