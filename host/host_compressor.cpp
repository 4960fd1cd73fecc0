/*
 * Provides a stereo dynamic-range compressor as two script natives. compressorNew turns ten stack
 * arguments into a heap Compressor holding fixed-point coefficients, a gain table and a threshold,
 * optionally carrying over a previous compressor's gain and level state. bufStereoCompressor32to16
 * cuts 32-bit stereo input into windows of 2^log2 frames. For each window, CompressorProcesswindow
 * measures a level in 1/256 dB, smooths how far it lies over the threshold, looks up a target
 * gain, and ramps the output gain toward that target while writing 16-bit samples. Each window
 * starts from the state the previous one left, so calls on one compressor must run in order.
 */
#include "host_compressor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "memory.h"
#include "native.h"
#include "term.h"

namespace {

enum : int { COMPRESSOR_PREPROC = 1, COMPRESSOR_PEAK = 2, COMPRESSOR_AVERAGE = 4, COMPRESSOR_RMS = 8 };

// Signal state is kept in 64 bits: the attack step with a large coupling
// coefficient leaves the int range.
struct Compressor {
    Memory* memory;
    int flags;
    // The window length is 1 << log2, and the window mean divides by shifting by log2.
    int log2;
    int length;
    int64_t gain;       // Q15, 32768 is unity
    int64_t ceiling;    // Q15
    // smoothed is the smoothed amount above threshold, and target is the previous window's raw
    // amount; the attack formula reads both.
    int64_t smoothed;   // 1/256 dB
    int64_t target;     // 1/256 dB
    // A and B weight the attack step and R sets the release decay; compressorNew derives all
    // three.
    int64_t A, B, R;    // Q15
    int threshold;      // 1/256 dB
    int64_t makeup;     // Q8
    // Gain factors in Q15, filled by gainTable: whole decibels of reduction at 0..127 and
    // fractions of a decibel at 256..511.
    uint16_t table[512];
};

// 20 log10(x) in 1/256 dB; input full scale is 2^23.
struct LevelTable {
    uint16_t v[512];
    LevelTable() {
        v[0] = 0;
        // v[0] is set to 0 because log10(0) has no value. For example, x = 256 gives about 12330.
        for (int x = 1; x < 512; x++) v[x] = (uint16_t)(20.0 * std::log10((double)x) * 256.0);
    }
};
const LevelTable& tlog() {
    // The table is built once, on the first call.
    static const LevelTable t;
    return t;
}

// Float to int: saturating, NaN gives 0.
int64_t satInt(double x) {
    if (std::isnan(x)) return 0;
    // Saturates to the 32-bit range even though the return type is 64-bit.
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return (int64_t)x;
}

float clampf(float x, float lo, float hi) { return x < lo ? lo : x > hi ? hi : x; }

// A ratio from 0 to 1 gives a slope of ratio - 1, so 0.25 gives -0.75. Negative ratios give -1,
// and ratios above 1 give 0, which yields a table of unity gains.
float slopeOf(float ratio) { return ratio < 0 ? -1.f : ratio > 1 ? 0.f : ratio - 1.f; }

// Whole decibels in entries 0..127, 1/256 dB steps in 256..511.
void gainTable(float slope, uint16_t* t) {
    std::memset(t, 0, 512 * sizeof(uint16_t));
    for (int i = 0; i < 128; i++) t[i] = (uint16_t)satInt(std::pow(10.0, i * (double)slope / 20.0) * 32768.0);
    // Because 10^(a + b) = 10^a · 10^b, a gain is one whole-decibel entry times one fraction
    // entry. With slope -0.5, entry 6 is trunc(32768 · 10^-0.15) = 23197.
    for (int j = 0; j < 256; j++) t[256 + j] = (uint16_t)satInt(std::pow(10.0, j * (double)slope / 5120.0) * 32768.0);
}

int64_t levelOf(Compressor* c, uint64_t f) {
    const uint16_t* tl = tlog().v;
    bool rms = c->flags & COMPRESSOR_RMS;
    // Larger values are held to 511 << 6 = 32704, the top of the shifted path.
    if (f > 32767) f = 511 << 6;
    // Up to 511 the table is read directly. Above that, f >> 6 indexes it and the smaller offset
    // adds the shifted bits back: 23119 - 13871 = 9248, close to 256 · 20 log10(64). The RMS path
    // halves the table entries and its offsets differ by 4623, half as much.
    if (rms) return f <= 511 ? (tl[f] >> 1) - 10788 : (tl[f >> 6] >> 1) - 6165;
    return f <= 511 ? tl[f] - 23119 : tl[f >> 6] - 13871;
}

int32_t load32(const char* p) {
    int32_t x;
    std::memcpy(&x, p, 4);
    return x;
}

void CompressorProcesswindow(Compressor* c, char* out, const char* in) {
    int n = c->log2, len = c->length;
    uint64_t f = 0;
    for (int k = 0; k < len; k++) {
        // Each frame is 8 bytes, a left and then a right 32-bit sample, and the low byte is
        // dropped before the magnitude is taken.
        int64_t l = load32(in + 8 * k) >> 8, r = load32(in + 8 * k + 4) >> 8;
        uint64_t m = (uint64_t)(l < 0 ? -l : l);
        uint64_t mr = (uint64_t)(r < 0 ? -r : r);
        if (mr > m) m = mr;
        // RMS is tested first, so it wins over PEAK when both flags are set. The square of half
        // the magnitude is shifted down by 14 to keep up to 65536 such terms inside 64 bits.
        if (c->flags & COMPRESSOR_RMS) f += ((m >> 1) * (m >> 1)) >> 14;
        else if (c->flags & COMPRESSOR_PEAK) f = m > f ? m : f;
        else f += m;
    }
    if (!(c->flags & COMPRESSOR_PEAK)) f >>= n;   // the mean of the window
    int64_t level = levelOf(c, f);
    // over is how far the level rises above the threshold, and 0 at or below it.
    int64_t over = c->threshold < level ? level - c->threshold : 0;
    int64_t s = c->smoothed, t = c->target;
    // On a rise (attack), next is over corrected by A times the previous gap s - t and by B times
    // t - over, so it trails the rise. Otherwise (release), smoothed shrinks by the factor R each
    // window toward zero.
    int64_t next = over > s ? over + (((s - t) * c->A + (t - over) * c->B) >> 15) : (s * c->R) >> 15;
    c->target = over;
    c->smoothed = next;
    // Reductions of 128 dB and more use the last whole-decibel entry.
    int64_t look = next < 0 ? 0 : next > 32767 ? 32767 : next;
    // The whole decibels come from look >> 8 and the fraction from look & 255. For example, look
    // 1664 (6.5 dB) multiplies table[6] by table[384] and shifts out one Q15.
    uint64_t g = ((uint64_t)c->table[look >> 8] * c->table[256 + (look & 255)]) >> 15;
    // Make-up is Q8, and a negative value counts as 0; 510 (about +6 dB) roughly doubles g.
    g = (g * (uint64_t)(c->makeup < 0 ? 0 : c->makeup)) >> 8;
    int64_t ceiling = c->ceiling < 0 ? 0 : c->ceiling;
    int64_t target = (int64_t)g < ceiling ? (int64_t)g : ceiling;
    int64_t gain = c->gain;
    // The gain ramps linearly over the window's 2 · len interleaved samples. The step truncates
    // toward zero, so the ramp can fall short of target; storing target afterwards lets the next
    // window start exactly there.
    int64_t step = (target - gain) / (2 * (int64_t)len);
    for (int k = 0; k < 2 * len; k++) {
        int64_t x = load32(in + 4 * k);
        // y is (x >> 8) · gain / 32768, computed as three bit fields that are each truncated. At
        // unity gain (32768) the sum is exactly x >> 8, which is then saturated to 16 bits.
        int64_t y = (x >> 23) * gain + ((((x >> 16) & 127) * gain) >> 7) + ((((x >> 8) & 255) * gain) >> 15);
        int16_t o = (int16_t)(y > 32767 ? 32767 : y < -32768 ? -32768 : y);
        std::memcpy(out + 2 * k, &o, 2);
        gain += step;
    }
    c->gain = target;
}

void compressorForget(Memory* m, void* pointer, int n) {
    memoryPrintf(m, LOG_DEBUG, "Forget Compressor %d\n", n);
    // Given with the external value in compressorNew; frees the block that compressorNew allocated
    // with calloc.
    std::free(pointer);
}

float argFloat(Thread* th, int i) {
    Value v = stackGet(th, i);
    return v == NIL ? 0.f : valueToFloat(v);
}

// compressorNew(threshold dB, ratio, attack s, release s, rate, make-up dB,
// gain ceiling, window log2, previous, flags)
int compressorNew(Thread* th, void*) {
    // Arguments sit at stack positions 9 down to 0 in call order, so the first one, threshold, is
    // at 9.
    float threshold = argFloat(th, 9), ratio = argFloat(th, 8), attack = argFloat(th, 7), release = argFloat(th, 6);
    int64_t rate = valueToInt(stackGet(th, 5));
    float makeupDb = argFloat(th, 4), ceiling = argFloat(th, 3);
    int log2 = valueToInt(stackGet(th, 2));
    Compressor* previous = static_cast<Compressor*>(valueExternal(stackGet(th, 1), compressorForget));
    int flags = valueToInt(stackGet(th, 0));
    // Windows must hold 1 to 65536 frames; this is checked before anything is allocated.
    if (log2 < 0 || log2 > 16) return stackResult(th, 10, NIL);
    Compressor* c = static_cast<Compressor*>(std::calloc(1, sizeof(Compressor)));
    if (!c) return stackResult(th, 10, NIL);
    c->memory = th->memory;
    c->flags = flags;
    // NaN arguments fall to the low end of every clamp.
    c->threshold = !(threshold >= -128.f) ? -32768 : threshold >= 0 ? 0 : (int)(threshold * 256.f);
    // The threshold above is in 1/256 dB, clamped to -32768..0: -20 dB gives -5120, and NaN or
    // anything below -128 dB gives -32768.
    gainTable(slopeOf(ratio), c->table);
    attack = !(attack >= 0.0001f) ? 0.0001f : clampf(attack, 0.0001f, 10.f);
    release = !(release >= 0.0001f) ? 0.0001f : clampf(release, 0.0001f, 10.f);
    makeupDb = !(makeupDb >= -144.f) ? -144.f : clampf(makeupDb, -144.f, 100.f);
    c->log2 = log2;
    c->length = 1 << log2;
    // w is windows per second, from integer division of rate by length. The per-window
    // coefficients a and v use w, while r uses the per-sample rate.
    float w = (float)(rate / c->length);
    // Each coefficient is 10^(-2 / (count · time)), so after time seconds of steps the factors
    // multiply to 10^-2.
    float r = std::pow(10.f, -2.f / ((float)rate * attack));
    float a = std::pow(10.f, -2.f / (w * attack));
    float v = std::pow(10.f, -2.f / (w * release));
    c->A = satInt(a * 32768.f);
    // B scales the per-window attack by r / (1 - r) and divides it by the window length; satInt
    // turns all three coefficients into Q15.
    c->B = satInt((1.f - a) * r / (1.f - r) / (float)c->length * 32768.f);
    c->R = satInt(v * 32768.f);
    // Make-up in Q8: 6 dB gives trunc(10^0.3 · 256) = 510.
    c->makeup = satInt(std::pow(10.f, makeupDb / 20.f) * 256.f);
    c->ceiling = satInt(32768.f * ceiling);
    // The new compressor carries on from previous's gain and levels. Without previous, the gain
    // starts at 32767 and, because of calloc, the levels start at zero.
    if (previous) {
        c->gain = previous->gain;
        c->smoothed = previous->smoothed;
        c->target = previous->target;
    } else {
        c->gain = 32767;
    }
    stackPushExternal(th, c, compressorForget, nullptr);
    return stackResultTop(th, 10);
}

// bufStereoCompressor32to16(output, output start, input, input start, count, compressor)
int bufStereoCompressor32to16(Thread* th, void*) {
    Compressor* c = static_cast<Compressor*>(valueExternal(stackGet(th, 0), compressorForget));
    Block* out = valueBinary(stackGet(th, 5));
    Block* in = valueBinary(stackGet(th, 3));
    int64_t outStart = valueToInt(stackGet(th, 4)), inStart = valueToInt(stackGet(th, 2));
    int64_t count = valueToInt(stackGet(th, 1));
    // Keeping outStart below 2^29 keeps outStart · 4 below 2^31.
    if (!c || !out || !in || count <= 0 || outStart < 0 || outStart >= (1 << 29) || inStart < 0)
        return stackResult(th, 6, NIL);
    // Output frames are 4 bytes (two 16-bit samples) and input frames are 8 bytes. Each byte count
    // is cut to what remains of its buffer after the start.
    int64_t outBytes = count * 4;
    if (outBytes > binaryLength(out) - outStart * 4) outBytes = binaryLength(out) - outStart * 4;
    int64_t inBytes = outBytes * 2;
    if (inBytes > binaryLength(in) - inStart * 8) inBytes = binaryLength(in) - inStart * 8;
    if (inBytes <= 0) return stackResult(th, 6, NIL);
    // Only whole windows are processed. For example, 1000 frames with log2 8 give 8000 input bytes
    // and 3 windows, so 768 frames are written and the last 232 are left alone.
    int64_t windows = inBytes / 8 / c->length;
    char* o = binaryBytes(out) + outStart * 4;
    const char* i = binaryBytes(in) + inStart * 8;
    for (int64_t w = 0; w < windows; w++)
        CompressorProcesswindow(c, o + w * 4 * c->length, i + w * 8 * c->length);
    // The gain the last window ended on, in Q15; with no whole window, the gain is unchanged.
    return stackResult(th, 6, valueFromInt((int32_t)c->gain));
}

// One row per native, in registration order.
static constexpr NativeRow comprows[] = {
    {nullptr, 0, NATIVE_TYPE, "Compressor", "a stereo dynamic-range compressor with its gain state"},
    {"compressorNew", compressorNew, 10, "fun[F F F F I F F I Compressor I]Compressor",
     "(threshold dB, ratio, attack s, release s, rate, makeup dB, ceiling, window log2, previous, flags): a compressor, taking previous's gain state when given; nil when window log2 is outside 0..16"},
    {"bufStereoCompressor32to16", bufStereoCompressor32to16, 6, "fun[B I S I I Compressor]I",
     "(out, outframe, in, inframe, frames, comp): compresses whole windows of 32-bit stereo in into 16-bit stereo out; the current gain (Q15); nil for nil arguments, frames <= 0, a start out of range or no input left"},
    {"COMPRESSOR_PREPROC", COMPRESSOR_PREPROC, NATIVE_CONST, "I", "compressor flag 1: accepted, no effect"},
    {"COMPRESSOR_PEAK", COMPRESSOR_PEAK, NATIVE_CONST, "I", "compressor flag 2: the level is the window's peak"},
    {"COMPRESSOR_AVERAGE", COMPRESSOR_AVERAGE, NATIVE_CONST, "I",
     "compressor flag 4: the level is the window's mean magnitude (the default)"},
    {"COMPRESSOR_RMS", COMPRESSOR_RMS, NATIVE_CONST, "I", "compressor flag 8: the level is the window's mean square"},
};

}  // namespace

void compressorTlog(uint16_t* out) { std::memcpy(out, tlog().v, sizeof(tlog().v)); }
// Fills out the same way compressorNew fills its table for a given ratio.
void compressorGainTable(float ratio, uint16_t* out) { gainTable(slopeOf(ratio), out); }

int compressorInit(Memory* m) { return memoryAddNativeTable(m, comprows, m); }
