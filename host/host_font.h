// Proportional bitmap fonts with 8-bit coverage glyphs, loaded from "FNT0"
// data: measuring and drawing text in bytes, UTF-8 or UTF-16, the GL glyph
// atlas and the quads of a text.
#pragma once
#include <cstdint>

#include "host_bitmap.h"
#include "memory.h"

// Glyph i draws code 32 + i and occupies strip columns offsets[i] to
// offsets[i + 1] - 1 (its width is also its advance).
struct Font {
    int n;
    int* offsets;      // n + 1 of them
    uint8_t* pixels;   // width * height coverage bytes, NULL until loaded
    int width;         // of the strip
    int height;
    int widest;        // at least 1
};

enum { ALIGN_LEFT = 0, ALIGN_RIGHT = 1, ALIGN_CENTER = 2, ALIGN_TOP = 0, ALIGN_BOTTOM = 4, ALIGN_BASELINE = 8 };

extern Font* systemFont;
int initsystemfont();
void releasesystemfont();

Font* zlkfontCreate();
void zlkfontDelete(Font* font);
void fontForget(Memory* memory, void* font, int n);
// The record of a Font value; NULL for nil, another value or a released font.
Font* _fontGet(Value value);

int zlkfontLsbtoint(const uint8_t* bytes);
int zlkfontLoadsys();
// 0, or -1 when the data is refused; the record is left without pixels then.
int zlkfontLoad(Font* font, const uint8_t* bytes, int64_t length);
int zlkfontSystem(const Font* font);
int zlkfontWidth(const Font* font);
int zlkfontHeight(const Font* font);
int zlkfontFindchar(const Font* font, int code);
int64_t zlkfontStringW(const Font* font, const char* text, int64_t length, int encoding);
int zlkfontStringH(const Font* font, const char* text, int64_t length, int encoding);
const uint8_t* zlkfontGetchar(const Font* font, int code, int* stripWidth, int* height, int* glyphWidth);
int zlkfontGetcharOffset(const Font* font, int code, int* stripWidth, int* glyphWidth);

void zlkbitmapDrawchar(Bitmap* bitmap, int x, int y, const uint8_t* glyph, int glyphWidth, int height,
                       int stripWidth, int colour, int background);
void zlkbitmapDrawtext(Bitmap* bitmap, int x, int y, int align, const char* text, int64_t length, int colour,
                       int background, const Font* font, int encoding);

// The GL atlas: NULL without pixels or when the widest glyph is 1024 or more.
Bitmap* zlkfontGetBitmap(Memory* memory, const Font* font, int colour);
// The quads of a text into float arrays, 18 and 12 floats per visible glyph,
// at most room of them; gives their number.
int64_t zlkfontQuads(const Font* font, const char* text, int64_t length, float x, float y, float right,
                     float bottom, int encoding, int64_t room, float* vertices, float* coords);
// Writes 18 vertex floats and 12 texture-coordinate floats per visible glyph
// while the tables have room; gives the number of quads.
int zlkfontDrawtext(Thread* th, Block* vertices, Block* coords, const Font* font, const char* text, int64_t length,
                    float x, float y, float right, float bottom, int encoding);
// Arguments font, text, right, bottom, x, y; the result [vertices, coordinates] replaces them.
int polyText_(Thread* th, int encoding);
