// The five export natives on meshBuild output, each single threaded, only
// the native call timed: a sphere of radius 240 in an edge-512 grid, painted
// in 8^3 patches of 16 colours, then the same at edges 128 and 256 (radius
// scaled with the edge) for the time per input face. Reports per format the
// median time of several runs (thread CPU time, which the machine's other
// load disturbs least, and wall time), input faces per second, output bytes
// and the peak memory the call adds, measured in a child process.
//
//   bench_export [--runs N] [--only stl,obj,glb,dae,fbx] [--edges 128,256,512]
//                [--scale F] [--no-memory] [--no-scaling] [--digest]
//
// --digest also prints a hash of each format's output at every edge of the
// pass over the edges, so that a change meant only to speed a writer up can
// show it kept every byte.
//
// Under callgrind only the natives are worth counting (the machine's load
// does not move instruction counts):
//   valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect='dvexel*Export(Thread*, void*)'
//            build/bench_export --runs 1 --only stl --no-memory --no-scaling
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "filesystem.h"
#include "glbexport.h"
#include "host_3zidavu.h"
#include "memory.h"
#include "mesh.h"
#include "objexport.h"
#include "stdlib_core.h"
#include "stlexport.h"
#include "term.h"
#if __has_include("daeexport.h")
#include "daeexport.h"
#define HAVE_DAE 1
#endif
#if __has_include("fbxexport.h")
#include "fbxexport.h"
#define HAVE_FBX 1
#endif

namespace {

constexpr double GOAL_FACES_PER_S = 1e6;
constexpr double GOAL_SPREAD = 1.3;
constexpr int PATCH = 8;

struct Format {
    const char* name;
    NativeFn native;   // NULL when this build has no writer for it
    int nargs;         // 6 for STL, 7 for the others
};

const Format FORMATS[] = {
    {"stl", dvexelStlExport, 6},
    {"obj", dvexelObjExport, 7},
    {"glb", dvexelGlbExport, 7},
#ifdef HAVE_DAE
    {"dae", dvexelDaeExport, 7},
#else
    {"dae", nullptr, 7},
#endif
#ifdef HAVE_FBX
    {"fbx", dvexelFbxExport, 7},
#else
    {"fbx", nullptr, 7},
#endif
};

const int PALETTE[16] = {0xE6194B, 0x3CB44B, 0xFFE119, 0x4363D8, 0xF58231, 0x911EB4, 0x46F0F0, 0xF032E6,
                         0xBCF60C, 0xFABEBE, 0x008080, 0xE6BEFF, 0x9A6324, 0xFFFAC8, 0x800000, 0xAAFFC3};

// Neighbouring patches along any axis never share a colour.
int patchColour(int x, int y, int z) { return PALETTE[(x / PATCH + 2 * (y / PATCH) + 4 * (z / PATCH)) & 15]; }

double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The Grid of a ball of voxel centres within radius r of the grid's centre,
// pushed on the stack. A cube whose voxel centres are all inside or all
// outside is decided at once, so no voxel is visited one by one except on
// the surface; a full cube within one patch is one leaf of the patch colour.
struct Ball {
    Thread* th;
    int size;
    double r;

    double dist2(double x, double y, double z) const {
        double c = size / 2.0;
        return (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c);
    }
    // 0 all centres outside, 1 all inside, 2 both.
    int classify(int x, int y, int z, int s) const {
        double lo[3] = {x + 0.5, y + 0.5, z + 0.5}, hi[3] = {x + s - 0.5, y + s - 0.5, z + s - 0.5};
        double c = size / 2.0, near = 0, far = 0;
        for (int a = 0; a < 3; a++) {
            double d = c < lo[a] ? lo[a] - c : (c > hi[a] ? c - hi[a] : 0);
            near += d * d;
            double f = std::max(std::fabs(lo[a] - c), std::fabs(hi[a] - c));
            far += f * f;
        }
        if (near > r * r) return 0;
        if (far <= r * r) return 1;
        return 2;
    }
    void leaf(int x, int y, int z) {
        Block* b = _pushTable(th, GRID_FIELDS);
        memorySet(th->memory, b, GRID_MAT, valueFromInt(patchColour(x, y, z)));
    }
    void build(int x, int y, int z, int s) {
        int k = classify(x, y, z, s);
        if (k == 0) {
            stackPush(th, NIL);
            return;
        }
        if (k == 1 && s <= PATCH) {
            leaf(x, y, z);
            return;
        }
        int h = s / 2, base = th->top;
        for (int i = 0; i < 8; i++) build(x + h * (i >> 2 & 1), y + h * (i >> 1 & 1), z + h * (i & 1), h);
        Block* sons = _pushTable(th, 8);
        for (int i = 0; i < 8; i++) memorySet(th->memory, sons, i, stackGet(th, 8 - i));
        Block* node = _pushTable(th, GRID_FIELDS);
        memorySet(th->memory, node, GRID_SONS, stackGet(th, 1));
        Value v = stackGet(th, 0);
        stackDrop(th, th->top - base);
        stackPush(th, v);
    }
};

// The exporters' input: meshBuild's result kept on the stack, its offsets.
struct Model {
    int edge, n;
    int64_t faces;
    int base;   // the stack's top before the model
    int slot;   // absolute stack slot of meshBuild's [mesh, counts]
    int64_t offsets[7];
    double rss;   // resident MB with the model held
};

int64_t statusKb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t v = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, field, n) && line[n] == ':') v = std::atoll(line + n + 1);
    std::fclose(f);
    return v;
}

bool makeModel(Thread* th, GridContext* g, int edge, Model* m) {
    m->edge = edge;
    m->n = 0;
    while ((1 << m->n) < edge) m->n++;
    m->base = th->top;
    Ball ball{th, edge, 240.0 * edge / 512};
    ball.build(0, 0, 0, edge);
    stackPush(th, valueFromInt(edge));
    Block* box = _pushTable(th, 6);
    for (int i = 0; i < 6; i++) blockSlots(box)[i] = valueFromInt(i % 2 ? edge : 0);
    stackPush(th, NIL);
    dvexelMeshBuild(th, g);
    Block* pair = valueTable(stackGet(th, 0));
    if (!pair) return false;
    Block* counts = valueTable(blockSlots(pair)[1]);
    m->offsets[0] = 0;
    for (int i = 0; i < 6; i++) m->offsets[i + 1] = m->offsets[i] + valueToInt(blockSlots(counts)[i]);
    int64_t outside = 0;
    for (int i = 6; i < 12; i++) outside += valueToInt(blockSlots(counts)[i]);
    if (outside) std::fprintf(stderr, "warning: %lld floats outside the cut box\n", (long long)outside);
    m->faces = m->offsets[6] / 36;
    // The pair (and so the mesh) stays on the stack in the tree's place.
    m->slot = th->top;
    memoryFullGC(th->memory);
    m->rss = (double)statusKb("VmRSS") / 1024;
    return true;
}

uint64_t fnv1a(uint64_t h, const char* p, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        // COLLADA's export dates change from run to run: their digits are left out.
        if (i >= 9 && p[i] >= '0' && p[i] <= '9' && (!std::memcmp(p + i - 9, "<created>", 9) ||
                                                      (i >= 10 && !std::memcmp(p + i - 10, "<modified>", 10)))) {
            while (i < n && p[i] != '<') i++;
            if (i == n) break;
        }
        h = (h ^ (unsigned char)p[i]) * 0x100000001B3ull;
    }
    return h;
}

// Runs one export of the model; gives the output bytes (-1 for nil) and,
// when asked, a digest of them.
int64_t exportOnce(Thread* th, const Model& m, const Format& f, float scale, uint64_t* digest = nullptr) {
    int base = th->top;
    stackPush(th, valueFromInt(m.n));
    stackPush(th, blockSlots(valueTable(stackGet(th, th->top - m.slot)))[0]);
    Block* t = _pushTable(th, 7);
    for (int i = 0; i < 7; i++) blockSlots(t)[i] = valueFromInt(m.offsets[i]);
    stackPush(th, valueFromFloat(scale));
    stackPush(th, valueFromInt(6));
    if (f.nargs == 6) {
        stackPush(th, VALUE_TRUE);   // with colour
    } else if (!std::strcmp(f.name, "obj")) {
        stackPush(th, VALUE_FALSE);   // loose edges: no, the full T-junction-free triangulation
        stackPush(th, VALUE_TRUE);    // with colour
    } else {
        stackPush(th, VALUE_FALSE);        // loose edges
        stackPush(th, valueFromInt(4));    // unit: metre
    }
    f.native(th, nullptr);
    Value v = stackGet(th, 0);
    int64_t bytes = -1;
    uint64_t h = 0xCBF29CE484222325ull;
    if (Block* b = valueBinary(v)) {
        bytes = binaryLength(b);
        if (digest) h = fnv1a(h, binaryBytes(b), bytes);
    }
    if (Block* p = valueTable(v))
        for (int i = 0; i < tableSize(p) && i < 2; i++)
            if (Block* b = valueBinary(blockSlots(p)[i])) {
                bytes = (bytes < 0 ? 0 : bytes) + binaryLength(b);
                if (digest) h = fnv1a(h, binaryBytes(b), binaryLength(b));
            }
    if (digest) *digest = h;
    stackDrop(th, th->top - base);
    return bytes;
}

// The memory one export adds to the process, in MB, measured in a child so
// that no earlier run's freed blocks hide it; -1 when it cannot be measured.
double peakMemory(Thread* th, const Model& m, const Format& f, float scale) {
    int fd[2];
    if (pipe(fd)) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        double extra = -1;
        int64_t before = statusKb("VmRSS");
        FILE* c = std::fopen("/proc/self/clear_refs", "w");
        if (c && std::fputs("5", c) >= 0 && std::fclose(c) == 0) {
            exportOnce(th, m, f, scale);
            extra = (double)(statusKb("VmHWM") - before) / 1024;
        }
        ssize_t w = write(fd[1], &extra, sizeof extra);
        (void)w;
        _exit(0);
    }
    close(fd[1]);
    double extra = -1;
    if (pid < 0 || read(fd[0], &extra, sizeof extra) != (ssize_t)sizeof extra) extra = -1;
    close(fd[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return extra;
}

struct Timing {
    double cpu, wall;
    int64_t bytes;
};

Timing timeExport(Thread* th, const Model& m, const Format& f, float scale, int runs) {
    std::vector<double> cpu, wall;
    Timing t{0, 0, -1};
    for (int i = 0; i < runs; i++) {
        memoryFullGC(th->memory);
        double c0 = threadSeconds(), w0 = wallSeconds();
        t.bytes = exportOnce(th, m, f, scale);
        cpu.push_back(threadSeconds() - c0);
        wall.push_back(wallSeconds() - w0);
    }
    t.cpu = median(cpu);
    t.wall = median(wall);
    return t;
}

std::vector<std::string> split(const char* s) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = s;; p++) {
        if (*p == ',' || !*p) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    float scale = 0.1f;
    bool memory = true, scaling = true, digest = false;
    std::vector<std::string> only = {"stl", "obj", "glb", "dae", "fbx"};
    std::vector<int> edges = {128, 256, 512};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--runs" && more) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && more) {
            only = split(argv[++i]);
        } else if (a == "--edges" && more) {
            edges.clear();
            for (const std::string& e : split(argv[++i])) edges.push_back(std::atoi(e.c_str()));
        } else if (a == "--scale" && more) {
            scale = std::strtof(argv[++i], nullptr);
        } else if (a == "--no-memory") {
            memory = false;
        } else if (a == "--no-scaling") {
            scaling = false;
        } else if (a == "--digest") {
            digest = true;
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--only stl,obj,glb,dae,fbx] [--edges 128,256,512] "
                                 "[--scale F] [--no-memory] [--no-scaling] [--digest]\n", argv[0]);
            return 2;
        }
    }
    for (int e : edges)
        if (e < 16 || e > 4096 || (e & (e - 1))) {
            std::fprintf(stderr, "edges are powers of two from 16 to 4096\n");
            return 2;
        }
    std::vector<const Format*> formats;
    for (const std::string& name : only) {
        const Format* f = nullptr;
        for (const Format& g : FORMATS)
            if (name == g.name) f = &g;
        if (!f) {
            std::fprintf(stderr, "unknown format %s\n", name.c_str());
            return 2;
        }
        if (!f->native) {
            std::printf("%s: no writer in this build, skipped\n", f->name);
            continue;
        }
        formats.push_back(f);
    }

    TermChannel* term = termCreate();
    PathModel* paths = filesystemCreate(nullptr, "");
    Memory* mem = memoryCreate(term, paths, nullptr);
    Thread* th = mem->current;
    GridContext* g = static_cast<GridContext*>(std::calloc(1, sizeof(GridContext)));
    bool ok = true;

    int mainEdge = edges.back();
    Model m;
    if (!makeModel(th, g, mainEdge, &m)) {
        std::fprintf(stderr, "meshBuild failed\n");
        return 1;
    }
    std::printf("sphere r%g in edge %d, %d^3 patches of 16 colours: %lld input faces, model held %.0f MB resident\n",
                240.0 * mainEdge / 512, mainEdge, PATCH, (long long)m.faces, m.rss);
    std::printf("median of %d runs, single threaded, scale %g; faces/s from thread CPU time (goal %.0fM)\n", runs,
                (double)scale, GOAL_FACES_PER_S / 1e6);
    std::printf("%-6s %10s %10s %12s %12s %12s %6s\n", "format", "cpu ms", "wall ms", "faces/s", "output MB",
                "peak +MB", "goal");
    for (const Format* f : formats) {
        Timing t = timeExport(th, m, *f, scale, runs);
        double rate = (double)m.faces / t.cpu;
        double peak = memory ? peakMemory(th, m, *f, scale) : -1;
        bool met = t.bytes >= 0 && rate >= GOAL_FACES_PER_S;
        if (!met) ok = false;
        char peakText[32] = "-";
        if (peak >= 0) std::snprintf(peakText, sizeof peakText, "%.1f", peak);
        std::printf("%-6s %10.1f %10.1f %11.3gM %12.2f %12s %6s\n", f->name, 1e3 * t.cpu, 1e3 * t.wall, rate / 1e6,
                    t.bytes < 0 ? -1.0 : (double)t.bytes / 1e6, peakText,
                    t.bytes < 0 ? "nil" : (met ? "met" : "MISSED"));
        std::fflush(stdout);
    }

    if (scaling && edges.size() > 1) {
        // Per-face time over the edges, the main model's included.
        std::vector<std::vector<double>> perFace(formats.size());
        std::vector<int64_t> faces;
        std::vector<std::string> digests;
        for (int e : edges) {
            Model s;
            if (e == mainEdge) {
                s = m;
            } else if (!makeModel(th, g, e, &s)) {
                std::fprintf(stderr, "meshBuild failed\n");
                return 1;
            }
            faces.push_back(s.faces);
            for (size_t k = 0; k < formats.size(); k++) {
                perFace[k].push_back(timeExport(th, s, *formats[k], scale, runs).cpu / (double)s.faces);
                uint64_t h;
                if (digest) {
                    exportOnce(th, s, *formats[k], scale, &h);
                    digests.push_back(std::string(formats[k]->name) + " edge " + std::to_string(e) + " " +
                                      std::to_string(h));
                }
            }
            if (e != mainEdge) stackDrop(th, th->top - s.base);
        }
        std::printf("\nthread CPU ns per input face by edge (radius 240 * edge / 512; goal: spread <= %.1f)\n",
                    GOAL_SPREAD);
        std::printf("%-6s", "format");
        for (size_t i = 0; i < edges.size(); i++)
            std::printf(" %7d (%5.2fM)", edges[i], (double)faces[i] / 1e6);
        std::printf(" %8s %6s\n", "spread", "goal");
        for (size_t k = 0; k < formats.size(); k++) {
            const std::vector<double>& p = perFace[k];
            double spread = *std::max_element(p.begin(), p.end()) / *std::min_element(p.begin(), p.end());
            if (spread > GOAL_SPREAD) ok = false;
            std::printf("%-6s", formats[k]->name);
            for (double x : p) std::printf(" %16.1f", 1e9 * x);
            std::printf(" %8.2f %6s\n", spread, spread <= GOAL_SPREAD ? "met" : "MISSED");
        }
        for (const std::string& d : digests) std::printf("digest %s\n", d.c_str());
    }
    stackDrop(th, th->top - m.base);
    dvexelRelease(g);
    memoryDelete(mem);
    filesystemDelete(paths);
    termDelete(term);
    std::printf("%s\n", ok ? "all goals met" : "some goals missed");
    return ok ? 0 : 1;
}
