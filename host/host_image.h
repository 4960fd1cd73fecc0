// The reading chain over the image readers, and the size every reader accepts.
#pragma once
#include <cstdint>

// Each side 1..65535 and at most 2^27 pixels (512 MiB of pixels): checked from
// a header before anything is allocated.
constexpr int64_t IMAGE_MAX_SIDE = 65535;
constexpr int64_t IMAGE_MAX_PIXELS = (int64_t)1 << 27;
bool imageSizeAllowed(int64_t width, int64_t height);

// A reader's pixel block of the given bytes (malloc'd: stdloadImageRelease
// frees it), or NULL: the block imagePixelsRelease kept last when it fits,
// else a fresh one. A large fresh block asks for huge pages: the kernel then
// supplies it in 2 MiB steps, not 4 KiB ones.
uint8_t* imagePixelsAlloc(int64_t bytes);
// Lets go of a malloc'd block of pixels of the given bytes, keeping a large one
// for the next imagePixelsAlloc.
void imagePixelsRelease(uint8_t* pixels, int64_t bytes);

// BMP, then PNG, then GIF, then JPEG: the pixels (blue, green, red, alpha, top
// row first) of the first reader that accepts the bytes, or NULL; release them
// with stdloadImageRelease.
uint8_t* stdloadImage(const uint8_t* bytes, int64_t length, int* width, int* height);
void stdloadImageRelease(uint8_t* pixels);

// Encoded output growing as the encoders hand it over.
struct ImageOutput {
    uint8_t* data;
    int64_t capacity;
    int64_t length;
};
// Starts with capacity bytes; false when they cannot be had.
bool imageOutputStart(ImageOutput* out, int64_t capacity);
// Appends count bytes, moving to a block twice as large (or, when doubling is
// false, of max(2 x capacity, length + count)) as often as needed; false when
// out of memory or when the output would pass the longest string.
bool imageOutputAppend(ImageOutput* out, const void* bytes, int64_t count, bool doubling);
// The encoded bytes with their length when ok, else NULL with the output freed.
uint8_t* imageOutputFinish(ImageOutput* out, bool ok, int64_t* length);
