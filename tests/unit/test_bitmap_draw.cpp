// Drawing primitives, textured polygons, fonts and text, scaling, colour
// spaces and planes, at the C level. A failing picture is printed as ASCII art.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap_fixture.h"
#include "host_bitmap.h"
#include "host_bitmap_prim.h"
#include "host_bitmap_prim2.h"
#include "host_bitmap_scale.h"
#include "host_font.h"
#include "host_font_system.h"
#include "test_data.h"

namespace {

// One character per pixel word: '.' for 0, '#' for 0xFFFFFF, the legend's
// character for the others, '?' for anything else. Rows end with '/'.
std::string art(Bmp& b, const std::map<uint32_t, char>& legend = {}) {
    std::string s;
    for (int y = 0; y < b.b->height; y++) {
        for (int x = 0; x < b.b->width; x++) {
            uint32_t w = b.word(x, y);
            auto it = legend.find(w);
            // Legend entries come first, then 0 and 0xFFFFFF. Whole words are compared, so a pixel
            // with any alpha shows as '?' unless the legend names its exact word.
            s += it != legend.end() ? it->second : w == 0 ? '.' : w == 0xFFFFFF ? '#' : '?';
        }
        s += '/';
    }
    return s;
}

std::string pretty(const std::string& a) {
    // Starts with a newline and turns each '/' into one, so a failure message prints both pictures
    // as aligned grids.
    std::string s = "\n";
    for (char c : a) s += c == '/' ? '\n' : c;
    return s;
}

// Compares the pretty forms, so gtest's report of a failure shows pictures rather than one long
// line.
#define EXPECT_ART(want, got) EXPECT_EQ(pretty(want), pretty(got))

std::vector<PolyVertex> poly(std::initializer_list<std::pair<int, int>> points) {
    std::vector<PolyVertex> v;
    // Each vertex is x, y, w, u, v: w is 1, and u and v equal the vertex position.
    for (auto [x, y] : points) v.push_back({x, y, 1.0f, (float)x, (float)y});
    return v;
}

// ---------------------------------------------------------------- primitives

struct DrawCase {
    const char* name;
    int w, h;
    // Draws into a fresh bitmap of w by h pixels; want is its art picture with C1 shown as '1' and
    // C2 as '2'.
    std::function<void(Bitmap*)> draw;
    const char* want;
};

TEST(BitmapDraw, PrimitivesFromTheirRules) {
    const int W = 0xFFFFFF, C1 = 0x111111, C2 = 0x222222;
    // tri and triBack are one triangle in both windings. flat has every vertex on row 2, and the
    // picture expects only pixel (3, 2) lit.
    auto tri = poly({{2, 0}, {0, 4}, {4, 4}}), triBack = poly({{2, 0}, {4, 4}, {0, 4}});
    auto rect = poly({{0, 0}, {4, 0}, {4, 3}, {0, 3}}), flat = poly({{3, 2}, {0, 2}, {4, 2}});
    // The expected 4x2 pictures give the trame modes: 4 is all colour 1, and 0 and below all
    // colour 2. Mode 2 is a checkerboard starting with colour 1, while modes 1 and 3 make row 0
    // solid colour 2 and colour 1, with row 1 checkered from colour 2. The box outline at x -1
    // with w 4 spans columns -1 to 2, so its left side falls off the bitmap. The rectangle polygon
    // with corners (0, 0) and (4, 3) lights columns 0 to 4 and rows 0 to 3.
    const DrawCase cases[] = {
        {"x-major line", 5, 3, [&](Bitmap* b) { zlkbitmapDrawline(b, 0, 0, 3, 1, W); }, "###../...#./...../"},
        {"y-major line", 3, 5, [&](Bitmap* b) { zlkbitmapDrawline(b, 0, 0, 1, 3, W); },
         "#../#../#../.#./.../"},
        {"point line", 7, 7, [&](Bitmap* b) { zlkbitmapDrawline(b, 5, 5, 5, 5, W); },
         "......./......./......./......./......./.....#./......./"},
        {"both ends left", 3, 3, [&](Bitmap* b) { zlkbitmapDrawline(b, -5, 0, -1, 2, W); }, ".../.../.../"},
        {"clipped away below", 5, 5, [&](Bitmap* b) { zlkbitmapDrawline(b, -10, 0, 10, 20, W); },
         "...../...../...../...../...../"},
        {"box 1x1", 3, 3, [&](Bitmap* b) { zlkbitmapDrawbox(b, 1, 1, 1, 1, W); }, ".../.#./.../"},
        {"box w 0", 3, 3, [&](Bitmap* b) { zlkbitmapDrawbox(b, 1, 1, 0, 1, W); }, ".../.../.../"},
        {"box outline clipped", 5, 4, [&](Bitmap* b) { zlkbitmapDrawbox(b, -1, 1, 4, 5, W); },
         "...../###../..#../..#../"},
        {"boxf clipped", 4, 3, [&](Bitmap* b) { zlkbitmapDrawboxf(b, 2, -1, 9, 3, W); }, "..##/..##/..../"},
        {"trame mode 2", 4, 2, [&](Bitmap* b) { zlkbitmapDrawboxtrame(b, 0, 0, 4, 2, C1, C2, 2); },
         "1212/2121/"},
        {"trame mode 1", 4, 2, [&](Bitmap* b) { zlkbitmapDrawboxtrame(b, 0, 0, 4, 2, C1, C2, 1); },
         "2222/2121/"},
        {"trame mode 3", 4, 2, [&](Bitmap* b) { zlkbitmapDrawboxtrame(b, 0, 0, 4, 2, C1, C2, 3); },
         "1111/2121/"},
        {"trame mode 0 and below", 4, 2, [&](Bitmap* b) { zlkbitmapDrawboxtrame(b, 0, 0, 4, 2, C1, C2, -7); },
         "2222/2222/"},
        {"trame mode 4", 4, 2, [&](Bitmap* b) { zlkbitmapDrawboxtrame(b, 0, 0, 4, 2, C1, C2, 4); },
         "1111/1111/"},
        {"horizontal trame", 5, 1, [&](Bitmap* b) { zlkbitmapDrawhorizontaltrame(b, 3, 0, 0, C1, C2); },
         "2121./"},
        {"circlef 1", 3, 3, [&](Bitmap* b) { zlkbitmapDrawcirclef(b, 1, 1, 1, 1, W); }, ".../.#./.../"},
        {"circlef 3", 3, 3, [&](Bitmap* b) { zlkbitmapDrawcirclef(b, 0, 0, 3, 3, W); }, "###/###/###/"},
        {"circlef 5", 5, 5, [&](Bitmap* b) { zlkbitmapDrawcirclef(b, 0, 0, 5, 5, W); },
         "####./#####/#####/#####/.###./"},
        {"circle 5", 5, 5, [&](Bitmap* b) { zlkbitmapDrawcircle(b, 0, 0, 5, 5, W); },
         "####./#...#/#...#/#...#/.###./"},
        {"circle 5 top rows hidden", 5, 3, [&](Bitmap* b) { zlkbitmapDrawcircle(b, 0, -2, 5, 5, W); },
         "#...#/#...#/.###./"},
        {"flat poly on one row", 5, 3, [&](Bitmap* b) { zlkbitmapDrawflatpoly(b, flat.data(), 3, W); },
         "...../...../...#./"},
        {"triangle", 5, 5, [&](Bitmap* b) { zlkbitmapDrawflatpoly(b, tri.data(), 3, W); },
         "..#../.##../.###./####./#####/"},
        {"triangle reversed", 5, 5, [&](Bitmap* b) { zlkbitmapDrawflatpoly(b, triBack.data(), 3, W); },
         "..#../.##../.###./####./#####/"},
        {"rectangle", 6, 5, [&](Bitmap* b) { zlkbitmapDrawflatpoly(b, rect.data(), 4, W); },
         "#####./#####./#####./#####./....../"},
    };
    for (const auto& c : cases) {
        Bmp b(c.w, c.h);
        c.draw(b);
        // SCOPED_TRACE puts the case name into each failure message from this iteration.
        SCOPED_TRACE(c.name);
        EXPECT_ART(c.want, art(b, {{(uint32_t)C1, '1'}, {(uint32_t)C2, '2'}}));
    }
}

TEST(BitmapDraw, ColourAboveTwentyFourBitsWritesOnlyAlpha) {
    Bmp b(3, 1);
    b.fill(0x00123456);
    zlkbitmapDrawhorizontalline(b, 0, 0, 0, -1);
    zlkbitmapDrawplot(b, 1, 0, 0x01000080);
    zlkbitmapDrawboxtrame(b, 2, 0, 1, 1, 0x7F0000FF, 0x7FABCDEF, 1);   // row 0: solid colour2
    // Such a colour changes only the alpha, to its low byte, and the colour bytes 0x123456 stay.
    // -1 gives 0xFF, 0x01000080 gives 0x80 and 0x7FABCDEF gives 0xEF.
    EXPECT_EQ(b.word(0, 0), 0xFF123456u);
    EXPECT_EQ(b.word(1, 0), 0x80123456u);
    EXPECT_EQ(b.word(2, 0), 0xEF123456u);
    // Pattern pixels take the low 24 bits, whatever the high ones.
    Bmp t(2, 2);
    zlkbitmapDrawboxtrame(t, 0, 0, 2, 2, 0x7F0000FF, 0x7FABCDEF, 1);
    // In mode 1, row 1 is the checker: (1, 1) takes colour 1 and (0, 1) colour 2, each with alpha
    // 0.
    EXPECT_EQ(t.word(1, 1), 0x000000FFu);
    EXPECT_EQ(t.word(0, 1), 0x00ABCDEFu);
}

// Far-out coordinates: the float clip is approximate there, the ends are kept
// inside, and a huge ellipse costs one pass over the visible rows.
TEST(BitmapDraw, FarCoordinatesStayInsideAndCheap) {
    Bmp b(20, 20);
    const int big = 1 << 30;
    // The coordinates lie near plus or minus 2^30 and at the int limits, where differences between
    // ends do not fit an int.
    zlkbitmapDrawline(b, -big, -big + 3, big, big + 1, 0xFFFFFF);
    zlkbitmapDrawline(b, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, 0xFFFFFF);
    zlkbitmapDrawcirclef(b, 0, 0, 1000000000, 1000000000, 0x010203);
    zlkbitmapDrawcircle(b, -500000000, -500000000, 1000000000, 1000000000, 0x010203);
    zlkbitmapDrawbox(b, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 0x010203);
    zlkbitmapDrawboxf(b, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0x010203);
    auto far = poly({{0, -big}, {-big, big}, {big, big}});
    zlkbitmapDrawflatpoly(b, far.data(), 3, 0x040506);
    // Only the huge triangle is checked. (10, 10) lies inside it and it is drawn last, so its
    // colour 0x040506 must be there whatever the calls above wrote.
    EXPECT_EQ(b.word(10, 10), 0x040506u);
}

// ---------------------------------------------------------------- properties

uint32_t rng = 12345;
int rnd(int n) {
    // This is a 32-bit linear congruential step shared by the property tests; each test reseeds
    // rng first so its cases do not depend on which tests ran before. Bits 8 and up are used, and
    // the modulo gives 0 to n - 1.
    rng = rng * 1103515245 + 12345;
    return (int)((rng >> 8) % (uint32_t)n);
}

TEST(BitmapDraw, LinesAreSymmetricAndEightConnected) {
    rng = 12345;
    for (int k = 0; k < 2000; k++) {
        int w = 1 + rnd(30), h = 1 + rnd(30);
        // Ends range from -40 to 59 over bitmaps up to 30x30, so many lines start or end outside
        // and are clipped.
        int x1 = rnd(100) - 40, y1 = rnd(100) - 40, x2 = rnd(100) - 40, y2 = rnd(100) - 40;
        Bmp a(w, h), b(w, h);
        zlkbitmapDrawline(a, x1, y1, x2, y2, 0xFFFFFF);
        // The same segment drawn from the other end must light exactly the same pixels.
        zlkbitmapDrawline(b, x2, y2, x1, y1, 0xFFFFFF);
        std::string pa = art(a);
        // ASSERT stops at the first bad case, printing its ends and picture.
        ASSERT_EQ(pa, art(b)) << x1 << "," << y1 << " " << x2 << "," << y2 << pretty(pa);
        // 8-connected: every lit pixel but the ends has a lit neighbour on either side of its run.
        int lit = 0, ends = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                if (!a.word(x, y)) continue;
                lit++;
                int n = 0;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++)
                        if ((dx || dy) && x + dx >= 0 && y + dy >= 0 && x + dx < w && y + dy < h &&
                            a.word(x + dx, y + dy))
                            n++;
                // A pixel with one lit neighbour is an end; a line cut by the bitmap's edge still
                // has one at each visible end.
                if (n == 1) ends++;
                // An isolated pixel is allowed only when it is the first lit pixel found in scan
                // order.
                ASSERT_TRUE(n >= 1 || lit == 1) << x1 << "," << y1 << " " << x2 << "," << y2 << pretty(pa);
            }
        // A single pixel has no lit neighbour and so no end, so exactly two ends are required only
        // when more than one pixel is lit.
        if (lit > 1) {
            ASSERT_EQ(ends, 2) << x1 << "," << y1 << " " << x2 << "," << y2 << pretty(pa);
        }
    }
}

TEST(BitmapDraw, ConvexPolygonFillsAlikeInEitherWinding) {
    rng = 777;
    for (int k = 0; k < 500; k++) {
        // Points on a circle in angle order make a convex polygon.
        int n = 3 + rnd(6), cx = rnd(40) - 10, cy = rnd(40) - 10, r = 1 + rnd(25);
        std::vector<double> angles;
        // Angles in tenths of a degree are turned into radians; sorting them puts the vertices in
        // order round the circle.
        for (int i = 0; i < n; i++) angles.push_back(rnd(3600) / 3600.0 * 6.283185307179586);
        std::sort(angles.begin(), angles.end());
        std::vector<PolyVertex> fwd, back;
        for (double t : angles)
            fwd.push_back({cx + (int)std::lround(r * std::cos(t)), cy + (int)std::lround(r * std::sin(t)), 1, 0, 0});
        // Rounding may make it degenerate: then the top vertex, which depends on the order, decides.
        int64_t area = 0;
        bool repeated = false;
        for (int i = 0; i < n; i++) {
            const PolyVertex &p = fwd[i], &q = fwd[(i + 1) % n];
            // This is twice the signed area by the shoelace sum, which is 0 when rounding has put
            // all vertices on one line.
            area += (int64_t)p.x * q.y - (int64_t)q.x * p.y;
            repeated = repeated || (p.x == q.x && p.y == q.y);
        }
        // Such polygons, and ones with a zero-length edge, are skipped.
        if (area == 0 || repeated) continue;
        // The reversed list is the same polygon wound the other way.
        back.assign(fwd.rbegin(), fwd.rend());
        // Centres from -10 to 29 with radii up to 25 put many polygons across the 30x30 bitmap's
        // edges.
        Bmp a(30, 30), b(30, 30);
        zlkbitmapDrawflatpoly(a, fwd.data(), n, 0xFFFFFF);
        zlkbitmapDrawflatpoly(b, back.data(), n, 0xFFFFFF);
        ASSERT_EQ(art(a), art(b)) << pretty(art(a)) << pretty(art(b));
    }
}

// ---------------------------------------------------------------- textured polygons

struct Tex : Bmp {
    // Texel (c, r) holds 0x0100 * r + c + 1.
    Tex(int w, int h) : Bmp(w, h) {
        // The +1 keeps texel (0, 0) from being 0, which texels() shows as an unpainted pixel.
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) set(c, r, 0x100u * r + c + 1);
    }
};

std::string texels(Bmp& b) {
    std::ostringstream s;
    for (int y = 0; y < b.b->height; y++) {
        for (int x = 0; x < b.b->width; x++) {
            uint32_t w = b.word(x, y);
            if (w == 0) s << " .. ";
            else s << " " << (w & 0xFF) - 1 << "," << (w >> 8) << " ";
        }
        s << "\n";
    }
    return s.str();
}

TEST(BitmapDraw, TexturedPolygonsFromTheirRules) {
    Tex t4(4, 4), t2(2, 2);
    auto ccw = poly({{0, 0}, {0, 3}, {3, 3}, {3, 0}});
    auto cw = poly({{0, 0}, {3, 0}, {3, 3}, {0, 3}});
    std::vector<PolyVertex> wide = {{0, 0, 1, 0, 0}, {0, 3, 1, 0, 4}, {4, 3, 1, 4, 4}, {4, 0, 1, 4, 0}};
    {
        Bmp d(5, 5);
        zlkbitmapDrawpoly(d, ccw.data(), 4, t4);
        // The square ccw fills rows 0 to 3 and columns 0 to 2, each pixel showing the texel at its
        // own position.
        std::ostringstream want;
        for (int r = 0; r < 5; r++) {
            for (int c = 0; c < 5; c++)
                if (r < 4 && c < 3) want << " " << c << "," << r << " ";
                else want << " .. ";
            want << "\n";
        }
        EXPECT_EQ(texels(d), want.str());
        Bmp e(5, 5);
        zlkbitmapDrawpoly(e, cw.data(), 4, t4);
        // The same square listed in the other order draws nothing with either variant.
        zlkbitmapDrawpolybigger(e, cw.data(), 4, t4);
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 5; x++) EXPECT_EQ(e.word(x, y), 0u);
    }
    {
        Bmp d(4, 4);
        // u runs over 0 to 3 across a 2-wide texture, and the expected texel column for pixel
        // column c is c % 2.
        zlkbitmapDrawpolybigger(d, wide.data(), 4, t2);
        for (int r = 0; r < 4; r++)
            // v = 4r/3 gives texel rows 0, 1, 0, 0.
            for (int c = 0; c < 4; c++) EXPECT_EQ(d.word(c, r), 0x100u * (r == 1) + c % 2 + 1) << c << "," << r;
    }
    {
        // Texels of the key's colour leave their pixels as they were.
        for (int repeat = 0; repeat < 2; repeat++) {
            Bmp d(4, 4);
            d.fill(0xFF00AA00);
            // The key 0x000102 is texel (1, 1). Column 3 lies outside the fill as in the first
            // block, and painted pixels are expected with alpha 0xFF.
            if (repeat) zlkbitmapDrawpolybiggercolorkey(d, ccw.data(), 4, t4, 0x000102);
            else zlkbitmapDrawpolycolorkey(d, ccw.data(), 4, t4, 0x000102);
            for (int r = 0; r < 4; r++)
                for (int c = 0; c < 4; c++)
                    EXPECT_EQ(d.word(c, r), c == 3 || (c == 1 && r == 1) ? 0xFF00AA00u : 0xFF000000u + 0x100u * r + c + 1)
                        << c << "," << r;
        }
    }
    {
        // A span past the right edge is painted up to the last column.
        Bmp d(3, 2);
        // The quad runs to x 6 on a 3-wide bitmap, with u up to 3.
        std::vector<PolyVertex> over = {{0, 0, 1, 0, 0}, {0, 1, 1, 0, 1}, {6, 1, 1, 3, 1}, {6, 0, 1, 3, 0}};
        zlkbitmapDrawpoly(d, over.data(), 4, t4);
        // Column 2, the last one, must be painted on both rows.
        EXPECT_NE(d.word(2, 0), 0u);
        EXPECT_NE(d.word(2, 1), 0u);
    }
}

// One 40-pixel span with u falling from 39.5 to 0: the texel columns worked
// out by hand from the 16-pixel blocks.
TEST(BitmapDraw, TexturedSpanWithFallingU) {
    Tex t(40, 1);
    Bmp d(40, 2);
    // Two rows of one quad, with u running from 39.5 at x 0 to -0.5 at x 40 and v 0 throughout.
    std::vector<PolyVertex> v = {{0, 0, 1, 39.5f, 0}, {0, 1, 1, 39.5f, 0}, {40, 1, 1, -0.5f, 0}, {40, 0, 1, -0.5f, 0}};
    zlkbitmapDrawpoly(d, v.data(), 4, t);
    // dU = -65536: t starts at 39.5 * 65536, each block steps -1.0 exactly,
    // so column x reads texel trunc(39.5 - x) = 39 - x.
    for (int x = 0; x < 40; x++) EXPECT_EQ(d.word(x, 0) & 0xFF, (uint32_t)(39 - x) + 1) << x;
}

TEST(BitmapDraw, TexturesOfZeroSizeAndClampedEdges) {
    Bmp d(4, 4), empty(0, 3);
    Tex t(2, 2);
    auto sq = poly({{0, 0}, {0, 3}, {3, 3}, {3, 0}});
    zlkbitmapDrawpolybigger(d, sq.data(), 4, empty);
    zlkbitmapDrawpoly(d, sq.data(), 4, empty);
    // A texture of zero width draws nothing with either variant, and the pixel stays 0.
    EXPECT_EQ(d.word(1, 1), 0u);
    // u and v run to 3 over a 2x2 texture: the plain variant clamps to the last texel.
    zlkbitmapDrawpoly(d, sq.data(), 4, t);
    // Pixel (2, 3) has u 2 and v 3, both past the last index 1, so it reads texel (1, 1), stored
    // by Tex as 0x102.
    EXPECT_EQ(d.word(2, 3), 0x00000102u);
}

// ---------------------------------------------------------------- fonts

struct SysFont {
    Font* f;
    // Runs initcolortab before loading font_form; the font it loads has 224 glyphs 11 rows high,
    // as LoadAcceptsWellFormedDataOnly checks.
    SysFont() : f(zlkfontCreate()) {
        initcolortab();
        EXPECT_EQ(zlkfontLoad(f, font_form, sizeof font_form), 0);
    }
    ~SysFont() { zlkfontDelete(f); }
};

// Lays out font data as the magic FNT0 followed by 32-bit little-endian integers: the glyph count
// (one less than the number of offsets), each offset, and the strip's width and height. Then come
// the coverage bytes, width times height of them when well formed.
std::vector<uint8_t> fnt0(std::vector<int> offsets, int w, int h, std::vector<uint8_t> cover) {
    std::vector<uint8_t> d = {'F', 'N', 'T', '0'};
    auto put = [&](int v) {
        for (int i = 0; i < 4; i++) d.push_back((uint8_t)((uint32_t)v >> (8 * i)));
    };
    put((int)offsets.size() - 1);
    for (int o : offsets) put(o);
    put(w);
    put(h);
    d.insert(d.end(), cover.begin(), cover.end());
    return d;
}

TEST(Font, LoadAcceptsWellFormedDataOnly) {
    SysFont s;
    // font_form holds 224 glyphs in a strip 1540 columns wide and 11 high, the widest glyph being
    // 7 columns.
    EXPECT_EQ(s.f->n, 224);
    EXPECT_EQ(s.f->height, 11);
    EXPECT_EQ(s.f->width, 1540);
    EXPECT_EQ(s.f->widest, 7);
    Font* f = zlkfontCreate();
    // The count is bytes 4 to 7: 0xFF in bytes 4 and 5 asks for 65535 glyphs, and 0x80 in byte 7
    // makes it negative. Offsets must not be negative, must never decrease and must stay within
    // the width.
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int result;
    } cases[] = {
        {"good", fnt0({0, 1, 3}, 3, 2, {1, 2, 3, 4, 5, 6}), 0},
        {"last coverage byte missing", fnt0({0, 1, 3}, 3, 2, {1, 2, 3, 4, 5}), -1},
        {"19 bytes", std::vector<uint8_t>(font_form, font_form + 19), -1},
        {"other magic", [] { auto d = fnt0({0, 1}, 1, 1, {9}); d[3] = '1'; return d; }(), -1},
        {"no glyph", fnt0({0}, 0, 0, {}), -1},
        {"offsets decreasing", fnt0({0, 2, 1}, 2, 1, {1, 2}), -1},
        {"offset beyond the strip", fnt0({0, 1, 4}, 3, 1, {1, 2, 3, 4}), -1},
        {"first offset negative", fnt0({-1, 1}, 1, 1, {1}), -1},
        {"negative width", fnt0({0, 0}, -1, -1, {}), -1},
        {"negative height", fnt0({0, 0}, 0, -5, {}), -1},
        {"W*H beyond the data", fnt0({0, 1}, 65536, 65536, {1}), -1},
        {"count beyond the data", [] { auto d = fnt0({0, 1}, 1, 1, {1}); d[4] = 0xFF; d[5] = 0xFF; return d; }(), -1},
        {"negative count", [] { auto d = fnt0({0, 1}, 1, 1, {1}); d[7] = 0x80; return d; }(), -1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(zlkfontLoad(f, c.data.data(), (int64_t)c.data.size()), c.result) << c.name;
        // One font is reused for every case: zlkfontSystem is expected to give 1 after each failed
        // load and 0 after the good one.
        EXPECT_EQ(zlkfontSystem(f), c.result ? 1 : 0) << c.name;
    }
    zlkfontDelete(f);
}

TEST(Font, MeasuringInTheThreeEncodings) {
    SysFont s;
    struct Case {
        std::string text;
        int encoding;
        int64_t width;
    } cases[] = {
        {"AB", 0, 14},
        {"\x81", 0, 2},
        {"", 0, 0},
        {"\x7f\x81", 0, 6},
        {"\x01\xff", 0, 14},                  // code 1 falls back to glyph 0
        {"\xc2\x81\xc3\xa9", 8, 9},           // U+0081 (2 wide) and U+00E9
        {"\xe2\x82\xac", 8, 7},               // U+20AC is past the glyphs: glyph 0
        {"\xc2", 8, 7},                       // cut short: its lead byte alone
        {std::string("\x81\x00\x7f\x00", 4), 16, 6},
        {"\x81", 16, 2},                      // odd length: the high byte is the terminator
        {std::string("A\x00\x81", 3), 16, 9},
    };
    // Encoding 0 reads one byte per character, 8 reads UTF-8 and 16 reads two-byte little-endian
    // units, as \x81\x00 standing for U+0081 shows. Widths in this font: 'A' and 'B' 7, code 0x81
    // 2, code 0x7F 4, U+00E9 7.
    for (auto& c : cases)
        EXPECT_EQ(zlkfontStringW(s.f, c.text.data(), (int64_t)c.text.size(), c.encoding), c.width)
            << c.text << " " << c.encoding;
    // The height is the font's 11 rows, even for an empty string.
    EXPECT_EQ(zlkfontStringH(s.f, "", 0, 0), 11);
    EXPECT_EQ(zlkfontWidth(s.f), 7);
    Font* none = zlkfontCreate();
    // A font created but never loaded measures 0 wide and 0 high.
    EXPECT_EQ(zlkfontStringW(none, "AB", 2, 0), 0);
    EXPECT_EQ(zlkfontHeight(none), 0);
    zlkfontDelete(none);
}

// A 3-glyph font of one row, coverage 0, 128 and 255, drawn over pixels
// 0x00204060 in colour 0x00C08040. Expected words from python3:
// mul(a, b) = a * b // 255, sat(a, b) = min(a + b, 255) per channel.
TEST(Font, CompositingOfCoverage) {
    auto data = fnt0({0, 1, 2, 3}, 3, 1, {0, 128, 255});
    Font* f = zlkfontCreate();
    ASSERT_EQ(zlkfontLoad(f, data.data(), (int64_t)data.size()), 0);
    struct Case {
        int colour, background;
        uint32_t want[3];
    } cases[] = {
        {0x00C08040, -1, {0x00204060, 0xFF6F5F4F, 0xFFC08040}},
        {0x00C08040, 0x00102030, {0xFF102030, 0xFF674F37, 0xFFC08040}},
        {0x01000080, 0x00102030, {0x00204060, 0x80204060, 0xFF204060}},
    };
    // In case 1, coverage 128 mixes each channel as mul(colour, 128) + mul(pixel, 127): red is 192
    // * 128 // 255 + 32 * 127 // 255 = 96 + 15 = 111, 0x6F. With a background, coverage 0 gives
    // the background with alpha 0xFF. With a colour above 0xFFFFFF only alpha changes, to the
    // coverage 0, 0x80, 0xFF.
    for (auto& c : cases) {
        Bmp b(4, 2);
        b.fill(0x00204060);
        zlkbitmapDrawtext(b, 0, 0, ALIGN_LEFT, " !\"", 3, c.colour, c.background, f, 0);
        for (int i = 0; i < 3; i++) EXPECT_EQ(b.word(i, 0), c.want[i]) << std::hex << c.colour << " " << i;
        // Column 3 and row 1 are outside the three one-row glyphs and stay as filled.
        EXPECT_EQ(b.word(3, 0), 0x00204060u);
        EXPECT_EQ(b.word(0, 1), 0x00204060u);
    }
    zlkfontDelete(f);
}

TEST(Font, AlignmentAndBackgroundCells) {
    SysFont s;
    // Where each alignment puts "A": the bounding box of what the background fills.
    struct Case {
        int align, x0, y0;
    } cases[] = {{ALIGN_LEFT | ALIGN_TOP, 10, 20},  {ALIGN_RIGHT, 3, 20},    {ALIGN_CENTER, 7, 20},
                 {ALIGN_BOTTOM, 10, 9},             {ALIGN_BASELINE, 10, 9}, {3 | 12, 10, 20}};
    // The cell is found by alpha 255 and is 7x11. Right alignment ends it at x 10, starting it at
    // 3, and centring starts it 7 / 2 = 3 to the left, at 7. Bottom and baseline both start it at
    // 20 - 11 = 9, and 3 | 12 places it as left and top do.
    for (auto& c : cases) {
        Bmp b(30, 40);
        zlkbitmapDrawtext(b, 10, 20, c.align, "A", 1, 0xFFFFFF, 0x000001, s.f, 0);
        int minx = 99, miny = 99, maxx = -1, maxy = -1;
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 30; x++)
                if (b.word(x, y) >> 24 == 255) {
                    minx = std::min(minx, x), miny = std::min(miny, y);
                    maxx = std::max(maxx, x), maxy = std::max(maxy, y);
                }
        EXPECT_EQ(minx, c.x0) << c.align;
        EXPECT_EQ(miny, c.y0) << c.align;
        EXPECT_EQ(maxx - minx, 6) << c.align;
        EXPECT_EQ(maxy - miny, 10) << c.align;
    }
    // Above 0xFFFFFF only alpha: the coverage, blank pixels included.
    Bmp b(7, 11);
    b.fill(0x77123456);
    zlkbitmapDrawtext(b, 0, 0, 0, "A", 1, -1, 0x000001, s.f, 0);
    int w, h, gw;
    // The glyph's coverage bytes, w per row, give the alpha expected at each pixel of the cell.
    const uint8_t* g = zlkfontGetchar(s.f, 'A', &w, &h, &gw);
    for (int y = 0; y < 11; y++)
        for (int x = 0; x < 7; x++) EXPECT_EQ(b.word(x, y), 0x00123456u | (uint32_t)g[y * w + x] << 24);
}

TEST(Font, AtlasAndQuads) {
    SysFont s;
    Bitmap* atlas = zlkfontGetBitmap(nullptr, s.f, 0x123456);
    ASSERT_TRUE(atlas);
    EXPECT_EQ(atlas->width, 1024);
    EXPECT_EQ(atlas->height, 32);
    // Code 181 crosses the first line at L = 1017: written whole from column 1015.
    int w, h, gw;
    const uint8_t* g = zlkfontGetchar(s.f, 181, &w, &h, &gw);
    // The glyph starts 1015 bytes into the font's pixels, at strip column 1015 of the first row.
    EXPECT_EQ(g - s.f->pixels, 1015);
    for (int y = 0; y < 11; y++)
        for (int x = 0; x < 7; x++) {
            // The atlas keeps coverage in the alpha byte, offset 3 of each 4-byte pixel, with the
            // strip's columns unmoved on its first line.
            EXPECT_EQ(atlas->pixels[y * atlas->stride + (1015 + x) * 4 + 3], g[y * w + x]) << x << "," << y;
            if (x >= 2) {
                // The second line starts 12 rows down at strip column 1017, so glyph columns 2 to
                // 6 appear there again at atlas columns 0 to 4.
                EXPECT_EQ(atlas->pixels[(y + 12) * atlas->stride + (x - 2) * 4 + 3], g[y * w + x]);
            }
        }
    // The first pixel's colour bytes hold the colour passed to zlkfontGetBitmap, lowest byte
    // first.
    EXPECT_EQ(atlas->pixels[0] | atlas->pixels[1] << 8 | atlas->pixels[2] << 16, 0x123456);
    zlkbitmapDelete(atlas);
    // Widest glyph 1024: loads, draws, no atlas.
    std::vector<uint8_t> cover(1024, 255);
    auto data = fnt0({0, 1024}, 1024, 1, cover);
    Font* f = zlkfontCreate();
    ASSERT_EQ(zlkfontLoad(f, data.data(), (int64_t)data.size()), 0);
    EXPECT_EQ(zlkfontGetBitmap(nullptr, f, 0), nullptr);
    Bmp b(3, 1);
    // As in CompositingOfCoverage, ' ' draws the first glyph, fully covered here, so column 2 is
    // white with alpha 0xFF; background -1 draws no cell.
    zlkbitmapDrawtext(b, 0, 0, 0, " ", 1, 0xFFFFFF, -1, f, 0);
    EXPECT_EQ(b.word(2, 0), 0xFFFFFFFFu);
    zlkfontDelete(f);
}

// ---------------------------------------------------------------- scaling and colour

TEST(BitmapScale, ExactCases) {
    Bmp s(2, 2), d(1, 1);
    s.set(0, 0, 0x00000000), s.set(1, 0, 0x64000064), s.set(0, 1, 0xC80000C8), s.set(1, 1, 0x32000032);
    zlkbitmapScale(d, s);
    EXPECT_EQ(d.word(0, 0), 0x57000057u);   // rows 50 and 125: 87
    Bmp one(1, 1), two(2, 2);
    one.set(0, 0, 0x80FF4001);
    // Scaling one pixel up to 2x2 copies it to all four pixels, alpha included.
    zlkbitmapScale(two, one);
    for (int i = 0; i < 4; i++) EXPECT_EQ(two.word(i & 1, i >> 1), 0x80FF4001u);
    Bmp a(7, 5), c(7, 5);
    for (int i = 0; i < 35; i++) a.set(i % 7, i / 7, 0x01020304u * (uint32_t)i);
    // At the same size every word is copied exactly.
    zlkbitmapScale(c, a);
    EXPECT_EQ(art(a), art(c));
    for (int i = 0; i < 35; i++) EXPECT_EQ(c.word(i % 7, i / 7), a.word(i % 7, i / 7));
    // 65536 times wider than the source: runs of length 0 average to 0.
    Bmp wide(65537, 1);
    wide.fill(0x11111111);
    zlkbitmapScale(wide, one);
    EXPECT_EQ(wide.word(65536, 0), 0u);
    Bmp zero(0, 4);
    zlkbitmapScale(zero, a);
    // Scaling to or from a zero-width bitmap changes nothing, so the last pixel of a keeps
    // 0x01020304 * 34.
    zlkbitmapScale(a, zero);
    EXPECT_EQ(a.word(6, 4), 0x01020304u * 34);
}

TEST(BitmapColour, ExamplesAndPlanes) {
    Bmp b(2, 1);
    b.set(0, 0, 0x12FFFFFF);
    b.set(1, 0, 0x34000000);
    zlkbitmapRgb2yuv(b);
    EXPECT_EQ(b.word(0, 0), 0x12FE8081u);   // Y 254, U 128, V 129
    EXPECT_EQ(b.word(1, 0), 0x34008080u);
    // The round trip is not exact: white comes back as 0xFFFEFE while black returns unchanged, and
    // the alphas 0x12 and 0x34 are kept both ways.
    zlkbitmapYuv2rgb(b);
    EXPECT_EQ(b.word(0, 0), 0x12FFFEFEu);
    EXPECT_EQ(b.word(1, 0), 0x34000000u);

    Bmp p(3, 3);
    for (int i = 0; i < 9; i++) p.set(i % 3, i / 3, 0x00102030u * (uint32_t)(i + 1));
    std::vector<uint8_t> plane(9), back(9);
    for (int index = 0; index < 3; index++) {
        zlkbitmapExtract(p, plane.data(), index);
        // Plane index 0 is byte 2 of each pixel, 1 is byte 1 and 2 is byte 0; planes are 9 bytes,
        // one per pixel in row order.
        for (int i = 0; i < 9; i++) EXPECT_EQ(plane[i], p.at(i % 3, i / 3)[2 - index]);
        Bmp q(3, 3);
        zlkbitmapInsert(q, plane.data(), index);
        zlkbitmapExtract(q, back.data(), index);
        // Inserting a plane into an empty bitmap and extracting it again gives the same bytes.
        EXPECT_EQ(plane, back);
    }
    uint8_t four[2] = {0xAA, 0xBB};
    zlkbitmapExtract4(p, four, 1);
    // Green of pixels 1, 2, 4, 5 (0x20 steps): (0x20 + 0x40 + 0x80 + 0xA0) >> 2.
    EXPECT_EQ(four[0], (0x20 + 0x40 + 0x80 + 0xA0) >> 2);
    // A 3x3 bitmap holds one whole 2x2 block, so only four[0] is written and four[1] keeps 0xBB.
    EXPECT_EQ(four[1], 0xBB);
    zlkbitmapInsert4(p, four, 0);
    EXPECT_EQ(p.at(1, 1)[2], four[0]);
    // Insert4 puts four[0] into byte 2 of the block's pixels, such as (1, 1). Pixel (2, 2),
    // outside the block, keeps its byte 2, which is 0x91 from 0x102030 * 9.
    EXPECT_EQ(p.at(2, 2)[2], (0x00102030u * 9 >> 16) & 0xFF);
    // Indices 3 and -1 lie outside 0 to 2; these calls are made with no result checked.
    zlkbitmapExtract(p, plane.data(), 3);
    zlkbitmapExtract(p, plane.data(), -1);
}

}   // namespace

namespace {

// runLength names word values 1 to 64 by these characters in order, so textures of up to 64
// texels, numbered from 1, print one character per texel.
const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

std::string runLength(Bmp& b) {
    std::string out;
    for (int y = 0; y < b.b->height; y++) {
        if (y) out += '/';
        int x = 0;
        while (x < b.b->width) {
            auto ch = [&](int i) {
                uint32_t w = b.word(i, y);
                // 0x111111 and 0x222222 are tested before the range 1 to 64, and any other word
                // prints as '?'.
                return w == 0 ? '.' : w == 0xFFFFFF ? '#' : w == 0x111111 ? '1' : w == 0x222222 ? '2'
                       : w <= 64 ? ALPHABET[w - 1] : '?';
            };
            int e = x;
            while (e < b.b->width && ch(e) == ch(x)) e++;
            // Each run is its length then its character, e.g. 2.3# for two blank pixels and three
            // white ones; rows are joined by '/'.
            out += std::to_string(e - x) + ch(x);
            x = e;
        }
    }
    return out;
}

}   // namespace

// Cases with a reference image: from python3, and boxes from ImageMagick.
int replayDrawCases(const char* file) {
    // Each line is 'kind width height' plus arguments, then ' : ' and the expected runLength
    // picture. Tokens holding a comma are vertices x,y,w,u,v, and the rest are integers in order.
    // Returns the number of lines replayed.
    int count = 0, failures = 0;
    for (const std::string& line : testDataLines(file)) {
        std::istringstream in(line.substr(0, line.find(" : ")));
        std::string want = line.substr(line.find(" : ") + 3);
        std::string kind;
        int w, h;
        in >> kind >> w >> h;
        Bmp b(w, h);
        std::vector<int64_t> a;
        std::vector<PolyVertex> verts;
        for (std::string tok; in >> tok;) {
            if (tok.find(',') != std::string::npos) {
                PolyVertex p;
                std::sscanf(tok.c_str(), "%d,%d,%f,%f,%f", &p.x, &p.y, &p.w, &p.u, &p.v);
                verts.push_back(p);
            } else {
                a.push_back(std::stoll(tok));
            }
        }
        int n = (int)verts.size();
        const int W = 0xFFFFFF;
        // Each shape takes its four integers straight through, and the trame takes a[4] as its
        // mode.
        if (kind == "line") zlkbitmapDrawline(b, a[0], a[1], a[2], a[3], W);
        else if (kind == "box") zlkbitmapDrawbox(b, a[0], a[1], a[2], a[3], W);
        else if (kind == "boxf") zlkbitmapDrawboxf(b, a[0], a[1], a[2], a[3], W);
        else if (kind == "circle") zlkbitmapDrawcircle(b, a[0], a[1], a[2], a[3], W);
        else if (kind == "circlef") zlkbitmapDrawcirclef(b, a[0], a[1], a[2], a[3], W);
        else if (kind == "trame") zlkbitmapDrawboxtrame(b, a[0], a[1], a[2], a[3], 0x111111, 0x222222, a[4]);
        else if (kind == "flatpoly") zlkbitmapDrawflatpoly(b, verts.data(), n, W);
        else {
            // Texture kinds start with a[0] by a[1] for the texture, whose texels count 1, 2, 3 in
            // row order and so print as ALPHABET's letters; a[2] is the colour key.
            Bmp t(a[0], a[1]);
            for (int i = 0; i < a[0] * a[1]; i++) t.set(i % a[0], i / a[0], i + 1);
            int key = (int)a[2];
            if (kind == "poly") zlkbitmapDrawpoly(b, verts.data(), n, t);
            else if (kind == "polybigger") zlkbitmapDrawpolybigger(b, verts.data(), n, t);
            else if (kind == "polycolorkey") zlkbitmapDrawpolycolorkey(b, verts.data(), n, t, key);
            else if (kind == "polybiggercolorkey") zlkbitmapDrawpolybiggercolorkey(b, verts.data(), n, t, key);
            else ADD_FAILURE() << kind;
        }
        std::string got = runLength(b);
        // Every mismatch is counted, but only the first five are printed.
        if (got != want && failures++ < 5)
            ADD_FAILURE() << line.substr(0, line.find(" : ")) << "\nwant:\n" << want << "\ngot:\n" << got;
        count++;
    }
    EXPECT_EQ(failures, 0) << file;
    return count;
}

// 1650 lines must be replayed, so a shortened data file fails too.
TEST(BitmapDraw, AgreesWithPythonVectors) { EXPECT_EQ(replayDrawCases("bitmap_draw/draw_vectors.txt"), 1650); }

TEST(BitmapDraw, BoxesAgreeWithImageMagick) { EXPECT_EQ(replayDrawCases("bitmap_draw/im_boxes.txt"), 40); }

// The tables against python3's values from their definitions, and the
// conversions against the full-range BT.601 formulas (bounds worked out from
// the truncated tables).
TEST(BitmapColour, AgreesWithPythonAndTheFormulas) {
    Bmp init(1, 1);
    // The byte tables and int tables are looked up by the name on each 'table' line.
    std::map<std::string, const uint8_t*> bytes = {
        {"yuv_yr", yuv_yr}, {"yuv_yg", yuv_yg}, {"yuv_yb", yuv_yb}, {"yuv_ur", yuv_ur}, {"yuv_ug", yuv_ug},
        {"yuv_ub", yuv_ub}, {"yuv_vr", yuv_vr}, {"yuv_vg", yuv_vg}, {"yuv_vb", yuv_vb}};
    std::map<std::string, const int*> ints = {{"yuv_ru", yuv_ru}, {"yuv_rv", yuv_rv}, {"yuv_gu", yuv_gu},
                                              {"yuv_gv", yuv_gv}, {"yuv_bu", yuv_bu}, {"yuv_bv", yuv_bv}};
    int tables = 0, forward = 0, inverse = 0;
    double worst[3] = {0, 0, 0}, worstBack[3] = {0, 0, 0}, worstTrip[3] = {0, 0, 0};
    for (const std::string& line : testDataLines("bitmap_colour/colour.txt")) {
        std::istringstream in(line);
        std::string kind, name, colon;
        in >> kind;
        // A table line gives a name and its 256 expected entries, compared exactly.
        if (kind == "table") {
            in >> name;
            for (int i = 0; i < 256; i++) {
                int v;
                in >> v;
                if (bytes.count(name)) EXPECT_EQ(bytes[name][i], v) << name << " " << i;
                else EXPECT_EQ(ints.at(name)[i], v) << name << " " << i;
            }
            tables++;
            continue;
        }
        int a, b, c;
        double x, y, z;
        in >> a >> b >> c >> colon >> x >> y >> z;
        Bmp& p = init;
        if (kind == "rgb") {
            p.set(0, 0, (uint32_t)(a << 16 | b << 8 | c));
            zlkbitmapRgb2yuv(p);
            // Byte 2 holds the first component (R or Y), byte 1 the second and byte 0 the third.
            double got[3] = {(double)p.at(0, 0)[2], (double)p.at(0, 0)[1], (double)p.at(0, 0)[0]};
            double want[3] = {x, y, z};
            for (int k = 0; k < 3; k++) worst[k] = std::max(worst[k], std::fabs(got[k] - want[k]));
            zlkbitmapYuv2rgb(p);
            double back[3] = {(double)p.at(0, 0)[2], (double)p.at(0, 0)[1], (double)p.at(0, 0)[0]};
            double orig[3] = {(double)a, (double)b, (double)c};
            for (int k = 0; k < 3; k++) worstTrip[k] = std::max(worstTrip[k], std::fabs(back[k] - orig[k]));
            forward++;
        } else {
            p.set(0, 0, (uint32_t)(a << 16 | b << 8 | c));
            zlkbitmapYuv2rgb(p);
            // The YUV-to-RGB formula can fall outside 0 to 255, so it is clamped before comparing
            // with the converted bytes.
            double want[3] = {std::min(255.0, std::max(0.0, x)), std::min(255.0, std::max(0.0, y)),
                              std::min(255.0, std::max(0.0, z))};
            double got[3] = {(double)p.at(0, 0)[2], (double)p.at(0, 0)[1], (double)p.at(0, 0)[0]};
            for (int k = 0; k < 3; k++) worstBack[k] = std::max(worstBack[k], std::fabs(got[k] - want[k]));
            inverse++;
        }
    }
    // The 15 tables are the 9 byte tables and 6 int tables above; each direction has 16^3 inputs.
    EXPECT_EQ(tables, 15);
    EXPECT_EQ(forward, 16 * 16 * 16);
    EXPECT_EQ(inverse, 16 * 16 * 16);
    // Y may be off by 3, and U and V by 2.1; the RGB round trip may drift by 4, 6 and 4.
    EXPECT_LE(worst[0], 3.0);
    EXPECT_LE(worst[1], 2.1);
    EXPECT_LE(worst[2], 2.1);
    for (int k = 0; k < 3; k++) EXPECT_LE(worstBack[k], 2.1) << k;
    EXPECT_LE(worstTrip[0], 4.0);
    EXPECT_LE(worstTrip[1], 6.0);
    EXPECT_LE(worstTrip[2], 4.0);
}

namespace {

// A binary PPM (3 channels) or PGM (1) from tests/data.
std::vector<uint8_t> readPnm(const std::string& name, int* w, int* h, int channels) {
    std::ifstream f(testData(name.c_str()), std::ios::binary);
    std::string magic;
    int max;
    f >> magic >> *w >> *h >> max;
    // Skips the single whitespace byte that ends the header before the raw samples; max is read
    // but not used, and each sample is one byte.
    f.get();
    std::vector<uint8_t> px((size_t)*w * *h * channels);
    f.read(reinterpret_cast<char*>(px.data()), (std::streamsize)px.size());
    // Fails when the file is missing or shorter than its header says.
    EXPECT_TRUE(f) << name;
    return px;
}

}   // namespace

// Against ImageMagick's box average (`convert -scale WxH!`, tests/data/bitmap_scale):
// colour and alpha (compared as its own grey picture) within 3 and PSNR >= 45 dB.
TEST(BitmapScale, AgreesWithImageMagick) {
    int w, h, aw, ah;
    std::vector<uint8_t> rgb = readPnm("bitmap_scale/source.ppm", &w, &h, 3);
    std::vector<uint8_t> alpha = readPnm("bitmap_scale/alpha.pgm", &aw, &ah, 1);
    Bmp src(w, h);
    for (int i = 0; i < w * h; i++) {
        uint8_t* p = src.at(i % w, i / w);
        // The PPM's R, G, B go into bytes 2, 1, 0 and the PGM's grey into byte 3.
        p[0] = rgb[3 * i + 2], p[1] = rgb[3 * i + 1], p[2] = rgb[3 * i], p[3] = alpha[i];
    }
    const int sizes[][2] = {{11, 7}, {25, 19}, {53, 41}, {100, 77}, {37, 13}, {12, 29}};
    for (auto& s : sizes) {
        int dw, dh;
        std::string base = "bitmap_scale/" + std::to_string(s[0]) + "x" + std::to_string(s[1]);
        std::vector<uint8_t> want = readPnm(base + ".ppm", &dw, &dh, 3);
        std::vector<uint8_t> wantAlpha = readPnm(base + ".pgm", &dw, &dh, 1);
        // ASSERT stops before a mismatched reference size could index past want.
        ASSERT_EQ(dw, s[0]);
        Bmp d(dw, dh);
        zlkbitmapScale(d, src);
        double squares = 0, squaresAlpha = 0;
        int worst = 0, worstAlpha = 0;
        for (int i = 0; i < dw * dh; i++) {
            uint8_t* p = d.at(i % dw, i / dw);
            int got[3] = {p[2], p[1], p[0]};
            for (int c = 0; c < 3; c++) {
                int e = std::abs(got[c] - want[3 * i + c]);
                worst = std::max(worst, e);
                squares += e * e;
            }
            int e = std::abs(p[3] - wantAlpha[i]);
            worstAlpha = std::max(worstAlpha, e);
            squaresAlpha += e * e;
        }
        // PSNR over n samples is 10 * log10(255^2 * n / sum of squares); an exact match, with a
        // sum of 0, counts as 99 dB.
        auto psnr = [](double sq, int n) { return sq == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / sq); };
        EXPECT_LE(worst, 3) << base;
        EXPECT_LE(worstAlpha, 3) << base;
        EXPECT_GE(psnr(squares, 3 * dw * dh), 45.0) << base;
        EXPECT_GE(psnr(squaresAlpha, dw * dh), 45.0) << base;
    }
}

// The row-at-a-time scaler gives what the box average of each destination
// pixel (pixelv over its rectangle) gives, up and down, odd ratios included.
TEST(BitmapScale, EqualsThePerPixelBoxAverage) {
    rng = 99;
    for (int k = 0; k < 60; k++) {
        int sw = 1 + rnd(50), sh = 1 + rnd(50), dw = 1 + rnd(70), dh = 1 + rnd(70);
        Bmp s(sw, sh), d(dw, dh);
        for (int i = 0; i < sw * sh * 4; i++) s.b->pixels[i] = (uint8_t)rnd(256);
        zlkbitmapScale(d, s);
        // Steps are 16.16 fixed point, computed in 64 bits.
        int64_t stepx = (int64_t)sw * 65536 / dw, stepy = (int64_t)sh * 65536 / dh;
        for (int i = 0; i < dh; i++)
            for (int j = 0; j < dw; j++)
                for (int c = 0; c < 4; c++) {
                    // Destination (j, i) starts at source j * stepx, i * stepy. The high part
                    // picks the first source pixel and the low 16 bits its fraction: e.g. sw 3 to
                    // dw 2 gives stepx 98304, so j 1 starts at pixel 1 with fraction 32768. pixelv
                    // reads channel c with pixel step 4 and the row stride.
                    int64_t x = j * stepx, y = i * stepy;
                    int want = pixelv(s.at((int)(x >> 16), (int)(y >> 16)) + c, 4, s.b->stride, x & 65535, stepx,
                                      y & 65535, stepy);
                    ASSERT_EQ(d.at(j, i)[c], (uint8_t)want) << sw << "x" << sh << " -> " << dw << "x" << dh;
                }
    }
}
