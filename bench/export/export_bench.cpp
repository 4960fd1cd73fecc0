// The zlk side of bench/export/run: the five export natives on meshBuild
// output, one command a line on stdin, one answer a line on stdout, so that
// the runner can interleave the formats and check their files. The model is
// a sphere (radius 240 * edge / 512) in a grid of the given edge, painted in
// 8^3 patches of 16 colours.
//   model EDGE     builds it: input faces, voxels
//   export FMT     one export (stl obj glb dae fbx), only the native call
//                  timed: thread CPU seconds, wall seconds, output bytes
//   digest         a hash of the last output (COLLADA's dates left out), so
//                  that a change meant only to speed a writer up can show it
//                  kept every byte
//   save PATH      the last output's main file into PATH
//   peak FMT       the memory one export adds, in MB, measured in a child
//
// Under callgrind only the natives are worth counting (the machine's load
// does not move instruction counts):
//   printf 'model 512\nexport stl\n' | valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect='dvexel*Export(Thread*, void*)' build/bench_export
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include "daeexport.h"
#include "fbxexport.h"
#include "filesystem.h"
#include "glbexport.h"
#include "host_3zidavu.h"
#include "memory.h"
#include "mesh.h"
#include "objexport.h"
#include "stdlib_core.h"
#include "stlexport.h"
#include "term.h"

namespace {

constexpr int PATCH = 8;
constexpr float SCALE = 0.1f;

struct Format {
    const char* name;
    NativeFn native;
    int nargs;   // 6 for STL, 7 for the others
};

const Format FORMATS[] = {
    {"stl", dvexelStlExport, 6}, {"obj", dvexelObjExport, 7}, {"glb", dvexelGlbExport, 7},
    {"dae", dvexelDaeExport, 7}, {"fbx", dvexelFbxExport, 7},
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
    int64_t voxels;
    void leaf(int x, int y, int z, int s) {
        voxels += (int64_t)s * s * s;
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
            leaf(x, y, z, s);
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
    int n;
    int64_t faces, voxels;
    int base;   // the stack's top before the model; 0 when there is none
    int slot;   // absolute stack slot of meshBuild's [mesh, counts]
    int64_t offsets[7];
};

bool makeModel(Thread* th, GridContext* g, int edge, Model* m) {
    m->n = 0;
    while ((1 << m->n) < edge) m->n++;
    m->base = th->top;
    Ball ball{th, edge, 240.0 * edge / 512, 0};
    ball.build(0, 0, 0, edge);
    m->voxels = ball.voxels;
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
    return true;
}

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

// Runs one export of the model, its result left on the stack.
void exportOnce(Thread* th, const Model& m, const Format& f) {
    stackPush(th, valueFromInt(m.n));
    stackPush(th, blockSlots(valueTable(stackGet(th, th->top - m.slot)))[0]);
    Block* t = _pushTable(th, 7);
    for (int i = 0; i < 7; i++) blockSlots(t)[i] = valueFromInt(m.offsets[i]);
    stackPush(th, valueFromFloat(SCALE));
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
}

// The main file of an export's result (OBJ's is the first of a pair).
Block* mainFile(Value v) {
    if (Block* p = valueTable(v)) return tableSize(p) ? valueBinary(blockSlots(p)[0]) : nullptr;
    return valueBinary(v);
}

// The memory one export adds to the process, in MB, measured in a child
// so that no earlier run's freed blocks hide it; -1 when it cannot be measured.
double peakMemory(Thread* th, const Model& m, const Format& f) {
    int fd[2];
    if (pipe(fd)) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        double extra = -1;
        int64_t before = statusKb("VmRSS");
        FILE* c = std::fopen("/proc/self/clear_refs", "w");
        if (c && std::fputs("5", c) >= 0 && std::fclose(c) == 0) {
            exportOnce(th, m, f);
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

const Format* formatNamed(const std::string& name) {
    for (const Format& f : FORMATS)
        if (name == f.name) return &f;
    return nullptr;
}

}  // namespace

int main() {
    // The answers go to the runner on their own descriptor: the natives'
    // notices on stdout go to stderr.
    FILE* out = fdopen(dup(1), "w");
    if (!out || dup2(2, 1) < 0) return 1;
    TermChannel* term = termCreate();
    PathModel* paths = filesystemCreate(nullptr, "");
    Memory* mem = memoryCreate(term, paths, nullptr);
    Thread* th = mem->current;
    GridContext* g = static_cast<GridContext*>(std::calloc(1, sizeof(GridContext)));
    Model m{};
    bool model = false;
    int output = -1;   // the stack slot of the last export's result
    std::string line;
    int status = 0;
    while (std::getline(std::cin, line)) {
        std::string cmd = line.substr(0, line.find(' ')), arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
        const Format* f = formatNamed(arg);
        if (cmd == "model") {
            int edge = std::atoi(arg.c_str());
            if (edge < 16 || edge > 4096 || (edge & (edge - 1))) {
                status = 2;
                break;
            }
            if (model) stackDrop(th, th->top - m.base);
            output = -1;
            model = makeModel(th, g, edge, &m);
            if (!model) {
                status = 1;
                break;
            }
            std::fprintf(out, "%lld %lld\n", (long long)m.faces, (long long)m.voxels);
        } else if (cmd == "export" && f && model) {
            if (output >= 0) stackDrop(th, th->top - output);
            output = th->top;
            memoryFullGC(th->memory);
            double c = threadSeconds(), w = wallSeconds();
            exportOnce(th, m, *f);
            c = threadSeconds() - c;
            w = wallSeconds() - w;
            Block* b = mainFile(stackGet(th, 0));
            std::fprintf(out, "%.6f %.6f %lld\n", c, w, b ? (long long)binaryLength(b) : -1LL);
        } else if (cmd == "digest" && output >= 0) {
            uint64_t h = 0xCBF29CE484222325ull;
            Value v = stackGet(th, 0);
            if (Block* p = valueTable(v)) {
                for (int i = 0; i < tableSize(p) && i < 2; i++)
                    if (Block* b = valueBinary(blockSlots(p)[i])) h = fnv1a(h, binaryBytes(b), binaryLength(b));
            } else if (Block* b = valueBinary(v)) {
                h = fnv1a(h, binaryBytes(b), binaryLength(b));
            }
            std::fprintf(out, "%016llx\n", (unsigned long long)h);
        } else if (cmd == "save" && output >= 0) {
            Block* b = mainFile(stackGet(th, 0));
            std::ofstream file(arg, std::ios::binary);
            if (b) file.write(binaryBytes(b), (std::streamsize)binaryLength(b));
            std::fprintf(out, "%lld\n", b && file ? (long long)binaryLength(b) : -1LL);
        } else if (cmd == "peak" && f && model) {
            std::fprintf(out, "%.1f\n", peakMemory(th, m, *f));
        } else {
            status = 2;
            break;
        }
        std::fflush(out);
    }
    dvexelRelease(g);
    memoryDelete(mem);
    filesystemDelete(paths);
    termDelete(term);
    return status;
}
