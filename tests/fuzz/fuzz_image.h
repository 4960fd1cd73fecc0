// What the image fuzz targets check of a reader's result.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "host_image.h"

inline volatile uint32_t fuzzImageSink;

// A GIF screen is a canvas even without images: a 13-byte header can ask for
// 2^27 pixels, legitimately, at a cost the fuzzer mistakes for a hang. The
// composited reader gets the modest screens only (the size rule itself stays
// covered by the animation reader and by the other formats).
inline bool fuzzGifScreenModest(const uint8_t* data, size_t size) {
    if (size < 10 || data[0] != 'G' || data[1] != 'I' || data[2] != 'F') return true;
    int64_t w = data[6] | data[7] << 8, h = data[8] | data[9] << 8;
    return w * h <= (int64_t)1 << 22;
}

// A result has a size the readers allow, and all of its pixels are there
// (AddressSanitizer sees a short buffer; the sum keeps the reads).
inline void fuzzImageCheck(const uint8_t* pixels, int w, int h) {
    if (!pixels) return;
    if (!imageSizeAllowed(w, h)) abort();
    uint32_t sum = 0;
    for (int64_t i = 0; i < (int64_t)w * h * 4; i += 61) sum += pixels[i];
    sum += pixels[(int64_t)w * h * 4 - 1];
    fuzzImageSink = sum;
}
