// The big-number text readers on arbitrary bytes must end without fault and
// read back what they write; numbers made from the bytes must satisfy
// a = q b + r with 0 <= r < |b|, Barrett reduction must equal plain
// reduction whatever constant it is given, u a + v b = g, and modular
// exponentiation must equal repeated multiplication and reduction on the
// portable path and on the processor's instructions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bignum.h"
#include "cryptcpu.h"

static void check(bool ok) {
    if (!ok) abort();
}

static bool same(const Bignum* a, const Bignum* b) { return a && b && bignumCmp(a, b) == 0; }

// Text written by one routine is read back by its reader.
static void roundTrip(const Bignum* x) {
    char* hex = bignumToHex(x);
    char* dec = bignumToDec(x);
    check(hex && dec);
    Bignum* h = bignumFromHex(hex, (int64_t)strlen(hex));
    Bignum* d = bignumFromDec(dec, (int64_t)strlen(dec));
    check(same(h, x) && same(d, x));
    bignumFree(h);
    bignumFree(d);
    free(hex);
    free(dec);
}

// a - (q b + r), which must be zero.
static bool recombines(const Bignum* a, const Bignum* q, const Bignum* b, const Bignum* r) {
    Bignum* qb = bignumMul(q, b);
    Bignum* sum = qb ? bignumAddSub(qb, r, 0) : nullptr;
    bool ok = same(sum, a);
    bignumFree(qb);
    bignumFree(sum);
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    for (Bignum* x : {bignumFromHex(text, (int64_t)size), bignumFromDec(text, (int64_t)size)}) {
        check(x != nullptr);   // the input is far below the size bound
        roundTrip(x);
        bignumFree(x);
    }
    if (size < 2) return 0;
    // Two signed numbers: the first byte's bits give the signs and the split.
    size_t split = 1 + (data[0] >> 2) % (size - 1);
    Bignum* a0 = bignumFromBin(data + 1, (int64_t)split - 1);
    Bignum* b0 = bignumFromBin(data + split, (int64_t)(size - split));
    Bignum* a = (data[0] & 1) ? bignumNeg(a0) : bignumCopy(a0);
    Bignum* b = (data[0] & 2) ? bignumNeg(b0) : bignumCopy(b0);
    check(a && b);
    roundTrip(a);

    Bignum* r = nullptr;
    Bignum* q = bignumDiv(a, b, &r);
    if (bignumIsZero(b)) {
        check(!q && !r);
    } else {
        check(q && r && !bignumNegative(r) && bignumCmpMag(r, b) < 0 && recombines(a, q, b, r));
    }

    if (!bignumNegative(b) && !bignumIsZero(b) && bignumNbits(b) <= BIGNUM_MAX_MODULUS_BITS) {
        Bignum* mod = bignumMod(a, b);
        Bignum* mu = bignumMu(b);
        Bignum* one = bignumFromInt(1);
        for (const Bignum* k : {(const Bignum*)mu, (const Bignum*)a0, (const Bignum*)one, (const Bignum*)b}) {
            Bignum* opti = bignumModOpti(a, b, k);
            check(same(opti, mod));
            bignumFree(opti);
        }
        // a^e mod b by squaring and multiplying with plain reduction.
        uint32_t bits = data[0] | (uint32_t)data[size - 1] << 8;
        Bignum* e = bignumFromInt(bits);
        bool before = cryptBignumInstructions();
        cryptUseInstructions(false);
        Bignum* power = bignumExpNOpti(a, e, b, nullptr);
        cryptUseInstructions(true);
        Bignum* fast = cryptBignumInstructions() ? bignumExpNOpti(a, e, b, nullptr) : bignumCopy(power);
        cryptUseInstructions(before);
        check(same(fast, power));
        bignumFree(fast);
        Bignum* slow = bignumMod(one, b);
        for (int i = 15; i >= 0 && slow; i--) {
            Bignum* sq = bignumMulMod(slow, slow, b);
            bignumFree(slow);
            slow = sq;
            if (slow && ((bits >> i) & 1)) {
                Bignum* m = bignumMulMod(slow, a, b);
                bignumFree(slow);
                slow = m;
            }
        }
        check(same(power, slow));
        for (Bignum* x : {e, power, slow}) bignumFree(x);
        Bignum* square = bignumMul(a, a);
        Bignum* squareMod = bignumMod(square, b);
        Bignum* squareOpti = bignumMulnOpti(a, a, b, mu);
        check(same(squareMod, squareOpti));
        for (Bignum* x : {mod, mu, one, square, squareMod, squareOpti}) bignumFree(x);
    }

    Bignum *u, *v, *g;
    if (bignumEuclide(a, b, &u, &v, &g) == 0) {
        Bignum* ua = bignumMul(u, a);
        Bignum* vb = bignumMul(v, b);
        Bignum* sum = ua && vb ? bignumAddSub(ua, vb, 0) : nullptr;
        check(same(sum, g));
        for (Bignum* x : {u, v, g, ua, vb, sum}) bignumFree(x);
    } else {
        check(bignumIsZero(a) || bignumIsZero(b));
    }
    for (Bignum* x : {a0, b0, a, b, q, r}) bignumFree(x);
    return 0;
}
