/*
 * Parses "FNT0" data into a Font (a glyph count, n + 1 little-endian offsets into one coverage
 * strip, the strip's width and height, then width * height coverage bytes) and uses it to measure
 * and draw text. forEachCode decodes every text as bytes, UTF-8 or UTF-16, and zlkfontFindchar
 * maps each code to glyph code - 32, or to glyph 0 when that is out of range. Text is either
 * blended into a Bitmap or turned into GL quads over an atlas from zlkfontGetBitmap; atlasLayout
 * gives both the same line layout. A record without pixels makes most calls give 0 or draw
 * nothing, and polyText_ falls back then to systemFont, loaded once from font_form.
 */
#include "host_font.h"

#include <cstdlib>
#include <cstring>

#include "host_font_system.h"
#include "util.h"

// The shared built-in font: null until initsystemfont and again after releasesystemfont.
Font* systemFont = nullptr;

// The record comes back zeroed with no pixels, so zlkfontSystem counts it as unloaded until
// zlkfontLoad succeeds.
Font* zlkfontCreate() { return static_cast<Font*>(std::calloc(1, sizeof(Font))); }

// Resets the record to its empty state; zlkfontLoad calls it first, so a refused load leaves no
// glyphs behind and widest back at 1.
static void fontClear(Font* f) {
    std::free(f->offsets);
    std::free(f->pixels);
    f->offsets = nullptr;
    f->pixels = nullptr;
    f->n = f->width = f->height = 0;
    f->widest = 1;
}

void zlkfontDelete(Font* f) {
    if (!f) return;
    fontClear(f);
    std::free(f);
}

// The ForgetFn of Font values: the log shows only the low 32 bits of the address, then the record
// and its arrays are freed.
void fontForget(Memory* m, void* pointer, int) {
    memoryPrintf(m, LOG_DEBUG, "Forget font %d\n", (int)(uint32_t)(uintptr_t)pointer);
    zlkfontDelete(static_cast<Font*>(pointer));
}

Font* _fontGet(Value v) { return static_cast<Font*>(valueExternal(v, fontForget)); }

// Idempotent: a second call gives 0 without reloading. If the load fails, systemFont stays
// allocated but without pixels, so every caller treats it as unloaded.
int initsystemfont() {
    if (systemFont) return 0;
    systemFont = zlkfontCreate();
    return systemFont ? zlkfontLoad(systemFont, font_form, sizeof font_form) : -1;
}

// Clearing the pointer lets a later initsystemfont build the font again.
void releasesystemfont() {
    zlkfontDelete(systemFont);
    systemFont = nullptr;
}

// Values of 2^31 or more come out negative, and the checks in zlkfontLoad refuse them: a negative
// count, size or first offset fails.
int zlkfontLsbtoint(const uint8_t* p) { return (int)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24); }

int zlkfontLoadsys() { return -1; }

int zlkfontLoad(Font* f, const uint8_t* bytes, int64_t length) {
    if (!f) return -1;
    fontClear(f);
    // 20 bytes is the header size for n = 0 (magic, count, one offset, width, height); it is
    // checked before the count is read.
    if (!bytes || length < 20 || std::memcmp(bytes, "FNT0", 4) != 0) return -1;
    int64_t n = zlkfontLsbtoint(bytes + 4);
    // n = 0 would leave no glyph 0 to fall back on.
    if (n < 1 || length < 4 * n + 20) return -1;
    // Width and height follow the n + 1 offsets. With n = 95 the offsets fill bytes 8 to 391,
    // width is at 392, height at 396 and the pixels begin at 400.
    int64_t w = zlkfontLsbtoint(bytes + 12 + 4 * n), h = zlkfontLsbtoint(bytes + 16 + 4 * n);
    // Both factors are below 2^31, so the int64 product cannot overflow; bytes past width * height
    // are allowed and ignored.
    if (w < 0 || h < 0 || w * h > length - (4 * n + 20)) return -1;
    int previous = 0, widest = 1;
    // Offsets must not decrease and must lie in 0..w; widest becomes the largest gap, still 1 when
    // every glyph is empty.
    for (int64_t i = 0; i <= n; i++) {
        int o = zlkfontLsbtoint(bytes + 8 + 4 * i);
        if (o < previous || o > w) return -1;
        if (i > 0 && o - previous > widest) widest = o - previous;
        previous = o;
    }
    int* offsets = static_cast<int*>(std::malloc((size_t)(n + 1) * sizeof(int)));
    // An empty strip still gets one byte, so pixels is non-null and the font counts as loaded.
    uint8_t* pixels = static_cast<uint8_t*>(std::malloc(w * h > 0 ? (size_t)(w * h) : 1));
    if (!offsets || !pixels) {
        std::free(offsets);
        std::free(pixels);
        return -1;
    }
    // Offsets are copied only after all checks passed, so a refused load never touches the record
    // beyond fontClear.
    for (int64_t i = 0; i <= n; i++) offsets[i] = zlkfontLsbtoint(bytes + 8 + 4 * i);
    if (w * h > 0) std::memcpy(pixels, bytes + 20 + 4 * n, (size_t)(w * h));
    f->n = (int)n;
    f->offsets = offsets;
    f->pixels = pixels;
    f->width = (int)w;
    f->height = (int)h;
    f->widest = widest;
    return 0;
}

// True for null or an unloaded record; the measuring and drawing functions bail out on it.
int zlkfontSystem(const Font* f) { return !f || !f->pixels; }

// The int64 difference avoids overflow for codes near INT_MIN. Code 32 gives glyph 0; code 31, a
// negative code, or code 32 + n and above also fall back to glyph 0.
int zlkfontFindchar(const Font* f, int code) {
    int64_t g = (int64_t)code - 32;
    return f && g >= 0 && g < f->n ? (int)g : 0;
}

// No bounds check: g must come from zlkfontFindchar, which keeps it in 0..n - 1, so offsets[g + 1]
// exists.
static inline int glyphWidth(const Font* f, int g) { return f->offsets[g + 1] - f->offsets[g]; }

int zlkfontWidth(const Font* f) {
    if (zlkfontSystem(f)) return 0;
    // The width of the glyph for code 65 ('A') when the font reaches it, otherwise that of glyph
    // 0.
    return glyphWidth(f, f->n >= 34 ? 33 : 0);
}

int zlkfontHeight(const Font* f) { return zlkfontSystem(f) ? 0 : f->height; }

// Calls each(code) for every character of the text; each gives false to stop.
template <typename Each>
static void forEachCode(const char* text, int64_t length, int encoding, Each each) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    if (!s || length <= 0) return;
    // charU8 reports the bytes it used in count; a count of 0 or less ends the walk there.
    if (encoding == 8) {
        for (int64_t i = 0; i < length;) {
            int count = 0;
            int32_t code = charU8(s + i, length - i, &count);
            if (count <= 0) return;
            i += count;
            if (!each(code)) return;
        }
    } else if (encoding == 16) {
        // An odd length ends with a unit whose high byte is the terminating zero.
        for (int64_t i = 0; i < length; i += 2) {
            // Each 16-bit little-endian unit is one code; surrogate pairs are not combined, so
            // such a character measures as two glyph-0 fallbacks.
            int code = s[i] | (i + 1 < length ? s[i + 1] << 8 : 0);
            if (!each(code)) return;
        }
    } else {
        // Any other encoding value reads one code per byte.
        for (int64_t i = 0; i < length; i++)
            if (!each((int)s[i])) return;
    }
}

// The sum of advances; empty or null text gives 0.
int64_t zlkfontStringW(const Font* f, const char* text, int64_t length, int encoding) {
    if (zlkfontSystem(f)) return 0;
    int64_t sum = 0;
    forEachCode(text, length, encoding, [&](int code) {
        sum += glyphWidth(f, zlkfontFindchar(f, code));
        return true;
    });
    return sum;
}

int zlkfontStringH(const Font* f, const char*, int64_t, int) { return zlkfontHeight(f); }

// Reads f->width and f->offsets directly, so f must be loaded; zlkfontGetchar checks that before
// calling it.
int zlkfontGetcharOffset(const Font* f, int code, int* stripWidth, int* gw) {
    int g = zlkfontFindchar(f, code);
    if (stripWidth) *stripWidth = f->width;
    if (gw) *gw = glyphWidth(f, g);
    return f->offsets[g];
}

// The pointer is the glyph's top-left coverage byte inside the strip; its rows lie stripWidth
// bytes apart.
const uint8_t* zlkfontGetchar(const Font* f, int code, int* stripWidth, int* height, int* gw) {
    if (zlkfontSystem(f)) return nullptr;
    if (height) *height = f->height;
    return f->pixels + zlkfontGetcharOffset(f, code, stripWidth, gw);
}

void zlkbitmapDrawchar(Bitmap* b, int x, int y, const uint8_t* glyph, int gw, int height, int stripWidth,
                       int colour, int background) {
    if (!b || !glyph) return;
    // Clips the glyph box to the bitmap. With x = -3, gw = 8 and a 100-pixel bitmap, x0 = 0 and x1
    // = 5, and each row starts 3 coverage bytes into the glyph.
    int64_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    int64_t x1 = (int64_t)x + gw < b->width ? (int64_t)x + gw : b->width;
    int64_t y1 = (int64_t)y + height < b->height ? (int64_t)y + height : b->height;
    uint32_t c = (uint32_t)colour;
    int cb = c & 255, cg = (c >> 8) & 255, cr = (c >> 16) & 255;
    // A negative background means none: partial coverage then blends with what the bitmap already
    // holds and zero coverage leaves the pixel alone.
    bool hasBack = background >= 0;
    int bb = background & 255, bg = (background >> 8) & 255, br = (background >> 16) & 255;
    for (int64_t row = y0; row < y1; row++) {
        const uint8_t* k = glyph + (row - y) * stripWidth + (x0 - x);
        // Pixels are 4 bytes in blue, green, red, alpha order, as the channel writes below show.
        uint8_t* p = b->pixels + row * b->stride + x0 * 4;
        for (int64_t col = x0; col < x1; col++, k++, p += 4) {
            int cover = *k;
            // Compared unsigned, so a negative colour or one with bits above 24 writes only
            // coverage into the alpha byte and leaves the colour bytes as they are.
            if (c > 0xFFFFFF) {
                p[3] = (uint8_t)cover;
            } else if (cover == 255) {
                p[0] = (uint8_t)cb, p[1] = (uint8_t)cg, p[2] = (uint8_t)cr, p[3] = 255;
            } else if (cover > 0) {
                int ob = hasBack ? bb : p[0], og = hasBack ? bg : p[1], orr = hasBack ? br : p[2];
                p[0] = colorMix(ob, cb, cover);
                p[1] = colorMix(og, cg, cover);
                p[2] = colorMix(orr, cr, cover);
                p[3] = 255;
            } else if (hasBack) {
                p[0] = (uint8_t)bb, p[1] = (uint8_t)bg, p[2] = (uint8_t)br, p[3] = 255;
            }
        }
    }
}

void zlkbitmapDrawtext(Bitmap* b, int x, int y, int align, const char* text, int64_t length, int colour,
                       int background, const Font* f, int encoding) {
    if (!b || zlkfontSystem(f)) return;
    int64_t width = zlkfontStringW(f, text, length, encoding);
    int64_t px = x, py = y;
    // The low two bits select the horizontal alignment: right puts the text's end at x, centre
    // moves it left by half the width, rounded down.
    if ((align & 3) == ALIGN_RIGHT) px -= width;
    else if ((align & 3) == ALIGN_CENTER) px -= width >> 1;
    // Baseline is handled like bottom: the glyph box ends at y.
    if ((align & 12) == ALIGN_BOTTOM || (align & 12) == ALIGN_BASELINE) py -= f->height;
    // Checked after alignment, so a text whose box lies wholly above or below the bitmap draws
    // nothing.
    if (length <= 0 || py >= b->height || py + f->height <= 0) return;
    forEachCode(text, length, encoding, [&](int code) {
        // Stops once the pen is past the right edge; glyphs wholly left of 0 are skipped but still
        // advance the pen.
        if (px >= b->width) return false;
        int g = zlkfontFindchar(f, code);
        int gw = glyphWidth(f, g);
        if (px + gw > 0)
            zlkbitmapDrawchar(b, (int)px, (int)py, f->pixels + f->offsets[g], gw, f->height, f->width, colour,
                              background);
        px += gw;
        return true;
    });
}

// The atlas layout: lines of L strip columns, each line H + 1 rows high.
static bool atlasLayout(const Font* f, int64_t* lineLength, int64_t* atlasHeight) {
    // Each atlas line holds L = 1024 - widest strip columns; the last widest columns stay free for
    // glyphs copied whole. A strip of 3000 with widest 12 and height 16 gives L = 1012, 3 lines,
    // 51 rows and an atlas 64 high.
    if (zlkfontSystem(f) || f->widest >= 1024) return false;
    int64_t L = 1024 - f->widest;
    int64_t rows = (f->width / L + 1) * ((int64_t)f->height + 1);
    int64_t A = 1;
    while (A < rows) A <<= 1;
    *lineLength = L;
    *atlasHeight = A;
    return true;
}

// Refuses what atlasLayout refuses and heights beyond int. The atlas is erased to colour with
// alpha 0, then coverage goes into the alpha byte only, so every texel has the colour and the
// coverage is its opacity.
Bitmap* zlkfontGetBitmap(Memory* m, const Font* f, int colour) {
    int64_t L, A;
    if (!atlasLayout(f, &L, &A) || A > INT32_MAX) return nullptr;
    Bitmap* b = zlkbitmapCreate(m, 1024, (int)A);
    if (!b) return nullptr;
    zlkbitmapErase(b, colour);
    zlkbitmapErasealpha(b, 0);
    int64_t H = f->height;
    // Strip column i lands on line i / L at column i % L, rows offset by line * (H + 1) so one
    // empty row separates lines.
    for (int64_t r = 0; r < H; r++) {
        const uint8_t* s = f->pixels + r * f->width;
        for (int64_t i = 0; i < f->width; i++)
            b->pixels[(r + (i / L) * (H + 1)) * b->stride + (i % L) * 4 + 3] = s[i];
    }
    // A glyph that crosses into the next line is also written whole on its
    // first line, into the reserved columns, so that its quad shows all of it.
    for (int g = 0; g < f->n; g++) {
        int64_t s = f->offsets[g], e = f->offsets[g + 1];
        if (e <= s || s / L == (e - 1) / L) continue;
        int64_t line = s / L, acol = s % L;
        for (int64_t r = 0; r < H; r++)
            for (int64_t i = s; i < e; i++)
                b->pixels[(r + line * (H + 1)) * b->stride + (acol + i - s) * 4 + 3] = f->pixels[r * f->width + i];
    }
    return b;
}

// One glyph quad, clipped to (0, 0)-(right, bottom); false when nothing is left.
static bool glyphQuad(float x, float y, float wg, float H, float acol, float arow, float aw, float ah, float right,
                      float bottom, float* vtx, float* tc) {
    // Clips the box to 0..right and 0..bottom, then emits two triangles of six corners at z = 0
    // with texture coordinates shifted by the clipped amounts. For x = -2, wg = 10 and the atlas
    // 1024 wide, the quad spans 0..8 and s runs from (acol + 2) / 1024 to (acol + 10) / 1024.
    float left = x > 0 ? x : 0, r = right < x + wg ? right : x + wg;
    if (left >= r) return false;
    float top = y > 0 ? y : 0, b = bottom < y + H ? bottom : y + H;
    if (top >= b) return false;
    const float corner[6][2] = {{left, top}, {r, top}, {r, b}, {left, top}, {r, b}, {left, b}};
    for (int i = 0; i < 6; i++) {
        vtx[3 * i] = corner[i][0];
        vtx[3 * i + 1] = corner[i][1];
        vtx[3 * i + 2] = 0;
    }
    float s0 = (acol + (x < 0 ? -x : 0)) / aw;
    float t0 = (arow + (y < 0 ? -y : 0)) / ah;
    float s1 = (acol + wg + (right < x + wg ? right - (x + wg) : 0)) / aw;
    float t1 = (arow + H + (bottom < y + H ? bottom - (y + H) : 0)) / ah;
    const float st[6][2] = {{s0, t0}, {s1, t0}, {s1, t1}, {s0, t0}, {s1, t1}, {s0, t1}};
    for (int i = 0; i < 6; i++) {
        tc[2 * i] = st[i][0];
        tc[2 * i + 1] = st[i][1];
    }
    return true;
}

// Calls quad(vertices, coords) for every visible glyph of the text, up to room of them.
template <typename Quad>
static int64_t eachQuad(const Font* f, const char* text, int64_t length, float x, float y, float right,
                        float bottom, int encoding, int64_t room, Quad quad) {
    // Gives 0 wherever zlkfontGetBitmap gives no atlas. Clipped or skipped glyphs still advance x,
    // and no more than room quads are made; room 0 gives none.
    int64_t L, A;
    if (!atlasLayout(f, &L, &A)) return 0;
    int64_t quads = 0;
    forEachCode(text, length, encoding, [&](int code) {
        if (quads >= room) return false;
        int g = zlkfontFindchar(f, code);
        int64_t s = f->offsets[g];
        float wg = (float)glyphWidth(f, g);
        float vtx[18], tc[12];
        // The glyph's atlas row is its line times H + 1, the same layout zlkfontGetBitmap writes.
        if (glyphQuad(x, y, wg, (float)f->height, (float)(s % L), (float)((s / L) * ((int64_t)f->height + 1)),
                      1024.0f, (float)A, right, bottom, vtx, tc)) {
            quad(quads, vtx, tc);
            quads++;
        }
        x += wg;
        return true;
    });
    return quads;
}

// vertices needs 18 * room floats and coords 12 * room.
int64_t zlkfontQuads(const Font* f, const char* text, int64_t length, float x, float y, float right, float bottom,
                     int encoding, int64_t room, float* vertices, float* coords) {
    return eachQuad(f, text, length, x, y, right, bottom, encoding, room,
                    [&](int64_t k, const float* vtx, const float* tc) {
                        std::memcpy(vertices + 18 * k, vtx, 18 * sizeof(float));
                        std::memcpy(coords + 12 * k, tc, 12 * sizeof(float));
                    });
}

int zlkfontDrawtext(Thread* th, Block* vertices, Block* coords, const Font* f, const char* text, int64_t length,
                    float x, float y, float right, float bottom, int encoding) {
    if (!vertices || !coords) return 0;
    // room is the smaller number of whole quads the two tables hold, capped so the count fits the
    // int result.
    int64_t room = tableSize(vertices) / 18, room2 = tableSize(coords) / 12;
    if (room2 < room) room = room2;
    if (room > INT32_MAX) room = INT32_MAX;
    return (int)eachQuad(f, text, length, x, y, right, bottom, encoding, room,
                         [&](int64_t k, const float* vtx, const float* tc) {
                             for (int i = 0; i < 18; i++)
                                 memorySet(th->memory, vertices, 18 * k + i, valueFromFloat(vtx[i]));
                             for (int i = 0; i < 12; i++)
                                 memorySet(th->memory, coords, 12 * k + i, valueFromFloat(tc[i]));
                         });
}

// nil counts as 0.
static float floatArg(Value v) { return valueIsNil(v) ? 0.0f : valueToFloat(v); }

int polyText_(Thread* th, int encoding) {
    // Arguments sit by depth: y 0, x 1, bottom 2, right 3, text 4, font 5; a missing text gives
    // nil for all six.
    Block* text = valueBinary(stackGet(th, 4));
    if (!text) return stackResult(th, 6, NIL);
    // Nil or released: the built-in font.
    Font* f = _fontGet(stackGet(th, 5));
    if (!f) f = systemFont;
    float x = floatArg(stackGet(th, 1)), y = floatArg(stackGet(th, 0)), right = floatArg(stackGet(th, 3)),
          bottom = floatArg(stackGet(th, 2));
    // The visible glyphs are counted first, so that the tables are made at their size.
    int64_t length = binaryLength(text);
    // The character count bounds the quads, so room never cuts the counting pass; its no-op
    // callback only counts, sizing both tables exactly.
    int64_t n = encoding == 8 ? stringLengthU8(binaryBytes(text), length)
                : encoding == 16 ? stringLengthU16(binaryBytes(text), length)
                                 : length;
    int64_t quads = eachQuad(f, binaryBytes(text), length, x, y, right, bottom, encoding, n < INT32_MAX ? n : INT32_MAX,
                             [](int64_t, const float*, const float*) {});
    if (stackPushmalloc(th, 18 * quads, BlockKind::Table) == NIL) {
        // Drops the slot the failed push left, so nil replaces exactly the six arguments.
        stackDrop(th, 1);
        return stackResult(th, 6, NIL);
    }
    if (stackPushmalloc(th, 12 * quads, BlockKind::Table) == NIL) {
        stackDrop(th, 2);
        return stackResult(th, 6, NIL);
    }
    // With two tables pushed the text is at depth 6; its block is fetched again there instead of
    // reusing the earlier pointer.
    text = valueBinary(stackGet(th, 6));
    zlkfontDrawtext(th, valueTable(stackGet(th, 1)), valueTable(stackGet(th, 0)), f, binaryBytes(text), length, x,
                    y, right, bottom, encoding);
    // Turns the two tables into the pair [vertices, coordinates], which then replaces the six
    // arguments.
    stackDeftab(th, 2);
    return stackResultTop(th, 6);
}
