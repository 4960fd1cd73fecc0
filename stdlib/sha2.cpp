#include "sha2.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "cryptcpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// ---------------------------------------------------------------- constants

// FIPS 180-4: fractional parts of the square roots (initial values) and cube
// roots (round constants) of the first primes.
static const uint32_t sha256_initial_hash_value[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};
alignas(16) static const uint32_t K256[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};
static const uint64_t sha512_initial_hash_value[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};
static const uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// ---------------------------------------------------------------- byte order

static inline uint32_t load32be(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
static inline uint64_t load64be(const uint8_t* p) { return (uint64_t)load32be(p) << 32 | load32be(p + 4); }
static inline void store32be(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static inline void store64be(uint8_t* p, uint64_t v) {
    store32be(p, (uint32_t)(v >> 32));
    store32be(p + 4, (uint32_t)v);
}

// ---------------------------------------------------------------- SHA-256 blocks

// The end of a block: the working variables are added into the state.
template <typename Word>
static inline void addWorking(Word* state, Word a, Word b, Word c, Word d, Word e, Word f, Word g, Word h) {
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

#define S256_0(x) (std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22))
#define S256_1(x) (std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25))
#define s256_0(x) (std::rotr(x, 7) ^ std::rotr(x, 18) ^ ((x) >> 3))
#define s256_1(x) (std::rotr(x, 17) ^ std::rotr(x, 19) ^ ((x) >> 10))

// Eight rounds from round i, the word of round t given by word(t); the names of
// the working variables rotate from one round to the next instead of the
// values, and are back in place after eight.
#define ROUNDS8(R, i, word)                                \
    do {                                                   \
        R(a, b, c, d, e, f, g, h, (i) + 0, word((i) + 0)); \
        R(h, a, b, c, d, e, f, g, (i) + 1, word((i) + 1)); \
        R(g, h, a, b, c, d, e, f, (i) + 2, word((i) + 2)); \
        R(f, g, h, a, b, c, d, e, (i) + 3, word((i) + 3)); \
        R(e, f, g, h, a, b, c, d, (i) + 4, word((i) + 4)); \
        R(d, e, f, g, h, a, b, c, (i) + 5, word((i) + 5)); \
        R(c, d, e, f, g, h, a, b, (i) + 6, word((i) + 6)); \
        R(b, c, d, e, f, g, h, a, (i) + 7, word((i) + 7)); \
    } while (0)
// The first sixteen words, straight from the block.
#define WORD(t) W[t]

// Round i with the working variables named in their current roles.
#define R256(a, b, c, d, e, f, g, h, i, w)                       \
    do {                                                         \
        uint32_t t1 = h + S256_1(e) + CH(e, f, g) + K256[i] + (w); \
        d += t1;                                                 \
        h = t1 + S256_0(a) + MAJ(a, b, c);                       \
    } while (0)
#define W256(i) (W[(i) & 15] += s256_1(W[((i) - 2) & 15]) + W[((i) - 7) & 15] + s256_0(W[((i) - 15) & 15]))

static void sha256BlocksPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
    uint32_t W[16];
    for (; blocks > 0; blocks--, data += SHA256_BLOCK_LENGTH) {
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 16; i++) W[i] = load32be(data + 4 * i);
        for (int i = 0; i < 16; i += 8) ROUNDS8(R256, i, WORD);
        for (int i = 16; i < 64; i += 8) ROUNDS8(R256, i, W256);
        addWorking(state, a, b, c, d, e, f, g, h);
    }
    cryptWipe(W, sizeof W);
}

#if defined(__x86_64__)
// SHA-NI keeps the state as two vectors, ABEF and CDGH, and does two rounds
// per instruction; the message schedule of four rounds is one vector.
__attribute__((target("sha,sse4.1,ssse3"))) static void sha256BlocksNi(uint32_t* state, const uint8_t* data,
                                                                        size_t blocks) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; blocks--, data += SHA256_BLOCK_LENGTH) {
        __m128i abefSaved = abef, cdghSaved = cdgh;
        __m128i w[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; g++) {
            __m128i m;
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), swap);
            } else {
                m = _mm_sha256msg1_epu32(w[g & 3], w[(g - 3) & 3]);
                m = _mm_add_epi32(m, _mm_alignr_epi8(w[(g - 1) & 3], w[(g - 2) & 3], 4));
                m = _mm_sha256msg2_epu32(m, w[(g - 1) & 3]);
            }
            w[g & 3] = m;
            __m128i k = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0E));
        }
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

static void sha256Blocks(uint32_t* state, const uint8_t* data, size_t blocks) {
#if defined(__x86_64__)
    if (cryptShaInstructions()) return sha256BlocksNi(state, data, blocks);
#endif
    sha256BlocksPortable(state, data, blocks);
}

// ---------------------------------------------------------------- SHA-512 blocks

#define S512_0(x) (std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39))
#define S512_1(x) (std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41))
#define s512_0(x) (std::rotr(x, 1) ^ std::rotr(x, 8) ^ ((x) >> 7))
#define s512_1(x) (std::rotr(x, 19) ^ std::rotr(x, 61) ^ ((x) >> 6))

// Round with kw = the round constant plus the message word. Maj(a, b, c) is
// taken as ((a ^ b) & (b ^ c)) ^ b, whose b ^ c is the previous round's a ^ b.
#define R512KW(a, b, c, d, e, f, g, h, kw)                      \
    do {                                                        \
        uint64_t t1 = h + S512_1(e) + ((e & f) + (~e & g)) + (kw); \
        uint64_t ab = a ^ b;                                    \
        d += t1;                                                \
        h = t1 + S512_0(a) + ((ab & bc) ^ b);                   \
        bc = ab;                                                \
    } while (0)
#define R512(a, b, c, d, e, f, g, h, i, w) R512KW(a, b, c, d, e, f, g, h, K512[i] + (w))
#define W512(i) (W[(i) & 15] += s512_1(W[((i) - 2) & 15]) + W[((i) - 7) & 15] + s512_0(W[((i) - 15) & 15]))

// The ring of message words stays in the caller's frame, so it can be wiped.
static inline __attribute__((always_inline)) void sha512Body(uint64_t* state, const uint8_t* data, size_t blocks,
                                                            uint64_t* W) {
    for (; blocks > 0; blocks--, data += SHA512_BLOCK_LENGTH) {
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        uint64_t bc = b ^ c;
        for (int i = 0; i < 16; i++) W[i] = load64be(data + 8 * i);
        for (int i = 0; i < 16; i += 8) ROUNDS8(R512, i, WORD);
        for (int i = 16; i < 80; i += 8) ROUNDS8(R512, i, W512);
        addWorking(state, a, b, c, d, e, f, g, h);
    }
}

static void sha512BlocksPortable(uint64_t* state, const uint8_t* data, size_t blocks) {
    uint64_t W[16];
    sha512Body(state, data, blocks, W);
    cryptWipe(W, sizeof W);
}

#if defined(__x86_64__)
#define SHA512_TARGET __attribute__((target("avx2,bmi,bmi2")))

// 64-bit rotates do not exist before AVX-512: two shifts and an or.
SHA512_TARGET static inline __m256i ror64x4(__m256i x, int n) {
    return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}
SHA512_TARGET static inline __m256i s512_0x4(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(ror64x4(x, 1), ror64x4(x, 8)), _mm256_srli_epi64(x, 7));
}
SHA512_TARGET static inline __m256i s512_1x4(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(ror64x4(x, 19), ror64x4(x, 61)), _mm256_srli_epi64(x, 6));
}

// The message schedules of two blocks at once, in the two halves of AVX2
// vectors (each half holds two consecutive words of one block), into the
// words with their round constants added: kw[0] for the first block, kw[1]
// for the second. x holds words t-16 .. t-1 of both blocks.
SHA512_TARGET static inline __attribute__((always_inline)) void sha512Load(__m256i* x, const uint8_t* data,
                                                                          uint64_t (*kw)[80]) {
    const __m256i swap = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7,
                                         8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    for (int j = 0; j < 8; j++) {
        __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(data + SHA512_BLOCK_LENGTH + 16 * j),
                                        reinterpret_cast<const __m128i*>(data + 16 * j));
        x[j] = _mm256_shuffle_epi8(v, swap);
        __m256i k = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(K512 + 2 * j)));
        _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(kw[1] + 2 * j), reinterpret_cast<__m128i*>(kw[0] + 2 * j),
                             _mm256_add_epi64(x[j], k));
    }
}
// Step k (0 to 31) of the schedule: words 16 + 2k and 17 + 2k.
SHA512_TARGET static inline __attribute__((always_inline)) void sha512Step(__m256i* x, uint64_t (*kw)[80], int k) {
    int t = 16 + 2 * k, j = k % 8;
    __m256i w15 = _mm256_alignr_epi8(x[(j + 1) % 8], x[j], 8);
    __m256i w7 = _mm256_alignr_epi8(x[(j + 5) % 8], x[(j + 4) % 8], 8);
    x[j] = _mm256_add_epi64(_mm256_add_epi64(x[j], s512_0x4(w15)), _mm256_add_epi64(w7, s512_1x4(x[(j + 7) % 8])));
    __m256i c = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(K512 + t)));
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(kw[1] + t), reinterpret_cast<__m128i*>(kw[0] + t),
                         _mm256_add_epi64(x[j], c));
}

// 80 rounds over words that already hold the round constants. With Schedule,
// steps first .. first + 15 of the next pair's schedule go between them: the
// rounds wait on their own chain of results, and the vector work fills the
// gaps.
template <bool Schedule>
SHA512_TARGET static inline __attribute__((always_inline)) void sha512Rounds(uint64_t* state, const uint64_t* kw,
                                                                            __m256i* x, uint64_t (*next)[80],
                                                                            int first) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint64_t bc = b ^ c;
#pragma GCC unroll 10
    for (int i = 0; i < 80; i += 8) {
        R512KW(a, b, c, d, e, f, g, h, kw[i + 0]);
        R512KW(h, a, b, c, d, e, f, g, kw[i + 1]);
        R512KW(g, h, a, b, c, d, e, f, kw[i + 2]);
        R512KW(f, g, h, a, b, c, d, e, kw[i + 3]);
        if (Schedule && i < 64) sha512Step(x, next, first + i / 4);
        R512KW(e, f, g, h, a, b, c, d, kw[i + 4]);
        R512KW(d, e, f, g, h, a, b, c, kw[i + 5]);
        R512KW(c, d, e, f, g, h, a, b, kw[i + 6]);
        R512KW(b, c, d, e, f, g, h, a, kw[i + 7]);
        if (Schedule && i < 64) sha512Step(x, next, first + i / 4 + 1);
    }
    addWorking(state, a, b, c, d, e, f, g, h);
}

// The same rounds where BMI1 and BMI2 give rotates and and-not that leave
// their operands in place; blocks go two at a time, the schedule of the next
// pair computed between the rounds of the current one. A last odd block goes
// through the scalar code.
SHA512_TARGET static void sha512BlocksBmi(uint64_t* state, const uint8_t* data, size_t blocks) {
    size_t pairs = blocks / 2;
    if (pairs) {
        alignas(32) uint64_t kw[2][2][80];   // this pair's words and the next one's
        __m256i x[8];
        sha512Load(x, data, kw[0]);
#pragma GCC unroll 32
        for (int k = 0; k < 32; k++) sha512Step(x, kw[0], k);
        for (size_t p = 0; p < pairs; p++, data += 2 * SHA512_BLOCK_LENGTH) {
            uint64_t(*current)[80] = kw[p & 1];
            uint64_t(*next)[80] = kw[(p + 1) & 1];
            if (p + 1 < pairs) {
                sha512Load(x, data + 2 * SHA512_BLOCK_LENGTH, next);
                sha512Rounds<true>(state, current[0], x, next, 0);
                sha512Rounds<true>(state, current[1], x, next, 16);
            } else {
                sha512Rounds<false>(state, current[0], x, next, 0);
                sha512Rounds<false>(state, current[1], x, next, 0);
            }
        }
        cryptWipe(kw, sizeof kw);
    }
    if (blocks % 2) {
        uint64_t W[16];
        sha512Body(state, data, 1, W);
        cryptWipe(W, sizeof W);
    }
}
#endif

static void sha512Blocks(uint64_t* state, const uint8_t* data, size_t blocks) {
#if defined(__x86_64__)
    if (cryptSha512Instructions()) return sha512BlocksBmi(state, data, blocks);
#endif
    sha512BlocksPortable(state, data, blocks);
}


// ---------------------------------------------------------------- buffering

// Feeds len bytes to a context that holds used bytes of a block: the partial
// block is completed first, whole blocks go straight from the data, the rest
// waits in the buffer. count adds bytes to the message length.
template <size_t BLOCK, typename Context, typename Word>
static void shaUpdate(Context* ctx, size_t used, const uint8_t* p, size_t len,
                      void (*blocks)(Word*, const uint8_t*, size_t), void (*count)(Context*, uint64_t)) {
    if (used > 0) {
        size_t free = BLOCK - used;
        if (len < free) {
            std::memcpy(ctx->buffer + used, p, len);
            count(ctx, len);
            return;
        }
        std::memcpy(ctx->buffer + used, p, free);
        count(ctx, free);
        blocks(ctx->state, ctx->buffer, 1);
        p += free;
        len -= free;
    }
    size_t whole = len / BLOCK;
    if (whole) {
        blocks(ctx->state, p, whole);
        count(ctx, (uint64_t)whole * BLOCK);
        p += whole * BLOCK;
        len -= whole * BLOCK;
    }
    if (len) {
        std::memcpy(ctx->buffer, p, len);
        count(ctx, len);
    }
}

// Appends the 0x80 byte and zeros up to the last lengthBytes of the block
// (running one more block when they do not fit); the caller stores the
// length there and runs the last block.
template <size_t BLOCK, size_t LENGTH_BYTES, typename Word>
static void shaPad(Word* state, uint8_t* b, size_t used, void (*blocks)(Word*, const uint8_t*, size_t)) {
    constexpr size_t end = BLOCK - LENGTH_BYTES;
    b[used++] = 0x80;
    if (used > end) {
        std::memset(b + used, 0, BLOCK - used);
        blocks(state, b, 1);
        used = 0;
    }
    std::memset(b + used, 0, end - used);
}

// ---------------------------------------------------------------- SHA-256

static void sha256Count(Sha256Context* ctx, uint64_t bytes) { ctx->bitcount += bytes << 3; }

void SHA256_Init(Sha256Context* ctx) {
    if (!ctx) return;
    std::memcpy(ctx->state, sha256_initial_hash_value, sizeof ctx->state);
    ctx->bitcount = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void SHA256_Transform(Sha256Context* ctx, const uint8_t* block) { sha256Blocks(ctx->state, block, 1); }

void SHA256_Update(Sha256Context* ctx, const void* data, size_t len) {
    if (!ctx || len == 0) return;
    size_t used = (size_t)((ctx->bitcount >> 3) % SHA256_BLOCK_LENGTH);
    shaUpdate<SHA256_BLOCK_LENGTH>(ctx, used, static_cast<const uint8_t*>(data), len, sha256Blocks, sha256Count);
}

void SHA256_Final(uint8_t* digest, Sha256Context* ctx) {
    if (!ctx) return;
    if (digest) {
        size_t used = (size_t)((ctx->bitcount >> 3) % SHA256_BLOCK_LENGTH);
        uint8_t* b = ctx->buffer;
        shaPad<SHA256_BLOCK_LENGTH, 8>(ctx->state, b, used, sha256Blocks);
        store64be(b + 56, ctx->bitcount);
        sha256Blocks(ctx->state, b, 1);
        for (int i = 0; i < 8; i++) store32be(digest + 4 * i, ctx->state[i]);
    }
    cryptWipe(ctx, sizeof *ctx);
}

void SHA256_Data(const void* data, int32_t len, uint8_t* digest) {
    Sha256Context ctx;
    SHA256_Init(&ctx);
    if (len > 0) SHA256_Update(&ctx, data, (size_t)len);
    SHA256_Final(digest, &ctx);
}

// ---------------------------------------------------------------- SHA-512

// Adds n bits to the 128-bit count, carrying into the high word.
static void sha512Count(Sha512Context* ctx, uint64_t bytes) {
    uint64_t low = ctx->bitcount[0] + (bytes << 3);
    ctx->bitcount[1] += (bytes >> 61) + (low < ctx->bitcount[0] ? 1 : 0);
    ctx->bitcount[0] = low;
}

void SHA512_Init(Sha512Context* ctx) {
    if (!ctx) return;
    std::memcpy(ctx->state, sha512_initial_hash_value, sizeof ctx->state);
    ctx->bitcount[0] = ctx->bitcount[1] = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void SHA512_Transform(Sha512Context* ctx, const uint8_t* block) { sha512Blocks(ctx->state, block, 1); }

void SHA512_Update(Sha512Context* ctx, const void* data, size_t len) {
    if (!ctx || len == 0) return;
    size_t used = (size_t)((ctx->bitcount[0] >> 3) % SHA512_BLOCK_LENGTH);
    shaUpdate<SHA512_BLOCK_LENGTH>(ctx, used, static_cast<const uint8_t*>(data), len, sha512Blocks, sha512Count);
}

void SHA512_Last(Sha512Context* ctx) {
    size_t used = (size_t)((ctx->bitcount[0] >> 3) % SHA512_BLOCK_LENGTH);
    uint8_t* b = ctx->buffer;
    shaPad<SHA512_BLOCK_LENGTH, 16>(ctx->state, b, used, sha512Blocks);
    store64be(b + 112, ctx->bitcount[1]);
    store64be(b + 120, ctx->bitcount[0]);
    sha512Blocks(ctx->state, b, 1);
}

void SHA512_Final(uint8_t* digest, Sha512Context* ctx) {
    if (!ctx) return;
    if (digest) {
        SHA512_Last(ctx);
        for (int i = 0; i < 8; i++) store64be(digest + 8 * i, ctx->state[i]);
    }
    cryptWipe(ctx, sizeof *ctx);
}

void SHA512_Data(const void* data, int32_t len, uint8_t* digest) {
    Sha512Context ctx;
    SHA512_Init(&ctx);
    if (len > 0) SHA512_Update(&ctx, data, (size_t)len);
    if (digest) SHA512_Final(digest, &ctx);
    cryptWipe(&ctx, sizeof ctx);
}

// ---------------------------------------------------------------- heap contexts

Sha256Context* sha256create() {
    Sha256Context* ctx = static_cast<Sha256Context*>(std::malloc(sizeof(Sha256Context)));
    SHA256_Init(ctx);
    return ctx;
}
void sha256process(Sha256Context* ctx, const void* data, int32_t len) {
    if (len > 0) SHA256_Update(ctx, data, (size_t)len);
}
void sha256result(Sha256Context* ctx, uint8_t* digest) { SHA256_Final(digest, ctx); }
void sha256release(Sha256Context* ctx) {
    if (!ctx) return;
    cryptWipe(ctx, sizeof *ctx);
    std::free(ctx);
}

Sha512Context* sha512create() {
    Sha512Context* ctx = static_cast<Sha512Context*>(std::malloc(sizeof(Sha512Context)));
    SHA512_Init(ctx);
    return ctx;
}
void sha512process(Sha512Context* ctx, const void* data, int32_t len) {
    if (len > 0) SHA512_Update(ctx, data, (size_t)len);
}
void sha512result(Sha512Context* ctx, uint8_t* digest) { SHA512_Final(digest, ctx); }
void sha512release(Sha512Context* ctx) {
    if (!ctx) return;
    cryptWipe(ctx, sizeof *ctx);
    std::free(ctx);
}
