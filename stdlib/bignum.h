// Signed integers of any size as C arrays of 32-bit words: [limb count n >= 1,
// sign 0 or 1, n limbs least significant first], always in normal form (no
// high zero limbs above the lowest, zero never negative) and never changed
// once made. Every routine returns a new array (malloc'd; free it with
// bignumFree, which clears it first) or NULL: for the cases named below, for
// a result over BIGNUM_MAX_BITS bits, and when memory runs out.
#pragma once
#include <cstddef>
#include <cstdint>

// The largest result, in bits.
constexpr int64_t BIGNUM_MAX_BITS = (int64_t)1 << 20;
// The largest modulus or exponent of the modular and RSA routines, in bits.
constexpr int64_t BIGNUM_MAX_MODULUS_BITS = 16384;
// The largest prime that bignumPrimal makes, in bits.
constexpr int64_t BIGNUM_MAX_PRIME_BITS = 8192;

typedef uint32_t Bignum;

inline int64_t bignumLimbs(const Bignum* x) { return x[0]; }
inline bool bignumNegative(const Bignum* x) { return x[1] != 0; }
inline bool bignumIsZero(const Bignum* x) { return x[0] == 1 && x[2] == 0; }

void bignumFree(Bignum* x);
Bignum* bignumFromInt(int64_t n);
Bignum* bignumCopy(const Bignum* x);
Bignum* bignumNeg(const Bignum* x);
Bignum* bignumAbs(const Bignum* x);

int bignumCmp(const Bignum* a, const Bignum* b);
// Compares the magnitudes.
int bignumCmpMag(const Bignum* a, const Bignum* b);
int64_t bignumNbits(const Bignum* x);
int64_t bignumLowestBit(const Bignum* x);
int bignumBit(const Bignum* x, int64_t n);
// x modulo 2^31 as a signed 31-bit number.
int32_t bignumToInt31(const Bignum* x);

// Text and bytes.
Bignum* bignumFromBin(const void* bytes, int64_t len);
int64_t bignumStringBin(const Bignum* x, int64_t width, unsigned char* out);
Bignum* bignumFromHex(const char* text, int64_t len);
Bignum* bignumFromDec(const char* text, int64_t len);
// malloc'd NUL-terminated text; NULL when memory runs out.
char* bignumToHex(const Bignum* x);
char* bignumToDec(const Bignum* x);

// Arithmetic.
Bignum* bignumAddSub(const Bignum* a, const Bignum* b, int sub);
Bignum* bignumMul(const Bignum* a, const Bignum* b);
Bignum* bignumDiv(const Bignum* a, const Bignum* b, Bignum** remainder);
Bignum* bignumMod(const Bignum* a, const Bignum* m);
Bignum* bignumMulMod(const Bignum* a, const Bignum* b, const Bignum* m);
Bignum* bignumPgcd(const Bignum* a, const Bignum* b);
int bignumEuclide(const Bignum* a, const Bignum* b, Bignum** u, Bignum** v, Bignum** g);
Bignum* bignumInv(const Bignum* a, const Bignum* m);
Bignum* bignumShr1(const Bignum* x);
Bignum* bignumShl1(const Bignum* x);
Bignum* bignumPower2(int64_t n);
Bignum* bignumDivRadix(const Bignum* x, int64_t n);
Bignum* bignumModRadix(const Bignum* x, int64_t n);
// Random bits from the kernel source; NULL when it fails.
Bignum* bignumRand(int64_t bits, int top);

// Modular arithmetic. A modulus or an exponent over BIGNUM_MAX_MODULUS_BITS
// bits gives NULL.
Bignum* bignumMu(const Bignum* m);
Bignum* bignumModOpti(const Bignum* x, const Bignum* m, const Bignum* mu);
Bignum* bignumMulnOpti(const Bignum* a, const Bignum* b, const Bignum* m, const Bignum* mu);
Bignum* bignumExpNOpti(const Bignum* x, const Bignum* e, const Bignum* m, const Bignum* mu);
Bignum* bignumExpChineseOpti(const Bignum* x, const Bignum* d, const Bignum* p, const Bignum* q, const Bignum* u,
                             const Bignum* v, const Bignum* mup, const Bignum* muq);
Bignum* bignumExpChinese(const Bignum* x, const Bignum* d, const Bignum* p, const Bignum* q);
// The constants of x^d mod pq by Chinese remaindering, made once for a key
// used many times: bignumCrtExp(k, x) gives what bignumExpChinese(x, d, p, q)
// gives. NULL where bignumExpChinese would give NULL for every x.
struct BignumCrt;
BignumCrt* bignumCrtCreate(const Bignum* d, const Bignum* p, const Bignum* q);
bool bignumCrtIs(const BignumCrt* k, const Bignum* d, const Bignum* p, const Bignum* q);
Bignum* bignumCrtExp(const BignumCrt* k, const Bignum* x);
void bignumCrtFree(BignumCrt* k);
int bignumIsPrimal(const Bignum* p, const Bignum* one, const Bignum* two, int rounds);
Bignum* bignumPrimal(int64_t bits, int rounds);
