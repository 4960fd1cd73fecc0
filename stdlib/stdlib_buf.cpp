/*
 * Natives over mutable byte buffers of little-endian PCM samples: ramped mixing between sample
 * widths, fixed-shift 16-bit mixing, loudness and peak measures, a linear fade and a byte-sample
 * overview. Each mixer first clips its request with spanOf to the frames whose first sample fits
 * in both buffers. mixSpan then walks those frames and calls a per-sample operation with each
 * channel's current ramp volume. The measures work the same way: channelOf picks one channel's
 * samples, and volumeOf or peakOf reduces them. Arguments are read with stack index 0 as the last
 * one, and each native puts one result in place of its arguments.
 */
#include "stdlib_buf.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "memory.h"
#include "native.h"
#include "stdlib_core.h"
#include "stdlib_str.h"

// Samples are little-endian in the buffers and read with plain loads.
static_assert(std::endian::native == std::endian::little);

// ---------------------------------------------------------------- helpers

static int32_t argInt(Thread* th, int i) {
    // Nil counts as 0, so an omitted position, count or volume behaves as zero; stack index 0 is
    // the last argument of the call.
    Value v = stackGet(th, i);
    return v == NIL ? 0 : valueToInt(v);
}

// A VM integer from a wider result: its low 31 bits, as any integer result.
static Value wrapInt(int64_t n) { return valueFromInt((int32_t)(uint32_t)(uint64_t)n); }

// Sample offsets are not aligned to the sample size.
static int32_t load16(const char* p) {
    // memcpy keeps the unaligned read defined; returning the int16_t sign-extends it, so the bytes
    // FF FF read as -1.
    int16_t x;
    std::memcpy(&x, p, 2);
    return x;
}
static int32_t load32(const char* p) {
    int32_t x;
    std::memcpy(&x, p, 4);
    return x;
}
static void store16(char* p, int32_t v) {
    // Only the low 16 bits survive, so a sum of 40000 is stored as -25536: the 16-bit mixers wrap
    // rather than clamp.
    uint16_t x = (uint16_t)(uint32_t)v;
    std::memcpy(p, &x, 2);
}
static void store32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A 16.16 volume ramp. The start value is used as given for the first frame;
// every step wraps in 32 bits and is then clamped.
struct Ramp {
    // 16.16 fixed point with the integer volume in the high half, so volume 256 is 0x01000000 and
    // the clamp limit 0x10000000 is volume 4096.
    int32_t value;
    // Added to value after each frame, in 65536ths of a volume unit: a step of 65536 raises the
    // volume by one per frame.
    int32_t step;
};
// The shift is done unsigned so that a negative or very large volume wraps instead of overflowing
// a signed shift.
static Ramp rampStart(int32_t volume, int32_t step) { return {(int32_t)((uint32_t)volume << 16), step}; }
// The arithmetic shift keeps the sign, so an unclamped negative start volume stays negative for
// the first frame.
static int32_t rampVolume(const Ramp& r) { return r.value >> 16; }
static void rampStep(Ramp& r) {
    // Summing in unsigned wraps instead of overflowing, and the clamp then keeps the volume from 0
    // to 4096: a value of 0x10000000 stepped by 65536 stays at 0x10000000, and one of 0x8000
    // stepped by -65536 becomes 0.
    int32_t v = (int32_t)((uint32_t)r.value + (uint32_t)r.step);
    r.value = v < 0 ? 0 : v > 0x10000000 ? 0x10000000 : v;
}

// The frames that a mixer touches: those whose first sample lies whole inside
// both buffers. In the last one the right sample may lie outside either.
struct Span {
    // Both point at the first frame to mix in their buffer.
    char* dst;
    const char* src;
    // At least 1 whenever spanOf succeeds.
    int64_t frames;
    bool lastRight;   // the last frame's right sample lies inside both
    // Byte sizes: a source frame, the right sample's offset inside it (0 for mono, so both
    // channels read one sample), a destination frame (always stereo) and a destination sample.
    int srcFrame, srcRight, dstFrame, dstSample;
};

// The number of frames from byte off whose first sample lies whole inside len
// bytes.
static int64_t framesFrom(int64_t len, int64_t off, int frame, int sample) {
    // Example: len 10, off 0, frame 4, sample 2 gives (10 - 2) / 4 + 1 = 3, the frames at bytes 0,
    // 4 and 8; an off closer than sample bytes to the end, or past it, gives 0.
    return len - off < sample ? 0 : (len - off - sample) / frame + 1;
}

// Reads dst, dstpos, src, srcpos, count (the first five of nargs arguments);
// false when there is nothing to mix. A mono source has a right offset of 0.
static bool spanOf(Thread* th, int nargs, int srcSample, bool srcStereo, int dstSample, Span* s) {
    // The first argument sits at nargs - 1: dst, then dstpos, src, srcpos and count toward the
    // top.
    Block* dst = valueBinary(stackGet(th, nargs - 1));
    Block* src = valueBinary(stackGet(th, nargs - 3));
    int64_t dstpos = argInt(th, nargs - 2), srcpos = argInt(th, nargs - 4), count = argInt(th, nargs - 5);
    // Nil buffers, a count of 0 or less, or a negative position give nothing to mix, and the
    // caller then returns dst unchanged.
    if (!dst || !src || count <= 0 || dstpos < 0 || srcpos < 0) return false;
    s->srcFrame = srcStereo ? 2 * srcSample : srcSample;
    s->srcRight = srcStereo ? srcSample : 0;
    s->dstFrame = 2 * dstSample;
    s->dstSample = dstSample;
    // The 64-bit products cannot overflow, as positions fit 32 bits and frames are at most 8
    // bytes; offsets beyond INT32_MAX are refused.
    int64_t dstOff = dstpos * s->dstFrame, srcOff = srcpos * s->srcFrame;
    if (dstOff > INT32_MAX || srcOff > INT32_MAX) return false;
    int64_t dstLen = binaryLength(dst), srcLen = binaryLength(src);
    int64_t n = count;
    // n ends as the smallest of the requested count and the frames that fit in each buffer.
    int64_t fit = framesFrom(srcLen, srcOff, s->srcFrame, srcSample);
    if (fit < n) n = fit;
    fit = framesFrom(dstLen, dstOff, s->dstFrame, dstSample);
    if (fit < n) n = fit;
    if (n <= 0) return false;
    s->dst = binaryBytes(dst) + dstOff;
    s->src = binaryBytes(src) + srcOff;
    s->frames = n;
    // Only the last frame needs this test: an earlier frame's right sample ends where the next
    // frame begins, and that frame's first sample is known to fit.
    s->lastRight = srcOff + (n - 1) * s->srcFrame + s->srcRight + srcSample <= srcLen &&
                   dstOff + (n - 1) * s->dstFrame + 2 * dstSample <= dstLen;
    return true;
}

// op(destination sample, source sample, integer volume) for each sample of
// the span, left then right in each frame, each ramp stepped after its sample.
template <class Op>
static void mixSpan(const Span& s, Ramp left, Ramp right, Op op) {
    // Each frame uses the ramp volumes before their step, so frame 0 gets the start volume and
    // frame k the start plus k clamped steps.
    for (int64_t k = 0; k < s.frames; k++) {
        char* d = s.dst + k * s.dstFrame;
        const char* a = s.src + k * s.srcFrame;
        op(d, a, rampVolume(left));
        rampStep(left);
        // The right ramp is stepped even when the last frame's right sample is skipped, so both
        // ramps always advance together.
        if (k + 1 < s.frames || s.lastRight) op(d + s.dstSample, a + s.srcRight, rampVolume(right));
        rampStep(right);
    }
}

// The ramped mixers: dst, dstpos, src, srcpos, count, volL, stepL, volR, stepR.
template <class Op>
static int mixRamped(Thread* th, int srcSample, bool srcStereo, int dstSample, Op op) {
    Span s;
    // volL, stepL, volR and stepR are the last four arguments, at stack indexes 3 down to 0.
    if (spanOf(th, 9, srcSample, srcStereo, dstSample, &s))
        mixSpan(s, rampStart(argInt(th, 3), argInt(th, 2)), rampStart(argInt(th, 1), argInt(th, 0)), op);
    // dst, at index 8, replaces all nine arguments whether or not anything was mixed, so a nil dst
    // gives nil.
    return stackResult(th, 9, stackGet(th, 8));
}

// The shift of the 16-bit mixers, clamped into what a 32-bit shift allows.
static int shiftArg(Thread* th, int i) {
    // A negative shift becomes 0, mixing at full level; anything above 31 becomes 31.
    int32_t shift = argInt(th, i);
    return shift < 0 ? 0 : shift > 31 ? 31 : shift;
}

// ---------------------------------------------------------------- buffer basics

static int stdlib_bufNew(Thread* th, void*) {
    // Nil reads as size 0 and gives an empty buffer; a negative size, or a push that fails, gives
    // nil.
    int64_t n = argInt(th, 0);
    Block* b = n < 0 ? nullptr : _pushBinary(th, n);
    if (!b) return stackResult(th, 1, NIL);
    // The new bytes are zeroed, so a fresh buffer is silence for the mixers.
    std::memset(binaryBytes(b), 0, (size_t)n);
    return stackResultTop(th, 1);
}

static int stdlib_bufClear(Thread* th, void*) {
    // Returning 0 without touching the stack leaves the argument as the result, so the call gives
    // back buf, or nil for nil.
    if (Block* b = valueBinary(stackGet(th, 0))) std::memset(binaryBytes(b), 0, (size_t)binaryLength(b));
    return 0;
}

// The same block, seen as a string.
static int stdlib_bufToS(Thread*, void*) { return 0; }

static int stdlib_bufSet(Thread* th, void*) {
    Block* b = valueBinary(stackGet(th, 2));
    int32_t i = argInt(th, 1);
    // An index outside 0..length - 1 is ignored; only the low 8 bits of the integer are stored, so
    // 257 stores 1.
    if (b && i >= 0 && i < binaryLength(b)) binaryBytes(b)[i] = (char)(uint8_t)argInt(th, 0);
    return stackResult(th, 3, stackGet(th, 2));
}

static int stdlib_bufSubstr(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 2));
    int64_t start, count;
    // strSubWindow turns start and count into a byte window inside the string; when it refuses
    // them the result is nil.
    if (!s || !strSubWindow(binaryLength(s), stackGet(th, 1), stackGet(th, 0), &start, &count))
        return stackResult(th, 3, NIL);
    // The bytes are copied into a new buffer, so writes to the result leave str as it was.
    return _resultBytes(th, 3, binaryBytes(s) + start, count);
}

// ---------------------------------------------------------------- mixers

static int stdlib_bufMixStereo32to32(Thread* th, void*) {
    return mixRamped(th, 4, true, 4, [](char* d, const char* a, int32_t m) {
        // The source is shifted right 8 bits before the multiply, so at volume 256 a sample of
        // 1000 adds (1000 >> 8) * 256 = 768; the sum wraps in 32 bits.
        store32(d, (uint32_t)load32(d) + (uint32_t)m * (uint32_t)(load32(a) >> 8));
    });
}

static int stdlib_bufMixStereo32to16(Thread* th, void*) {
    return mixRamped(th, 4, true, 2, [](char* d, const char* a, int32_t m) {
        // At volume 256 the product is about the sample, and the shift by 8 divides it by 256: a
        // source of 65536 gives a product of 65536, so 256 is added.
        int32_t product = (int32_t)((uint32_t)m * (uint32_t)(load32(a) >> 8));
        int32_t v = load16(d) + (product >> 8);
        // The clamp is symmetric, so -32768 is never written.
        store16(d, v > 32767 ? 32767 : v < -32767 ? -32767 : v);
    });
}

static void add16to32(char* d, const char* a, int32_t m) {
    // At volume 256 a 16-bit sample of 100 adds 25600, scaling it up by 256 into the 32-bit range.
    store32(d, (uint32_t)load32(d) + (uint32_t)m * (uint32_t)load16(a));
}

static int stdlib_bufMixStereo16to32(Thread* th, void*) { return mixRamped(th, 2, true, 4, add16to32); }
// A mono source has srcRight 0, so both channels read the same sample, each scaled by its own
// ramp.
static int stdlib_bufMixMono16to32(Thread* th, void*) { return mixRamped(th, 2, false, 4, add16to32); }

// dst, dstpos, src, srcpos, count, shift.
static int stdlib_bufMixStereo16(Thread* th, void*) {
    Span s;
    if (spanOf(th, 6, 2, true, 2, &s)) {
        // The shift is the last argument; the zero ramps are unused and the operation ignores its
        // volume.
        int shift = shiftArg(th, 0);
        mixSpan(s, Ramp{0, 0}, Ramp{0, 0},
                [shift](char* d, const char* a, int32_t) { store16(d, load16(d) + (load16(a) >> shift)); });
    }
    return stackResult(th, 6, stackGet(th, 5));
}

static int stdlib_bufMixMono16(Thread* th, void*) {
    Span s;
    if (spanOf(th, 6, 2, false, 2, &s)) {
        int shift = shiftArg(th, 0);
        // Unlike the stereo version, this replaces both dst samples of the frame with the shifted
        // source instead of adding to them.
        mixSpan(s, Ramp{0, 0}, Ramp{0, 0}, [shift](char* d, const char* a, int32_t) { store16(d, load16(a) >> shift); });
    }
    return stackResult(th, 6, stackGet(th, 5));
}

// ---------------------------------------------------------------- measures

// One channel of count frames from frame pos (the first arguments of nargs):
// the samples of it that lie whole inside the buffer; false when there are
// none or the arguments are unusable.
struct Channel {
    // first is the chosen channel's first sample, n how many samples to read, frame the byte
    // stride between them.
    const char* first;
    int64_t n;
    int frame;
};
static bool channelOf(Thread* th, int nargs, int frame, int sample, int offset, Channel* c) {
    // Arguments from the first: the buffer at nargs - 1, then pos and count; the stereo measures
    // have the channel last, at index 0.
    Block* b = valueBinary(stackGet(th, nargs - 1));
    int64_t pos = argInt(th, nargs - 2), count = argInt(th, nargs - 3);
    if (!b || count <= 0 || pos < 0) return false;
    int64_t len = binaryLength(b), off = pos * frame;
    // A start at or past the end gives nothing to measure.
    if (off >= len) return false;
    // Fit is counted from the channel's own sample: 16-bit stereo, len 10, pos 0 and the right
    // channel give framesFrom(10, 2, 4, 2) = 2 samples, at bytes 2 and 6.
    int64_t n = framesFrom(len, off + offset, frame, sample);
    if (n > count) n = count;
    if (n <= 0) return false;
    c->first = binaryBytes(b) + off + offset;
    c->n = n;
    c->frame = frame;
    return true;
}

// A false channel argument selects the left sample at offset 0; any other selects the right one,
// one sample size further into the frame.
static int stereoOffset(Thread* th, int sample) { return valueIsFalse(stackGet(th, 0)) ? 0 : sample; }

// sqrt of the sum of squares, over n: the sum in single precision in sample
// order, the rest in double precision, the quotient rounded to single.
template <class Load>
static Value volumeOf(const Channel& c, Load load) {
    // Each sample is converted to float and squared in float, and the squares are added in order,
    // so the rounding depends on that order.
    float sum = 0.0f;
    for (int64_t k = 0; k < c.n; k++) {
        float x = (float)load(c.first + k * c.frame);
        float square = x * x;
        sum = sum + square;
    }
    // Example: four samples of 1000 sum to 4000000, whose root 2000 over 4 gives 500; the cast to
    // int64 drops any fraction.
    float quotient = (float)(std::sqrt((double)sum) / (double)c.n);
    return wrapInt((int64_t)quotient);
}

// The greater of the largest sample and the negated smallest, both from 0.
template <class Load>
static Value peakOf(const Channel& c, Load load) {
    // Both extremes start at 0, so an all-positive range keeps low at 0 and an all-negative one
    // keeps high at 0.
    int64_t high = 0, low = 0;
    for (int64_t k = 0; k < c.n; k++) {
        int64_t x = load(c.first + k * c.frame);
        if (x > high) high = x;
        if (x < low) low = x;
    }
    // Example: samples 5 and -7 give high 5 and low -7, so the result is 7.
    return wrapInt(high > -low ? high : -low);
}

static int stdlib_bufMixMono16Volume(Thread* th, void*) {
    Channel c;
    // Mono 16-bit: frames and samples are both 2 bytes and there is no channel argument, hence
    // three arguments.
    return stackResult(th, 3, channelOf(th, 3, 2, 2, 0, &c) ? volumeOf(c, load16) : NIL);
}

static int stdlib_bufMixStereo16Volume(Thread* th, void*) {
    Channel c;
    // 16-bit stereo uses 4-byte frames; the 32-bit measures use 8-byte frames and 4-byte samples.
    return stackResult(th, 4, channelOf(th, 4, 4, 2, stereoOffset(th, 2), &c) ? volumeOf(c, load16) : NIL);
}

static int stdlib_bufMixStereo32Volume(Thread* th, void*) {
    Channel c;
    return stackResult(th, 4, channelOf(th, 4, 8, 4, stereoOffset(th, 4), &c) ? volumeOf(c, load32) : NIL);
}

static int stdlib_bufMixStereo16Amp(Thread* th, void*) {
    Channel c;
    // The peak measures read the same channel as the volume measures, with peakOf in place of
    // volumeOf.
    return stackResult(th, 4, channelOf(th, 4, 4, 2, stereoOffset(th, 2), &c) ? peakOf(c, load16) : NIL);
}

static int stdlib_bufMixStereo32Amp(Thread* th, void*) {
    Channel c;
    return stackResult(th, 4, channelOf(th, 4, 8, 4, stereoOffset(th, 4), &c) ? peakOf(c, load32) : NIL);
}

// ---------------------------------------------------------------- fade and overview

// bufFade(b, total, pos): a gain ramp over the 16-bit samples; both factors
// are halved alike until the divisor fits 15 bits, so the product fits 32.
static int stdlib_bufFade(Thread* th, void*) {
    // Arguments: the buffer at 2, total at 1, pos at 0; a nil total reads as 0, which changes
    // nothing.
    Block* b = valueBinary(stackGet(th, 2));
    int64_t total = argInt(th, 1), pos = argInt(th, 0);
    int64_t n = total < 0 ? -total : total;
    if (b && pos >= 0 && pos < n) {
        int64_t samples = binaryLength(b) / 2;
        // Only n - pos samples still have a gain below 1, and never more than the buffer holds.
        int64_t changed = n - pos < samples ? n - pos : samples;
        int c = 0;
        while ((n >> c) > 0x7FFF) c++;
        // Example: n 100000 gives c 2 and divisor 25000, so each sample is multiplied by (pos + k)
        // >> 2 and divided by 25000; the largest product, 32767 * 25000, fits 32 bits.
        int32_t divisor = (int32_t)(n >> c);
        char* p = binaryBytes(b);
        for (int64_t k = 0; k < changed; k++) {
            // A fade in walks from the first sample forward; a fade out walks from the last sample
            // backward, so the last sample gets gain pos / n.
            char* at = p + 2 * (total > 0 ? k : samples - 1 - k);
            // The division truncates toward zero: total 4 and pos 0 give the gains 0, 1/4, 2/4 and
            // 3/4.
            store16(at, load16(at) * (int32_t)((pos + k) >> c) / divisor);
        }
    }
    return stackResult(th, 3, stackGet(th, 2));
}

// strfusion(s, start, step, count, mode, center): count signed bytes that
// stretch or summarise the byte samples s[start + k step].
static int stdlib_strfusion(Thread* th, void*) {
    // Arguments from the first: the string at 5, then start, step, count, mode and center at 0.
    Block* s = valueBinary(stackGet(th, 5));
    int64_t start = argInt(th, 4), step = argInt(th, 3), count = argInt(th, 2);
    int32_t mode = argInt(th, 1);
    uint32_t center = (uint32_t)argInt(th, 0);
    if (!s || step <= 0 || count <= 0 || start < 0) return stackResult(th, 6, NIL);
    // m counts the samples from start with the given step, rounding up: length 10, start 0, step 3
    // gives 4, at bytes 0, 3, 6 and 9.
    int64_t m = (binaryLength(s) - start + step - 1) / step;
    if (m <= 0) return stackResult(th, 6, NIL);
    Block* r = _pushBinary(th, count);
    if (!r) return stackResult(th, 6, NIL);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(binaryBytes(s)) + start;   // s stays on the stack
    char* out = binaryBytes(r);
    // The byte minus center is read as a signed 8-bit value, so with center 128 the byte 128 gives
    // 0 and the byte 0 gives -128.
    auto sample = [&](int64_t j) { return (int32_t)(int8_t)(uint8_t)(in[j * step] - center); };
    int64_t a = 0, j = 0;
    // With more outputs than samples, an accumulator repeats each sample in turn: m 2 and count 5
    // read samples 0, 0, 0, 1, 1.
    if (count > m) {
        for (int64_t k = 0; k < count; k++) {
            int32_t d = sample(j);
            // Any nonzero mode gives the magnitude here, so modes 1 and 2 stretch alike.
            out[k] = (char)(uint8_t)(mode ? (d < 0 ? -d : d) : d);
            a += m;
            if (a >= count) {
                a -= count;
                j++;
            }
        }
    } else {
        // Otherwise each output takes samples until the accumulator, raised by count per sample,
        // reaches m: m 5 and count 2 give groups of 3 and 2, each sample used once.
        for (int64_t k = 0; k < count; k++) {
            int64_t sum = 0, taken = 0;
            int32_t peak = 0;
            do {
                int32_t d = sample(j++);
                int32_t magnitude = d < 0 ? -d : d;
                if (magnitude > peak) peak = magnitude;
                sum += mode ? magnitude : d;
                taken++;
                a += count;
            } while (a < m);
            a -= m;
            // Mode 2 gives the group's largest magnitude, any other nonzero mode the mean
            // magnitude, mode 0 the signed mean; means truncate, and only the low 8 bits are
            // stored.
            out[k] = (char)(uint8_t)(mode == 2 ? peak : (int32_t)(sum / taken));
        }
    }
    // The new buffer, pushed above the arguments, replaces all six.
    return stackResultTop(th, 6);
}

// ---------------------------------------------------------------- registration

// One row per native, in registration order.
static constexpr NativeRow stdlibbufrows[] = {
    {nullptr, 0, NATIVE_TYPE, "B", "a mutable byte buffer laid out like a string, for PCM samples"},
    {"bufNew", stdlib_bufNew, 1, "fun[I]B", "(size): a buffer of size zero bytes; empty for nil, nil when size < 0"},
    {"bufClear", stdlib_bufClear, 1, "fun[B]B", "(buf): zeroes every byte; buf, nil for nil"},
    {"bufToS", stdlib_bufToS, 1, "fun[B]S", "(buf): the same block seen as a string; nil for nil"},
    {"bufSet", stdlib_bufSet, 3, "fun[B I I]B", "(buf, index, byte): stores the low 8 bits of byte at byte index when it is inside; buf, nil when buf is nil"},
    {"bufMixStereo16", stdlib_bufMixStereo16, 6, "fun[B I S I I I] B",
     "(dst, dstframe, src, srcframe, frames, shift): adds each 16-bit stereo sample of src, shifted right by shift bits (0 to 31), to dst's, wrapping on overflow; positions and count in frames; dst (nil when dst is nil)"},
    {"bufMixMono16", stdlib_bufMixMono16, 6, "fun[B I S I I I]B",
     "(dst, dstframe, src, srcsample, samples, shift): writes each 16-bit mono sample of src, shifted right by shift bits (0 to 31), to both channels of a 16-bit stereo frame of dst, replacing them; src counted in samples, dst in frames; dst (nil when dst is nil)"},
    {"bufSubstr", stdlib_bufSubstr, 3, "fun[S I I]B",
     "(str, start, count): a new buffer of the bytes strsub would take; nil when that is empty"},
    {"bufMixStereo16to32", stdlib_bufMixStereo16to32, 9, "fun[B I S I I I I I I]B",
     "(dst, dstframe, src, srcframe, frames, volL, stepL, volR, stepR): adds 16-bit stereo src times the volume into 32-bit stereo dst; volL and volR scale the left and right channel, 256 leaving the level as it is, and grow by stepL and stepR 65536ths after every frame, kept from 0 to 4096; positions and count in frames; dst (nil when dst is nil)"},
    {"bufMixMono16to32", stdlib_bufMixMono16to32, 9, "fun[B I S I I I I I I]B",
     "(dst, dstframe, src, srcsample, samples, volL, stepL, volR, stepR): adds each 16-bit mono sample of src times the volume to both channels of a 32-bit stereo frame of dst; src counted in samples; volL and volR scale the left and right channel, 256 leaving the level as it is, and grow by stepL and stepR 65536ths after every frame, kept from 0 to 4096; dst in frames; dst (nil when dst is nil)"},
    {"bufMixStereo32to16", stdlib_bufMixStereo32to16, 9, "fun[B I S I I I I I I]B",
     "(dst, dstframe, src, srcframe, frames, volL, stepL, volR, stepR): adds 32-bit stereo src times the volume / 65536 into 16-bit stereo dst, clamped to -32767..32767; volL and volR scale the left and right channel, 256 leaving the level as it is, and grow by stepL and stepR 65536ths after every frame, kept from 0 to 4096; positions and count in frames; dst (nil when dst is nil)"},
    {"bufMixStereo32to32", stdlib_bufMixStereo32to32, 9, "fun[B I S I I I I I I]B",
     "(dst, dstframe, src, srcframe, frames, volL, stepL, volR, stepR): adds 32-bit stereo src times the volume / 256 into 32-bit stereo dst; volL and volR scale the left and right channel, 256 leaving the level as it is, and grow by stepL and stepR 65536ths after every frame, kept from 0 to 4096; positions and count in frames; dst (nil when dst is nil)"},
    {"bufMixStereo32Volume", stdlib_bufMixStereo32Volume, 4, "fun[S I I I]I",
     "(str, frame, frames, channel): over the frames of str from frame on, frames of them (fewer where str ends), the 32-bit samples x1..xn of channel (0 or nil left, any other right) give sqrt(x1^2 + ... + xn^2) / n, rounded down; not the RMS, which is this times sqrt(n): 4 frames of 1000 give 500, 1 frame gives 1000; nil on an empty range"},
    {"bufMixStereo16Volume", stdlib_bufMixStereo16Volume, 4, "fun[S I I I]I",
     "(str, frame, frames, channel): over the frames of str from frame on, frames of them (fewer where str ends), the 16-bit samples x1..xn of channel (0 or nil left, any other right) give sqrt(x1^2 + ... + xn^2) / n, rounded down; not the RMS, which is this times sqrt(n): 4 frames of 1000 give 500, 1 frame gives 1000; nil on an empty range"},
    {"bufMixMono16Volume", stdlib_bufMixMono16Volume, 3, "fun[S I I]I",
     "(str, sample, samples): the mono 16-bit samples x1..xn of str from sample on, samples of them (fewer where str ends), give sqrt(x1^2 + ... + xn^2) / n, rounded down; not the RMS, which is this times sqrt(n): 4 samples of 1000 give 500, 1 gives 1000; nil on an empty range"},
    {"bufMixStereo32Amp", stdlib_bufMixStereo32Amp, 4, "fun[S I I I]I",
     "(str, frame, frames, channel): over the frames of str from frame on, frames of them (fewer where str ends), the largest magnitude of the 32-bit samples of channel (0 or nil left, any other right); nil on an empty range"},
    {"bufMixStereo16Amp", stdlib_bufMixStereo16Amp, 4, "fun[S I I I]I",
     "(str, frame, frames, channel): over the frames of str from frame on, frames of them (fewer where str ends), the largest magnitude of the 16-bit samples of channel (0 or nil left, any other right); nil on an empty range"},
    {"strfusion", stdlib_strfusion, 6, "fun[S I I I I I]S",
     "(str, start, step, count, mode, center): count bytes of a waveform overview of the byte samples str[start + k step], each less center (start and step in bytes; mode 0 mean, 1 mean of |d|, 2 peaks); nil when empty"},
    {"bufFade", stdlib_bufFade, 3, "fun[B I I]B",
     "(buf, total, pos): multiplies 16-bit samples of buf (counted in samples, not frames) by a gain: with n = |total|, the k-th sample changed gets (pos + k) / n, for the n - pos samples from the start when total > 0 (a fade in) or from the end backwards when total < 0 (a fade out); nothing when pos is outside 0..n - 1; buf (nil when buf is nil)"},
};

int stdlibBuf(Memory* m) {
    // Registers the rows of stdlibbufrows and passes on the status that memoryAddNativeTable
    // gives.
    return memoryAddNativeTable(m, stdlibbufrows, m);
}
