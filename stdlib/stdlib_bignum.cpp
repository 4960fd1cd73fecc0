#include "stdlib_bignum.h"

#include <cstdlib>
#include <cstring>

#include "rsa.h"
#include "stdlib_core.h"
#include "term.h"

// ---------------------------------------------------------------- values

static void bigForget(Memory* m, void* pointer, int) {
    memoryPrintf(m, LOG_DEBUG, "Forget bignum %d\n", (int)(uint32_t)reinterpret_cast<uintptr_t>(pointer));
    bignumFree(static_cast<Bignum*>(pointer));
}

Bignum* _bignumGet(Value v) { return static_cast<Bignum*>(valueExternal(v, bigForget)); }

Value bigPush(Thread* th, Bignum* x) {
    if (!x) return stackPush(th, NIL);
    return stackPushExternal(th, x, bigForget, nullptr);
}

// The native's result x (owned; nil for NULL) replaces its nargs arguments.
static int bigResult(Thread* th, int nargs, Bignum* x) {
    if (!x) return stackResult(th, nargs, NIL);
    int base = th->top;
    bigPush(th, x);
    if (th->top != base + 1) return stackResult(th, nargs, NIL);
    return stackResultTop(th, nargs);
}

// The tuple of the k arrays (all owned) replaces the nargs arguments; nil
// when any is NULL or cannot be pushed.
static int bigTupleResult(Thread* th, int nargs, Bignum** items, int k) {
    int base = th->top;
    bool ok = true;
    for (int i = 0; i < k; i++) {
        if (ok && items[i]) {
            bigPush(th, items[i]);
            ok = th->top == base + i + 1 && stackGet(th, 0) != NIL;
        } else {
            bignumFree(items[i]);
            ok = false;
        }
    }
    if (!ok) {
        stackDrop(th, th->top - base);
        return stackResult(th, nargs, NIL);
    }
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
    if (v == NIL) return false;
    *n = valueToInt(v);
    return true;
}

static int pushText(Thread* th, int nargs, char* text) {
    if (!text) return stackResult(th, nargs, NIL);
    int k = _resultBytes(th, nargs, text, (int64_t)std::strlen(text));
    std::free(text);
    return k;
}

// ---------------------------------------------------------------- natives

// The nargs Bignum arguments, first to last, into a; false when one is nil.
static bool bigArgs(Thread* th, int nargs, Bignum** a) {
    for (int i = 0; i < nargs; i++)
        if (!(a[i] = arg(th, nargs - 1 - i))) return false;
    return true;
}

#define BIGN(name, nargs, expr)                                    \
    static int name(Thread* th, void*) {                           \
        Bignum* a[nargs];                                          \
        return bigResult(th, nargs, bigArgs(th, nargs, a) ? (expr) : nullptr); \
    }

#define INT1(name, expr)                                                 \
    static int name(Thread* th, void*) {                                 \
        Bignum* x = arg(th, 0);                                          \
        return stackResult(th, 1, x ? valueFromInt((int32_t)(expr)) : NIL); \
    }
#define BIGINT(name, expr)                                    \
    static int name(Thread* th, void*) {                      \
        Bignum* x = arg(th, 1);                               \
        int32_t n;                                            \
        bool ok = x && intArg(th, 0, &n);                     \
        return bigResult(th, 2, ok ? (expr) : nullptr);       \
    }

static int bigFromInt(Thread* th, void*) {
    int32_t n;
    return bigResult(th, 1, intArg(th, 0, &n) ? bignumFromInt(n) : nullptr);
}

INT1(bigToInt, bignumToInt31(x))
INT1(bigNbits, bignumNbits(x))
INT1(bigLowestBit, bignumLowestBit(x))
INT1(bigPositive, !bignumNegative(x))
INT1(bigIsNull, bignumIsZero(x))
INT1(bigIsOne, x[0] == 1 && x[1] == 0 && x[2] == 1)
INT1(bigIsEven, !(x[2] & 1))

static int bigFromBin(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    return bigResult(th, 1, s ? bignumFromBin(binaryBytes(s), binaryLength(s)) : nullptr);
}

static int bigToBin(Thread* th, void*) {
    Bignum* x = arg(th, 1);
    int32_t width = 0;
    intArg(th, 0, &width);   // nil: the shortest form
    if (!x || bignumNegative(x)) return stackResult(th, 2, NIL);
    int64_t len = bignumStringBin(x, width, nullptr);
    Block* s = _pushBinary(th, len);
    if (!s) return stackResult(th, 2, NIL);
    bignumStringBin(_bignumGet(stackGet(th, 2)), width, reinterpret_cast<unsigned char*>(binaryBytes(s)));
    return stackResultTop(th, 2);
}

static int bigFromDec(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    return bigResult(th, 1, s ? bignumFromDec(binaryBytes(s), binaryLength(s)) : nullptr);
}

static int bigFromHex(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    return bigResult(th, 1, s ? bignumFromHex(binaryBytes(s), binaryLength(s)) : nullptr);
}

static int bigToDec(Thread* th, void*) {
    Bignum* x = arg(th, 0);
    return pushText(th, 1, x ? bignumToDec(x) : nullptr);
}

static int bigToHex(Thread* th, void*) {
    Bignum* x = arg(th, 0);
    return pushText(th, 1, x ? bignumToHex(x) : nullptr);
}

static int bigCmp(Thread* th, void*) {
    Bignum* a = arg(th, 1);
    Bignum* b = arg(th, 0);
    return stackResult(th, 2, a && b ? valueFromInt(bignumCmp(a, b)) : NIL);
}

static int bigBit(Thread* th, void*) {
    Bignum* x = arg(th, 1);
    int32_t n;
    bool ok = x && intArg(th, 0, &n);
    return stackResult(th, 2, ok ? valueFromInt(bignumBit(x, n)) : NIL);
}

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
    return bigResult(th, 1, intArg(th, 0, &n) ? bignumPower2(n) : nullptr);
}

static int bigRand(Thread* th, void*) {
    int32_t bits, top;
    bool ok = intArg(th, 1, &bits) && intArg(th, 0, &top);
    return bigResult(th, 2, ok ? bignumRand(bits, top) : nullptr);
}

static int bigPrimal(Thread* th, void*) {
    int32_t bits, rounds;
    bool ok = intArg(th, 1, &bits) && intArg(th, 0, &rounds);
    return bigResult(th, 2, ok ? bignumPrimal(bits, rounds) : nullptr);
}

static int bigDiv(Thread* th, void*) {
    Bignum* a = arg(th, 1);
    Bignum* b = arg(th, 0);
    Bignum* items[2] = {nullptr, nullptr};
    if (a && b) items[0] = bignumDiv(a, b, &items[1]);
    if (!items[0]) return stackResult(th, 2, NIL);
    return bigTupleResult(th, 2, items, 2);
}

static int bigEuclide(Thread* th, void*) {
    Bignum* a = arg(th, 1);
    Bignum* b = arg(th, 0);
    Bignum* items[3] = {nullptr, nullptr, nullptr};
    if (!a || !b || bignumEuclide(a, b, &items[0], &items[1], &items[2])) return stackResult(th, 2, NIL);
    return bigTupleResult(th, 2, items, 3);
}

BIGN(bigMuln, 3, bignumMulMod(a[0], a[1], a[2]))
BIGN(bigExpn, 3, bignumExpNOpti(a[0], a[1], a[2], nullptr))
BIGN(bigModOpti, 3, bignumModOpti(a[0], a[1], a[2]))
BIGN(bigMulnOpti, 4, bignumMulnOpti(a[0], a[1], a[2], a[3]))
BIGN(bigExpnOpti, 4, bignumExpNOpti(a[0], a[1], a[2], a[3]))
BIGN(bigExpChinese, 4, bignumExpChinese(a[0], a[1], a[2], a[3]))
BIGN(bigExpChineseOpti, 8, bignumExpChineseOpti(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]))

// ---------------------------------------------------------------- registration

static const char* stdlibbignumsname[] = {
    nullptr,          "bigFromBin",    "bigToBin",         "bigFromDec",        "bigToDec",
    "bigFromHex",     "bigToHex",      "bigDiv",           "bigEuclide",        "bigFromInt",
    "bigPower2",      "bigRand",       "bigPrimal",        "bigShr",            "bigShl",
    "bigAbs",         "bigNeg",        "bigBarrett",       "bigToInt",          "bigNbits",
    "bigLowestBit",   "bigPositive",   "bigIsNull",        "bigIsOne",          "bigIsEven",
    "bigModPower2",   "bigDivPower2",  "bigBit",           "bigAdd",            "bigSub",
    "bigMul",         "bigMod",        "bigInv",           "bigPgcd",           "bigCmp",
    "bigMuln",        "bigExpn",       "bigModOpti",       "bigMulnOpti",       "bigExpnOpti",
    "bigExpChinese",  "pkcs1CryptPub", "pkcs1UncryptPub",  "pkcs1CryptPriv",    "pkcs1UncryptPriv",
    "oaepCryptPub",   "oaepUncryptPub", "oaepCryptPriv",   "oaepUncryptPriv",   "bigExpChineseOpti",
    "pkcs1CryptPrivChinese", "pkcs1UncryptPrivChinese", "oaepCryptPrivChinese", "oaepUncryptPrivChinese"};
static const intptr_t stdlibbignumsval[] = {
    nativeValue(0),
    nativeValue(bigFromBin),       nativeValue(bigToBin),        nativeValue(bigFromDec),
    nativeValue(bigToDec),         nativeValue(bigFromHex),      nativeValue(bigToHex),
    nativeValue(bigDiv),           nativeValue(bigEuclide),      nativeValue(bigFromInt),
    nativeValue(bigPower2),        nativeValue(bigRand),         nativeValue(bigPrimal),
    nativeValue(bigShr),           nativeValue(bigShl),          nativeValue(bigAbs),
    nativeValue(bigNeg),           nativeValue(bigBarrett),      nativeValue(bigToInt),
    nativeValue(bigNbits),         nativeValue(bigLowestBit),    nativeValue(bigPositive),
    nativeValue(bigIsNull),        nativeValue(bigIsOne),        nativeValue(bigIsEven),
    nativeValue(bigModPower2),     nativeValue(bigDivPower2),    nativeValue(bigBit),
    nativeValue(bigAdd),           nativeValue(bigSub),          nativeValue(bigMul),
    nativeValue(bigMod),           nativeValue(bigInv),          nativeValue(bigPgcd),
    nativeValue(bigCmp),           nativeValue(bigMuln),         nativeValue(bigExpn),
    nativeValue(bigModOpti),       nativeValue(bigMulnOpti),     nativeValue(bigExpnOpti),
    nativeValue(bigExpChinese),    nativeValue(_pkcs1CryptPub),  nativeValue(_pkcs1UncryptPub),
    nativeValue(_pkcs1CryptPriv),  nativeValue(_pkcs1UncryptPriv), nativeValue(_oaepCryptPub),
    nativeValue(_oaepUncryptPub),  nativeValue(_oaepCryptPriv),  nativeValue(_oaepUncryptPriv),
    nativeValue(bigExpChineseOpti), nativeValue(_pkcs1CryptPrivChinese), nativeValue(_pkcs1UncryptPrivChinese),
    nativeValue(_oaepCryptPrivChinese), nativeValue(_oaepUncryptPrivChinese)};
static const int stdlibbignumscode[] = {
    NATIVE_TYPE, 1, 2, 1, 1, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 8, 5, 5, 5, 5};
#define B1 "fun[Bignum]Bignum"
#define B2 "fun[Bignum Bignum]Bignum"
#define B3 "fun[Bignum Bignum Bignum]Bignum"
#define B4 "fun[Bignum Bignum Bignum Bignum]Bignum"
#define BI "fun[Bignum]I"
#define RSA3 "fun[S Bignum Bignum]S"
#define RSA5 "fun[S Bignum Bignum Bignum Bignum]S"
static const char* stdlibbignumstype[] = {
    "Bignum",
    "fun[S]Bignum", "fun[Bignum I]S", "fun[S]Bignum", "fun[Bignum]S", "fun[S]Bignum", "fun[Bignum]S",
    "fun[Bignum Bignum][Bignum Bignum]", "fun[Bignum Bignum][Bignum Bignum Bignum]",
    "fun[I]Bignum", "fun[I]Bignum", "fun[I I]Bignum", "fun[I I]Bignum",
    B1, B1, B1, B1, B1,
    BI, BI, BI, BI, BI, BI, BI,
    "fun[Bignum I]Bignum", "fun[Bignum I]Bignum", "fun[Bignum I]I",
    B2, B2, B2, B2, B2, B2, "fun[Bignum Bignum]I",
    B3, B3, B3, B4, B4, B4,
    RSA3, RSA3, RSA3, RSA3, RSA3, RSA3, RSA3, RSA3,
    "fun[Bignum Bignum Bignum Bignum Bignum Bignum Bignum Bignum]Bignum",
    RSA5, RSA5, RSA5, RSA5};

static_assert(sizeof stdlibbignumsname / sizeof *stdlibbignumsname == 54);
static_assert(sizeof stdlibbignumscode / sizeof *stdlibbignumscode == 54);

int stdlibBignum(Memory* m) {
    return memoryAddNativeTable(m, stdlibbignumsname, stdlibbignumsval, stdlibbignumscode, stdlibbignumstype, m);
}
