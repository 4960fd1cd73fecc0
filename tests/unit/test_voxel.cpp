// The voxeliser at the C level: the triangle-box test against a separating
// axis test in exact integers (touching cases included), and the texture
// colour of a voxel from a 2x2 bitmap made here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "host_bitmap.h"
#include "mesh.h"
#include "stdlib_core.h"
#include "vm_fixture.h"

namespace {

using V = std::array<int64_t, 3>;

V sub(const V& a, const V& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// Cross product kept in int64_t, so the separating-axis check has no rounding; corner coordinates
// up to 8 keep every product small.
V cross(const V& a, const V& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
int64_t dot(const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Closed triangle against closed box: they meet unless an axis separates them strictly.
bool satMeets(const V* t, const V& lo, const V& hi) {
    // The thirteen candidate axes are the three box normals, the triangle's normal, and the nine
    // cross products of a box normal with a triangle edge.
    V e[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    V edges[3] = {sub(t[1], t[0]), sub(t[2], t[1]), sub(t[0], t[2])};
    std::vector<V> axes(e, e + 3);
    axes.push_back(cross(edges[0], edges[1]));
    for (const V& a : e)
        for (const V& b : edges) axes.push_back(cross(a, b));
    for (const V& ax : axes) {
        // A zero axis (an edge parallel to a box normal, or a degenerate triangle) projects
        // everything to 0, so it cannot separate anything and is skipped.
        if (ax[0] == 0 && ax[1] == 0 && ax[2] == 0) continue;
        int64_t tmin = INT64_MAX, tmax = INT64_MIN, bmin = INT64_MAX, bmax = INT64_MIN;
        for (int i = 0; i < 3; i++) {
            int64_t d = dot(ax, t[i]);
            tmin = std::min(tmin, d);
            tmax = std::max(tmax, d);
        }
        // Each bit of c picks hi or lo on one axis: c = 5 (binary 101) gives the corner (hi[0],
        // lo[1], hi[2]).
        for (int c = 0; c < 8; c++) {
            V p = {c & 4 ? hi[0] : lo[0], c & 2 ? hi[1] : lo[1], c & 1 ? hi[2] : lo[2]};
            int64_t d = dot(ax, p);
            bmin = std::min(bmin, d);
            bmax = std::max(bmax, d);
        }
        // Only a strict gap separates, so projections that share just an end point (a touching
        // triangle) still count as meeting.
        if (tmax < bmin || bmax < tmin) return false;
    }
    return true;
}

// Fills the corners' floats in corner order and the bounding box as three minima then three
// maxima; the small integer coordinates convert to float exactly.
MeshTri makeTri(const V* t) {
    MeshTri m{};
    for (int c = 0; c < 3; c++)
        for (int a = 0; a < 3; a++) m.p[3 * c + a] = (float)t[c][a];
    for (int a = 0; a < 3; a++) {
        m.box[a] = (float)std::min({t[0][a], t[1][a], t[2][a]});
        m.box[3 + a] = (float)std::max({t[0][a], t[1][a], t[2][a]});
    }
    return m;
}

}  // namespace

TEST(Voxeliser, TriangleBoxTestAgreesWithSeparatingAxes) {
    // A fixed seed makes any failure reproducible with the same triangle.
    std::mt19937 rng(4104);
    // Triangle corners in -4..8 lie both around and away from boxes inside 0..8, so both outcomes
    // occur often.
    std::uniform_int_distribution<int> coord(-4, 8), side(0, 4);
    int meets = 0, touching = 0, total = 0;
    for (int i = 0; i < 200000; i++) {
        V t[3];
        for (V& p : t)
            for (int64_t& c : p) c = coord(rng);
        V lo = {side(rng), side(rng), side(rng)};
        // A side of 0 gives flat or point boxes, which can only be touched.
        V hi = {lo[0] + side(rng), lo[1] + side(rng), lo[2] + side(rng)};
        bool want = satMeets(t, lo, hi);
        MeshTri m = makeTri(t);
        // polyAABBtest takes the box as low/high pairs per axis: x, then y, then z.
        bool got = polyAABBtest(&m, (double)lo[0], (double)hi[0], (double)lo[1], (double)hi[1], (double)lo[2],
                                (double)hi[2]);
        // Touching: meets the closed box but not the box shrunk by a little.
        if (want) {
            // Scaling by 4 keeps integers while shrinking each face by a quarter unit: a box 1..2
            // becomes 3..7, that is 0.75..1.75 in the original units.
            V lo2 = {4 * lo[0] + 1, 4 * lo[1] + 1, 4 * lo[2] + 1}, hi2 = {4 * hi[0] - 1, 4 * hi[1] - 1, 4 * hi[2] - 1};
            V t4[3];
            for (int c = 0; c < 3; c++)
                for (int a = 0; a < 3; a++) t4[c][a] = 4 * t[c][a];
            // A flat box shrinks to nothing (lo2 > hi2), so any triangle meeting it is counted as
            // touching.
            bool inner = lo2[0] <= hi2[0] && lo2[1] <= hi2[1] && lo2[2] <= hi2[2] && satMeets(t4, lo2, hi2);
            if (!inner) touching++;
        }
        meets += want;
        total++;
        // ASSERT stops at the first disagreement and prints the triangle and box that caused it.
        ASSERT_EQ(got, want) << "triangle (" << t[0][0] << " " << t[0][1] << " " << t[0][2] << ") (" << t[1][0]
                             << " " << t[1][1] << " " << t[1][2] << ") (" << t[2][0] << " " << t[2][1] << " "
                             << t[2][2] << ") box " << lo[0] << " " << lo[1] << " " << lo[2] << " - " << hi[0]
                             << " " << hi[1] << " " << hi[2];
    }
    // The draw must hold both outcomes and many touching cases.
    EXPECT_GT(meets, total / 10);
    EXPECT_LT(meets, total * 9 / 10);
    EXPECT_GT(touching, 1000);
}

namespace {

struct TextureCase {
    const char* what;
    float p[9];         // the triangle, in the plane z = 0.5 of the one-voxel world
    float uv[6];        // texture coordinates of its corners
    int material;
    int expected;
};

// Pixel (x, y) holds B, G, R with their low bits set, so the mask shows.
int texel(int x, int y) { return (0x47 + 0x40 * x) << 16 | (0x2F + 0x80 * y) << 8 | (0x17 + 0x20 * x + 0x40 * y); }
// Keeps the top five bits of each channel, so the expected colour matches only after the voxeliser
// drops the low three.
int masked(int c) { return c & 0xF8F8F8; }

}  // namespace

TEST(Voxeliser, TextureColoursFromABitmap) {
    TestVm vm;
    Thread* th = vm.th();
    float nan = std::nanf("");
    const float whole[9] = {0, 0, 0.5f, 1, 0, 0.5f, 0, 1, 0.5f};   // centre projects inside: s = t = 0.5
    const TextureCase cases[] = {
        {"bottom left", {}, {0, 0, 0.25f, 0.25f, 0.25f, 0.25f}, 0, masked(texel(0, 1))},
        {"bottom right", {}, {0, 0, 0.75f, 0.25f, 0.75f, 0.25f}, 0, masked(texel(1, 1))},
        {"top left", {}, {0, 0, 0.25f, 0.75f, 0.25f, 0.75f}, 0, masked(texel(0, 0))},
        {"top right", {}, {0, 0, 0.75f, 0.75f, 0.75f, 0.75f}, 0, masked(texel(1, 0))},
        {"wrapped", {}, {0, 0, 1.25f, -0.25f, 1.25f, -0.25f}, 0, masked(texel(0, 0))},
        {"u at 1 wraps to 0", {}, {0, 0, 1.0f, 0.25f, 1.0f, 0.25f}, 0, masked(texel(0, 1))},
        {"non-finite reads 0", {}, {0, 0, nan, nan, nan, nan}, 0, masked(texel(0, 1))},
        {"edge P0P1 (t < 0)", {0, 0.6f, 0.5f, 1, 0.6f, 0.5f, 0, 1, 0.5f}, {0.25f, 0.75f, 0.25f, 0.75f, -1.0f, 0.75f}, 0,
         masked(texel(0, 0))},
        {"edge P0P2 (s < 0)", {0.6f, 0, 0.5f, 1, 0, 0.5f, 0.6f, 1, 0.5f}, {0.75f, 0.25f, -1.0f, 0.25f, 0.75f, 0.25f}, 0,
         masked(texel(1, 1))},
        {"material without a texture", {}, {0, 0, 0.25f, 0.25f, 0.25f, 0.25f}, 3, 0xFFFFFF},
        {"negative material", {}, {0, 0, 0.25f, 0.25f, 0.25f, 0.25f}, -1, 0xFFFFFF},
        {"nil texture", {}, {0, 0, 0.25f, 0.25f, 0.25f, 0.25f}, 1, 0xFFFFFF},
        {"empty bitmap", {}, {0, 0, 0.25f, 0.25f, 0.25f, 0.25f}, 2, 0xFFFFFF},
    };
    initcolortab();
    for (const TextureCase& c : cases) {
        int base = th->top;
        const float* p = c.p[8] != 0 ? c.p : whole;
        stackPushbinary(th, p, 36);
        // Entry 0 of the uv array is two zero floats, and the face refers only to uv entries 1 to
        // 3. In the face, even slots index positions and odd slots index uv entries, as the
        // out-of-range faces at 181 show, and the last slot is the material.
        float uv[8] = {0, 0};
        std::memcpy(uv + 2, c.uv, sizeof c.uv);
        stackPushbinary(th, uv, sizeof uv);
        int32_t face[7] = {0, 1, 1, 2, 2, 3, c.material};
        stackPushbinary(th, face, sizeof face);
        // Slot 0 gets the 2x2 bitmap, slot 1 stays nil and slot 2 gets a 0x0 bitmap. Materials 3
        // and -1 fall outside the table.
        Block* textures = _pushTable(th, 3);
        Bitmap* b = zlkbitmapCreate(vm.m, 2, 2);
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++) {
                // Bytes 0, 1 and 2 of a pixel take the low, middle and high bytes of texel, which
                // the texel comment names B, G and R.
                uint8_t* px = b->pixels + y * b->stride + 4 * x;
                int t = texel(x, y);
                px[0] = (uint8_t)t;
                px[1] = (uint8_t)(t >> 8);
                px[2] = (uint8_t)(t >> 16);
            }
        memorySet(vm.m, textures, 0, stackPushExternal(th, b, bmpForget, nullptr));
        // Dropping the value after storing it keeps the stack at the five arguments the call
        // expects.
        stackDrop(th, 1);
        memorySet(vm.m, textures, 2, stackPushExternal(th, zlkbitmapCreate(vm.m, 0, 0), bmpForget, nullptr));
        stackDrop(th, 1);
        stackPush(th, valueFromInt(0));
        ASSERT_EQ(dvexelObjOctoization(th, nullptr), 0);
        // The call replaces its five arguments with a single result.
        ASSERT_EQ(th->top, base + 1);
        Block* g = valueTable(stackGet(th, 0));
        ASSERT_TRUE(g) << c.what;
        EXPECT_EQ(blockSlots(g)[0], NIL) << c.what;
        // Table slot 2 holds the voxel's colour, and slot 0 must stay nil.
        EXPECT_EQ(valueToInt(blockSlots(g)[2]), c.expected) << c.what;
        stackDrop(th, 1);
    }
}

TEST(Voxeliser, ObjectFacesOutsideTheirArraysGiveNil) {
    TestVm vm;
    Thread* th = vm.th();
    const float p[9] = {0, 0, 0.5f, 1, 0, 0.5f, 0, 1, 0.5f};
    const float uv[4] = {0, 0, 0.5f, 0.5f};
    // Each face puts one index out of range: position 3, uv 2, position -1 and uv -1.
    const int32_t faces[][7] = {{0, 0, 1, 0, 3, 0, 0}, {0, 0, 1, 2, 2, 0, 0}, {-1, 0, 1, 0, 2, 0, 0},
                                {0, 0, 1, 0, 2, -1, 0}};
    for (const auto& f : faces) {
        int base = th->top;
        stackPushbinary(th, p, sizeof p);
        stackPushbinary(th, uv, sizeof uv);
        stackPushbinary(th, f, sizeof f);
        stackPush(th, NIL);
        stackPush(th, valueFromInt(2));
        ASSERT_EQ(dvexelObjOctoization(th, nullptr), 0);
        ASSERT_EQ(th->top, base + 1);
        EXPECT_EQ(stackGet(th, 0), NIL);
        stackDrop(th, 1);
    }
}
