// A bitmap for C-level tests, freed at the end of its scope, with its pixels
// read and written as 32-bit words (blue in the low byte).
#pragma once
#include <cstdint>
#include <cstring>

#include "host_bitmap.h"

struct Bmp {
    Bitmap* b;
    Bmp(int w, int h) : b(zlkbitmapCreate(nullptr, w, h)) { initcolortab(); }
    ~Bmp() { zlkbitmapDelete(b); }
    Bmp(const Bmp&) = delete;
    uint8_t* at(int x, int y) { return b->pixels + (int64_t)y * b->stride + x * 4; }
    uint32_t word(int x, int y) {
        uint32_t v;
        std::memcpy(&v, at(x, y), 4);
        return v;
    }
    void set(int x, int y, uint32_t v) { std::memcpy(at(x, y), &v, 4); }
    void fill(uint32_t v) {
        for (int y = 0; y < b->height; y++)
            for (int x = 0; x < b->width; x++) set(x, y, v);
    }
    operator Bitmap*() { return b; }
};
