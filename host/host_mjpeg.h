// JPEG reading and writing over libjpeg, from and into memory.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// Pixels blue, green, red, alpha 255, top row first, or NULL when refused:
// only one- and three-component images are read, and only whole: data that
// ends before the last line of the picture is decoded is refused.
uint8_t* stdloadJpg(const uint8_t* bytes, int64_t length, int* width, int* height);
void stdloadJpgRelease(uint8_t* pixels);
// Baseline JPEG bytes of the pixels at quality 0..100; red, green and blue at
// the given offsets of each pixel of bytesPerPixel bytes.
uint8_t* stdmakeJpg(const uint8_t* pixels, int width, int height, int quality, int64_t* length, int red,
                    int green, int blue, int bytesPerPixel);
void stdmakeJpgRelease(uint8_t* bytes);

// Appends count bytes to the writer's growable buffer; non-zero when out of memory.
int ZlkJpgWriteFunc(void* user, const uint8_t* bytes, size_t count);
void jpg_error_exit(j_common_ptr cinfo);
