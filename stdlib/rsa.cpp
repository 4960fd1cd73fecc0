/*
 * Encrypts, decrypts, signs and verifies byte strings of any length with RSA, padding each chunk
 * with PKCS#1 v1.5 or OAEP. The natives read their arguments from the thread stack and call
 * process twice, once with no output to learn the size and once to fill a buffer. process checks
 * the key, opens it (building or reusing the thread's Chinese remaindering constants), then
 * encodes and exponentiates, or exponentiates and decodes, one k-byte block at a time. Decoders
 * fold all their checks into masks, so a bad block costs the same work as a good one.
 */
#include "rsa.h"

#include <cstdlib>
#include <cstring>

#include "cryptcpu.h"
#include "sha2.h"
#include "stdlib_bignum.h"
#include "stdlib_core.h"
#include "util.h"

static constexpr int64_t HLEN = SHA256_DIGEST_LENGTH;
// Three fixed bytes (leading zero, block type, separator) plus at least eight padding bytes.
static constexpr int64_t PKCS1_OVERHEAD = 11;
// 66 bytes: the leading zero, the seed, the label hash and the 0x01 separator.
static constexpr int64_t OAEP_OVERHEAD = 2 * HLEN + 2;

// Masks for checks without branches on the data: all ones or zero.
static uint32_t ctIsZero(uint32_t x) { return 0u - (uint32_t)(((uint64_t)x - 1) >> 63); }
static uint32_t ctEq(uint32_t a, uint32_t b) { return ctIsZero(a ^ b); }
// a - b in 64 bits sets bit 63 only when a < b, since both operands are below 2^32.
static uint32_t ctLt(uint32_t a, uint32_t b) { return 0u - (uint32_t)(((uint64_t)a - b) >> 63); }

// ---------------------------------------------------------------- keys

struct RsaKey {
    const Bignum *n, *exp, *p, *q;
    int64_t k;
    // Borrowed from crtCache and never freed through this struct; null when only n and the
    // exponent are given.
    const BignumCrt* crt;   // the Chinese remaindering constants when p and q are given
};

// The constants of the last private key used on this thread: a program that
// works many blocks with one key makes them once.
namespace {
struct CrtCache {
    BignumCrt* key = nullptr;
    // Runs when the thread ends, so each thread frees its own last set of constants.
    ~CrtCache() { bignumCrtFree(key); }
};
thread_local CrtCache crtCache;
}   // namespace

// Rounds up, so a 2047-bit or 2048-bit n both give k = 256.
static int64_t byteLength(const Bignum* n) { return (bignumNbits(n) + 7) / 8; }

// The key's numbers are usable: n > 0 and not over the size bound, the
// exponent not over it, and for Chinese remaindering p, q > 0 and d >= 0.
static bool keyValid(const Bignum* n, const Bignum* exp, const Bignum* p, const Bignum* q) {
    if (!n || !exp || bignumNegative(n) || bignumIsZero(n)) return false;
    if (bignumNbits(n) > BIGNUM_MAX_MODULUS_BITS || bignumNbits(exp) > BIGNUM_MAX_MODULUS_BITS) return false;
    if (!p && !q) return true;
    // p and q must come together; the exponent's sign is only checked when Chinese remaindering
    // uses it.
    if (!p || !q || bignumNegative(exp)) return false;
    return !bignumNegative(p) && !bignumIsZero(p) && !bignumNegative(q) && !bignumIsZero(q);
}

static bool keyOpen(RsaKey* key, const Bignum* n, const Bignum* exp, const Bignum* p, const Bignum* q) {
    *key = RsaKey{n, exp, p, q, byteLength(n), nullptr};
    if (!p) return true;
    // Builds new constants only when the cached ones were not made from this exponent and these
    // primes.
    if (!bignumCrtIs(crtCache.key, exp, p, q)) {
        bignumCrtFree(crtCache.key);
        // On failure the cache is left null, and keyOpen reports false.
        crtCache.key = bignumCrtCreate(exp, p, q);
    }
    key->crt = crtCache.key;
    return key->crt != nullptr;
}

// out = in^exp mod n for a k-byte block; false when the block is not below
// n or the exponentiation gives no k-byte result.
static bool keyApply(const RsaKey* key, const unsigned char* in, unsigned char* out) {
    Bignum* x = bignumFromBin(in, key->k);
    Bignum* y = nullptr;
    // A block at or above n is refused rather than reduced, so decoding never accepts two
    // encodings of one value.
    if (x && bignumCmp(x, key->n) < 0)
        y = key->crt ? bignumCrtExp(key->crt, x) : bignumExpNOpti(x, key->exp, key->n, nullptr);
    // A result wider than k bytes would not fit the output block.
    bool ok = y && bignumNbits(y) <= 8 * key->k;
    if (ok) bignumStringBin(y, key->k, out);
    bignumFree(x);
    bignumFree(y);
    return ok;
}

// ---------------------------------------------------------------- blocks

int64_t pkcs1EncodeBlock(const unsigned char* d, int64_t dlen, int64_t k, int blocktype, unsigned char* em) {
    // Padding length; dlen <= k - 11 keeps it at least 8, e.g. k = 128, dlen = 117 gives ps = 8.
    int64_t ps = k - 3 - dlen;
    em[0] = 0;
    if (blocktype == 2) {
        if (zelkRand(em + 1, ps + 1)) return 0;
        for (int64_t i = 2; i < 2 + ps; i++)
            if (em[i] == 0) em[i] = 1;
    } else {
        std::memset(em + 2, 0xFF, (size_t)ps);
    }
    em[1] = (unsigned char)blocktype;
    em[2 + ps] = 0;
    std::memcpy(em + 3 + ps, d, (size_t)dlen);
    return k;
}

int64_t pkcs1DecodeBlock(const unsigned char* em, int64_t k, int blocktype) {
    uint32_t good = ctIsZero(em[0]) & ctEq(em[1], (uint32_t)blocktype);
    uint32_t found = 0, sep = 0, padBad = 0;
    for (int64_t i = 2; i < k; i++) {
        uint32_t zero = ctIsZero(em[i]);
        // Only the first zero byte at index 2 or later records its index, because found is set
        // right after.
        sep |= zero & ~found & (uint32_t)i;
        found |= zero;
        // found already includes this byte, so the separator itself is never flagged as bad
        // padding.
        if (blocktype == 1) padBad |= ~found & ~ctEq(em[i], 0xFF);
    }
    // At least 8 padding bytes, then the zero byte, then a payload.
    good &= found & ~padBad & ~ctLt(sep, 10) & ctLt(sep, (uint32_t)(k - 1));
    // The payload runs from sep + 1 to the end: with k = 128 and sep = 10 that is 117 bytes; the
    // mask turns any failure into 0.
    return (int64_t)((uint32_t)(k - 1 - sep) & good);
}

static const unsigned char* emptyLabelHash() {
    struct LabelHash {
        unsigned char bytes[HLEN];
        // Computed once, on first use, and shared afterwards.
        LabelHash() { SHA256_Data("", 0, bytes); }
    };
    static const LabelHash hash;
    return hash.bytes;
}

// out ^= MGF1-SHA-256(z, outLen); z must not overlap out.
static void mgf1Xor(const unsigned char* z, int64_t zlen, unsigned char* out, int64_t outLen) {
    unsigned char digest[HLEN];
    // The 4-byte counter is appended big-endian to z for each 32-byte piece of mask.
    for (uint32_t counter = 0; outLen > 0; counter++) {
        unsigned char c[4] = {(unsigned char)(counter >> 24), (unsigned char)(counter >> 16),
                              (unsigned char)(counter >> 8), (unsigned char)counter};
        Sha256Context ctx;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, z, (size_t)zlen);
        SHA256_Update(&ctx, c, 4);
        SHA256_Final(digest, &ctx);
        int64_t take = outLen < HLEN ? outLen : HLEN;
        for (int64_t i = 0; i < take; i++) out[i] ^= digest[i];
        out += take;
        outLen -= take;
    }
    cryptWipe(digest, sizeof digest);
}

int64_t oaepEncodeBlock(const unsigned char* d, int64_t dlen, int64_t k, unsigned char* em) {
    int64_t dbLen = k - HLEN - 1;
    unsigned char* seed = em + 1;
    unsigned char* db = em + 1 + HLEN;
    em[0] = 0;
    std::memcpy(db, emptyLabelHash(), HLEN);
    // With dlen at its bound of k - 66 this zero run is empty.
    std::memset(db + HLEN, 0, (size_t)(dbLen - HLEN - dlen - 1));
    db[dbLen - dlen - 1] = 1;
    std::memcpy(db + dbLen - dlen, d, (size_t)dlen);
    if (zelkRand(seed, HLEN)) return 0;
    // Masking order matters: the data block is masked from the seed first, then the seed from the
    // masked data block; the decoder undoes it in reverse.
    mgf1Xor(seed, HLEN, db, dbLen);
    mgf1Xor(db, dbLen, seed, HLEN);
    return k;
}

int64_t oaepDecodeBlock(unsigned char* em, int64_t k) {
    int64_t dbLen = k - HLEN - 1;
    unsigned char* seed = em + 1;
    unsigned char* db = em + 1 + HLEN;
    uint32_t good = ctIsZero(em[0]);
    // Recovers the seed from the still-masked data block before that block is unmasked.
    mgf1Xor(db, dbLen, seed, HLEN);
    mgf1Xor(seed, HLEN, db, dbLen);
    const unsigned char* lHash = emptyLabelHash();
    uint32_t diff = 0;
    for (int64_t i = 0; i < HLEN; i++) diff |= db[i] ^ lHash[i];
    good &= ctIsZero(diff);
    // Zero bytes, then 0x01, then a payload.
    uint32_t found = 0, sep = 0, bad = 0;
    for (int64_t i = HLEN; i < dbLen; i++) {
        uint32_t one = ctEq(db[i], 1), zero = ctIsZero(db[i]);
        sep |= one & ~found & (uint32_t)i;
        // Any byte other than 0x00 before the first 0x01 spoils the block.
        bad |= ~found & ~zero & ~one;
        found |= one;
    }
    good &= found & ~bad & ctLt(sep, (uint32_t)(dbLen - 1));
    // Example with k = 128: dbLen = 95, a separator at 32 gives 62 = k - 66 payload bytes.
    return (int64_t)((uint32_t)(dbLen - 1 - sep) & good);
}

// ---------------------------------------------------------------- processes

// The output size of a call, 0 when it is refused.
static int64_t processSize(const Bignum* n, const Bignum* exp, const Bignum* p, const Bignum* q, int64_t len,
                           int encode, int64_t overhead) {
    if (!keyValid(n, exp, p, q) || len <= 0) return 0;
    int64_t k = byteLength(n);
    if (k <= overhead) return 0;
    // Rounds the number of chunks up: k = 128, PKCS#1, len = 200 gives 2 chunks and 256 bytes.
    if (encode) return (len + k - overhead - 1) / (k - overhead) * k;
    // Decoding input must be whole blocks; the size is the most the payloads can take, and the
    // actual total may be smaller.
    return len % k ? 0 : len / k * (k - overhead);
}

static int64_t process(const Bignum* n, const Bignum* exp, const Bignum* p, const Bignum* q,
                       const unsigned char* data, int64_t len, unsigned char* out, int encode, int blocktype,
                       bool oaep) {
    int64_t overhead = oaep ? OAEP_OVERHEAD : PKCS1_OVERHEAD;
    int64_t size = processSize(n, exp, p, q, len, encode, overhead);
    // A null out only asks for the size.
    if (!out || size == 0) return size;
    RsaKey key;
    if (!keyOpen(&key, n, exp, p, q)) return 0;
    int64_t k = key.k, chunk = k - overhead, done = 0;
    unsigned char* em = static_cast<unsigned char*>(std::malloc((size_t)k));
    bool ok = em != nullptr;
    for (int64_t at = 0; ok && at < len;) {
        if (encode) {
            int64_t dlen = len - at < chunk ? len - at : chunk;
            ok = (oaep ? oaepEncodeBlock(data + at, dlen, k, em) : pkcs1EncodeBlock(data + at, dlen, k, blocktype, em))
                 && keyApply(&key, em, out + done);
            at += dlen;
            done += k;
        } else {
            ok = keyApply(&key, data + at, em);
            // The payload ends at em + k, so it is copied from em + k - plen.
            int64_t plen = ok ? (oaep ? oaepDecodeBlock(em, k) : pkcs1DecodeBlock(em, k, blocktype)) : 0;
            ok = plen > 0;
            if (ok) std::memcpy(out + done, em + k - plen, (size_t)plen);
            at += k;
            done += plen;
        }
    }
    if (em) {
        cryptWipe(em, (size_t)k);
        std::free(em);
    }
    if (ok) return done;
    // On any failure the whole output area is cleared, so no partial plaintext is left behind.
    cryptWipe(out, (size_t)size);
    return 0;
}

int64_t pkcs1Process(const Bignum* n, const Bignum* exp, const Bignum* p, const Bignum* q, const unsigned char* data,
                     int64_t len, unsigned char* out, int encode, int blocktype) {
    return process(n, exp, p, q, data, len, out, encode, blocktype, false);
}

int64_t oaepProcess(const Bignum* n, const Bignum* exp, const Bignum* p, const Bignum* q, const unsigned char* data,
                    int64_t len, unsigned char* out, int encode) {
    return process(n, exp, p, q, data, len, out, encode, 0, true);
}

// ---------------------------------------------------------------- natives

// (data, exp, n) or (data, d, n, p, q) -> S or nil.
static int rsaNative(Thread* th, int nargs, int encode, int blocktype, bool oaep) {
    Block* s = valueBinary(stackGet(th, nargs - 1));
    Bignum* exp = _bignumGet(stackGet(th, nargs - 2));
    Bignum* n = _bignumGet(stackGet(th, nargs - 3));
    // The last two arguments sit at stack slots 1 and 0, after data, the exponent and n.
    Bignum* p = nargs == 5 ? _bignumGet(stackGet(th, 1)) : nullptr;
    Bignum* q = nargs == 5 ? _bignumGet(stackGet(th, 0)) : nullptr;
    if (!s || !exp || !n || (nargs == 5 && (!p || !q))) return stackResult(th, nargs, NIL);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(binaryBytes(s));
    int64_t len = binaryLength(s);
    int64_t size = process(n, exp, p, q, data, len, nullptr, encode, blocktype, oaep);
    unsigned char* out = size > 0 ? static_cast<unsigned char*>(std::malloc((size_t)size)) : nullptr;
    // The second call writes the data; a size of 0 or a failed allocation gives nil.
    int64_t got = out ? process(n, exp, p, q, data, len, out, encode, blocktype, oaep) : 0;
    int k = got > 0 ? _resultBytes(th, nargs, reinterpret_cast<const char*>(out), got) : stackResult(th, nargs, NIL);
    if (out) {
        cryptWipe(out, (size_t)size);
        std::free(out);
    }
    return k;
}

// Public-key encryption writes random block-type-2 padding, and private-key decryption expects it;
// private-key encryption writes type-1 0xFF padding, checked on public-key decryption.
int _pkcs1CryptPub(Thread* th, void*) { return rsaNative(th, 3, 1, 2, false); }
int _pkcs1CryptPriv(Thread* th, void*) { return rsaNative(th, 3, 1, 1, false); }
int _pkcs1UncryptPub(Thread* th, void*) { return rsaNative(th, 3, 0, 1, false); }
int _pkcs1UncryptPriv(Thread* th, void*) { return rsaNative(th, 3, 0, 2, false); }
int _pkcs1CryptPrivChinese(Thread* th, void*) { return rsaNative(th, 5, 1, 1, false); }
int _pkcs1UncryptPrivChinese(Thread* th, void*) { return rsaNative(th, 5, 0, 2, false); }
// OAEP ignores the block type, so the public and private forms share one path.
int _oaepCryptPub(Thread* th, void*) { return rsaNative(th, 3, 1, 0, true); }
int _oaepCryptPriv(Thread* th, void*) { return rsaNative(th, 3, 1, 0, true); }
int _oaepUncryptPub(Thread* th, void*) { return rsaNative(th, 3, 0, 0, true); }
int _oaepUncryptPriv(Thread* th, void*) { return rsaNative(th, 3, 0, 0, true); }
int _oaepCryptPrivChinese(Thread* th, void*) { return rsaNative(th, 5, 1, 0, true); }
int _oaepUncryptPrivChinese(Thread* th, void*) { return rsaNative(th, 5, 0, 0, true); }
