// meshBuild and meshOctoization side by side with OpenVDB, both single
// threaded, only the call timed:
//   meshBuild of an all-dirty tree against tools::volumeToMesh, on a sphere
//   of radius 240 in an edge-512 grid (uniform regions merged) and on a 96^3
//   block 30% filled with unit voxels, in solid voxels per second;
//   meshOctoization of a closed icosphere of 1.3M triangles at n = 9 against
//   tools::meshToVolume with the interior filled, in triangles per second;
//   a rebuild after a one-leaf edit against the full build; and the time per
//   surface voxel of spheres in grids of edge 128 to 512.
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/MeshToVolume.h>
#include <openvdb/tools/Prune.h>
#include <openvdb/tools/TopologyToLevelSet.h>
#include <openvdb/tools/VolumeToMesh.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <random>
#include <vector>

#include <algorithm>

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double loadAverage() {
    double l = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = -1;
        std::fclose(f);
    }
    return l;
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

struct Result {
    const char* name;
    double zlk, vdb;   // rates, more is faster
    double goal;
    std::string outputs;   // "agree ...", "DIFFER ..." or why they are not compared
    double load;
};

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

}  // namespace

int main() {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    openvdb::initialize();
    TermChannel* term = termCreate();
    PathModel* paths = filesystemCreate(nullptr, "");
    Memory* m = memoryCreate(term, paths, nullptr);
    Thread* th = m->current;
    GridContext* g = static_cast<GridContext*>(std::calloc(1, sizeof(GridContext)));
    std::vector<Result> rows;
    bool ok = true;

    const int rounds = 5;
    // Each round builds the tree afresh (all dirty, not timed), then times
    // meshBuild, then OpenVDB's volumeToMesh; one round of each first, untimed.
    auto solidCase = [&](const char* name, int size, const std::function<bool(int, int, int)>& inside,
                         openvdb::FloatGrid::Ptr grid, const std::function<std::string(Measure, Measure)>& compare) {
        std::vector<double> tz, tv;
        int64_t solid = 0;
        Measure mz, mv;
        for (int r = 0; r <= rounds; r++) {
            Builder b{th, inside};
            b.build(0, 0, 0, size);
            solid = b.solid;
            double t = timed([&] { meshBuild(th, g, size, &mz); });
            stackDrop(th, 1);
            std::vector<openvdb::Vec3s> points;
            std::vector<openvdb::Vec3I> tris;
            std::vector<openvdb::Vec4I> quads;
            double u = timed([&] { openvdb::tools::volumeToMesh(*grid, points, tris, quads, 0.0); });
            mv = measureVdb(points, tris, quads);
            if (r) tz.push_back(t), tv.push_back(u);
        }
        std::string outputs = compare(mz, mv);
        if (outputs.compare(0, 6, "DIFFER") == 0) ok = false;
        rows.push_back({name, (double)solid / median(tz), (double)solid / median(tv), 0.5, outputs, loadAverage()});
    };
    // A voxel sphere's faces are its voxels' sides: their area is 3/2 of the
    // smooth sphere's (the mean of |nx| + |ny| + |nz|), the volume the same.
    const double R = 240;
    solidCase("sphere r240 in 512", 512, [&](int x, int y, int z) {
        double dx = x + 0.5 - 256, dy = y + 0.5 - 256, dz = z + 0.5 - 256;
        return dx * dx + dy * dy + dz * dz <= R * R;
    }, [&] {
        auto grid = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>((float)R, openvdb::Vec3f(256, 256, 256), 1.0f);
        openvdb::tools::pruneLevelSet(grid->tree());
        return grid;
    }(), [](Measure z, Measure v) {
        char text[200];
        double area = z.area / (1.5 * v.area), volume = z.volume / v.volume;
        bool same = std::fabs(area - 1) < 0.01 && std::fabs(volume - 1) < 0.005;
        std::snprintf(text, sizeof text, "%s: area / (3/2 openvdb's) %.4f, volume ratio %.4f (within 1%%, 0.5%%)",
                      same ? "agree" : "DIFFER", area, volume);
        return std::string(text);
    });
    std::mt19937 rng(30);
    std::vector<uint8_t> fill(96 * 96 * 96);
    for (uint8_t& f : fill) f = rng() % 10 < 3;
    auto block = [&](int x, int y, int z) { return x < 96 && y < 96 && z < 96 && fill[(size_t)(x * 96 + y) * 96 + z]; };
    solidCase("96^3 block, 30% filled", 128, block, vdbOf(128, block), [](Measure, Measure) {
        // A level set rounds isolated voxels into blobs: no measure of its
        // mesh is the voxels' own.
        return std::string("not compared: the level set of scattered voxels is not their solid");
    });

    // Voxelising a closed mesh at n = 9.
    {
        std::vector<openvdb::Vec3s> v;
        std::vector<openvdb::Vec3I> f;
        icosphere(8, 200, 256, v, f);
        int base = th->top;
        Block* tri = _pushBinary(th, (int64_t)f.size() * 36);
        float* out = reinterpret_cast<float*>(binaryBytes(tri));
        for (size_t i = 0; i < f.size(); i++)
            for (int c = 0; c < 3; c++)
                for (int a = 0; a < 3; a++) out[9 * i + 3 * c + a] = v[f[i][c]][a] / 512.0f;
        stackPush(th, NIL);
        stackPush(th, valueFromInt(0x808080));
        stackPush(th, valueFromInt(9));
        double tz = timed([&] { dvexelMeshOctoization(th, g); });
        if (stackGet(th, 0) == NIL) ok = false;
        stackDrop(th, th->top - base);
        auto xform = openvdb::math::Transform::createLinearTransform(1.0);
        double tv = timed([&] {
            openvdb::tools::QuadAndTriangleDataAdapter<openvdb::Vec3s, openvdb::Vec3I> mesh(v, f);
            auto grid = openvdb::tools::meshToVolume<openvdb::FloatGrid>(mesh, *xform, 1.0f,
                                                                        std::numeric_limits<float>::max());
        });
        rows.push_back({"octoization 1.3M tris n=9", (double)f.size() / tz, (double)f.size() / tv, 0.5,
                        "not compared, timed once each", loadAverage()});
    }

    std::printf("medians of %d interleaved rounds after a warm one (octoization: once each)\n", rounds);
    std::printf("%-28s %14s %14s %8s %6s %6s  %s\n", "case", "zlk /s", "openvdb /s", "ratio", "goal", "load",
                "outputs");
    for (const Result& r : rows) {
        double ratio = r.zlk / r.vdb;
        if (ratio < r.goal) ok = false;
        std::printf("%-28s %14.4g %14.4g %8.2f %6.2f %6.1f  %s\n", r.name, r.zlk, r.vdb, ratio, r.goal, r.load,
                    r.outputs.c_str());
    }

    // A one-leaf edit against a full build, and the cost per surface voxel by edge.
    double perVoxel[3];
    int edges[3] = {128, 256, 512};
    for (int e = 0; e < 3; e++) {
        int size = edges[e];
        double r = size * 0.47;
        Builder b{th, [&](int x, int y, int z) {
            double dx = x + 0.5 - size / 2, dy = y + 0.5 - size / 2, dz = z + 0.5 - size / 2;
            return dx * dx + dy * dy + dz * dz <= r * r;
        }};
        b.build(0, 0, 0, size);
        int64_t floats = 0;
        double full = timed([&] { floats = meshBuild(th, g, size); });
        perVoxel[e] = full / (double)(floats / 36);   // one face a surface voxel side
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
            for (Block* n : path) memorySet(m, n, GRID_TABS, NIL);
            double edit = timed([&] { meshBuild(th, g, size); });
            std::printf("%-28s %14.4g %14.4g %8.3f %6.2f\n", "edit / full build (s)", edit, full, edit / full, 0.05);
            if (edit / full > 0.05) ok = false;
        }
        stackDrop(th, 1);
    }
    double lo = std::min({perVoxel[0], perVoxel[1], perVoxel[2]}), hi = std::max({perVoxel[0], perVoxel[1], perVoxel[2]});
    std::printf("%-28s %10.3g %10.3g %10.3g  spread %.2f (goal 1.5)\n", "s per surface face 128/256/512", perVoxel[0],
                perVoxel[1], perVoxel[2], hi / lo);
    if (hi / lo > 1.5) ok = false;
    dvexelRelease(g);
    memoryDelete(m);
    filesystemDelete(paths);
    termDelete(term);
    std::printf("%s\n", ok ? "all goals met" : "some goals missed");
    return ok ? 0 : 1;
}
