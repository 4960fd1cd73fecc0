/*
 * Builds colour-conversion tables, resamples a bitmap by area averaging, and moves pixels between
 * the blue-green-red layout and a luma-chroma one, either in place or as separate byte planes.
 * initcolortabYuv must fill the yuv_ tables before any conversion runs, because toYuv and toRgb
 * only read them. zlkbitmapScale walks destination pixels in 16.16 source coordinates, and pixelv
 * and pixelh average the covered source area one channel at a time. Plane functions lay out planes
 * either packed by width or with strides the caller gives, and the 2 x 2 variants touch only whole
 * blocks.
 */
#include "host_bitmap_scale.h"

uint8_t yuv_yr[256], yuv_yg[256], yuv_yb[256], yuv_ur[256], yuv_ug[256], yuv_ub[256], yuv_vr[256], yuv_vg[256],
    yuv_vb[256];
int yuv_ru[256], yuv_rv[256], yuv_gu[256], yuv_gv[256], yuv_bu[256], yuv_bv[256];

void initcolortabYuv() {
    struct {
        uint8_t* table;
        double k;
    } bytes[] = {{yuv_yr, 0.299},  {yuv_yg, 0.587},  {yuv_yb, 0.114}, {yuv_ur, -0.169}, {yuv_ug, -0.331},
                 {yuv_ub, 0.5},    {yuv_vr, 0.5},    {yuv_vg, -0.419}, {yuv_vb, -0.081}};
    struct {
        int* table;
        double k;
    } ints[] = {{yuv_ru, -0.0009267}, {yuv_rv, 1.4016868}, {yuv_gu, -0.3436954},
                {yuv_gv, -0.714169},  {yuv_bu, 1.7721604}, {yuv_bv, 0.0009902}};
    for (int i = 0; i < 256; i++) {
        // Each entry truncates i · k toward zero and keeps the low 8 bits, so negative products
        // wrap: i = 100 with -0.169 gives -16, stored as 240. toYuv adds entries and cuts the sum
        // to a byte, so the wrap does not change the result mod 256.
        for (auto& t : bytes) t.table[i] = (uint8_t)(unsigned)(int)(i * t.k);
        // These entries are centred on 128: entry 0 of yuv_bu is trunc(-128 · 1.7721604) = -226.
        for (auto& t : ints) t.table[i] = (int)((i - 128) * t.k);
    }
}

// ---------------------------------------------------------------- scaling

int pixelh(const uint8_t* s, int step, int64_t f, int64_t l) {
    // The run [f, f + l) starts inside sample 0. If it also ends there, the average is sample 0
    // itself, and a zero length gives 0.
    int64_t end = f + l, sum;
    if (end < 65536) {
        sum = (int64_t)s[0] * l;
    } else {
        // The first sample is weighted by the part of it the run covers, samples 1..last-1 by
        // 65536, and the partial last one by end & 65535. For example, f = 32768 and l = 98304
        // weight s[0] by 32768 and s[1] by 65536, averaging to (s[0] + 2 s[1]) / 3.
        sum = (int64_t)s[0] * (65536 - f);
        int64_t last = end >> 16;
        for (int64_t k = 1; k < last; k++) sum += (int64_t)s[k * step] << 16;
        if (end & 65535) sum += (int64_t)s[last * step] * (end & 65535);
    }
    return (int)(l ? sum / l : sum);
}

int pixelv(const uint8_t* s, int step, int stride, int64_t fx, int64_t lx, int64_t fy, int64_t ly) {
    int64_t end = fy + ly, sum;
    if (end < 65536) {
        // Each row's average is truncated to an int before it is weighted.
        sum = (int64_t)pixelh(s, step, fx, lx) * ly;
    } else {
        sum = (int64_t)pixelh(s, step, fx, lx) * (65536 - fy);
        int64_t last = end >> 16;
        for (int64_t k = 1; k < last; k++) sum += (int64_t)pixelh(s + k * stride, step, fx, lx) << 16;
        if (end & 65535) sum += (int64_t)pixelh(s + last * stride, step, fx, lx) * (end & 65535);
    }
    return (int)(ly ? sum / ly : sum);
}

void zlkbitmapScale(Bitmap* dst, const Bitmap* src) {
    if (!dst || !src || dst->width <= 0 || dst->height <= 0 || src->width <= 0 || src->height <= 0) return;
    // This is source pixels per destination pixel in 16.16, rounded down; going from width 3 to
    // width 2 gives 98304, or 1.5. Because stepx · dst->width ≤ src->width · 65536, every run ends
    // at or before the source's right edge. A run ending exactly on that edge reads no further
    // sample, since end & 65535 is 0.
    int64_t stepx = (int64_t)src->width * 65536 / dst->width;
    int64_t stepy = (int64_t)src->height * 65536 / dst->height;
    int64_t y = 0;
    for (int i = 0; i < dst->height; i++, y += stepy) {
        const uint8_t* row = src->pixels + (y >> 16) * src->stride;
        uint8_t* d = dst->pixels + (int64_t)i * dst->stride;
        int64_t x = 0;
        for (int j = 0; j < dst->width; j++, x += stepx, d += 4) {
            const uint8_t* s = row + (x >> 16) * 4;
            for (int c = 0; c < 4; c++)
                d[c] = (uint8_t)pixelv(s + c, 4, src->stride, x & 65535, stepx, y & 65535, stepy);
        }
    }
}

// ---------------------------------------------------------------- colour spaces

static inline void toYuv(const uint8_t* p, uint8_t* y, uint8_t* u, uint8_t* v) {
    int b = p[0], g = p[1], r = p[2];
    *y = (uint8_t)(yuv_yr[r] + yuv_yg[g] + yuv_yb[b]);
    *u = (uint8_t)(yuv_ur[r] + yuv_ug[g] + yuv_ub[b] + 128);
    *v = (uint8_t)(yuv_vr[r] + yuv_vg[g] + yuv_vb[b] + 128);
}

static inline void toRgb(uint8_t* p, int y, int u, int v) {
    // The offset of 256 turns sums that fall below zero into colorclip indices. With y = 0 and u =
    // 0, yuv_bu alone adds -226.
    p[0] = colorclip[y + yuv_bu[u] + yuv_bv[v] + 256];
    p[1] = colorclip[y + yuv_gu[u] + yuv_gv[v] + 256];
    p[2] = colorclip[y + yuv_ru[u] + yuv_rv[v] + 256];
}

template <typename Each>
static void eachPixel(const Bitmap* b, Each each) {
    for (int j = 0; j < b->height; j++) {
        uint8_t* p = b->pixels + (int64_t)j * b->stride;
        for (int i = 0; i < b->width; i++, p += 4) each(p, i, j);
    }
}

void zlkbitmapRgb2yuv(Bitmap* b) {
    if (!b) return;
    eachPixel(b, [](uint8_t* p, int, int) {
        uint8_t y, u, v;
        toYuv(p, &y, &u, &v);
        p[0] = v, p[1] = u, p[2] = y;
    });
}

void zlkbitmapYuv2rgb(Bitmap* b) {
    if (!b) return;
    eachPixel(b, [](uint8_t* p, int, int) { toRgb(p, p[2], p[1], p[0]); });
}

// Index 0, 1, 2 maps to byte 2, 1, 0, so index 0 is the byte where zlkbitmapRgb2yuv puts Y.
static const int fieldoff[3] = {2, 1, 0};

void zlkbitmapExtract(const Bitmap* b, uint8_t* bytes, int index) {
    if (!b || !bytes || index < 0 || index > 2) return;
    int k = fieldoff[index];
    // Plane rows are width bytes apart, not stride bytes.
    eachPixel(b, [&](uint8_t* p, int i, int j) { bytes[(int64_t)j * b->width + i] = p[k]; });
}

void zlkbitmapInsert(Bitmap* b, const uint8_t* bytes, int index) {
    if (!b || !bytes || index < 0 || index > 2) return;
    int k = fieldoff[index];
    eachPixel(b, [&](uint8_t* p, int i, int j) { p[k] = bytes[(int64_t)j * b->width + i]; });
}

void zlkbitmapExtract4(const Bitmap* b, uint8_t* bytes, int index) {
    if (!b || !bytes || index < 0 || index > 2) return;
    int k = fieldoff[index], w = b->width / 2, h = b->height / 2;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            const uint8_t* p = b->pixels + (int64_t)2 * j * b->stride + i * 8 + k;
            // Each output byte is the truncated average of one byte across a 2 x 2 block. An odd
            // last row or column is skipped.
            bytes[(int64_t)j * w + i] = (uint8_t)((p[0] + p[4] + p[b->stride] + p[b->stride + 4]) >> 2);
        }
}

void zlkbitmapInsert4(Bitmap* b, const uint8_t* bytes, int index) {
    if (!b || !bytes || index < 0 || index > 2) return;
    int k = fieldoff[index], w = b->width / 2, h = b->height / 2;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            uint8_t* p = b->pixels + (int64_t)2 * j * b->stride + i * 8 + k;
            // Each plane byte is written to all four pixels of its block.
            p[0] = p[4] = p[b->stride] = p[b->stride + 4] = bytes[(int64_t)j * w + i];
        }
}

void zlkbitmapImportYUY2(Bitmap* b, const uint8_t* packed) {
    if (!b || !packed) return;
    // Four packed bytes hold two pixels, numbered row by row. Bytes 0 and 2 become each pixel's
    // byte 2, byte 1 becomes byte 1 and byte 3 becomes byte 0. With an odd pixel count, the last
    // pixel is left unchanged.
    int64_t pairs = (int64_t)b->width * b->height / 2;
    for (int64_t k = 0; k < pairs; k++) {
        const uint8_t* s = packed + 4 * k;
        for (int h = 0; h < 2; h++) {
            int64_t n = 2 * k + h;
            // n / width and n % width place pixel n, so a pair straddles two rows when the width
            // is odd.
            uint8_t* p = b->pixels + (n / b->width) * b->stride + (n % b->width) * 4;
            p[0] = s[3], p[1] = s[1], p[2] = s[2 * h], p[3] = 255;
        }
    }
}

void zlkbitmapRgb2yuv411(const Bitmap* b, uint8_t* y, uint8_t* u, uint8_t* v) {
    if (!b || !y || !u || !v) return;
    int w = b->width / 2, h = b->height / 2;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            // A block's U and V come from its top-left pixel only (q = 0); the other three pixels
            // write only their Y.
            uint8_t ignore, uu = 0, vv = 0;
            for (int q = 0; q < 4; q++) {
                int64_t col = 2 * i + (q & 1), row = 2 * j + (q >> 1);
                const uint8_t* p = b->pixels + row * b->stride + col * 4;
                // The Y plane is full width, with rows width bytes apart, but only pixels inside
                // whole blocks are written.
                toYuv(p, &y[row * b->width + col], q ? &ignore : &uu, q ? &ignore : &vv);
            }
            u[(int64_t)j * w + i] = uu;
            v[(int64_t)j * w + i] = vv;
        }
}

void zlkbitmapYuv2rgb411(Bitmap* b, const uint8_t* y, const uint8_t* u, const uint8_t* v) {
    if (!b || !y || !u || !v) return;
    int w = b->width / 2, h = b->height / 2;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            for (int q = 0; q < 4; q++) {
                int64_t col = 2 * i + (q & 1), row = 2 * j + (q >> 1);
                // All four pixels of a block share that block's U and V.
                toRgb(b->pixels + row * b->stride + col * 4, y[row * b->width + col], u[(int64_t)j * w + i],
                      v[(int64_t)j * w + i]);
            }
}

void zlkbitmapToYUVffmpeg(const Bitmap* b, uint8_t* y, uint8_t* u, uint8_t* v, int ys, int us, int vs) {
    if (!b || !y || !u || !v) return;
    eachPixel(b, [&](uint8_t* p, int i, int j) {
        uint8_t yy, uu, vv;
        toYuv(p, &yy, &uu, &vv);
        y[(int64_t)j * ys + i] = yy;
        // Chroma comes from pixels in even rows and even columns and is stored at half their
        // coordinates, using the caller's strides.
        if (!(j & 1) && !(i & 1)) {
            u[(int64_t)(j / 2) * us + i / 2] = uu;
            v[(int64_t)(j / 2) * vs + i / 2] = vv;
        }
    });
}

void zlkbitmapFromYUVffmpeg(Bitmap* b, const uint8_t* y, const uint8_t* u, const uint8_t* v, int ys, int us,
                            int vs) {
    if (!b || !y || !u || !v) return;
    eachPixel(b, [&](uint8_t* p, int i, int j) {
        toRgb(p, y[(int64_t)j * ys + i], u[(int64_t)(j / 2) * us + i / 2], v[(int64_t)(j / 2) * vs + i / 2]);
        // Alpha is set to 255, which zlkbitmapYuv2rgb does not do.
        p[3] = 255;
    });
}
