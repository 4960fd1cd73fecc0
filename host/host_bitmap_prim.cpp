#include "host_bitmap_prim.h"

#include <cmath>
#include <cstring>

int zlkFloatToInt(float f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return (int)f;
}

int64_t zlkFloatToInt64(float f) {
    if (std::isnan(f)) return 0;
    if (f >= 9223372036854775808.0f) return INT64_MAX;
    if (f <= -9223372036854775808.0f) return INT64_MIN;
    return (int64_t)f;
}

static inline uint8_t* pixelAt(Bitmap* b, int64_t x, int64_t y) { return b->pixels + y * b->stride + x * 4; }

static inline void paint(uint8_t* p, uint32_t c) {
    if (c <= 0xFFFFFF) {
        p[0] = (uint8_t)c;
        p[1] = (uint8_t)(c >> 8);
        p[2] = (uint8_t)(c >> 16);
    } else {
        p[3] = (uint8_t)c;
    }
}

// The span rule in 64 bits, so that x + w - 1 and the like never overflow:
// orders and clips [x1, x2] on row y, or gives NULL when nothing is inside.
static uint8_t* spanStart(Bitmap* b, int64_t& x1, int64_t& x2, int64_t y) {
    if (!b || y < 0 || y >= b->height) return nullptr;
    if (x1 > x2) std::swap(x1, x2);
    if (x2 < 0 || x1 >= b->width) return nullptr;
    x1 = x1 < 0 ? 0 : x1;
    x2 = x2 >= b->width ? b->width - 1 : x2;
    return pixelAt(b, x1, y);
}

static void hspan(Bitmap* b, int64_t x1, int64_t x2, int64_t y, int colour) {
    uint8_t* p = spanStart(b, x1, x2, y);
    if (!p) return;
    uint32_t c = (uint32_t)colour;
    if (c <= 0xFFFFFF) {
        for (int64_t x = x1; x <= x2; x++, p += 4) {
            p[0] = (uint8_t)c;
            p[1] = (uint8_t)(c >> 8);
            p[2] = (uint8_t)(c >> 16);
        }
    } else {
        for (int64_t x = x1; x <= x2; x++, p += 4) p[3] = (uint8_t)c;
    }
}

static void vspan(Bitmap* b, int64_t x, int64_t y1, int64_t y2, int colour) {
    if (!b || x < 0 || x >= b->width) return;
    if (y1 > y2) std::swap(y1, y2);
    if (y2 < 0 || y1 >= b->height) return;
    y1 = y1 < 0 ? 0 : y1;
    y2 = y2 >= b->height ? b->height - 1 : y2;
    for (int64_t y = y1; y <= y2; y++) paint(pixelAt(b, x, y), (uint32_t)colour);
}

void zlkbitmapDrawplot(Bitmap* b, int x, int y, int colour) {
    if (!b || x < 0 || y < 0 || x >= b->width || y >= b->height) return;
    paint(pixelAt(b, x, y), (uint32_t)colour);
}

void zlkbitmapDrawhorizontalline(Bitmap* b, int x1, int x2, int y, int colour) { hspan(b, x1, x2, y, colour); }
void zlkbitmapDrawverticalline(Bitmap* b, int x, int y1, int y2, int colour) { vspan(b, x, y1, y2, colour); }

// Moves endpoint (pa, pb) along the line toward (qa, qb) onto a = edge; a is
// the clipped axis. Exact, truncated toward zero: every value stays within
// the ends' range of 32-bit ints, so the product is below 2^31 * 2^32 and
// fits in 64 bits, where a float's 24 bits put far lines pixels off.
static void moveOnto(int64_t& pa, int64_t& pb, int64_t qa, int64_t qb, int64_t edge) {
    pb = pb + (edge - pa) * (qb - pb) / (qa - pa);
    pa = edge;
}

// Brings both ends onto 0 <= a < limit along the line, low edge first; false
// when the whole line lies beyond one edge.
static bool clipAxis(int64_t& a1, int64_t& b1, int64_t& a2, int64_t& b2, int64_t limit) {
    if (a1 < 0) {
        if (a2 < 0) return false;
        moveOnto(a1, b1, a2, b2, 0);
    } else if (a2 < 0) {
        moveOnto(a2, b2, a1, b1, 0);
    }
    if (a1 >= limit) {
        if (a2 >= limit) return false;
        moveOnto(a1, b1, a2, b2, limit - 1);
    } else if (a2 >= limit) {
        moveOnto(a2, b2, a1, b1, limit - 1);
    }
    return true;
}

void zlkbitmapDrawline(Bitmap* b, int ix1, int iy1, int ix2, int iy2, int colour) {
    if (!b || b->width <= 0 || b->height <= 0) return;
    int64_t x1 = ix1, y1 = iy1, x2 = ix2, y2 = iy2;
    int64_t w = b->width, h = b->height;
    // Left, right, top, bottom in turn.
    // A move keeps the other axis between the ends: both ends are inside.
    if (!clipAxis(x1, y1, x2, y2, w) || !clipAxis(y1, x1, y2, x2, h)) return;
    int64_t dx = x2 - x1, dy = y2 - y1;
    int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    uint32_t c = (uint32_t)colour;
    if (adx >= ady) {
        int64_t x = x2 > x1 ? x1 : x2, y = x2 > x1 ? y1 : y2;
        int64_t xe = x2 > x1 ? x2 : x1, ye = x2 > x1 ? y2 : y1;
        int64_t sy = ye > y ? 1 : -1;
        int64_t err = adx >> 1;
        for (; x <= xe; x++) {
            paint(pixelAt(b, x, y), c);
            err += ady;
            if (err > adx) {
                y += sy;
                err -= adx;
            }
        }
    } else {
        int64_t x = y2 <= y1 ? x2 : x1, y = y2 <= y1 ? y2 : y1;
        int64_t xe = y2 <= y1 ? x1 : x2, ye = y2 <= y1 ? y1 : y2;
        int64_t sx = xe > x ? 1 : -1;
        int64_t err = ady >> 1;
        for (; y <= ye; y++) {
            paint(pixelAt(b, x, y), c);
            err += adx;
            if (err > ady) {
                x += sx;
                err -= ady;
            }
        }
    }
}

// The rows of [y, y + h) inside the bitmap.
static bool rowsInside(const Bitmap* b, int64_t y, int64_t h, int64_t& first, int64_t& last) {
    first = y < 0 ? 0 : y;
    last = y + h - 1;
    if (last >= b->height) last = b->height - 1;
    return first <= last;
}

void zlkbitmapDrawbox(Bitmap* b, int x, int y, int w, int h, int colour) {
    if (!b || w <= 0 || h <= 0) return;
    int64_t x2 = (int64_t)x + w - 1, y2 = (int64_t)y + h - 1;
    hspan(b, x, x2, y, colour);
    hspan(b, x, x2, y2, colour);
    vspan(b, x, y, y2, colour);
    vspan(b, x2, y, y2, colour);
}

void zlkbitmapDrawboxf(Bitmap* b, int x, int y, int w, int h, int colour) {
    if (!b || w <= 0 || h <= 0) return;
    int64_t first, last;
    if (!rowsInside(b, y, h, first, last)) return;
    for (int64_t j = first; j <= last; j++) hspan(b, x, (int64_t)x + w - 1, j, colour);
}

// Pattern pixels: blue, green and red from the low 24 bits, alpha kept.
static void trameRow(Bitmap* b, int64_t x1, int64_t x2, int64_t y, uint32_t odd, uint32_t even) {
    uint8_t* p = spanStart(b, x1, x2, y);
    if (!p) return;
    for (int64_t x = x1; x <= x2; x++, p += 4) {
        uint32_t c = (x & 1) ? odd : even;
        p[0] = (uint8_t)c;
        p[1] = (uint8_t)(c >> 8);
        p[2] = (uint8_t)(c >> 16);
    }
}

void zlkbitmapDrawhorizontaltrame(Bitmap* b, int x1, int x2, int y, int colour1, int colour2) {
    trameRow(b, x1, x2, y, (uint32_t)colour1, (uint32_t)colour2);
}

void zlkbitmapDrawboxtrame(Bitmap* b, int x, int y, int w, int h, int colour1, int colour2, int mode) {
    if (!b || w <= 0 || h <= 0) return;
    int64_t first, last;
    if (!rowsInside(b, y, h, first, last)) return;
    int64_t x2 = (int64_t)x + w - 1;
    for (int64_t j = first; j <= last; j++) {
        bool odd = j & 1;
        if (odd && mode >= 1 && mode <= 3)
            trameRow(b, x, x2, j, (uint32_t)colour1, (uint32_t)colour2);
        else if (!odd && mode == 2)
            trameRow(b, x, x2, j, (uint32_t)colour2, (uint32_t)colour1);
        else
            hspan(b, x, x2, j, mode <= 1 ? colour2 : colour1);
    }
}

// Half the width of ellipse row i, as the outline and the fill share it.
static float ellipseHalf(float rx, float ry, int64_t i) {
    double d = (double)(ry - (float)i) - 0.5;
    double k = std::sqrt(1.0 - d * d / (double)(ry * ry));
    return (float)(k * (double)rx);
}

void zlkbitmapDrawcirclef(Bitmap* b, int x, int y, int w, int h, int colour) {
    if (!b || w <= 0 || h <= 0) return;
    float rx = ((float)w - 0.1f) * 0.5f, ry = ((float)h - 0.1f) * 0.5f;
    int64_t first, last;
    if (!rowsInside(b, y, h, first, last)) return;
    for (int64_t row = first; row <= last; row++) {
        float half = ellipseHalf(rx, ry, row - y);
        hspan(b, (int64_t)x + zlkFloatToInt(rx - half), (int64_t)x + zlkFloatToInt(rx + half), row, colour);
    }
}

static int64_t stepToward(int64_t c, int64_t a) { return c > a ? c - 1 : c < a ? c + 1 : c; }

void zlkbitmapDrawcircle(Bitmap* b, int x, int y, int w, int h, int colour) {
    if (!b || w <= 0 || h <= 0) return;
    float rx = ((float)w - 0.1f) * 0.5f, ry = ((float)h - 0.1f) * 0.5f;
    int64_t first, last;
    if (!rowsInside(b, y, h, first, last)) return;
    // The first visible row joins the edge of the row above it, hidden or not.
    float prev = first == y ? -1.0f : ellipseHalf(rx, ry, first - 1 - y);
    for (int64_t row = first; row <= last; row++) {
        int64_t i = row - y;
        float half = i == (int64_t)h - 1 ? 0.0f : ellipseHalf(rx, ry, i);
        int64_t c = x + (int64_t)zlkFloatToInt(rx + prev), a = x + (int64_t)zlkFloatToInt(rx + half);
        hspan(b, stepToward(c, a), a, row, colour);
        c = x + (int64_t)zlkFloatToInt(rx - prev);
        a = x + (int64_t)zlkFloatToInt(rx - half);
        hspan(b, stepToward(c, a), a, row, colour);
        prev = half;
    }
}

void zlkbitmapDrawflatpoly(Bitmap* b, const PolyVertex* v, int count, int colour) {
    if (!b || count < 1) return;
    zlkPolyWalk<1>(b, v, count, [&](int j, const float* fw, const float* bw) {
        hspan(b, zlkFloatToInt(fw[0]), zlkFloatToInt(bw[0]), j, colour);
    });
}
