/*
 * Fills a polygon with texels from a second bitmap. zlkPolyWalk hands each row the left and right
 * x, w, u and v, and the span lambda builds a 16.16 texture position from them. Every 16 pixels it
 * computes the exact position by dividing by w, and between those points it steps linearly. Texel
 * then wraps or clamps each position into the texture and may skip a key colour. The four exported
 * functions only pick the two template flags.
 */
#include "host_bitmap_prim2.h"

namespace {

// A 16.16 texture position; far-out values (infinite or huge coordinates) are
// held within 2^50 so that steps and differences stay inside 64 bits.
inline int64_t position(float f) {
    // zlkFloatToInt64 already saturates and maps NaN to 0. The clamp then limits any result to
    // ±2^50, so a difference such as t16 - t stays far inside 64 bits.
    int64_t p = zlkFloatToInt64(f);
    const int64_t limit = (int64_t)1 << 50;
    return p > limit ? limit : p < -limit ? -limit : p;
}

// Texel lookup: the 16.16 positions are 64-bit so that no step overflows.
template <bool REPEAT, bool KEYED>
struct Texel {
    const Bitmap* tex;
    uint32_t key;
    inline void paint(uint8_t* d, int64_t t, int64_t o) const {
        // The right shift floors, so t = -1 (just left of texel 0) gives column -1. When
        // repeating, % keeps that -1 and the add turns it into width - 1.
        int64_t col = t >> 16, row = o >> 16;
        if (REPEAT) {
            col %= tex->width;
            row %= tex->height;
            if (col < 0) col += tex->width;
            if (row < 0) row += tex->height;
        } else {
            col = col < 0 ? 0 : col >= tex->width ? tex->width - 1 : col;
            row = row < 0 ? 0 : row >= tex->height ? tex->height - 1 : row;
        }
        const uint8_t* s = tex->pixels + row * tex->stride + col * 4;
        // Only blue, green and red are compared and copied. A texel whose 24-bit colour equals key
        // leaves the destination pixel as it was, and alpha is never written.
        if (KEYED && (uint32_t)(s[0] | s[1] << 8 | s[2] << 16) == key) return;
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
    }
};

template <bool REPEAT, bool KEYED>
void texturedPoly(Bitmap* b, const PolyVertex* v, int count, Bitmap* tex, int key) {
    if (!b || !tex || !v || count < 1 || tex->width <= 0 || tex->height <= 0) return;
    Texel<REPEAT, KEYED> texel{tex, (uint32_t)key};
    zlkPolyWalk<4>(b, v, count, [&](int j, const float* fa, const float* fb) {
        int64_t xa = zlkFloatToInt(fa[0]), xb = zlkFloatToInt(fb[0]);
        // The span runs from xa up to, but not including, xb. An empty or reversed pair paints
        // nothing on that row.
        if (xb <= xa) return;
        float n = (float)(xb - xa);
        float dw = (fb[1] - fa[1]) / n;
        float dU = 65536.0f * (fb[2] - fa[2]) / n;
        float dV = 65536.0f * (fb[3] - fa[3]) / n;
        float W = fa[1], U = 65536.0f * fa[2], V = 65536.0f * fa[3];
        int64_t x = xa;
        // A span starting left of the bitmap advances W, U and V by -xa steps, so pixel 0 gets the
        // values it would have reached.
        if (xa < 0) {
            W = fa[1] - (float)xa * dw;
            U = U - (float)xa * dU;
            V = V - (float)xa * dV;
            x = 0;
        }
        // Pixels run from x up to the smaller of xb and the width. Nothing is drawn when the span
        // lies wholly right of the bitmap.
        int64_t left = (xb < b->width ? xb : b->width) - x;
        if (left <= 0) return;
        uint8_t* d = b->pixels + (int64_t)j * b->stride + x * 4;
        int64_t t = position(U / W), o = position(V / W);
        while (left >= 16) {
            float r = 1.0f / (W + 16.0f * dw);
            // These are exact positions at the end of the next 16 pixels. The >> 4 below floors
            // the per-pixel step, so inside a block the position only approximates the exact one.
            // Each block takes its step from the position actually reached, so the error does not
            // build up from block to block.
            int64_t t16 = position((U + 16.0f * dU) * r), o16 = position((V + 16.0f * dV) * r);
            U = U + 16.0f * dU;
            V = V + 16.0f * dV;
            int64_t dt = (t16 - t) >> 4, dv = (o16 - o) >> 4;
            for (int k = 0; k < 16; k++, d += 4, t += dt, o += dv) texel.paint(d, t, o);
            for (int k = 0; k < 16; k++) W += dw;
            left -= 16;
        }
        if (left > 0) {
            float fn = (float)left;
            float r = 1.0f / (W + fn * dw);
            int64_t tn = position((U + fn * dU) * r), on = position((V + fn * dV) * r);
            // The leftover of under 16 pixels gets one more exact end point and a step divided by
            // left, truncated toward zero. For example, a 40-pixel span runs two blocks of 16 and
            // then 8 pixels.
            int64_t dt = (tn - t) / left, dv = (on - o) / left;
            for (int64_t k = 0; k < left; k++, d += 4, t += dt, o += dv) texel.paint(d, t, o);
        }
    });
}

}   // namespace

void zlkbitmapDrawpoly(Bitmap* b, const PolyVertex* v, int count, Bitmap* tex) {
    texturedPoly<false, false>(b, v, count, tex, 0);
}
void zlkbitmapDrawpolybigger(Bitmap* b, const PolyVertex* v, int count, Bitmap* tex) {
    texturedPoly<true, false>(b, v, count, tex, 0);
}
void zlkbitmapDrawpolycolorkey(Bitmap* b, const PolyVertex* v, int count, Bitmap* tex, int key) {
    texturedPoly<false, true>(b, v, count, tex, key);
}
void zlkbitmapDrawpolybiggercolorkey(Bitmap* b, const PolyVertex* v, int count, Bitmap* tex, int key) {
    texturedPoly<true, true>(b, v, count, tex, key);
}
