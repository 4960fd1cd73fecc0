// Whole-bitmap resampling by area averaging, conversion between the
// red-green-blue layout and a luma-chroma one held in the same pixels, and
// copying one channel to or from a byte plane.
#pragma once
#include <cstdint>

#include "host_bitmap.h"

// Built by initcolortab: byte tables, the low 8 bits of trunc(i k) ...
extern uint8_t yuv_yr[256], yuv_yg[256], yuv_yb[256], yuv_ur[256], yuv_ug[256], yuv_ub[256], yuv_vr[256],
    yuv_vg[256], yuv_vb[256];
// ... and int tables trunc((i - 128) k).
extern int yuv_ru[256], yuv_rv[256], yuv_gu[256], yuv_gv[256], yuv_bu[256], yuv_bv[256];
void initcolortabYuv();

// Box average of the run that starts at fraction f (16.16, below 1) inside
// sample[0] and is l long (16.16); samples are step bytes apart.
int pixelh(const uint8_t* sample, int step, int64_t f, int64_t l);
// The same over a rectangle: rows stride bytes apart, each row's truncated
// average weighted by its vertical coverage.
int pixelv(const uint8_t* sample, int step, int stride, int64_t fx, int64_t lx, int64_t fy, int64_t ly);

// Nothing when either bitmap has a zero side.
void zlkbitmapScale(Bitmap* dst, const Bitmap* src);
// YUV layout: byte 0 V + 128, byte 1 U + 128, byte 2 Y; alpha untouched.
void zlkbitmapRgb2yuv(Bitmap* bitmap);
void zlkbitmapYuv2rgb(Bitmap* bitmap);
// index 0, 1, 2: red (Y), green (U), blue (V); any other does nothing.
void zlkbitmapExtract(const Bitmap* bitmap, uint8_t* bytes, int index);
void zlkbitmapInsert(Bitmap* bitmap, const uint8_t* bytes, int index);
// One byte per whole 2 x 2 block, (width / 2) x (height / 2) bytes.
void zlkbitmapExtract4(const Bitmap* bitmap, uint8_t* bytes, int index);
void zlkbitmapInsert4(Bitmap* bitmap, const uint8_t* bytes, int index);

void zlkbitmapImportYUY2(Bitmap* bitmap, const uint8_t* packed);
void zlkbitmapRgb2yuv411(const Bitmap* bitmap, uint8_t* y, uint8_t* u, uint8_t* v);
void zlkbitmapYuv2rgb411(Bitmap* bitmap, const uint8_t* y, const uint8_t* u, const uint8_t* v);
void zlkbitmapToYUVffmpeg(const Bitmap* bitmap, uint8_t* y, uint8_t* u, uint8_t* v, int ystride, int ustride,
                          int vstride);
void zlkbitmapFromYUVffmpeg(Bitmap* bitmap, const uint8_t* y, const uint8_t* u, const uint8_t* v, int ystride,
                            int ustride, int vstride);
