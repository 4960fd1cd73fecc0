#include "host_image.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "alloc.h"
#include "memory.h"
#include "host_bitmap_bmp.h"
#include "host_mgif.h"
#include "host_mjpeg.h"
#include "host_mpng.h"

bool imageSizeAllowed(int64_t width, int64_t height) {
    return width >= 1 && height >= 1 && width <= IMAGE_MAX_SIDE && height <= IMAGE_MAX_SIDE &&
           width * height <= IMAGE_MAX_PIXELS;
}

namespace {
// The pixel block of the last bitmap let go, kept for the next picture: a fresh
// block comes from the kernel page by page, cleared, and on a virtual machine
// that can cost a third of a JPEG decode. Blocks of 1 MiB up to 64 MiB are
// kept, one at a time: smaller ones cost little to clear, and 64 MiB is what
// malloc itself may keep of its heap above what is in use.
constexpr int64_t SPARE_MIN = (int64_t)1 << 20, SPARE_MAX = (int64_t)64 << 20;
std::mutex spareLock;
uint8_t* spare = nullptr;
int64_t spareBytes = 0;

uint8_t* spareTake(int64_t bytes) {
    std::lock_guard<std::mutex> hold(spareLock);
    // A block much larger than the picture stays for a later one.
    if (!spare || spareBytes / 2 > bytes) return nullptr;
    uint8_t* p = spare;
    spare = nullptr;
    if (spareBytes < bytes) {
        std::free(p);
        return nullptr;
    }
    // Shrinking keeps the block where it is, with its pages.
    uint8_t* q = static_cast<uint8_t*>(std::realloc(p, (size_t)bytes));
    if (!q) std::free(p);
    return q;
}
}   // namespace

uint8_t* imagePixelsAlloc(int64_t bytes) {
    if (bytes < 1 || (uint64_t)bytes > SIZE_MAX) return nullptr;
    uint8_t* p = spareTake(bytes);
    if (p) return p;
    p = static_cast<uint8_t*>(std::malloc((size_t)bytes));
    pagesAdviseHuge(p, (size_t)bytes);
    return p;
}

void imagePixelsRelease(uint8_t* pixels, int64_t bytes) {
    if (pixels && bytes >= SPARE_MIN && bytes <= SPARE_MAX) {
        std::lock_guard<std::mutex> hold(spareLock);
        std::swap(pixels, spare);
        spareBytes = bytes;
    }
    std::free(pixels);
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

bool imageOutputStart(ImageOutput* out, int64_t capacity) {
    out->data = static_cast<uint8_t*>(std::malloc((size_t)capacity));
    out->capacity = out->data ? capacity : 0;
    out->length = 0;
    return out->data != nullptr;
}

bool imageOutputAppend(ImageOutput* out, const void* bytes, int64_t count, bool doubling) {
    if (count <= 0) return true;
    // The result becomes a string: output past the longest one is refused as
    // it comes, so that an encoder stops there, not after the whole picture.
    if (count > BINARY_MAX_LENGTH - out->length) return false;
    if (count > out->capacity - out->length) {
        int64_t need = out->length + count, capacity = out->capacity > 0 ? out->capacity : 1;
        if (doubling) {
            while (capacity < need) capacity *= 2;
        } else {
            capacity = 2 * capacity > need ? 2 * capacity : need;
        }
        uint8_t* data = static_cast<uint8_t*>(std::realloc(out->data, (size_t)capacity));
        if (!data) return false;
        out->data = data;
        out->capacity = capacity;
    }
    std::memcpy(out->data + out->length, bytes, (size_t)count);
    out->length += count;
    return true;
}

uint8_t* imageOutputFinish(ImageOutput* out, bool ok, int64_t* length) {
    if (!ok) {
        std::free(out->data);
        return nullptr;
    }
    *length = out->length;
    return out->data;
}
