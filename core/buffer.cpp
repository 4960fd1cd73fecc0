/*
 * A growable byte array used as an emitter: bytes, little-endian 32-bit ints, relative jumps and
 * raw pointers are appended at the end, while earlier ints, jumps and bytes can be patched in
 * place, but only inside the content already written. All growth goes through bufferGrowto, which
 * doubles the capacity and aborts the process when memory or the 1 GiB ceiling runs out, so no
 * append ever reports a failure. bufferAddstr, bufferPrepend and bufferPrintf keep one spare byte
 * past the content for a terminator, which only bufferPrintf writes.
 */
#include "buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int INITIAL_CAPACITY = 128;
// Capacities are ints; doubling past this would overflow them.
constexpr int64_t MAX_CAPACITY = int64_t(1) << 30;

// Callers cannot handle a failed growth, and writing on would corrupt memory.
[[noreturn]] void bufferFatal(int64_t capacity) {
    fprintf(stderr, "ByteBuffer: cannot allocate %lld bytes\n", (long long)capacity);
    fflush(stderr);
    abort();
}

// Grows to the smallest doubling of the capacity that is at least `needed`.
void bufferGrowto(ByteBuffer* buffer, int64_t needed) {
    // A capacity of 0 or less starts from 128. Example: capacity 128, needed 300: 256, then 512,
    // so data is reallocated to 512 bytes. A result of exactly 1 << 30 is kept; the next doubling
    // aborts.
    int64_t capacity = buffer->capacity > 0 ? buffer->capacity : INITIAL_CAPACITY;
    while (capacity < needed) {
        capacity *= 2;
        if (capacity > MAX_CAPACITY) bufferFatal(capacity);
    }
    // Already large enough: no realloc.
    if (capacity == buffer->capacity) return;
    char* data = static_cast<char*>(realloc(buffer->data, size_t(capacity)));
    if (!data) bufferFatal(capacity);
    buffer->data = data;
    buffer->capacity = int(capacity);
}

// Least significant byte first, the same order bufferAddint writes.
void putLittle(char* at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = char((value >> (8 * i)) & 0xff);
}

// Only bytes already written may be patched: a negative position, or one whose width runs past
// size, is ignored. The sum is taken in 64 bits so a position near INT_MAX cannot wrap.
bool inContent(ByteBuffer* buffer, int position, int width) {
    return position >= 0 && int64_t(position) + width <= buffer->size;
}

}  // namespace

// Both allocations are made before either is checked, so when one fails the other is freed (free
// of NULL does nothing).
ByteBuffer* bufferTryCreate() {
    ByteBuffer* buffer = static_cast<ByteBuffer*>(malloc(sizeof(ByteBuffer)));
    char* data = static_cast<char*>(malloc(INITIAL_CAPACITY));
    if (!buffer || !data) {
        free(buffer);
        free(data);
        return nullptr;
    }
    buffer->data = data;
    buffer->capacity = INITIAL_CAPACITY;
    buffer->size = 0;
    return buffer;
}

ByteBuffer* bufferCreate() {
    ByteBuffer* buffer = bufferTryCreate();
    // Aborts, like growth, rather than return NULL.
    if (!buffer) bufferFatal(sizeof(ByteBuffer) + INITIAL_CAPACITY);
    return buffer;
}

void bufferDelete(ByteBuffer* buffer) {
    if (!buffer) return;
    free(buffer->data);
    free(buffer);
}

// Keeps the allocation; only the size goes back to 0.
void bufferReinit(ByteBuffer* buffer) {
    buffer->size = 0;
}

// Doubles when full; gives the byte's position, which a caller can later patch with bufferSetchar.
int bufferAddchar(ByteBuffer* buffer, int byte) {
    if (buffer->size >= buffer->capacity) bufferGrowto(buffer, int64_t(buffer->capacity) * 2);
    int position = buffer->size;
    buffer->data[position] = char(byte);
    buffer->size = position + 1;
    return position;
}

// Example: 0x01020304 is written as 04 03 02 01.
void bufferAddint(ByteBuffer* buffer, int32_t value) {
    uint32_t bits = uint32_t(value);
    for (int i = 0; i < 4; i++) bufferAddchar(buffer, int((bits >> (8 * i)) & 0xff));
}

// The target is stored relative to the operand's own position: at size 100 with target 40 the
// stored value is -60. The subtraction is unsigned so it cannot overflow.
void bufferAddjump(ByteBuffer* buffer, int target) {
    bufferAddint(buffer, int32_t(uint32_t(target) - uint32_t(buffer->size)));
}

void bufferSetint(ByteBuffer* buffer, int position, int32_t value) {
    if (inContent(buffer, position, 4)) putLittle(buffer->data + position, uint32_t(value));
}

// Same relative encoding as bufferAddjump, measured from the patched operand's position.
void bufferSetjump(ByteBuffer* buffer, int position, int target) {
    if (inContent(buffer, position, 4))
        putLittle(buffer->data + position, uint32_t(target) - uint32_t(position));
}

void bufferSetchar(ByteBuffer* buffer, int position, int byte) {
    if (inContent(buffer, position, 1)) buffer->data[position] = char(byte);
}

// A negative length, or a NULL source with a positive length, appends nothing; a zero length only
// makes room for the spare byte.
void bufferAddstr(ByteBuffer* buffer, const void* bytes, int length) {
    if (length < 0 || (length > 0 && !bytes)) return;
    // One spare byte always stays after the content, for a terminator.
    int64_t needed = int64_t(buffer->size) + length + 1;
    if (needed > buffer->capacity) bufferGrowto(buffer, needed);
    if (length > 0) memcpy(buffer->data + buffer->size, bytes, size_t(length));
    buffer->size += length;
}

void bufferPrepend(ByteBuffer* buffer, const void* bytes, int length) {
    if (length <= 0 || !bytes) return;
    int64_t needed = int64_t(buffer->size) + length + 1;
    if (needed > buffer->capacity) bufferGrowto(buffer, needed);
    // memmove because the old and new ranges of the content overlap.
    memmove(buffer->data + length, buffer->data, size_t(buffer->size));
    memcpy(buffer->data, bytes, size_t(length));
    buffer->size += length;
}

// First formats straight into the free space, capacity - size - 1 bytes; when the text does not
// fit, vsnprintf has already given its full length, so the buffer grows and formats again.
// Example: size 100, capacity 128: limit 27, a 40-character text fails the first try, the buffer
// grows to at least 142 bytes (256) and the text is written. Gives the new size.
int bufferPrintf(ByteBuffer* buffer, const char* format, ...) {
    va_list args;
    int64_t limit = int64_t(buffer->capacity) - buffer->size - 1;
    int length = 0;
    if (limit > 0) {
        va_start(args, format);
        length = vsnprintf(buffer->data + buffer->size, size_t(limit), format, args);
        va_end(args);
        if (length >= 0 && length < limit) {
            buffer->size += length;
            return buffer->size;
        }
    } else {
        va_start(args, format);
        length = vsnprintf(nullptr, 0, format, args);
        va_end(args);
    }
    if (length < 0) {
        // A format that cannot be produced: nothing is appended.
        if (buffer->size < buffer->capacity) buffer->data[buffer->size] = 0;
        return buffer->size;
    }
    // Text and terminator must fit strictly inside the limit, as on the first try.
    bufferGrowto(buffer, int64_t(buffer->size) + length + 2);
    // The va_list is started afresh for each pass, since one that vsnprintf has consumed cannot be
    // reused.
    va_start(args, format);
    vsnprintf(buffer->data + buffer->size, size_t(length) + 1, format, args);
    va_end(args);
    buffer->size += length;
    return buffer->size;
}

int bufferGetsize(ByteBuffer* buffer) {
    return buffer->size;
}

// The start moves when the buffer grows, so a pointer taken here goes stale after any append.
char* bufferGetstart(ByteBuffer* buffer) {
    return buffer->data;
}

// Only shortens: a negative size, or one not below the current size, is ignored.
void bufferCut(ByteBuffer* buffer, int size) {
    if (size >= 0 && size < buffer->size) buffer->size = size;
}

// Writes the pointer's bytes in the machine's own order and width, unlike the fixed little-endian
// ints.
void bufferAddpnt(ByteBuffer* buffer, const void* pointer) {
    char bytes[sizeof(pointer)];
    memcpy(bytes, &pointer, sizeof(pointer));
    for (size_t i = 0; i < sizeof(pointer); i++) bufferAddchar(buffer, bytes[i]);
}
