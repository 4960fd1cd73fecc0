#include "host_image.h"

#include <cstdlib>

#include "host_bitmap_bmp.h"
#include "host_mgif.h"
#include "host_mjpeg.h"
#include "host_mpng.h"

bool imageSizeAllowed(int64_t width, int64_t height) {
    return width >= 1 && height >= 1 && width <= IMAGE_MAX_SIDE && height <= IMAGE_MAX_SIDE &&
           width * height <= IMAGE_MAX_PIXELS;
}

uint8_t* stdloadImage(const uint8_t* bytes, int64_t length, int* width, int* height) {
    typedef uint8_t* (*Reader)(const uint8_t*, int64_t, int*, int*);
    static const Reader readers[] = {stdloadBmp, stdloadPng, stdloadGif, stdloadJpg};
    for (Reader r : readers) {
        uint8_t* pixels = r(bytes, length, width, height);
        if (pixels) return pixels;
    }
    return nullptr;
}

// Every reader allocates its pixels with malloc: one release serves them all.
void stdloadImageRelease(uint8_t* pixels) { std::free(pixels); }
