// Drawing into a bitmap: points, lines, rectangles (outlined, filled and
// dithered), ellipses and flat polygons, all clipped to the bitmap.
#pragma once
#include <cstdint>

#include "host_bitmap.h"

// A colour c up to 0xFFFFFF writes blue, green and red and keeps alpha; a
// larger one (as unsigned, so negative ones too) writes only alpha, c & 255.

// x and y are destination pixels; u and v texture coordinates divided by w at
// each pixel (only the textured fill reads w, u and v).
struct PolyVertex {
    int x;
    int y;
    float w;
    float u;
    float v;
};

// Float to int truncating toward zero: NaN gives 0, out-of-range values saturate.
int zlkFloatToInt(float f);
int64_t zlkFloatToInt64(float f);

void zlkbitmapDrawplot(Bitmap* bitmap, int x, int y, int colour);
void zlkbitmapDrawline(Bitmap* bitmap, int x1, int y1, int x2, int y2, int colour);
void zlkbitmapDrawhorizontalline(Bitmap* bitmap, int x1, int x2, int y, int colour);
void zlkbitmapDrawverticalline(Bitmap* bitmap, int x, int y1, int y2, int colour);
void zlkbitmapDrawbox(Bitmap* bitmap, int x, int y, int w, int h, int colour);
void zlkbitmapDrawboxf(Bitmap* bitmap, int x, int y, int w, int h, int colour);
void zlkbitmapDrawboxtrame(Bitmap* bitmap, int x, int y, int w, int h, int colour1, int colour2, int mode);
void zlkbitmapDrawcircle(Bitmap* bitmap, int x, int y, int w, int h, int colour);
void zlkbitmapDrawcirclef(Bitmap* bitmap, int x, int y, int w, int h, int colour);
// count >= 3.
void zlkbitmapDrawflatpoly(Bitmap* bitmap, const PolyVertex* vertices, int count, int colour);
// Odd columns colour1, even ones colour2, always as blue, green and red.
void zlkbitmapDrawhorizontaltrame(Bitmap* bitmap, int x1, int x2, int y, int colour1, int colour2);

// The edge walk shared by the flat and textured fills: two walkers go down the
// chain on either side of the top vertex, carrying N values each (x first,
// then w, u, v for the textured fill). span(j, forward, backward) is called on
// every row of the bitmap the polygon covers.
template <int N>
struct PolyWalker {
    int index = 0;
    int64_t endY = 0;
    bool edge = false;
    float value[N] = {};
    float step[N] = {};
};

static inline void polyVertexValues(const PolyVertex& p, float* out, int n) {
    out[0] = (float)p.x;
    if (n > 1) out[1] = p.w;
    if (n > 2) out[2] = p.u;
    if (n > 3) out[3] = p.v;
}

template <int N, typename Span>
void zlkPolyWalk(const Bitmap* bitmap, const PolyVertex* v, int count, Span span) {
    if (!bitmap || !v || count < 1) return;
    int top = 0;
    int64_t ymax = v[0].y;
    for (int i = 1; i < count; i++) {
        if (v[i].y < v[top].y) top = i;
        if (v[i].y > ymax) ymax = v[i].y;
    }
    int64_t j0 = v[top].y < 0 ? 0 : v[top].y;
    if (j0 > ymax || j0 >= bitmap->height) return;
    PolyWalker<N> walker[2];
    walker[0].index = walker[1].index = top;
    for (int64_t j = j0; j <= ymax && j < bitmap->height; j++) {
        for (int side = 0; side < 2; side++) {
            PolyWalker<N>& w = walker[side];
            int dir = side == 0 ? 1 : count - 1;
            bool ended = !w.edge || j >= w.endY;
            if (j == ymax) {
                // The rows above the bitmap were skipped: go on to where the
                // walk over them would have ended, the first vertex at ymax.
                if (!w.edge && v[w.index].y < j)
                    for (int guard = 0; guard < count && v[w.index].y < j; guard++) w.index = (w.index + dir) % count;
                if (ended) {
                    polyVertexValues(v[w.index], w.value, N);
                    w.index = (w.index + dir) % count;
                    w.edge = false;
                } else {
                    for (int k = 0; k < N; k++) w.value[k] += w.step[k];
                }
            } else if (ended) {
                // Some vertex lies at ymax > j, so the search ends within count steps.
                for (int guard = 0; guard < count; guard++) {
                    const PolyVertex& a = v[w.index];
                    int next = (w.index + dir) % count;
                    const PolyVertex& b = v[next];
                    w.index = next;
                    if (b.y > j) {
                        float a4[4], b4[4];
                        polyVertexValues(a, a4, N);
                        polyVertexValues(b, b4, N);
                        float dy = (float)((int64_t)b.y - a.y);
                        for (int k = 0; k < N; k++) {
                            float diff = k == 0 ? (float)((int64_t)b.x - a.x) : b4[k] - a4[k];
                            w.step[k] = diff / dy;
                            w.value[k] = a4[k];
                            if (a.y < j) w.value[k] = a4[k] + w.step[k] * (float)(j - a.y);
                        }
                        w.endY = b.y;
                        w.edge = true;
                        break;
                    }
                }
            } else {
                for (int k = 0; k < N; k++) w.value[k] += w.step[k];
            }
        }
        span((int)j, walker[0].value, walker[1].value);
    }
}
