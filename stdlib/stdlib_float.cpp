/*
 * Natives for floats, registered from the row table at the end. They cover conversions between
 * floats, integers, text and bytes; one- and two-argument math functions; and Floats, which are
 * binary blocks of packed 32-bit floats. Every native reads its arguments with stackGet, the last
 * argument at index 0. It answers either with stackResult(nargs, value), or by pushing a new block
 * and calling stackResultTop. Where the rows promise the argument back unchanged (absf,
 * floatsToS), the native just returns 0. fft and fftintk are plain C routines built on the
 * complex_ helpers, which work on (re, im) float pairs.
 */
#include "stdlib_float.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory.h"
#include "native.h"
#include "parser.h"
#include "stdlib_core.h"
#include "stdlib_str.h"

// Floats are packed little-endian, which both builds read as plain float
// arrays (binary payloads are word-aligned).
static_assert(std::endian::native == std::endian::little);

// ---------------------------------------------------------------- helpers

static Value valueFromBits(uint32_t bits) { return valueFrom32(bits & ~1u); }

// Truncated toward zero; out of range and NaN give the most negative integer,
// as the processor's conversion does.
static int32_t truncInt32(float f) {
    // The negated range test is also true for NaN, because every comparison with NaN is false.
    // Both bounds are exact floats: 2147483520.0f (the largest float below 2^31) converts, while
    // 2147483648.0f gives INT32_MIN.
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return INT32_MIN;
    return (int32_t)f;
}

// Trailing bytes that make no whole float are ignored: a 10-byte string counts as 2 floats.
static int64_t floatsCount(Block* b) { return binaryLength(b) / 4; }
// The cast relies on the payload being word-aligned and little-endian, as the static_assert above
// requires.
static float* floatsData(Block* b) { return reinterpret_cast<float*>(binaryBytes(b)); }

// A new Floats of n floats (bytes unset) on the stack; NULL as _pushBinary.
static Block* pushFloats(Thread* th, int64_t n) {
    // Refusing n above BINARY_MAX_LENGTH / 4 keeps 4 * n within the binary limit, so the byte
    // count cannot overflow.
    if (n < 0 || n > BINARY_MAX_LENGTH / 4) return nullptr;
    return _pushBinary(th, 4 * n);
}

// ---------------------------------------------------------------- C helpers

float mfmin(float a, float b) { return b < a ? b : a; }
float mfmax(float a, float b) { return b > a ? b : a; }

// Both parts are computed before either is stored, so z may be the same pair as an operand;
// fftintk relies on this.
void complex_store(float* z, float re, float im) {
    z[0] = re;
    z[1] = im;
}
// Bit for bit: a copy never goes through arithmetic.
void complex_copy(float* z, const float* a) { std::memmove(z, a, 2 * sizeof(float)); }
void complex_add(float* z, const float* a, const float* b) { complex_store(z, a[0] + b[0], a[1] + b[1]); }
// For example, (1+2i)(3+4i) = (3-8) + (4+6)i = -5+10i.
void complex_mul(float* z, const float* a, const float* b) {
    complex_store(z, a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0]);
}
void complex_muladd(float* z, const float* a, const float* b, const float* c) {
    complex_store(z, (a[0] * b[0] - a[1] * b[1]) + c[0], (a[0] * b[1] + a[1] * b[0]) + c[1]);
}
// Scales a by the real k, then adds c.
void complex_mulconstadd(float* z, const float* a, float k, const float* c) {
    complex_store(z, a[0] * k + c[0], a[1] * k + c[1]);
}
void complex_divk(float* z, const float* a, float k) { complex_store(z, a[0] / k, a[1] / k); }
// The magnitude of the pair: 3+4i gives 5.
float complex_module(const float* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1]); }

// ---------------------------------------------------------------- transforms

// Radix-2 decimation in time. Each level holds, in one buffer, the even and the
// odd halves of its input and their transforms.
bool fft(int64_t n, const float* in, float* out) {
    // The recursion expects n to be a power of two, which stdlib_fft checks. n = 0 writes nothing
    // and succeeds.
    if (n <= 1) {
        if (n == 1) complex_copy(out, in);
        return true;
    }
    int64_t half = n / 2;
    // The check stops the byte count of the 4n-float buffer from overflowing size_t.
    if ((uint64_t)n > SIZE_MAX / (4 * sizeof(float))) return false;
    // The buffer has four areas of n floats, each holding half complex pairs: even inputs, odd
    // inputs, and their two transforms.
    float* buffer = static_cast<float*>(std::malloc((size_t)(4 * n) * sizeof(float)));
    if (!buffer) return false;
    float* even = buffer;
    float* odd = buffer + n;
    float* evenOut = buffer + 2 * n;
    float* oddOut = buffer + 3 * n;
    // Pair j sits at float 2j, so even pairs start at float 4j and odd pairs at 4j+2. With n = 4,
    // pairs 0 and 2 go to even, and pairs 1 and 3 go to odd.
    for (int64_t j = 0; j < half; j++) {
        complex_copy(even + 2 * j, in + 4 * j);
        complex_copy(odd + 2 * j, in + 4 * j + 2);
    }
    // If the even half fails, the odd half is not computed; the buffer is freed either way.
    bool ok = fft(half, even, evenOut) && fft(half, odd, oddOut);
    if (ok) {
        // The step is +2π/n, so the exponent is positive, as the fft row states.
        float t = (float)(6.283185307 / (double)n);
        for (int64_t k = 0; k < n; k++) {
            // Outputs k and k+half share the half-size results at h. Each twiddle is computed by
            // sincos at its own angle instead of by negation. With n = 4, k = 3 uses h = 1 at
            // angle 3π/2.
            int64_t h = k % half;
            float w[2];
            // sincosf writes the sine into w[1] and the cosine into w[0], so w = cos + i·sin =
            // e^(i·k·t).
            sincosf((float)k * t, &w[1], &w[0]);
            complex_muladd(out + 2 * k, w, oddOut + 2 * h, evenOut + 2 * h);
        }
    }
    std::free(buffer);
    return ok;
}

// Computes a single bin by the direct O(n) sum, with the negative exponent. n <= 0 gives 0+0i.
void fftintk(int64_t n, const float* in, int32_t k, float* out) {
    float sum[2] = {0.0f, 0.0f};
    if (n > 0) {
        float t = (float)((double)(float)k * -6.283185307 / (double)n);
        for (int64_t j = 0; j < n; j++) {
            float w[2];
            sincosf((float)j * t, &w[1], &w[0]);
            // sum is passed both as the target and as the addend, which works because
            // complex_store gets its values already computed.
            complex_muladd(sum, w, in + 2 * j, sum);
        }
    }
    complex_copy(out, sum);
}

// ---------------------------------------------------------------- conversions

static int stdlib_itof(Thread* th, void*) {
    Value v = stackGet(th, 0);
    return stackResult(th, 1, v == NIL ? NIL : valueFromFloat((float)valueToInt(v)));
}

static int stdlib_ftoi(Thread* th, void*) {
    Value v = stackGet(th, 0);
    // Out-of-range values and NaN come back as INT32_MIN through truncInt32.
    return stackResult(th, 1, v == NIL ? NIL : valueFromInt(truncInt32(valueToFloat(v))));
}

static int stdlib_atof(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    return stackResult(th, 1, s ? valueFromFloat(zlk_atof(binaryBytes(s))) : NIL);
}

static int stdlib_ftoa(Thread* th, void*) {
    Value v = stackGet(th, 0);
    // Returning 0 leaves the nil argument in place as the result.
    if (v == NIL) return 0;
    char text[32];
    // 32 bytes fit any %g float. %g keeps six significant digits, so 3.1415925 prints as
    // "3.14159".
    std::snprintf(text, sizeof text, "%g", (double)valueToFloat(v));
    // stackPushstring reports failure only through the stack height, so the height is checked.
    int base = th->top;
    stackPushstring(th, text);
    if (th->top != base + 1) return stackResult(th, 1, NIL);
    return stackResultTop(th, 1);
}

static int stdlib_ftobin(Thread* th, void*) {
    Value v = stackGet(th, 0);
    if (v == NIL) return 0;
    // The word's low 32 bits are the float's pattern; they are written low byte first, whatever
    // the host.
    uint32_t bits = (uint32_t)v;
    char bytes[4] = {(char)bits, (char)(bits >> 8), (char)(bits >> 16), (char)(bits >> 24)};
    Block* r = _pushBinary(th, 4);
    if (!r) return stackResult(th, 1, NIL);
    std::memcpy(binaryBytes(r), bytes, 4);
    return stackResultTop(th, 1);
}

static int stdlib_bintof(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 1));
    // With an 8-byte s, i from 0 to 4 is accepted; i = 5 gives nil.
    int64_t i = valueToInt(stackGet(th, 0));   // nil reads as 0
    if (!s || i < 0 || i + 4 > binaryLength(s)) return stackResult(th, 2, NIL);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(binaryBytes(s)) + i;
    // Assembled little-endian by hand. valueFromBits then clears bit 0, so that bit of the stored
    // pattern is not kept.
    uint32_t bits = p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    return stackResult(th, 2, valueFromBits(bits));
}

// ---------------------------------------------------------------- mathematics

static int stdlib_pi(Thread* th, void*) { return stackResult(th, 0, valueFromBits(0x40490FDA)); }
static int stdlib_e(Thread* th, void*) { return stackResult(th, 0, valueFromBits(0x402DF854)); }

// Arguments are read from the low 32 bits of their words, nil included.
static int unary(Thread* th, float (*fn)(float)) {
    return stackResult(th, 1, valueFromFloat(fn(valueToFloat(stackGet(th, 0)))));
}
static int binary(Thread* th, float (*fn)(float, float)) {
    // Index 1 holds the first argument: y for atan2, x for pow.
    return stackResult(th, 2, valueFromFloat(fn(valueToFloat(stackGet(th, 1)), valueToFloat(stackGet(th, 0)))));
}

static int stdlib_cos(Thread* th, void*) { return unary(th, cosf); }
static int stdlib_sin(Thread* th, void*) { return unary(th, sinf); }
static int stdlib_tan(Thread* th, void*) { return unary(th, tanf); }
static int stdlib_acos(Thread* th, void*) { return unary(th, acosf); }
static int stdlib_asin(Thread* th, void*) { return unary(th, asinf); }
static int stdlib_atan(Thread* th, void*) { return unary(th, atanf); }
static int stdlib_ln(Thread* th, void*) { return unary(th, logf); }
static int stdlib_log(Thread* th, void*) { return unary(th, log10f); }
static int stdlib_floor(Thread* th, void*) { return unary(th, floorf); }
static int stdlib_ceil(Thread* th, void*) { return unary(th, ceilf); }
static int stdlib_sqrt(Thread* th, void*) { return unary(th, sqrtf); }
static int stdlib_exp(Thread* th, void*) {
    return unary(th, [](float x) { return (float)std::exp((double)x); });
}
// Squares by a plain float multiplication, not by a call to pow.
static int stdlib_sqr(Thread* th, void*) {
    return unary(th, [](float x) { return x * x; });
}
// Values past 32 bits collapse to INT32_MIN: 3e9 gives -2147483648.0.
static int stdlib_int(Thread* th, void*) {
    return unary(th, [](float x) { return (float)truncInt32(x); });
}
static int stdlib_atan2(Thread* th, void*) {
    return binary(th, [](float y, float x) { return (float)std::atan2((double)y, (double)x); });
}
static int stdlib_pow(Thread* th, void*) {
    return binary(th, [](float x, float y) { return (float)std::pow((double)x, (double)y); });
}

// n = 2 with x = 9 gives 9^0.5 = 3. n = 0 uses power +infinity, so |x| > 1 gives infinity and |x|
// < 1 gives 0.
static int stdlib_sqrtn(Thread* th, void*) {
    float x = valueToFloat(stackGet(th, 1));
    int32_t n = valueToInt(stackGet(th, 0));   // nil reads as 0
    float r = n == 0 ? INFINITY : 1.0f / (float)n;
    return stackResult(th, 2, valueFromFloat((float)std::pow((double)x, (double)r)));
}

// The argument itself unless its negation is positive, so that -0, NaN and
// nil come back as they were.
static int stdlib_absf(Thread* th, void*) {
    float x = valueToFloat(stackGet(th, 0));
    // Only a negative x (including -infinity) gets a new word. Any other value is left as the
    // result by returning 0.
    if (-x > 0.0f) return stackResult(th, 1, valueFromFloat(-x));
    return 0;
}

// One of the two argument words, as they were.
static int stdlib_minf(Thread* th, void*) {
    // Both comparisons are false with NaN, so a comes back. minf(2, 1) returns the exact word of
    // 1.
    Value a = stackGet(th, 1), b = stackGet(th, 0);
    return stackResult(th, 2, valueToFloat(b) < valueToFloat(a) ? b : a);
}
static int stdlib_maxf(Thread* th, void*) {
    Value a = stackGet(th, 1), b = stackGet(th, 0);
    return stackResult(th, 2, valueToFloat(b) > valueToFloat(a) ? b : a);
}

// ---------------------------------------------------------------- float arrays

static int stdlib_tabToFloats(Thread* th, void*) {
    Block* t = valueTable(stackGet(th, 0));
    if (!t) return stackResult(th, 1, NIL);
    Block* r = pushFloats(th, tableSize(t));
    if (!r) return stackResult(th, 1, NIL);
    const Value* slots = blockSlots(t);
    uint32_t* out = reinterpret_cast<uint32_t*>(binaryBytes(r));
    // Each slot's 32-bit word is copied as it is, with no conversion: the table's F values already
    // hold float patterns.
    for (int64_t i = 0; i < tableSize(t); i++) out[i] = (uint32_t)slots[i];
    return stackResultTop(th, 1);
}

static int stdlib_floatsToTab(Thread* th, void*) {
    Block* a = valueBinary(stackGet(th, 0));
    if (!a) return stackResult(th, 1, NIL);
    int64_t n = floatsCount(a);
    // Each float gets bit 0 cleared by valueFromBits on its way into the table.
    Block* t = _pushTable(th, n);
    if (!t) return stackResult(th, 1, NIL);
    const uint32_t* in = reinterpret_cast<const uint32_t*>(binaryBytes(a));
    for (int64_t i = 0; i < n; i++) memorySet(th->memory, t, i, valueFromBits(in[i]));
    return stackResultTop(th, 1);
}

static int stdlib_floatsLen(Thread* th, void*) {
    Block* a = valueBinary(stackGet(th, 0));
    return stackResult(th, 1, a ? valueFromInt((int32_t)floatsCount(a)) : NIL);
}

static int stdlib_floatsNew(Thread* th, void*) {
    Value v = stackGet(th, 0);
    // nil means 0, which gives an empty array, not nil.
    int64_t n = v == NIL ? 0 : valueToInt(v);
    Block* r = n < 0 ? nullptr : pushFloats(th, n);
    if (!r) return stackResult(th, 1, NIL);
    // pushFloats leaves the bytes unset, so they are zeroed here.
    std::memset(binaryBytes(r), 0, (size_t)(4 * n));
    return stackResultTop(th, 1);
}

// Copies only the floats whose source and destination indices both lie in
// their arrays.
static int stdlib_floatsCopy(Thread* th, void*) {
    Block* dst = valueBinary(stackGet(th, 4));
    Block* src = valueBinary(stackGet(th, 2));
    if (!dst || !src) return stackResult(th, 5, NIL);
    int64_t dstLength = floatsCount(dst), srcLength = floatsCount(src);
    int64_t dstpos = valueToInt(stackGet(th, 3)), srcpos = valueToInt(stackGet(th, 1));
    Value vcount = stackGet(th, 0);
    // A nil count means everything from srcpos to the end of src, measured before clipping.
    int64_t count = vcount == NIL ? srcLength - srcpos : valueToInt(vcount);
    // Clipping example: dst has 4 floats, src has 6, dstpos 0, srcpos -2, count 5. Fixing srcpos
    // gives count 3 and dstpos 2, and the dst bound cuts count to 2. So src[0..1] goes to
    // dst[2..3].
    if (srcpos < 0) {
        count += srcpos;
        dstpos -= srcpos;
        srcpos = 0;
    }
    if (dstpos < 0) {
        count += dstpos;
        srcpos -= dstpos;
        dstpos = 0;
    }
    if (count > 0 && srcpos + count > srcLength) count = srcLength - srcpos;
    if (count > 0 && dstpos + count > dstLength) count = dstLength - dstpos;
    // memmove allows dst and src to be the same array with overlapping ranges.
    if (count > 0) std::memmove(binaryBytes(dst) + 4 * dstpos, binaryBytes(src) + 4 * srcpos, (size_t)(4 * count));
    // dst comes back even when nothing was copied.
    return stackResult(th, 5, stackGet(th, 4));
}

static int stdlib_floatsSub(Thread* th, void*) {
    Block* a = valueBinary(stackGet(th, 2));
    int64_t start, count;
    // strSubWindow works in floats here, so start and count are float indices.
    if (!a || !strSubWindow(floatsCount(a), stackGet(th, 1), stackGet(th, 0), &start, &count))
        return stackResult(th, 3, NIL);
    Block* r = pushFloats(th, count);
    if (!r) return stackResult(th, 3, NIL);
    std::memcpy(binaryBytes(r), binaryBytes(a) + 4 * start, (size_t)(4 * count));
    return stackResultTop(th, 3);
}

// Returning 0 leaves the argument itself as the result; a Floats is already a valid S.
static int stdlib_floatsToS(Thread*, void*) { return 0; }

// Points (x, y, z) through a column-major 4x4 matrix, without its fourth row.
static int stdlib_floatsProduct4(Thread* th, void*) {
    Block* points = valueBinary(stackGet(th, 1));
    Block* matrix = valueTable(stackGet(th, 0));
    // Needs a 16-slot table and a float count that is a multiple of 3.
    if (!points || !matrix || tableSize(matrix) != 16 || floatsCount(points) % 3) return stackResult(th, 2, NIL);
    int64_t n = floatsCount(points);
    Block* r = pushFloats(th, n);
    if (!r) return stackResult(th, 2, NIL);
    float m[16];
    // The matrix is read once; slots 3, 7, 11 and 15 are never used.
    for (int i = 0; i < 16; i++) m[i] = valueToFloat(blockSlots(matrix)[i]);
    const float* in = floatsData(points);
    float* out = floatsData(r);
    for (int64_t i = 0; i < n; i += 3) {
        float x = in[i], y = in[i + 1], z = in[i + 2];
        // Slots 12 to 14 translate the point. The identity matrix with m[12] = 5 maps (1,2,3) to
        // (6,2,3).
        out[i] = ((x * m[0] + y * m[4]) + z * m[8]) + m[12];
        out[i + 1] = ((x * m[1] + y * m[5]) + z * m[9]) + m[13];
        out[i + 2] = ((x * m[2] + y * m[6]) + z * m[10]) + m[14];
    }
    return stackResultTop(th, 2);
}

// Sizes that are not a power of two give nil; an odd last float becomes 0.
static int stdlib_fft(Thread* th, void*) {
    Block* a = valueBinary(stackGet(th, 0));
    if (!a) return stackResult(th, 1, NIL);
    // A count of 9 gives n = 4 pairs; the ninth float is ignored and its output is set to 0. An
    // empty array passes the power-of-two test and gives an empty result.
    int64_t count = floatsCount(a), n = count / 2;
    if (n & (n - 1)) return stackResult(th, 1, NIL);
    Block* r = pushFloats(th, count);
    if (!r) return stackResult(th, 1, NIL);
    float* out = floatsData(r);
    // The input is read again from index 1, since r now sits at index 0 above it.
    if (!fft(n, floatsData(valueBinary(stackGet(th, 1))), out)) {
        // The unfinished result is dropped before the nil answer.
        stackDrop(th, 1);
        return stackResult(th, 1, NIL);
    }
    if (count & 1) out[count - 1] = 0.0f;
    return stackResultTop(th, 1);
}

static int stdlib_fftintk(Thread* th, void*) {
    Block* a = valueBinary(stackGet(th, 1));
    if (!a) return stackResult(th, 2, NIL);
    float sum[2];
    // Odd trailing floats are ignored. A nil k reads as 0, which gives the plain sum of the pairs.
    fftintk(floatsCount(a) / 2, floatsData(a), valueToInt(stackGet(th, 0)), sum);
    int base = th->top;
    // Whatever was pushed before a failure is dropped, so the stack is back at base.
    if (!_push(th, valueFromFloat(sum[0])) || !_push(th, valueFromFloat(sum[1]))) {
        stackDrop(th, th->top - base);
        return stackResult(th, 2, NIL);
    }
    // stackDeftab turns the two pushed floats into the [re, im] tuple the row's type declares.
    stackDeftab(th, 2);
    return stackResultTop(th, 2);
}

// ---------------------------------------------------------------- registration

// One row per native, in registration order.
static constexpr NativeRow stdlibfloatrows[] = {
    {"itof", stdlib_itof, 1, "fun[I]F", "(n): n as a float, rounded to nearest; nil for nil"},
    {"ftoi", stdlib_ftoi, 1, "fun[F]I", "(x): x truncated toward zero, wrapped to the integer range; nil for nil"},
    {"atof", stdlib_atof, 1, "fun[S]F", "(s): the number at the start of s as a float; nil for nil"},
    {"ftoa", stdlib_ftoa, 1, "fun[F]S", "(x): x in the C format %g; nil for nil"},
    {"pi", stdlib_pi, 0, "fun[]F", "(): pi as a float, 3.1415925 (bit 0 of the pattern cleared); never nil"},
    {"e", stdlib_e, 0, "fun[]F", "(): e as a float, 2.7182817; never nil"},
    {"cos", stdlib_cos, 1, "fun[F]F", "(x): the cosine of x, in radians; never nil"},
    {"sin", stdlib_sin, 1, "fun[F]F", "(x): the sine of x in radians; never nil"},
    {"tan", stdlib_tan, 1, "fun[F]F", "(x): the tangent of x in radians; never nil"},
    {"acos", stdlib_acos, 1, "fun[F]F", "(x): the arc cosine, in radians; NaN outside -1 to 1; never nil"},
    {"asin", stdlib_asin, 1, "fun[F]F", "(x): the arc sine, in radians; NaN outside -1 to 1; never nil"},
    {"atan", stdlib_atan, 1, "fun[F]F", "(x): the arc tangent, in radians; never nil"},
    {"atan2", stdlib_atan2, 2, "fun[F F]F", "(y, x): the angle of the point (x, y), in radians from -pi to pi; never nil"},
    {"absf", stdlib_absf, 1, "fun[F]F", "(x): the absolute value; -0.0, NaN and nil come back unchanged"},
    {"ln", stdlib_ln, 1, "fun[F]F", "(x): the natural logarithm; NaN for x < 0; never nil"},
    {"log", stdlib_log, 1, "fun[F]F", "(x): the decimal logarithm; NaN for x < 0; never nil"},
    {"exp", stdlib_exp, 1, "fun[F]F", "(x): e to the power x; never nil"},
    {"pow", stdlib_pow, 2, "fun[F F]F", "(x, y): x to the power y; never nil"},
    {"sqr", stdlib_sqr, 1, "fun[F]F", "(x): x times x; never nil"},
    {"sqrt", stdlib_sqrt, 1, "fun[F]F", "(x): the square root; NaN for x < 0; never nil"},
    {"sqrtn", stdlib_sqrtn, 2, "fun[F I]F",
     "(x, n): the n-th root of x, x to the power 1/n (n 0 or nil: power +infinity)"},
    {"floor", stdlib_floor, 1, "fun[F]F", "(x): the greatest whole float not above x; never nil"},
    {"ceil", stdlib_ceil, 1, "fun[F]F", "(x): the least whole float not below x; never nil"},
    {"int", stdlib_int, 1, "fun[F]F",
     "(x): x truncated toward zero through a 32-bit integer (-2147483648.0 beyond that range or for NaN); never nil"},
    {"minf", stdlib_minf, 2, "fun[F F]F", "(x, y): y when y < x, else x (a NaN in either place gives x); the chosen argument as it was given, so nil when that one is nil"},
    {"maxf", stdlib_maxf, 2, "fun[F F]F", "(x, y): y when y > x, else x (a NaN in either place gives x); the chosen argument as it was given, so nil when that one is nil"},
    {"ftobin", stdlib_ftobin, 1, "fun[F]S", "(x): the 4 bytes of x's bit pattern, low byte first; nil for nil"},
    {"bintof", stdlib_bintof, 2, "fun[S I]F",
     "(s, i): the float whose bit pattern is the 4 bytes of s at index i, low first; nil when s is nil or i + 4 is outside"},
    {nullptr, 0, NATIVE_TYPE, "Floats", "packed single-precision floats, 4 bytes each, little-endian; also a valid S"},
    {"tabToFloats", stdlib_tabToFloats, 1, "fun[tab F]Floats",
     "(t): a new Floats of the floats of the table, in order; nil for nil"},
    {"floatsToTab", stdlib_floatsToTab, 1, "fun[Floats]tab F",
     "(a): a new table of the floats of a, in order; nil for nil"},
    {"floatscatlist", stdlib_strcatlist, 1, "fun[list Floats]Floats",
     "(l): the arrays of l joined in order, nil elements skipped; nil for a nil list"},
    {"floatsLen", stdlib_floatsLen, 1, "fun[Floats]I", "(a): the number of floats, byte length / 4; nil for nil"},
    {"fft", stdlib_fft, 1, "fun[Floats]Floats",
     "(a): X[k] = sum over j of x[j] e^(+2 pi i jk/n) for a's n complex pairs (re, im); nil for nil or n not a power of two"},
    {"fftintk", stdlib_fftintk, 2, "fun[Floats I][F F]",
     "(a, k): [re, im] of sum over j of x[j] e^(-2 pi i jk/n), the sign opposite to fft; nil for nil"},
    {"floatsNew", stdlib_floatsNew, 1, "fun[I]Floats", "(n): a new array of n zeros, empty for nil; nil when n < 0"},
    {"floatsCopy", stdlib_floatsCopy, 5, "fun[Floats I Floats I I]Floats",
     "(dst, dstpos, src, srcpos, count): copies count floats (nil: the rest) where both indices are inside; dst, nil for nil"},
    {"floatsSub", stdlib_floatsSub, 3, "fun[Floats I I]Floats",
     "(a, start, count): a new array of count floats from start, with strsub's rules; nil as strsub"},
    {"floatsToS", stdlib_floatsToS, 1, "fun[Floats]S", "(a): a itself, seen as a string; nil for nil"},
    {"floatsProduct4", stdlib_floatsProduct4, 2, "fun[Floats tab F]Floats",
     "(points, m): each point (x, y, z) through the column-major 4x4 table m; nil unless m has 16 slots and 3k floats"},
};

// Registers every row of the table on the given Memory.
int stdlibFloat(Memory* m) { return memoryAddNativeTable(m, stdlibfloatrows, m); }
