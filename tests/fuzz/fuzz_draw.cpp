// Every drawing primitive and textured fill with arbitrary ints on small
// bitmaps and textures, zero sizes included: each must stay inside the pixels
// (AddressSanitizer sees every pixel block on its own) and end quickly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "host_bitmap_prim2.h"
#include "host_bitmap_scale.h"

namespace {

// Adds two readers on top of FuzzInput: coordinates with bounds -40 and 60, which reach past
// either edge of a bitmap at most 40 pixels wide, and floats that are either any bit pattern or a
// small quarter step.
struct Input : FuzzInput {
    int coordinate() { return FuzzInput::coordinate(-40, 60); }
    float real() {
        uint32_t v = word();
        float f;
        if (v & 1) {
            std::memcpy(&f, &v, 4);   // any float, NaN and infinities too
            return f;
        }
        // On this path v is even and v >> 8 is at most 0xFFFFFF, so the modulus gives 0..199. The
        // result lies in -12.5..37.25 in quarter steps; for example, 250 gives 0 and then 0.0f.
        return (float)((int)(v >> 8) % 200 - 50) / 4.0f;
    }
};

Bitmap* make(Input& in) {
    // Each side is 0..40, so empty bitmaps are reached too.
    int w = in.byte() % 41, h = in.byte() % 41;
    Bitmap* b = zlkbitmapCreate(nullptr, w, h);
    // Every byte of the w * h four-byte pixels takes the same input byte, so drawing starts from
    // an input-chosen but defined fill.
    if (b) std::memset(b->pixels, in.byte(), (size_t)w * h * 4);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs initcolortab once per process, before any bitmap is drawn.
    static bool tables = (initcolortab(), true);
    (void)tables;
    Input in{{data, size}};
    Bitmap* d = make(in);
    Bitmap* t = make(in);
    // Both bitmaps must exist even at zero size; a null counts as a failure.
    if (!d || !t) abort();
    // Every step reads the op, eight coordinates, a count and the vertices whatever the op is, so
    // one step always uses the same run of bytes.
    while (in.at < in.size) {
        int op = in.byte() % 20;
        int v[8];
        for (int& x : v) x = in.coordinate();
        // The vertex count is 1..8.
        int n = 1 + in.byte() % 8;
        std::vector<PolyVertex> p(n);
        for (auto& q : p) q = {in.coordinate(), in.coordinate(), in.real(), in.real(), in.real()};
        switch (op) {
        case 0: zlkbitmapDrawplot(d, v[0], v[1], v[2]); break;
        case 1: zlkbitmapDrawline(d, v[0], v[1], v[2], v[3], v[4]); break;
        case 2: zlkbitmapDrawhorizontalline(d, v[0], v[1], v[2], v[3]); break;
        case 3: zlkbitmapDrawverticalline(d, v[0], v[1], v[2], v[3]); break;
        case 4: zlkbitmapDrawbox(d, v[0], v[1], v[2], v[3], v[4]); break;
        case 5: zlkbitmapDrawboxf(d, v[0], v[1], v[2], v[3], v[4]); break;
        // v[6] may be negative and % truncates, so the last argument is -6..4; for example, -7
        // gives -1 - 1 = -2.
        case 6: zlkbitmapDrawboxtrame(d, v[0], v[1], v[2], v[3], v[4], v[5], v[6] % 6 - 1); break;
        case 7: zlkbitmapDrawcircle(d, v[0], v[1], v[2], v[3], v[4]); break;
        case 8: zlkbitmapDrawcirclef(d, v[0], v[1], v[2], v[3], v[4]); break;
        case 9: zlkbitmapDrawflatpoly(d, p.data(), n, v[0]); break;
        case 10: zlkbitmapDrawhorizontaltrame(d, v[0], v[1], v[2], v[3], v[4]); break;
        case 11: zlkbitmapDrawpoly(d, p.data(), n, t); break;
        case 12: zlkbitmapDrawpolybigger(d, p.data(), n, t); break;
        case 13: zlkbitmapDrawpolycolorkey(d, p.data(), n, t, v[0]); break;
        case 14: zlkbitmapDrawpolybiggercolorkey(d, p.data(), n, t, v[0]); break;
        case 15: zlkbitmapScale(d, t); break;
        case 16: zlkbitmapRgb2yuv(d); zlkbitmapYuv2rgb(t); break;
        default: {
            // The extra byte keeps the vector non-empty for a zero-size bitmap, so data() still
            // points into an allocation.
            std::vector<uint8_t> plane((size_t)d->width * d->height + 1);
            zlkbitmapExtract(d, plane.data(), v[0] % 4);
            // The plane is sized from d but written into t, whose size can differ.
            zlkbitmapInsert(t, plane.data(), -1);
            zlkbitmapExtract4(d, plane.data(), v[1] % 4);
            zlkbitmapInsert4(d, plane.data(), v[2] % 4);
            break;
        }
        }
    }
    zlkbitmapDelete(d);
    zlkbitmapDelete(t);
    return 0;
}
