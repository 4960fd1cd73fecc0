#include "bignum_ifma.h"

#include "cryptcpu.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

constexpr uint64_t MASK52 = ((uint64_t)1 << 52) - 1;

// Column by column as in the scalar code would chain every step on the one
// before; here a step is: the products of a with b[i] and of m with y, low
// halves into R, high halves (one limb up) into H, then R moves down one
// limb, its lowest (now a multiple of 2^52) giving only its carry. The one
// dependence from step to step is y, made from R's lowest limb.
template <int NV>
__attribute__((target("avx512f,avx512vl,avx512ifma"))) void amm(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                                                 const uint64_t* m, uint64_t m0inv) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i k0 = _mm256_set1_epi64x((long long)m0inv);
    __m256i R[NV], A[NV], M[NV];
    #pragma GCC unroll 16
    for (int v = 0; v < NV; v++) {
        R[v] = zero;
        A[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * v));
        M[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 4 * v));
    }
    // y = (R[0] + a[0] b[i]) m0inv modulo 2^52 = R[0] m0inv + b[i] (a[0] m0inv):
    // the second term does not wait for the step before. Only the low 52 bits
    // of y are right, and only they are read.
    const __m256i a0k0 = _mm256_set1_epi64x((long long)((a[0] * m0inv) & MASK52));
    for (int i = 0; i < 4 * NV; i++) {
        const __m256i bi = _mm256_set1_epi64x((long long)b[i]);
        __m256i y = _mm256_madd52lo_epu64(zero, bi, a0k0);
        y = _mm256_broadcastq_epi64(_mm256_castsi256_si128(_mm256_madd52lo_epu64(y, R[0], k0)));
        __m256i H[NV];
#pragma GCC unroll 16
        for (int v = 0; v < NV; v++) {
            R[v] = _mm256_madd52lo_epu64(R[v], A[v], bi);
            H[v] = _mm256_madd52hi_epu64(zero, A[v], bi);
        }
#pragma GCC unroll 16
        for (int v = 0; v < NV; v++) {
            R[v] = _mm256_madd52lo_epu64(R[v], M[v], y);
            H[v] = _mm256_madd52hi_epu64(H[v], M[v], y);
        }
        const __m256i carry = _mm256_maskz_srli_epi64(1, R[0], 52);
        #pragma GCC unroll 16
        for (int v = 0; v < NV - 1; v++) R[v] = _mm256_alignr_epi64(R[v + 1], R[v], 1);
        R[NV - 1] = _mm256_alignr_epi64(zero, R[NV - 1], 1);
        #pragma GCC unroll 16
        for (int v = 0; v < NV; v++) R[v] = _mm256_add_epi64(R[v], H[v]);
        R[0] = _mm256_add_epi64(R[0], carry);
    }
    // Every limb is below 2^60 (each step adds under 2^54 to it): carry them
    // into 52-bit limbs.
    alignas(32) uint64_t t[4 * NV];
    #pragma GCC unroll 16
    for (int v = 0; v < NV; v++) _mm256_store_si256(reinterpret_cast<__m256i*>(t + 4 * v), R[v]);
    uint64_t c = 0;
    for (int j = 0; j < 4 * NV; j++) {
        uint64_t x = t[j] + c;
        r[j] = x & MASK52;
        c = x >> 52;
    }
}

constexpr Amm52 table[] = {amm<1>, amm<2>, amm<3>, amm<4>, amm<5>, amm<6>, amm<7>, amm<8>, amm<9>, amm<10>};
static_assert(sizeof table / sizeof table[0] * 4 == BIGNUM_AMM52_MAX_LIMBS);

}   // namespace

Amm52 bignumAmm52(int64_t k) {
    if (!cryptBignumInstructions() || k < 4 || k > BIGNUM_AMM52_MAX_LIMBS || k % 4) return nullptr;
    return table[k / 4 - 1];
}

#else

Amm52 bignumAmm52(int64_t) { return nullptr; }

#endif
