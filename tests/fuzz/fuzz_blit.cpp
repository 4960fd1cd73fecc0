// Bitmap sizes and rectangles from the input, origins and sizes anywhere in
// the int range, through every clipper, blit and stretch: each must stay
// inside the bitmaps (AddressSanitizer sees every pixel block on its own) and
// each clipper must give a rectangle inside both bitmaps or refuse.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "host_bitmap.h"

namespace {

// Each coordinate and key below is drawn with the bounds -80 and 80 passed to
// FuzzInput::coordinate.
struct Input : FuzzInput {
    int coordinate() { return FuzzInput::coordinate(-80, 80); }
};

// True only for a non-empty rectangle wholly inside b; the sums are taken in int64_t so that x
// near INT_MAX with w = 100 exceeds the width instead of wrapping negative.
bool inside(const Bitmap* b, int x, int y, int w, int h) {
    return x >= 0 && y >= 0 && w > 0 && h > 0 && (int64_t)x + w <= b->width && (int64_t)y + h <= b->height;
}

// Each side comes from one byte: with its high bit set it is the low seven bits times 32, so 0x85
// gives 160 and the largest is 4064; when the area passes 8192 pixels the height drops to 1, so
// 160 by 160 becomes 160 by 1.
Bitmap* make(Input& in) {
    // Thin bitmaps too: one side up to 4096 pixels.
    int w = in.byte(), h = in.byte();
    if (w & 128) w = (w & 127) * 32;
    if (h & 128) h = (h & 127) * 32;
    if ((int64_t)w * h > 4096 * 2) h = 1;
    Bitmap* b = zlkbitmapCreate(nullptr, w, h);
    // Four bytes per pixel, all set to one input byte.
    if (b) std::memset(b->pixels, in.byte(), (size_t)w * h * 4);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The colour tables are built once, on the first input, before any blit.
    static bool tables = (initcolortab(), true);
    (void)tables;
    Input in{{data, size}};
    Bitmap* d = make(in);
    // When s is d the blits read and write one bitmap, so the delete below skips s to avoid
    // freeing it twice.
    Bitmap* s = in.byte() & 1 ? d : make(in);   // a bitmap onto itself too
    Bitmap* m = make(in);
    // Any bitmap make asks for, a zero side included, must be created.
    if (!d || !s || !m) abort();
    while (in.at < in.size) {
        // Each step reads an operation byte, ten coordinates and a key; each call uses only the
        // entries it takes.
        int op = in.byte() % 16;
        int v[10];
        for (int& x : v) x = in.coordinate();
        int key = in.coordinate();
        switch (op) {
        case 0: zlkbitmapBlit(d, v[0], v[1], s, v[2], v[3], v[4], v[5]); break;
        case 1: zlkbitmapBlitTransp(d, v[0], v[1], s, v[2], v[3], v[4], v[5], key); break;
        case 2: zlkbitmapBliteor(d, v[0], v[1], s, v[2], v[3], v[4], v[5]); break;
        case 3: zlkbitmapBlitadd(d, v[0], v[1], s, v[2], v[3], v[4], v[5]); break;
        case 4: zlkbitmapBlitmul(d, v[0], v[1], s, v[2], v[3], v[4], v[5]); break;
        case 5: zlkbitmapBlitalpha(d, v[0], v[1], s, v[2], v[3], v[4], v[5]); break;
        case 6: zlkbitmapBlitalphaEx(d, v[0], v[1], s, v[2], v[3], v[4], v[5], m, v[6], v[7]); break;
        case 7: zlkbitmapBlitalphaconst(d, v[0], v[1], s, v[2], v[3], v[4], v[5], key); break;
        case 8: zlkbitmapBlitalphaconstTransp(d, v[0], v[1], s, v[2], v[3], v[4], v[5], v[6], key); break;
        case 9: zlkbitmapBlitalphatogray(d, v[0], v[1], s, v[2], v[3], v[4], v[5]); break;
        case 10: zlkbitmapBlitgraytoalpha(d, v[0], v[1], s, v[2], v[3], v[4], v[5]); break;
        case 11: zlkbitmapStretch(d, v[0], v[1], v[2], v[3], s, v[4], v[5], v[6], v[7]); break;
        case 12: zlkbitmapStretchTransp(d, v[0], v[1], v[2], v[3], s, v[4], v[5], v[6], v[7], key); break;
        case 13:
            // A zero result means the clipper accepted, and its adjusted rectangle must then fit
            // both bitmaps; on refusal nothing is checked.
            if (!zlkbitmapClip(d, &v[0], &v[1], s, &v[2], &v[3], &v[4], &v[5]) &&
                (!inside(d, v[0], v[1], v[4], v[5]) || !inside(s, v[2], v[3], v[4], v[5])))
                abort();
            break;
        case 14:
            if (!zlkbitmapClipstretch(d, &v[0], &v[1], &v[2], &v[3], s, &v[4], &v[5], &v[6], &v[7]) &&
                (!inside(d, v[0], v[1], v[2], v[3]) || !inside(s, v[4], v[5], v[6], v[7])))
                abort();
            break;
        // Only operation 15 lands here, and v[6] and v[7] give one size shared by all three
        // bitmaps.
        default:
            if (!zlkbitmapClipdoublesrc(d, &v[0], &v[1], s, &v[2], &v[3], m, &v[4], &v[5], &v[6], &v[7]) &&
                (!inside(d, v[0], v[1], v[6], v[7]) || !inside(s, v[2], v[3], v[6], v[7]) ||
                 !inside(m, v[4], v[5], v[6], v[7])))
                abort();
            break;
        }
    }
    if (s != d) zlkbitmapDelete(s);
    zlkbitmapDelete(d);
    zlkbitmapDelete(m);
    return 0;
}
