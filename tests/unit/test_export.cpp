// The export pipeline and the STL and OBJ writers on hand-made face soups:
// the merge and triangulation cases as one table, and random voxel models
// whose written surface must be closed, free of T-junctions, of the right
// area per direction and colour and of the right volume, checked by us and
// by admesh and assimp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "export.h"
#include "glbexport.h"
#include "objexport.h"
#include "stl.h"
#include "stlexport.h"

namespace {

// A face soup in the layout the exporter reads: one float list per direction, six floats per
// vertex (x, y, z, r, g, b). counts[d] tallies the floats written for direction d.
struct Soup {
    std::vector<float> f;
    std::vector<int64_t> counts = std::vector<int64_t>(6, 0);
    std::vector<std::vector<float>> byDir = std::vector<std::vector<float>>(6);
    // One face of direction d with origin P and far corner C.
    void face(int d, int x0, int y0, int z0, int x1, int y1, int z1, int colour) {
        // Each channel is its byte over 255, so 0x102030 gives r = 16/255, g = 32/255, b = 48/255;
        // exportColour must turn these back into the exact bytes.
        float r = (float)((colour >> 16) & 255) / 255.0f, g = (float)((colour >> 8) & 255) / 255.0f,
              b = (float)(colour & 255) / 255.0f;
        // Six vertices per face: only the third and fifth (v = 2 and 4) take the far corner, and
        // the other four repeat the origin. Each face therefore adds 36 floats, the step
        // checkSurface uses to walk byDir.
        for (int v = 0; v < 6; v++) {
            bool far = v == 2 || v == 4;
            float p[6] = {(float)(far ? x1 : x0), (float)(far ? y1 : y0), (float)(far ? z1 : z0), r, g, b};
            byDir[d].insert(byDir[d].end(), p, p + 6);
        }
        counts[d] += 36;
    }
    // Rebuilds f from byDir on each call, so offsets[d] to offsets[d+1] is the float range of
    // direction d. One face in direction 5 alone leaves offsets 0 to 5 at 0 and makes offsets[6] =
    // 36. The input points into f, so the Soup must outlive the export and not be rebuilt during
    // it.
    ExportInput input(int n, bool loose, bool colour, bool quads, float scale = 1.0f) {
        f.clear();
        ExportInput in{};
        in.offsets[0] = 0;
        for (int d = 0; d < 6; d++) {
            f.insert(f.end(), byDir[d].begin(), byDir[d].end());
            in.offsets[d + 1] = (int64_t)f.size();
        }
        in.n = n;
        in.mesh = f.data();
        in.floats = (int64_t)f.size();
        in.stride = 6;
        in.loose = loose;
        in.colour = colour;
        in.quadsAllowed = quads;
        in.scale = scale;
        return in;
    }
};

// The expected outcome of an export: polygons (triangles plus quads), how many of them are quads,
// the material count and the vertex count.
struct Shape {
    int polygons, quads, materials, vertices;
};

// Walks the export's linked list of polygons. A polygon whose fourth point is set counts as a
// quad; materials and vertices are read from matCount and pixelCount.
Shape shapeOf(Export* e) {
    Shape s{0, 0, e->matCount, e->pixelCount};
    for (ExportTri* t = e->tris; t; t = t->next) {
        s.polygons++;
        if (t->p[3]) s.quads++;
    }
    return s;
}

}  // namespace

// Every case exports with n = 4 and both colour and quads on. want is {polygons, quads, materials,
// vertices}.
TEST(Export, MergeAndTriangulationCases) {
    struct Case {
        const char* name;
        void (*build)(Soup&);
        bool loose;
        Shape want;
    };
    const Case cases[] = {
        {"two unit faces of one colour", [](Soup& s) {
             s.face(5, 0, 0, 1, 1, 1, 1, 0x102030);
             // One colour and a whole shared edge: the two unit squares merge into one 2x1 quad
             // with 4 vertices.
             s.face(5, 1, 0, 1, 2, 1, 1, 0x102030);
         }, false, {1, 1, 1, 4}},
        {"two unit faces of two colours", [](Soup& s) {
             s.face(5, 0, 0, 1, 1, 1, 1, 0x102030);
             // Two colours keep two quads. The shared edge's two vertices are counted once, giving
             // 6.
             s.face(5, 1, 0, 1, 2, 1, 1, 0x405060);
         }, false, {2, 2, 2, 6}},
        {"2x2 block row by row", [](Soup& s) {
             for (int y = 0; y < 2; y++)
                 for (int x = 0; x < 2; x++) s.face(2, x, y, 0, x + 1, y + 1, 0, 0xFF0000);
         }, false, {1, 1, 1, 4}},
        {"faces sharing part of an edge", [](Soup& s) {
             s.face(5, 0, 0, 1, 2, 2, 1, 0x102030);
             // The small face's corner (2,1) lies inside the big face's right edge. The big face
             // becomes a fan of 5 triangles around an added centre, plus the small quad: 6
             // polygons and 4 + 3 + 1 vertices.
             s.face(5, 2, 0, 1, 3, 1, 1, 0x102030);
         }, false, {5 + 1, 1, 1, 4 + 3 + 1}},
        {"4x4 with four small ones on its edge", [](Soup& s) {
             s.face(5, 0, 0, 0, 4, 4, 0, 0x808080);
             // The four top squares put x = 1, 2, 3 inside the big face's top edge. That gives a
             // fan of 7 triangles plus 4 quads; vertices are 4 corners + 3 edge points + 5 along y
             // = 5 + 1 centre = 13.
             for (int i = 0; i < 4; i++) s.face(5, i, 4, 0, i + 1, 5, 0, 0x010101 * (i + 1));
         }, false, {7 + 4, 4, 5, 4 + 3 + 5 + 1}},
        {"4x4 with four small ones, loose edges", [](Soup& s) {
             s.face(5, 0, 0, 0, 4, 4, 0, 0x808080);
             // With loose set, the T-junctions stay: the big face remains one quad, giving 5
             // quads, no centre and 12 vertices.
             for (int i = 0; i < 4; i++) s.face(5, i, 4, 0, i + 1, 5, 0, 0x010101 * (i + 1));
         }, true, {5, 5, 5, 4 + 3 + 5}},
        // A 1x4 strip with a vertex inside each long edge: zig-zag, no centre.
        {"strip with inner vertices", [](Soup& s) {
             s.face(5, 0, 1, 0, 4, 2, 0, 0x808080);
             // The square above puts x = 1, 2 on the strip's top edge, and the one below puts x =
             // 2, 3 on its bottom edge. The strip becomes an 8-point outline cut into 6 triangles,
             // plus 2 quads; vertices are 8 + 2 + 2 = 12.
             s.face(5, 1, 2, 0, 2, 3, 0, 0x111111);
             s.face(5, 2, 0, 0, 3, 1, 0, 0x222222);
         }, false, {8, 2, 3, 12}},
    };
    for (const Case& c : cases) {
        Soup s;
        c.build(s);
        ExportInput in = s.input(4, c.loose, true, true);
        // An ASSERT inside the loop ends the whole test at the first case whose export fails,
        // naming that case.
        Export* e = dvexelExportCreate(&in);
        ASSERT_TRUE(e) << c.name;
        Shape got = shapeOf(e);
        EXPECT_EQ(got.polygons, c.want.polygons) << c.name;
        EXPECT_EQ(got.quads, c.want.quads) << c.name;
        EXPECT_EQ(got.materials, c.want.materials) << c.name;
        EXPECT_EQ(got.vertices, c.want.vertices) << c.name;
        dvexelExportRelease(e);
    }
}

// Same layout as the 4x4 case. Every fan triangle has the centre as its third point; the centre is
// numbered 12, after the 12 outline vertices, and sits at (2,2), the middle of the 4x4 face.
TEST(Export, FanCentreComesAfterTheCorners) {
    Soup s;
    s.face(5, 0, 0, 0, 4, 4, 0, 0x808080);
    for (int i = 0; i < 4; i++) s.face(5, i, 4, 0, i + 1, 5, 0, 0x010101 * (i + 1));
    ExportInput in = s.input(4, false, true, true);
    Export* e = dvexelExportCreate(&in);
    ASSERT_TRUE(e);
    int fan = 0;
    for (ExportTri* t = e->tris; t; t = t->next)
        if (!t->p[3]) {
            fan++;
            EXPECT_EQ(t->p[2]->number, 12);
            EXPECT_EQ(t->p[2]->x, 2);
            EXPECT_EQ(t->p[2]->y, 2);
        }
    EXPECT_EQ(fan, 7);
    dvexelExportRelease(e);
}

// Runs all 2^24 colours through the byte-over-255 floats that Soup uses. FAIL returns at the first
// mismatch instead of logging millions.
TEST(Export, EveryColourComesBackExact) {
    for (int c = 0; c < (1 << 24); c++) {
        float v[6] = {0, 0, 0, (float)(c >> 16) / 255.0f, (float)((c >> 8) & 255) / 255.0f, (float)(c & 255) / 255.0f};
        if (exportColour(v) != c) FAIL() << std::hex << c;
    }
    // Out-of-range channels: NaN gives 0, 2.0 clamps to 255 and -1 to 0, hence 0x00FF00.
    float odd[6] = {0, 0, 0, NAN, 2.0f, -1.0f};
    EXPECT_EQ(exportColour(odd), 0x00FF00);
}

TEST(Export, UnitsAndBufferGrowth) {
    // This factor reappears in the GLB test, where scale 2 times 0.3048 gives the matrix entry
    // 0.6096.
    EXPECT_EQ(exportUnit(3), 0.3048f);
    EXPECT_EQ(exportUnit(7), 1.0f);
    EXPECT_EQ(exportUnit(-1), 1.0f);
    StringBuffer* b = strbufNew();
    char block[1024] = {};
    strbufAddBin(b, block, 1024);
    EXPECT_EQ(b->capacity, 2048);
    std::string longText(5000, 'x');
    // After the 1024-byte block the capacity is 2048. The printf then appends '<', 5000 x's and
    // '>', so the length becomes 1024 + 5002 and those bytes follow the block directly.
    strbufPrintf(b, "<%s>", longText.c_str());
    EXPECT_EQ(strbufLen(b), 1024 + 5002);
    EXPECT_EQ(std::string(strbufData(b) + 1024, 5002), "<" + longText + ">");
    strbufRelease(b);
}

// A buffer holds the longest string and no byte more; past it the buffer
// fails and stays as it was. Its pages are never written: address space only.
TEST(Export, BufferStopsAtTheLongestString) {
    StringBuffer* b = strbufNew();
    ASSERT_TRUE(b);
    // A refused extension is taken as the host lacking the address space, so the test skips
    // instead of failing.
    if (!strbufExtend(b, BINARY_MAX_LENGTH)) {
        strbufRelease(b);
        GTEST_SKIP() << "a gigabyte of address space cannot be had here";
    }
    EXPECT_EQ(strbufLen(b), BINARY_MAX_LENGTH);
    EXPECT_FALSE(b->failed);
    // Extending past BINARY_MAX_LENGTH returns null, sets failed and leaves the length as it was.
    // Later requests for room also return null.
    EXPECT_EQ(strbufExtend(b, 2), nullptr);
    EXPECT_TRUE(b->failed);
    EXPECT_EQ(strbufLen(b), BINARY_MAX_LENGTH);
    EXPECT_EQ(strbufRoom(b, 1), nullptr);
    strbufRelease(b);
}

namespace {

using P3 = std::array<int64_t, 3>;

// A random voxel model: grid level n (side 2^n), its filled cells, each cell's colour, and the
// soup of its outer faces.
struct Model {
    int n;
    std::set<P3> voxels;
    std::map<P3, int> colour;
    Soup soup;
};

// Each channel has its low three bits clear, so these colours survive the 5-bit-per-channel
// packing that checkSurface rebuilds (0xF8 >> 3 = 31).
const int PALETTE[3] = {0xF80000, 0x00F800, 0x0000F8};

// Fills each cell of the 2^n cube with a chance of density per cent and picks its colour from
// PALETTE. The draws run in a fixed x, y, z order, so one seed always gives the same model.
Model randomModel(std::mt19937& rng, int n, int density) {
    Model m;
    m.n = n;
    int G = 1 << n;
    std::uniform_int_distribution<int> pct(0, 99), col(0, 2);
    for (int x = 0; x < G; x++)
        for (int y = 0; y < G; y++)
            for (int z = 0; z < G; z++)
                if (pct(rng) < density) {
                    m.voxels.insert({x, y, z});
                    m.colour[{x, y, z}] = PALETTE[col(rng)];
                }
    // A face is written only where the neighbour across it is empty, so inner faces drop out and
    // the soup is the outer surface. Directions 0 to 2 point to -x, -y, -z; 3 to 5 point to +x,
    // +y, +z.
    for (const P3& v : m.voxels)
        for (int d = 0; d < 6; d++) {
            int a = d % 3;
            P3 nb = v;
            nb[a] += d >= 3 ? 1 : -1;
            if (m.voxels.count(nb)) continue;
            P3 p = v;
            // For voxel (1,2,3) and d = 4 (axis y, positive side): p = (1,3,3) and c = (2,3,4),
            // the unit square on the voxel's +y side.
            if (d >= 3) p[a]++;
            P3 c = p;
            for (int i = 0; i < 3; i++)
                if (i != a) c[i]++;
            m.soup.face(d, (int)p[0], (int)p[1], (int)p[2], (int)c[0], (int)c[1], (int)c[2], m.colour[v]);
        }
    return m;
}

// One STL facet in model axis order: its normal, three corners and the 16-bit attribute.
struct Tri {
    std::array<float, 3> n;
    std::array<std::array<float, 3>, 3> p;   // x, y, z
    int attribute;
};

// Takes the count from bytes 80 to 83, then reads 50-byte records from byte 84 (12 floats, then
// the attribute, low byte first). It stops when fewer than 50 bytes remain, not at the count.
// Points are stored as (z, x, y) of the model, so file float 0 goes to axis 2.
std::vector<Tri> readStl(const std::string& s, uint32_t* count) {
    std::vector<Tri> out;
    std::memcpy(count, s.data() + 80, 4);
    for (size_t o = 84; o + 50 <= s.size(); o += 50) {
        float f[12];
        std::memcpy(f, s.data() + o, 48);
        Tri t;
        t.n = {f[1], f[2], f[0]};
        for (int c = 0; c < 3; c++) t.p[c] = {f[3 + 3 * c + 1], f[3 + 3 * c + 2], f[3 + 3 * c]};
        t.attribute = (unsigned char)s[o + 48] | (unsigned char)s[o + 49] << 8;
        out.push_back(t);
    }
    return out;
}

// A reference tool's output. A tool that is not installed fails by its name
// rather than through a number read from the shell's complaint.
std::string run(const std::string& cmd) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    int status = pclose(p);
    // Exit status 127 from the shell means the command was not found. The tool's name is the first
    // word after "&& " when present, so "cd /tmp && assimp info x" reports assimp.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        std::string words = cmd.substr(cmd.find("&& ") == std::string::npos ? 0 : cmd.find("&& ") + 3);
        ADD_FAILURE() << words.substr(0, words.find(' ')) << " missing: run scripts/install-deps";
    }
    return out;
}

// mkstemp serves only to get a unique name: its empty file is closed and removed, and the data
// goes to that name plus suffix. The caller removes the file.
std::string tempFile(const std::string& suffix, const std::string& data) {
    char name[] = "/tmp/zlk-export-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    std::remove(name);
    std::string path = std::string(name) + suffix;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
}

// Parses the first number after the first occurrence of key; "Volume : 37.000" gives 37. An absent
// key gives NaN, which fails the EXPECT_EQ or EXPECT_NEAR it reaches.
double field(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return NAN;
    at = text.find_first_of("-0123456789", at + key.size());
    return std::strtod(text.c_str() + at, nullptr);
}

// The surface checks every triangle soup of a voxel model must pass.
void checkSurface(const Model& m, const std::vector<Tri>& tris, float scale) {
    // area is keyed by (direction, attribute) in unit squares. edges counts directed edges, and
    // points holds every corner, both on the unscaled integer grid.
    std::map<std::pair<int, int>, double> area, want;
    std::map<std::pair<P3, P3>, int> edges;
    std::set<P3> points;
    double volume = 0;
    // Divides out the scale and rounds, so corners written at scale 0.5 or 2 map back to integer
    // grid points.
    auto key = [&](const std::array<float, 3>& p) {
        return P3{(int64_t)std::lround(p[0] / scale), (int64_t)std::lround(p[1] / scale),
                  (int64_t)std::lround(p[2] / scale)};
    };
    for (const Tri& t : tris) {
        double e1[3], e2[3], cr[3];
        for (int i = 0; i < 3; i++) {
            e1[i] = t.p[1][i] - t.p[0][i];
            e2[i] = t.p[2][i] - t.p[0][i];
        }
        cr[0] = e1[1] * e2[2] - e1[2] * e2[1];
        cr[1] = e1[2] * e2[0] - e1[0] * e2[2];
        cr[2] = e1[0] * e2[1] - e1[1] * e2[0];
        // An axis-aligned facet has one nonzero normal component. dir becomes its axis, plus 3
        // when it points the positive way: the soup's numbering.
        int dir = -1;
        for (int a = 0; a < 3; a++)
            if (t.n[a] != 0) dir = a + (t.n[a] > 0 ? 3 : 0);
        ASSERT_GE(dir, 0);
        // Counter-clockwise seen from outside: the cross product points along the normal.
        EXPECT_GT(cr[dir % 3] * t.n[dir % 3], 0);
        // Half the cross product's component along the face's axis is the triangle's area.
        // Dividing by scale squared makes a unit square's two triangles sum to 1.
        area[{dir, t.attribute}] += std::fabs(cr[dir % 3]) / 2 / ((double)scale * scale);
        // The signed volume of the tetrahedron from the origin to the triangle (a determinant over
        // 6). Over a closed, outward-wound surface these sum to the enclosed volume.
        volume += (t.p[0][0] * (t.p[1][1] * t.p[2][2] - t.p[1][2] * t.p[2][1]) -
                   t.p[0][1] * (t.p[1][0] * t.p[2][2] - t.p[1][2] * t.p[2][0]) +
                   t.p[0][2] * (t.p[1][0] * t.p[2][1] - t.p[1][1] * t.p[2][0])) / 6;
        for (int c = 0; c < 3; c++) {
            points.insert(key(t.p[c]));
            // In a closed, consistently wound surface, each directed edge a→b is matched by b→a
            // the same number of times.
            edges[{key(t.p[c]), key(t.p[(c + 1) % 3])}]++;
        }
    }
    // Expected area is one unit square per soup face (36 floats each), keyed by direction and by
    // the colour packed to 5 bits per channel with red in bits 10 to 14. For example, 0x00F800
    // packs to 31 << 5 = 0x3E0.
    for (int d = 0; d < 6; d++)
        for (size_t i = 0; i < m.soup.byDir[d].size(); i += 36) {
            const float* v = &m.soup.byDir[d][i];
            float rgb[6] = {0, 0, 0, v[3], v[4], v[5]};
            int c = exportColour(rgb);
            int w = ((c >> 19) & 31) << 10 | ((c >> 11) & 31) << 5 | ((c >> 3) & 31);
            want[{d, w}] += 1;
        }
    EXPECT_EQ(area, want);
    // The tolerance of 1e-3 per voxel absorbs float rounding in the sum.
    EXPECT_NEAR(volume, (double)m.voxels.size() * scale * scale * scale, 1e-3 * m.voxels.size());
    for (const auto& [e, k] : edges) {
        auto r = edges.find({e.second, e.first});
        ASSERT_TRUE(r != edges.end() && r->second == k) << "open edge";
        // No vertex strictly inside an edge.
        P3 d = {e.second[0] - e.first[0], e.second[1] - e.first[1], e.second[2] - e.first[2]};
        // g - 1 is the number of grid points strictly inside the edge. For (0,0,0) to (0,4,0), g =
        // 4 and the checks are (0,1,0), (0,2,0), (0,3,0); a corner at any of them is a T-junction.
        int64_t g = std::gcd(std::gcd(std::llabs(d[0]), std::llabs(d[1])), std::llabs(d[2]));
        for (int64_t s = 1; s < g; s++) {
            P3 q = {e.first[0] + d[0] / g * s, e.first[1] + d[1] / g * s, e.first[2] + d[2] / g * s};
            EXPECT_FALSE(points.count(q)) << "T-junction";
        }
    }
}

// Exports with quads off, since STL holds triangles only, and copies the bytes out before the
// export is released.
std::string stlOf(Model& m, float scale, bool colour) {
    ExportInput in = m.soup.input(m.n, false, colour, false, scale);
    Export* e = stlExport(&in);
    int64_t len;
    const char* data = dvexelExportData(e, &len);
    std::string s(data, (size_t)len);
    dvexelExportRelease(e);
    return s;
}

}  // namespace

// Seed 4106 fixes the models. Rounds cycle n over 2, 3, 4, density over 20 to 40 per cent, and
// scale between 2 and 0.5.
TEST(Export, RandomModelsMakeClosedStl) {
    std::mt19937 rng(4106);
    for (int round = 0; round < 12; round++) {
        Model m = randomModel(rng, round % 3 + 2, 20 + 5 * (round % 5));
        // Both scales are powers of two, so integer corners times the scale are exact floats and
        // EXPECT_EQ can compare the importer's values.
        float scale = round % 2 ? 0.5f : 2.0f;
        std::string s = stlOf(m, scale, true);
        uint32_t count;
        std::vector<Tri> tris = readStl(s, &count);
        // The count must account for every byte: an 84-byte header plus 50 bytes per facet.
        ASSERT_EQ(s.size(), 84 + 50 * (size_t)count);
        checkSurface(m, tris, scale);
        // Read back by the STL importer: the integer corners times the scale.
        std::vector<float> back(9 * (size_t)count);
        std::vector<uint16_t> cols(count);
        bool any;
        // A model with no facets has nothing to load, and back then holds no storage.
        if (count) {
            ASSERT_EQ(stlLoad(reinterpret_cast<const uint8_t*>(s.data()), (int64_t)s.size(), 2, back.data(),
                              cols.data(), &any),
                      count);
            // back holds 9 floats per triangle in model axis order: index i is triangle i / 9,
            // corner i % 9 / 3, axis i % 3.
            for (size_t i = 0; i < back.size(); i++) EXPECT_EQ(back[i], tris[i / 9].p[i % 9 / 3][i % 3]);
        }
    }
}

// Seed 4108. admesh must read the header's facet count, find nothing backwards or to fix, and
// measure one unit of volume per voxel; assimp must count the same faces.
TEST(Export, StlPassesAdmeshAndAssimp) {
    std::mt19937 rng(4108);
    for (int round = 0; round < 4; round++) {
        Model m = randomModel(rng, 3, 30);
        std::string s = stlOf(m, 1.0f, true);
        uint32_t count;
        readStl(s, &count);
        std::string path = tempFile(".stl", s);
        std::string a = run("admesh " + path + " 2>&1");
        EXPECT_EQ(field(a, "Number of facets"), count) << a;
        EXPECT_EQ(field(a, "Backwards edges"), 0) << a;
        EXPECT_EQ(field(a, "Normals fixed"), 0) << a;
        EXPECT_NEAR(field(a, "Volume"), (double)m.voxels.size(), 1e-3) << a;
        std::string info = run("assimp info " + path + " 2>&1");
        EXPECT_EQ(field(info, "Faces:"), count) << info;
        std::remove(path.c_str());
    }
}

// One unit square facing +z at z = 1 in 0xFF8000 gives 2 triangles, so 84 + 100 bytes. Its
// attribute is 31 << 10 | 16 << 5 | 0 = 0x7E00.
TEST(Export, OneFaceGoldens) {
    Soup s;
    s.face(5, 0, 0, 1, 1, 1, 1, 0xFF8000);
    ExportInput in = s.input(1, false, true, false);
    Export* e = stlExport(&in);
    int64_t len;
    const char* d = dvexelExportData(e, &len);
    ASSERT_EQ(len, 84 + 100);
    EXPECT_EQ(std::string(d, 22), "Exported from 3D Vexel");
    EXPECT_EQ((unsigned char)d[84 + 48] | (unsigned char)d[84 + 49] << 8, 0x7E00);
    dvexelExportRelease(e);
    in = s.input(1, false, true, true);
    e = objExport(&in);
    d = dvexelExportData(e, &len);
    EXPECT_EQ(std::string(d, (size_t)len),
              "v 1 0 0\nv 1 0 1\nv 1 1 1\nv 1 1 0\n"
              "vn 0 -1 0\nvn 0 0 -1\nvn -1 0 0\nvn 0 1 0\nvn 0 0 1\nvn 1 0 0\n"
              "usemtl mat0\nf 1//6 4//6 3//6 2//6\n");
    d = dvexelExportMtl(e, &len);
    EXPECT_EQ(std::string(d, (size_t)len), "newmtl mat0\nKa 0.5 0.25098 0\nKd 1 0.501961 0\nKs 0 0 0\n");
    dvexelExportRelease(e);
}

TEST(Export, ObjPassesAssimpAndAdmesh) {
    std::mt19937 rng(4107);
    for (int round = 0; round < 3; round++) {
        Model m = randomModel(rng, 3, 30);
        ExportInput in = m.soup.input(m.n, false, true, true, 1.0f);
        Export* e = objExport(&in);
        ASSERT_TRUE(e);
        int64_t len, mlen;
        const char* d = dvexelExportData(e, &len);
        std::string obj(d, (size_t)len);
        d = dvexelExportMtl(e, &mlen);
        std::string mtl(d, (size_t)mlen);
        dvexelExportRelease(e);
        // Every vertex is used.
        std::set<int> used;
        int vertices = 0;
        // Scans line by line. atoi at each face token reads the vertex index and stops at '/', so
        // "4//6" counts vertex 4.
        for (size_t at = 0; at < obj.size();) {
            size_t end = obj.find('\n', at);
            std::string line = obj.substr(at, end - at);
            if (line.rfind("v ", 0) == 0) vertices++;
            if (line.rfind("f ", 0) == 0)
                for (size_t k = 2; k < line.size();) {
                    used.insert(std::atoi(line.c_str() + k));
                    k = line.find(' ', k);
                    if (k == std::string::npos) break;
                    k++;
                }
            at = end + 1;
        }
        // Equal counts mean every vertex number appears in some face, provided the numbers stay
        // within 1 to vertices.
        EXPECT_EQ((int)used.size(), vertices);
        std::string mtlPath = tempFile(".mtl", mtl);
        // The mtllib line names the material file relative to /tmp (substr(5) drops "/tmp/"),
        // which is why assimp runs after cd /tmp.
        std::string objPath = tempFile(".obj", "mtllib " + mtlPath.substr(5) + "\n" + obj);
        std::string info = run("cd /tmp && assimp info " + objPath + " 2>&1");
        // At least three, one for each palette colour.
        EXPECT_GE(field(info, "Materials:"), 3) << info;
        std::string stlPath = objPath + ".stl";
        run("cd /tmp && assimp export " + objPath + " " + stlPath + " 2>&1");
        std::string a = run("admesh " + stlPath + " 2>&1");
        EXPECT_EQ(field(a, "Backwards edges"), 0) << a;
        EXPECT_NEAR(field(a, "Volume"), (double)m.voxels.size(), 1e-3) << a;
        for (const std::string& p : {mtlPath, objPath, stlPath}) std::remove(p.c_str());
    }
}

namespace {

// Triangles only, as for STL, with unitIndex set before export. Returns a copy of the bytes.
std::string glbOf(Soup& s, int n, float scale, int unit) {
    ExportInput in = s.input(n, false, true, false, scale);
    in.unitIndex = unit;
    Export* e = glbExport(&in);
    int64_t len;
    const char* d = dvexelExportData(e, &len);
    std::string out(d, (size_t)len);
    dvexelExportRelease(e);
    return out;
}

// The 32-bit field at byte offset o, in host byte order.
uint32_t at32(const std::string& s, size_t o) {
    uint32_t v;
    std::memcpy(&v, s.data() + o, 4);
    return v;
}

// The validator's report: error count and the message codes.
std::pair<int, std::set<std::string>> validate(const std::string& glb) {
    // Without the validator the test fails with install directions and gets -1 errors back.
    if (access(ZLK_TESTDATA_DIR "/../gltf/node_modules/gltf-validator", F_OK) != 0) {
        ADD_FAILURE() << "gltf-validator missing: the test gltf/validator installs it (tests/gltf/prepare.py)";
        return {-1, {}};
    }
    std::string path = tempFile(".glb", glb);
    std::string out = run("node " ZLK_TESTDATA_DIR "/../gltf/validate.js " + path + " 2>&1");
    std::remove(path.c_str());
    std::set<std::string> codes;
    // The report is read as text: the list between "codes":[ and the next ']' is split into words
    // once quotes and commas become spaces.
    size_t at = out.find("\"codes\":[");
    if (at != std::string::npos) {
        std::string list = out.substr(at + 9, out.find(']', at) - at - 9);
        for (char& c : list)
            if (c == '"' || c == ',') c = ' ';
        std::istringstream words(list);
        std::string w;
        while (words >> w) codes.insert(w);
    }
    // A missing errors field means no report came back; it shows as a failure and as -1 errors.
    double errors = field(out, "\"errors\":");
    if (std::isnan(errors)) ADD_FAILURE() << "no report from the validator: " << out;
    return {std::isnan(errors) ? -1 : (int)errors, codes};
}

}  // namespace

// One face on +x at x = 1 (direction 3), scale 2, unit index 3. The header gives the total length
// at byte 8 and the JSON length J at byte 12; the JSON starts at byte 20 and the binary chunk's
// length follows it at 20 + J.
TEST(Export, GlbOneFaceAndEmptyModel) {
    Soup s;
    s.face(3, 1, 0, 0, 1, 1, 1, 0xFF8000);
    std::string g = glbOf(s, 1, 2.0f, 3);
    ASSERT_EQ(g.substr(0, 4), "glTF");
    EXPECT_EQ(at32(g, 8), g.size());
    uint32_t J = at32(g, 12);
    EXPECT_EQ(J % 4, 0u);
    std::string json = g.substr(20, J);
    // The two buffer views, 96 and 24 bytes, fill the single 120-byte buffer, and the binary chunk
    // must repeat that length.
    EXPECT_NE(json.find("\"byteLength\":96,\"byteStride\":12"), std::string::npos) << json;
    EXPECT_NE(json.find("\"byteLength\":24,\"target\":34963"), std::string::npos) << json;
    EXPECT_NE(json.find("\"buffers\":[{\"byteLength\":120}]"), std::string::npos) << json;
    // All faces along +X: the bounds are exact, not forced through 0.
    EXPECT_NE(json.find("\"min\":[1,0,0],\"max\":[1,1,1]"), std::string::npos) << json;
    // The bounds stay in grid units (1, not 2) because the scale lives in the matrix, whose first
    // entry is 2 times exportUnit(3).
    EXPECT_NE(json.find("\"matrix\":[0.6096,"), std::string::npos) << json;
    EXPECT_EQ(at32(g, 20 + J), 120u);
    auto [errors, codes] = validate(g);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(codes, std::set<std::string>{});
    Soup none;
    // An empty soup must still make a valid GLB; only notes about an empty node and a default
    // matrix are allowed.
    std::string empty = glbOf(none, 1, 1.0f, 4);
    EXPECT_EQ(at32(empty, 8), empty.size());
    auto [errors2, codes2] = validate(empty);
    EXPECT_EQ(errors2, 0);
    for (const std::string& c : codes2) EXPECT_TRUE(c == "NODE_EMPTY" || c == "NODE_MATRIX_DEFAULT") << c;
}

// Seed 4109. The GLB must validate with no code but NODE_MATRIX_DEFAULT, and assimp must find
// three meshes and as many faces as the STL of the same model has triangles.
TEST(Export, GlbRandomModelsPassTheValidatorAndAssimp) {
    std::mt19937 rng(4109);
    for (int round = 0; round < 3; round++) {
        Model m = randomModel(rng, 3, 30);
        std::string g = glbOf(m.soup, m.n, 1.0f, 4);
        auto [errors, codes] = validate(g);
        EXPECT_EQ(errors, 0);
        for (const std::string& c : codes) EXPECT_EQ(c, "NODE_MATRIX_DEFAULT");
        std::string stl = stlOf(m, 1.0f, true);
        uint32_t count;
        readStl(stl, &count);
        std::string path = tempFile(".glb", g);
        std::string info = run("assimp info " + path + " 2>&1");
        std::remove(path.c_str());
        EXPECT_EQ(field(info, "Meshes:"), 3) << info;
        EXPECT_EQ(field(info, "Faces:"), count) << info;
    }
}
