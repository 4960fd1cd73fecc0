/*
 * Exposes big-integer arithmetic to the language as natives and registers them in one table,
 * together with the RSA padding natives. A Bignum travels as an external value with bigForget
 * attached, which logs and frees it; _bignumGet recovers the pointer. Each native reads its
 * arguments from the stack, with the last argument at slot 0, and replaces them with its result
 * through bigResult, bigTupleResult, pushText or stackResult. A nil argument, or a NULL from the
 * underlying routine, gives nil. The BIGN, INT1 and BIGINT macros stamp out the natives that
 * follow this pattern.
 */
#include "stdlib_bignum.h"

#include <cstdlib>
#include <cstring>

#include "native.h"
#include "rsa.h"
#include "stdlib_core.h"
#include "term.h"

// ---------------------------------------------------------------- values

static void bigForget(Memory* m, void* pointer, int) {
    // The log shows only the low 32 bits of the address; the int argument is not used.
    memoryPrintf(m, LOG_DEBUG, "Forget bignum %d\n", (int)(uint32_t)reinterpret_cast<uintptr_t>(pointer));
    bignumFree(static_cast<Bignum*>(pointer));
}

// Looks the value up with the same bigForget function that bigPush attaches.
Bignum* _bignumGet(Value v) { return static_cast<Bignum*>(valueExternal(v, bigForget)); }

Value bigPush(Thread* th, Bignum* x) {
    // A NULL number is pushed as nil. Otherwise the pointer is pushed with bigForget, so it is
    // freed through that function.
    if (!x) return stackPush(th, NIL);
    return stackPushExternal(th, x, bigForget, nullptr);
}

// The native's result x (owned; nil for NULL) replaces its nargs arguments.
static int bigResult(Thread* th, int nargs, Bignum* x) {
    if (!x) return stackResult(th, nargs, NIL);
    // Success is judged by stack height: exactly one slot more means the push worked, and anything
    // else gives nil.
    int base = th->top;
    bigPush(th, x);
    if (th->top != base + 1) return stackResult(th, nargs, NIL);
    return stackResultTop(th, nargs);
}

// The tuple of the k arrays (all owned) replaces the nargs arguments; nil
// when any is NULL or cannot be pushed.
static int bigTupleResult(Thread* th, int nargs, Bignum** items, int k) {
    // base is the height before any push; on success exactly one value, the tuple, sits above it.
    int base = th->top;
    bool ok = true;
    for (int i = 0; i < k; i++) {
        // Once one item fails, every later item is freed and not pushed, so each item ends up
        // either on the stack or freed.
        if (ok && items[i]) {
            bigPush(th, items[i]);
            // The value just pushed is at slot 0; nil there also counts as failure.
            ok = th->top == base + i + 1 && stackGet(th, 0) != NIL;
        } else {
            bignumFree(items[i]);
            ok = false;
        }
    }
    if (!ok) {
        // All items pushed so far are dropped before nil replaces the arguments.
        stackDrop(th, th->top - base);
        return stackResult(th, nargs, NIL);
    }
    // stackDeftab gathers the k pushed values; the check then wants one value above base. For k =
    // 2 the height goes from base + 2 to base + 1.
    stackDeftab(th, k);
    if (th->top != base + 1) {
        stackDrop(th, th->top - base);
        return stackResult(th, nargs, NIL);
    }
    return stackResultTop(th, nargs);
}

// The Bignum argument i (0 for the last); NULL for nil.
static Bignum* arg(Thread* th, int i) { return _bignumGet(stackGet(th, i)); }

// Integer argument i into n; false for nil.
static bool intArg(Thread* th, int i, int32_t* n) {
    Value v = stackGet(th, i);
    // A nil argument leaves *n unchanged; bigToBin relies on this to keep its default width of 0.
    if (v == NIL) return false;
    *n = valueToInt(v);
    return true;
}

static int pushText(Thread* th, int nargs, char* text) {
    // text is heap memory from the conversion routine. It is copied into a string result and then
    // freed, and a NULL text gives nil.
    if (!text) return stackResult(th, nargs, NIL);
    int k = _resultBytes(th, nargs, text, (int64_t)std::strlen(text));
    std::free(text);
    return k;
}

// ---------------------------------------------------------------- natives

// The nargs Bignum arguments, first to last, into a; false when one is nil.
static bool bigArgs(Thread* th, int nargs, Bignum** a) {
    // The argument i places from the first lies at slot nargs - 1 - i: with three arguments, a[0]
    // is slot 2 and a[2] is slot 0. Filling stops at the first nil and leaves later entries unset.
    for (int i = 0; i < nargs; i++)
        if (!(a[i] = arg(th, nargs - 1 - i))) return false;
    return true;
}

// expr runs only when every argument is present, and its result, NULL or not, goes through
// bigResult, which replaces the nargs arguments.
#define BIGN(name, nargs, expr)                                    \
    static int name(Thread* th, void*) {                           \
        Bignum* a[nargs];                                          \
        return bigResult(th, nargs, bigArgs(th, nargs, a) ? (expr) : nullptr); \
    }

// For one Bignum argument: expr's value is cast to a 32-bit integer.
#define INT1(name, expr)                                                 \
    static int name(Thread* th, void*) {                                 \
        Bignum* x = arg(th, 0);                                          \
        return stackResult(th, 1, x ? valueFromInt((int32_t)(expr)) : NIL); \
    }
// For a Bignum first argument at slot 1 and an integer second argument at slot 0; expr runs only
// when both are present.
#define BIGINT(name, expr)                                    \
    static int name(Thread* th, void*) {                      \
        Bignum* x = arg(th, 1);                               \
        int32_t n;                                            \
        bool ok = x && intArg(th, 0, &n);                     \
        return bigResult(th, 2, ok ? (expr) : nullptr);       \
    }

static int bigFromInt(Thread* th, void*) {
    int32_t n;
    // A nil integer gives nil without calling bignumFromInt.
    return bigResult(th, 1, intArg(th, 0, &n) ? bignumFromInt(n) : nullptr);
}

// bigIsOne and bigIsEven read words of the Bignum directly instead of calling a routine.
INT1(bigToInt, bignumToInt31(x))
INT1(bigNbits, bignumNbits(x))
INT1(bigLowestBit, bignumLowestBit(x))
INT1(bigPositive, !bignumNegative(x))
INT1(bigIsNull, bignumIsZero(x))
INT1(bigIsOne, x[0] == 1 && x[1] == 0 && x[2] == 1)
INT1(bigIsEven, !(x[2] & 1))

static int bigFromBin(Thread* th, void*) {
    // A nil or non-string argument gives nil.
    Block* s = valueBinary(stackGet(th, 0));
    return bigResult(th, 1, s ? bignumFromBin(binaryBytes(s), binaryLength(s)) : nullptr);
}

static int bigToBin(Thread* th, void*) {
    // x comes from slot 1 and width from slot 0. The length is asked for first with a NULL buffer,
    // a string of that size is pushed, and the bytes are then written into it.
    Bignum* x = arg(th, 1);
    int32_t width = 0;
    intArg(th, 0, &width);   // nil: the shortest form
    // Negative numbers are turned down before anything is allocated.
    if (!x || bignumNegative(x)) return stackResult(th, 2, NIL);
    int64_t len = bignumStringBin(x, width, nullptr);
    Block* s = _pushBinary(th, len);
    if (!s) return stackResult(th, 2, NIL);
    // The pushed string moved x down to slot 2, so it is fetched again from there.
    bignumStringBin(_bignumGet(stackGet(th, 2)), width, reinterpret_cast<unsigned char*>(binaryBytes(s)));
    return stackResultTop(th, 2);
}

static int bigFromDec(Thread* th, void*) {
    // Parsing is left to bignumFromDec, which gets the string's bytes and length.
    Block* s = valueBinary(stackGet(th, 0));
    return bigResult(th, 1, s ? bignumFromDec(binaryBytes(s), binaryLength(s)) : nullptr);
}

static int bigFromHex(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    return bigResult(th, 1, s ? bignumFromHex(binaryBytes(s), binaryLength(s)) : nullptr);
}

static int bigToDec(Thread* th, void*) {
    // The conversion returns heap text, which pushText copies into the result and frees.
    Bignum* x = arg(th, 0);
    return pushText(th, 1, x ? bignumToDec(x) : nullptr);
}

static int bigToHex(Thread* th, void*) {
    Bignum* x = arg(th, 0);
    return pushText(th, 1, x ? bignumToHex(x) : nullptr);
}

static int bigCmp(Thread* th, void*) {
    // a is the first argument at slot 1 and b the second at slot 0; the comparison's integer
    // becomes the result directly.
    Bignum* a = arg(th, 1);
    Bignum* b = arg(th, 0);
    return stackResult(th, 2, a && b ? valueFromInt(bignumCmp(a, b)) : NIL);
}

static int bigBit(Thread* th, void*) {
    Bignum* x = arg(th, 1);
    int32_t n;
    // n is passed to bignumBit as given.
    bool ok = x && intArg(th, 0, &n);
    return stackResult(th, 2, ok ? valueFromInt(bignumBit(x, n)) : NIL);
}

// bignumAddSub's last argument chooses addition (0) or subtraction (1).
BIGN(bigNeg, 1, bignumNeg(a[0]))
BIGN(bigAbs, 1, bignumAbs(a[0]))
BIGN(bigShr, 1, bignumShr1(a[0]))
BIGN(bigShl, 1, bignumShl1(a[0]))
BIGN(bigBarrett, 1, bignumMu(a[0]))
BIGINT(bigModPower2, bignumModRadix(x, n))
BIGINT(bigDivPower2, bignumDivRadix(x, n))
BIGN(bigAdd, 2, bignumAddSub(a[0], a[1], 0))
BIGN(bigSub, 2, bignumAddSub(a[0], a[1], 1))
BIGN(bigMul, 2, bignumMul(a[0], a[1]))
BIGN(bigMod, 2, bignumMod(a[0], a[1]))
BIGN(bigInv, 2, bignumInv(a[0], a[1]))
BIGN(bigPgcd, 2, bignumPgcd(a[0], a[1]))

static int bigPower2(Thread* th, void*) {
    int32_t n;
    // n is passed on as given; a NULL result becomes nil.
    return bigResult(th, 1, intArg(th, 0, &n) ? bignumPower2(n) : nullptr);
}

static int bigRand(Thread* th, void*) {
    int32_t bits, top;
    // bits comes from slot 1 and top from slot 0; both must be present.
    bool ok = intArg(th, 1, &bits) && intArg(th, 0, &top);
    return bigResult(th, 2, ok ? bignumRand(bits, top) : nullptr);
}

static int bigPrimal(Thread* th, void*) {
    int32_t bits, rounds;
    // Same argument pattern as bigRand: bits at slot 1, rounds at slot 0.
    bool ok = intArg(th, 1, &bits) && intArg(th, 0, &rounds);
    return bigResult(th, 2, ok ? bignumPrimal(bits, rounds) : nullptr);
}

static int bigDiv(Thread* th, void*) {
    Bignum* a = arg(th, 1);
    Bignum* b = arg(th, 0);
    Bignum* items[2] = {nullptr, nullptr};
    // bignumDiv returns the quotient and hands back the remainder through its last argument; the
    // two become the tuple [q, r].
    if (a && b) items[0] = bignumDiv(a, b, &items[1]);
    // A NULL quotient gives nil without building a tuple.
    if (!items[0]) return stackResult(th, 2, NIL);
    return bigTupleResult(th, 2, items, 2);
}

static int bigEuclide(Thread* th, void*) {
    Bignum* a = arg(th, 1);
    Bignum* b = arg(th, 0);
    Bignum* items[3] = {nullptr, nullptr, nullptr};
    // A nonzero return from bignumEuclide is a failure and gives nil; otherwise the three results
    // become the tuple in the order u, v, g.
    if (!a || !b || bignumEuclide(a, b, &items[0], &items[1], &items[2])) return stackResult(th, 2, NIL);
    return bigTupleResult(th, 2, items, 3);
}

// bigExpn passes a NULL Barrett constant to the same routine that bigExpnOpti uses. The eight
// arguments of bigExpChineseOpti reach bignumExpChineseOpti in the order they are written.
BIGN(bigMuln, 3, bignumMulMod(a[0], a[1], a[2]))
BIGN(bigExpn, 3, bignumExpNOpti(a[0], a[1], a[2], nullptr))
BIGN(bigModOpti, 3, bignumModOpti(a[0], a[1], a[2]))
BIGN(bigMulnOpti, 4, bignumMulnOpti(a[0], a[1], a[2], a[3]))
BIGN(bigExpnOpti, 4, bignumExpNOpti(a[0], a[1], a[2], a[3]))
BIGN(bigExpChinese, 4, bignumExpChinese(a[0], a[1], a[2], a[3]))
BIGN(bigExpChineseOpti, 8, bignumExpChineseOpti(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]))

// ---------------------------------------------------------------- registration

// One row per native, in registration order.
static constexpr NativeRow stdlibbignumsrows[] = {
    {nullptr, 0, NATIVE_TYPE, "Bignum",
     "a signed integer of any size; every native gives nil for a nil Bignum argument"},
    {"bigFromBin", bigFromBin, 1, "fun[S]Bignum",
     "(s): the non-negative number whose big-endian bytes are s, 0 for the empty string; nil for nil"},
    {"bigToBin", bigToBin, 2, "fun[Bignum I]S",
     "(x, width): the magnitude big-endian, width bytes when width > 0, else the shortest; nil for x < 0"},
    {"bigFromDec", bigFromDec, 1, "fun[S]Bignum",
     "(s): an optional '-' then decimal digits up to the first other byte, 0 without digits; nil for nil"},
    {"bigToDec", bigToDec, 1, "fun[Bignum]S", "(x): x in decimal, '-' first when negative; nil for nil"},
    {"bigFromHex", bigFromHex, 1, "fun[S]Bignum",
     "(s): an optional '-' then hexadecimal digits up to the first other byte; nil for nil"},
    {"bigToHex", bigToHex, 1, "fun[Bignum]S", "(x): x in lower-case hexadecimal, '-' first when negative; nil for nil"},
    {"bigDiv", bigDiv, 2, "fun[Bignum Bignum][Bignum Bignum]",
     "(a, b): [q, r] with a = q * b + r and 0 <= r < |b|; nil when b is 0"},
    {"bigEuclide", bigEuclide, 2, "fun[Bignum Bignum][Bignum Bignum Bignum]",
     "(a, b): [u, v, g] with u * a + v * b = g, the extended Euclidean algorithm; nil when a or b is 0"},
    {"bigFromInt", bigFromInt, 1, "fun[I]Bignum", "(n): n as a Bignum; nil for nil"},
    {"bigPower2", bigPower2, 1, "fun[I]Bignum", "(n): 2 to the power n; nil when n < 0 or beyond the size limit"},
    {"bigRand", bigRand, 2, "fun[I I]Bignum",
     "(bits, top): random below 2^bits, bit bits - 1 set when top is not 0, 0 for bits <= 0; nil beyond the limit"},
    {"bigPrimal", bigPrimal, 2, "fun[I I]Bignum",
     "(bits, rounds): a random probable prime of exactly bits bits (at least 2), Miller-Rabin; nil beyond the limit"},
    {"bigShr", bigShr, 1, "fun[Bignum]Bignum",
     "(x): the magnitude shifted right by one bit, with x's sign (-3 gives -1); nil for nil"},
    {"bigShl", bigShl, 1, "fun[Bignum]Bignum",
     "(x): the magnitude shifted left by one bit, never negative (-3 gives 6); nil for nil"},
    {"bigAbs", bigAbs, 1, "fun[Bignum]Bignum", "(x): the magnitude of x; nil for nil"},
    {"bigNeg", bigNeg, 1, "fun[Bignum]Bignum", "(x): -x; nil for nil"},
    {"bigBarrett", bigBarrett, 1, "fun[Bignum]Bignum",
     "(m): the Barrett constant floor(2^(2k) / m), k the bit length of m, for the Opti natives; nil when m <= 0"},
    {"bigToInt", bigToInt, 1, "fun[Bignum]I",
     "(x): the low 31 bits of x as a signed integer, exact from -2^30 to 2^30 - 1; nil for nil"},
    {"bigNbits", bigNbits, 1, "fun[Bignum]I", "(x): the bit length of the magnitude, 0 for 0; nil for nil"},
    {"bigLowestBit", bigLowestBit, 1, "fun[Bignum]I", "(x): the index of the lowest set bit of the magnitude, 0 for 0; nil for nil"},
    {"bigPositive", bigPositive, 1, "fun[Bignum]I", "(x): 1 when x >= 0, else 0; nil for nil"},
    {"bigIsNull", bigIsNull, 1, "fun[Bignum]I", "(x): 1 when x is 0, else 0; nil for nil"},
    {"bigIsOne", bigIsOne, 1, "fun[Bignum]I", "(x): 1 when x is 1 (not -1), else 0; nil for nil"},
    {"bigIsEven", bigIsEven, 1, "fun[Bignum]I", "(x): 1 when x is even (0 included), else 0; nil for nil"},
    {"bigModPower2", bigModPower2, 2, "fun[Bignum I]Bignum",
     "(x, n): the magnitude modulo 2^n, with x's sign (-13, 3 gives -5); nil when x or n is nil"},
    {"bigDivPower2", bigDivPower2, 2, "fun[Bignum I]Bignum",
     "(x, n): the magnitude divided by 2^n, rounded down, never negative; nil when x or n is nil"},
    {"bigBit", bigBit, 2, "fun[Bignum I]I", "(x, n): bit n of the magnitude, 1 or 0; 0 when n is out of range; nil when x or n is nil"},
    {"bigAdd", bigAdd, 2, "fun[Bignum Bignum]Bignum", "(a, b): a + b; nil when a or b is nil"},
    {"bigSub", bigSub, 2, "fun[Bignum Bignum]Bignum", "(a, b): a - b; nil when a or b is nil"},
    {"bigMul", bigMul, 2, "fun[Bignum Bignum]Bignum", "(a, b): a * b; nil when a or b is nil"},
    {"bigMod", bigMod, 2, "fun[Bignum Bignum]Bignum", "(a, m): a modulo m, from 0 to m - 1; nil when m <= 0"},
    {"bigInv", bigInv, 2, "fun[Bignum Bignum]Bignum",
     "(a, m): the inverse of a modulo m when they are coprime (no check is made); nil when m <= 0 or a is 0"},
    {"bigPgcd", bigPgcd, 2, "fun[Bignum Bignum]Bignum",
     "(a, b): the greatest common divisor of |a| and |b|, 0 for two zeros; nil when a or b is nil"},
    {"bigCmp", bigCmp, 2, "fun[Bignum Bignum]I", "(a, b): -1, 0 or 1 as a < b, a = b, a > b; nil when a or b is nil"},
    {"bigMuln", bigMuln, 3, "fun[Bignum Bignum Bignum]Bignum", "(a, b, m): a * b modulo m; nil when m <= 0"},
    {"bigExpn", bigExpn, 3, "fun[Bignum Bignum Bignum]Bignum",
     "(x, e, m): x^e modulo m, e < 0 using x's Euclid inverse; nil when m <= 0, or e < 0 and x^-e is 0 mod m"},
    {"bigModOpti", bigModOpti, 3, "fun[Bignum Bignum Bignum]Bignum",
     "(x, m, mu): x modulo m by Barrett reduction, mu from bigBarrett(m); nil when m <= 0"},
    {"bigMulnOpti", bigMulnOpti, 4, "fun[Bignum Bignum Bignum Bignum]Bignum",
     "(a, b, m, mu): a * b modulo m by Barrett reduction, mu from bigBarrett(m); nil when m <= 0"},
    {"bigExpnOpti", bigExpnOpti, 4, "fun[Bignum Bignum Bignum Bignum]Bignum",
     "(x, e, m, mu): x^e modulo m as bigExpn, mu from bigBarrett(m); nil when m <= 0"},
    {"bigExpChinese", bigExpChinese, 4, "fun[Bignum Bignum Bignum Bignum]Bignum",
     "(x, d, p, q): x^d modulo p * q by Chinese remaindering, p and q distinct primes; nil when d < 0"},
    {"pkcs1CryptPub", _pkcs1CryptPub, 3, "fun[S Bignum Bignum]S",
     "(data, e, n): RSA with PKCS#1 v1.5 type 2 (random) padding, block by block; nil for nil or empty data or a bad key"},
    {"pkcs1UncryptPub", _pkcs1UncryptPub, 3, "fun[S Bignum Bignum]S",
     "(data, e, n): the data of PKCS#1 v1.5 blocks (type 1 or 2) after RSA; nil for nil or when a block does not decode"},
    {"pkcs1CryptPriv", _pkcs1CryptPriv, 3, "fun[S Bignum Bignum]S",
     "(data, d, n): RSA with PKCS#1 v1.5 type 1 (0xFF) padding, block by block; nil for nil or empty data or a bad key"},
    {"pkcs1UncryptPriv", _pkcs1UncryptPriv, 3, "fun[S Bignum Bignum]S",
     "(data, d, n): the data of PKCS#1 v1.5 blocks (type 1 or 2) after RSA; nil for nil or when a block does not decode"},
    {"oaepCryptPub", _oaepCryptPub, 3, "fun[S Bignum Bignum]S",
     "(data, e, n): RSA with OAEP (SHA-256) padding, block by block; nil for nil or empty data or a bad key"},
    {"oaepUncryptPub", _oaepUncryptPub, 3, "fun[S Bignum Bignum]S",
     "(data, e, n): the data of OAEP (SHA-256) blocks after RSA; nil for nil or when a block does not decode"},
    {"oaepCryptPriv", _oaepCryptPriv, 3, "fun[S Bignum Bignum]S",
     "(data, d, n): RSA with OAEP (SHA-256) padding under exponent d; nil for nil or empty data or a bad key"},
    {"oaepUncryptPriv", _oaepUncryptPriv, 3, "fun[S Bignum Bignum]S",
     "(data, d, n): the data of OAEP (SHA-256) blocks after RSA under exponent d; nil for nil or when a block does not decode"},
    {"bigExpChineseOpti", bigExpChineseOpti, 8, "fun[Bignum Bignum Bignum Bignum Bignum Bignum Bignum Bignum]Bignum",
     "(x, d, p, q, u, v, mup, muq): bigExpChinese, with [u v] from bigEuclide(p, q) and the bigBarrett of p and q; nil for d < 0"},
    {"pkcs1CryptPrivChinese", _pkcs1CryptPrivChinese, 5, "fun[S Bignum Bignum Bignum Bignum]S",
     "(data, d, n, p, q): pkcs1CryptPriv, its powers taken by Chinese remaindering; nil for nil or empty data or a bad key"},
    {"pkcs1UncryptPrivChinese", _pkcs1UncryptPrivChinese, 5, "fun[S Bignum Bignum Bignum Bignum]S",
     "(data, d, n, p, q): pkcs1UncryptPriv, its powers taken by Chinese remaindering; nil as pkcs1UncryptPriv"},
    {"oaepCryptPrivChinese", _oaepCryptPrivChinese, 5, "fun[S Bignum Bignum Bignum Bignum]S",
     "(data, d, n, p, q): oaepCryptPriv, its powers taken by Chinese remaindering; nil for nil or empty data or a bad key"},
    {"oaepUncryptPrivChinese", _oaepUncryptPrivChinese, 5, "fun[S Bignum Bignum Bignum Bignum]S",
     "(data, d, n, p, q): oaepUncryptPriv, its powers taken by Chinese remaindering; nil as oaepUncryptPriv"},
};

// Registers the rows in table order. The first row declares the Bignum type with no function; each
// later row binds a name to a native with its argument count, type and description. m is also
// passed as the table's user data.
int stdlibBignum(Memory* m) { return memoryAddNativeTable(m, stdlibbignumsrows, m); }
