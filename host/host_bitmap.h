// 32-bit bitmaps: the record every media operation draws into, the blend and
// clamp tables, rectangle clipping, blits between bitmaps, nearest-neighbour
// stretching and showing a bitmap in an X window; and the bitmap package.
#pragma once
#include <cstdint>

#include "memory.h"

struct _XImage;
struct WindowRec;

// Pixels are little-endian 0xAARRGGBB words (bytes blue, green, red, alpha),
// rows top first, stride 4 * width. The pixels are a malloc block of their own,
// which the X image made over them only borrows.
struct Bitmap {
    Memory* owner;
    uint8_t* pixels;
    int stride;
    int width;
    int height;
    _XImage* image;   // made on the first copy to a window
};

// The tables, built once by initcolortab: coloradd[a + 256 b] = min(a + b, 255),
// colormul[a + 256 b] = floor(a b / 255), colorclip[v + 256] clamps v in
// -256..511 to 0..255.
extern uint8_t coloradd[65536];
extern uint8_t colormul[65536];
extern uint8_t colorclip[768];
void initcolortab();

// Byte d moved toward s by a / 255: sat(mul(d, 255 - a) + mul(s, a)). Both
// terms are at most their byte times (255 - a) / 255 and a / 255, so the sum
// never passes 255.
inline uint8_t colorMix(int d, int s, int a) {
    return coloradd[colormul[d + 256 * (255 - a)] + 256 * colormul[s + 256 * a]];
}

// NULL for negative sizes, for more than 2^31 - 1 bytes of pixels and when the
// allocation fails. The pixels start zeroed.
Bitmap* zlkbitmapCreate(Memory* memory, int width, int height);
// A bitmap that owns pixels a reader allocated with malloc (width * 4 bytes a
// row); NULL for a bad size or a failed allocation, the pixels then still the caller's.
Bitmap* zlkbitmapAdopt(Memory* memory, uint8_t* pixels, int width, int height);
// The picture the reading chain makes of bytes in memory, or NULL.
Bitmap* zlkbitmapFromImage(Memory* memory, const uint8_t* bytes, int64_t length);
void zlkbitmapDelete(Bitmap* bitmap);
void bmpForget(Memory* memory, void* bitmap, int n);
// The record of a Bitmap value; NULL for nil, another value or a released bitmap.
Bitmap* _bitmapGet(Value value);

void zlkbitmapImport32(Bitmap* bitmap, const uint8_t* bytes);
void zlkbitmapImport24(Bitmap* bitmap, const uint8_t* bytes);
void zlkbitmapImport32upsidedown(Bitmap* bitmap, const uint8_t* bytes);
void zlkbitmapImport24upsidedown(Bitmap* bitmap, const uint8_t* bytes);
// values: count language integers 0xRRGGBB, row-major; only when count is width * height.
void zlkbitmapImportzlk32(Bitmap* bitmap, const Value* values, int64_t count);
// Writes width * height language integers 0xRRGGBB into values.
void zlkbitmapExportzlk32(Bitmap* bitmap, Value* values);
void zlkbitmapErase(Bitmap* bitmap, int colour);
void zlkbitmapErasealpha(Bitmap* bitmap, int value);

// Clippers: adjust their arguments in place; 0 when something is left to do, else -1.
int zlkbitmapClip(Bitmap* dst, int* xd, int* yd, Bitmap* src, int* xs, int* ys, int* w, int* h);
int zlkbitmapClipstretch(Bitmap* dst, int* xd, int* yd, int* wd, int* hd, Bitmap* src, int* xs, int* ys, int* ws,
                         int* hs);
int zlkbitmapClipdoublesrc(Bitmap* dst, int* xd, int* yd, Bitmap* src, int* xs, int* ys, Bitmap* mask, int* xm,
                           int* ym, int* w, int* h);

void zlkbitmapBlit(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h);
void zlkbitmapBlitTransp(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h, int key);
void zlkbitmapBliteor(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h);
void zlkbitmapBlitadd(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h);
void zlkbitmapBlitmul(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h);
void zlkbitmapBlitalpha(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h);
void zlkbitmapBlitalphaEx(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h, Bitmap* mask,
                          int xm, int ym);
void zlkbitmapBlitalphaconst(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h, int k);
void zlkbitmapBlitalphaconstTransp(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h, int k,
                                   int key);
void zlkbitmapBlitalphatogray(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h);
void zlkbitmapBlitgraytoalpha(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h);
void zlkbitmapStretch(Bitmap* dst, int xd, int yd, int wd, int hd, Bitmap* src, int xs, int ys, int ws, int hs);
void zlkbitmapStretchTransp(Bitmap* dst, int xd, int yd, int wd, int hd, Bitmap* src, int xs, int ys, int ws,
                            int hs, int key);

// Makes the X image over the pixels when it is missing; gives 0 when it exists.
int zlkbitmapRequireDib(Bitmap* bitmap);
void zlkbitmapBlitScreen(Bitmap* bitmap, WindowRec* window, int xd, int yd, int xs, int ys, int w, int h);
void zlkbitmapCapture();

// The bitmap package: the types Bitmap, Window and Font and the bitmap natives.
int bitmapInit(Memory* memory);
