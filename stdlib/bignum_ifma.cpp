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
// dependence from step to step is y, made from R's lowest limb; it takes a
// few multiply-adds in a row, during which the other lane's step runs.
template <int NV, int L>
__attribute__((target("avx512f,avx512vl,avx512ifma"))) void amm(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                                                 const uint64_t* m, const uint64_t* m0inv) {
    constexpr int K = 4 * NV;
    const __m256i zero = _mm256_setzero_si256();
    __m256i R[L][NV], A[L][NV], M[L][NV], k0[L], a0k0[L];
#pragma GCC unroll 2
    for (int l = 0; l < L; l++) {
#pragma GCC unroll 16
        for (int v = 0; v < NV; v++) {
            R[l][v] = zero;
            A[l][v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + l * K + 4 * v));
            M[l][v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + l * K + 4 * v));
        }
        k0[l] = _mm256_set1_epi64x((long long)m0inv[l]);
        // y = (R[0] + a[0] b[i]) m0inv modulo 2^52 = R[0] m0inv + b[i] (a[0] m0inv):
        // the second term does not wait for the step before. Only the low 52
        // bits of y are right, and only they are read.
        a0k0[l] = _mm256_set1_epi64x((long long)((a[l * K] * m0inv[l]) & MASK52));
    }
    for (int i = 0; i < K; i++) {
#pragma GCC unroll 2
        for (int l = 0; l < L; l++) {
            const __m256i bi = _mm256_set1_epi64x((long long)b[l * K + i]);
            __m256i y = _mm256_madd52lo_epu64(zero, bi, a0k0[l]);
            y = _mm256_broadcastq_epi64(_mm256_castsi256_si128(_mm256_madd52lo_epu64(y, R[l][0], k0[l])));
            __m256i H[NV];
#pragma GCC unroll 16
            for (int v = 0; v < NV; v++) {
                R[l][v] = _mm256_madd52lo_epu64(R[l][v], A[l][v], bi);
                H[v] = _mm256_madd52hi_epu64(zero, A[l][v], bi);
            }
#pragma GCC unroll 16
            for (int v = 0; v < NV; v++) {
                R[l][v] = _mm256_madd52lo_epu64(R[l][v], M[l][v], y);
                H[v] = _mm256_madd52hi_epu64(H[v], M[l][v], y);
            }
            const __m256i carry = _mm256_maskz_srli_epi64(1, R[l][0], 52);
#pragma GCC unroll 16
            for (int v = 0; v < NV - 1; v++) R[l][v] = _mm256_alignr_epi64(R[l][v + 1], R[l][v], 1);
            R[l][NV - 1] = _mm256_alignr_epi64(zero, R[l][NV - 1], 1);
#pragma GCC unroll 16
            for (int v = 0; v < NV; v++) R[l][v] = _mm256_add_epi64(R[l][v], H[v]);
            R[l][0] = _mm256_add_epi64(R[l][0], carry);
        }
    }
    // Every limb is below 2^60 (each step adds under 2^54 to it): carry them
    // into 52-bit limbs.
    alignas(32) uint64_t t[K];
    for (int l = 0; l < L; l++) {
#pragma GCC unroll 16
        for (int v = 0; v < NV; v++) _mm256_store_si256(reinterpret_cast<__m256i*>(t + 4 * v), R[l][v]);
        uint64_t c = 0;
        for (int j = 0; j < K; j++) {
            uint64_t x = t[j] + c;
            r[l * K + j] = x & MASK52;
            c = x >> 52;
        }
    }
}

constexpr Amm52 oneLane[] = {amm<1, 1>, amm<2, 1>, amm<3, 1>, amm<4, 1>, amm<5, 1>,
                             amm<6, 1>, amm<7, 1>, amm<8, 1>, amm<9, 1>, amm<10, 1>};
constexpr Amm52 twoLanes[] = {amm<1, 2>, amm<2, 2>, amm<3, 2>, amm<4, 2>, amm<5, 2>,
                              amm<6, 2>, amm<7, 2>, amm<8, 2>, amm<9, 2>, amm<10, 2>};
static_assert(sizeof oneLane / sizeof oneLane[0] * 4 == BIGNUM_AMM52_MAX_LIMBS);

}   // namespace

Amm52 bignumAmm52(int64_t k, int lanes) {
    if (!cryptBignumInstructions() || k < 4 || k > BIGNUM_AMM52_MAX_LIMBS || k % 4 || lanes < 1 || lanes > 2)
        return nullptr;
    const Amm52* byRegisters = lanes == 1 ? oneLane : twoLanes;
    return byRegisters[k / 4 - 1];
}

#else

Amm52 bignumAmm52(int64_t, int) { return nullptr; }

#endif
