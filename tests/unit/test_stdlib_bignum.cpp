#include <cstring>
#include <sstream>

#include "bignum.h"
#include "cryptcpu.h"
#include "restricted_child.h"
#include "rsa.h"
#include "stdlib_bignum.h"
#include "test_stdlib_fixture.h"

namespace {

struct BigVm : NativeVm {
    BigVm() { EXPECT_EQ(stdlibBignum(m), 0); base = th()->top; }

    // A Bignum from hexadecimal text, kept on the stack.
    Value big(const std::string& hex) {
        Bignum* x = bignumFromHex(hex.data(), (int64_t)hex.size());
        EXPECT_TRUE(x) << hex;
        return bigPush(th(), x);
    }
    Value big(int64_t n) { return bigPush(th(), bignumFromInt(n)); }
};

std::string hexOf(const Bignum* x) {
    char* text = bignumToHex(x);
    std::string s = text ? text : "(null)";
    std::free(text);
    return s;
}

// A value written as in the vectors file.
std::string showValue(Value v) {
    if (v == NIL) return "nil";
    if (Bignum* x = _bignumGet(v)) return "b:" + hexOf(x);
    if (!valueIsRef(v)) return "i:" + std::to_string(valueToInt(v));
    if (valueBinary(v)) {
        std::string out = "s:";
        char hex[3];
        for (unsigned char c : bytesOf(v)) std::snprintf(hex, sizeof hex, "%02x", c), out += hex;
        return out;
    }
    std::string out = "t:";
    bool first = true;
    for (Value x : tableItems(v)) out += (first ? "" : ",") + showValue(x), first = false;
    return out;
}

Value parseValue(BigVm& vm, const std::string& word) {
    if (word == "nil") return NIL;
    if (word.rfind("i:", 0) == 0) return valueFromInt((int32_t)std::stoll(word.substr(2)));
    if (word.rfind("b:", 0) == 0) return vm.big(word.substr(2));
    std::string bytes;
    for (size_t i = 2; i + 1 < word.size(); i += 2) bytes += (char)std::stoi(word.substr(i, 2), nullptr, 16);
    return vm.str(bytes);
}

// Under the sanitizers and the collector's stress mode, every n-th vector.
int sampling() {
#if defined(__SANITIZE_ADDRESS__)
    return 4;
#else
    return envSwitch("ZLK_GCSTRESS") ? 8 : 1;
#endif
}

// The exponentiation's paths: portable always, the processor's instructions
// where it has them. The switch is put back as it was.
struct PathSwitch {
    bool before = cryptBignumInstructions();
    ~PathSwitch() { cryptUseInstructions(before); }
};
std::vector<bool> paths() {
    std::vector<bool> p{false};
    if (cryptUseInstructions(true) && cryptBignumInstructions()) p.push_back(true);
    return p;
}

}  // namespace

// Every native of the arithmetic and modular tables as Python's integers
// compute them (tests/data/gen_bignum_vectors.py), on each path.
TEST(StdlibBignum, MatchesPython) {
    PathSwitch keep;
    for (bool fast : paths()) {
        cryptUseInstructions(fast);
        BigVm vm;
        int seen = 0, index = 0, step = sampling();
        for (const std::string& line : testDataLines("bignum_vectors.txt")) {
            if (line.empty() || line[0] == '#' || index++ % step) continue;
            std::istringstream in(line);
            std::string native, word;
            in >> native;
            std::vector<Value> args;
            while (in >> word && word != "=") args.push_back(parseValue(vm, word));
            in >> word;
            Value got = vm.call(native.c_str(), args);
            EXPECT_EQ(showValue(got), word) << (fast ? "instructions: " : "portable: ") << line.substr(0, 300);
            vm.reset();
            seen++;
        }
        EXPECT_GT(seen * step, 3000);
    }
}

// Moduli at the edges of the limb sizes (32, 52 and 64 bits, and the sizes
// where the 52-bit path needs 4m below its radix power), with bases 0, 1,
// m - 1 and random ones: each path gives what square-and-multiply by plain
// division gives.
TEST(StdlibBignum, ExponentiationAtLimbEdges) {
    PathSwitch keep;
    Bignum* one = bignumFromInt(1);
    for (int64_t bits : {2, 31, 33, 52, 53, 63, 65, 205, 206, 207, 208, 209, 1023, 1024, 1038, 1039, 1040, 1041, 2078,
                         2079, 2080, 2081}) {
        Bignum* m = bignumRand(bits, 1);
        ASSERT_TRUE(m);
        m[2] |= 1;
        Bignum* m1 = bignumAddSub(m, one, 1);
        Bignum* e = bignumRand(bits < 200 ? bits : 200, 1);
        for (Bignum* c : {bignumFromInt(0), bignumFromInt(1), bignumCopy(m1), bignumRand(bits - 1, 0)}) {
            Bignum* want = bignumFromInt(1);
            for (int64_t i = bignumNbits(e) - 1; i >= 0; i--) {
                Bignum* sq = bignumMulMod(want, want, m);
                bignumFree(want);
                want = bignumBit(e, i) ? bignumMulMod(sq, c, m) : bignumCopy(sq);
                bignumFree(sq);
            }
            for (bool fast : paths()) {
                cryptUseInstructions(fast);
                Bignum* got = bignumExpNOpti(c, e, m, nullptr);
                ASSERT_TRUE(got);
                EXPECT_EQ(hexOf(got), hexOf(want)) << bits << " bits, " << (fast ? "instructions" : "portable");
                bignumFree(got);
            }
            bignumFree(want);
            bignumFree(c);
        }
        for (Bignum* t : {m, m1, e}) bignumFree(t);
    }
    bignumFree(one);
}

// A power that is a multiple of the modulus (odd, not squarefree) reduces to
// 0, not to the modulus: the last step of the reduction sees a result equal
// to m. 42^2 = 28 x 63; (3q)^2 = 3 x 3q^2.
TEST(StdlibBignum, MultiplesOfTheModulusGiveZero) {
    PathSwitch keep;
    for (bool fast : paths()) {
        cryptUseInstructions(fast);
        const char* path = fast ? "instructions" : "portable";
        BigVm vm;
        EXPECT_EQ(showValue(vm.call("bigExpn", {vm.big(42), vm.big(2), vm.big(63)})), "b:0") << path;
        Bignum* three = bignumFromInt(3);
        for (int64_t bits : {2, 40, 300, 700}) {
            Bignum* q = bignumRand(bits, 1);
            ASSERT_TRUE(q);
            q[2] |= 1;
            Bignum* c = bignumMul(q, three);
            Bignum* m = c ? bignumMul(c, q) : nullptr;
            Bignum* two = bignumFromInt(2);
            Bignum* got = m ? bignumExpNOpti(c, two, m, nullptr) : nullptr;
            ASSERT_TRUE(got);
            EXPECT_TRUE(bignumIsZero(got)) << hexOf(got) << " of " << hexOf(m) << ", " << path;
            for (Bignum* t : {q, c, m, two, got}) bignumFree(t);
        }
        bignumFree(three);
    }
}

// Chinese remaindering with primes of one limb count (worked side by side)
// and of two (one after the other) gives x^d mod pq.
TEST(StdlibBignum, ChineseRemainderingAtLimbEdges) {
    PathSwitch keep;
    const int64_t sizes[][2] = {{206, 206}, {206, 207}, {207, 208}, {512, 512}, {1024, 1024}, {1024, 1040}};
    for (auto [pbits, qbits] : sizes) {
        Bignum* p = bignumPrimal(pbits, 1);
        Bignum* q = bignumPrimal(qbits, 1);
        Bignum* n = bignumMul(p, q);
        Bignum* d = bignumRand(pbits + qbits, 0);
        Bignum* x = bignumRand(pbits + qbits - 1, 0);
        ASSERT_TRUE(p && q && n && d && x);
        for (bool fast : paths()) {
            cryptUseInstructions(fast);
            Bignum* want = bignumExpNOpti(x, d, n, nullptr);
            Bignum* got = bignumExpChinese(x, d, p, q);
            ASSERT_TRUE(want && got);
            EXPECT_EQ(hexOf(got), hexOf(want)) << pbits << " and " << qbits << " bits, "
                                               << (fast ? "instructions" : "portable");
            bignumFree(want);
            bignumFree(got);
        }
        for (Bignum* t : {p, q, n, d, x}) bignumFree(t);
    }
}

// Miller-Rabin against strong pseudoprimes to base 2 and Carmichael numbers.
TEST(StdlibBignum, MillerRabinRejectsPseudoprimes) {
    Bignum* one = bignumFromInt(1);
    Bignum* two = bignumFromInt(2);
    for (int64_t n : std::initializer_list<int64_t>{561, 41041, 825265, 2047, 3277, 4033, 1105, 1729, 3215031751LL, 9, 25, 1, 0, 4}) {
        Bignum* x = bignumFromInt(n);
        EXPECT_EQ(bignumIsPrimal(x, one, two, 1), 0) << n;
        bignumFree(x);
    }
    for (int64_t n : std::initializer_list<int64_t>{2, 3, 5, 7, 2039, 4294967291LL, 2305843009213693951LL}) {
        Bignum* x = bignumFromInt(n);
        EXPECT_EQ(bignumIsPrimal(x, one, two, 1), 1) << n;
        bignumFree(x);
    }
    bignumFree(one);
    bignumFree(two);
}

TEST(StdlibBignum, PrimesHaveTheirSize) {
    BigVm vm;
    EXPECT_EQ(showValue(vm.call("bigPrimal", {vm.num(2), vm.num(5)})), "b:3");
    EXPECT_EQ(showValue(vm.call("bigPrimal", {vm.num(-4), vm.num(0)})), "b:3");
    for (int bits : {3, 5, 17, 33, 64, 100}) {
        Bignum* p = _bignumGet(vm.call("bigPrimal", {vm.num(bits), vm.num(20)}));
        ASSERT_TRUE(p);
        EXPECT_EQ(bignumNbits(p), bits);
        EXPECT_EQ(p[2] & 1, 1u);
    }
    EXPECT_EQ(vm.call("bigPrimal", {vm.num(8193), vm.num(1)}), NIL);
    EXPECT_EQ(vm.call("bigPrimal", {NIL, vm.num(1)}), NIL);
}

// Random numbers come only from the kernel; when it refuses, nil.
TEST(StdlibBignum, RandomNativesGiveNilWithoutTheKernelSource) {
    int r = inRestrictedChild(true, [] {
        BigVm vm;
        Value n = vm.big("c5a3b1d2e4f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6"
                         "d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f607"
                         "18293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f607182938b");
        Value e = vm.big(65537);
        Value data = vm.str("secret");
        int bad = 0;
        bad += vm.call("bigRand", {vm.num(64), vm.num(1)}) != NIL;
        bad += vm.call("bigPrimal", {vm.num(64), vm.num(1)}) != NIL;
        bad += vm.call("pkcs1CryptPub", {data, e, n}) != NIL;
        bad += vm.call("oaepCryptPub", {data, e, n}) != NIL;
        bad += vm.call("oaepCryptPriv", {data, e, n}) != NIL;
        // Padding without randomness still works.
        bad += vm.call("pkcs1CryptPriv", {data, e, n}) == NIL;
        bad += vm.call("bigRand", {vm.num(0), vm.num(1)}) == NIL;
        return bad;
    });
    EXPECT_EQ(r, 0);
}

TEST(StdlibBignum, RandomBits) {
    BigVm vm;
    for (int k = 0; k < 20; k++) EXPECT_EQ(showValue(vm.call("bigRand", {vm.num(1), vm.num(1)})), "b:1");
    EXPECT_EQ(showValue(vm.call("bigRand", {vm.num(0), vm.num(1)})), "b:0");
    EXPECT_EQ(showValue(vm.call("bigRand", {vm.num(-5), vm.num(0)})), "b:0");
    for (int bits : {31, 32, 33, 100, 4096}) {
        Bignum* x = _bignumGet(vm.call("bigRand", {vm.num(bits), vm.num(1)}));
        ASSERT_TRUE(x);
        EXPECT_EQ(bignumNbits(x), bits);
    }
    Bignum* a = _bignumGet(vm.call("bigRand", {vm.num(256), vm.num(0)}));
    Bignum* b = _bignumGet(vm.call("bigRand", {vm.num(256), vm.num(0)}));
    ASSERT_TRUE(a && b);
    EXPECT_NE(hexOf(a), hexOf(b));
    EXPECT_EQ(vm.call("bigRand", {vm.num((1 << 20) + 1), vm.num(1)}), NIL);
}

// Each size bound answers nil at once rather than working or allocating
// without limit.
TEST(StdlibBignum, BoundsGiveNil) {
    BigVm vm;
    Value huge = vm.call("bigPower2", {vm.num((1 << 20) - 1)});
    ASSERT_NE(huge, NIL);
    Value two = vm.big(2);
    EXPECT_EQ(vm.call("bigShl", {huge}), NIL);
    EXPECT_EQ(vm.call("bigMul", {huge, two}), NIL);
    EXPECT_EQ(vm.call("bigAdd", {huge, huge}), NIL);
    EXPECT_EQ(vm.call("bigPower2", {vm.num(1 << 20)}), NIL);
    EXPECT_EQ(vm.call("bigPower2", {vm.num(-1)}), NIL);
    EXPECT_EQ(vm.call("bigModPower2", {two, vm.num(-1)}), NIL);
    EXPECT_EQ(vm.call("bigDivPower2", {two, vm.num(-1)}), NIL);
    EXPECT_EQ(vm.call("bigFromHex", {vm.str(std::string(1 << 18, 'f') + "f")}), NIL);
    EXPECT_NE(vm.call("bigFromHex", {vm.str(std::string(100000, '0') + "1")}), NIL);
    EXPECT_EQ(vm.call("bigFromDec", {vm.str(std::string(315654, '9'))}), NIL);
    EXPECT_EQ(vm.call("bigFromBin", {vm.str(std::string((1 << 17) + 1, '\x01'))}), NIL);
    Value m = vm.call("bigPower2", {vm.num(16384)});   // 16385 bits
    Value small = vm.big(7);
    EXPECT_EQ(vm.call("bigExpn", {two, small, m}), NIL);
    EXPECT_EQ(vm.call("bigExpn", {two, m, small}), NIL);
    EXPECT_EQ(vm.call("bigBarrett", {m}), NIL);
    EXPECT_EQ(vm.call("bigModOpti", {two, m, two}), NIL);
    EXPECT_EQ(vm.call("bigExpChinese", {two, small, m, small}), NIL);
    EXPECT_EQ(vm.call("pkcs1CryptPriv", {vm.str("x"), small, m}), NIL);
    EXPECT_EQ(vm.call("pkcs1UncryptPub", {vm.str(std::string(2049, 'x')), small, m}), NIL);
    // Barrett with a huge constant falls back to plain reduction.
    Value mod = vm.big(1000003);
    EXPECT_EQ(showValue(vm.call("bigModOpti", {vm.big(123456789012LL), mod, huge})), "b:" + [] {
        char t[32];
        std::snprintf(t, sizeof t, "%llx", 123456789012LL % 1000003);
        return std::string(t);
    }());
}

// Decimal text round trips at sizes where a truncated limb count shows.
TEST(StdlibBignum, DecimalRoundTrip) {
    BigVm vm;
    for (size_t len : {1, 9, 10, 18, 19, 40, 41, 100, 1000}) {
        std::string digits(len, '0');
        for (size_t i = 0; i < len; i++) digits[i] = (char)('1' + (i * 7) % 9);
        for (std::string text : {digits, "-" + digits}) {
            Value x = vm.call("bigFromDec", {vm.str(text)});
            EXPECT_EQ(bytesOf(vm.call("bigToDec", {x})), text);
        }
    }
}

// The collector frees a Bignum it no longer reaches, with its trace.
TEST(StdlibBignum, ForgetWritesItsTrace) {
    BigVm vm;
    vm.call("bigFromInt", {vm.num(12)});
    vm.reset();
    memoryFullGC(vm.m);
    memoryFullGC(vm.m);
    EXPECT_NE(vm.logText().find("Forget bignum "), std::string::npos);
}

// The private operation keeps the constants of the last key: a block signed
// with each of two keys in turn opens with its own public key every time.
TEST(StdlibBignum, PrivateOperationFollowsTheKey) {
    struct Key {
        Bignum *n, *e, *d, *p, *q;
    } keys[2];
    for (Key& k : keys) {
        k.d = nullptr;
        // Until 65537 is prime to (p - 1)(q - 1).
        while (!k.d) {
            k.p = bignumPrimal(256, 1), k.q = bignumPrimal(256, 1), k.e = bignumFromInt(65537);
            ASSERT_TRUE(k.p && k.q && k.e);
            Bignum* one = bignumFromInt(1);
            Bignum* p1 = bignumAddSub(k.p, one, 1);
            Bignum* q1 = bignumAddSub(k.q, one, 1);
            Bignum* phi = bignumMul(p1, q1);
            k.d = bignumCmp(k.p, k.q) ? bignumInv(k.e, phi) : nullptr;
            for (Bignum* t : {one, p1, q1, phi}) bignumFree(t);
            if (!k.d) bignumFree(k.p), bignumFree(k.q), bignumFree(k.e);
        }
        k.n = bignumMul(k.p, k.q);
    }
    const unsigned char message[] = "one block";
    for (int round = 0; round < 4; round++) {
        const Key& k = keys[round % 2];
        unsigned char sig[64], back[64];
        ASSERT_EQ(pkcs1Process(k.n, k.d, k.p, k.q, message, sizeof message, sig, 1, 1), 64);
        ASSERT_EQ(pkcs1Process(k.n, k.e, nullptr, nullptr, sig, 64, back, 0, 1), (int64_t)sizeof message);
        EXPECT_EQ(std::memcmp(back, message, sizeof message), 0) << "round " << round;
        // The other key's modulus does not open it.
        const Key& o = keys[1 - round % 2];
        EXPECT_NE(pkcs1Process(o.n, o.e, nullptr, nullptr, sig, 64, back, 0, 1), (int64_t)sizeof message);
    }
    for (Key& k : keys)
        for (Bignum* t : {k.n, k.e, k.d, k.p, k.q}) bignumFree(t);
}
