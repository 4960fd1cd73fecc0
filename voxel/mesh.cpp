#include "mesh.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "stdlib_core.h"

namespace {

constexpr int64_t FACE_GROWTH = 0x100000;
constexpr int GC_STEPS_PER_LEAF = 100;

const int32_t VX[3] = {1, 0, 0};
const int32_t VY[3] = {0, 1, 0};
const int32_t VZ[3] = {0, 0, 1};

struct Direction {
    int d;
    const int32_t* u;
    const int32_t* v;
};

// Indexed by direction: -X, -Y, -Z, +X, +Y, +Z.
const Direction DIRECTIONS[6] = {
    {0, VY, VZ}, {1, VZ, VX}, {2, VX, VY}, {3, VZ, VY}, {4, VX, VZ}, {5, VY, VX},
};

// Direction of the face on the negative (0) or positive (1) side of an axis.
inline int directionOf(int axis, int positive) { return axis + 3 * positive; }

bool bufferAppend(GridContext* g, FaceBuffer* f, const float* vertex) {
    if (f->capacity < f->used + 6) {
        int64_t c = f->capacity + FACE_GROWTH;
        if (c < f->used + 6) c = f->used + 6 + FACE_GROWTH;
        float* d = static_cast<float*>(std::realloc(f->data, (size_t)c * sizeof(float)));
        if (!d) {
            g->failed = 1;
            return false;
        }
        f->data = d;
        f->capacity = c;
    }
    std::memcpy(f->data + f->used, vertex, 6 * sizeof(float));
    f->used += 6;
    return true;
}

// Emits a face of leaf colour `mat` with origin p and extents e.
void gridSide(GridContext* g, const int64_t* p, const int64_t* e, const Direction& dir, Value mat) {
    int64_t a[3], b[3], c[3];
    for (int i = 0; i < 3; i++) {
        a[i] = p[i] + e[i] * dir.u[i];
        b[i] = p[i] + e[i] * dir.v[i];
        c[i] = a[i] + b[i] - p[i];
    }
    const int32_t* box = g->box;
    int buffer = dir.d;
    bool inside = true;
    for (int i = 0; i < 3; i++)
        if (!(box[2 * i] <= p[i] && c[i] <= box[2 * i + 1])) inside = false;
    if (inside) {
        int upper = -1, lower = -1;
        for (int i = 0; i < 3 && upper < 0; i++)
            if (p[i] == box[2 * i + 1] && c[i] == box[2 * i + 1]) upper = i;
        if (upper < 0)
            for (int i = 0; i < 3 && lower < 0; i++)
                if (p[i] == box[2 * i] && c[i] == box[2 * i]) lower = i;
        if ((upper >= 0 && dir.d < 3) || (upper < 0 && lower >= 0 && dir.d >= 3)) buffer += 6;
    } else {
        buffer += 6;
    }
    float r = 1.0f, gr = 1.0f, bl = 1.0f;
    if (mat != NIL) {
        uint32_t colour = (uint32_t)valueToInt(mat);
        r = (float)((colour >> 16) & 255) / 255.0f;
        gr = (float)((colour >> 8) & 255) / 255.0f;
        bl = (float)(colour & 255) / 255.0f;
    }
    const int64_t* corners[6] = {p, a, c, p, c, b};
    FaceBuffer* f = &g->buffers[buffer];
    for (const int64_t* q : corners) {
        float vertex[6];
        // The origin's float plus the float of the offset, as the exporters expect.
        for (int i = 0; i < 3; i++) vertex[i] = (float)p[i] + (float)(q[i] - p[i]);
        vertex[3] = r;
        vertex[4] = gr;
        vertex[5] = bl;
        if (!bufferAppend(g, f, vertex)) return;
    }
    g->emitted = 1;
}

// Splits a rectangle (lo to hi, flat on the face's axis) at the cut box's
// planes so that every piece lies wholly inside or outside the box.
void gridCut(GridContext* g, const int64_t* lo, const int64_t* hi, const Direction& dir, Value mat) {
    for (int i = 0; i < 6; i++) {
        int axis = i / 2;
        int64_t plane = g->box[i];
        if (lo[axis] < plane && plane < hi[axis]) {
            int64_t mid[3] = {hi[0], hi[1], hi[2]};
            mid[axis] = plane;
            gridCut(g, lo, mid, dir, mat);
            int64_t rest[3] = {lo[0], lo[1], lo[2]};
            rest[axis] = plane;
            gridCut(g, rest, hi, dir, mat);
            return;
        }
    }
    int64_t e[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    gridSide(g, lo, e, dir, mat);
}

// The square of leaf surface with origin q and edge s on the given side of
// `axis`, facing neighbour m.
void faceWalk(GridContext* g, const int64_t* q, int64_t s, int axis, int positive, Block* m, Value mat) {
    if (g->failed) return;
    const Direction& dir = DIRECTIONS[directionOf(axis, positive)];
    Block* sons = m ? gridSons(m) : nullptr;
    if (m && sons && s <= 1) m = nullptr;   // an internal node of edge 1 counts as absent
    if (!m) {
        int64_t hi[3] = {q[0] + s, q[1] + s, q[2] + s};
        hi[axis] = q[axis];
        gridCut(g, q, hi, dir, mat);
        return;
    }
    int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
    if (sons) {
        int64_t h = s >> 1;
        int across = positive ? 0 : 1;
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 2; i++) {
                int bits[3];
                bits[axis] = across;
                bits[u] = i;
                bits[v] = j;
                int64_t r[3] = {q[0], q[1], q[2]};
                r[u] += i * h;
                r[v] += j * h;
                faceWalk(g, r, h, axis, positive, gridChild(sons, 4 * bits[0] + 2 * bits[1] + bits[2]), mat);
            }
        return;
    }
    // Between two solids: shown only on a plane of the cut box, clipped to it.
    if (q[axis] != g->box[2 * axis] && q[axis] != g->box[2 * axis + 1]) return;
    int64_t lo[3] = {q[0], q[1], q[2]}, e[3] = {0, 0, 0};
    for (int k : {u, v}) {
        int64_t a = q[k] > g->box[2 * k] ? q[k] : g->box[2 * k];
        int64_t b = q[k] + s < g->box[2 * k + 1] ? q[k] + s : g->box[2 * k + 1];
        if (b - a <= 0) return;
        lo[k] = a;
        e[k] = b - a;
    }
    gridSide(g, lo, e, dir, mat);
}

// The faces that close each part where the cut box slices through a leaf.
void gridClip(GridContext* g, const int64_t* p, int64_t s, Value mat) {
    int64_t f[3], gg[3];
    for (int i = 0; i < 3; i++) {
        f[i] = p[i] > g->box[2 * i] ? p[i] : g->box[2 * i];
        gg[i] = p[i] + s < g->box[2 * i + 1] ? p[i] + s : g->box[2 * i + 1];
        if (f[i] >= gg[i]) return;
    }
    int64_t e[3] = {gg[0] - f[0], gg[1] - f[1], gg[2] - f[2]};
    for (int i = 0; i < 3; i++) {
        const Direction& neg = DIRECTIONS[directionOf(i, 0)];
        const Direction& pos = DIRECTIONS[directionOf(i, 1)];
        if (f[i] != p[i]) {
            gridSide(g, f, e, pos, mat);
            gridSide(g, f, e, neg, mat);
        }
        if (gg[i] != p[i] + s) {
            int64_t o[3] = {f[0], f[1], f[2]};
            o[i] = gg[i];
            gridSide(g, o, e, neg, mat);
            gridSide(g, o, e, pos, mat);
        }
    }
}

// A leaf's cache is a table of twelve entries.
inline Block* leafCache(Block* node) {
    Block* t = valueTable(gridGet(node, GRID_TABS));
    return t && tableSize(t) == FACE_BUFFERS ? t : nullptr;
}

// Count walk (copy = false) and copy walk (copy = true) of a clean subtree.
void tabWalk(GridContext* g, Block* n, int64_t s, bool copy) {
    if (!n || s <= 0) return;
    Block* sons = gridSons(n);
    if (sons) {
        if (s <= 1) return;
        if (gridGet(n, GRID_TABS) == NIL) memorySet(g->thread->memory, n, GRID_TABS, valueFromBlock(g->clean));
        for (int k = 0; k < 8; k++) tabWalk(g, gridChild(sons, k), s >> 1, copy);
        return;
    }
    Block* cache = leafCache(n);
    if (!cache) return;
    for (int i = 0; i < FACE_BUFFERS; i++) {
        Block* f = valueBinary(blockSlots(cache)[i]);
        if (!f) continue;
        int64_t count = binaryLength(f) / 4;
        if (copy) {
            int64_t at = g->starts[i] + g->totals[i];
            if (at + count > g->outputCount) continue;   // cannot happen: both walks see one tree
            std::memcpy(g->output + at, binaryBytes(f), (size_t)count * sizeof(float));
        }
        g->totals[i] += count;
    }
}

// Neighbours in the order -X, +X, -Y, +Y, -Z, +Z.
void gridBuild(GridContext* g, Block* n, const int64_t* p, int64_t s, Block* const* nb) {
    if (!n || s <= 0 || g->failed) return;
    Thread* th = g->thread;
    Memory* m = th->memory;
    if (gridGet(n, GRID_TABS) != NIL) {
        tabWalk(g, n, s, false);
        return;
    }
    Block* sons = gridSons(n);
    if (sons) {
        if (s <= 1) return;
        int64_t h = s >> 1;
        for (int k = 0; k < 8; k++) {
            Block* child = gridChild(sons, k);
            if (!child) continue;
            int bits[3] = {k >> 2 & 1, k >> 1 & 1, k & 1};
            Block* cn[6];
            int64_t o[3];
            for (int a = 0; a < 3; a++) {
                int b = bits[a], flip = k ^ (4 >> a);
                o[a] = p[a] + h * b;
                Block* sibling = gridChild(sons, flip);
                Block* outer = nb[2 * a + b];   // -side neighbour when b is 0, +side when 1
                if (outer) {
                    Block* os = gridSons(outer);
                    if (os) outer = gridChild(os, flip);
                }
                cn[2 * a + (1 - b)] = sibling;
                cn[2 * a + b] = outer;
            }
            gridBuild(g, child, o, h, cn);
            if (g->failed) return;
        }
        memorySet(m, n, GRID_TABS, valueFromBlock(g->clean));
        return;
    }
    for (FaceBuffer& f : g->buffers) f.used = 0;
    g->emitted = 0;
    Value mat = gridGet(n, GRID_MAT);
    for (int side = 0; side < 6; side++) {
        int axis = side / 2, positive = side & 1;
        int64_t q[3] = {p[0], p[1], p[2]};
        if (positive) q[axis] += s;
        faceWalk(g, q, s, axis, positive, nb[side], mat);
    }
    gridClip(g, p, s, mat);
    if (g->failed) return;
    if (!g->emitted) {
        memorySet(m, n, GRID_TABS, valueFromBlock(g->clean));
        return;
    }
    int base = th->top;
    Block* t = _pushTable(th, FACE_BUFFERS);
    if (!t) {
        g->failed = 1;
        return;
    }
    for (int i = 0; i < FACE_BUFFERS; i++) {
        FaceBuffer& f = g->buffers[i];
        if (!f.used) continue;
        Block* b = _pushBinary(th, f.used * 4);
        if (!b) {
            g->failed = 1;
            stackDrop(th, th->top - base);
            return;
        }
        std::memcpy(binaryBytes(b), f.data, (size_t)f.used * sizeof(float));
        memorySet(m, t, i, stackPull(th));
    }
    for (int i = 0; i < FACE_BUFFERS; i++) g->totals[i] += g->buffers[i].used;
    for (int i = 0; i < GC_STEPS_PER_LEAF; i++) memoryGC(m, 1);
    memorySet(m, n, GRID_TABS, stackPull(th));
}

bool contextReady(GridContext* g, Thread* th) {
    if (g->clean) return true;
    for (FaceBuffer& f : g->buffers) {
        if (f.data) continue;
        f.data = static_cast<float*>(std::malloc(FACE_GROWTH * sizeof(float)));
        f.used = 0;
        f.capacity = f.data ? FACE_GROWTH : 0;
    }
    Block* marker = _pushTable(th, 0);
    if (!marker) return false;
    if (memoryAddroot(th->memory, marker)) {
        stackDrop(th, 1);
        return false;
    }
    stackDrop(th, 1);
    g->clean = marker;
    return true;
}

}  // namespace

int dvexelMeshBuild(Thread* th, void* user) {
    GridContext* g = static_cast<GridContext*>(user);
    int base = th->top;
    auto fail = [&] {
        stackDrop(th, th->top - base);
        return stackResult(th, 4, NIL);
    };
    Block* root = gridNode(stackGet(th, 3));
    Value sizeValue = stackGet(th, 2);
    Block* box = valueTable(stackGet(th, 1));
    if (!root || !box || tableSize(box) < 6 || sizeValue == NIL || valueToInt(sizeValue) < 1)
        return stackResult(th, 4, NIL);
    if (!contextReady(g, th)) return stackResult(th, 4, NIL);
    int64_t size = valueToInt(sizeValue);
    for (int i = 0; i < 6; i++) g->box[i] = valueToInt(blockSlots(box)[i]);
    g->thread = th;
    g->failed = 0;
    for (int64_t& t : g->totals) t = 0;
    int64_t origin[3] = {0, 0, 0};
    Block* none[6] = {};
    gridBuild(g, root, origin, size, none);
    if (g->failed) return stackResult(th, 4, NIL);
    int64_t total = 0;
    for (int i = 0; i < FACE_BUFFERS; i++) {
        g->starts[i] = total;
        total += g->totals[i];
    }
    g->total = total;
    Block* out = valueBinary(stackGet(th, 0));
    int64_t capacity = out ? binaryLength(out) / 4 : 0;
    if (!out || !(total < capacity && capacity <= 2 * total + 16)) {
        int64_t n = total * 5 / 4 + 16;
        if (n > BINARY_MAX_LENGTH / 4) return stackResult(th, 4, NIL);
        std::printf("alloc MeshData %dMo\n", (int)(n >> 18));
        std::fflush(stdout);
        out = _pushBinary(th, n * 4);
        if (!out) return stackResult(th, 4, NIL);
        std::memset(binaryBytes(out), 0, (size_t)n * 4);
        stackSet(th, 1, stackGet(th, 0));   // the new array takes previous's slot
        stackDrop(th, 1);
        capacity = n;
    }
    g->output = reinterpret_cast<float*>(binaryBytes(out));
    g->outputCount = capacity;
    for (int64_t& t : g->totals) t = 0;
    tabWalk(g, root, size, true);
    Block* counts = _pushTable(th, FACE_BUFFERS);   // ... out counts
    if (!counts) return fail();
    for (int i = 0; i < FACE_BUFFERS; i++) blockSlots(counts)[i] = valueFromInt((int32_t)g->totals[i]);
    Block* pair = _pushTable(th, 2);   // ... out counts pair
    if (!pair) return fail();
    memorySet(th->memory, pair, 0, stackGet(th, 2));
    memorySet(th->memory, pair, 1, stackGet(th, 1));
    return stackResultTop(th, 5);
}
