/*
 * Implements Bitmap, a record over 32-bit pixels stored blue, green, red, alpha with no row
 * padding, along with the natives that create, read, blit, stretch, blend, draw on, show and
 * encode bitmaps. Bitmaps live on the interpreter heap as externals that bmpForget releases. Blits
 * clip with zlkbitmapClip and its stretch or three-rectangle variants, then walk the clipped rows;
 * add and multiply use lookup tables that initcolortab must build first, and bitmapInit does that.
 * Showing wraps the same pixels in an XImage created once by zlkbitmapRequireDib. Drawing, fonts
 * and image files are delegated to other modules.
 */
#include "host_bitmap.h"

// Xlib names its font handle Font, the name of the package's own font record:
// Xlib's is renamed for this file (it is an XID either way).
#define Font XlibFont
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "file.h"
#include "host.h"
#include "host_bitmap_prim2.h"
#include "host_bitmap_scale.h"
#include "host_unix_window.h"
#undef Font
#include "host_font.h"
#include "host_image.h"
#include "host_mgif.h"
#include "host_mjpeg.h"
#include "host_mpng.h"
#include "native.h"
#include "stdlib_core.h"

// A saturated-sum table indexed a + 256 * b: for example, 200 and 100 give 255.
uint8_t coloradd[65536];
// A product table giving a * b / 255 rounded down: for example, 128 and 128 give 64. 255 leaves
// the other value unchanged.
uint8_t colormul[65536];
// Maps i to i - 256 clamped to 0..255, so a value in -256..511 looks up at value + 256; for
// example, colorclip[256 + 300] is 255.
uint8_t colorclip[768];

void initcolortab() {
    for (int b = 0; b < 256; b++) {
        for (int a = 0; a < 256; a++) {
            coloradd[a + 256 * b] = (uint8_t)(a + b > 255 ? 255 : a + b);
            colormul[a + 256 * b] = (uint8_t)(a * b / 255);
        }
    }
    for (int i = 0; i < 768; i++) colorclip[i] = (uint8_t)(i < 256 ? 0 : i < 512 ? i - 256 : 255);
    initcolortabYuv();
}

static inline uint8_t mul(int a, int b) { return colormul[a + 256 * b]; }
static inline uint8_t sat(int a, int b) { return coloradd[a + 256 * b]; }

// ---------------------------------------------------------------- the record

// The record over pixels it then owns, or NULL when it cannot be had.
static Bitmap* bitmapOver(Memory* memory, uint8_t* pixels, int width, int height) {
    // The stride is always width * 4. image stays null until zlkbitmapRequireDib creates it. owner
    // is the memory whose window context is used for showing.
    Bitmap* b = static_cast<Bitmap*>(std::malloc(sizeof(Bitmap)));
    if (!b) return nullptr;
    b->owner = memory;
    b->pixels = pixels;
    b->stride = width * 4;
    b->width = width;
    b->height = height;
    b->image = nullptr;
    return b;
}

Bitmap* zlkbitmapCreate(Memory* memory, int width, int height) {
    // Negative sizes are refused. Zero sizes are allowed and give an empty bitmap.
    if (width < 0 || height < 0) return nullptr;
    int64_t count = (int64_t)width * height;   // at most (2^31 - 1)^2: no overflow
    // The byte count must stay below 2^31, which allows at most 536870911 pixels.
    if (count > 0x7FFFFFFF / 4) return nullptr;
    int64_t bytes = count * 4;
    // One byte at least, so that an empty bitmap has pixels to hand to Xlib too.
    uint8_t* pixels = static_cast<uint8_t*>(std::calloc((size_t)(bytes ? bytes : 4), 1));
    Bitmap* b = pixels ? bitmapOver(memory, pixels, width, height) : nullptr;
    if (!b) std::free(pixels);
    return b;
}

// Rejects null pixels, empty sizes and the same pixel limit as zlkbitmapCreate. On refusal the
// caller still owns the pixels.
Bitmap* zlkbitmapAdopt(Memory* memory, uint8_t* pixels, int width, int height) {
    if (!pixels || width < 1 || height < 1 || (int64_t)width * height > 0x7FFFFFFF / 4) return nullptr;
    return bitmapOver(memory, pixels, width, height);
}

void zlkbitmapDelete(Bitmap* b) {
    if (!b) return;
    if (b->image) {
        b->image->data = nullptr;   // the pixels go on to the next picture, if it fits
        XDestroyImage(b->image);
    }
    // The pixel bytes are handed to imagePixelsRelease along with their size, stride times height.
    imagePixelsRelease(b->pixels, (int64_t)b->stride * b->height);
    std::free(b);
}

void bmpForget(Memory* m, void* pointer, int) {
    // Logs the pointer's low 32 bits as a debug identifier before the record goes.
    memoryPrintf(m, LOG_DEBUG, "Forget bitmap %d\n", (int)(uint32_t)(uintptr_t)pointer);
    zlkbitmapDelete(static_cast<Bitmap*>(pointer));
}

// Looks up the record through valueExternal with bmpForget as the hook; callers treat a null
// result as no bitmap.
Bitmap* _bitmapGet(Value v) { return static_cast<Bitmap*>(valueExternal(v, bmpForget)); }

// Offsets are computed in 64 bits so that y * stride cannot overflow int.
static inline uint8_t* pixelAt(Bitmap* b, int x, int y) { return b->pixels + (int64_t)y * b->stride + (int64_t)x * 4; }

// ---------------------------------------------------------------- import, export, erase

static void importRows(Bitmap* b, const uint8_t* bytes, int size, bool upsidedown) {
    // size is the number of bytes per source pixel, 3 or 4. Source rows are packed at width * size
    // bytes with no padding.
    if (!b || !bytes) return;
    for (int y = 0; y < b->height; y++) {
        // Upside-down input takes its last row for the bitmap's first row.
        const uint8_t* s = bytes + (int64_t)(upsidedown ? b->height - 1 - y : y) * b->width * size;
        uint8_t* d = pixelAt(b, 0, y);
        // 32-bit rows read top-down are copied whole, alpha included.
        if (size == 4 && !upsidedown) {
            std::memcpy(d, s, (size_t)b->width * 4);
            continue;
        }
        for (int x = 0; x < b->width; x++, s += size, d += 4) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            // Every pixel written by this loop ends up opaque: 4-byte top-down rows were already
            // taken by the copy above.
            d[3] = size == 4 && !upsidedown ? s[3] : 255;
        }
    }
}

void zlkbitmapImport32(Bitmap* b, const uint8_t* bytes) { importRows(b, bytes, 4, false); }
void zlkbitmapImport24(Bitmap* b, const uint8_t* bytes) { importRows(b, bytes, 3, false); }
void zlkbitmapImport32upsidedown(Bitmap* b, const uint8_t* bytes) { importRows(b, bytes, 4, true); }
void zlkbitmapImport24upsidedown(Bitmap* b, const uint8_t* bytes) { importRows(b, bytes, 3, true); }

void zlkbitmapImportzlk32(Bitmap* b, const Value* values, int64_t count) {
    // Nothing changes unless the table has exactly width * height entries.
    if (!b || count != (int64_t)b->width * b->height) return;
    for (int y = 0; y < b->height; y++) {
        uint8_t* d = pixelAt(b, 0, y);
        for (int x = 0; x < b->width; x++, d += 4) {
            // Each integer is 0xRRGGBB with the low byte as blue: 0x102030 gives the bytes 30 20
            // 10 FF.
            uint32_t n = (uint32_t)valueToInt(*values++);
            d[0] = (uint8_t)n;
            d[1] = (uint8_t)(n >> 8);
            d[2] = (uint8_t)(n >> 16);
            d[3] = 255;
        }
    }
}

void zlkbitmapExportzlk32(Bitmap* b, Value* values) {
    if (!b) return;
    for (int y = 0; y < b->height; y++) {
        const uint8_t* s = pixelAt(b, 0, y);
        // The inverse of the import: alpha is dropped and each pixel becomes 0xRRGGBB.
        for (int x = 0; x < b->width; x++, s += 4) *values++ = valueFromInt(s[2] << 16 | s[1] << 8 | s[0]);
    }
}

void zlkbitmapErase(Bitmap* b, int colour) {
    if (!b) return;
    // The colour's top byte is discarded and alpha forced to 255: 0x7F112233 gives the bytes 33 22
    // 11 FF.
    uint32_t word = ((uint32_t)colour & 0xFFFFFF) | 0xFF000000u;
    uint8_t bytes[4] = {(uint8_t)word, (uint8_t)(word >> 8), (uint8_t)(word >> 16), 255};
    for (int y = 0; y < b->height; y++) {
        uint8_t* d = pixelAt(b, 0, y);
        for (int x = 0; x < b->width; x++, d += 4) std::memcpy(d, bytes, 4);
    }
}

void zlkbitmapErasealpha(Bitmap* b, int value) {
    if (!b) return;
    for (int y = 0; y < b->height; y++) {
        uint8_t* d = pixelAt(b, 0, y);
        // Only the low byte of value is kept: 300 sets alpha to 44.
        for (int x = 0; x < b->width; x++, d += 4) d[3] = (uint8_t)value;
    }
}

// ---------------------------------------------------------------- clipping

// Computed in 64 bits: programs may pass any ints, and sums of two of them wrap in 32.
int zlkbitmapClip(Bitmap* D, int* pxd, int* pyd, Bitmap* S, int* pxs, int* pys, int* pw, int* ph) {
    if (!D || !S) return -1;
    int64_t xd = *pxd, yd = *pyd, xs = *pxs, ys = *pys, w = *pw, h = *ph;
    // Empty or negative sizes draw nothing.
    if (w <= 0 || h <= 0) return -1;
    // A rectangle starting past the right or bottom edge of either bitmap shows nothing.
    if (xd >= D->width || yd >= D->height || xs >= S->width || ys >= S->height) return -1;
    // Width and height are first cut to fit within both bitmaps' right and bottom edges.
    if (xd + w > D->width) w = D->width - xd;
    if (yd + h > D->height) h = D->height - yd;
    if (xs + w > S->width) w = S->width - xs;
    if (ys + h > S->height) h = S->height - ys;
    // A negative destination start shortens the rectangle and advances the source by the same
    // amount: xd = -3, w = 10 and xs = 0 become xd = 0, w = 7 and xs = 3.
    if (xd < 0) w += xd, xs -= xd, xd = 0;
    if (yd < 0) h += yd, ys -= yd, yd = 0;
    if (w <= 0 || h <= 0) return -1;
    // The same for a negative source start. The destination's far edge stays where it was, so it
    // remains inside D.
    if (xs < 0) w += xs, xd -= xs, xs = 0;
    if (ys < 0) h += ys, yd -= ys, ys = 0;
    if (w <= 0 || h <= 0) return -1;
    *pxd = (int)xd, *pyd = (int)yd, *pxs = (int)xs, *pys = (int)ys, *pw = (int)w, *ph = (int)h;
    return 0;
}

int zlkbitmapClipdoublesrc(Bitmap* D, int* pxd, int* pyd, Bitmap* S, int* pxs, int* pys, Bitmap* M, int* pxm,
                           int* pym, int* pw, int* ph) {
    // Three rectangles share one width and height: destination, source and mask.
    if (!D || !S || !M) return -1;
    Bitmap* b[3] = {D, S, M};
    int64_t x[3] = {*pxd, *pxs, *pxm}, y[3] = {*pyd, *pys, *pym}, w = *pw, h = *ph;
    if (w <= 0 || h <= 0) return -1;
    for (int i = 0; i < 3; i++)
        if (x[i] >= b[i]->width || y[i] >= b[i]->height) return -1;
    // The shared width and height are cut to fit every bitmap's right and bottom edge.
    for (int i = 0; i < 3; i++) {
        if (x[i] + w > b[i]->width) w = b[i]->width - x[i];
        if (y[i] + h > b[i]->height) h = b[i]->height - y[i];
    }
    // A negative coordinate in any of the three moves all three by the same amount and shortens
    // the rectangle: xm = -2 adds 2 to every x and takes 2 from w.
    for (int i = 0; i < 3; i++) {
        if (x[i] < 0) {
            int64_t k = -x[i];
            w -= k;
            for (int j = 0; j < 3; j++) x[j] += k;
        }
        if (y[i] < 0) {
            int64_t k = -y[i];
            h -= k;
            for (int j = 0; j < 3; j++) y[j] += k;
        }
        if (w <= 0 || h <= 0) return -1;
    }
    *pxd = (int)x[0], *pyd = (int)y[0], *pxs = (int)x[1], *pys = (int)y[1], *pxm = (int)x[2], *pym = (int)y[2];
    *pw = (int)w, *ph = (int)h;
    return 0;
}

int zlkbitmapClipstretch(Bitmap* D, int* pxd, int* pyd, int* pwd, int* phd, Bitmap* S, int* pxs, int* pys, int* pws,
                         int* phs) {
    // Two rectangles of different sizes: each cut on one side scales the other side by the same
    // ratio.
    if (!D || !S) return -1;
    int64_t xd = *pxd, yd = *pyd, wd = *pwd, hd = *phd, xs = *pxs, ys = *pys, ws = *pws, hs = *phs;
    if (wd <= 0 || hd <= 0 || ws <= 0 || hs <= 0) return -1;
    if (xd >= D->width || yd >= D->height || xs >= S->width || ys >= S->height) return -1;
    // With xd = 90, wd = 20, a 100-wide destination and ws = 40, the destination keeps 10 columns
    // and the source 40 * 10 / 20 = 20.
    if (xd + wd > D->width) ws = ws * (D->width - xd) / wd, wd = D->width - xd;
    if (yd + hd > D->height) hs = hs * (D->height - yd) / hd, hd = D->height - yd;
    if (ws <= 0 || hs <= 0) return -1;
    // A source running past its right or bottom edge shrinks the destination in the same ratio.
    if (xs + ws > S->width) wd = (S->width - xs) * wd / ws, ws = S->width - xs;
    if (ys + hs > S->height) hd = (S->height - ys) * hd / hs, hs = S->height - ys;
    if (wd <= 0 || hd <= 0) return -1;
    // Rectangles that end at or before 0 have nothing left to show.
    if (xd + wd <= 0 || yd + hd <= 0 || xs + ws <= 0 || ys + hs <= 0) return -1;
    // A negative xd skips the matching share of the source: xd = -10, wd = 40 and ws = 20 give xs
    // += 5, ws = 15, wd = 30. Integer division makes the mapping approximate.
    if (xd < 0) {
        xs -= xd * ws / wd;
        ws = ws * (xd + wd) / wd;
        wd = xd + wd;
        xd = 0;
    }
    if (yd < 0) {
        ys -= yd * hs / hd;
        hs = (yd + hd) * hs / hd;
        hd = yd + hd;
        yd = 0;
    }
    if (ws <= 0 || hs <= 0) return -1;
    // The same for a negative source start, shifting and shrinking the destination.
    if (xs < 0) {
        xd -= xs * wd / ws;
        wd = wd * (xs + ws) / ws;
        ws = xs + ws;
        xs = 0;
    }
    if (ys < 0) {
        yd -= ys * hd / hs;
        hd = hd * (ys + hs) / hs;
        hs = ys + hs;
        ys = 0;
    }
    if (wd <= 0 || hd <= 0) return -1;
    *pxd = (int)xd, *pyd = (int)yd, *pwd = (int)wd, *phd = (int)hd;
    *pxs = (int)xs, *pys = (int)ys, *pws = (int)ws, *phs = (int)hs;
    return 0;
}

// A clipped rectangle lies inside the bitmap.
static inline bool inside(const Bitmap* b, int x, int y, int w, int h) {
    // Sums are taken in 64 bits so that x + w cannot wrap.
    return x >= 0 && y >= 0 && w > 0 && h > 0 && (int64_t)x + w <= b->width && (int64_t)y + h <= b->height;
}

// ---------------------------------------------------------------- blits

static inline bool matchesKey(const uint8_t* s, int key) {
    // Compares blue, green and red with the key's low three bytes; alpha is ignored.
    return s[0] == (uint8_t)key && s[1] == (uint8_t)(key >> 8) && s[2] == (uint8_t)(key >> 16);
}

// Clips, then applies op(d, s) to each pair of pixels, rows from the top, left to right.
template <typename Op>
static void blitEach(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h, Op op) {
    if (zlkbitmapClip(dst, &xd, &yd, src, &xs, &ys, &w, &h)) return;
    // The assert checks that clipping left both rectangles inside their bitmaps, which makes the
    // unchecked pixel walk below sound.
    assert(inside(dst, xd, yd, w, h) && inside(src, xs, ys, w, h));
    for (int y = 0; y < h; y++) {
        uint8_t* d = pixelAt(dst, xd, yd + y);
        const uint8_t* s = pixelAt(src, xs, ys + y);
        for (int x = 0; x < w; x++, d += 4, s += 4) op(d, s);
    }
}

void zlkbitmapBlit(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h) {
    if (zlkbitmapClip(dst, &xd, &yd, src, &xs, &ys, &w, &h)) return;
    assert(inside(dst, xd, yd, w, h) && inside(src, xs, ys, w, h));
    // memmove: a bitmap may be copied onto itself.
    for (int y = 0; y < h; y++) std::memmove(pixelAt(dst, xd, yd + y), pixelAt(src, xs, ys + y), (size_t)w * 4);
}

void zlkbitmapBlitTransp(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h, int key) {
    blitEach(dst, xd, yd, src, xs, ys, w, h, [key](uint8_t* d, const uint8_t* s) {
        // Pixels equal to the key leave the destination as it was; all others are copied, alpha
        // included.
        if (!matchesKey(s, key)) std::memmove(d, s, 4);
    });
}

void zlkbitmapBliteor(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h) {
    blitEach(dst, xd, yd, src, xs, ys, w, h, [](uint8_t* d, const uint8_t* s) {
        // Colour bytes are exclusive-ored; alpha is set to opaque.
        d[0] ^= s[0], d[1] ^= s[1], d[2] ^= s[2], d[3] = 255;
    });
}

void zlkbitmapBlitadd(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h) {
    blitEach(dst, xd, yd, src, xs, ys, w, h, [](uint8_t* d, const uint8_t* s) {
        // Adds through the coloradd table, so 200 + 100 gives 255; alpha becomes opaque.
        d[0] = sat(d[0], s[0]), d[1] = sat(d[1], s[1]), d[2] = sat(d[2], s[2]), d[3] = 255;
    });
}

void zlkbitmapBlitmul(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h) {
    blitEach(dst, xd, yd, src, xs, ys, w, h, [](uint8_t* d, const uint8_t* s) {
        // Multiplies through colormul: a source byte of 255 keeps the destination byte and 0
        // blackens it.
        d[0] = mul(d[0], s[0]), d[1] = mul(d[1], s[1]), d[2] = mul(d[2], s[2]), d[3] = 255;
    });
}


#ifdef __SSE2__
// floor(x / 255) for x up to 255 * 255, in each 16-bit lane.
static inline __m128i div255(__m128i x) {
    // Computes (x + 1 + ((x + 1) >> 8)) >> 8. At 255 * 255 = 65025 this is (65026 + 254) >> 8 =
    // 255; at 254 it is 0 and at 255 it is 1.
    x = _mm_add_epi16(x, _mm_set1_epi16(1));
    return _mm_srli_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), 8);
}

// colorMix of eight 16-bit lanes of bytes d and s with the weights a.
static inline __m128i mix16(__m128i d, __m128i s, __m128i a) {
    // Computes d * (255 - a) / 255 + s * a / 255, each term rounded down on its own. Products
    // reach at most 65025, which fits an unsigned 16-bit lane.
    __m128i inv = _mm_sub_epi16(_mm_set1_epi16(255), a);
    return _mm_add_epi16(div255(_mm_mullo_epi16(d, inv)), div255(_mm_mullo_epi16(s, a)));
}

// Each pixel's alpha in the four lanes of its channels.
static inline __m128i spreadAlpha(__m128i s16) {
    // Shuffle 0xFF copies lane 3 over lanes 0 to 3 and lane 7 over lanes 4 to 7, the alpha bytes
    // of the two pixels.
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(s16, 0xFF), 0xFF);
}
#endif

// Blends n bytes of a row: d := colorMix(d, s, w), w the weight of each byte:
// KIND 0 the source pixel's alpha, 1 the mask byte, 2 the constant k.
template <int KIND>
static void mixRow(uint8_t* d, const uint8_t* s, const uint8_t* m, int k, int64_t n) {
    int64_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i kk = _mm_set1_epi16((short)k);
    // Each step takes 16 bytes, four pixels, widened to 16-bit lanes in a low and a high half of
    // two pixels each.
    for (; i + 16 <= n; i += 16) {
        __m128i vd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i dl = _mm_unpacklo_epi8(vd, zero), dh = _mm_unpackhi_epi8(vd, zero);
        __m128i sl = _mm_unpacklo_epi8(vs, zero), sh = _mm_unpackhi_epi8(vs, zero);
        __m128i al, ah;
        if (KIND == 0) {
            al = spreadAlpha(sl);
            ah = spreadAlpha(sh);
        } else if (KIND == 1) {
            __m128i vm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i));
            al = _mm_unpacklo_epi8(vm, zero);
            ah = _mm_unpackhi_epi8(vm, zero);
        } else {
            al = ah = kk;
        }
        // Packing back to bytes saturates, though every blended value already lies in 0..255.
        __m128i r = _mm_packus_epi16(mix16(dl, sl, al), mix16(dh, sh, ah));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), r);
    }
#endif
    // The bytes left after the last full 16 (all of them without SSE2) go through colorMix. (i &
    // ~3) + 3 is the alpha byte of the pixel holding byte i.
    for (; i < n; i++) d[i] = colorMix(d[i], s[i], KIND == 0 ? s[(i & ~3) + 3] : KIND == 1 ? m[i] : k);
}

// The rows of a clipped rectangle; a bitmap blended onto itself reads what it
// has just written, as a pixel-by-pixel walk would, so it goes pixel by pixel.
template <int KIND>
static void mixRect(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, Bitmap* mask, int xm, int ym, int w,
                    int h, int k) {
    // The vector path reads 16 bytes before writing them, so when the destination is also the
    // source or the mask, the pixel loop is used instead.
    bool same = dst == src || dst == mask;
    for (int y = 0; y < h; y++) {
        uint8_t* d = pixelAt(dst, xd, yd + y);
        const uint8_t* s = pixelAt(src, xs, ys + y);
        const uint8_t* m = mask ? pixelAt(mask, xm, ym + y) : nullptr;
        if (!same) {
            mixRow<KIND>(d, s, m, k, (int64_t)w * 4);
            continue;
        }
        // Within each pixel the alpha byte is written last, so the other three channels still see
        // the source's alpha even when it lies under the destination.
        for (int x = 0; x < w * 4; x += 4)
            for (int c = 0; c < 4; c++)
                d[x + c] = colorMix(d[x + c], s[x + c], KIND == 0 ? s[x + 3] : KIND == 1 ? m[x + c] : k);
    }
}

void zlkbitmapBlitalpha(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h) {
    if (zlkbitmapClip(dst, &xd, &yd, src, &xs, &ys, &w, &h)) return;
    assert(inside(dst, xd, yd, w, h) && inside(src, xs, ys, w, h));
    // Weights each pixel by its source alpha; alpha itself is blended too.
    mixRect<0>(dst, xd, yd, src, xs, ys, nullptr, 0, 0, w, h, 0);
}

void zlkbitmapBlitalphaEx(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h, Bitmap* mask,
                          int xm, int ym) {
    if (zlkbitmapClipdoublesrc(dst, &xd, &yd, src, &xs, &ys, mask, &xm, &ym, &w, &h)) return;
    assert(inside(dst, xd, yd, w, h) && inside(src, xs, ys, w, h) && inside(mask, xm, ym, w, h));
    // The mask's bytes weight the channels one by one, blue by blue and so on.
    mixRect<1>(dst, xd, yd, src, xs, ys, mask, xm, ym, w, h, 0);
}

void zlkbitmapBlitalphaconst(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h, int k) {
    if (zlkbitmapClip(dst, &xd, &yd, src, &xs, &ys, &w, &h)) return;
    assert(inside(dst, xd, yd, w, h) && inside(src, xs, ys, w, h));
    // Only the low byte of k counts: 256 blends with 0 and 300 with 44.
    mixRect<2>(dst, xd, yd, src, xs, ys, nullptr, 0, 0, w, h, k & 255);
}

void zlkbitmapBlitalphaconstTransp(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h, int k,
                                   int key) {
    k &= 255;
    blitEach(dst, xd, yd, src, xs, ys, w, h, [k, key](uint8_t* d, const uint8_t* s) {
        // Keyed pixels are skipped; all four bytes of the others, alpha included, are blended at
        // k.
        if (matchesKey(s, key)) return;
        for (int i = 0; i < 4; i++) d[i] = colorMix(d[i], s[i], k);
    });
}

void zlkbitmapBlitalphatogray(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h) {
    blitEach(dst, xd, yd, src, xs, ys, w, h, [](uint8_t* d, const uint8_t* s) {
        // The source alpha becomes an opaque grey: alpha 128 gives 0x808080.
        uint8_t a = s[3];
        d[0] = a, d[1] = a, d[2] = a, d[3] = 255;
    });
}

void zlkbitmapBlitgraytoalpha(Bitmap* dst, int xd, int yd, Bitmap* src, int xs, int ys, int w, int h) {
    // The source's byte 2, red, becomes the destination's alpha; the destination's colour is kept.
    blitEach(dst, xd, yd, src, xs, ys, w, h, [](uint8_t* d, const uint8_t* s) { d[3] = s[2]; });
}

// ---------------------------------------------------------------- stretching

template <bool KEYED>
static void stretch(Bitmap* dst, int xd, int yd, int wd, int hd, Bitmap* src, int xs, int ys, int ws, int hs,
                    int key) {
    if (zlkbitmapClipstretch(dst, &xd, &yd, &wd, &hd, src, &xs, &ys, &ws, &hs)) return;
    assert(inside(dst, xd, yd, wd, hd) && inside(src, xs, ys, ws, hs));
    // Steps are in 16.16 fixed point: with ws = 10 and wd = 20 the step is 32768, so each source
    // column is used twice.
    int64_t stepx = (int64_t)ws * 65536 / wd, stepy = (int64_t)hs * 65536 / hd;
    // The source column of each destination column, the same for every row.
    int32_t* columns = static_cast<int32_t*>(std::malloc((size_t)wd * sizeof(int32_t)));
    int64_t fx = 0;
    for (int j = 0; columns && j < wd; j++, fx += stepx) columns[j] = (int32_t)(fx >> 16);
    int64_t fy = 0;
    int lastRow = -1;
    for (int i = 0; i < hd; i++, fy += stepy) {
        uint8_t* d = pixelAt(dst, xd, yd + i);
        // The source row for destination row i, taken from the integer part of fy.
        int sy = ys + (int)(fy >> 16);
        // A row read from the same source row as the one above is that row
        // again (unless the bitmap is stretched onto itself: the row above may
        // have written into that source row).
        if (!KEYED && sy == lastRow && dst != src) {
            std::memcpy(d, d - dst->stride, (size_t)wd * 4);
            continue;
        }
        lastRow = sy;
        const uint8_t* row = pixelAt(src, xs, sy);
        fx = 0;
        for (int j = 0; j < wd; j++, fx += stepx) {
            const uint8_t* p = row + (int64_t)(columns ? columns[j] : (int32_t)(fx >> 16)) * 4;
            // Pixels matching the key leave the destination pixel as it was.
            if (KEYED && matchesKey(p, key)) continue;
            std::memcpy(d + (int64_t)j * 4, p, 4);
        }
    }
    std::free(columns);
}

void zlkbitmapStretch(Bitmap* dst, int xd, int yd, int wd, int hd, Bitmap* src, int xs, int ys, int ws, int hs) {
    stretch<false>(dst, xd, yd, wd, hd, src, xs, ys, ws, hs, 0);
}

void zlkbitmapStretchTransp(Bitmap* dst, int xd, int yd, int wd, int hd, Bitmap* src, int xs, int ys, int ws,
                            int hs, int key) {
    // The key is passed only here; the unkeyed call passes 0, and stretch<false> never reads it.
    stretch<true>(dst, xd, yd, wd, hd, src, xs, ys, ws, hs, key);
}

// ---------------------------------------------------------------- showing in a window

int zlkbitmapRequireDib(Bitmap* b) {
    if (!b) return -1;
    // The XImage is made once and kept, so later drawing into the pixels shows on the next put
    // with no copy.
    if (b->image) return 0;
    HwindowContext* c = hostGetHWindow(b->owner);
    // Fails without a window context, or when hwindowStartX reports failure.
    if (!c || hwindowStartX(c)) return -1;
    // The pixels are laid out for a 32-bit root; any other would read past them.
    if (c->depth != 24 && c->depth != 32) {
        // The depth message is logged once per context.
        if (!c->badDepthLogged)
            memoryPrintf(c->memory, LOG_HOST, "X11: root depth %d is not 32 bits per pixel\n", c->depth);
        c->badDepthLogged = 1;
        return -1;
    }
    // The XImage points at the bitmap's own pixels. A bitmap_pad of 8 and a bytes_per_line of 0
    // let Xlib compute the row length.
    XImage* image = XCreateImage(c->display, c->visual, (unsigned)c->depth, ZPixmap, 0,
                                 reinterpret_cast<char*>(b->pixels), (unsigned)b->width, (unsigned)b->height, 8, 0);
    if (!image) return -1;
    // Xlib's layout must match the bitmap's exactly, or the put would read rows wrongly.
    if (image->bits_per_pixel != 32 || image->bytes_per_line != b->stride) {
        if (!c->badDepthLogged)
            memoryPrintf(c->memory, LOG_HOST, "X11: root depth %d is not 32 bits per pixel\n", c->depth);
        c->badDepthLogged = 1;
        image->data = nullptr;   // the pixels stay the bitmap's
        XDestroyImage(image);
        return -1;
    }
    // From here on zlkbitmapDelete detaches and destroys this image.
    b->image = image;
    return 0;
}

void zlkbitmapBlitScreen(Bitmap* b, WindowRec* win, int xd, int yd, int xs, int ys, int w, int h) {
    if (!b || !win || !win->window) return;
    if (zlkbitmapRequireDib(b)) return;
    HwindowContext* c = hostGetHWindow(b->owner);
    if (!c || !c->display) return;
    // Coordinates are handled in 64 bits so that offset arithmetic cannot wrap.
    int64_t x0 = xd, y0 = yd, sx = xs, sy = ys, ww = w, hh = h;
    // Only the source side is clipped. A negative source x shifts the destination by the same
    // amount, and clipping on the destination side is left to the X server.
    if (sx < 0) x0 -= sx, ww += sx, sx = 0;
    if (sx + ww > b->width) ww = b->width - sx;
    if (sy < 0) y0 -= sy, hh += sy, sy = 0;
    if (sy + hh > b->height) hh = b->height - sy;
    if (hh <= 0 || ww <= 0) return;
    // X coordinates are 16-bit: what lies beyond them cannot show.
    if (x0 > 32767 || y0 > 32767 || x0 < -32767 || y0 < -32767) return;
    XPutImage(c->display, win->window, win->gc, b->image, (int)sx, (int)sy, (int)x0, (int)y0, (unsigned)ww,
              (unsigned)hh);
    // Flushes so the picture is sent now rather than when Xlib's buffer fills.
    XFlush(c->display);
}

// Does nothing. bitmapToBitmap calls it when the blit's bitmaps are missing and its source
// argument is nil.
void zlkbitmapCapture() {}

// ---------------------------------------------------------------- natives

static Value pushBitmap(Thread* th, Bitmap* b) {
    // A heap that cannot take the record releases it at once.
    return b ? stackPushExternal(th, b, bmpForget, nullptr) : stackPush(th, NIL);
}

// A width or height argument: nil stands for the size given.
static int sizeOr(Value v, int size) { return v == NIL ? size : valueToInt(v); }

static int bitmapCreate(Thread* th, void* user) {
    // w is the first argument, at index 1, and h the second, at index 0.
    int w = valueToInt(stackGet(th, 1)), h = valueToInt(stackGet(th, 0));
    if (w < 0 || h < 0) return stackResult(th, 2, NIL);
    // A size over the pixel limit makes zlkbitmapCreate return null, which gives a nil result.
    pushBitmap(th, zlkbitmapCreate(static_cast<Memory*>(user), w, h));
    return stackResultTop(th, 2);
}

static int bitmapDestroy(Thread* th, void*) {
    Value v = stackGet(th, 0);
    // Only a live bitmap is released through memoryExternalRelease; the argument stays on the
    // stack as the result.
    if (_bitmapGet(v)) memoryExternalRelease(th->memory, valueToBlock(v), 0);
    return 0;
}

static int bitmapW(Thread* th, void*) {
    Bitmap* b = _bitmapGet(stackGet(th, 0));
    return stackResult(th, 1, b ? valueFromInt(b->width) : NIL);
}

static int bitmapH(Thread* th, void*) {
    Bitmap* b = _bitmapGet(stackGet(th, 0));
    return stackResult(th, 1, b ? valueFromInt(b->height) : NIL);
}

// The pixel (x, y) of bitmap, or NULL when there is none.
static const uint8_t* pixelArg(Thread* th) {
    // The arguments are (bmp, x, y) at indexes 2, 1 and 0.
    Bitmap* b = _bitmapGet(stackGet(th, 2));
    int x = valueToInt(stackGet(th, 1)), y = valueToInt(stackGet(th, 0));
    // Any coordinate outside the bitmap, or a missing bitmap, gives null, so the callers return
    // nil.
    if (!b || x < 0 || y < 0 || x >= b->width || y >= b->height) return nullptr;
    return pixelAt(b, x, y);
}

static int bitmapGet(Thread* th, void*) {
    const uint8_t* p = pixelArg(th);
    // Composes 0xRRGGBB from bytes 2, 1 and 0; alpha is left out.
    return stackResult(th, 3, p ? valueFromInt(p[2] << 16 | p[1] << 8 | p[0]) : NIL);
}

static int bitmapGetAlpha(Thread* th, void*) {
    const uint8_t* p = pixelArg(th);
    return stackResult(th, 3, p ? valueFromInt(p[3]) : NIL);
}

static int bitmapErase(Thread* th, void*) {
    zlkbitmapErase(_bitmapGet(stackGet(th, 1)), valueToInt(stackGet(th, 0)));
    // Dropping the colour leaves bmp as the result.
    return stackDrop(th, 1);
}

static int bitmapEraseAlpha(Thread* th, void*) {
    zlkbitmapErasealpha(_bitmapGet(stackGet(th, 1)), valueToInt(stackGet(th, 0)));
    return stackDrop(th, 1);
}

static int bitmapToTab(Thread* th, void*) {
    Bitmap* b = _bitmapGet(stackGet(th, 0));
    int64_t count = b ? (int64_t)b->width * b->height : 0;
    // A missing bitmap, or one with more pixels than a table can hold, gives nil.
    if (!b || count > BLOCK_MAX_WORDS) return stackResult(th, 1, NIL);
    Value t = stackPushmalloc(th, count, BlockKind::Table);
    // Numbers only: nothing for the collector to see.
    if (t != NIL) zlkbitmapExportzlk32(b, blockSlots(valueToBlock(t)));
    return stackResultTop(th, 1);
}

static int bitmapFromTab(Thread* th, void*) {
    Bitmap* b = _bitmapGet(stackGet(th, 1));
    Block* t = valueTable(stackGet(th, 0));
    // zlkbitmapImportzlk32 ignores a table whose size is not width * height.
    if (b && t) zlkbitmapImportzlk32(b, blockSlots(t), tableSize(t));
    return stackDrop(th, 1);
}

// Arguments (dst, xd, yd, src, xs, ys, w, h, ...) of the blits, n of them in all.
struct BlitArgs {
    Bitmap* dst;
    Bitmap* src;
    int xd, yd, xs, ys, w, h;
};
static bool blitArgs(Thread* th, int n, BlitArgs* a) {
    // The first argument is deepest, at n - 1. With n = 8 the indexes are dst 7, xd 6, yd 5, src
    // 4, xs 3, ys 2, w 1, h 0.
    a->dst = _bitmapGet(stackGet(th, n - 1));
    a->src = _bitmapGet(stackGet(th, n - 4));
    if (!a->dst || !a->src) return false;
    a->xd = valueToInt(stackGet(th, n - 2));
    a->yd = valueToInt(stackGet(th, n - 3));
    a->xs = valueToInt(stackGet(th, n - 5));
    a->ys = valueToInt(stackGet(th, n - 6));
    // A nil w or h stands for the source's full width or height.
    a->w = sizeOr(stackGet(th, n - 7), a->src->width);
    a->h = sizeOr(stackGet(th, n - 8), a->src->height);
    return true;
}

typedef void (*PlainBlit)(Bitmap*, int, int, Bitmap*, int, int, int, int);

template <PlainBlit BLIT>
static int plainBlit(Thread* th, void*) {
    BlitArgs a;
    if (blitArgs(th, 8, &a)) BLIT(a.dst, a.xd, a.yd, a.src, a.xs, a.ys, a.w, a.h);
    // Dropping seven arguments leaves dst as the result.
    return stackDrop(th, 7);
}

static int bitmapToBitmap(Thread* th, void*) {
    BlitArgs a;
    Value key = stackGet(th, 0);
    // With n = 9 the blit arguments sit at indexes 8 to 1, and the key at 0; a nil key copies
    // every pixel.
    if (blitArgs(th, 9, &a)) {
        if (key == NIL) zlkbitmapBlit(a.dst, a.xd, a.yd, a.src, a.xs, a.ys, a.w, a.h);
        else zlkbitmapBlitTransp(a.dst, a.xd, a.yd, a.src, a.xs, a.ys, a.w, a.h, valueToInt(key));
    } else if (stackGet(th, 5) == NIL) {
        zlkbitmapCapture();
    }
    return stackDrop(th, 8);
}

static int bitmapStretch(Thread* th, void*) {
    // dst is at 10 and src at 5. The ints are xd, yd, wd, hd at 9 to 6 and xs, ys, ws, hs at 4 to
    // 1.
    Bitmap* dst = _bitmapGet(stackGet(th, 10));
    Bitmap* src = _bitmapGet(stackGet(th, 5));
    if (dst && src) {
        int v[9];
        for (int i = 0; i < 4; i++) v[i] = valueToInt(stackGet(th, 9 - i));
        for (int i = 4; i < 8; i++) v[i] = valueToInt(stackGet(th, 8 - i));
        Value key = stackGet(th, 0);
        if (key == NIL) zlkbitmapStretch(dst, v[0], v[1], v[2], v[3], src, v[4], v[5], v[6], v[7]);
        else zlkbitmapStretchTransp(dst, v[0], v[1], v[2], v[3], src, v[4], v[5], v[6], v[7], valueToInt(key));
    }
    return stackDrop(th, 10);
}

static int bitmapToBitmapAlpha(Thread* th, void*) {
    // (dst, xd, yd, src, xs, ys, mask, xm, ym, w, h)
    Bitmap* dst = _bitmapGet(stackGet(th, 10));
    // A mask that is not a bitmap falls back to blending by the source's own alpha.
    Bitmap* src = _bitmapGet(stackGet(th, 7));
    Bitmap* mask = _bitmapGet(stackGet(th, 4));
    if (dst && src) {
        int xd = valueToInt(stackGet(th, 9)), yd = valueToInt(stackGet(th, 8));
        int xs = valueToInt(stackGet(th, 6)), ys = valueToInt(stackGet(th, 5));
        int xm = valueToInt(stackGet(th, 3)), ym = valueToInt(stackGet(th, 2));
        // A nil w or h takes the source's size.
        int w = sizeOr(stackGet(th, 1), src->width), h = sizeOr(stackGet(th, 0), src->height);
        if (mask) zlkbitmapBlitalphaEx(dst, xd, yd, src, xs, ys, w, h, mask, xm, ym);
        else zlkbitmapBlitalpha(dst, xd, yd, src, xs, ys, w, h);
    }
    return stackDrop(th, 10);
}

static int bitmapToBitmapAlphaConst(Thread* th, void*) {
    BlitArgs a;
    // The key is at 0 and the constant alpha at 1, so blitArgs reads the other arguments at 9 to
    // 2.
    Value key = stackGet(th, 0);
    int k = valueToInt(stackGet(th, 1)) & 255;
    if (blitArgs(th, 10, &a)) {
        if (key == NIL) zlkbitmapBlitalphaconst(a.dst, a.xd, a.yd, a.src, a.xs, a.ys, a.w, a.h, k);
        else zlkbitmapBlitalphaconstTransp(a.dst, a.xd, a.yd, a.src, a.xs, a.ys, a.w, a.h, k, valueToInt(key));
    }
    return stackDrop(th, 9);
}

static int bitmapToWindow(Thread* th, void*) {
    // (window, xd, yd, bmp, xs, ys, w, h)
    WindowRec* win = _windowGet(stackGet(th, 7));
    Bitmap* b = _bitmapGet(stackGet(th, 4));
    if (win && b && win->window) {
        int xd = valueToInt(stackGet(th, 6)), yd = valueToInt(stackGet(th, 5));
        int xs = valueToInt(stackGet(th, 3)), ys = valueToInt(stackGet(th, 2));
        int w = sizeOr(stackGet(th, 1), b->width), h = sizeOr(stackGet(th, 0), b->height);
        zlkbitmapBlitScreen(b, win, xd, yd, xs, ys, w, h);
    }
    return stackDrop(th, 7);
}

static int clipboardCopyS(Thread* th, void* user) {
    Block* s = valueBinary(stackGet(th, 0));
    HwindowContext* c = hostGetHWindow(static_cast<Memory*>(user));
    // No display: the copy is lost, the program goes on.
    if (s && c && !hwindowStartX(c)) {
        // XStoreBytes takes an int length, so longer strings are cut to 0x7FFFFFFF bytes.
        int64_t n = binaryLength(s);
        XStoreBytes(c->display, binaryBytes(s), n > 0x7FFFFFFF ? 0x7FFFFFFF : (int)n);
        XFlush(c->display);
    }
    return 0;
}

static int clipboardPasteS(Thread* th, void* user) {
    HwindowContext* c = hostGetHWindow(static_cast<Memory*>(user));
    // With no display the result is nil; the native takes no arguments.
    if (!c || hwindowStartX(c)) return stackResult(th, 0, NIL);
    int n = 0;
    // XFetchBytes returns Xlib's own copy, which must go back through XFree.
    char* bytes = XFetchBytes(c->display, &n);
    if (!bytes || n <= 0) {
        if (bytes) XFree(bytes);
        return stackResult(th, 0, NIL);
    }
    // The string ends at the first zero byte, if there is one.
    const void* zero = std::memchr(bytes, 0, (size_t)n);
    int64_t length = zero ? static_cast<const char*>(zero) - bytes : n;
    stackPushbinary(th, bytes, length);
    XFree(bytes);
    return 0;
}

// ---------------------------------------------------------------- drawing

// An integer argument; nil reads as 0.
static int intArg(Thread* th, int i) {
    Value v = stackGet(th, i);
    return v == NIL ? 0 : valueToInt(v);
}

static int bitmapPlot(Thread* th, void*) {
    // The arguments are (bmp, x, y, colour) at 3 to 0; nil numbers read as 0.
    if (Bitmap* b = _bitmapGet(stackGet(th, 3))) zlkbitmapDrawplot(b, intArg(th, 2), intArg(th, 1), intArg(th, 0));
    return stackDrop(th, 3);
}

static int bitmapLine(Thread* th, void*) {
    // The arguments are (bmp, x1, y1, x2, y2, colour) at 5 to 0.
    if (Bitmap* b = _bitmapGet(stackGet(th, 5)))
        zlkbitmapDrawline(b, intArg(th, 4), intArg(th, 3), intArg(th, 2), intArg(th, 1), intArg(th, 0));
    return stackDrop(th, 5);
}

typedef void (*ShapeFn)(Bitmap*, int, int, int, int, int);

// What a nil width or height means to a shape: the bitmap's size, nothing drawn, or 0.
enum class NilSize { Full, Nothing, Zero };

// (bmp, x, y, w, h, colour)
template <ShapeFn SHAPE, NilSize NILSIZE>
static int shape(Thread* th, void*) {
    Bitmap* b = _bitmapGet(stackGet(th, 5));
    Value w = stackGet(th, 2), h = stackGet(th, 1);
    // In Nothing mode a nil w or h draws nothing.
    if (b && (NILSIZE != NilSize::Nothing || (w != NIL && h != NIL))) {
        // Full mode turns a nil size into the bitmap's size; Zero mode lets intArg read it as 0.
        bool full = NILSIZE == NilSize::Full;
        SHAPE(b, intArg(th, 4), intArg(th, 3), full ? sizeOr(w, b->width) : intArg(th, 2),
              full ? sizeOr(h, b->height) : intArg(th, 1), intArg(th, 0));
    }
    return stackDrop(th, 5);
}

static int bitmapBoxM(Thread* th, void*) {
    // The arguments are (bmp, x, y, w, h, colour1, colour2, mode) at 7 to 0; a nil w or h takes
    // the bitmap's size.
    if (Bitmap* b = _bitmapGet(stackGet(th, 7)))
        zlkbitmapDrawboxtrame(b, intArg(th, 6), intArg(th, 5), sizeOr(stackGet(th, 4), b->width),
                              sizeOr(stackGet(th, 3), b->height), intArg(th, 2), intArg(th, 1), intArg(th, 0));
    return stackDrop(th, 7);
}

// The non-nil elements of a list of tuples of n integers, in list order; NULL
// with count 0 when there are none. The caller frees the array.
static PolyVertex* listVertices(Value list, int n, int* count) {
    // The first pass counts the elements that are tables; anything else is skipped in both passes.
    int64_t k = 0;
    for (Block* c = _listCell(list); c; c = _listCell(_listNext(c)))
        if (valueTable(blockSlots(c)[0])) k++;
    *count = 0;
    // With no tuples, or more than an int can count, the result is null and the count 0.
    if (k == 0 || k > 0x7FFFFFFF) return nullptr;
    PolyVertex* v = static_cast<PolyVertex*>(std::malloc((size_t)k * sizeof(PolyVertex)));
    if (!v) return nullptr;
    int i = 0;
    for (Block* c = _listCell(list); c; c = _listCell(_listNext(c))) {
        Block* t = valueTable(blockSlots(c)[0]);
        if (!t) continue;
        Value e[4] = {NIL, NIL, NIL, NIL};
        // Missing tuple slots stay nil and read as 0, and slots beyond n are ignored; with n = 2,
        // u and v are 0.
        for (int j = 0; j < n && j < tableSize(t); j++) e[j] = blockSlots(t)[j];
        auto num = [](Value x) { return x == NIL ? 0 : valueToInt(x); };
        v[i].x = num(e[0]);
        v[i].y = num(e[1]);
        // w is always 1; only u and v carry texture coordinates.
        v[i].w = 1.0f;
        v[i].u = (float)num(e[2]);
        v[i].v = (float)num(e[3]);
        i++;
    }
    *count = i;
    return v;
}

static int bitmapFlatPoly(Thread* th, void*) {
    Bitmap* b = _bitmapGet(stackGet(th, 2));
    if (b) {
        int n;
        PolyVertex* v = listVertices(stackGet(th, 1), 2, &n);
        // Fewer than three vertices draw nothing; v may be null, and freeing null is allowed.
        if (n >= 3) zlkbitmapDrawflatpoly(b, v, n, intArg(th, 0));
        std::free(v);
    }
    return stackDrop(th, 2);
}

static int bitmapPoly(Thread* th, void*) {
    Bitmap* b = _bitmapGet(stackGet(th, 3));
    Bitmap* tex = _bitmapGet(stackGet(th, 1));
    if (b && tex) {
        int n;
        PolyVertex* v = listVertices(stackGet(th, 2), 4, &n);
        if (n >= 3) {
            bool repeat = false;
            // Any texture coordinate outside the texture picks the repeating variants. For a
            // 64-wide texture, u = 64 already counts as outside.
            for (int i = 0; i < n; i++)
                if (v[i].u < 0 || v[i].u >= tex->width || v[i].v < 0 || v[i].v >= tex->height) repeat = true;
            Value key = stackGet(th, 0);
            if (key == NIL) (repeat ? zlkbitmapDrawpolybigger : zlkbitmapDrawpoly)(b, v, n, tex);
            else (repeat ? zlkbitmapDrawpolybiggercolorkey : zlkbitmapDrawpolycolorkey)(b, v, n, tex, valueToInt(key));
        }
        std::free(v);
    }
    return stackDrop(th, 3);
}

// ---------------------------------------------------------------- scaling and planes

static int bitmapScale(Thread* th, void*) {
    Bitmap* dst = _bitmapGet(stackGet(th, 1));
    Bitmap* src = _bitmapGet(stackGet(th, 0));
    // A nil or non-bitmap argument on either side changes nothing, and dst stays the result.
    if (dst && src) zlkbitmapScale(dst, src);
    return stackDrop(th, 1);
}

template <void (*FN)(Bitmap*)>
static int inPlace(Thread* th, void*) {
    // Returning 0 leaves bmp on the stack as the result.
    if (Bitmap* b = _bitmapGet(stackGet(th, 0))) FN(b);
    return 0;
}

// (bytes, bitmap, channel): the plane's length is width x height, or a quarter
// of it for the halved planes; any other length leaves everything as it was.
template <bool QUARTER>
static int64_t planeLength(const Bitmap* b) {
    // Halved planes round each side down: a 5 x 3 bitmap gives a 2 x 1 plane of 2 bytes.
    return QUARTER ? (int64_t)(b->width / 2) * (b->height / 2) : (int64_t)b->width * b->height;
}

template <bool QUARTER>
static int bitmapExtractN(Thread* th, void*) {
    Block* buf = valueBinary(stackGet(th, 2));
    Bitmap* b = _bitmapGet(stackGet(th, 1));
    // The string must hold exactly the plane's length; any other length changes nothing.
    if (buf && b && binaryLength(buf) == planeLength<QUARTER>(b))
        (QUARTER ? zlkbitmapExtract4 : zlkbitmapExtract)(b, reinterpret_cast<uint8_t*>(binaryBytes(buf)),
                                                       intArg(th, 0));
    return stackDrop(th, 2);
}

template <bool QUARTER>
static int bitmapInsertN(Thread* th, void*) {
    Block* buf = valueBinary(stackGet(th, 2));
    Bitmap* b = _bitmapGet(stackGet(th, 1));
    if (buf && b && binaryLength(buf) == planeLength<QUARTER>(b))
        (QUARTER ? zlkbitmapInsert4 : zlkbitmapInsert)(b, reinterpret_cast<const uint8_t*>(binaryBytes(buf)),
                                                     intArg(th, 0));
    return stackDrop(th, 2);
}

// ---------------------------------------------------------------- fonts and text

static const Font* fontOr(Value v) {
    // Any value that is not a font stands for systemFont.
    const Font* f = _fontGet(v);
    return f ? f : systemFont;
}

static int fontFromData(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    Font* f = zlkfontCreate();
    // Data that zlkfontLoad refuses deletes the new font and gives nil.
    if (f && zlkfontLoad(f, reinterpret_cast<const uint8_t*>(binaryBytes(s)), binaryLength(s)) != 0) {
        zlkfontDelete(f);
        f = nullptr;
    }
    if (!f) return stackResult(th, 1, NIL);
    stackPushExternal(th, f, fontForget, nullptr);
    return stackResultTop(th, 1);
}

static int fontDestroy(Thread* th, void*) {
    Value v = stackGet(th, 0);
    if (_fontGet(v)) memoryExternalRelease(th->memory, valueToBlock(v), 0);
    return 0;
}

static int fontW(Thread* th, void*) { return stackResult(th, 1, valueFromInt(zlkfontWidth(fontOr(stackGet(th, 0))))); }
static int fontH(Thread* th, void*) {
    return stackResult(th, 1, valueFromInt(zlkfontHeight(fontOr(stackGet(th, 0)))));
}

template <int ENCODING>
static int fontStringW(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 2, NIL);
    int64_t w = zlkfontStringW(fontOr(stackGet(th, 1)), binaryBytes(s), binaryLength(s), ENCODING);
    // Widths above 0x3FFFFFFF are clamped to that value before becoming an int result.
    return stackResult(th, 2, valueFromInt((int32_t)(w > 0x3FFFFFFF ? 0x3FFFFFFF : w)));
}

template <int ENCODING>
static int fontStringH(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 2, NIL);
    return stackResult(th, 2, valueFromInt(zlkfontStringH(fontOr(stackGet(th, 1)), binaryBytes(s), binaryLength(s),
                                                          ENCODING)));
}

template <int ENCODING>
static int bitmapText(Thread* th, void*) {
    // (bmp, x, y, align, text, font, colour, background)
    Bitmap* b = _bitmapGet(stackGet(th, 7));
    // The text is at index 3. The other arguments are x 6, y 5, align 4, font 2, colour 1 and bg
    // 0, and a nil bg is passed as -1.
    Block* s = valueBinary(stackGet(th, 3));
    if (b && s) {
        Value bg = stackGet(th, 0);
        zlkbitmapDrawtext(b, intArg(th, 6), intArg(th, 5), intArg(th, 4), binaryBytes(s), binaryLength(s),
                          intArg(th, 1), bg == NIL ? -1 : valueToInt(bg), fontOr(stackGet(th, 2)), ENCODING);
    }
    return stackDrop(th, 7);
}

static int fontBitmap(Thread* th, void* user) {
    // The colour is at index 0 and the font at 1. A null atlas is pushed as nil.
    Bitmap* b = zlkfontGetBitmap(static_cast<Memory*>(user), fontOr(stackGet(th, 1)), intArg(th, 0));
    pushBitmap(th, b);
    return stackResultTop(th, 2);
}

template <int ENCODING>
static int polyText(Thread* th, void*) {
    // ENCODING is 0, 8 or 16, Latin-1, UTF-8 or UTF-16 by the rows below.
    return polyText_(th, ENCODING);
}

// ---------------------------------------------------------------- image files

Bitmap* zlkbitmapFromImage(Memory* memory, const uint8_t* bytes, int64_t length) {
    int w = 0, h = 0;
    // Null bytes, for instance a file that could not be read, give null without calling the
    // reader.
    uint8_t* pixels = bytes ? stdloadImage(bytes, length, &w, &h) : nullptr;
    if (!pixels) return nullptr;
    // The reader's buffer becomes the bitmap's pixels: a copy would double the
    // peak of a large picture and cost a pass over it.
    Bitmap* b = zlkbitmapAdopt(memory, pixels, w, h);
    // A picture that Adopt refuses, because it is empty or over the size limit, returns its buffer
    // through the reader's own release.
    if (!b) stdloadImageRelease(pixels);
    return b;
}

// A picture from the reading chain, replacing nargs arguments. No collection
// may happen while the reader runs over bytes that live on the heap.
static int resultImage(Thread* th, int nargs, const uint8_t* bytes, int64_t length) {
    // On success the bitmap is pushed and replaces the nargs arguments; otherwise nil does.
    Bitmap* b = zlkbitmapFromImage(th->memory, bytes, length);
    if (!b) return stackResult(th, nargs, NIL);
    pushBitmap(th, b);
    return stackResultTop(th, nargs);
}

// The whole content of the file named by a path argument, or NULL; the caller frees it.
static char* fileContent(Thread* th, Value path, int64_t* size) {
    Block* s = valueBinary(path);
    // A name holding a NUL byte would name another file to C.
    if (!s || (int64_t)std::strlen(binaryBytes(s)) != binaryLength(s)) return nullptr;
    // Files are resolved through the memory's path list, and at most BINARY_MAX_LENGTH bytes are
    // read.
    File* f = fileCreate(th->memory->paths);
    if (!f) return nullptr;
    char* content = fileOpenread(f, binaryBytes(s)) == 0 ? fileGetcontentUpto(f, size, BINARY_MAX_LENGTH) : nullptr;
    fileDelete(f);
    return content;
}

static int bitmapFromFile(Thread* th, void*) {
    int64_t size = 0;
    // An unreadable path gives null content, which resultImage turns into nil.
    char* content = fileContent(th, stackGet(th, 0), &size);
    int k = resultImage(th, 1, reinterpret_cast<const uint8_t*>(content), size);
    // The file's bytes are freed after decoding, since the bitmap holds its own pixels.
    std::free(content);
    return k;
}

static int bitmapFromData(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    // The readers allocate with malloc only: the string stays where it is
    // until the bitmap's record goes on the heap, after the reading.
    return resultImage(th, 1, reinterpret_cast<const uint8_t*>(binaryBytes(s)), binaryLength(s));
}

// Encoded bytes become the string result (NULL gives nil) and are freed.
static int resultEncoded(Thread* th, int nargs, uint8_t* bytes, int64_t length, void (*release)(uint8_t*)) {
    if (!bytes) return stackResult(th, nargs, NIL);
    // The string result is built before release frees the encoder's buffer.
    int k = _resultBytes(th, nargs, reinterpret_cast<const char*>(bytes), length);
    release(bytes);
    return k;
}

static int bitmapToPng(Thread* th, void*) {
    Bitmap* b = _bitmapGet(stackGet(th, 1));
    int64_t length = 0;
    // A non-zero alpha argument keeps the alpha channel in the PNG.
    uint8_t* png = b ? stdmakePng(b->pixels, &length, b->width, b->height, intArg(th, 0), 0) : nullptr;
    return resultEncoded(th, 2, png, length, stdmakePngRelease);
}

static int bitmapToJpg(Thread* th, void*) {
    Bitmap* b = _bitmapGet(stackGet(th, 1));
    Value q = stackGet(th, 0);
    // A nil quality means 75; other values are clamped to 0..100.
    int quality = q == NIL ? 75 : valueToInt(q);
    quality = quality > 100 ? 100 : quality < 0 ? 0 : quality;
    int64_t length = 0;
    uint8_t* jpg = b ? stdmakeJpg(b->pixels, b->width, b->height, quality, &length, 2, 1, 0, 4) : nullptr;
    return resultEncoded(th, 2, jpg, length, stdmakeJpgRelease);
}

// [screen width, screen height, background, frames], each frame [bitmap, x, y,
// marker, disposal, delay] with nil for -1.
static int bitmapFromGif(Thread* th, void*) {
    int64_t size = 0;
    char* content = fileContent(th, stackGet(th, 0), &size);
    GifPicture* p = content ? stdloadGifAnimated(reinterpret_cast<const uint8_t*>(content), size) : nullptr;
    std::free(content);
    if (!p) return stackResult(th, 1, NIL);
    // Frames are collected first so that the list can be built from its last frame back to its
    // first.
    std::vector<GifFrame*> frames;
    for (GifFrame* f = p->first; f; f = f->next) frames.push_back(f);
    auto orNil = [](int v) { return v == -1 ? NIL : valueFromInt(v); };
    // The width, height and background are pushed, then nil as the tail of the list.
    stackPush(th, valueFromInt(p->width));
    stackPush(th, valueFromInt(p->height));
    stackPush(th, valueFromInt(p->background));
    stackPush(th, NIL);   // the list, built from its end
    for (size_t i = frames.size(); i-- > 0;) {
        GifFrame* f = frames[i];
        // A frame whose bitmap cannot be created gets nil in its place.
        Bitmap* b = zlkbitmapCreate(th->memory, f->width, f->height);
        if (b) zlkbitmapImport32(b, f->pixels);
        pushBitmap(th, b);
        stackPush(th, valueFromInt(f->x));
        stackPush(th, valueFromInt(f->y));
        stackPush(th, orNil(f->transparent));
        stackPush(th, orNil(f->disposal));
        stackPush(th, orNil(f->delay));
        // The frame's six values become one tuple. The list so far (index 1) is paired with it
        // into a new cell, and that cell replaces the old list on the stack.
        stackDeftab(th, 6);
        stackPush(th, stackGet(th, 1));
        stackDeftab(th, 2);
        stackSet(th, 1, stackGet(th, 0));
        stackDrop(th, 1);
    }
    // The decoded picture is released once every frame's pixels have been copied into bitmaps.
    stdloadGifAnimatedRelease(p);
    // The four values form the result tuple.
    stackDeftab(th, 4);
    return stackResultTop(th, 1);
}

static int bitmapToGif(Thread* th, void*) {
    // (bmp, palette, bits, interlace)
    Bitmap* b = _bitmapGet(stackGet(th, 3));
    if (!b) return stackResult(th, 4, NIL);
    Value v = stackGet(th, 1);
    // Bits default to 1 and are clamped to 1..8, so the palette holds 2 to 256 colours.
    int bits = v == NIL ? 1 : valueToInt(v);
    bits = bits <= 0 ? 1 : bits > 8 ? 8 : bits;
    int colours = 1 << bits;
    uint8_t palette[256 * 3] = {};
    Value list = stackGet(th, 2);
    // Any non-nil list counts as a given palette, even a short one; missing entries and channels
    // stay 0.
    bool given = list != NIL;
    int k = 0;
    // At most 2^bits entries are read, each channel taken modulo 256.
    for (Block* c = _listCell(list); c && k < colours; c = _listCell(_listNext(c)), k++) {
        Block* t = valueTable(blockSlots(c)[0]);
        for (int j = 0; t && j < 3 && j < tableSize(t); j++) {
            Value e = blockSlots(t)[j];
            palette[3 * k + j] = (uint8_t)((e == NIL ? 0 : valueToInt(e)) & 255);
        }
    }
    int64_t length = 0;
    uint8_t* gif = stdmakeGif(b->pixels, b->width, b->height, bits, intArg(th, 0), given ? palette : nullptr, &length);
    return resultEncoded(th, 4, gif, length, stdmakeGifRelease);
}

// Always nil: all three arguments are dropped.
static int fontCreate(Thread* th, void*) { return stackResult(th, 3, NIL); }

// These signature strings are shared by the rows below and undefined after the table.
#define BLIT8 "fun[Bitmap I I Bitmap I I I I]Bitmap"
#define TEXT "fun[Bitmap I I I S Font I I]Bitmap"
#define SHAPE "fun[Bitmap I I I I I]Bitmap"
#define POLYTEXT "fun[Font S F F F F][tab F tab F]"
// One row per native, in registration order.
static constexpr NativeRow bitmaprows[] = {
    {nullptr, 0, NATIVE_TYPE, "Bitmap", "a picture of 32-bit pixels (blue, green, red, alpha)"},
    {nullptr, 0, NATIVE_TYPE, "Window", "a window on the screen, made by the window natives"},
    {"bitmapCreate", bitmapCreate, 2, "fun[I I]Bitmap",
     "(w, h): a new w x h bitmap of undefined pixels; nil when w or h < 0"},
    {"bitmapDestroy", bitmapDestroy, 1, "fun[Bitmap]Bitmap", "(bmp): releases the bitmap; the argument (nil for nil)"},
    {"bitmapErase", bitmapErase, 2, "fun[Bitmap I]Bitmap", "(bmp, colour): fills the whole bitmap with colour; bmp (nil for nil; a released bmp is given back unchanged)"},
    {"bitmapToWindow", bitmapToWindow, 8, "fun[Window I I Bitmap I I I I]Window",
     "(window, xd, yd, bmp, xs, ys, w, h): shows a part of bmp in the window, nil w or h meaning bmp's; window"},
    {"bitmapFromFile", bitmapFromFile, 1, "fun[S]Bitmap",
     "(path): the BMP, PNG, GIF or JPEG picture in the file; nil when it cannot be read or decoded"},
    {"bitmapLine", bitmapLine, 6, SHAPE, "(bmp, x1, y1, x2, y2, colour): draws a line; bmp (nil for nil; a released bmp is given back unchanged)"},
    {"bitmapToBitmap", bitmapToBitmap, 9, "fun[Bitmap I I Bitmap I I I I I]Bitmap",
     "(dst, xd, yd, src, xs, ys, w, h, key): copies a part of src, nil w or h meaning src's, skipping colour key unless nil; dst"},
    {"bitmapStretch", bitmapStretch, 11, "fun[Bitmap I I I I Bitmap I I I I I]Bitmap",
     "(dst, xd, yd, wd, hd, src, xs, ys, ws, hs, key): copies a ws x hs part of src scaled to wd x hd, skipping colour key unless nil; dst"},
    {"bitmapToBitmapEor", plainBlit<zlkbitmapBliteor>, 8, BLIT8,
     "(dst, xd, yd, src, xs, ys, w, h): exclusive-ors a part of src into dst, nil w or h meaning src's; dst"},
    {"bitmapToBitmapAdd", plainBlit<zlkbitmapBlitadd>, 8, BLIT8,
     "(dst, xd, yd, src, xs, ys, w, h): adds a part of src to dst, saturating, nil w or h meaning src's; dst"},
    {"bitmapToBitmapMul", plainBlit<zlkbitmapBlitmul>, 8, BLIT8,
     "(dst, xd, yd, src, xs, ys, w, h): multiplies dst by a part of src, nil w or h meaning src's; dst"},
    {"bitmapToBitmapAlpha", bitmapToBitmapAlpha, 11, "fun[Bitmap I I Bitmap I I Bitmap I I I I]Bitmap",
     "(dst, xd, yd, src, xs, ys, mask, xm, ym, w, h): blends a part of src by its alpha, or channel by channel by mask's when given, nil w or h meaning src's; dst"},
    {"bitmapToBitmapAlphaConst", bitmapToBitmapAlphaConst, 10, "fun[Bitmap I I Bitmap I I I I I I]Bitmap",
     "(dst, xd, yd, src, xs, ys, w, h, alpha, key): blends a part of src at alpha modulo 256, nil w or h meaning src's, skipping colour key unless nil; dst"},
    {"bitmapW", bitmapW, 1, "fun[Bitmap]I", "(bmp): the width; nil for nil or released"},
    {"bitmapH", bitmapH, 1, "fun[Bitmap]I", "(bmp): the height; nil for nil or released"},
    {nullptr, 0, NATIVE_TYPE, "Font", "a bitmap font; nil stands for the built-in one"},
    {"bitmapText", bitmapText<0>, 8, TEXT,
     "(bmp, x, y, align, text, font, colour, bg): draws Latin-1 text, on bg unless nil; bmp"},
    {"fontW", fontW, 1, "fun[Font]I", "(font): the width of its letter A, the built-in font for nil"},
    {"fontH", fontH, 1, "fun[Font]I", "(font): its line height, the built-in font for nil"},
    {"ALIGN_BASELINE", 8, NATIVE_CONST, "I", "bitmapText alignment: y is the bottom, as ALIGN_BOTTOM"},
    {"ALIGN_BOTTOM", 4, NATIVE_CONST, "I", "bitmapText alignment: y is the bottom"},
    {"ALIGN_TOP", 0, NATIVE_CONST, "I", "bitmapText alignment: y is the top"},
    {"ALIGN_CENTER", 2, NATIVE_CONST, "I", "bitmapText alignment: x is the centre"},
    {"ALIGN_RIGHT", 1, NATIVE_CONST, "I", "bitmapText alignment: x is the right end"},
    {"ALIGN_LEFT", 0, NATIVE_CONST, "I", "bitmapText alignment: x is the left end"},
    {"bitmapFromGif", bitmapFromGif, 1, "fun[S][I I I list[Bitmap I I I I I]]",
     "(path): [width height background frames] of a GIF file, each frame [bmp x y transparent disposal delay]; nil when unreadable"},
    {"bitmapFromTab", bitmapFromTab, 2, "fun[Bitmap tab I]Bitmap",
     "(bmp, tab): sets the pixels from 0xRRGGBB integers, opaque, when tab has w x h slots; bmp (nil for nil; a released bmp is given back unchanged)"},
    {"bitmapToTab", bitmapToTab, 1, "fun[Bitmap]tab I",
     "(bmp): the pixels as 0xRRGGBB integers, row by row; nil for nil or released"},
    {"bitmapBox", shape<zlkbitmapDrawbox, NilSize::Nothing>, 6, SHAPE,
     "(bmp, x, y, w, h, colour): draws a rectangle outline, nothing for nil w or h; bmp"},
    {"bitmapBoxF", shape<zlkbitmapDrawboxf, NilSize::Full>, 6, SHAPE,
     "(bmp, x, y, w, h, colour): fills a rectangle, nil w or h meaning bmp's; bmp"},
    {"bitmapCircleF", shape<zlkbitmapDrawcirclef, NilSize::Zero>, 6, SHAPE,
     "(bmp, x, y, w, h, colour): fills the ellipse in the box; bmp (nil for nil; a released bmp is given back unchanged)"},
    {"bitmapCircle", shape<zlkbitmapDrawcircle, NilSize::Zero>, 6, SHAPE,
     "(bmp, x, y, w, h, colour): draws the outline of the ellipse in the box; bmp (nil for nil; a released bmp is given back unchanged)"},
    {"bitmapFlatPoly", bitmapFlatPoly, 3, "fun[Bitmap list[I I] I]Bitmap",
     "(bmp, points, colour): fills the polygon of the [x y] points, nil ones skipped, when there are 3 or more; bmp"},
    {"bitmapPoly", bitmapPoly, 4, "fun[Bitmap list[I I I I] Bitmap I]Bitmap",
     "(bmp, points, texture, key): fills the polygon of 3 or more [x y u v] points with texture, repeated when u or v leave it, skipping colour key unless nil; bmp"},
    {"bitmapPlot", bitmapPlot, 4, "fun[Bitmap I I I]Bitmap", "(bmp, x, y, colour): sets one pixel; bmp (nil for nil; a released bmp is given back unchanged)"},
    {"fontCreate", fontCreate, 3, "fun[S I I]Font", "(name, size, style): no system fonts here; nil"},
    {"FONT_BOLD", 1, NATIVE_CONST, "I", "font style bit 1: bold (read by nothing)"},
    {"FONT_ITALIC", 2, NATIVE_CONST, "I", "font style bit 2: italic (read by nothing)"},
    {"FONT_UNDERLINE", 4, NATIVE_CONST, "I", "font style bit 4: underlined (read by nothing)"},
    {"FONT_STRIKED", 8, NATIVE_CONST, "I", "font style bit 8: struck through (read by nothing)"},
    {"FONT_PIXEL", 16, NATIVE_CONST, "I", "font style bit 16: size in pixels (read by nothing)"},
    {"fontDestroy", fontDestroy, 1, "fun[Font]Font", "(font): releases the font; the argument (nil for nil)"},
    {"bitmapToGif", bitmapToGif, 4, "fun[Bitmap list[I I I] I I]S",
     "(bmp, palette, bits, interlace): GIF bytes of 2^bits colours (bits 1..8), interlaced unless 0, with the [r g b] palette or a quantized one for nil; nil for nil or released"},
    {"bitmapScale", bitmapScale, 2, "fun[Bitmap Bitmap]Bitmap",
     "(dst, src): scales the whole src into the whole dst; dst (nil when dst is nil; a nil src changes nothing)"},
    {"bitmapToJpg", bitmapToJpg, 2, "fun[Bitmap I]S",
     "(bmp, quality): JPEG bytes at quality 0..100 (75 for nil); nil for nil, released or empty"},
    {"clipboardCopyS", clipboardCopyS, 1, "fun[S]S",
     "(text): puts text in the X cut buffer 0, nothing without a display; text (nil for nil)"},
    {"clipboardPasteS", clipboardPasteS, 0, "fun[]S",
     "(): the X cut buffer 0 up to its first zero byte; nil when empty or without a display"},
    {"fontStringW", fontStringW<0>, 2, "fun[Font S]I", "(font, text): the width of Latin-1 text; nil for nil text"},
    {"fontStringH", fontStringH<0>, 2, "fun[Font S]I", "(font, text): the height of Latin-1 text; nil for nil text"},
    {"bitmapRgb2Yuv", inPlace<zlkbitmapRgb2yuv>, 1, "fun[Bitmap]Bitmap",
     "(bmp): converts the pixels from RGB to YUV in place, Y, U and V taking the red, green and blue bytes (the formula is under YUV above); bmp (nil for nil; a released bmp is given back unchanged)"},
    {"bitmapYuv2Rgb", inPlace<zlkbitmapYuv2rgb>, 1, "fun[Bitmap]Bitmap",
     "(bmp): converts the pixels from YUV to RGB in place, each channel clamped to 0..255 (the formula is under YUV above); bmp (nil for nil; a released bmp is given back unchanged)"},
    {"bitmapExtract", bitmapExtractN<false>, 3, "fun[B Bitmap I]B",
     "(buf, bmp, channel): copies channel 0 red, 1 green or 2 blue of every pixel into buf when it holds w x h bytes; buf (nil when buf is nil; a nil bmp changes nothing)"},
    {"bitmapInsert", bitmapInsertN<false>, 3, "fun[S Bitmap I]S",
     "(bytes, bmp, channel): sets channel 0 red, 1 green or 2 blue of every pixel from bytes when it holds w x h; bytes (nil when bytes is nil; a nil bmp changes nothing)"},
    {"bitmapExtract4", bitmapExtractN<true>, 3, "fun[B Bitmap I]B",
     "(buf, bmp, channel): channel 0 red, 1 green or 2 blue averaged over 2 x 2 pixels into buf when it holds (w/2) x (h/2) bytes; buf (nil when buf is nil; a nil bmp changes nothing)"},
    {"bitmapInsert4", bitmapInsertN<true>, 3, "fun[S Bitmap I]S",
     "(bytes, bmp, channel): sets channel 0 red, 1 green or 2 blue of each 2 x 2 pixels when bytes holds (w/2) x (h/2); bytes (nil when bytes is nil; a nil bmp changes nothing)"},
    {"bitmapFromData", bitmapFromData, 1, "fun[S]Bitmap",
     "(bytes): the BMP, PNG, GIF or JPEG picture held in bytes; nil when it cannot be decoded"},
    {"bitmapBoxM", bitmapBoxM, 8, "fun[Bitmap I I I I I I I]Bitmap",
     "(bmp, x, y, w, h, colour1, colour2, mode): fills a rectangle with a row pattern of two colours chosen by mode 0..3, nil w or h meaning bmp's; bmp"},
    {"fontFromData", fontFromData, 1, "fun[S]Font",
     "(bytes): the font held in \"FNT0\" bytes (the layout is under Fonts above); nil for nil or refused data"},
    {"bitmapGet", bitmapGet, 3, "fun[Bitmap I I]I",
     "(bmp, x, y): the colour 0xRRGGBB of a pixel; nil for nil or released bmp or (x, y) outside"},
    {"bitmapToPng", bitmapToPng, 2, "fun[Bitmap I]S",
     "(bmp, alpha): PNG bytes, with the alpha channel when alpha is non-zero; nil for nil, released or a failed encoding"},
    {"bitmapEraseAlpha", bitmapEraseAlpha, 2, "fun[Bitmap I]Bitmap",
     "(bmp, alpha): sets the alpha of every pixel; bmp (nil for nil; a released bmp is given back unchanged)"},
    {"bitmapAlphaToGray", plainBlit<zlkbitmapBlitalphatogray>, 8, BLIT8,
     "(dst, xd, yd, src, xs, ys, w, h): writes the alpha of a part of src as grey into dst, nil w or h meaning src's; dst"},
    {"bitmapGrayToAlpha", plainBlit<zlkbitmapBlitgraytoalpha>, 8, BLIT8,
     "(dst, xd, yd, src, xs, ys, w, h): writes the red (grey) level of a part of src as the alpha of dst, nil w or h meaning src's; dst"},
    {"bitmapText8", bitmapText<8>, 8, TEXT,
     "(bmp, x, y, align, text, font, colour, bg): draws UTF-8 text, on bg unless nil; bmp"},
    {"fontStringW8", fontStringW<8>, 2, "fun[Font S]I", "(font, text): the width of UTF-8 text; nil for nil text"},
    {"fontStringH8", fontStringH<8>, 2, "fun[Font S]I", "(font, text): the height of UTF-8 text; nil for nil text"},
    {"bitmapText16", bitmapText<16>, 8, TEXT,
     "(bmp, x, y, align, text, font, colour, bg): draws UTF-16 text, on bg unless nil; bmp"},
    {"fontStringW16", fontStringW<16>, 2, "fun[Font S]I", "(font, text): the width of UTF-16 text; nil for nil text"},
    {"fontStringH16", fontStringH<16>, 2, "fun[Font S]I", "(font, text): the height of UTF-16 text; nil for nil text"},
    {"fontBitmap", fontBitmap, 2, "fun[Font I]Bitmap",
     "(font, colour): a new bitmap of the font's character atlas for GL; nil when the font has no pixels"},
    {"polyText", polyText<0>, 6, POLYTEXT,
     "(font, text, right, bottom, x, y): [vertices texcoords] of Latin-1 text drawn from the font's atlas; nil for nil text"},
    {"polyText8", polyText<8>, 6, POLYTEXT,
     "(font, text, right, bottom, x, y): [vertices texcoords] of UTF-8 text drawn from the font's atlas; nil for nil text"},
    {"polyText16", polyText<16>, 6, POLYTEXT,
     "(font, text, right, bottom, x, y): [vertices texcoords] of UTF-16 text drawn from the font's atlas; nil for nil text"},
    {"bitmapGetAlpha", bitmapGetAlpha, 3, "fun[Bitmap I I]I",
     "(bmp, x, y): the alpha of a pixel; nil for nil or released bmp or (x, y) outside"},
};
#undef BLIT8
#undef TEXT
#undef SHAPE
#undef POLYTEXT
// The count must match the table, so adding or removing a row without updating it fails to
// compile.
static_assert(std::size(bitmaprows) == 76);

// The release hook frees the built-in font that bitmapInit created.
static void bitmapRelease(void*) { releasesystemfont(); }

int bitmapInit(Memory* m) {
    // The colour tables are built before any native can blit.
    initcolortab();
    // If the built-in font fails, no natives are registered and ERR_MEMORY goes to hostAddPackage
    // instead. The natives receive m as their user pointer.
    int k = initsystemfont() ? ERR_MEMORY : memoryAddNativeTable(m, bitmaprows, m);
    return hostAddPackage(m, k, bitmapRelease, nullptr);
}
