// A fuzz input read as a stream of small values; past its end every byte is 0.
#pragma once
#include <cstddef>
#include <cstdint>

struct FuzzInput {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    // Four bytes, least significant first (one statement each: the order is the stream's).
    uint32_t word() {
        uint32_t v = byte();
        v |= (uint32_t)byte() << 8;
        v |= (uint32_t)byte() << 16;
        v |= (uint32_t)byte() << 24;
        return v;
    }
    // A coordinate: in [low, high] near the bitmaps, or anywhere within +-2^30,
    // or anywhere in the int range, or within 64 of an int limit.
    int coordinate(int low, int high) {
        uint8_t kind = byte();
        uint32_t v = word();
        switch (kind % 4) {
        case 0: return (int)(v % (uint32_t)(high - low + 1)) + low;
        case 1: return (int)(v % (1u << 31)) - (1 << 30);
        case 2: return (int)v;
        default: return kind & 4 ? INT32_MAX - (int)(v % 64) : INT32_MIN + (int)(v % 64);
        }
    }
};
