// PNG reading and writing over libpng, from and into memory.
#pragma once
#include <cstdint>

#include <png.h>

// Pixels blue, green, red, alpha, top row first, or NULL when refused: only
// 8-bit RGB, RGBA and palette images are read.
uint8_t* stdloadPng(const uint8_t* bytes, int64_t length, int* width, int* height);
void stdloadPngRelease(uint8_t* pixels);
// PNG bytes of width x height pixels (rows width * 4 bytes apart), RGBA when
// alpha is non-zero, else RGB; swap: the pixels are stored red first.
uint8_t* stdmakePng(const uint8_t* pixels, int64_t* length, int width, int height, int alpha, int swap);
void stdmakePngRelease(uint8_t* bytes);

void mpng_read_data(png_structp png, png_bytep out, png_size_t count);
void mpng_write_data(png_structp png, png_bytep data, png_size_t count);
void mpng_flush_data(png_structp png);
