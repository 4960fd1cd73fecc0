#include "bignum.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bignum_ifma.h"
#include "cryptcpu.h"
#include "util.h"

// ---------------------------------------------------------------- arrays

// Room for the widest intermediate: a product of two numbers of the largest
// size, plus a few spare limbs.
static constexpr int64_t ALLOC_MAX_LIMBS = 2 * (BIGNUM_MAX_BITS / 32) + 8;

static uint32_t* limbs(Bignum* x) { return x + 2; }
static const uint32_t* limbs(const Bignum* x) { return x + 2; }

// Secrets pass through these arrays (keys, padded blocks, CRT halves), so
// every array is cleared before it goes back to the allocator.
void bignumFree(Bignum* x) {
    if (!x) return;
    cryptWipe(x, (size_t)(x[0] + 2) * 4);
    std::free(x);
}

// n zero limbs, sign 0 (not yet normal); one spare word above the top limb.
static Bignum* bnAlloc(int64_t n) {
    if (n < 1) n = 1;
    if (n > ALLOC_MAX_LIMBS) return nullptr;
    Bignum* x = static_cast<Bignum*>(std::calloc((size_t)n + 3, 4));
    if (!x) return nullptr;
    x[0] = (uint32_t)n;
    return x;
}

static int64_t magLen(const uint32_t* a, int64_t n) {
    while (n > 1 && a[n - 1] == 0) n--;
    return n;
}

static int64_t magBits(const uint32_t* a, int64_t n) {
    n = magLen(a, n);
    if (a[n - 1] == 0) return 0;
    return 32 * (n - 1) + (32 - __builtin_clz(a[n - 1]));
}

// Strips high zero limbs, clears the sign of zero; frees x and gives NULL
// when the value is over the size bound.
static Bignum* bnNorm(Bignum* x) {
    if (!x) return nullptr;
    int64_t n = magLen(limbs(x), x[0]);
    x[0] = (uint32_t)n;
    if (n == 1 && x[2] == 0) x[1] = 0;
    if (magBits(limbs(x), n) > BIGNUM_MAX_BITS) {
        bignumFree(x);
        return nullptr;
    }
    return x;
}

static Bignum* bnFromMag(const uint32_t* a, int64_t n, int sign) {
    n = magLen(a, n);
    Bignum* x = bnAlloc(n);
    if (!x) return nullptr;
    std::memcpy(limbs(x), a, (size_t)n * 4);
    x[1] = sign ? 1 : 0;
    return bnNorm(x);
}

Bignum* bignumFromInt(int64_t n) {
    Bignum* x = bnAlloc(2);
    if (!x) return nullptr;
    uint64_t mag = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
    x[2] = (uint32_t)mag;
    x[3] = (uint32_t)(mag >> 32);
    x[1] = n < 0;
    return bnNorm(x);
}

Bignum* bignumCopy(const Bignum* x) { return bnFromMag(limbs(x), x[0], x[1]); }
Bignum* bignumNeg(const Bignum* x) { return bnFromMag(limbs(x), x[0], !x[1]); }
Bignum* bignumAbs(const Bignum* x) { return bnFromMag(limbs(x), x[0], 0); }

// ---------------------------------------------------------------- magnitudes

static int magCmp(const uint32_t* a, int64_t na, const uint32_t* b, int64_t nb) {
    na = magLen(a, na);
    nb = magLen(b, nb);
    if (na != nb) return na < nb ? -1 : 1;
    for (int64_t i = na - 1; i >= 0; i--)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// r = a + b, r has max(na, nb) + 1 limbs.
static void magAdd(uint32_t* r, const uint32_t* a, int64_t na, const uint32_t* b, int64_t nb) {
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    uint64_t c = 0;
    for (int64_t i = 0; i < na; i++) {
        c += (uint64_t)a[i] + (i < nb ? b[i] : 0);
        r[i] = (uint32_t)c;
        c >>= 32;
    }
    r[na] = (uint32_t)c;
}

// r = a - b for a >= b, r has na limbs (may be a).
static void magSub(uint32_t* r, const uint32_t* a, int64_t na, const uint32_t* b, int64_t nb) {
    uint64_t borrow = 0;
    for (int64_t i = 0; i < na; i++) {
        uint64_t t = (uint64_t)a[i] - (i < nb ? b[i] : 0) - borrow;
        r[i] = (uint32_t)t;
        borrow = (t >> 32) & 1;
    }
}

// r = a b, r has na + nb limbs and overlaps neither.
static void magMul(uint32_t* r, const uint32_t* a, int64_t na, const uint32_t* b, int64_t nb) {
    std::memset(r, 0, (size_t)(na + nb) * 4);
    for (int64_t i = 0; i < na; i++) {
        uint64_t c = 0, ai = a[i];
        if (ai == 0) continue;
        for (int64_t j = 0; j < nb; j++) {
            c += ai * b[j] + r[i + j];
            r[i + j] = (uint32_t)c;
            c >>= 32;
        }
        r[i + nb] = (uint32_t)c;
    }
}

// Divides a (na limbs) by the single limb d in place; gives the remainder.
static uint32_t magDivSmall(uint32_t* a, int64_t na, uint32_t d) {
    uint64_t r = 0;
    for (int64_t i = na - 1; i >= 0; i--) {
        uint64_t cur = (r << 32) | a[i];
        a[i] = (uint32_t)(cur / d);
        r = cur % d;
    }
    return (uint32_t)r;
}

static uint32_t magModSmall(const uint32_t* a, int64_t na, uint32_t d) {
    uint64_t r = 0;
    for (int64_t i = na - 1; i >= 0; i--) r = ((r << 32) | a[i]) % d;
    return (uint32_t)r;
}

// Long division by limbs (Knuth's algorithm D): q (na - nb + 1 limbs, or
// NULL) and r (nb limbs, or NULL) of a by b, with na >= nb, b[nb - 1] != 0.
// false when the work space cannot be allocated.
static bool magDivmod(uint32_t* q, uint32_t* r, const uint32_t* a, int64_t na, const uint32_t* b, int64_t nb) {
    if (nb == 1) {
        uint32_t* t = static_cast<uint32_t*>(std::malloc((size_t)na * 4));
        if (!t) return false;
        std::memcpy(t, a, (size_t)na * 4);
        uint32_t rem = magDivSmall(t, na, b[0]);
        if (q) std::memcpy(q, t, (size_t)na * 4);
        if (r) r[0] = rem;
        cryptWipe(t, (size_t)na * 4);
        std::free(t);
        return true;
    }
    uint32_t* un = static_cast<uint32_t*>(std::malloc((size_t)(na + 1 + nb) * 4));
    if (!un) return false;
    uint32_t* vn = un + na + 1;
    int s = __builtin_clz(b[nb - 1]);
    for (int64_t i = nb - 1; i > 0; i--) vn[i] = (b[i] << s) | (s ? b[i - 1] >> (32 - s) : 0);
    vn[0] = b[0] << s;
    un[na] = s ? a[na - 1] >> (32 - s) : 0;
    for (int64_t i = na - 1; i > 0; i--) un[i] = (a[i] << s) | (s ? a[i - 1] >> (32 - s) : 0);
    un[0] = a[0] << s;
    const uint64_t B = (uint64_t)1 << 32;
    for (int64_t j = na - nb; j >= 0; j--) {
        uint64_t num = ((uint64_t)un[j + nb] << 32) | un[j + nb - 1];
        uint64_t qhat = num / vn[nb - 1];
        uint64_t rhat = num % vn[nb - 1];
        while (qhat >= B || qhat * vn[nb - 2] > ((rhat << 32) | un[j + nb - 2])) {
            qhat--;
            rhat += vn[nb - 1];
            if (rhat >= B) break;
        }
        uint64_t carry = 0, borrow = 0;
        for (int64_t i = 0; i < nb; i++) {
            uint64_t p = qhat * vn[i] + carry;
            carry = p >> 32;
            uint64_t t = (uint64_t)un[i + j] - (uint32_t)p - borrow;
            un[i + j] = (uint32_t)t;
            borrow = (t >> 32) & 1;
        }
        uint64_t t = (uint64_t)un[j + nb] - carry - borrow;
        un[j + nb] = (uint32_t)t;
        if ((t >> 32) & 1) {   // qhat was one too large: add b back
            qhat--;
            uint64_t c = 0;
            for (int64_t i = 0; i < nb; i++) {
                c += (uint64_t)un[i + j] + vn[i];
                un[i + j] = (uint32_t)c;
                c >>= 32;
            }
            un[j + nb] += (uint32_t)c;
        }
        if (q) q[j] = (uint32_t)qhat;
    }
    if (r)
        for (int64_t i = 0; i < nb; i++) r[i] = (un[i] >> s) | (s ? un[i + 1] << (32 - s) : 0);
    cryptWipe(un, (size_t)(na + 1 + nb) * 4);
    std::free(un);
    return true;
}

// ---------------------------------------------------------------- queries

int bignumCmpMag(const Bignum* a, const Bignum* b) { return magCmp(limbs(a), a[0], limbs(b), b[0]); }

int bignumCmp(const Bignum* a, const Bignum* b) {
    if (a[1] != b[1]) return a[1] ? -1 : 1;
    int c = bignumCmpMag(a, b);
    return a[1] ? -c : c;
}

int64_t bignumNbits(const Bignum* x) { return magBits(limbs(x), x[0]); }

int64_t bignumLowestBit(const Bignum* x) {
    for (int64_t i = 0; i < x[0]; i++)
        if (x[2 + i]) return 32 * i + __builtin_ctz(x[2 + i]);
    return 0;
}

int bignumBit(const Bignum* x, int64_t n) {
    if (n < 0 || n >= 32 * (int64_t)x[0]) return 0;
    return (x[2 + n / 32] >> (n % 32)) & 1;
}

int32_t bignumToInt31(const Bignum* x) {
    uint32_t low = x[2];
    if (x[1]) low = 0 - low;
    return (int32_t)(low << 1) >> 1;
}

// ---------------------------------------------------------------- bytes and text

Bignum* bignumFromBin(const void* bytes, int64_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    while (len > 0 && *p == 0) p++, len--;
    if (len > BIGNUM_MAX_BITS / 8 + 1) return nullptr;
    Bignum* x = bnAlloc((len + 3) / 4);
    if (!x) return nullptr;
    for (int64_t i = 0; i < len; i++) x[2 + i / 4] |= (uint32_t)p[len - 1 - i] << (8 * (i % 4));
    return bnNorm(x);
}

int64_t bignumStringBin(const Bignum* x, int64_t width, unsigned char* out) {
    if (x[1]) return -1;
    int64_t shortest = (bignumNbits(x) + 7) / 8;
    if (shortest == 0) shortest = 1;
    int64_t len = width > 0 ? width : shortest;
    if (!out) return len;
    for (int64_t i = 0; i < len; i++) {
        int64_t limb = i / 4;
        out[len - 1 - i] = limb < x[0] ? (unsigned char)(x[2 + limb] >> (8 * (i % 4))) : 0;
    }
    return shortest;
}

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;   // not a separator: any other character is a zero digit
}

Bignum* bignumFromHex(const char* text, int64_t len) {
    int sign = 0;
    if (len > 0 && text[0] == '-') sign = 1, text++, len--;
    while (len > 0 && hexDigit(*text) == 0) text++, len--;
    if (len > BIGNUM_MAX_BITS / 4 + 1) return nullptr;
    Bignum* x = bnAlloc((len + 7) / 8);
    if (!x) return nullptr;
    for (int64_t i = 0; i < len; i++) x[2 + i / 8] |= (uint32_t)hexDigit(text[len - 1 - i]) << (4 * (i % 8));
    x[1] = sign;
    return bnNorm(x);
}

Bignum* bignumFromDec(const char* text, int64_t len) {
    int sign = 0;
    if (len > 0 && text[0] == '-') sign = 1, text++, len--;
    int64_t digits = 0;
    while (digits < len && text[digits] >= '0' && text[digits] <= '9') digits++;
    while (digits > 0 && *text == '0') text++, digits--;
    // 2^(2^20) has 315653 digits.
    if (digits > 315653) return nullptr;
    Bignum* x = bnAlloc((digits + 8) / 9 + 1);
    if (!x) return nullptr;
    uint32_t* a = limbs(x);
    int64_t used = 1;
    for (int64_t i = 0; i < digits;) {
        uint32_t chunk = 0, scale = 1;
        for (int k = 0; k < 9 && i < digits; k++, i++) {
            chunk = chunk * 10 + (uint32_t)(text[i] - '0');
            scale *= 10;
        }
        uint64_t c = chunk;
        for (int64_t j = 0; j < used; j++) {
            c += (uint64_t)a[j] * scale;
            a[j] = (uint32_t)c;
            c >>= 32;
        }
        if (c) a[used++] = (uint32_t)c;
    }
    x[1] = sign;
    return bnNorm(x);
}

char* bignumToHex(const Bignum* x) {
    int64_t n = x[0];
    char* text = static_cast<char*>(std::malloc((size_t)n * 8 + 3));
    if (!text) return nullptr;
    char* p = text;
    if (x[1]) *p++ = '-';
    p += std::sprintf(p, "%x", x[2 + n - 1]);
    for (int64_t i = n - 2; i >= 0; i--) p += std::sprintf(p, "%08x", x[2 + i]);
    return text;
}

char* bignumToDec(const Bignum* x) {
    int64_t n = x[0];
    uint32_t* work = static_cast<uint32_t*>(std::malloc((size_t)n * 4));
    // Each limb gives at most 10 digits.
    char* text = static_cast<char*>(std::malloc((size_t)n * 10 + 3));
    if (!work || !text) {
        std::free(work);
        std::free(text);
        return nullptr;
    }
    std::memcpy(work, limbs(x), (size_t)n * 4);
    char* end = text + n * 10 + 2;
    char* p = end;
    *p = 0;
    int64_t used = n;
    do {
        uint32_t chunk = magDivSmall(work, used, 1000000000u);
        used = magLen(work, used);
        bool last = used == 1 && work[0] == 0;
        for (int k = 0; k < 9 && (!last || chunk || k == 0); k++) {
            *--p = (char)('0' + chunk % 10);
            chunk /= 10;
        }
        if (last) break;
    } while (true);
    if (x[1]) *--p = '-';
    std::memmove(text, p, (size_t)(end - p) + 1);
    cryptWipe(work, (size_t)n * 4);
    std::free(work);
    return text;
}

// ---------------------------------------------------------------- arithmetic

Bignum* bignumAddSub(const Bignum* a, const Bignum* b, int sub) {
    int sa = a[1], sb = b[1] ^ (sub ? 1 : 0);
    if (bignumIsZero(b)) sb = 0;
    int64_t na = a[0], nb = b[0];
    if (sa == sb || bignumIsZero(b)) {
        Bignum* r = bnAlloc(std::max(na, nb) + 1);
        if (!r) return nullptr;
        magAdd(limbs(r), limbs(a), na, limbs(b), nb);
        r[1] = sa;
        return bnNorm(r);
    }
    bool aBigger = magCmp(limbs(a), na, limbs(b), nb) >= 0;
    const Bignum* big = aBigger ? a : b;
    const Bignum* small = aBigger ? b : a;
    Bignum* r = bnAlloc(big[0]);
    if (!r) return nullptr;
    magSub(limbs(r), limbs(big), big[0], limbs(small), small[0]);
    r[1] = aBigger ? sa : sb;
    return bnNorm(r);
}

Bignum* bignumMul(const Bignum* a, const Bignum* b) {
    if (bignumIsZero(a) || bignumIsZero(b)) return bignumFromInt(0);
    if (bignumNbits(a) + bignumNbits(b) - 1 > BIGNUM_MAX_BITS) return nullptr;
    Bignum* r = bnAlloc((int64_t)a[0] + b[0]);
    if (!r) return nullptr;
    magMul(limbs(r), limbs(a), a[0], limbs(b), b[0]);
    r[1] = a[1] ^ b[1];
    return bnNorm(r);
}

// Quotient and remainder of the magnitudes; false when memory runs out.
static bool magDivide(const Bignum* a, const Bignum* b, Bignum** q, Bignum** r) {
    int64_t na = a[0], nb = b[0];
    if (q) *q = nullptr;
    if (r) *r = nullptr;
    if (magCmp(limbs(a), na, limbs(b), nb) < 0) {
        if (q) *q = bignumFromInt(0);
        if (r) *r = bignumAbs(a);
        if ((q && !*q) || (r && !*r)) goto fail;
        return true;
    }
    if (q && !(*q = bnAlloc(na - nb + 1))) goto fail;
    if (r && !(*r = bnAlloc(nb))) goto fail;
    if (!magDivmod(q ? limbs(*q) : nullptr, r ? limbs(*r) : nullptr, limbs(a), na, limbs(b), nb)) goto fail;
    if (q) *q = bnNorm(*q);
    if (r) *r = bnNorm(*r);
    return true;
fail:
    if (q) bignumFree(*q), *q = nullptr;
    if (r) bignumFree(*r), *r = nullptr;
    return false;
}

Bignum* bignumDiv(const Bignum* a, const Bignum* b, Bignum** remainder) {
    if (remainder) *remainder = nullptr;
    if (bignumIsZero(b)) return nullptr;
    Bignum *q, *r;
    if (!magDivide(a, b, &q, &r)) return nullptr;
    q[1] = bignumIsZero(q) ? 0 : a[1] ^ b[1];
    if (a[1] && !bignumIsZero(r)) {
        // a = q b + r with 0 <= r < |b|: one more step away from zero.
        Bignum* one = bignumFromInt(1);
        Bignum* absB = bignumAbs(b);
        Bignum* q2 = one ? bnFromMag(limbs(q), q[0], 0) : nullptr;
        Bignum* q3 = q2 ? bignumAddSub(q2, one, 0) : nullptr;
        Bignum* r2 = absB ? bignumAddSub(absB, r, 1) : nullptr;
        bignumFree(one);
        bignumFree(absB);
        bignumFree(q2);
        bignumFree(q);
        bignumFree(r);
        if (!q3 || !r2) {
            bignumFree(q3);
            bignumFree(r2);
            return nullptr;
        }
        q3[1] = a[1] ^ b[1];
        q = q3;
        r = r2;
    }
    if (remainder) *remainder = r;
    else bignumFree(r);
    return q;
}

Bignum* bignumMod(const Bignum* a, const Bignum* m) {
    if (m[1] || bignumIsZero(m)) return nullptr;
    if (!a[1] && magCmp(limbs(a), a[0], limbs(m), m[0]) < 0) return bignumCopy(a);
    Bignum* r;
    if (!magDivide(a, m, nullptr, &r)) return nullptr;
    if (a[1] && !bignumIsZero(r)) {
        Bignum* r2 = bignumAddSub(m, r, 1);
        bignumFree(r);
        return r2;
    }
    return r;
}

Bignum* bignumMulMod(const Bignum* a, const Bignum* b, const Bignum* m) {
    if (m[1] || bignumIsZero(m)) return nullptr;
    Bignum* p = bignumMul(a, b);
    if (!p) return nullptr;
    Bignum* r = bignumMod(p, m);
    bignumFree(p);
    return r;
}

Bignum* bignumPgcd(const Bignum* a, const Bignum* b) {
    Bignum* x = bignumAbs(a);
    Bignum* y = bignumAbs(b);
    while (x && y && !bignumIsZero(x)) {
        Bignum* r = bignumMod(y, x);
        bignumFree(y);
        y = x;
        x = r;
    }
    if (!x) {
        bignumFree(y);
        return nullptr;
    }
    bignumFree(x);
    return y;
}

// r = a - q b
static Bignum* subProduct(const Bignum* a, const Bignum* q, const Bignum* b) {
    Bignum* p = bignumMul(q, b);
    if (!p) return nullptr;
    Bignum* r = bignumAddSub(a, p, 1);
    bignumFree(p);
    return r;
}

int bignumEuclide(const Bignum* a, const Bignum* b, Bignum** u, Bignum** v, Bignum** g) {
    if (u) *u = nullptr;
    if (v) *v = nullptr;
    if (g) *g = nullptr;
    if (bignumIsZero(a) || bignumIsZero(b)) return -1;
    Bignum* r0 = bignumCopy(a);
    Bignum* r1 = bignumCopy(b);
    Bignum* u0 = bignumFromInt(1);
    Bignum* u1 = bignumFromInt(0);
    Bignum* v0 = v ? bignumFromInt(0) : nullptr;
    Bignum* v1 = v ? bignumFromInt(1) : nullptr;
    bool ok = r0 && r1 && u0 && u1 && (!v || (v0 && v1));
    while (ok) {
        Bignum* r2;
        Bignum* q = bignumDiv(r0, r1, &r2);
        if (!q) {
            ok = false;
            break;
        }
        if (bignumIsZero(r2)) {
            bignumFree(q);
            bignumFree(r2);
            break;
        }
        Bignum* u2 = subProduct(u0, q, u1);
        Bignum* v2 = v ? subProduct(v0, q, v1) : nullptr;
        bignumFree(q);
        bignumFree(r0);
        bignumFree(u0);
        bignumFree(v0);
        r0 = r1, r1 = r2;
        u0 = u1, u1 = u2;
        v0 = v1, v1 = v2;
        if (!u1 || (v && !v1)) ok = false;
    }
    bignumFree(r0);
    bignumFree(u0);
    bignumFree(v0);
    if (!ok) {
        bignumFree(r1);
        bignumFree(u1);
        bignumFree(v1);
        return -2;
    }
    if (u) *u = u1;
    else bignumFree(u1);
    if (v) *v = v1;
    else bignumFree(v1);
    if (g) *g = r1;
    else bignumFree(r1);
    return 0;
}

Bignum* bignumInv(const Bignum* a, const Bignum* m) {
    if (m[1] || bignumIsZero(m) || bignumIsZero(a)) return nullptr;
    Bignum* u;
    if (bignumEuclide(a, m, &u, nullptr, nullptr)) return nullptr;
    Bignum* r = bignumMod(u, m);
    bignumFree(u);
    return r;
}

Bignum* bignumShr1(const Bignum* x) {
    Bignum* r = bignumDivRadix(x, 1);
    if (r) r[1] = x[1];
    return bnNorm(r);
}

Bignum* bignumShl1(const Bignum* x) {
    int64_t n = x[0];
    Bignum* r = bnAlloc(n + 1);
    if (!r) return nullptr;
    uint32_t carry = 0;
    for (int64_t i = 0; i < n; i++) {
        r[2 + i] = (x[2 + i] << 1) | carry;
        carry = x[2 + i] >> 31;
    }
    r[2 + n] = carry;
    return bnNorm(r);
}

Bignum* bignumPower2(int64_t n) {
    if (n < 0 || n >= BIGNUM_MAX_BITS) return nullptr;
    Bignum* r = bnAlloc(n / 32 + 1);
    if (!r) return nullptr;
    r[2 + n / 32] = (uint32_t)1 << (n % 32);
    return bnNorm(r);
}

Bignum* bignumDivRadix(const Bignum* x, int64_t n) {
    if (n < 0) return nullptr;
    int64_t len = x[0], skip = n / 32;
    int s = (int)(n % 32);
    if (skip >= len) return bignumFromInt(0);
    Bignum* r = bnAlloc(len - skip);
    if (!r) return nullptr;
    for (int64_t i = 0; i < len - skip; i++) {
        uint32_t lo = x[2 + skip + i] >> s;
        uint32_t hi = (s && skip + i + 1 < len) ? x[2 + skip + i + 1] << (32 - s) : 0;
        r[2 + i] = lo | hi;
    }
    return bnNorm(r);
}

Bignum* bignumModRadix(const Bignum* x, int64_t n) {
    if (n < 0) return nullptr;
    if (n >= 32 * (int64_t)x[0]) return bignumCopy(x);
    Bignum* r = bnAlloc(n / 32 + 1);
    if (!r) return nullptr;
    for (int64_t i = 0; i <= n / 32 && i < x[0]; i++) r[2 + i] = x[2 + i];
    if (n % 32) r[2 + n / 32] &= ((uint32_t)1 << (n % 32)) - 1;
    else r[2 + n / 32] = 0;
    r[1] = x[1];
    return bnNorm(r);
}

// bits random bits (bits >= 1), the top one forced when top.
static Bignum* randomBits(int64_t bits, int top) {
    int64_t n = (bits + 31) / 32;
    Bignum* r = bnAlloc(n);
    if (!r) return nullptr;
    if (zelkRand(limbs(r), n * 4)) {
        bignumFree(r);
        return nullptr;
    }
    // Limbs are filled from four bytes each, the first byte lowest.
    for (int64_t i = 0; i < n; i++) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&r[2 + i]);
        r[2 + i] = b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    int keep = (int)((bits - 1) % 32) + 1;
    if (keep < 32) r[2 + n - 1] &= ((uint32_t)1 << keep) - 1;
    if (top) r[2 + n - 1] |= (uint32_t)1 << (keep - 1);
    return bnNorm(r);
}

Bignum* bignumRand(int64_t bits, int top) {
    if (bits <= 0) return bignumFromInt(0);
    if (bits > BIGNUM_MAX_BITS) return nullptr;
    return randomBits(bits, top);
}

// ---------------------------------------------------------------- modular arithmetic

static bool modulusOk(const Bignum* m) {
    return !m[1] && !bignumIsZero(m) && bignumNbits(m) <= BIGNUM_MAX_MODULUS_BITS;
}

Bignum* bignumMu(const Bignum* m) {
    if (!modulusOk(m)) return nullptr;
    Bignum* top = bignumPower2(2 * bignumNbits(m));
    if (!top) return nullptr;
    Bignum* mu = bignumDiv(top, m, nullptr);
    bignumFree(top);
    return mu;
}

// Barrett's estimate of the quotient is exact to within two only for
// 0 <= x < 2^(2k) and the true constant; anything else (a wrong mu, a
// larger x) is reduced by plain division instead, so the result is always
// the remainder and the work stays bounded.
Bignum* bignumModOpti(const Bignum* x, const Bignum* m, const Bignum* mu) {
    if (!modulusOk(m)) return nullptr;
    if (!x[1] && bignumCmpMag(x, m) < 0) return bignumCopy(x);
    int64_t k = bignumNbits(m);
    Bignum* r = nullptr;
    if (!mu[1] && bignumNbits(x) <= 2 * k) {
        Bignum* a = bignumAbs(x);
        Bignum* a1 = a ? bignumDivRadix(a, k - 1) : nullptr;
        Bignum* q2 = a1 ? bignumMul(a1, mu) : nullptr;
        Bignum* q3 = q2 ? bignumDivRadix(q2, k + 1) : nullptr;
        r = q3 ? subProduct(a, q3, m) : nullptr;
        for (int i = 0; r && !r[1] && i < 2 && bignumCmpMag(r, m) >= 0; i++) {
            Bignum* r2 = bignumAddSub(r, m, 1);
            bignumFree(r);
            r = r2;
        }
        if (r && (r[1] || bignumCmpMag(r, m) >= 0)) {
            bignumFree(r);
            r = nullptr;
        }
        bignumFree(a);
        bignumFree(a1);
        bignumFree(q2);
        bignumFree(q3);
        if (r && x[1] && !bignumIsZero(r)) {
            Bignum* r2 = bignumAddSub(m, r, 1);
            bignumFree(r);
            return r2;
        }
    }
    return r ? r : bignumMod(x, m);
}

Bignum* bignumMulnOpti(const Bignum* a, const Bignum* b, const Bignum* m, const Bignum* mu) {
    if (!modulusOk(m)) return nullptr;
    Bignum* am = bignumMod(a, m);
    Bignum* bm = bignumMod(b, m);
    Bignum* p = am && bm ? bignumMul(am, bm) : nullptr;
    Bignum* r = p ? bignumModOpti(p, m, mu) : nullptr;
    bignumFree(am);
    bignumFree(bm);
    bignumFree(p);
    return r;
}

// Exponentiation works on limbs of the machine's widest product: 64-bit
// limbs where a 128-bit product exists, 32-bit ones on i386. The values are
// the same either way.
#if defined(__SIZEOF_INT128__)
typedef uint64_t MLimb;
typedef unsigned __int128 MWide;
#else
typedef uint32_t MLimb;
typedef uint64_t MWide;
#endif
static constexpr int MBITS = (int)sizeof(MLimb) * 8;
static constexpr int PER = MBITS / 32;   // 32-bit limbs per MLimb

static int64_t mlimbsFor(int64_t n32) { return (n32 + PER - 1) / PER; }

static void packLimbs(MLimb* out, int64_t n, const uint32_t* a, int64_t na) {
    for (int64_t i = 0; i < n; i++) {
        MLimb v = 0;
        for (int k = PER - 1; k >= 0; k--) {
            int64_t j = i * PER + k;
            v = (MLimb)(v << 16 << 16) | (j < na ? a[j] : 0);
        }
        out[i] = v;
    }
}

static void unpackLimbs(uint32_t* out, int64_t n32, const MLimb* a) {
    for (int64_t j = 0; j < n32; j++) out[j] = (uint32_t)(a[j / PER] >> (32 * (j % PER)));
}

static MLimb* mAlloc(int64_t n) { return static_cast<MLimb*>(std::calloc((size_t)n, sizeof(MLimb))); }
static void mFree(MLimb* p, int64_t n) {
    if (!p) return;
    cryptWipe(p, (size_t)n * sizeof(MLimb));
    std::free(p);
}

static bool mGeq(const MLimb* a, const MLimb* b, int64_t n) {
    for (int64_t i = n - 1; i >= 0; i--)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}

// Adds x y to the three-limb accumulator (acc, top).
static inline void mac(MWide& acc, MLimb& top, MLimb x, MLimb y) {
    MWide p = (MWide)x * y;
    acc += p;
    top += acc < p;
}

// Shifts the accumulator right by one limb.
static inline void shiftAcc(MWide& acc, MLimb& top) {
    acc = (acc >> MBITS) | ((MWide)top << MBITS);
    top = 0;
}

// Montgomery multiplication by columns (product scanning with the reduction
// interleaved): r = a b R^-1 mod m for a, b < m (odd m, n limbs,
// R = 2^(MBITS n)). q holds n limbs of work space; r may be a or b, since
// limb k of r is written only once no later column reads limb k of a or b.
// N, when not 0, is n known at compilation, so that the loops of the common
// sizes are unrolled.
template <int N>
struct Mont {
    int64_t dyn;
    const MLimb* m;
    MLimb minv;   // -m^-1 modulo 2^MBITS
    MLimb* q;

    void mul(MLimb* r, const MLimb* a, const MLimb* b) const {
        const int64_t n = N ? N : dyn;
        MWide acc = 0;
        MLimb top = 0;
        for (int64_t i = 0; i < n; i++) {
#pragma GCC unroll 16
            for (int64_t j = 0; j < i; j++) {
                mac(acc, top, a[j], b[i - j]);
                mac(acc, top, q[j], m[i - j]);
            }
            mac(acc, top, a[i], b[0]);
            q[i] = (MLimb)acc * minv;
            mac(acc, top, q[i], m[0]);
            shiftAcc(acc, top);
        }
        column(r, acc, top, [&](int64_t i, MWide& ac, MLimb& tp) {
#pragma GCC unroll 16
            for (int64_t j = i - n + 1; j < n; j++) {
                mac(ac, tp, a[j], b[i - j]);
                mac(ac, tp, q[j], m[i - j]);
            }
        });
    }

    // r = a^2 R^-1 mod m: each cross product of a column made once and doubled.
    void sqr(MLimb* r, const MLimb* a) const {
        const int64_t n = N ? N : dyn;
        MWide acc = 0;
        MLimb top = 0;
        // Column i: the products a[j] a[i - j] for j from `from`, each pair once.
        auto squares = [&](int64_t i, int64_t from, MWide& ac, MLimb& tp) {
            MWide cross = 0;
            MLimb crossTop = 0;
            const int64_t end = (i + 1) / 2;
#pragma GCC unroll 16
            for (int64_t j = from; j < end; j++) mac(cross, crossTop, a[j], a[i - j]);
            crossTop = (MLimb)(crossTop << 1 | (MLimb)(cross >> (2 * MBITS - 1)));
            cross <<= 1;
            if (i % 2 == 0) mac(cross, crossTop, a[i / 2], a[i / 2]);
            ac += cross;
            tp += crossTop + (ac < cross);
        };
        for (int64_t i = 0; i < n; i++) {
            squares(i, 0, acc, top);
#pragma GCC unroll 16
            for (int64_t j = 0; j < i; j++) mac(acc, top, q[j], m[i - j]);
            q[i] = (MLimb)acc * minv;
            mac(acc, top, q[i], m[0]);
            shiftAcc(acc, top);
        }
        column(r, acc, top, [&](int64_t i, MWide& ac, MLimb& tp) {
            squares(i, i - n + 1, ac, tp);
#pragma GCC unroll 16
            for (int64_t j = i - n + 1; j < n; j++) mac(ac, tp, q[j], m[i - j]);
        });
    }

    // The upper columns n .. 2n - 1 (each added by add), then the final
    // subtraction.
    template <typename Add>
    void column(MLimb* r, MWide acc, MLimb top, Add add) const {
        const int64_t n = N ? N : dyn;
        for (int64_t i = n; i < 2 * n; i++) {
            add(i, acc, top);
            r[i - n] = (MLimb)acc;
            shiftAcc(acc, top);
        }
        if ((MLimb)acc || mGeq(r, m, n)) {
            MWide borrow = 0;
            for (int64_t i = 0; i < n; i++) {
                MWide d = (MWide)r[i] - m[i] - borrow;
                r[i] = (MLimb)d;
                borrow = (d >> MBITS) & 1;
            }
        }
    }
};

// The exponents of an exponentiation of one number or of several side by
// side (lanes): lane l's exponent is e[l], of limbs[l] 32-bit limbs.
struct Exponents {
    int lanes;
    const uint32_t* e[2];
    int64_t limbs[2];
    int64_t bits;   // the longest one's length
};

static Exponents oneExponent(const Bignum* e) { return {1, {limbs(e), nullptr}, {e[0], 0}, bignumNbits(e)}; }

// Bits pos .. pos + w - 1 of lane l's exponent (zero above its top).
static int expBits(const Exponents& x, int l, int64_t pos, int w) {
    int v = 0;
    for (int i = w - 1; i >= 0; i--) {
        int64_t b = pos + i;
        v = (v << 1) | (b / 32 < x.limbs[l] ? (int)((x.e[l][b / 32] >> (b % 32)) & 1) : 0);
    }
    return v;
}

// Fixed-window exponentiation, left to right: result = base^e in the
// representation that mul works in, one being its 1. A number is x.lanes
// lanes of n limbs one after the other, each lane raised to its own
// exponent. table holds 2^w numbers; with lanes, pick (one number) gathers
// each lane's part of the table entry of its digit.
template <typename L, typename Mul, typename Sqr>
static void windowExp(L* result, const L* base, const L* one, const Exponents& x, int64_t n, int w, L* table,
                      L* pick, Mul mul, Sqr sqr) {
    const int64_t size = n * x.lanes;
    const size_t bytes = (size_t)size * sizeof(L);
    std::memcpy(table, one, bytes);
    std::memcpy(table + size, base, bytes);
    for (int i = 2; i < (1 << w); i++) mul(table + i * size, table + (i - 1) * size, base);
    int64_t digits = (x.bits + w - 1) / w;
    for (int64_t d = digits - 1; d >= 0; d--) {
        int64_t pos = d * w;
        // The top window may reach past the last bit.
        int width = (int)std::min<int64_t>(w, x.bits - pos);
        const L* factor = nullptr;
        bool any = false;
        for (int l = 0; l < x.lanes; l++) {
            int digit = expBits(x, l, pos, width);
            any |= digit != 0;
            if (x.lanes == 1) factor = table + digit * size;
            else std::memcpy(pick + l * n, table + digit * size + l * n, (size_t)n * sizeof(L));
        }
        if (x.lanes > 1) factor = pick;
        if (d == digits - 1) {
            std::memcpy(result, factor, bytes);
            continue;
        }
        for (int i = 0; i < width; i++) sqr(result, result);
        if (any) mul(result, result, factor);
    }
}

static int windowFor(int64_t ebits) { return ebits <= 24 ? 1 : ebits <= 96 ? 3 : ebits <= 384 ? 4 : 5; }

// c^|e| mod m for 0 <= c < m, m > 1 odd.
template <int N>
static void montExp(int64_t n, MLimb* mm, MLimb* R2, MLimb* base, MLimb* one, MLimb* res, MLimb* unit, MLimb* t,
                    MLimb* table, const Bignum* e, int w) {
    MLimb inv = mm[0];   // Newton's iteration: each step doubles the correct low bits
    for (int i = 0; i < 7; i++) inv *= (MLimb)2 - mm[0] * inv;
    Mont<N> ctx{n, mm, (MLimb)(0 - inv), t};
    unit[0] = 1;
    ctx.mul(one, R2, unit);    // R mod m
    ctx.mul(base, base, R2);   // c R mod m
    windowExp<MLimb>(res, base, one, oneExponent(e), n, w, table, nullptr,
                     [&](MLimb* r, const MLimb* a, const MLimb* b) { ctx.mul(r, a, b); },
                     [&](MLimb* r, const MLimb* a) { ctx.sqr(r, a); });
    ctx.mul(res, res, unit);
}

// R^2 mod m for R = 2^rbits.
static Bignum* r2Mod(const Bignum* m, int64_t rbits) {
    Bignum* r2 = bignumPower2(2 * rbits);
    Bignum* rr = r2 ? bignumMod(r2, m) : nullptr;
    bignumFree(r2);
    return rr;
}

// R^2 mod m, R the power of two of m's Montgomery limbs.
static Bignum* montR2(const Bignum* m) { return r2Mod(m, mlimbsFor(m[0]) * MBITS); }

// R^2 mod m for each way of multiplying, a NULL one made per call. A key
// keeps both, since the way can be switched between its uses.
struct MontSquares {
    const Bignum* limbs;    // montR2
    const Bignum* limbs52;  // amm52R2
};

// 52-bit limbs, for bignumAmm52: k of them from the na limbs of a (zero
// above), and back to n32 32-bit limbs.
static void pack52(uint64_t* out, int64_t k, const uint32_t* a, int64_t na) {
    for (int64_t j = 0; j < k; j++) {
        uint64_t v = 0;
        for (int64_t w = 52 * j / 32; w < na && 32 * w < 52 * (j + 1); w++) {
            int64_t shift = 32 * w - 52 * j;   // where limb w starts, from bit 0 of limb j
            v |= shift >= 0 ? (uint64_t)a[w] << shift : (uint64_t)a[w] >> -shift;
        }
        out[j] = v & (((uint64_t)1 << 52) - 1);
    }
}

static void unpack52(uint32_t* out, int64_t n32, const uint64_t* a, int64_t k) {
    for (int64_t i = 0; i < n32; i++) {
        int64_t j = 32 * i / 52, at = 32 * i - 52 * j;
        uint64_t v = j < k ? a[j] >> at : 0;
        if (at > 20 && j + 1 < k) v |= a[j + 1] << (52 - at);
        out[i] = (uint32_t)v;
    }
}

// out[l] = c[l]^|e[l]| mod m[l] for each of the lanes, 0 <= c[l] < m[l],
// m[l] > 1 odd, by amm on k 52-bit limbs (4 m[l] < 2^(52 k)): the numbers
// stay below 2m until the last step. given[l] is m[l]'s amm52R2 or NULL.
// false when memory runs out.
static bool powAmm52(const Bignum* const* c, const Bignum* const* e, const Bignum* const* m,
                     const Bignum* const* given, int lanes, int64_t k, Amm52 amm, Bignum** out) {
    Exponents x{lanes, {}, {}, 0};
    for (int l = 0; l < lanes; l++) {
        x.e[l] = limbs(e[l]), x.limbs[l] = e[l][0], x.bits = std::max(x.bits, bignumNbits(e[l]));
        out[l] = nullptr;
    }
    const int64_t size = k * lanes;
    int w = windowFor(x.bits);
    int64_t words = size * (7 + ((int64_t)1 << w));
    uint64_t* work = static_cast<uint64_t*>(std::calloc((size_t)words, 8));
    if (!work) return false;
    uint64_t *mm = work, *R2 = mm + size, *base = R2 + size, *one = base + size, *res = one + size,
             *unit = res + size, *pick = unit + size, *table = pick + size;
    uint64_t m0inv[2];
    bool ok = true;
    for (int l = 0; l < lanes; l++) {
        Bignum* made = given[l] ? nullptr : r2Mod(m[l], 52 * k);
        const Bignum* rr = given[l] ? given[l] : made;
        if (!rr) ok = false;
        else pack52(R2 + l * k, k, limbs(rr), rr[0]);
        bignumFree(made);
        pack52(mm + l * k, k, limbs(m[l]), m[l][0]);
        pack52(base + l * k, k, limbs(c[l]), c[l][0]);
        unit[l * k] = 1;
        uint64_t inv = mm[l * k];   // Newton's iteration: each step doubles the correct low bits
        for (int i = 0; i < 6; i++) inv *= 2 - mm[l * k] * inv;
        m0inv[l] = (0 - inv) & (((uint64_t)1 << 52) - 1);
    }
    auto mul = [&](uint64_t* r, const uint64_t* a, const uint64_t* b) { amm(r, a, b, mm, m0inv); };
    if (ok) {
        mul(one, R2, unit);     // R mod m (or that plus m)
        mul(base, base, R2);   // c R mod m (or that plus m)
        windowExp<uint64_t>(res, base, one, x, k, w, table, pick, mul,
                            [&](uint64_t* r, const uint64_t* a) { mul(r, a, a); });
        mul(res, res, unit);   // at most m, m itself only for a multiple of m
    }
    for (int l = 0; ok && l < lanes; l++) {
        out[l] = bnAlloc(m[l][0]);
        if (out[l]) {
            unpack52(limbs(out[l]), m[l][0], res + l * k, k);
            out[l] = bnNorm(out[l]);
        }
        if (out[l] && bignumCmpMag(out[l], m[l]) >= 0) {
            bignumFree(out[l]);
            out[l] = bignumFromInt(0);
        }
        ok = out[l] != nullptr;
    }
    cryptWipe(work, (size_t)words * 8);
    std::free(work);
    return ok;
}

// The 52-bit limbs for m (4m below their radix power), rounded up to whole
// registers of 4.
static int64_t amm52Limbs(const Bignum* m) { return ((bignumNbits(m) + 2 + 51) / 52 + 3) / 4 * 4; }

// R^2 mod m, R the power of two of m's 52-bit limbs.
static Bignum* amm52R2(const Bignum* m) { return r2Mod(m, 52 * amm52Limbs(m)); }

// c^|e| mod m for 0 <= c < m, m > 1 odd; R^2 mod m given (or NULL) or made here.
static Bignum* powMont(const Bignum* c, const Bignum* e, const Bignum* m, const MontSquares* given) {
    const int64_t k = amm52Limbs(m);
    if (Amm52 amm = bignumAmm52(k, 1)) {
        const Bignum* rr = given ? given->limbs52 : nullptr;
        Bignum* r;
        return powAmm52(&c, &e, &m, &rr, 1, k, amm, &r) ? r : nullptr;
    }
    int64_t n32 = m[0], n = mlimbsFor(n32);
    int64_t ebits = bignumNbits(e);
    int w = windowFor(ebits);
    Bignum* made = given && given->limbs ? nullptr : montR2(m);
    const Bignum* rr = given && given->limbs ? given->limbs : made;
    int64_t words = n * (8 + ((int64_t)1 << w)) + 2;
    MLimb* work = rr ? mAlloc(words) : nullptr;
    Bignum* out = nullptr;
    if (work) {
        MLimb *mm = work, *R2 = mm + n, *base = R2 + n, *one = base + n, *res = one + n, *unit = res + n,
              *t = unit + n, *table = t + 2 * n + 2;
        packLimbs(mm, n, limbs(m), n32);
        packLimbs(R2, n, limbs(rr), rr[0]);
        packLimbs(base, n, limbs(c), c[0]);
        // The sizes of 512- to 4096-bit moduli (RSA keys and their primes).
        constexpr int K = 64 / MBITS;
        switch (n) {
        case 8 * K: montExp<8 * K>(n, mm, R2, base, one, res, unit, t, table, e, w); break;
        case 12 * K: montExp<12 * K>(n, mm, R2, base, one, res, unit, t, table, e, w); break;
        case 16 * K: montExp<16 * K>(n, mm, R2, base, one, res, unit, t, table, e, w); break;
        case 24 * K: montExp<24 * K>(n, mm, R2, base, one, res, unit, t, table, e, w); break;
        case 32 * K: montExp<32 * K>(n, mm, R2, base, one, res, unit, t, table, e, w); break;
        default: montExp<0>(n, mm, R2, base, one, res, unit, t, table, e, w); break;
        }
        out = bnAlloc(n * PER);
        if (out) {
            unpackLimbs(limbs(out), n * PER, res);
            out = bnNorm(out);
        }
    }
    mFree(work, words);
    bignumFree(made);
    return out;
}

// The same for an even m, reducing every product by division.
static Bignum* powPlain(const Bignum* c, const Bignum* e, const Bignum* m) {
    int64_t n = m[0];
    int64_t ebits = bignumNbits(e);
    int w = windowFor(ebits);
    int64_t words = n * (5 + ((int64_t)1 << w));
    uint32_t* work = static_cast<uint32_t*>(std::calloc((size_t)words, 4));
    if (!work) return nullptr;
    uint32_t *one = work, *base = one + n, *res = base + n, *prod = res + n, *table = prod + 2 * n;
    one[0] = 1;
    std::memcpy(base, limbs(c), (size_t)c[0] * 4);
    bool ok = true;
    auto mul = [&](uint32_t* r, const uint32_t* a, const uint32_t* b) {
        magMul(prod, a, n, b, n);
        ok = magDivmod(nullptr, r, prod, 2 * n, limbs(m), n) && ok;
    };
    windowExp<uint32_t>(res, base, one, oneExponent(e), n, w, table, nullptr, mul,
                        [&](uint32_t* r, const uint32_t* a) { mul(r, a, a); });
    Bignum* out = ok ? bnFromMag(res, n, 0) : nullptr;
    cryptWipe(work, (size_t)words * 4);
    std::free(work);
    return out;
}

// c^|e| mod m for 0 <= c < m; rr as for powMont, or NULL.
static Bignum* powMod(const Bignum* c, const Bignum* e, const Bignum* m, const MontSquares* rr = nullptr) {
    if (bignumIsZero(e) || (m[0] == 1 && m[2] == 1)) {
        Bignum* one = bignumFromInt(1);
        Bignum* r = one ? bignumMod(one, m) : nullptr;
        bignumFree(one);
        return r;
    }
    return (m[2] & 1) ? powMont(c, e, m, rr) : powPlain(c, e, m);
}

// x^|e| mod m with m's R^2 (or NULL).
static Bignum* expMagnitude(const Bignum* x, const Bignum* e, const Bignum* m, const MontSquares* rr) {
    Bignum* c = bignumMod(x, m);
    Bignum* r = c ? powMod(c, e, m, rr) : nullptr;
    bignumFree(c);
    return r;
}

// Every product is reduced modulo m as it is made (Montgomery's form for an
// odd modulus), so mu, which a program computes once, is not needed here.
Bignum* bignumExpNOpti(const Bignum* x, const Bignum* e, const Bignum* m, const Bignum*) {
    if (!modulusOk(m) || bignumNbits(e) > BIGNUM_MAX_MODULUS_BITS) return nullptr;
    Bignum* r = expMagnitude(x, e, m, nullptr);
    if (!r || !e[1]) return r;
    Bignum* u = nullptr;
    if (!bignumIsZero(r)) bignumEuclide(r, m, &u, nullptr, nullptr);
    bignumFree(r);
    if (!u) return nullptr;
    Bignum* inv = bignumMod(u, m);
    bignumFree(u);
    return inv;
}

// The exponent for a prime modulus p: d = a p + b gives x^d = x^(a + b)
// modulo p, since x^p = x.
static Bignum* fermatExponent(const Bignum* d, const Bignum* p) {
    if (bignumCmpMag(d, p) < 0) return bignumCopy(d);
    Bignum* b;
    Bignum* a = bignumDiv(d, p, &b);
    Bignum* r = a && b ? bignumAddSub(a, b, 0) : nullptr;
    bignumFree(a);
    bignumFree(b);
    return r;
}

// Whether c^e mod m is made by Montgomery's multiplication.
static bool montgomeryFits(const Bignum* e, const Bignum* m) {
    return !bignumIsZero(e) && (m[2] & 1) && !(m[0] == 1 && m[2] == 1);
}

// m1 = x^dp mod p and m2 = x^dq mod q, or both NULL. Primes of one size
// (every RSA key's) are worked side by side where the processor allows.
static void exponentiateHalves(const Bignum* x, const Bignum* dp, const Bignum* dq, const Bignum* p, const Bignum* q,
                               const MontSquares* rrp, const MontSquares* rrq, Bignum** m1, Bignum** m2) {
    Amm52 amm = montgomeryFits(dp, p) && montgomeryFits(dq, q) && amm52Limbs(p) == amm52Limbs(q)
                    ? bignumAmm52(amm52Limbs(p), 2)
                    : nullptr;
    if (amm) {
        Bignum* c[2] = {bignumMod(x, p), bignumMod(x, q)};
        const Bignum *cc[2] = {c[0], c[1]}, *e[2] = {dp, dq}, *m[2] = {p, q};
        const Bignum* rr[2] = {rrp ? rrp->limbs52 : nullptr, rrq ? rrq->limbs52 : nullptr};
        Bignum* out[2] = {nullptr, nullptr};
        if (c[0] && c[1]) powAmm52(cc, e, m, rr, 2, amm52Limbs(p), amm, out);
        *m1 = out[0], *m2 = out[1];
        bignumFree(c[0]);
        bignumFree(c[1]);
    } else {
        *m1 = expMagnitude(x, dp, p, rrp);
        *m2 = expMagnitude(x, dq, q, rrq);
    }
    if (*m1 && *m2) return;
    bignumFree(*m1);
    bignumFree(*m2);
    *m1 = *m2 = nullptr;
}

// Garner's recombination of x^dp mod p and x^dq mod q, v = q^-1 mod p.
static Bignum* crtCombine(const Bignum* x, const Bignum* dp, const Bignum* dq, const Bignum* p, const Bignum* q,
                          const Bignum* v, const Bignum* mup, const MontSquares* rrp, const MontSquares* rrq) {
    Bignum *m1 = nullptr, *m2 = nullptr;
    if (dp && dq) exponentiateHalves(x, dp, dq, p, q, rrp, rrq, &m1, &m2);
    Bignum* diff = m1 && m2 ? bignumAddSub(m1, m2, 1) : nullptr;
    Bignum* h1 = diff ? bignumModOpti(diff, p, mup) : nullptr;
    Bignum* h = h1 ? bignumMulnOpti(h1, v, p, mup) : nullptr;
    Bignum* hq = h ? bignumMul(h, q) : nullptr;
    Bignum* r = hq ? bignumAddSub(m2, hq, 0) : nullptr;
    for (Bignum* t : {m1, m2, diff, h1, h, hq}) bignumFree(t);
    return r;
}

static bool crtArgumentsOk(const Bignum* d, const Bignum* p, const Bignum* q) {
    return !d[1] && modulusOk(p) && modulusOk(q) && bignumNbits(d) <= BIGNUM_MAX_MODULUS_BITS;
}

Bignum* bignumExpChineseOpti(const Bignum* x, const Bignum* d, const Bignum* p, const Bignum* q, const Bignum*,
                             const Bignum* v, const Bignum* mup, const Bignum*) {
    if (!crtArgumentsOk(d, p, q)) return nullptr;
    Bignum* dp = fermatExponent(d, p);
    Bignum* dq = fermatExponent(d, q);
    Bignum* r = crtCombine(x, dp, dq, p, q, v, mup, nullptr, nullptr);
    bignumFree(dp);
    bignumFree(dq);
    return r;
}

Bignum* bignumExpChinese(const Bignum* x, const Bignum* d, const Bignum* p, const Bignum* q) {
    if (d[1] || !modulusOk(p) || !modulusOk(q)) return nullptr;
    Bignum *u, *v;
    if (bignumEuclide(p, q, &u, &v, nullptr)) return nullptr;
    Bignum* mup = bignumMu(p);
    Bignum* muq = bignumMu(q);
    Bignum* r = mup && muq ? bignumExpChineseOpti(x, d, p, q, u, v, mup, muq) : nullptr;
    for (Bignum* t : {u, v, mup, muq}) bignumFree(t);
    return r;
}

struct BignumCrt {
    Bignum *d, *p, *q;         // the key, to recognise it
    Bignum *dp, *dq, *v, *mu;  // the reduced exponents, q^-1 mod p, Barrett's constant of p
    Bignum *rrp, *rrq;         // montR2 of each odd prime, else NULL
    Bignum *rr52p, *rr52q;     // amm52R2 of each odd prime, else NULL
};

void bignumCrtFree(BignumCrt* k) {
    if (!k) return;
    for (Bignum* t : {k->d, k->p, k->q, k->dp, k->dq, k->v, k->mu, k->rrp, k->rrq, k->rr52p, k->rr52q}) bignumFree(t);
    std::free(k);
}

BignumCrt* bignumCrtCreate(const Bignum* d, const Bignum* p, const Bignum* q) {
    if (!crtArgumentsOk(d, p, q)) return nullptr;
    BignumCrt* k = static_cast<BignumCrt*>(std::calloc(1, sizeof(BignumCrt)));
    if (!k) return nullptr;
    Bignum* u = nullptr;
    bool ok = !bignumEuclide(p, q, &u, &k->v, nullptr);
    bignumFree(u);
    k->d = bignumCopy(d), k->p = bignumCopy(p), k->q = bignumCopy(q);
    k->dp = fermatExponent(d, p), k->dq = fermatExponent(d, q), k->mu = bignumMu(p);
    // An even (so not prime) modulus is reduced by division, as powMod does.
    // Both ways' squares, whatever the processor: the instructions can be
    // switched on or off between uses of the key.
    if (p[2] & 1) k->rrp = montR2(p), k->rr52p = amm52R2(p);
    if (q[2] & 1) k->rrq = montR2(q), k->rr52q = amm52R2(q);
    ok = ok && k->v && k->d && k->p && k->q && k->dp && k->dq && k->mu && ((k->rrp && k->rr52p) || !(p[2] & 1)) &&
         ((k->rrq && k->rr52q) || !(q[2] & 1));
    if (ok) return k;
    bignumCrtFree(k);
    return nullptr;
}

bool bignumCrtIs(const BignumCrt* k, const Bignum* d, const Bignum* p, const Bignum* q) {
    return k && bignumCmp(k->p, p) == 0 && bignumCmp(k->q, q) == 0 && bignumCmp(k->d, d) == 0;
}

Bignum* bignumCrtExp(const BignumCrt* k, const Bignum* x) {
    const MontSquares sp{k->rrp, k->rr52p}, sq{k->rrq, k->rr52q};
    return crtCombine(x, k->dp, k->dq, k->p, k->q, k->v, k->mu, &sp, &sq);
}

// ---------------------------------------------------------------- primes

// Witnesses needed for an error of at most 4^-64 below 1024 bits, and the
// counts of FIPS 186-5 table B.1 for the sizes of RSA primes.
static int witnessesFor(int64_t bits, int rounds) {
    int w = bits < 1024 ? 64 : bits < 1536 ? 5 : 4;
    int asked = rounds / 2 + (rounds > 0 && rounds % 2);
    return std::max(w, asked);
}

int bignumIsPrimal(const Bignum* p, const Bignum*, const Bignum*, int rounds) {
    if (p[1] || bignumNbits(p) < 2) return 0;
    if (p[0] == 1 && p[2] <= 3) return 1;
    if (!(p[2] & 1)) return 0;
    int64_t bits = bignumNbits(p);
    Bignum* one = bignumFromInt(1);
    Bignum* nm1 = one ? bignumAddSub(p, one, 1) : nullptr;
    int64_t s = nm1 ? bignumLowestBit(nm1) : 0;
    Bignum* t = nm1 ? bignumDivRadix(nm1, s) : nullptr;
    int result = t ? 1 : -1;
    for (int left = witnessesFor(bits, rounds); result == 1 && left > 0;) {
        Bignum* w = randomBits(bits, 0);
        if (!w) {
            result = -1;
            break;
        }
        if (bignumIsZero(w) || bignumCmp(w, nm1) > 0) {
            bignumFree(w);
            continue;
        }
        Bignum* y = powMod(w, t, p);
        bignumFree(w);
        bool pass = y && bignumCmp(y, one) == 0;
        for (int64_t i = 0; y && !pass; i++) {
            if (bignumCmp(y, nm1) == 0) pass = true;
            else if (i == s - 1) break;
            else {
                Bignum* y2 = bignumMulMod(y, y, p);
                bignumFree(y);
                y = y2;
                if (y && bignumCmp(y, one) == 0) break;
            }
        }
        if (!y) result = -1;
        else if (!pass) result = 0;
        bignumFree(y);
        left--;
    }
    for (Bignum* b : {one, nm1, t}) bignumFree(b);
    return result;
}

// Odd primes below 2048 grouped into products that fit 32 bits, so that a
// candidate is divided once per group.
struct SmallPrimes {
    uint32_t primes[320];
    int count = 0;
    uint32_t products[200];
    int groupEnd[200];   // index past the group's last prime
    int groups = 0;
    SmallPrimes() {
        bool composite[2048] = {};
        for (uint32_t i = 3; i < 2048; i += 2) {
            if (composite[i]) continue;
            primes[count++] = i;
            for (uint32_t j = i * i; j < 2048; j += 2 * i) composite[j] = true;
        }
        uint64_t product = 1;
        for (int i = 0; i < count; i++) {
            if (product * primes[i] > 0xFFFFFFFFu) {
                products[groups] = (uint32_t)product;
                groupEnd[groups++] = i;
                product = 1;
            }
            product *= primes[i];
        }
        products[groups] = (uint32_t)product;
        groupEnd[groups++] = count;
    }
};
static const SmallPrimes smallPrimes;

// True when a small prime other than x itself divides x.
static bool hasSmallFactor(const Bignum* x) {
    int first = 0;
    for (int g = 0; g < smallPrimes.groups; g++) {
        uint32_t r = magModSmall(limbs(x), x[0], smallPrimes.products[g]);
        for (int i = first; i < smallPrimes.groupEnd[g]; i++) {
            uint32_t p = smallPrimes.primes[i];
            if (r % p == 0 && !(x[0] == 1 && x[2] == p)) return true;
        }
        first = smallPrimes.groupEnd[g];
    }
    return false;
}

Bignum* bignumPrimal(int64_t bits, int rounds) {
    if (bits > BIGNUM_MAX_PRIME_BITS) return nullptr;
    if (bits < 2) bits = 2;
    for (;;) {
        Bignum* c = randomBits(bits, 1);
        if (!c) return nullptr;
        c[2] |= 1;
        int verdict = hasSmallFactor(c) ? 0 : bignumIsPrimal(c, nullptr, nullptr, rounds);
        if (verdict == 1) return c;
        bignumFree(c);
        if (verdict < 0) return nullptr;
    }
}
