// Munzip on arbitrary bytes must end without fault; whatever it accepts must
// survive a Mzip and Munzip round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "buffer.h"
#include "mzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small limit keeps each run fast; streams that expand further are cut.
    constexpr int64_t kLimit = 4 << 20;
    ByteBuffer* plain = bufferCreate();
    int r = MunzipLimit(reinterpret_cast<const char*>(data), static_cast<int64_t>(size), plain, kLimit);
    if (r != 0 && r != -1) abort();
    if (bufferGetsize(plain) > kLimit) abort();
    if (r == 0) {
        ByteBuffer* packed = bufferCreate();
        ByteBuffer* again = bufferCreate();
        if (Mzip(bufferGetstart(plain), bufferGetsize(plain), packed) != 0) abort();
        if (Munzip(bufferGetstart(packed), bufferGetsize(packed), again) != 0) abort();
        if (bufferGetsize(again) != bufferGetsize(plain) ||
            memcmp(bufferGetstart(again), bufferGetstart(plain), bufferGetsize(plain)) != 0)
            abort();
        bufferDelete(packed);
        bufferDelete(again);
    }
    bufferDelete(plain);
    return 0;
}
