// The bitmap record, the clippers, the blits and stretching, at the C level.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <vector>

#include "bitmap_fixture.h"
#include "host_bitmap.h"
#include "test_data.h"

namespace {

TEST(Bitmap, CreateRefusesWhatCannotBeHeldAndZeroesPixels) {
    EXPECT_EQ(zlkbitmapCreate(nullptr, -1, 4), nullptr);
    EXPECT_EQ(zlkbitmapCreate(nullptr, 4, -1), nullptr);
    EXPECT_EQ(zlkbitmapCreate(nullptr, 65536, 8192), nullptr);   // 2^31 bytes
    EXPECT_EQ(zlkbitmapCreate(nullptr, INT_MAX, INT_MAX), nullptr);
    Bmp b(3, 2);
    ASSERT_TRUE(b.b);
    // Three 4-byte pixels per row give stride 12, and the two rows make the 24 bytes checked to be
    // zero.
    EXPECT_EQ(b.b->stride, 12);
    for (int i = 0; i < 24; i++) EXPECT_EQ(b.b->pixels[i], 0);
    // A zero-width bitmap is still created, and erasing it, with no pixel to write, must simply
    // return.
    Bmp empty(0, 5);
    ASSERT_TRUE(empty.b);
    zlkbitmapErase(empty, 0x123456);
}

// ---------------------------------------------------------------- clippers

struct ClipCase {
    const char* branch;
    int xd, yd, xs, ys, w, h;
    int result;   // then the adjusted values when result is 0
    // These are the expected destination origin, source origin and size after clipping, compared
    // only when result is 0.
    int xd2 = 0, yd2 = 0, xs2 = 0, ys2 = 0, w2 = 0, h2 = 0;
};

TEST(Bitmap, ClipEveryBranch) {
    Bmp D(10, 8), S(6, 5);
    // Against a 10x8 destination and a 6x5 source, xd 8 with w 5 keeps 10 - 8 = 2 columns, and xd
    // -2 with w 5 moves xs to 2 and keeps 3 columns. xd 5 with w INT_MAX, a sum past the int
    // range, still clips w to 5. A result of -1 means nothing is left to copy.
    const ClipCase cases[] = {
        {"w 0", 0, 0, 0, 0, 0, 3, -1},
        {"h negative", 0, 0, 0, 0, 3, -2, -1},
        {"xd at width", 10, 0, 0, 0, 3, 3, -1},
        {"yd at height", 0, 8, 0, 0, 3, 3, -1},
        {"xs at source width, large w", 0, 0, 6, 0, 1000, 1000, -1},
        {"ys at source height", 0, 0, 0, 5, 3, 3, -1},
        {"right edge of destination", 8, 0, 0, 0, 5, 3, 0, 8, 0, 0, 0, 2, 3},
        {"bottom edge of destination", 0, 6, 0, 0, 3, 4, 0, 0, 6, 0, 0, 3, 2},
        {"right edge of source", 0, 0, 4, 0, 5, 3, 0, 0, 0, 4, 0, 2, 3},
        {"bottom edge of source", 0, 0, 0, 3, 3, 4, 0, 0, 0, 0, 3, 3, 2},
        {"negative xd", -2, 0, 0, 0, 5, 1, 0, 0, 0, 2, 0, 3, 1},
        {"negative yd", 0, -1, 0, 0, 2, 3, 0, 0, 0, 0, 1, 2, 2},
        {"negative xd eats w", -5, 0, 0, 0, 5, 1, -1},
        {"negative xs", 1, 0, -2, 0, 4, 1, 0, 3, 0, 0, 0, 2, 1},
        {"negative ys eats h", 0, 0, 0, -3, 2, 3, -1},
        {"negative ys", 0, 2, 0, -1, 2, 3, 0, 0, 3, 0, 0, 2, 2},
        {"sums past 32 bits", 5, 0, 0, 0, INT_MAX, 2, 0, 5, 0, 0, 0, 5, 2},
        {"far negative origin", INT_MIN, INT_MIN, 0, 0, INT_MAX, INT_MAX, -1},
    };
    for (const ClipCase& c : cases) {
        int xd = c.xd, yd = c.yd, xs = c.xs, ys = c.ys, w = c.w, h = c.h;
        int r = zlkbitmapClip(D, &xd, &yd, S, &xs, &ys, &w, &h);
        EXPECT_EQ(r, c.result) << c.branch;
        // Values are compared only when both results are 0, so a wrong result is reported once
        // rather than also as six wrong values.
        if (r == 0 && c.result == 0) {
            EXPECT_EQ((std::vector<int>{xd, yd, xs, ys, w, h}),
                      (std::vector<int>{c.xd2, c.yd2, c.xs2, c.ys2, c.w2, c.h2}))
                << c.branch;
        }
    }
}

struct StretchCase {
    const char* branch;
    int xd, yd, wd, hd, xs, ys, ws, hs;
    int result;
    int out[8];
};

TEST(Bitmap, ClipstretchEveryBranch) {
    Bmp D(10, 10), S(4, 4);
    // Both spans shrink in the ratio wd : ws, here 8 : 4. xd 6 keeps 4 destination columns and 4 *
    // 4 / 8 = 2 source columns. xd 9 keeps 1 destination column, worth 0 source columns, so the
    // call gives -1. xd -4 drops 4 destination and 2 source columns, moving xs to 2.
    const StretchCase cases[] = {
        {"wd 0", 0, 0, 0, 4, 0, 0, 4, 4, -1, {}},
        {"hs negative", 0, 0, 4, 4, 0, 0, 4, -1, -1, {}},
        {"xd at width", 10, 0, 4, 4, 0, 0, 4, 4, -1, {}},
        {"xs at source width", 0, 0, 4, 4, 4, 0, 4, 4, -1, {}},
        {"unclipped", 1, 2, 8, 8, 0, 0, 4, 4, 0, {1, 2, 8, 8, 0, 0, 4, 4}},
        {"right edge of destination", 6, 0, 8, 8, 0, 0, 4, 4, 0, {6, 0, 4, 8, 0, 0, 2, 4}},
        {"bottom edge of destination", 0, 6, 8, 8, 0, 0, 4, 4, 0, {0, 6, 8, 4, 0, 0, 4, 2}},
        {"source width shrinks to 0", 9, 0, 8, 8, 0, 0, 4, 4, -1, {}},
        {"right edge of source", 0, 0, 8, 8, 2, 0, 4, 4, 0, {0, 0, 4, 8, 2, 0, 2, 4}},
        {"bottom edge of source", 0, 0, 8, 8, 0, 3, 4, 4, 0, {0, 0, 8, 2, 0, 3, 4, 1}},
        {"all left of the destination", -8, 0, 8, 8, 0, 0, 4, 4, -1, {}},
        {"negative xd", -4, 0, 8, 8, 0, 0, 4, 4, 0, {0, 0, 4, 8, 2, 0, 2, 4}},
        {"negative yd", 0, -4, 8, 8, 0, 0, 4, 4, 0, {0, 0, 8, 4, 0, 2, 4, 2}},
        {"negative xs", 0, 0, 8, 8, -2, 0, 4, 4, 0, {4, 0, 4, 8, 0, 0, 2, 4}},
        {"negative ys", 0, 0, 8, 8, 0, -2, 4, 4, 0, {0, 4, 8, 4, 0, 0, 4, 2}},
        // Less than one source pixel is left for the 8 destination pixels.
        {"products past 32 bits", -1000000000, 0, 1000000008, 4, 0, 0, 4, 4, -1, {}},
    };
    for (const StretchCase& c : cases) {
        // The eight values are kept in one array in the same order as out, so the whole clipped
        // result compares as one vector.
        int v[8] = {c.xd, c.yd, c.wd, c.hd, c.xs, c.ys, c.ws, c.hs};
        int r = zlkbitmapClipstretch(D, &v[0], &v[1], &v[2], &v[3], S, &v[4], &v[5], &v[6], &v[7]);
        EXPECT_EQ(r, c.result) << c.branch;
        if (r == 0 && c.result == 0) {
            EXPECT_EQ(std::vector<int>(v, v + 8), std::vector<int>(c.out, c.out + 8)) << c.branch;
        }
    }
}

TEST(Bitmap, ClipdoublesrcMovesTheOtherOrigins) {
    // The 6x6 mask clips like a third rectangle: xm 2 and ym 3 leave w 6 - 2 = 4 and h 6 - 3 = 3.
    // A negative origin in any one of the three moves the other two by the same amount, as xd -2
    // turns xs 1 and xm 1 into 3 and w 5 into 3.
    Bmp D(10, 10), S(8, 8), M(6, 6);
    struct Case {
        const char* branch;
        int in[8];    // xd yd xs ys xm ym w h
        int result;
        int out[8];
    } cases[] = {
        {"mask origin at its width", {0, 0, 0, 0, 6, 0, 2, 2}, -1, {}},
        {"mask clamps w and h", {0, 0, 0, 0, 2, 3, 9, 9}, 0, {0, 0, 0, 0, 2, 3, 4, 3}},
        {"negative xd moves source and mask", {-2, 0, 1, 0, 1, 0, 5, 1}, 0, {0, 0, 3, 0, 3, 0, 3, 1}},
        {"negative ym moves destination and source", {0, 1, 0, 1, 0, -1, 2, 3}, 0, {0, 2, 0, 2, 0, 0, 2, 2}},
        {"negative xs eats w", {0, 0, -4, 0, 0, 0, 4, 1}, -1, {}},
    };
    for (auto& c : cases) {
        int v[8];
        // The clipper writes the adjusted values back through the pointers, so it works on a copy
        // of the case.
        std::memcpy(v, c.in, sizeof v);
        int r = zlkbitmapClipdoublesrc(D, &v[0], &v[1], S, &v[2], &v[3], M, &v[4], &v[5], &v[6], &v[7]);
        EXPECT_EQ(r, c.result) << c.branch;
        if (r == 0 && c.result == 0) {
            EXPECT_EQ(std::vector<int>(v, v + 8), std::vector<int>(c.out, c.out + 8)) << c.branch;
        }
    }
}

// ---------------------------------------------------------------- blends

uint64_t fnv(uint64_t h, uint8_t c) { return (h ^ c) * 0x100000001B3ull; }

// Destination byte d = x and source byte s = y in channel 0 (and alpha d in the
// destination); the blit's result digested as the vectors' generator does.
uint64_t blendDigest(const std::string& blend, int p) {
    Bmp D(256, 256), S(256, 256);
    for (int y = 0; y < 256; y++) {
        for (int x = 0; x < 256; x++) {
            // Every source pixel has alpha p, and the const blend also gets p as its constant. So
            // each vector line fixes one weight, and the 256x256 grid covers all 65536 byte pairs.
            D.set(x, y, (uint32_t)x << 24 | (uint32_t)x);
            S.set(x, y, (uint32_t)p << 24 | (uint32_t)y);
        }
    }
    if (blend == "add") zlkbitmapBlitadd(D, 0, 0, S, 0, 0, 256, 256);
    else if (blend == "mul") zlkbitmapBlitmul(D, 0, 0, S, 0, 0, 256, 256);
    else if (blend == "eor") zlkbitmapBliteor(D, 0, 0, S, 0, 0, 256, 256);
    else if (blend == "alpha") zlkbitmapBlitalpha(D, 0, 0, S, 0, 0, 256, 256);
    else if (blend == "const") zlkbitmapBlitalphaconst(D, 0, 0, S, 0, 0, 256, 256, p);
    // This is 64-bit FNV-1a over channel 0 in row order; the alpha byte is folded in as well, but
    // only for the alpha blit.
    uint64_t h = 0xCBF29CE484222325ull;
    for (int y = 0; y < 256; y++) {
        for (int x = 0; x < 256; x++) {
            h = fnv(h, D.at(x, y)[0]);
            if (blend == "alpha") h = fnv(h, D.at(x, y)[3]);
        }
    }
    return h;
}

TEST(Bitmap, BlendsMatchTheModelOverEveryBytePair) {
    int checked = 0;
    for (const std::string& line : testDataLines("blend_vectors.txt")) {
        // Blank lines and lines starting with '#' are skipped; the others give a blend name, p and
        // the expected digest in hex.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string blend, digest;
        int p;
        in >> blend >> p >> digest;
        char hex[17];
        // The digest is printed as zero-padded lower-case hex, 16 digits, so the text matches the
        // file's form exactly.
        std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)blendDigest(blend, p));
        EXPECT_EQ(hex, digest) << blend << " " << p;
        checked++;
    }
    // 311 lines must be checked, so a missing or shortened data file fails instead of passing with
    // nothing compared.
    EXPECT_EQ(checked, 311);
}

TEST(Bitmap, BlendExamples) {
    Bmp D(1, 1), S(1, 1);
    struct Case {
        const char* name;
        uint32_t d, s;
        int op, k;
        uint32_t want;
    } cases[] = {
        {"opaque source over anything", 0x12345678, 0xFF010203, 0, 0, 0xFF010203},
        {"transparent source leaves it", 0x12345678, 0x00FFFFFF, 0, 0, 0x12345678},
        {"constant 0 leaves it", 0x12345678, 0xFFFFFFFF, 1, 0, 0x12345678},
        {"constant 255 copies", 0x12345678, 0x9ABCDEF0, 1, 255, 0x9ABCDEF0},
        {"constant 256 is 0", 0x12345678, 0x9ABCDEF0, 1, 256, 0x12345678},
        {"add saturates", 0x00000064, 0x000000C8, 2, 0, 0xFF0000FF},
        {"mul 128 128", 0x00000080, 0x00000080, 3, 0, 0xFF000040},
        {"eor", 0x00F0F0F0, 0x000F00FF, 4, 0, 0xFFFFF00F},
        {"alpha to gray", 0x12345678, 0x7F000000, 5, 0, 0xFF7F7F7F},
        {"gray to alpha", 0x12345678, 0x00AB0000, 6, 0, 0xAB345678},
    };
    // From the table: add, mul and eor give alpha 0xFF, and 0x64 + 0xC8 = 300 saturates to 0xFF.
    // mul of 0x80 by 0x80 gives 0x40. Alpha to gray writes the source alpha 0x7F into the three
    // colour bytes. Gray to alpha puts the source's byte 2, 0xAB, into the destination alpha and
    // keeps its colour. A constant of 256 leaves the pixel as 0 does.
    for (auto& c : cases) {
        D.set(0, 0, c.d);
        S.set(0, 0, c.s);
        switch (c.op) {
        case 0: zlkbitmapBlitalpha(D, 0, 0, S, 0, 0, 1, 1); break;
        case 1: zlkbitmapBlitalphaconst(D, 0, 0, S, 0, 0, 1, 1, c.k); break;
        case 2: zlkbitmapBlitadd(D, 0, 0, S, 0, 0, 1, 1); break;
        case 3: zlkbitmapBlitmul(D, 0, 0, S, 0, 0, 1, 1); break;
        case 4: zlkbitmapBliteor(D, 0, 0, S, 0, 0, 1, 1); break;
        case 5: zlkbitmapBlitalphatogray(D, 0, 0, S, 0, 0, 1, 1); break;
        case 6: zlkbitmapBlitgraytoalpha(D, 0, 0, S, 0, 0, 1, 1); break;
        }
        EXPECT_EQ(D.word(0, 0), c.want) << c.name;
    }
}

TEST(Bitmap, MaskedAlphaBlendsEachChannelByItsMaskByte) {
    Bmp D(2, 1), S(2, 1), M(3, 1);
    D.set(0, 0, 0x00000000), D.set(1, 0, 0x00000000);
    S.set(0, 0, 0xFFFFFFFF), S.set(1, 0, 0xFFFFFFFF);
    M.set(1, 0, 0xFF800000);
    M.set(2, 0, 0x000000FF);
    // Mask origin (1, 0) pairs destination pixel 0 with mask pixel 1 and pixel 1 with mask pixel
    // 2, and the 5x5 size is clipped to 2x1. With a white source over black, each channel comes
    // out as its mask byte, alpha included.
    zlkbitmapBlitalphaEx(D, 0, 0, S, 0, 0, 5, 5, M, 1, 0);
    EXPECT_EQ(D.word(0, 0), 0xFF800000u);   // alpha 255, red 128, green and blue 0
    EXPECT_EQ(D.word(1, 0), 0x000000FFu);
}

// Rows long enough for the wide path and a tail after it: a mask holding the
// source's alpha in all four channels blends as the plain alpha blit does.
TEST(Bitmap, MaskOfTheSourceAlphaBlendsAsTheAlphaBlit) {
    // The mask is bigger than the images and is filled at offset (3, 1), matching the mask origin
    // passed to the Ex blit, so a wrong offset would read unfilled zeros.
    Bmp A(37, 5), B(37, 5), S(37, 5), M(40, 6);
    uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int y = 0; y < 5; y++) {
        for (int x = 0; x < 37; x++) {
            uint32_t d = next(), s = next() ^ (next() >> 16);
            A.set(x, y, d), B.set(x, y, d), S.set(x, y, s);
            // Multiplying the alpha byte by 0x01010101 repeats it in all four bytes, e.g. 0x80
            // becomes 0x80808080.
            M.set(x + 3, y + 1, (s >> 24) * 0x01010101u);
        }
    }
    zlkbitmapBlitalpha(A, 0, 0, S, 0, 0, 37, 5);
    zlkbitmapBlitalphaEx(B, 0, 0, S, 0, 0, 37, 5, M, 3, 1);
    // A and B start equal, so any difference is a pixel where the masked blit and the alpha blit
    // disagree.
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 37; x++) EXPECT_EQ(A.word(x, y), B.word(x, y)) << x << "," << y;
}

TEST(Bitmap, KeyedBlitsSkipTheKeyColourWhateverItsAlpha) {
    Bmp D(3, 1), S(3, 1);
    for (int x = 0; x < 3; x++) D.set(x, 0, 0xFF000000);
    S.set(0, 0, 0x00123456), S.set(1, 0, 0xFF123457), S.set(2, 0, 0x80123456);
    // Only the low 24 bits are compared with the key. Pixels 0 and 2 match 0x123456 whatever their
    // alpha and are skipped, while pixel 1 differs in its last bit and is copied with its alpha
    // 0xFF.
    zlkbitmapBlitTransp(D, 0, 0, S, 0, 0, 3, 1, 0x7F123456);
    EXPECT_EQ(D.word(0, 0), 0xFF000000u);
    EXPECT_EQ(D.word(1, 0), 0xFF123457u);
    EXPECT_EQ(D.word(2, 0), 0xFF000000u);
    for (int x = 0; x < 3; x++) D.set(x, 0, 0xFF000000);
    // With constant 255 a copied pixel takes the source word whole, so pixel 0 lands with alpha 0;
    // pixel 1 now matches the key and keeps the destination.
    zlkbitmapBlitalphaconstTransp(D, 0, 0, S, 0, 0, 3, 1, 255, 0x123457);
    EXPECT_EQ(D.word(0, 0), 0x00123456u);
    EXPECT_EQ(D.word(1, 0), 0xFF000000u);
}

// ---------------------------------------------------------------- stretching and self-blits

TEST(Bitmap, StretchRepeatsEachPixelAndKeepsTheKeyOut) {
    Bmp S(2, 2), D(4, 4);
    const uint32_t p[4] = {0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004};
    for (int i = 0; i < 4; i++) S.set(i % 2, i / 2, p[i]);
    zlkbitmapErase(D, 0xABCDEF);
    // Doubling both ways maps destination (x, y) to source (x / 2, y / 2), so each source pixel
    // fills a 2x2 block.
    zlkbitmapStretch(D, 0, 0, 4, 4, S, 0, 0, 2, 2);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(D.word(x, y), p[(y / 2) * 2 + x / 2]) << x << "," << y;
    zlkbitmapErase(D, 0xABCDEF);
    zlkbitmapStretchTransp(D, 0, 0, 4, 4, S, 0, 0, 2, 2, 0x000002);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            // Source pixel 1 matches the key 0x000002 in its low 24 bits, so its top-right block
            // keeps the erase colour, which Erase stores with alpha 0xFF.
            uint32_t want = (y < 2 && x >= 2) ? 0xFFABCDEF : p[(y / 2) * 2 + x / 2];
            EXPECT_EQ(D.word(x, y), want) << x << "," << y;
        }
}

TEST(Bitmap, StretchFromAWideSourceStaysInsideIt) {
    // ws * 65536 does not fit 32 bits.
    Bmp S(1 << 20, 1), D(10, 1);
    // Each source pixel holds its own column number, so each destination word tells which column
    // was read.
    for (int x = 0; x < (1 << 20); x++) S.set(x, 0, (uint32_t)x);
    zlkbitmapStretch(D, 0, 0, 10, 1, S, 0, 0, 1 << 20, 1);
    // For column 1, the step 68719476736 / 10 = 6871947673, shifted right by 16, is source column
    // 104857.
    const int64_t step = ((int64_t)1 << 36) / 10;   // 16.16 fixed point
    for (int j = 0; j < 10; j++) EXPECT_EQ(D.word(j, 0), (uint32_t)((j * step) >> 16)) << j;
}

// Rows that read the same source row, one after the other and not.
TEST(Bitmap, StretchRowsFollowTheFixedPointSteps) {
    Bmp S(3, 3), D(7, 5);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) S.set(x, y, 0xFF000000u | (uint32_t)(y * 3 + x));
    zlkbitmapStretch(D, 0, 0, 7, 5, S, 0, 0, 3, 3);
    // sx = 196608 / 7 = 28086 and sy = 196608 / 5 = 39321. So destination rows 0 to 4 read source
    // rows 0, 0, 1, 1, 2, and columns 0 to 6 read 0, 0, 0, 1, 1, 2, 2.
    const int64_t sx = 3 * 65536 / 7, sy = 3 * 65536 / 5;
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 7; j++)
            EXPECT_EQ(D.word(j, i) & 0xFF, (uint32_t)(((i * sy) >> 16) * 3 + ((j * sx) >> 16))) << j << "," << i;
}

// A bitmap blitted onto itself: plain copies move whole rows (memmove), top
// row first, so a shift down repeats the first row; per-pixel blits read
// pixels they have just written, so a shift right repeats the first column.
TEST(Bitmap, SelfBlitSmear) {
    Bmp B(4, 4);
    // Pixel (x, y) holds y * 4 + x in its low byte with alpha 0xFF, refilled before each blit.
    auto fill = [&] {
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) B.set(x, y, 0xFF000000u | (uint32_t)(y * 4 + x));
    };
    fill();
    // Shifting right by one, row y becomes y*4, y*4, y*4+1, y*4+2: the old pixels are moved whole
    // with no smear.
    zlkbitmapBlit(B, 1, 0, B, 0, 0, 3, 4);
    for (int y = 0; y < 4; y++) {
        std::vector<uint32_t> row;
        for (int x = 0; x < 4; x++) row.push_back(B.word(x, y) & 0xFF);
        EXPECT_EQ(row, (std::vector<uint32_t>{(uint32_t)y * 4, (uint32_t)y * 4, (uint32_t)y * 4 + 1,
                                              (uint32_t)y * 4 + 2}));
    }
    fill();
    // Shifting down by one copies row 0 into row 1 before row 1 is read, and so on, so every row
    // ends as row 0 and pixel (x, y) holds x.
    zlkbitmapBlit(B, 0, 1, B, 0, 0, 4, 3);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(B.word(x, y) & 0xFF, (uint32_t)x) << x << "," << y;
    fill();
    // The key 0xFFFFFF matches no pixel here, since their low 24 bits are 0 to 15. So every pixel
    // is copied, one at a time from the left, and each row fills with its first value.
    zlkbitmapBlitTransp(B, 1, 0, B, 0, 0, 3, 4, 0xFFFFFF);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(B.word(x, y) & 0xFF, (uint32_t)y * 4) << x << "," << y;
}

// ---------------------------------------------------------------- whole-bitmap operations

TEST(Bitmap, EraseImportExport) {
    Bmp B(2, 2);
    zlkbitmapErase(B, (int)0xFF123456);
    EXPECT_EQ(B.word(1, 1), 0xFF123456u);
    // The top byte of the colour is not kept: both erases write alpha 0xFF.
    zlkbitmapErase(B, 0x7F123456);
    EXPECT_EQ(B.word(0, 0), 0xFF123456u);
    // 256 gives alpha 0 here, with the colour bytes untouched.
    zlkbitmapErasealpha(B, 256);
    EXPECT_EQ(B.word(0, 1), 0x00123456u);
    Value values[4] = {valueFromInt(0x010203), valueFromInt(-1), valueFromInt(0x7FFFFF), valueFromInt(0)};
    zlkbitmapImportzlk32(B, values, 3);   // the wrong length changes nothing
    EXPECT_EQ(B.word(0, 0), 0x00123456u);
    zlkbitmapImportzlk32(B, values, 4);
    // Imported pixels get alpha 0xFF: 0x010203 becomes 0xFF010203 and -1 becomes 0xFFFFFFFF.
    EXPECT_EQ(B.word(0, 0), 0xFF010203u);
    EXPECT_EQ(B.word(1, 0), 0xFFFFFFFFu);
    Value out[4];
    // Export leaves out the alpha byte, so the pixel imported from -1 reads back as 0xFFFFFF.
    zlkbitmapExportzlk32(B, out);
    EXPECT_EQ(valueToInt(out[1]), 0xFFFFFF);
    EXPECT_EQ(valueToInt(out[2]), 0x7FFFFF);
    const uint8_t rows24[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Twelve bytes are two rows of two 3-byte pixels, bottom row first. Bytes 1, 2, 3 become pixel
    // (0, 1) with the first byte lowest, 0xFF030201, and bytes 10, 11, 12 become pixel (1, 0).
    zlkbitmapImport24upsidedown(B, rows24);
    EXPECT_EQ(B.word(0, 1), 0xFF030201u);
    EXPECT_EQ(B.word(1, 0), 0xFF0C0B0Au);
}

}  // namespace
