// Median-cut colour quantization over a 5-bit-per-channel histogram, and the
// nearest-colour mapping onto a given palette.
#pragma once
#include <cstdint>

#include <gif_lib.h>

// Reduces the pixels (rows stride bytes apart, pixels step bytes apart, the
// channels at the given offsets) to at most *colours entries of map, writing
// one index per pixel; *colours becomes the number of boxes. 0 when out of memory.
int QuantizeBuffer(int width, int height, int* colours, const uint8_t* pixels, int64_t stride, int step, int red,
                   int green, int blue, uint8_t* indices, GifColorType* map);
// Maps each pixel to the nearest of the colours entries of map (sum of
// absolute differences; the first of equals).
void ProjectBuffer(int width, int height, int colours, const uint8_t* pixels, int64_t stride, int step, int red,
                   int green, int blue, uint8_t* indices, const GifColorType* map);
int ProjectColor(int red, int green, int blue, int colours, const GifColorType* map);
int deltaColor(int a, int b);
