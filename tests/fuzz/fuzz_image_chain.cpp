// Any bytes through the reading chain; what it accepts goes out again as PNG
// and JPEG, and the PNG must come back pixel for pixel.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_image.h"
#include "host_image.h"
#include "host_mjpeg.h"
#include "host_mpng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzGifScreenModest(data, size)) return 0;
    int w = -1, h = -1;
    uint8_t* pixels = stdloadImage(data, (int64_t)size, &w, &h);
    fuzzImageCheck(pixels, w, h);
    // Writing is slower than reading: the modest pictures only.
    if (pixels && (int64_t)w * h <= 1 << 16) {
        int64_t n = 0;
        uint8_t* png = stdmakePng(pixels, &n, w, h, 1, 0);
        if (!png) abort();
        int w2 = 0, h2 = 0;
        uint8_t* back = stdloadPng(png, n, &w2, &h2);
        if (!back || w2 != w || h2 != h || std::memcmp(back, pixels, (size_t)w * h * 4) != 0) abort();
        stdloadPngRelease(back);
        stdmakePngRelease(png);
        // JPEG's sides stop at 65500: beyond, the writer refuses.
        uint8_t* jpg = stdmakeJpg(pixels, w, h, (int)(size % 101), &n, 2, 1, 0, 4);
        if (!jpg != (w > 65500 || h > 65500)) abort();
        if (jpg) {
            back = stdloadJpg(jpg, n, &w2, &h2);
            if (!back || w2 != w || h2 != h) abort();
            stdloadJpgRelease(back);
            stdmakeJpgRelease(jpg);
        }
    }
    stdloadImageRelease(pixels);
    return 0;
}
