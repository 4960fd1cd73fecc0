// GIF reading over giflib, from memory.
#pragma once
#include <cstdint>

#include <gif_lib.h>

// The screen composited from every image, blue, green, red, alpha 255, or NULL.
uint8_t* stdloadGif(const uint8_t* bytes, int64_t length, int* width, int* height);
void stdloadGifRelease(uint8_t* pixels);

// One image of an animation, on the screen at (x, y); -1 stands for none.
struct GifFrame {
    int x, y, width, height;
    uint8_t* pixels;   // width * height, blue, green, red, alpha
    int transparent;   // the marker colour 0xRRGGBB written (alpha 0) into transparent pixels
    int delay;         // hundredths of a second
    int disposal;
    GifFrame* next;
};

struct GifPicture {
    int width, height;
    int background;   // 0xRRGGBB
    GifFrame* first;
};

// Every frame of the file, or NULL when refused.
GifPicture* stdloadGifAnimated(const uint8_t* bytes, int64_t length);
void stdloadGifAnimatedRelease(GifPicture* picture);

// A single-image GIF87a of the pixels (rows width * 4 bytes apart) with 2^bits
// colours: those of palette (2^bits x red, green, blue) when given, else the
// quantizer's. NULL on failure.
uint8_t* stdmakeGif(const uint8_t* pixels, int width, int height, int bits, int interlace, const uint8_t* palette,
                    int64_t* length);
void stdmakeGifRelease(uint8_t* bytes);

int ZlkGifReadFunc(GifFileType* gif, GifByteType* buffer, int n);
int ZlkGifWriteFunc(GifFileType* gif, const GifByteType* bytes, int n);
