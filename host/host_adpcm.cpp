/*
 * Turns 16-bit little-endian PCM into 4-bit IMA ADPCM codes and back, as two native types
 * registered by adpcmInit. The encoder writes the magic "ADPs", then a predictor and step index
 * per channel taken from the first two frames (mono repeats its pair). After that it writes one
 * code byte per frame: high nibble channel 0 and low nibble channel 1, or the mono nibble twice.
 * The decoder drops 4-byte groups until it finds the magic, reads the 8-byte header, gives the two
 * predictors as the first stereo frame, then four PCM bytes per code byte. Both keep incomplete
 * input in staged between calls and gather output in a buffer that hostOutputResult hands over and
 * empties on every call.
 */
#include "host_adpcm.h"

#include <cstdlib>
#include <cstring>

#include "buffer.h"
#include "memory.h"
#include "native.h"
#include "term.h"

namespace {

// Step sizes indexed by a channel's index, 0 to 88; the last entry is the int16 maximum, so the
// search in startIndex always stops.
const int16_t IMA_ADPCMStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Index adjustment for each 3-bit magnitude: magnitudes 0 to 3 step the index down by one, larger
// ones step it up.
const int IMA_ADPCMIndexTable[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
// Entry k is k - 1 clamped to 0..88: the next index is limit[index + adjustment + 1].
struct IndexLimit {
    int v[101];
    constexpr IndexLimit() : v() {
        for (int k = 0; k < 101; k++) v[k] = k - 1 < 0 ? 0 : k - 1 > 88 ? 88 : k - 1;
    }
};
constexpr IndexLimit IMA_ADPCMIndexLimit;
const int IMA_ADPCMSign[2] = {1, -1};

// A channel's running state, the same in encoder and decoder: the last reconstructed sample and
// the step index. Both sides must update it identically for decoded samples to follow the
// encoder's predictions.
struct Channel {
    int predictor;
    int index;
};

// count bytes of an incomplete frame, or of the boot frames, wait in staged across calls; channels
// is 1 or 2 and makes a frame 2 or 4 bytes.
struct AdpEncoder {
    int state;   // 1 collecting the two boot frames, 2 encoding
    Channel ch[2];
    uint8_t staged[8];
    int count;
    int channels;
    ByteBuffer* out;
};

// Always decodes two channels; a mono stream gives identical left and right because its header and
// codes repeat channel 0.
struct AdpDecoder {
    int state;   // 0 looking for the magic, 1 reading the header, 2 decoding
    Channel ch[2];
    uint8_t staged[8];
    int count;
    ByteBuffer* out;
};

// One call's output must fit a ByteBuffer and one S: feeding more gives nil.
constexpr int64_t OUTPUT_LIMIT = (int64_t(1) << 30) - 64;

// Saturates to the int16 range: 40000 gives 32767, -40000 gives -32768.
int clampSample(int p) { return p < -32768 || p > 32767 ? (p <= 0 ? -32768 : 32767) : p; }

// Little-endian and sign-extended: the bytes 0xFF 0xFF read as -1.
int16_t read16(const uint8_t* p) { return (int16_t)(uint16_t)(p[0] | p[1] << 8); }

void add16(ByteBuffer* b, int v) {
    bufferAddchar(b, v & 255);
    bufferAddchar(b, (v >> 8) & 255);
}

// Picks the first index whose step is at least the gap between the first two samples. A gap of 100
// passes 97 at index 27 and stops at 107, index 28; gaps under 8 give 0.
int startIndex(int a, int b) {
    int d = b - a;
    if (d < 0) d = -d;
    if (d > 32767) d = 32767;
    if (d < 8) return 0;
    int i = 1;
    while (IMA_ADPCMStepTable[i] < d) i++;
    return i;
}

// Quantises the gap to the predictor as a sign and a 3-bit magnitude, then moves predictor and
// index exactly as decodeCode will, so both sides stay in step.
int encodeSample(Channel* c, int x) {
    int diff = x - c->predictor;
    int neg = diff < 0;
    int s = IMA_ADPCMSign[neg];
    int step = IMA_ADPCMStepTable[c->index];
    // With step 7 and diff 10, m is 40 / 7 = 5, the predictor rises by (7 * 11) >> 3 = 9, and
    // index 0 becomes 4.
    int m = diff * s * 4 / step;
    if (m > 7) m = 7;
    c->predictor = clampSample(c->predictor + s * ((step * (2 * m + 1)) >> 3));
    // The +1 offset lets index 0 with adjustment -1 land on entry 0 of the limit table; the result
    // stays in 0..88.
    c->index = IMA_ADPCMIndexLimit.v[c->index + IMA_ADPCMIndexTable[m] + 1];
    return m + (neg ? 8 : 0);
}

int decodeCode(Channel* c, int code) {
    // The step is read before the index moves, matching encodeSample, which also reconstructs with
    // the old step.
    int step = IMA_ADPCMStepTable[c->index];
    int s = (code & 8) ? -1 : 1;
    int m = code & 7;
    c->index = IMA_ADPCMIndexLimit.v[c->index + IMA_ADPCMIndexTable[m] + 1];
    c->predictor = clampSample(c->predictor + s * (((m * 2 + 1) * step) >> 3));
    return c->predictor;
}

// The code byte of one frame: the two channels' codes, or the mono code twice.
uint8_t frameCode(AdpEncoder* e, const uint8_t* frame) {
    int c0 = encodeSample(&e->ch[0], read16(frame));
    // c0 * 17 puts the same code in both nibbles.
    return (uint8_t)(e->channels == 2 ? c0 << 4 | encodeSample(&e->ch[1], read16(frame + 2)) : c0 * 17);
}

void encodeFrame(AdpEncoder* e) { bufferAddchar(e->out, frameCode(e, e->staged)); }

void ADPencodeProcess(AdpEncoder* e, const uint8_t* p, int64_t n) {
    int64_t k = 0;
    while (k < n) {
        // Whole frames straight from the input, their codes gathered in a chunk.
        if (e->state == 2 && e->count == 0) {
            // The fast path runs only when nothing is staged, so frames stay aligned with the
            // input; it takes at most 4096 frames per chunk.
            int frame = 2 * e->channels;
            uint8_t chunk[4096];
            int64_t frames = (n - k) / frame;
            if (frames > (int64_t)sizeof chunk) frames = sizeof chunk;
            for (int64_t f = 0; f < frames; f++, k += frame) chunk[f] = frameCode(e, p + k);
            bufferAddstr(e->out, chunk, (int)frames);
            // A full chunk may leave more input. Otherwise only a tail shorter than a frame
            // remains, and it falls through to staging below.
            if (frames == (int64_t)sizeof chunk) continue;
            if (k == n) break;
        }
        e->staged[e->count++] = p[k++];
        // Boot frames: the first frame's samples become the predictors, and the gap to the second
        // frame picks each index. The second frame yields no code.
        if (e->state == 1 && e->count == 4 * e->channels) {
            for (int c = 0; c < e->channels; c++) {
                int a = read16(e->staged + 2 * c), b = read16(e->staged + 2 * c + 2 * e->channels);
                e->ch[c].predictor = a;
                e->ch[c].index = startIndex(a, b);
                add16(e->out, a);
                add16(e->out, e->ch[c].index);
            }
            // Mono writes its pair twice, so the header always carries two channels for the
            // decoder.
            if (e->channels == 1) {
                add16(e->out, e->ch[0].predictor);
                add16(e->out, e->ch[0].index);
            }
            e->count = 0;
            e->state = 2;
        } else if (e->state == 2 && e->count == 2 * e->channels) {
            encodeFrame(e);
            e->count = 0;
        }
    }
}

void ADPencodeFlush(AdpEncoder* e) {
    // Nothing is emitted before the boot frames are complete; otherwise the partial frame is
    // padded with zero bytes and encoded.
    if (e->state != 2 || e->count == 0) return;
    while (e->count < 2 * e->channels) e->staged[e->count++] = 0;
    encodeFrame(e);
    e->count = 0;
}

// A header index outside the table is clamped: the encoder never writes one.
int headerIndex(const uint8_t* p) {
    int i = read16(p);
    return i < 0 ? 0 : i > 88 ? 88 : i;
}

void ADPdecodeProcess(AdpDecoder* d, const uint8_t* p, int64_t n) {
    int64_t k = 0;
    while (k < n) {
        if (d->state == 2) {
            // Frames gathered in a chunk of little-endian samples.
            uint8_t chunk[4096];
            // At most 1024 code bytes per chunk, since each becomes 4 PCM bytes.
            int64_t frames = n - k < (int64_t)sizeof chunk / 4 ? n - k : (int64_t)sizeof chunk / 4;
            for (int64_t f = 0; f < frames; f++, k++) {
                int a = decodeCode(&d->ch[0], p[k] >> 4), b = decodeCode(&d->ch[1], p[k] & 15);
                chunk[4 * f] = (uint8_t)a;
                chunk[4 * f + 1] = (uint8_t)(a >> 8);
                chunk[4 * f + 2] = (uint8_t)b;
                chunk[4 * f + 3] = (uint8_t)(b >> 8);
            }
            bufferAddstr(d->out, chunk, (int)(4 * frames));
            continue;
        }
        d->staged[d->count++] = p[k++];
        // A group of four bytes that is not the magic is dropped whole; the search does not slide
        // one byte at a time.
        if (d->state == 0 && d->count == 4) {
            if (!std::memcmp(d->staged, "ADPs", 4)) d->state = 1;
            d->count = 0;
        } else if (d->state == 1 && d->count == 8) {
            // The header's two predictors come out as the first stereo sample frame, before any
            // code is decoded.
            for (int c = 0; c < 2; c++) {
                d->ch[c].predictor = read16(d->staged + 4 * c);
                d->ch[c].index = headerIndex(d->staged + 4 * c + 2);
                add16(d->out, d->ch[c].predictor);
            }
            d->count = 0;
            d->state = 2;
        }
    }
}

void adpeForget(Memory* m, void* pointer, int n) {
    memoryPrintf(m, LOG_DEBUG, "Forget adpe %d\n", n);
    AdpEncoder* e = static_cast<AdpEncoder*>(pointer);
    bufferDelete(e->out);
    std::free(e);
}

void adpForget(Memory* m, void* pointer, int n) {
    memoryPrintf(m, LOG_DEBUG, "Forget adp %d\n", n);
    AdpDecoder* d = static_cast<AdpDecoder*>(pointer);
    bufferDelete(d->out);
    std::free(d);
}

// True for an external block that no longer has a forget function, which adpDestroy takes as an
// already released decoder.
bool isReleased(Value v) {
    Block* b = valueBlockOfKind(v, BlockKind::External);
    return b && !externalForget(b);
}

int adpeCreate(Thread* th, void*) {
    AdpEncoder* e = static_cast<AdpEncoder*>(std::calloc(1, sizeof(AdpEncoder)));
    if (!e) return stackResult(th, 1, NIL);
    e->state = 1;
    // The argument fixes the frame width: 4 bytes for stereo, 2 for mono.
    e->channels = valueIsFalse(stackGet(th, 0)) ? 1 : 2;
    e->out = bufferCreate();
    bufferAddstr(e->out, "ADPs", 4);
    stackPushExternal(th, e, adpeForget, nullptr);
    return stackResultTop(th, 1);
}

int adpeProcess(Thread* th, void*) {
    AdpEncoder* e = static_cast<AdpEncoder*>(valueExternal(stackGet(th, 3), adpeForget));
    const char* bytes;
    int64_t count;
    // Checked before encoding: count / 2 bounds the new code bytes (one per 4 stereo or 2 mono
    // input bytes) and 16 covers the header.
    if (!e || !hostByteRange(th, 2, &bytes, &count) || e->out->size + count / 2 + 16 > OUTPUT_LIMIT)
        return stackResult(th, 4, NIL);
    ADPencodeProcess(e, reinterpret_cast<const uint8_t*>(bytes), count);
    return hostOutputResult(th, 4, e->out);
}

int adpeDestroy(Thread* th, void*) {
    Value v = stackGet(th, 0);
    AdpEncoder* e = static_cast<AdpEncoder*>(valueExternal(v, adpeForget));
    if (!e) return stackResult(th, 1, NIL);
    // Flushing first makes the padded frame part of the bytes given back; they are pushed before
    // the release, and stackResultTop then gives them in place of the one argument.
    ADPencodeFlush(e);
    hostOutputResult(th, 0, e->out);
    memoryExternalRelease(th->memory, valueToBlock(v), 0);
    return stackResultTop(th, 1);
}

int adpCreate(Thread* th, void*) {
    AdpDecoder* d = static_cast<AdpDecoder*>(std::calloc(1, sizeof(AdpDecoder)));
    if (!d) return stackResult(th, 1, NIL);
    d->out = bufferCreate();
    stackPushExternal(th, d, adpForget, nullptr);
    return stackResultTop(th, 1);
}

int adpProcess(Thread* th, void*) {
    AdpDecoder* d = static_cast<AdpDecoder*>(valueExternal(stackGet(th, 3), adpForget));
    const char* bytes;
    int64_t count;
    // Each stream byte makes 4 PCM bytes; 16 covers the header frame.
    if (!d || !hostByteRange(th, 2, &bytes, &count) || d->out->size + count * 4 + 16 > OUTPUT_LIMIT)
        return stackResult(th, 4, NIL);
    ADPdecodeProcess(d, reinterpret_cast<const uint8_t*>(bytes), count);
    return hostOutputResult(th, 4, d->out);
}

int adpDestroy(Thread* th, void*) {
    Value v = stackGet(th, 0);
    AdpDecoder* d = static_cast<AdpDecoder*>(valueExternal(v, adpForget));
    // A released decoder is given back as it is; any other value that is not a decoder gives nil.
    if (!d) return stackResult(th, 1, isReleased(v) ? v : NIL);
    hostOutputResult(th, 0, d->out);
    memoryExternalRelease(th->memory, valueToBlock(v), 0);
    return stackResultTop(th, 1);
}

// One row per native, in registration order.
static constexpr NativeRow adprows[] = {
    {nullptr, 0, NATIVE_TYPE, "ADPe", "an ADPCM encoder of 16-bit PCM into an \"ADPs\" stream"},
    {"adpeCreate", adpeCreate, 1, "fun[I]ADPe",
     "(stereo): a new encoder, stereo for a non-zero stereo, mono for 0 or nil"},
    {"adpeProcess", adpeProcess, 4, "fun[ADPe S I I]S",
     "(enc, pcm, start, length): encodes length bytes from start (nil length: to the end); the stream bytes made so far; nil when none, on a bad range or past 1 GiB of output"},
    {"adpeDestroy", adpeDestroy, 1, "fun[ADPe]S",
     "(enc): encodes a last partial frame and releases the encoder; the stream bytes left, nil when none or enc is nil or released"},
    {nullptr, 0, NATIVE_TYPE, "ADP", "a decoder of \"ADPs\" streams into 16-bit stereo PCM"},
    {"adpCreate", adpCreate, 1, "fun[I]ADP", "(unused): a new decoder; nil only when memory runs out"},
    {"adpProcess", adpProcess, 4, "fun[ADP S I I]S",
     "(dec, stream, start, length): decodes length bytes from start (nil length: to the end); the PCM bytes made so far; nil when none, on a bad range or past 1 GiB of output"},
    {"adpDestroy", adpDestroy, 1, "fun[ADP]ADP",
     "(dec): releases the decoder. Every adpProcess gives all the PCM it made, so this gives nil after them; nil for nil, and a released decoder is given back. (Bytes still held would come back under the type ADP, which a program cannot read as S.)"},
};

}  // namespace

// Reads the binary at i, its start at i - 1 and its length at i - 2. A nil length means to the
// end, and a range running past the end is cut there. A negative start or length, or a start past
// the end, is refused. Example: length 10, start 4, n 20 gives 6 bytes from offset 4.
bool hostByteRange(Thread* th, int i, const char** bytes, int64_t* count) {
    Block* text = valueBinary(stackGet(th, i));
    if (!text) return false;
    int64_t length = binaryLength(text);
    Value lengthArg = stackGet(th, i - 2);
    int64_t start = valueToInt(stackGet(th, i - 1));
    int64_t n = lengthArg == NIL ? length : valueToInt(lengthArg);
    if (n < 0 || start < 0) return false;
    if (start + n > length) {
        n = length - start;
        if (n < 0) return false;
    }
    *bytes = binaryBytes(text) + start;
    *count = n;
    return true;
}

// Hands the buffered bytes to the program as one binary and empties the buffer, so each byte is
// given only once; nil when nothing is buffered.
int hostOutputResult(Thread* th, int nargs, ByteBuffer* out) {
    if (out->size == 0) return stackResult(th, nargs, NIL);
    stackPushbinary(th, out->data, out->size);
    bufferReinit(out);
    return stackResultTop(th, nargs);
}

// Registers the rows with the memory as their user data and gives back the registration's result.
int adpcmInit(Memory* m) { return memoryAddNativeTable(m, adprows, m); }
