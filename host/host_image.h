// The reading chain over the image readers, and the size every reader accepts.
#pragma once
#include <cstdint>

// Each side 1..65535 and at most 2^27 pixels (512 MiB of pixels): checked from
// a header before anything is allocated.
constexpr int64_t IMAGE_MAX_SIDE = 65535;
constexpr int64_t IMAGE_MAX_PIXELS = (int64_t)1 << 27;
bool imageSizeAllowed(int64_t width, int64_t height);

// BMP, then PNG, then GIF, then JPEG: the pixels (blue, green, red, alpha, top
// row first) of the first reader that accepts the bytes, or NULL; release them
// with stdloadImageRelease.
uint8_t* stdloadImage(const uint8_t* bytes, int64_t length, int* width, int* height);
void stdloadImageRelease(uint8_t* pixels);
