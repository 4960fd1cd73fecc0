/*
 * Implements AES-128 on 16-byte blocks, with ECB and CBC modes and whole-message entry points on
 * top. The tables are built at compile time from GF(2^8) arithmetic. AesSetKey expands the key
 * into eleven round keys and, when asked, derives the decryption schedule in the form the
 * equivalent inverse cipher needs. Every block routine either runs the portable table code or, on
 * x86-64 when cryptAesInstructions reports support, the AES-NI routines, with both reading the
 * same round-key words. CBC keeps its chaining block in the context between calls, and key
 * material is wiped when it is dropped.
 */
#include "aes.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "cryptcpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// column puts row 0 in the low byte and load32 copies bytes in memory order; only on little-endian
// do the two agree, which the table code and the AES-NI key loads both rely on.
static_assert(std::endian::native == std::endian::little, "the word layout reads columns little-endian");

// ---------------------------------------------------------------- tables

// The published FIPS-197 values, computed at compile time from the field
// arithmetic rather than typed in: the S-box is the multiplicative inverse in
// GF(2^8) followed by the affine map.
namespace {

// Shift-and-add multiplication in GF(2^8): each doubling of a folds the x^8 term back with 0x1B.
// Example: doubling 0x80 gives 0x00 ^ 0x1B = 0x1B.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b) {
        if (b & 1) p ^= a;
        a = (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return p;
}

// Square-and-multiply over the bits of 254; since x^255 = 1 for non-zero x, x^254 is the inverse,
// and 0 stays 0 because r is multiplied by it.
constexpr uint8_t ginverse(uint8_t x) {
    // x^254 = x^-1 (and 0 for 0)
    uint8_t r = 1, base = x;
    for (int e = 254; e; e >>= 1) {
        if (e & 1) r = gmul(r, base);
        base = gmul(base, base);
    }
    return r;
}

// Byte b0 becomes the low byte, matching the little-endian word layout of the blocks.
constexpr uint32_t column(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t)b0 | (uint32_t)b1 << 8 | (uint32_t)b2 << 16 | (uint32_t)b3 << 24;
}

// The Test tables combine S-box and MixColumns for each of the four rows, the Rev tables do the
// same with the inverse S-box and InvMixColumns, RevRaw tables apply InvMixColumns alone (for the
// decryption keys), FSB and RSb hold the S-boxes shifted into each row for the last round, and
// RCON holds round constants from index 1.
struct AesTables {
    uint32_t TestTable1[256], TestTable2[256], TestTable3[256], TestTable4[256];
    uint32_t RevTable1[256], RevTable2[256], RevTable3[256], RevTable4[256];
    uint32_t FSB[256], FSB_8[256], FSB_16[256], FSB_24[256];
    uint32_t RSb[256], RSb_8[256], RSb_16[256], RSb_24[256];
    uint32_t RevRawTable1[256], RevRawTable2[256], RevRawTable3[256], RevRawTable4[256];
    uint32_t RCON[11];
};

constexpr AesTables makeTables() {
    AesTables t{};
    uint8_t sbox[256] = {}, inverse[256] = {};
    for (int x = 0; x < 256; x++) {
        uint8_t i = ginverse((uint8_t)x);
        // The affine map of the inverse; for x = 0 the inverse is 0 and the result is 0x63.
        uint8_t s = (uint8_t)(i ^ std::rotl(i, 1) ^ std::rotl(i, 2) ^ std::rotl(i, 3) ^ std::rotl(i, 4) ^ 0x63);
        sbox[x] = s;
        inverse[s] = (uint8_t)x;
    }
    for (int x = 0; x < 256; x++) {
        uint8_t s = sbox[x], r = inverse[x];
        // e is the MixColumns column (2s, s, s, 3s) of a byte in row 0, raw and d the
        // InvMixColumns column (14, 9, 13, 11) times the plain and the inverse-substituted byte;
        // rotating by 8, 16 and 24 gives the same for rows 1 to 3.
        uint32_t e = column(gmul(s, 2), s, s, gmul(s, 3));
        uint32_t raw = column(gmul((uint8_t)x, 14), gmul((uint8_t)x, 9), gmul((uint8_t)x, 13), gmul((uint8_t)x, 11));
        uint32_t d = column(gmul(r, 14), gmul(r, 9), gmul(r, 13), gmul(r, 11));
        t.TestTable1[x] = e;
        t.TestTable2[x] = std::rotl(e, 8);
        t.TestTable3[x] = std::rotl(e, 16);
        t.TestTable4[x] = std::rotl(e, 24);
        t.RevTable1[x] = d;
        t.RevTable2[x] = std::rotl(d, 8);
        t.RevTable3[x] = std::rotl(d, 16);
        t.RevTable4[x] = std::rotl(d, 24);
        t.RevRawTable1[x] = raw;
        t.RevRawTable2[x] = std::rotl(raw, 8);
        t.RevRawTable3[x] = std::rotl(raw, 16);
        t.RevRawTable4[x] = std::rotl(raw, 24);
        t.FSB[x] = s;
        t.FSB_8[x] = (uint32_t)s << 8;
        t.FSB_16[x] = (uint32_t)s << 16;
        t.FSB_24[x] = (uint32_t)s << 24;
        t.RSb[x] = r;
        t.RSb_8[x] = (uint32_t)r << 8;
        t.RSb_16[x] = (uint32_t)r << 16;
        t.RSb_24[x] = (uint32_t)r << 24;
    }
    // Successive doublings give 1, 2, 4, ..., 0x80, then 0x1B and 0x36 for the ninth and tenth
    // constants.
    uint8_t rc = 1;
    for (int i = 1; i < 11; i++) {
        t.RCON[i] = rc;
        rc = gmul(rc, 2);
    }
    return t;
}

// Built once by the compiler, so no start-up step or call order is needed before the first block.
constexpr AesTables T = makeTables();

// memcpy reads unaligned bytes without breaking strict-aliasing rules.
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline uint32_t B0(uint32_t x) { return x & 0xFF; }
inline uint32_t B1(uint32_t x) { return (x >> 8) & 0xFF; }
inline uint32_t B2(uint32_t x) { return (x >> 16) & 0xFF; }
inline uint32_t B3(uint32_t x) { return x >> 24; }

}  // namespace

// ---------------------------------------------------------------- key schedule

static uint32_t SubWord(uint32_t w) { return T.FSB[B0(w)] ^ T.FSB_8[B1(w)] ^ T.FSB_16[B2(w)] ^ T.FSB_24[B3(w)]; }

// Builds the 44 words of the eleven round keys. On the little-endian word, rotr by 8 moves byte 1
// to byte 0, which is RotWord, and RCON lands in the first byte; the first use is at i = 4 with
// RCON[1] = 1.
static void KeyExpansion(uint32_t* w, const uint8_t* key) {
    for (int i = 0; i < 4; i++) w[i] = load32(key + 4 * i);
    for (int i = 4; i < 44; i++) {
        uint32_t temp = w[i - 1];
        if (i % 4 == 0) temp = SubWord(std::rotr(temp, 8)) ^ T.RCON[i / 4];
        w[i] = w[i - 4] ^ temp;
    }
}

static uint32_t InvMixColumnsDecKey(uint32_t w) {
    return T.RevRawTable1[B0(w)] ^ T.RevRawTable2[B1(w)] ^ T.RevRawTable3[B2(w)] ^ T.RevRawTable4[B3(w)];
}

// The decryption schedule is the encryption one in reverse round order, with InvMixColumns applied
// to all but the first and last keys, so decryption runs with the same round structure as
// encryption; modes above 2 skip it and leave dk unset.
void AesSetKey(AesContext* ctx, int mode, const uint8_t* key, const uint8_t* iv) {
    KeyExpansion(ctx->ek, key);
    ctx->feedbackSize = AES_BLOCK;
    AesSetInitVector(ctx, iv);
    if (mode > 2) return;
    for (int r = 0; r <= 10; r++) {
        const uint32_t* e = ctx->ek + 4 * (10 - r);
        uint32_t* d = ctx->dk + 4 * r;
        for (int j = 0; j < 4; j++) d[j] = (r == 0 || r == 10) ? e[j] : InvMixColumnsDecKey(e[j]);
    }
}

// A NULL iv means an all-zero chaining block.
void AesSetInitVector(AesContext* ctx, const uint8_t* iv) {
    if (iv) std::memcpy(ctx->chain, iv, AES_BLOCK);
    else std::memset(ctx->chain, 0, AES_BLOCK);
}

// ---------------------------------------------------------------- portable blocks

static void encryptBlock(const uint32_t* rk, uint8_t* out, const uint8_t* in) {
    // Round 0 only adds the key; each of the nine middle rounds takes one byte from each column
    // along a diagonal (ShiftRows) and combines SubBytes, MixColumns and the round key through the
    // four tables.
    uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
    uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
#pragma GCC unroll 9
    for (int r = 1; r < 10; r++) {
        const uint32_t* k = rk + 4 * r;
        uint32_t t0 = T.TestTable1[B0(s0)] ^ T.TestTable2[B1(s1)] ^ T.TestTable3[B2(s2)] ^ T.TestTable4[B3(s3)] ^ k[0];
        uint32_t t1 = T.TestTable1[B0(s1)] ^ T.TestTable2[B1(s2)] ^ T.TestTable3[B2(s3)] ^ T.TestTable4[B3(s0)] ^ k[1];
        uint32_t t2 = T.TestTable1[B0(s2)] ^ T.TestTable2[B1(s3)] ^ T.TestTable3[B2(s0)] ^ T.TestTable4[B3(s1)] ^ k[2];
        uint32_t t3 = T.TestTable1[B0(s3)] ^ T.TestTable2[B1(s0)] ^ T.TestTable3[B2(s1)] ^ T.TestTable4[B3(s2)] ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    // The last round has no MixColumns, so only the shifted S-box values are used, with round key
    // 10.
    const uint32_t* k = rk + 40;
    store32(out, T.FSB[B0(s0)] ^ T.FSB_8[B1(s1)] ^ T.FSB_16[B2(s2)] ^ T.FSB_24[B3(s3)] ^ k[0]);
    store32(out + 4, T.FSB[B0(s1)] ^ T.FSB_8[B1(s2)] ^ T.FSB_16[B2(s3)] ^ T.FSB_24[B3(s0)] ^ k[1]);
    store32(out + 8, T.FSB[B0(s2)] ^ T.FSB_8[B1(s3)] ^ T.FSB_16[B2(s0)] ^ T.FSB_24[B3(s1)] ^ k[2]);
    store32(out + 12, T.FSB[B0(s3)] ^ T.FSB_8[B1(s0)] ^ T.FSB_16[B2(s1)] ^ T.FSB_24[B3(s2)] ^ k[3]);
}

static void decryptBlock(const uint32_t* rk, uint8_t* out, const uint8_t* in) {
    // Uses dk; inverse ShiftRows takes the diagonal the other way, so column 0 reads rows 1 to 3
    // from s3, s2 and s1.
    uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
    uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
#pragma GCC unroll 9
    for (int r = 1; r < 10; r++) {
        const uint32_t* k = rk + 4 * r;
        uint32_t t0 = T.RevTable1[B0(s0)] ^ T.RevTable2[B1(s3)] ^ T.RevTable3[B2(s2)] ^ T.RevTable4[B3(s1)] ^ k[0];
        uint32_t t1 = T.RevTable1[B0(s1)] ^ T.RevTable2[B1(s0)] ^ T.RevTable3[B2(s3)] ^ T.RevTable4[B3(s2)] ^ k[1];
        uint32_t t2 = T.RevTable1[B0(s2)] ^ T.RevTable2[B1(s1)] ^ T.RevTable3[B2(s0)] ^ T.RevTable4[B3(s3)] ^ k[2];
        uint32_t t3 = T.RevTable1[B0(s3)] ^ T.RevTable2[B1(s2)] ^ T.RevTable3[B2(s1)] ^ T.RevTable4[B3(s0)] ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    const uint32_t* k = rk + 40;
    store32(out, T.RSb[B0(s0)] ^ T.RSb_8[B1(s3)] ^ T.RSb_16[B2(s2)] ^ T.RSb_24[B3(s1)] ^ k[0]);
    store32(out + 4, T.RSb[B0(s1)] ^ T.RSb_8[B1(s0)] ^ T.RSb_16[B2(s3)] ^ T.RSb_24[B3(s2)] ^ k[1]);
    store32(out + 8, T.RSb[B0(s2)] ^ T.RSb_8[B1(s1)] ^ T.RSb_16[B2(s0)] ^ T.RSb_24[B3(s3)] ^ k[2]);
    store32(out + 12, T.RSb[B0(s3)] ^ T.RSb_8[B1(s2)] ^ T.RSb_16[B2(s1)] ^ T.RSb_24[B3(s0)] ^ k[3]);
}

// out may be a, as cbcEncryptPortable does.
static void xorBlock(uint8_t* out, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < AES_BLOCK; i++) out[i] = a[i] ^ b[i];
}

static void ecbPortable(const uint32_t* rk, bool decrypt, uint8_t* out, const uint8_t* in, size_t blocks) {
    for (size_t i = 0; i < blocks; i++, in += AES_BLOCK, out += AES_BLOCK)
        decrypt ? decryptBlock(rk, out, in) : encryptBlock(rk, out, in);
}

// chain holds the previous ciphertext and is encrypted in place, so after the call it holds the
// last block and a following call continues the same CBC stream.
static void cbcEncryptPortable(AesContext* ctx, uint8_t* out, const uint8_t* in, size_t blocks) {
    for (size_t i = 0; i < blocks; i++, in += AES_BLOCK, out += AES_BLOCK) {
        xorBlock(ctx->chain, ctx->chain, in);
        encryptBlock(ctx->ek, ctx->chain, ctx->chain);
        std::memcpy(out, ctx->chain, AES_BLOCK);
    }
}

static void cbcDecryptPortable(AesContext* ctx, uint8_t* out, const uint8_t* in, size_t blocks) {
    uint8_t saved[AES_BLOCK], plain[AES_BLOCK];
    for (size_t i = 0; i < blocks; i++, in += AES_BLOCK, out += AES_BLOCK) {
        // The ciphertext is saved first because in and out may be the same buffer, and the next
        // block needs it as its chaining value.
        std::memcpy(saved, in, AES_BLOCK);
        decryptBlock(ctx->dk, plain, saved);
        xorBlock(out, plain, ctx->chain);
        std::memcpy(ctx->chain, saved, AES_BLOCK);
    }
    cryptWipe(plain, sizeof plain);
}

// ---------------------------------------------------------------- AES-NI

#if defined(__x86_64__)
#define AESNI __attribute__((target("aes,sse4.1")))

namespace {

// The round keys as the instructions take them; callers wipe their copy.
struct NiKeys {
    // Round keys in the register form the AES instructions take.
    __m128i k[11];
};

AESNI inline NiKeys niKeys(const uint32_t* rk) {
    NiKeys n;
    // Each four-word round key loads directly as one register, which works because the words are
    // stored little-endian.
    for (int i = 0; i < 11; i++) n.k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * i));
    return n;
}
AESNI inline __m128i niLoad(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
AESNI inline void niStore(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

AESNI inline __m128i niEncrypt(const NiKeys& n, __m128i b) {
    b = _mm_xor_si128(b, n.k[0]);
    // Same round structure as encryptBlock: key addition, nine full rounds, and a last round
    // without MixColumns.
    for (int r = 1; r < 10; r++) b = _mm_aesenc_si128(b, n.k[r]);
    return _mm_aesenclast_si128(b, n.k[10]);
}

// Four independent blocks at once keep the pipeline of the AES unit full.
AESNI inline void niEncrypt4(const NiKeys& n, __m128i* b) {
    for (int j = 0; j < 4; j++) b[j] = _mm_xor_si128(b[j], n.k[0]);
    for (int r = 1; r < 10; r++)
        for (int j = 0; j < 4; j++) b[j] = _mm_aesenc_si128(b[j], n.k[r]);
    for (int j = 0; j < 4; j++) b[j] = _mm_aesenclast_si128(b[j], n.k[10]);
}
// aesdec expects round keys already passed through InvMixColumns, which dk holds.
AESNI inline __m128i niDecrypt(const NiKeys& n, __m128i b) {
    b = _mm_xor_si128(b, n.k[0]);
    for (int r = 1; r < 10; r++) b = _mm_aesdec_si128(b, n.k[r]);
    return _mm_aesdeclast_si128(b, n.k[10]);
}
AESNI inline void niDecrypt4(const NiKeys& n, __m128i* b) {
    for (int j = 0; j < 4; j++) b[j] = _mm_xor_si128(b[j], n.k[0]);
    for (int r = 1; r < 10; r++)
        for (int j = 0; j < 4; j++) b[j] = _mm_aesdec_si128(b[j], n.k[r]);
    for (int j = 0; j < 4; j++) b[j] = _mm_aesdeclast_si128(b[j], n.k[10]);
}

}  // namespace

AESNI static void ecbNi(const uint32_t* rk, bool decrypt, uint8_t* out, const uint8_t* in, size_t blocks) {
    NiKeys n = niKeys(rk);
    // Four blocks at a time, then the rest singly; six blocks give one group of four and two
    // single ones.
    for (; blocks >= 4; blocks -= 4, in += 4 * AES_BLOCK, out += 4 * AES_BLOCK) {
        __m128i b[4];
        for (int j = 0; j < 4; j++) b[j] = niLoad(in + AES_BLOCK * j);
        decrypt ? niDecrypt4(n, b) : niEncrypt4(n, b);
        for (int j = 0; j < 4; j++) niStore(out + AES_BLOCK * j, b[j]);
    }
    for (; blocks > 0; blocks--, in += AES_BLOCK, out += AES_BLOCK)
        niStore(out, decrypt ? niDecrypt(n, niLoad(in)) : niEncrypt(n, niLoad(in)));
    cryptWipe(&n, sizeof n);
}

// Each block needs the previous ciphertext, so CBC encryption runs one block at a time; the last
// ciphertext goes back to chain.
AESNI static void cbcEncryptNi(AesContext* ctx, uint8_t* out, const uint8_t* in, size_t blocks) {
    NiKeys n = niKeys(ctx->ek);
    __m128i c = niLoad(ctx->chain);
    for (; blocks > 0; blocks--, in += AES_BLOCK, out += AES_BLOCK) {
        c = niEncrypt(n, _mm_xor_si128(niLoad(in), c));
        niStore(out, c);
    }
    niStore(ctx->chain, c);
    cryptWipe(&n, sizeof n);
}

AESNI static void cbcDecryptNi(AesContext* ctx, uint8_t* out, const uint8_t* in, size_t blocks) {
    NiKeys n = niKeys(ctx->dk);
    __m128i prev = niLoad(ctx->chain);
    for (; blocks >= 4; blocks -= 4, in += 4 * AES_BLOCK, out += 4 * AES_BLOCK) {
        __m128i c[4], b[4];
        // Ciphertexts are kept in c before any store, so in-place decryption still xors each block
        // with the previous ciphertext.
        for (int j = 0; j < 4; j++) b[j] = c[j] = niLoad(in + AES_BLOCK * j);
        niDecrypt4(n, b);
        niStore(out, _mm_xor_si128(b[0], prev));
        for (int j = 1; j < 4; j++) niStore(out + AES_BLOCK * j, _mm_xor_si128(b[j], c[j - 1]));
        prev = c[3];
    }
    for (; blocks > 0; blocks--, in += AES_BLOCK, out += AES_BLOCK) {
        __m128i c = niLoad(in);
        niStore(out, _mm_xor_si128(niDecrypt(n, c), prev));
        prev = c;
    }
    niStore(ctx->chain, prev);
    cryptWipe(&n, sizeof n);
}
#endif

// ---------------------------------------------------------------- modes

static size_t wholeBlocks(int64_t len) { return len > 0 ? (size_t)(len / AES_BLOCK) : 0; }

void AesEncryptECB(const AesContext* ctx, uint8_t* out, const uint8_t* in, int64_t len) {
    // Only whole blocks are processed: 20 bytes give one block, and the last 4 bytes of out are
    // not written.
    size_t blocks = wholeBlocks(len);
    if (!blocks) return;
#if defined(__x86_64__)
    // The instruction check is made on each call; the portable path gives the same result.
    if (cryptAesInstructions()) return ecbNi(ctx->ek, false, out, in, blocks);
#endif
    ecbPortable(ctx->ek, false, out, in, blocks);
}

void AesDecryptECB(const AesContext* ctx, uint8_t* out, const uint8_t* in, int64_t len) {
    size_t blocks = wholeBlocks(len);
    if (!blocks) return;
#if defined(__x86_64__)
    if (cryptAesInstructions()) return ecbNi(ctx->dk, true, out, in, blocks);
#endif
    ecbPortable(ctx->dk, true, out, in, blocks);
}

void AesEncryptCBC(AesContext* ctx, uint8_t* out, const uint8_t* in, int64_t len) {
    size_t blocks = wholeBlocks(len);
    if (!blocks) return;
#if defined(__x86_64__)
    if (cryptAesInstructions()) return cbcEncryptNi(ctx, out, in, blocks);
#endif
    cbcEncryptPortable(ctx, out, in, blocks);
}

void AesDecryptCBC(AesContext* ctx, uint8_t* out, const uint8_t* in, int64_t len) {
    size_t blocks = wholeBlocks(len);
    if (!blocks) return;
#if defined(__x86_64__)
    if (cryptAesInstructions()) return cbcDecryptNi(ctx, out, in, blocks);
#endif
    cbcDecryptPortable(ctx, out, in, blocks);
}

// ---------------------------------------------------------------- whole-message routines

static int64_t ecb(const uint8_t* key, int64_t keylen, const uint8_t* in, int64_t len, uint8_t* out, bool decrypt) {
    // Returns -1 for a key other than 16 bytes or a length that is negative or not a multiple of
    // 16; with out NULL it returns the length that would be written, otherwise 0.
    if (keylen != AES_BLOCK || len < 0 || len % AES_BLOCK != 0) return -1;
    if (!out) return len;
    AesContext ctx;
    // Decryption needs the dk schedule; encryption alone skips building it.
    AesSetKey(&ctx, decrypt ? AES_MODE_BOTH : AES_MODE_ENCRYPT_ONLY, key, nullptr);
    decrypt ? AesDecryptECB(&ctx, out, in, len) : AesEncryptECB(&ctx, out, in, len);
    cryptWipe(&ctx, sizeof ctx);
    return 0;
}

int64_t aes128EcbCrypt(const uint8_t* key, int64_t keylen, const uint8_t* in, int64_t len, uint8_t* out) {
    return ecb(key, keylen, in, len, out, false);
}
int64_t aes128EcbUncrypt(const uint8_t* key, int64_t keylen, const uint8_t* in, int64_t len, uint8_t* out) {
    return ecb(key, keylen, in, len, out, true);
}

// Key and iv must be 16 bytes each; the context is heap-allocated, carries the CBC state across
// calls and is given back with aes128cbcrelease.
AesContext* aes128cbccreate(const uint8_t* key, int64_t keylen, const uint8_t* iv, int64_t ivlen) {
    if (keylen != AES_BLOCK || ivlen != AES_BLOCK) return nullptr;
    AesContext* ctx = static_cast<AesContext*>(std::malloc(sizeof(AesContext)));
    if (ctx) AesSetKey(ctx, AES_MODE_BOTH, key, iv);
    return ctx;
}

int64_t aes128cbccrypt(AesContext* ctx, const uint8_t* in, int64_t len, uint8_t* out) {
    // Length 0 or a NULL out gives the length without touching the chain.
    if (!ctx || len < 0 || len % AES_BLOCK != 0) return -1;
    if (out && len > 0) AesEncryptCBC(ctx, out, in, len);
    return len;
}

int64_t aes128cbcuncrypt(AesContext* ctx, const uint8_t* in, int64_t len, uint8_t* out) {
    if (!ctx || len < 0 || len % AES_BLOCK != 0) return -1;
    if (out && len > 0) AesDecryptCBC(ctx, out, in, len);
    return len;
}

void aes128cbcrelease(AesContext* ctx) {
    if (!ctx) return;
    // The round keys and chaining block are wiped before the memory goes back.
    cryptWipe(ctx, sizeof *ctx);
    std::free(ctx);
}
