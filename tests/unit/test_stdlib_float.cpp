/*
 * Tests the float package's natives through FloatVm, which registers that package on top of the
 * core and string ones and packs float arrays as binaries of 32-bit patterns in host order. Each
 * test calls natives by name with arguments kept on the VM stack, then reads results back through
 * patternsOf, floatsOf, describe and the fixture's show and tableItems. The transform tests
 * compare fft and fftintk against dft, a direct double-precision sum over seeded random input, and
 * a few tests call the C functions declared in stdlib_float.h directly. Float words are compared
 * by pattern, so results must match bit for bit, bit 0 included.
 */
#include <cmath>
#include <complex>
#include <cstring>
#include <random>

#include "stdlib_float.h"
#include "test_stdlib_fixture.h"

namespace {

struct FloatVm : NativeVm {
    // base is read again after the float package registers, so reset() drops only values the test
    // itself made.
    FloatVm() {
        EXPECT_EQ(stdlibFloat(m), 0);
        base = th()->top;
    }
    // Packs the floats 4 bytes each in host byte order. The memcpy is skipped for empty input,
    // where data() may be null, and that input gives an empty binary.
    Value floats(const std::vector<float>& values) {
        std::string bytes(4 * values.size(), '\0');
        if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
        return str(bytes);
    }
    // Same packing for raw 32-bit patterns, so NaN payloads and patterns with bit 0 set reach the
    // natives exactly as written.
    Value patterns(const std::vector<uint32_t>& values) {
        std::string bytes(4 * values.size(), '\0');
        if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
        return str(bytes);
    }
};

Value F(float f) { return valueFromFloat(f); }
Value W(uint32_t bits) { return valueFrom32(bits); }
Value I(int32_t n) { return valueFromInt(n); }

// Reads a binary back as 32-bit patterns, dropping trailing bytes short of a whole float: 7 bytes
// give one pattern.
std::vector<uint32_t> patternsOf(Value v) {
    std::string bytes = bytesOf(v);
    std::vector<uint32_t> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), 4 * out.size());
    return out;
}
// Goes through the patterns and reinterprets them as floats, so the bits pass through unchanged.
std::vector<float> floatsOf(Value v) {
    std::vector<uint32_t> p = patternsOf(v);
    std::vector<float> out(p.size());
    if (!out.empty()) std::memcpy(out.data(), p.data(), 4 * out.size());
    return out;
}

// A float word as its pattern and value.
std::string describe(Value v) {
    // Shows the low 32 bits of the word and its float value. Comparing these strings compares
    // patterns, so 0 and -0 differ, and two NaNs match only when their patterns are equal.
    if (v == NIL) return "nil";
    char text[48];
    std::snprintf(text, sizeof text, "0x%08x (%g)", (uint32_t)v, (double)valueToFloat(v));
    return text;
}

// One native call: its name, its arguments and the word it must return, compared through describe.
struct Case {
    const char* native;
    std::vector<Value> args;
    Value expected;
};

// The DFT of n complex values computed directly in double precision.
std::vector<std::complex<double>> dft(const std::vector<float>& x, int sign, double* magnitude) {
    // n counts complex values stored as interleaved re, im floats, so an odd last float is
    // ignored. magnitude becomes the sum of |x_j|; this bounds every |X[k]| and scales the
    // tolerances. Reducing j*k modulo n keeps the angle below 2 pi, so its rounding does not grow
    // with k.
    size_t n = x.size() / 2;
    std::vector<std::complex<double>> out(n);
    *magnitude = 0;
    for (size_t j = 0; j < n; j++) *magnitude += std::abs(std::complex<double>(x[2 * j], x[2 * j + 1]));
    for (size_t k = 0; k < n; k++)
        for (size_t j = 0; j < n; j++)
            out[k] += std::complex<double>(x[2 * j], x[2 * j + 1]) *
                      std::polar(1.0, sign * 2 * M_PI * (double)((j * k) % n) / (double)n);
    return out;
}

// Uniform values in [-1, 1) drawn from the caller's seeded generator, so every run sees the same
// data.
std::vector<float> randomFloats(std::mt19937& rng, size_t n) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& f : x) f = d(rng);
    return x;
}

}  // namespace

TEST(StdlibFloat, ConversionsAndMathematics) {
    FloatVm vm;
    // NaN cases are compared through describe, so they match only when the pattern is the same.
    const float nan = std::nanf("");
    // Worked values: 16777219 lies halfway between the floats 16777218 and 16777220, and the tie
    // goes to the even mantissa, 16777220. ftoi truncates toward zero and then keeps 31 bits, so
    // 1500000000 - 2^31 gives -647483648. Expected float words have bit 0 clear, which is why pi's
    // pattern ends in A. The minf and maxf results fit a rule that returns the first word unless
    // the second compares strictly beyond it; any comparison with NaN is false. bintof needs 4
    // bytes at the index: index 2 of a 5-byte string leaves only 3, so it gives nil.
    const std::vector<Case> cases = {
        {"itof", {NIL}, NIL},
        {"itof", {I(-7)}, F(-7.0f)},
        {"itof", {I(16777219)}, F(16777220.0f)},   // to nearest, ties to even
        {"itof", {I(1073741823)}, F(1073741824.0f)},
        {"ftoi", {NIL}, NIL},
        {"ftoi", {F(-2.7f)}, I(-2)},
        {"ftoi", {F(2.9f)}, I(2)},
        {"ftoi", {F(1.5e9f)}, I(-647483648)},   // 32 bits wrapped to 31
        {"ftoi", {F(3.0e10f)}, I(0)},           // the most negative int32, wrapped
        {"ftoi", {F(nan)}, I(0)},
        {"atof", {vm.str("1.5")}, F(1.5f)},
        {"atof", {vm.str("-2e3x")}, F(-2000.0f)},
        {"atof", {vm.str("0.1")}, F(0.1f)},
        {"atof", {vm.str("abc")}, F(0.0f)},
        {"atof", {NIL}, NIL},
        {"pi", {}, W(0x40490FDA)},
        {"e", {}, W(0x402DF854)},
        // nil reads as the smallest positive float where it is not tested.
        {"cos", {NIL}, F(1.0f)},
        {"sin", {F(0.0f)}, F(0.0f)},
        {"tan", {F(0.0f)}, F(0.0f)},
        {"acos", {F(-1.0f)}, W(0x40490FDA)},
        {"asin", {F(1.0f)}, W(0x3FC90FDA)},
        {"atan", {F(INFINITY)}, W(0x3FC90FDA)},
        {"atan2", {F(1.0f), F(0.0f)}, W(0x3FC90FDA)},   // atan2(y, x)
        {"atan2", {F(0.0f), F(-1.0f)}, W(0x40490FDA)},
        {"absf", {NIL}, NIL},
        {"absf", {F(-0.0f)}, W(0x80000000)},
        {"absf", {F(-2.5f)}, F(2.5f)},
        {"absf", {F(3.0f)}, F(3.0f)},
        {"absf", {F(nan)}, F(nan)},
        {"ln", {F(1.0f)}, F(0.0f)},
        {"ln", {F(0.0f)}, F(-INFINITY)},
        {"log", {F(1000.0f)}, F(3.0f)},
        {"exp", {F(1.0f)}, W(0x402DF854)},
        {"pow", {F(2.0f), F(10.0f)}, F(1024.0f)},
        {"pow", {F(10.0f), F(-1.0f)}, F(0.1f)},
        {"sqr", {F(-3.0f)}, F(9.0f)},
        {"sqrt", {F(2.25f)}, F(1.5f)},
        {"sqrtn", {F(8.0f), I(3)}, F(2.0f)},
        {"sqrtn", {F(16.0f), I(-2)}, F(0.25f)},
        {"sqrtn", {F(2.0f), I(0)}, F(INFINITY)},
        {"sqrtn", {F(0.5f), NIL}, F(0.0f)},
        {"floor", {F(-1.5f)}, F(-2.0f)},
        {"ceil", {F(-1.5f)}, F(-1.0f)},
        {"int", {F(-2.7f)}, F(-2.0f)},
        {"int", {F(2147483520.0f)}, F(2147483520.0f)},
        {"int", {F(3.0e10f)}, F(-2147483648.0f)},
        {"int", {F(-3.0e10f)}, F(-2147483648.0f)},
        {"int", {F(nan)}, F(-2147483648.0f)},
        // The argument words themselves, nil and NaN included.
        {"minf", {F(1.0f), F(2.0f)}, F(1.0f)},
        {"minf", {F(2.0f), F(1.0f)}, F(1.0f)},
        {"minf", {F(nan), F(1.0f)}, F(nan)},
        {"minf", {F(1.0f), F(nan)}, F(1.0f)},
        {"minf", {NIL, F(1.0f)}, NIL},
        {"maxf", {F(1.0f), F(2.0f)}, F(2.0f)},
        {"maxf", {F(2.0f), F(1.0f)}, F(2.0f)},
        {"maxf", {F(nan), F(1.0f)}, F(nan)},
        // Little-endian bytes at a byte index, bit 0 cleared.
        {"bintof", {vm.str(std::string("\x01\0\x80\x3f", 4)), I(0)}, F(1.0f)},
        {"bintof", {vm.str(std::string("x\0\0\xc0\x3f", 5)), I(1)}, F(1.5f)},
        {"bintof", {vm.str(std::string("x\0\0\xc0\x3f", 5)), I(2)}, NIL},
        {"bintof", {vm.str(std::string("\0\0\x80\x3f", 4)), I(-1)}, NIL},
        {"bintof", {vm.str(std::string("\0\0\x80\x3f", 4)), NIL}, F(1.0f)},
        {"bintof", {NIL, I(0)}, NIL},
    };
    // Every case runs on one VM without a reset, so all arguments and results stay on the stack
    // until the test ends. The failure message names the native and its first argument.
    for (const Case& c : cases) {
        Value got = vm.call(c.native, c.args);
        EXPECT_EQ(describe(got), describe(c.expected)) << c.native << " " << (c.args.empty() ? "" : describe(c.args[0]));
    }
    // NaN results from sqrt(-1) and acos(2) are checked only as NaN, leaving their sign and
    // payload free.
    EXPECT_TRUE(std::isnan(valueToFloat(vm.call("sqrt", {F(-1.0f)}))));
    EXPECT_TRUE(std::isnan(valueToFloat(vm.call("acos", {F(2.0f)}))));
}

TEST(StdlibFloat, TextAndBytes) {
    FloatVm vm;
    // The ftoa texts fit printf's %g: six significant digits, exponent form for 1e20, and the
    // signs of -0 and -inf kept. A nil argument gives nil.
    const std::vector<std::pair<Value, std::string>> texts = {
        {F(1.5f), "\"1.5\""}, {F(1e20f), "\"1e+20\""},   {F(-0.0f), "\"-0\""},
        {F(0.1f), "\"0.1\""}, {F(-INFINITY), "\"-inf\""}, {NIL, "nil"},
    };
    for (auto& [v, text] : texts) EXPECT_EQ(show(vm.call("ftoa", {v})), text) << describe(v);
    // ftobin writes the pattern little-endian. 1.0f is 0x3F800000, so the bytes are 00 00 80 3F,
    // and show prints 0x3F as '?'.
    EXPECT_EQ(show(vm.call("ftobin", {F(1.0f)})), "\"\\x00\\x00\\x80?\"");
    EXPECT_EQ(show(vm.call("ftobin", {F(-2.0f)})), "\"\\x00\\x00\\x00\\xc0\"");
    EXPECT_EQ(vm.call("ftobin", {NIL}), NIL);
    // A round trip through ftobin and bintof at index 0 must give back the same word for small,
    // tiny, huge and negative-zero values.
    for (float x : {0.1f, -3.75e-20f, 1e30f, -0.0f})
        EXPECT_EQ(vm.call("bintof", {vm.call("ftobin", {F(x)}), I(0)}), F(x)) << x;
}

TEST(StdlibFloat, ArraysAndTables) {
    FloatVm vm;
    // Slots are packed with their low 32 bits as they are (a nil slot gives the
    // pattern 1); reading back clears bit 0.
    Value t = vm.tuple({F(1.5f), F(-2.0f), NIL, I(3)});
    // I(3) packs as the pattern 6, because integer words keep their tag bit. Reading back leaves
    // 6, which is I(3) again, while the nil slot's 1 becomes 0, the value expected below.
    Value a = vm.call("tabToFloats", {t});
    EXPECT_EQ(patternsOf(a), (std::vector<uint32_t>{0x3FC00000, 0xC0000000, 1, 6}));
    EXPECT_EQ(show(vm.call("floatsToTab", {a})), show(vm.tuple({F(1.5f), F(-2.0f), 0, I(3)})));
    EXPECT_EQ(vm.call("tabToFloats", {NIL}), NIL);
    EXPECT_EQ(vm.call("floatsToTab", {NIL}), NIL);
    // An empty array gives an empty table, not nil.
    EXPECT_EQ(tableItems(vm.call("floatsToTab", {vm.floats({})})).size(), 0u);

    EXPECT_EQ(vm.call("floatsLen", {a}), I(4));
    // The length counts whole floats only, so 7 bytes give 1.
    EXPECT_EQ(vm.call("floatsLen", {vm.str("1234567")}), I(1));
    EXPECT_EQ(vm.call("floatsLen", {NIL}), NIL);
    // floatsToS gives back the very word it was passed.
    EXPECT_EQ(vm.call("floatsToS", {a}), a);

    // floatsNew n makes n zeroed floats. A nil count reads as 0 and gives an empty binary rather
    // than nil, and a negative count gives nil.
    EXPECT_EQ(bytesOf(vm.call("floatsNew", {I(3)})), std::string(12, '\0'));
    Value empty = vm.call("floatsNew", {NIL});
    EXPECT_TRUE(isString(empty));
    EXPECT_EQ(bytesOf(empty), "");
    EXPECT_EQ(vm.call("floatsNew", {I(-1)}), NIL);
    EXPECT_EQ(vm.call("floatsNew", {I(1073741823)}), NIL);   // beyond the longest binary

    // Nil items in the list are skipped, and the other arrays are joined in list order.
    Value cat = vm.call("floatscatlist", {vm.list({vm.floats({1, 2}), NIL, vm.floats({3})})});
    EXPECT_EQ(floatsOf(cat), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(vm.call("floatscatlist", {NIL}), NIL);
}

TEST(StdlibFloat, FloatsSubCountsInFloats) {
    FloatVm vm;
    Value a = vm.floats({0, 1, 2, 3, 4});
    struct Sub {
        Value start, count;
        std::vector<float> expected;   // empty: nil
    };
    // start and count are clipped to the array, and a range left empty gives nil. A negative start
    // shortens the count by the part before 0: start -2 with count 4 covers -2 to 1, leaving
    // floats 0 and 1. A nil count runs to the end, and a nil start gives nil.
    const std::vector<Sub> cases = {
        {I(1), I(2), {1, 2}},  {I(1), NIL, {1, 2, 3, 4}}, {I(-2), I(4), {0, 1}}, {I(3), I(99), {3, 4}},
        {I(-9), NIL, {0, 1, 2, 3, 4}}, {I(5), I(1), {}}, {I(1), I(0), {}}, {I(-5), I(5), {}}, {NIL, I(2), {}},
    };
    for (const Sub& c : cases) {
        Value r = vm.call("floatsSub", {a, c.start, c.count});
        if (c.expected.empty()) EXPECT_EQ(r, NIL) << describe(c.start) << " " << describe(c.count);
        else EXPECT_EQ(floatsOf(r), c.expected) << valueToInt(c.start);
    }
    // A nil array gives nil.
    EXPECT_EQ(vm.call("floatsSub", {NIL, I(0), I(1)}), NIL);
    // The packed patterns are copied bit for bit.
    Value odd = vm.patterns({0x7F800001, 0xFFFFFFFF});
    // Both patterns are NaNs with bit 0 set, so the copy must neither pass through float values
    // nor clear that bit.
    EXPECT_EQ(patternsOf(vm.call("floatsSub", {odd, I(0), NIL})), (std::vector<uint32_t>{0x7F800001, 0xFFFFFFFF}));
}

TEST(StdlibFloat, FloatsCopyClipsToBothArrays) {
    FloatVm vm;
    const std::vector<float> dst0 = {100, 101, 102, 103, 104, 105, 106, 107};
    struct Copy {
        Value dstpos, srcpos, count;
        std::vector<float> expected;
    };
    // The fields are dstpos, srcpos and count. A negative position skips that many values on both
    // sides: srcpos -1 with count 3 drops one value, so source floats 0 to 1 land at 3 to 4. The
    // count is cut by whichever array ends first, so dstpos 6 leaves room for 2. Nil positions
    // read as 0, a nil count means the rest of the source, and a zero or negative count copies
    // nothing.
    const std::vector<Copy> cases = {
        {I(6), I(0), I(4), {100, 101, 102, 103, 104, 105, 1, 2}},
        {I(2), I(-1), I(3), {100, 101, 102, 1, 2, 105, 106, 107}},
        {I(0), I(0), NIL, {1, 2, 3, 4, 104, 105, 106, 107}},
        {I(0), I(2), NIL, {3, 4, 102, 103, 104, 105, 106, 107}},
        {I(-2), I(0), I(4), {3, 4, 102, 103, 104, 105, 106, 107}},
        {I(-1), I(-1), I(3), {1, 2, 102, 103, 104, 105, 106, 107}},
        {I(2), I(1), I(100), {100, 101, 2, 3, 4, 105, 106, 107}},
        {NIL, NIL, I(1), {1, 101, 102, 103, 104, 105, 106, 107}},
        {I(1), I(0), I(0), dst0},
        {I(1), I(0), I(-3), dst0},
        {I(8), I(0), I(4), dst0},
        {I(0), I(4), NIL, dst0},
        {I(0), I(5), I(2), dst0},
        {I(0), I(-10), NIL, dst0},   // the skipped values push the destination past the end
        {I(-9), I(0), I(4), dst0},
    };
    for (const Copy& c : cases) {
        // Each case gets a fresh destination, because floatsCopy writes into it in place and
        // returns that same word.
        Value dst = vm.floats(dst0);
        Value r = vm.call("floatsCopy", {dst, c.dstpos, vm.floats({1, 2, 3, 4}), c.srcpos, c.count});
        EXPECT_EQ(r, dst);
        EXPECT_EQ(floatsOf(dst), c.expected)
            << valueToInt(c.dstpos) << " " << valueToInt(c.srcpos) << " " << describe(c.count);
    }
    // Within one array, as if the source range were copied aside first.
    Value a = vm.floats({1, 2, 3, 4, 5, 6, 7, 8});
    // Five floats from 0 to 2 give 1 2 1 2 3 4 5 8. This shows the source was read before it was
    // overwritten, as memmove does.
    vm.call("floatsCopy", {a, I(2), a, I(0), I(5)});
    EXPECT_EQ(floatsOf(a), (std::vector<float>{1, 2, 1, 2, 3, 4, 5, 8}));
    // Floats 2 to 6, which are now 1 2 3 4 5, copied back down to 0.
    vm.call("floatsCopy", {a, I(0), a, I(2), I(5)});
    EXPECT_EQ(floatsOf(a), (std::vector<float>{1, 2, 3, 4, 5, 4, 5, 8}));
    // Raw patterns.
    Value p = vm.patterns({0, 0});
    vm.call("floatsCopy", {p, I(1), vm.patterns({0x7F800001}), I(0), NIL});
    EXPECT_EQ(patternsOf(p), (std::vector<uint32_t>{0, 0x7F800001}));
    // A nil destination or a nil source gives nil.
    EXPECT_EQ(vm.call("floatsCopy", {NIL, I(0), a, I(0), NIL}), NIL);
    EXPECT_EQ(vm.call("floatsCopy", {a, I(0), NIL, I(0), NIL}), NIL);
}

TEST(StdlibFloat, FloatsProduct4) {
    FloatVm vm;
    // Builds the 16-slot tuple of float words that floatsProduct4 takes as its matrix.
    auto matrix = [&](std::vector<float> m) {
        std::vector<Value> slots;
        for (float f : m) slots.push_back(F(f));
        return vm.tuple(slots);
    };
    // Two points of three floats each.
    Value points = vm.floats({1, 2, 3, -4, 5.5f, 6});
    // The fourth row (slots 3, 7, 11, 15) takes no part.
    Value identity = matrix({1, 0, 0, 9, 0, 1, 0, 9, 0, 0, 1, 9, 0, 0, 0, 9});
    EXPECT_EQ(floatsOf(vm.call("floatsProduct4", {points, identity})), floatsOf(points));
    // Column-major: slot 4 is row 0 of column 1; slots 12 to 14 translate.
    Value m = matrix({2, 0, 0, 0, 1, 3, 0, 0, 0, 0, 4, 0, 10, 20, 30, 1});
    // For (1, 2, 3): x = 2*1 + 1*2 + 10 = 14, y = 3*2 + 20 = 26, z = 4*3 + 30 = 42. The point (-4,
    // 5.5, 6) gives 7.5, 36.5 and 54.
    EXPECT_EQ(floatsOf(vm.call("floatsProduct4", {points, m})), (std::vector<float>{14, 26, 42, 7.5f, 36.5f, 54}));
    // Single precision, left to right: (1 + 1e8) - 1e8 is 0.
    Value order = matrix({1, 0, 0, 0, 1e8f, 1, 0, 0, -1e8f, 0, 1, 0, 0, 0, 0, 1});
    // x = 1 + 1e8*1 rounds to 1e8 in single precision before -1e8 is added, so the result is 0,
    // not 1.
    EXPECT_EQ(floatsOf(vm.call("floatsProduct4", {vm.floats({1, 1, 1}), order})), (std::vector<float>{0, 1, 1}));
    Value none = vm.call("floatsProduct4", {vm.floats({}), identity});
    EXPECT_TRUE(isString(none));
    EXPECT_EQ(bytesOf(none), "");
    // 4 floats are not whole points, so the result is nil. A matrix of 15 or 17 slots is refused
    // too.
    EXPECT_EQ(vm.call("floatsProduct4", {vm.floats({1, 2, 3, 4}), identity}), NIL);
    EXPECT_EQ(vm.call("floatsProduct4", {points, matrix(std::vector<float>(15, 1.0f))}), NIL);
    EXPECT_EQ(vm.call("floatsProduct4", {points, matrix(std::vector<float>(17, 1.0f))}), NIL);
    EXPECT_EQ(vm.call("floatsProduct4", {NIL, identity}), NIL);
    EXPECT_EQ(vm.call("floatsProduct4", {points, NIL}), NIL);
}

// X[k] = sum of x[j] e^(+2 pi i jk/n), for every power of two.
TEST(StdlibFloat, FftMatchesTheDirectTransform) {
    FloatVm vm;
    // A fixed seed, so every size gets the same random data on each run.
    std::mt19937 rng(7);
    for (size_t n = 1; n <= 1024; n *= 2) {
        std::vector<float> x = randomFloats(rng, 2 * n);
        double magnitude;
        // The native's exponent carries the + sign, so the reference is built with sign +1.
        std::vector<std::complex<double>> want = dft(x, +1, &magnitude);
        std::vector<float> got = floatsOf(vm.call("fft", {vm.floats(x)}));
        // The result keeps the input's length, two floats for each coefficient.
        ASSERT_EQ(got.size(), 2 * n);
        double worst = 0;
        for (size_t k = 0; k < n; k++)
            worst = std::max(worst, std::abs(std::complex<double>(got[2 * k], got[2 * k + 1]) - want[k]));
        // The bound scales with the summed input magnitudes, which bound every coefficient, so
        // larger sizes get room for more rounding.
        EXPECT_LT(worst, 2e-6 * magnitude) << n;
        // Drops this size's arrays before the next size is made.
        vm.reset();
    }
}

TEST(StdlibFloat, FftEdgeCases) {
    FloatVm vm;
    // An impulse gives the same value at every frequency; a constant gathers in X[0].
    EXPECT_EQ(floatsOf(vm.call("fft", {vm.floats({1, 0, 0, 0, 0, 0, 0, 0})})),
              (std::vector<float>{1, 0, 1, 0, 1, 0, 1, 0}));
    std::vector<float> constant;
    for (int j = 0; j < 8; j++) constant.insert(constant.end(), {2.0f, -1.0f});
    std::vector<float> c = floatsOf(vm.call("fft", {vm.floats(constant)}));
    ASSERT_EQ(c.size(), 16u);
    // The constant 2 - i summed over 8 values gives X[0] = 16 - 8i. Every other coefficient
    // cancels to 0 within rounding.
    EXPECT_EQ(c[0], 16.0f);
    EXPECT_EQ(c[1], -8.0f);
    for (size_t i = 2; i < c.size(); i++) EXPECT_NEAR(c[i], 0.0f, 1e-5f) << i;
    // Sizes that are not powers of two are refused.
    for (size_t floats : {6, 10, 12, 14})
        EXPECT_EQ(vm.call("fft", {vm.floats(std::vector<float>(floats, 1.0f))}), NIL) << floats;
    // An odd last float is not a transform value: it becomes 0.
    std::vector<float> two = floatsOf(vm.call("fft", {vm.floats({1, 2, 3, 4, 7})}));
    // The values 1+2i and 3+4i give X0 = 4+6i and X1 = (1+2i) - (3+4i) = -2-2i. The trailing 7
    // becomes 0.
    const std::vector<float> twoWanted = {4, 6, -2, -2, 0};
    ASSERT_EQ(two.size(), 5u);
    for (size_t i = 0; i < 4; i++) EXPECT_NEAR(two[i], twoWanted[i], 1e-6f) << i;
    EXPECT_EQ(two[4], 0.0f);
    // One complex value is its own transform. A lone float holds no value at all, only the zeroed
    // tail.
    EXPECT_EQ(floatsOf(vm.call("fft", {vm.floats({1, 2, 7})})), (std::vector<float>{1, 2, 0}));
    EXPECT_EQ(floatsOf(vm.call("fft", {vm.floats({7})})), (std::vector<float>{0}));
    // No floats gives an empty binary rather than nil.
    Value none = vm.call("fft", {vm.floats({})});
    EXPECT_TRUE(isString(none));
    EXPECT_EQ(bytesOf(none), "");
    EXPECT_EQ(vm.call("fft", {NIL}), NIL);
}

// One coefficient with the forward sign, for any size.
TEST(StdlibFloat, FftintkMatchesTheDirectTransform) {
    FloatVm vm;
    // Sizes 5 and 100 are not powers of two, which fftintk takes, unlike fft.
    std::mt19937 rng(11);
    for (size_t n : {1, 5, 16, 100}) {
        std::vector<float> x = randomFloats(rng, 2 * n);
        double magnitude;
        // fftintk uses the - sign in its exponent, so the reference is dft with sign -1.
        std::vector<std::complex<double>> want = dft(x, -1, &magnitude);
        // The angles j k t are rounded to single precision: their error grows with n.
        double tolerance = 2e-7 * (double)(n + 10) * magnitude;
        Value a = vm.floats(x);
        for (size_t k = 0; k < n; k++) {
            Value r = vm.call("fftintk", {a, I((int32_t)k)});
            std::vector<Value> sum = tableItems(r);
            ASSERT_EQ(sum.size(), 2u);
            // Both sum words must have bit 0 clear, like every float word.
            EXPECT_EQ(sum[0] & 1, 0u);
            EXPECT_EQ(sum[1] & 1, 0u);
            std::complex<double> got(valueToFloat(sum[0]), valueToFloat(sum[1]));
            EXPECT_LT(std::abs(got - want[k]), tolerance) << n << " " << k;
        }
        // Negative coefficients go the other way round.
        std::vector<Value> last = tableItems(vm.call("fftintk", {a, I(-1)}));
        // Coefficient -1 wraps round to n - 1.
        EXPECT_LT(std::abs(std::complex<double>(valueToFloat(last[0]), valueToFloat(last[1])) - want[n - 1]),
                  tolerance);
        vm.reset();
    }
    // A nil coefficient is 0: the sum of the values.
    EXPECT_EQ(show(vm.call("fftintk", {vm.floats({1, 2, 3, -5}), NIL})), show(vm.tuple({F(4), F(-3)})));
    // A lone float holds no complex value, so the sum is 0 + 0i. No floats gives the same.
    EXPECT_EQ(show(vm.call("fftintk", {vm.floats({7}), I(0)})), show(vm.tuple({F(0), F(0)})));
    EXPECT_EQ(show(vm.call("fftintk", {vm.floats({}), I(3)})), show(vm.tuple({F(0), F(0)})));
    // A nil array gives nil.
    EXPECT_EQ(vm.call("fftintk", {NIL, I(0)}), NIL);
}

// fftintk inverts fft (up to the factor n).
TEST(StdlibFloat, TransformsInvertEachOther) {
    std::mt19937 rng(3);
    const int64_t n = 64;
    std::vector<float> x = randomFloats(rng, 2 * n), big(2 * n);
    // fft and fftintk here are the C functions behind the natives. They take the complex count n
    // and raw float pointers, and fft reports success for a power-of-two size such as 64.
    ASSERT_TRUE(fft(n, x.data(), big.data()));
    for (int64_t j = 0; j < n; j++) {
        float back[2];
        fftintk(n, big.data(), (int32_t)j, back);
        // fft sums with e^(+i...) and fftintk with e^(-i...), so fftintk of the spectrum at j
        // gives n times x[j]. Dividing by n recovers the input.
        EXPECT_NEAR(back[0] / n, x[2 * j], 1e-5) << j;
        EXPECT_NEAR(back[1] / n, x[2 * j + 1], 1e-5) << j;
    }
}

TEST(StdlibFloat, ComplexHelpersAllowAliasing) {
    float a[2] = {1, 2}, b[2] = {3, -1}, z[2];
    // The output aliases the first input, and the product still comes out right. Both parts must
    // therefore be read before either is written.
    complex_mul(a, a, b);   // (1 + 2i)(3 - i) = 5 + 5i
    EXPECT_EQ(a[0], 5.0f);
    EXPECT_EQ(a[1], 5.0f);
    complex_muladd(z, b, b, b);   // (3 - i)^2 + (3 - i) = 11 - 7i
    EXPECT_EQ(z[0], 11.0f);
    EXPECT_EQ(z[1], -7.0f);
    // b*2 + z = (6 - 2i) + (11 - 7i) = 17 - 9i.
    complex_mulconstadd(z, b, 2, z);
    EXPECT_EQ(z[0], 17.0f);
    EXPECT_EQ(z[1], -9.0f);
    // Halving gives 8.5 - 4.5i, and adding b then gives 11.5 - 5.5i.
    complex_divk(z, z, 2);
    complex_add(z, z, b);
    EXPECT_EQ(z[0], 11.5f);
    EXPECT_EQ(z[1], -5.5f);
    complex_store(z, 3, -4);
    // |3 - 4i| = 5.
    EXPECT_EQ(complex_module(z), 5.0f);
    EXPECT_EQ(mfmin(1, 2), 1.0f);
    EXPECT_EQ(mfmax(1, 2), 2.0f);
    // mfmax keeps a NaN first argument instead of the other value.
    EXPECT_TRUE(std::isnan(mfmax(NAN, 1)));
}

// Every allocation collects the whole heap: the arguments stay on the stack
// while the natives allocate.
TEST(StdlibFloat, ArraysUnderCollection) {
    FloatVm vm;
    vm.m->stress = 1;
    std::vector<Value> slots;
    // 600 floats, so the packed array is 2400 bytes and 200 points.
    for (int i = 0; i < 600; i++) slots.push_back(F((float)i));
    Value a = vm.call("tabToFloats", {vm.tuple(slots)});
    std::vector<Value> back = tableItems(vm.call("floatsToTab", {a}));
    ASSERT_EQ(back.size(), 600u);
    for (int i = 0; i < 600; i++) ASSERT_EQ(back[i], F((float)i));
    // The first 512 floats are 256 complex values whose real parts are 0, 2, ..., 510. X[0]'s real
    // part is therefore 2*(0 + ... + 255) = 65280.
    Value spectrum = vm.call("fft", {vm.call("floatsSub", {a, I(0), I(512)})});
    EXPECT_EQ(floatsOf(spectrum)[0], 65280.0f);   // sum of the even values 0 to 510
    // Two copies of a, summed with coefficient 0: the real parts give 2*(0 + 2 + ... + 598) =
    // 179400 and the imaginary parts 2*(1 + 3 + ... + 599) = 180000.
    EXPECT_EQ(show(vm.call("fftintk", {vm.call("floatscatlist", {vm.list({a, a})}), NIL})),
              show(vm.tuple({F(179400), F(180000)})));
    // 200 points under the identity must come back with the same patterns.
    Value identity = vm.tuple({F(1), 0, 0, 0, 0, F(1), 0, 0, 0, 0, F(1), 0, 0, 0, 0, F(1)});
    EXPECT_EQ(patternsOf(vm.call("floatsProduct4", {a, identity})), patternsOf(a));
    // Six significant digits, as in the ftoa texts above.
    EXPECT_EQ(bytesOf(vm.call("ftoa", {vm.call("pi", {})})), "3.14159");
    EXPECT_EQ(bytesOf(vm.call("floatsNew", {I(2)})), std::string(8, '\0'));
    // memoryVerify gives null when it finds nothing wrong in the heap after all the stressed
    // collections.
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}
