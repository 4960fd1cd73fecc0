#include "host_bitmap_scale.h"

#include <cstdlib>
#include <cstring>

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
        for (auto& t : bytes) t.table[i] = (uint8_t)(unsigned)(int)(i * t.k);
        for (auto& t : ints) t.table[i] = (int)((i - 128) * t.k);
    }
}

// ---------------------------------------------------------------- scaling

int pixelh(const uint8_t* s, int step, int64_t f, int64_t l) {
    int64_t end = f + l, sum;
    if (end < 65536) {
        sum = (int64_t)s[0] * l;
    } else {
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
        sum = (int64_t)pixelh(s, step, fx, lx) * ly;
    } else {
        sum = (int64_t)pixelh(s, step, fx, lx) * (65536 - fy);
        int64_t last = end >> 16;
        for (int64_t k = 1; k < last; k++) sum += (int64_t)pixelh(s + k * stride, step, fx, lx) << 16;
        if (end & 65535) sum += (int64_t)pixelh(s + last * stride, step, fx, lx) * (end & 65535);
    }
    return (int)(ly ? sum / ly : sum);
}

// The run of column or row k: first sample, fraction and length (16.16).
struct Run {
    int64_t first, f;
};

// floor(sum / l) for 0 <= sum < 2^53 through a reciprocal, corrected to exact.
static inline int64_t divide(int64_t sum, int64_t l, double inverse) {
    int64_t q = (int64_t)((double)sum * inverse);
    if (q * l > sum) q--;
    else if ((q + 1) * l <= sum) q++;
    return q;
}

// Box average of 4-byte samples over a run, the four bytes at once.
static inline void average4(const uint8_t* s, int64_t f, int64_t l, double inverse, uint8_t* out) {
    int64_t end = f + l;
    int64_t sum[4];
    if (end < 65536) {
        for (int c = 0; c < 4; c++) out[c] = s[c];   // sample * l / l
        return;
    }
    int64_t head = 65536 - f, last = end >> 16, tail = end & 65535;
    for (int c = 0; c < 4; c++) sum[c] = (int64_t)s[c] * head;
    for (int64_t k = 1; k < last; k++)
        for (int c = 0; c < 4; c++) sum[c] += (int64_t)s[k * 4 + c] << 16;
    if (tail)
        for (int c = 0; c < 4; c++) sum[c] += (int64_t)s[last * 4 + c] * tail;
    for (int c = 0; c < 4; c++) out[c] = (uint8_t)divide(sum[c], l, inverse);
}

void zlkbitmapScale(Bitmap* dst, const Bitmap* src) {
    if (!dst || !src || dst->width <= 0 || dst->height <= 0 || src->width <= 0 || src->height <= 0) return;
    int64_t stepx = (int64_t)src->width * 65536 / dst->width;
    int64_t stepy = (int64_t)src->height * 65536 / dst->height;
    if (stepx == 0 || stepy == 0) {
        // A side 65536 times the source's: the box average of a run of length 0 is 0.
        for (int i = 0; i < dst->height; i++) std::memset(dst->pixels + (int64_t)i * dst->stride, 0, (size_t)dst->width * 4);
        return;
    }
    // Each source row's horizontal averages are the same for every destination
    // row that touches it: work them out once, one row of them at a time.
    int64_t dw = dst->width;
    uint8_t* rowsBuf = static_cast<uint8_t*>(std::malloc((size_t)(dw * 4 * 2)));
    Run* cols = static_cast<Run*>(std::malloc((size_t)dw * sizeof(Run)));
    int64_t* acc = static_cast<int64_t*>(std::malloc((size_t)(dw * 4) * sizeof(int64_t)));
    if (!rowsBuf || !cols || !acc) {
        std::free(rowsBuf), std::free(cols), std::free(acc);
        return;
    }
    for (int64_t j = 0, x = 0; j < dw; j++, x += stepx) cols[j] = {x >> 16, x & 65535};
    double inverseX = 1.0 / (double)stepx, inverseY = 1.0 / (double)stepy;
    uint8_t* h = rowsBuf;
    int64_t y = 0;
    for (int i = 0; i < dst->height; i++, y += stepy) {
        int64_t first = y >> 16, fy = y & 65535, end = fy + stepy;
        int64_t last = end >> 16, tail = end & 65535;
        // Row k of the run gets weight head, 65536 or tail (one row alone: stepy).
        int64_t rowsUsed = end < 65536 ? 1 : (tail ? last + 1 : last);
        for (int64_t k = 0; k < rowsUsed; k++) {
            const uint8_t* srow = src->pixels + (first + k) * src->stride;
            for (int64_t j = 0; j < dw; j++) average4(srow + cols[j].first * 4, cols[j].f, stepx, inverseX, h + j * 4);
            int64_t weight = end < 65536 ? stepy : k == 0 ? 65536 - fy : k < last ? 65536 : tail;
            if (k == 0)
                for (int64_t q = 0; q < dw * 4; q++) acc[q] = (int64_t)h[q] * weight;
            else
                for (int64_t q = 0; q < dw * 4; q++) acc[q] += (int64_t)h[q] * weight;
        }
        uint8_t* d = dst->pixels + (int64_t)i * dst->stride;
        for (int64_t q = 0; q < dw * 4; q++) d[q] = (uint8_t)divide(acc[q], stepy, inverseY);
    }
    std::free(rowsBuf), std::free(cols), std::free(acc);
}

// ---------------------------------------------------------------- colour spaces

static inline void toYuv(const uint8_t* p, uint8_t* y, uint8_t* u, uint8_t* v) {
    int b = p[0], g = p[1], r = p[2];
    *y = (uint8_t)(yuv_yr[r] + yuv_yg[g] + yuv_yb[b]);
    *u = (uint8_t)(yuv_ur[r] + yuv_ug[g] + yuv_ub[b] + 128);
    *v = (uint8_t)(yuv_vr[r] + yuv_vg[g] + yuv_vb[b] + 128);
}

static inline void toRgb(uint8_t* p, int y, int u, int v) {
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

static const int fieldoff[3] = {2, 1, 0};

void zlkbitmapExtract(const Bitmap* b, uint8_t* bytes, int index) {
    if (!b || !bytes || index < 0 || index > 2) return;
    int k = fieldoff[index];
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
            bytes[(int64_t)j * w + i] = (uint8_t)((p[0] + p[4] + p[b->stride] + p[b->stride + 4]) >> 2);
        }
}

void zlkbitmapInsert4(Bitmap* b, const uint8_t* bytes, int index) {
    if (!b || !bytes || index < 0 || index > 2) return;
    int k = fieldoff[index], w = b->width / 2, h = b->height / 2;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            uint8_t* p = b->pixels + (int64_t)2 * j * b->stride + i * 8 + k;
            p[0] = p[4] = p[b->stride] = p[b->stride + 4] = bytes[(int64_t)j * w + i];
        }
}

void zlkbitmapImportYUY2(Bitmap* b, const uint8_t* packed) {
    if (!b || !packed) return;
    int64_t pairs = (int64_t)b->width * b->height / 2;
    for (int64_t k = 0; k < pairs; k++) {
        const uint8_t* s = packed + 4 * k;
        for (int h = 0; h < 2; h++) {
            int64_t n = 2 * k + h;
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
            uint8_t ignore, uu = 0, vv = 0;
            for (int q = 0; q < 4; q++) {
                int64_t col = 2 * i + (q & 1), row = 2 * j + (q >> 1);
                const uint8_t* p = b->pixels + row * b->stride + col * 4;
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
        p[3] = 255;
    });
}
