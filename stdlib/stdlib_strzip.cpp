/*
 * Whole-buffer zlib deflate and inflate with growing malloc'd buffers, a CRC-32 through zlib's
 * crc32_z, a compile-time table of odd inverses modulo 256, and the string-table natives built on
 * them. Each native reads its arguments from the thread's stack, returns nil when the first one is
 * not a string, and otherwise replaces the arguments with its result. The zlib helpers hand back a
 * buffer that resultZlib copies into a string and then frees. The scrambler pair keeps one byte of
 * state that both directions derive from the plain byte, so restoring with the same starting state
 * and addend undoes scrambling.
 */
#include "stdlib_strzip.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "buffer.h"
#include "memory.h"
#include "mzip.h"
#include "parser.h"
#include "stdlib_core.h"

namespace {

// Inflate keeps at least this much free room before each call, and deflate starts from the input
// length plus this much.
constexpr size_t ZIP_SLACK = 16384;

// zlib counts in uInt: a call gets at most this much input or output space.
inline uInt zlibSpan(size_t n) { return n > UINT_MAX ? UINT_MAX : (uInt)n; }

}  // namespace

// ---------------------------------------------------------------- whole-buffer zlib

char* gzipDeflate(const char* data, size_t len, size_t* outlen) {
    *outlen = 0;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    int r = deflateInit(&z, Z_DEFAULT_COMPRESSION);
    // One finishing call fills at most deflateBound bytes: the buffer is sized
    // for it once.
    size_t capacity = len + ZIP_SLACK;
    // deflateBound needs an initialised stream, so a failed init keeps the len + slack guess.
    if (r == Z_OK) {
        size_t bound = deflateBound(&z, (uLong)len);
        if (bound > capacity) capacity = bound;
    }
    char* out = static_cast<char*>(std::malloc(capacity));
    // On a failed init the malloc'd buffer (or null) still goes back with outlen 0, and resultZlib
    // frees it.
    if (r != Z_OK || !out) {
        if (r == Z_OK) deflateEnd(&z);
        return out;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    size_t inLeft = len;
    for (;;) {
        if (*outlen == capacity) {
            // Past the bound (it cannot happen): more room rather than a call without any.
            char* bigger = capacity <= SIZE_MAX / 2 ? static_cast<char*>(std::realloc(out, capacity * 2)) : nullptr;
            if (!bigger) {
                *outlen = 0;
                break;
            }
            out = bigger;
            capacity *= 2;
        }
        uInt in = zlibSpan(inLeft);
        z.avail_in = in;
        z.next_out = reinterpret_cast<Bytef*>(out + *outlen);
        z.avail_out = zlibSpan(capacity - *outlen);
        uInt space = z.avail_out;
        // Z_FINISH is asked for only once the rest of the input fits in this call's uInt span;
        // earlier calls feed at most UINT_MAX bytes each.
        r = deflate(&z, inLeft == in ? Z_FINISH : Z_NO_FLUSH);
        inLeft -= in - z.avail_in;
        size_t produced = space - z.avail_out;
        std::printf("output %d bytes\n", (int)produced);
        *outlen += produced;
        if (r == Z_STREAM_END) break;
        // Z_BUF_ERROR only means that this call made no progress, so the loop goes on.
        if (r != Z_OK && r != Z_BUF_ERROR) {
            *outlen = 0;
            break;
        }
    }
    deflateEnd(&z);
    return out;
}

char* gzipInflate(const char* data, size_t len, size_t* outlen, size_t limit) {
    *outlen = 0;
    size_t capacity = ZIP_SLACK;
    char* out = static_cast<char*>(std::malloc(capacity));
    if (!out) return nullptr;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) return out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    size_t inLeft = len;
    for (;;) {
        // With limit 100000 the capacity goes 16384, 32768, 65536, then 116384, because 65536 is
        // past (100000 + 16384) / 2.
        if (capacity - *outlen < ZIP_SLACK) {
            // The buffer need not pass the limit by more than the slack.
            size_t grown = capacity > (limit + ZIP_SLACK) / 2 ? limit + ZIP_SLACK : capacity * 2;
            std::printf("realloc %d\n", (int)grown);
            // Once the capacity reaches limit + slack it cannot grow, and a further need for room
            // ends decoding as out of memory.
            char* bigger = grown > capacity ? static_cast<char*>(std::realloc(out, grown)) : nullptr;
            if (!bigger) {
                std::printf("error %d\n", Z_MEM_ERROR);
                *outlen = 0;
                break;
            }
            out = bigger;
            capacity = grown;
        }
        uInt in = zlibSpan(inLeft);
        z.avail_in = in;
        z.next_out = reinterpret_cast<Bytef*>(out + *outlen);
        // One byte past the limit shows that the data goes on beyond it.
        size_t room = capacity - *outlen;
        // Caps the room at limit + 1 - outlen, so output can pass the limit by one byte at most
        // and the check below sees it.
        if (room > limit + 1 - *outlen) room = limit + 1 - *outlen;
        z.avail_out = zlibSpan(room);
        uInt space = z.avail_out;
        int r = inflate(&z, Z_NO_FLUSH);
        inLeft -= in - z.avail_in;
        size_t produced = space - z.avail_out;
        // Exactly one whole stream: data that stops inside it (zlib ran out
        // of input with room left) or goes on behind its end is refused, not
        // taken for what it held.
        if (r == Z_OK && inLeft == 0 && z.avail_out != 0) r = Z_BUF_ERROR;
        if (r == Z_STREAM_END && inLeft != 0) r = Z_DATA_ERROR;
        if (r != Z_OK && r != Z_STREAM_END) {
            std::printf("error %d\n", r);
            *outlen = 0;
            break;
        }
        std::printf("output %d bytes\n", (int)produced);
        *outlen += produced;
        // Decoded data longer than the limit gives outlen 0, not a truncated result.
        if (*outlen > limit) {
            std::printf("error %d\n", Z_MEM_ERROR);
            *outlen = 0;
            break;
        }
        if (r == Z_STREAM_END) break;
    }
    inflateEnd(&z);
    return out;
}

void gzipRelease(char* buffer) { std::free(buffer); }

uint32_t mcrc32(uint32_t crc, const char* data, size_t len) {
    // crc32_z takes a size_t length, so even inputs longer than UINT_MAX are covered in one call.
    return (uint32_t)crc32_z(crc, reinterpret_cast<const Bytef*>(data), len);
}

// ---------------------------------------------------------------- the scrambler's table

namespace {

// The inverse of an odd a modulo 256: each Newton step doubles the bits that
// are right, and a is its own inverse modulo 8.
constexpr uint8_t inverse8(unsigned a) {
    unsigned x = a;
    for (int i = 0; i < 3; i++) x = (x * (2 - a * x)) & 0xFF;
    return (uint8_t)x;
}

constexpr std::array<uint8_t, 128> inverses() {
    std::array<uint8_t, 128> t{};
    for (unsigned i = 0; i < 128; i++) t[i] = inverse8(2 * i + 1);
    return t;
}

constexpr std::array<uint8_t, 128> INV8 = inverses();
// 3 * 0xAB = 513 = 2 * 256 + 1, so 0xAB is the inverse of 3.
static_assert(INV8[0] == 1 && INV8[1] == 0xAB);

}  // namespace

// The constexpr table is copied row by row into the exported array.
const uint8_t inv8[128] = {
#define ROW(i) INV8[i], INV8[i + 1], INV8[i + 2], INV8[i + 3], INV8[i + 4], INV8[i + 5], INV8[i + 6], INV8[i + 7]
    ROW(0),  ROW(8),  ROW(16), ROW(24), ROW(32), ROW(40), ROW(48), ROW(56),
    ROW(64), ROW(72), ROW(80), ROW(88), ROW(96), ROW(104), ROW(112), ROW(120)
#undef ROW
};

// ---------------------------------------------------------------- natives

namespace {

// A zlib function's buffer becomes the result and is released.
int resultZlib(Thread* th, char* buffer, size_t length) {
    // A null buffer becomes an empty string.
    int k = _resultBytes(th, 1, buffer ? buffer : "", buffer ? (int64_t)length : 0);
    gzipRelease(buffer);
    return k;
}

}  // namespace

int stdlib_deflate(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    size_t n = 0;
    char* z = gzipDeflate(binaryBytes(s), (size_t)binaryLength(s), &n);
    return resultZlib(th, z, n);
}

int stdlib_inflate(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    size_t n = 0;
    char* z = gzipInflate(binaryBytes(s), (size_t)binaryLength(s), &n, (size_t)BINARY_MAX_LENGTH);
    return resultZlib(th, z, n);
}

int stdlib_zip(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    // Packing refuses input longer than BINARY_MAX_LENGTH.
    if (!s || binaryLength(s) > BINARY_MAX_LENGTH) return stackResult(th, 1, NIL);
    ByteBuffer* out = bufferCreate();
    if (Mzip(binaryBytes(s), binaryLength(s), out) != 0) {
        bufferDelete(out);
        return stackResult(th, 1, NIL);
    }
    memoryPrintf(th->memory, LOG_DEBUG, "crunching result :%d/%d\n", bufferGetsize(out), (int)binaryLength(s));
    int k = _resultBytes(th, 1, bufferGetstart(out), bufferGetsize(out));
    bufferDelete(out);
    return k;
}

int stdlib_unzip(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    ByteBuffer* out = bufferCreate();
    // Unpacking stops at BINARY_MAX_LENGTH bytes of output, and a bad format or an overrun gives
    // nil.
    if (MunzipLimit(binaryBytes(s), binaryLength(s), out, BINARY_MAX_LENGTH) != 0) {
        bufferDelete(out);
        memoryPrintf(th->memory, LOG_DEBUG, "decrunching result : bad format\n");
        return stackResult(th, 1, NIL);
    }
    int k = _resultBytes(th, 1, bufferGetstart(out), bufferGetsize(out));
    bufferDelete(out);
    return k;
}

int stdlib_crc32(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 1));
    Block* init = valueBinary(stackGet(th, 0));
    if (!s || !init || !_stackRoom(th, 4)) return stackResult(th, 2, NIL);
    // The second argument is a string that zlk_htoi turns into the starting CRC.
    uint32_t crc = mcrc32(zlk_htoi(binaryBytes(init)), binaryBytes(s), (size_t)binaryLength(s));
    // The four bytes are pushed lowest first and gathered into one four-element result.
    for (int i = 0; i < 4; i++) stackPush(th, valueFromInt((int32_t)((crc >> (8 * i)) & 0xFF)));
    stackDeftab(th, 4);
    return stackResultTop(th, 2);
}

int stdlib_strcheck(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 1));
    if (!s) return stackResult(th, 2, NIL);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(binaryBytes(s));
    // Only the low byte of the second argument seeds the sum.
    uint64_t e = (uint32_t)valueToInt(stackGet(th, 0)) & 255;
    for (int64_t i = 0; i < binaryLength(s); i++) e += p[i];
    while (e >= 256) e = (e & 255) + (e >> 8);
    return stackResult(th, 2, valueFromInt((int32_t)e));
}

namespace {

// [bytes, next state] replaces the three arguments; the scrambling fills the
// new string from the first argument's bytes.
int scramble(Thread* th, bool restore) {
    Block* s = valueBinary(stackGet(th, 2));
    if (!s || !_stackRoom(th, 2)) return stackResult(th, 3, NIL);
    // The result string is pushed first, so the arguments move up by one index.
    Block* r = _pushBinary(th, binaryLength(s));
    if (!r) return stackResult(th, 3, NIL);
    // The argument is read again at its shifted index, and the state and the addend are read after
    // the push as well.
    s = valueBinary(stackGet(th, 3));
    uint32_t state = (uint32_t)valueToInt(stackGet(th, 2));
    uint32_t add = (uint32_t)valueToInt(stackGet(th, 1));
    const unsigned char* in = reinterpret_cast<const unsigned char*>(binaryBytes(s));
    unsigned char* out = reinterpret_cast<unsigned char*>(binaryBytes(r));
    for (int64_t i = 0; i < binaryLength(s); i++) {
        uint32_t b = in[i];
        if (restore) {
            // Undoes the scrambling: subtracting the addend leaves b * inv(state), and multiplying
            // by the same odd state gives b modulo 256.
            uint32_t p = (b - (add & 255)) * state;
            out[i] = (unsigned char)p;
            // Each step's state is 2p + 1, which is always odd and so has an inverse.
            state = 2 * p + 1;
        } else {
            // (state & 255) >> 1 picks the inverse of state's low byte; this is exact when that
            // byte is odd, as every state after the first is.
            out[i] = (unsigned char)(b * inv8[(state & 255) >> 1] + add);
            state = 2 * b + 1;
        }
    }
    // The final state goes back so that a later call can continue the same stream.
    stackPush(th, valueFromInt((int32_t)(state & 255)));
    stackDeftab(th, 2);
    return stackResultTop(th, 3);
}

}  // namespace

int stdlib_strcrypt8(Thread* th, void*) { return scramble(th, false); }
int stdlib_struncrypt8(Thread* th, void*) { return scramble(th, true); }
