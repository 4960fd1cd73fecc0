// GIF reading over giflib, from memory.
#pragma once
#include <cstdint>

#include <gif_lib.h>

// The screen composited from every image, blue, green, red, alpha 255, or NULL.
uint8_t* stdloadGif(const uint8_t* bytes, int64_t length, int* width, int* height);
void stdloadGifRelease(uint8_t* pixels);

int ZlkGifReadFunc(GifFileType* gif, GifByteType* buffer, int n);
