// Both sides of bench/voxel/run, meshBuild and meshOctoization against
// OpenVDB, both single threaded, only the call timed:
//   sphere: meshBuild of an all-dirty tree (a sphere of radius 240 in an
//   edge-512 grid, uniform regions merged) against tools::volumeToMesh of
//   the narrow-band level set of the same sphere, pruned;
//   block: the same on a 96^3 block 30% filled with unit voxels, OpenVDB
//   given the level set of the voxels' topology, pruned;
//   octo: meshOctoization of a closed icosphere of 1.3M triangles at n = 9
//   against tools::meshToLevelSet, a narrow band whose inactive inside holds
//   the sign: the same solid, as OpenVDB's users keep one.
// With --zlk-alone: a rebuild after a one-leaf edit against the full build,
// and the time per surface face of spheres in grids of edge 128 to 512.
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/MeshToVolume.h>
#include <openvdb/tools/Prune.h>
#include <openvdb/tools/TopologyToLevelSet.h>
#include <openvdb/tools/VolumeToMesh.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "file.h"
#include "filesystem.h"
#include "host_3zidavu.h"
#include "memory.h"
#include "mesh.h"
#include "stdlib_core.h"
#include "term.h"

namespace {

double timed(const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A Grid tree of a solid given by inside(x, y, z) on unit voxels, uniform
// regions merged; pushed on the stack. Counts solid voxels.
struct Builder {
    Thread* th;
    std::function<bool(int, int, int)> inside;
    int64_t solid = 0;

    // 0 empty, 1 full, 2 mixed; pushes the node (nil when empty).
    int build(int x, int y, int z, int s) {
        if (s == 1) {
            bool in = inside(x, y, z);
            if (!in) return _push(th, NIL), 0;
            solid++;
            Block* leaf = _pushTable(th, GRID_FIELDS);
            memorySet(th->memory, leaf, GRID_MAT, valueFromInt(0x808080));
            return 1;
        }
        int h = s / 2, kinds[8], base = th->top;
        int64_t before = solid;
        for (int k = 0; k < 8; k++) kinds[k] = build(x + h * (k >> 2 & 1), y + h * (k >> 1 & 1), z + h * (k & 1), h);
        bool allEmpty = true, allFull = true;
        for (int k : kinds) {
            if (k != 0) allEmpty = false;
            if (k != 1) allFull = false;
        }
        if (allEmpty || allFull) {
            stackDrop(th, th->top - base);
            if (allEmpty) return _push(th, NIL), 0;
            solid = before + (int64_t)s * s * s;
            Block* leaf = _pushTable(th, GRID_FIELDS);
            memorySet(th->memory, leaf, GRID_MAT, valueFromInt(0x808080));
            return 1;
        }
        Block* sons = _pushTable(th, 8);
        for (int k = 0; k < 8; k++) memorySet(th->memory, sons, k, stackGet(th, 8 - k));
        Block* node = _pushTable(th, GRID_FIELDS);
        memorySet(th->memory, node, GRID_SONS, stackGet(th, 1));
        Value v = stackGet(th, 0);
        stackDrop(th, th->top - base);
        _push(th, v);
        return 2;
    }
};

struct Measure {
    double area = 0, volume = 0;
    void triangle(const double* a, const double* b, const double* c) {
        double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        area += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) / 2;
        volume += (a[0] * n[0] + a[1] * n[1] + a[2] * n[2]) / 6;   // the tetrahedron to the origin
    }
};

// The area and (unsigned) volume of the mesh of meshBuild's result on top of
// the stack: six floats a vertex, x, y, z first, three vertices a triangle.
Measure measureMesh(Thread* th) {
    Measure m;
    Block* pair = valueTable(stackGet(th, 0));
    if (!pair) return m;
    Block* counts = valueTable(blockSlots(pair)[1]);
    int64_t total = 0;
    for (int i = 0; i < 12; i++) total += valueToInt(blockSlots(counts)[i]);
    const float* f = reinterpret_cast<const float*>(binaryBytes(valueBinary(blockSlots(pair)[0])));
    for (int64_t t = 0; t + 18 <= total; t += 18) {
        double v[3][3];
        for (int k = 0; k < 3; k++)
            for (int a = 0; a < 3; a++) v[k][a] = f[t + 6 * k + a];
        m.triangle(v[0], v[1], v[2]);
    }
    m.volume = std::fabs(m.volume);
    return m;
}

Measure measureVdb(const std::vector<openvdb::Vec3s>& p, const std::vector<openvdb::Vec3I>& tris,
                   const std::vector<openvdb::Vec4I>& quads) {
    Measure m;
    auto tri = [&](int i, int j, int k) {
        double a[3] = {p[i][0], p[i][1], p[i][2]}, b[3] = {p[j][0], p[j][1], p[j][2]}, c[3] = {p[k][0], p[k][1], p[k][2]};
        m.triangle(a, b, c);
    };
    for (auto& t : tris) tri(t[0], t[1], t[2]);
    for (auto& q : quads) tri(q[0], q[1], q[2]), tri(q[0], q[2], q[3]);
    m.volume = std::fabs(m.volume);
    return m;
}

// meshBuild of the tree on top of the stack; the mesh's float count.
int64_t meshBuild(Thread* th, GridContext* g, int size, Measure* measure = nullptr) {
    int base = th->top;
    stackPush(th, stackGet(th, 0));
    stackPush(th, valueFromInt(size));
    Block* box = _pushTable(th, 6);
    for (int i = 0; i < 6; i++) blockSlots(box)[i] = valueFromInt(0);
    stackPush(th, NIL);
    dvexelMeshBuild(th, g);
    if (measure) *measure = measureMesh(th);
    Block* pair = valueTable(stackGet(th, 0));
    int64_t floats = 0;
    if (pair) {
        Block* counts = valueTable(blockSlots(pair)[1]);
        for (int i = 0; i < 12; i++) floats += valueToInt(blockSlots(counts)[i]);
    }
    stackDrop(th, th->top - base);
    return floats;
}

// The narrow-band level set OpenVDB's users give it for a solid of unit
// voxels: the voxels' topology turned into signed distances, pruned.
openvdb::FloatGrid::Ptr vdbOf(int size, const std::function<bool(int, int, int)>& inside) {
    auto mask = openvdb::MaskGrid::create(false);
    auto acc = mask->getAccessor();
    for (int x = 0; x < size; x++)
        for (int y = 0; y < size; y++)
            for (int z = 0; z < size; z++)
                if (inside(x, y, z)) acc.setValueOn(openvdb::Coord(x, y, z));
    auto grid = openvdb::tools::topologyToLevelSet(*mask, 3, 0, 0, 0);
    openvdb::tools::pruneLevelSet(grid->tree());
    return grid;
}

void icosphere(int level, double r, double c, std::vector<openvdb::Vec3s>& v, std::vector<openvdb::Vec3I>& f) {
    double t = (1 + std::sqrt(5.0)) / 2;
    double base[12][3] = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                          {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<double, 3>> p;
    for (auto& b : base) {
        double l = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
        p.push_back({b[0] / l, b[1] / l, b[2] / l});
    }
    std::vector<std::array<int, 3>> faces = {{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9},
                                             {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2},
                                             {3, 2, 6}, {3, 6, 8}, {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10},
                                             {8, 6, 7}, {9, 8, 1}};
    for (int l = 0; l < level; l++) {
        std::map<std::pair<int, int>, int> mid;
        auto m = [&](int a, int b) {
            auto key = std::make_pair(std::min(a, b), std::max(a, b));
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            std::array<double, 3> q;
            for (int k = 0; k < 3; k++) q[k] = (p[a][k] + p[b][k]) / 2;
            double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
            for (double& x : q) x /= len;
            p.push_back(q);
            return mid[key] = (int)p.size() - 1;
        };
        std::vector<std::array<int, 3>> next;
        for (auto& fc : faces) {
            int ab = m(fc[0], fc[1]), bc = m(fc[1], fc[2]), ca = m(fc[2], fc[0]);
            next.push_back({fc[0], ab, ca});
            next.push_back({fc[1], bc, ab});
            next.push_back({fc[2], ca, bc});
            next.push_back({ab, bc, ca});
        }
        faces = next;
    }
    for (auto& q : p) v.emplace_back((float)(c + r * q[0]), (float)(c + r * q[1]), (float)(c + r * q[2]));
    for (auto& fc : faces) f.emplace_back(fc[0], fc[1], fc[2]);
}

// Solid voxels of a Grid tree of edge size.
int64_t solidVoxels(Value node, int64_t size) {
    Block* g = valueTable(node);
    if (!g) return 0;
    Block* sons = valueTable(blockSlots(g)[GRID_SONS]);
    if (!sons) return size * size * size;
    int64_t n = 0;
    for (int k = 0; k < 8; k++) n += solidVoxels(blockSlots(sons)[k], size / 2);
    return n;
}

// Voxels inside a level set, its inactive inside tiles included.
int64_t insideVoxels(const openvdb::FloatGrid& grid) {
    int64_t n = 0;
    for (auto it = grid.cbeginValueAll(); it; ++it)
        if (*it < 0) n += (int64_t)it.getVoxelCount();
    return n;
}

// "agree TEXT" or "DIFFER TEXT", TEXT made of format and the numbers.
std::string verdict(bool same, const char* format, double a, double b = 0, double c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b, c);
    return std::string(same ? "agree " : "DIFFER ") + text;
}

const double sphereR = 240, octoR = 200;
bool inSphere(int x, int y, int z) {
    double dx = x + 0.5 - 256, dy = y + 0.5 - 256, dz = z + 0.5 - 256;
    return dx * dx + dy * dy + dz * dz <= sphereR * sphereR;
}

// The cases, one at a time: set-up (not timed), then each side's call timed
// alone as often as asked, then the comparison of the last outputs.
struct Bench {
    Thread* th = nullptr;
    GridContext* g = nullptr;
    std::string name;
    // meshBuild cases
    int size = 0;
    std::function<bool(int, int, int)> inside;
    openvdb::FloatGrid::Ptr grid;
    Measure mz, mv;
    // octoization
    std::vector<openvdb::Vec3s> v;
    std::vector<openvdb::Vec3I> f;
    int64_t zlkSolid = 0, vdbInside = 0;

    bool prepare(const std::string& which) {
        name = which;
        grid.reset();
        v.clear(), f.clear();
        if (which == "sphere") {
            size = 512, inside = inSphere;
            grid = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>((float)sphereR, openvdb::Vec3f(256, 256, 256),
                                                                            1.0f);
            openvdb::tools::pruneLevelSet(grid->tree());
        } else if (which == "block") {
            static std::vector<uint8_t> fill;
            std::mt19937 rng(30);
            fill.assign(96 * 96 * 96, 0);
            for (uint8_t& c : fill) c = rng() % 10 < 3;
            size = 128, inside = [](int x, int y, int z) {
                return x < 96 && y < 96 && z < 96 && fill[(size_t)(x * 96 + y) * 96 + z];
            };
            grid = vdbOf(size, inside);
        } else if (which == "octo") {
            icosphere(8, octoR, 256, v, f);
        } else {
            return false;
        }
        return true;
    }

    double zlk() {
        int base = th->top;
        double t;
        if (name == "octo") {
            Block* tri = _pushBinary(th, (int64_t)f.size() * 36);
            float* out = reinterpret_cast<float*>(binaryBytes(tri));
            for (size_t i = 0; i < f.size(); i++)
                for (int c = 0; c < 3; c++)
                    for (int a = 0; a < 3; a++) out[9 * i + 3 * c + a] = v[f[i][c]][a] / 512.0f;
            stackPush(th, NIL);
            stackPush(th, valueFromInt(0x808080));
            stackPush(th, valueFromInt(9));
            t = timed([&] { dvexelMeshOctoization(th, g); });
            zlkSolid = solidVoxels(stackGet(th, 0), 512);
        } else {
            // A tree built afresh: every leaf dirty.
            Builder b{th, inside};
            b.build(0, 0, 0, size);
            zlkSolid = b.solid;
            t = timed([&] { meshBuild(th, g, size, &mz); });
        }
        stackDrop(th, th->top - base);
        return t;
    }

    double vdb() {
        if (name == "octo") {
            auto xform = openvdb::math::Transform::createLinearTransform(1.0);
            openvdb::FloatGrid::Ptr out;
            double t = timed([&] { out = openvdb::tools::meshToLevelSet<openvdb::FloatGrid>(*xform, v, f, 3.0f); });
            vdbInside = insideVoxels(*out);
            return t;
        }
        std::vector<openvdb::Vec3s> points;
        std::vector<openvdb::Vec3I> tris;
        std::vector<openvdb::Vec4I> quads;
        double t = timed([&] { openvdb::tools::volumeToMesh(*grid, points, tris, quads, 0.0); });
        mv = measureVdb(points, tris, quads);
        return t;
    }

    std::string compare() {
        if (name == "sphere") {
            // A voxel sphere's faces are its voxels' sides: their area is 3/2
            // of the smooth sphere's (the mean of |nx| + |ny| + |nz|), the
            // volume the same.
            double area = mz.area / (1.5 * mv.area), volume = mz.volume / mv.volume;
            return verdict(std::fabs(area - 1) < 0.01 && std::fabs(volume - 1) < 0.005,
                           "area / (3/2 openvdb's) %.4f, volume ratio %.4f (within 1%%, 0.5%%)", area, volume);
        }
        if (name == "block") {
            // The level set's surface rounds scattered voxels into blobs (its
            // mesh holds some 0.6 of their volume): no measure of the two
            // meshes is the same. What both hold is the solid: zlk's mesh
            // encloses the voxels' volume, OpenVDB's level set has them inside.
            int64_t inside = insideVoxels(*grid);
            return verdict(std::fabs(mz.volume - (double)zlkSolid) < 0.5 && inside == zlkSolid,
                           "solid voxels %.0f, zlk's mesh volume %.0f, openvdb's level set inside %.0f (all equal)",
                           (double)zlkSolid, mz.volume, (double)inside);
        }
        // zlk makes solid every voxel the surface crosses, OpenVDB counts one
        // inside by its centre: zlk's excess lies within one voxel shell of
        // the sphere's area.
        double shells = (double)(zlkSolid - vdbInside) / (4 * M_PI * octoR * octoR);
        return verdict(shells >= 0 && shells <= 1,
                       "solid voxels %.0f, openvdb's inside ones %.0f: zlk's excess %.2f shell of the area (0 to 1)",
                       (double)zlkSolid, (double)vdbInside, shells);
    }
};

// What zlk alone is timed on (one warm build, then one timed): a one-leaf
// edit against a full build, and the cost per surface face by grid edge.
void zlkAlone(Thread* th, GridContext* g) {
    double perFace[3];
    int edges[3] = {128, 256, 512};
    for (int e = 0; e < 3; e++) {
        int size = edges[e];
        double r = size * 0.47;
        auto inside = [&](int x, int y, int z) {
            double dx = x + 0.5 - size / 2, dy = y + 0.5 - size / 2, dz = z + 0.5 - size / 2;
            return dx * dx + dy * dy + dz * dz <= r * r;
        };
        Builder{th, inside}.build(0, 0, 0, size);
        meshBuild(th, g, size);
        stackDrop(th, 1);
        Builder{th, inside}.build(0, 0, 0, size);
        int64_t floats = 0;
        double full = timed([&] { floats = meshBuild(th, g, size); });
        perFace[e] = full / (double)(floats / 36);   // one face a surface voxel side
        if (size == 512) {
            // Dirty the leaf at the top of the sphere, its ancestors and neighbours' paths.
            Block* node = valueTable(stackGet(th, 0));
            int x = size / 2, y = size / 2, z = (int)(size / 2 + r - 1), s = size;
            std::vector<Block*> path;
            while (node && valueTable(blockSlots(node)[GRID_SONS])) {
                path.push_back(node);
                s /= 2;
                int k = 4 * (x >= s ? 1 : 0) + 2 * (y >= s ? 1 : 0) + (z >= s ? 1 : 0);
                x %= s, y %= s, z %= s;
                node = valueTable(blockSlots(valueTable(blockSlots(node)[GRID_SONS]))[k]);
            }
            if (node) path.push_back(node);
            for (Block* n : path) memorySet(th->memory, n, GRID_TABS, NIL);
            double edit = timed([&] { meshBuild(th, g, size); });
            std::printf("one-leaf edit / full build at 512: %.4g s / %.4g s = %.3f (goal 0.05: %s)\n", edit, full,
                        edit / full, edit / full <= 0.05 ? "met" : "MISSED");
        }
        stackDrop(th, 1);
    }
    double lo = std::min({perFace[0], perFace[1], perFace[2]}), hi = std::max({perFace[0], perFace[1], perFace[2]});
    std::printf("s per surface face at edges 128/256/512: %.3g %.3g %.3g, spread %.2f (goal 1.5: %s)\n", perFace[0],
                perFace[1], perFace[2], hi / lo, hi / lo <= 1.5 ? "met" : "MISSED");
}

}  // namespace

// bench_voxel: the side-by-side server of bench/voxel/run, one command a
// line: "case sphere|block|octo" sets a case up; "zlk" and "openvdb" time one
// call of a side (seconds); "compare" says whether the last outputs agree.
// bench_voxel --zlk-alone: the measures of zlk alone.
int main(int argc, char** argv) {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    openvdb::initialize();
    TermChannel* term = termCreate();
    PathModel* paths = filesystemCreate(nullptr, "");
    Memory* m = memoryCreate(term, paths, nullptr);
    Thread* th = m->current;
    GridContext* g = static_cast<GridContext*>(std::calloc(1, sizeof(GridContext)));
    int status = 0;
    if (argc > 1 && std::strcmp(argv[1], "--zlk-alone") == 0) {
        zlkAlone(th, g);
    } else {
        // meshBuild tells its allocations on standard output: the answers
        // go out on its own copy, the messages to standard error.
        std::FILE* out = fdopen(dup(1), "w");
        dup2(2, 1);
        Bench b;
        b.th = th, b.g = g;
        char line[256], which[64];
        while (out && std::fgets(line, sizeof line, stdin)) {
            if (std::sscanf(line, "case %63s", which) == 1 && b.prepare(which)) std::fprintf(out, "1\n");
            else if (std::strcmp(line, "zlk\n") == 0 && !b.name.empty()) std::fprintf(out, "%.6f\n", b.zlk());
            else if (std::strcmp(line, "openvdb\n") == 0 && !b.name.empty()) std::fprintf(out, "%.6f\n", b.vdb());
            else if (std::strcmp(line, "compare\n") == 0 && !b.name.empty())
                std::fprintf(out, "%s\n", b.compare().c_str());
            else {
                status = 2;
                break;
            }
            std::fflush(out);
        }
        if (out) std::fclose(out);
    }
    dvexelRelease(g);
    memoryDelete(m);
    filesystemDelete(paths);
    termDelete(term);
    return status;
}
