// What the image fuzz targets check of a reader's result.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "host_image.h"

inline volatile uint32_t fuzzImageSink;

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
