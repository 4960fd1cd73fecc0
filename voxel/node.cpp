/*
 * Builds and walks octree Grids held in the interpreter's memory, and converts a separately
 * allocated VoxelNode tree. buildGeometry stores each leaf's origin, edge, a zero tag and a list
 * of face neighbours; the mark walk floods along those lists, so geometry must be built before
 * marking. The manifold walk collects small boxes where solid cells meet only along an edge or at
 * a vertex. The resampler produces a new Grid by sampling a source through a matrix. The VoxelNode
 * code fills enclosed empty space, converts the tree to a Grid, and saves or loads its shape one
 * byte per node, level by level.
 */
#include "node.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "export.h"
#include "stdlib_core.h"

namespace {

// Number of single collector steps run after each leaf's adjacency is built and after each
// neighbour the mark walk queues, so collection keeps going during long walks.
constexpr int GC_STEPS_PER_ADJACENCY = 10;

void gcSteps(Memory* m, int n) {
    for (int i = 0; i < n; i++) memoryGC(m, 1);
}

// A node of edge s as the walks see it: edge 0, or an internal node of
// edge 1, counts as absent, so no walk goes below 31 levels.
inline Block* present(Block* n, int64_t s) {
    if (!n || s <= 0) return nullptr;
    if (s <= 1 && gridSons(n)) return nullptr;
    return n;
}

// Child k takes bit 4 for x, bit 2 for y and bit 1 for z; for example k = 5 (binary 101) gives
// origin (o0 + h, o1, o2 + h).
inline void childOrigin(const int64_t* o, int64_t h, int k, int64_t* c) {
    c[0] = o[0] + h * (k >> 2 & 1);
    c[1] = o[1] + h * (k >> 1 & 1);
    c[2] = o[2] + h * (k & 1);
}

// Quarter order of the face walk: the children across a face, by side
// (-X, +X, -Y, +Y, -Z, +Z).
const int QUARTERS[6][4] = {{4, 6, 5, 7}, {0, 2, 1, 3}, {2, 6, 3, 7}, {0, 4, 1, 5}, {1, 5, 3, 7}, {0, 4, 2, 6}};

// Prepends a neighbour to the leaf's list; false when out of memory.
bool addNext(Thread* th, Block* leaf, Block* other) {
    // The new cell is [other, old list], and it stays on the stack until it is linked into the
    // leaf, so the collector can reach it during the memorySet calls.
    Block* cell = _pushTable(th, 2);
    if (!cell) return false;
    memorySet(th->memory, cell, 0, valueFromBlock(other));
    memorySet(th->memory, cell, 1, gridGet(leaf, GRID_NEXT));
    memorySet(th->memory, leaf, GRID_NEXT, valueFromBlock(cell));
    stackDrop(th, 1);
    return true;
}

// Lists the present leaves of neighbour m that touch the leaf's face on this side. A neighbour
// leaf is added as it is; a split neighbour is entered only through the four children on the
// shared face, halving the edge each level.
bool geomSide(Thread* th, Block* leaf, Block* m, int64_t s, int side) {
    m = present(m, s);
    if (!m) return true;
    Block* sons = gridSons(m);
    if (!sons) return addNext(th, leaf, m);
    for (int k : QUARTERS[side])
        if (!geomSide(th, leaf, gridChild(sons, k), s >> 1, side)) return false;
    return true;
}

const int GEOMETRY_ORDER[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// nb holds, for each side 2 * axis + (0 for minus, 1 for plus), the neighbour cell of the same
// edge, or a coarser leaf, or null for outside. Leaves get their origin, edge, a zero tag and
// their neighbour list; internal nodes pass derived neighbours down to each child.
bool buildGeometry(Thread* th, Block* n, const int64_t* p, int64_t s, Block* const* nb) {
    n = present(n, s);
    if (!n) return true;
    Memory* m = th->memory;
    Block* sons = gridSons(n);
    if (!sons) {
        for (int a = 0; a < 3; a++) memorySet(m, n, GRID_X + a, valueFromInt((int32_t)p[a]));
        memorySet(m, n, GRID_W, valueFromInt((int32_t)s));
        memorySet(m, n, GRID_NEXT, NIL);
        memorySet(m, n, GRID_TAG, valueFromInt(0));
        for (int side = 0; side < 6; side++)
            if (!geomSide(th, n, nb[side], s, side)) return false;
        gcSteps(m, GC_STEPS_PER_ADJACENCY);
        return true;
    }
    int64_t h = s >> 1;
    for (int k : GEOMETRY_ORDER) {
        Block* child = gridChild(sons, k);
        if (!child) continue;
        Block* cn[6];
        int64_t o[3];
        for (int a = 0; a < 3; a++) {
            // Along axis a, b tells whether the child lies on the plus side, and flip is the
            // sibling mirrored across the parent's middle plane. For example, k = 4 on x gives b =
            // 1 and flip = 0: the -X neighbour is sibling 0, and the +X neighbour is child 0 of
            // the parent's +X neighbour, or that neighbour itself when it is a leaf.
            int b = k >> (2 - a) & 1, flip = k ^ (4 >> a);
            o[a] = p[a] + h * b;
            Block* outer = present(nb[2 * a + b], s);
            if (outer) {
                Block* os = gridSons(outer);
                if (os) outer = gridChild(os, flip);
            }
            cn[2 * a + (1 - b)] = gridChild(sons, flip);
            cn[2 * a + b] = outer;
        }
        if (!buildGeometry(th, child, o, h, cn)) return false;
    }
    return true;
}

// An integer field of a leaf, or false when it holds something else.
inline bool intField(Block* n, int field, int64_t* out) {
    Value v = gridGet(n, field);
    if (v & 1) return false;
    *out = valueToInt(v);
    return true;
}

// A leaf passes when it does not already carry the tag, matches the start colour if filtering, and
// holds integer geometry from buildGeometry. box is x0 x1 y0 y1 z0 z1. In inside mode the leaf
// must overlap the half-open box; for example, box {0,4,0,4,0,4} rejects a leaf at x = 4 of edge
// 2. In outside mode the leaf must not lie wholly inside the box, yet must still overlap the world
// [0, size).
bool markPasses(Block* leaf, Value tag, bool filter, Value colour, const int64_t* box, bool outside, int64_t size) {
    if (gridGet(leaf, GRID_TAG) == tag) return false;
    if (filter && gridGet(leaf, GRID_MAT) != colour) return false;
    int64_t o[3], w;
    for (int a = 0; a < 3; a++)
        if (!intField(leaf, GRID_X + a, &o[a])) return false;
    if (!intField(leaf, GRID_W, &w)) return false;
    if (!outside) {
        for (int a = 0; a < 3; a++)
            if (!(o[a] < box[2 * a + 1] && o[a] + w > box[2 * a])) return false;
        return true;
    }
    bool inside = true;
    for (int a = 0; a < 3; a++)
        if (!(box[2 * a] <= o[a] && o[a] + w <= box[2 * a + 1])) inside = false;
    if (inside) return false;
    for (int a = 0; a < 3; a++)
        if (!(o[a] < size && o[a] + w > 0)) return false;
    return true;
}

// The manifold check's block: eight cells of edge l around the vertex O + l.
struct ManifoldWalk {
    Thread* th;
    // Collects the boxes; failed is sticky, and once it is set every later addBox does nothing.
    ListBuilder list;
    bool failed;
};

// Pushes a six-integer table and appends it with _listAppend; a missing table or a nonzero append
// result sets failed.
void addBox(ManifoldWalk* w, int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f) {
    if (w->failed) return;
    Thread* th = w->th;
    Block* t = _pushTable(th, 6);
    if (!t) {
        w->failed = true;
        return;
    }
    int64_t v[6] = {a, b, c, d, e, f};
    for (int i = 0; i < 6; i++) blockSlots(t)[i] = valueFromInt((int32_t)v[i]);
    if (_listAppend(th, &w->list)) w->failed = true;
}

const int SUB_BLOCKS[8][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 1, 1}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};

// cells are the eight cells of edge l in the block of origin o, indexed by the same x/y/z bits as
// children, around the vertex o + l. When none of them is split, the vertex is tested directly.
// Otherwise the block is cut into eight half-size blocks and each is tested in turn.
void manifold(ManifoldWalk* w, Block* const* cells, const int64_t* o, int64_t l) {
    if (w->failed) return;
    bool split = false;
    Block* c[8];
    for (int k = 0; k < 8; k++) {
        c[k] = present(cells[k], l);
        if (c[k] && gridSons(c[k])) split = true;
    }
    if (!split) {
        int s[8];
        for (int k = 0; k < 8; k++) s[k] = c[k] ? 1 : 0;
        // Half thickness of the reported boxes: 1 below edge 16, else l / 16; for example, l = 64
        // gives 4.
        int64_t h = l < 16 ? 1 : l >> 4;
        int64_t vx = o[0] + l, vy = o[1] + l, vz = o[2] + l;
        int n = 0;
        for (int k = 0; k < 8; k++) n += s[k];
        // Exactly two solid cells that are opposite through the vertex (0 and 7, 2 and 5, 3 and 4,
        // or 1 and 6) meet only at that point.
        if (n == 2 && ((s[0] && s[7]) || (s[2] && s[5]) || (s[3] && s[4]) || (s[1] && s[6])))
            addBox(w, vx - h, vy - h, vz - h, vx + h, vy + h, vz + h);
        // Among the x-low cells 0 to 3, a difference of plus or minus 2 means one diagonal pair is
        // solid and the other is empty. The solid cells then meet along the x edge, and the box
        // runs from o.x to the vertex. The two tests below do the same on y with cells 0, 1, 4, 5
        // and on z with cells 0, 2, 4, 6.
        if (((s[0] + s[3]) - (s[1] + s[2])) * ((s[0] + s[3]) - (s[1] + s[2])) == 4)
            addBox(w, o[0], vy - h, vz - h, vx, vy + h, vz + h);
        if (((s[0] + s[5]) - (s[1] + s[4])) * ((s[0] + s[5]) - (s[1] + s[4])) == 4)
            addBox(w, vx - h, o[1], vz - h, vx + h, vy, vz + h);
        if (((s[0] + s[6]) - (s[2] + s[4])) * ((s[0] + s[6]) - (s[2] + s[4])) == 4)
            addBox(w, vx - h, vy - h, o[2], vx + h, vy + h, vz);
        return;
    }
    // A half-size block at offset d takes positions p = d + bits, each from 0 to 2 in units of h.
    // Position 2 lies in the second cell along that axis (K), and p % 2 picks the child inside it
    // (j). For example, d = (1,0,0) with k = 4 gives p = (2,0,0), which is child 0 of cell 4. An
    // unsplit cell stands in for all of its children.
    int64_t h = l >> 1;
    for (const int* d : SUB_BLOCKS) {
        Block* sub[8];
        for (int k = 0; k < 8; k++) {
            int p[3] = {d[0] + (k >> 2 & 1), d[1] + (k >> 1 & 1), d[2] + (k & 1)};
            int K = 4 * (p[0] == 2) + 2 * (p[1] == 2) + (p[2] == 2);
            int j = 4 * (p[0] % 2) + 2 * (p[1] % 2) + (p[2] % 2);
            Block* cell = c[K];
            Block* sons = cell ? gridSons(cell) : nullptr;
            sub[k] = sons ? gridChild(sons, j) : cell;
        }
        int64_t so[3] = {o[0] + h * d[0], o[1] + h * d[1], o[2] + h * d[2]};
        manifold(w, sub, so, h);
    }
}

}  // namespace

// gridBuildGeometryNative(grid, size) -> 0
int dvexelGridBuildGeometryNative(Thread* th, void*) {
    // Stack index 1 is the grid and index 0 is its size. The root gets no neighbours, so the walk
    // treats the space outside the world as empty.
    Block* root = gridNode(stackGet(th, 1));
    Value size = stackGet(th, 0);
    if (root && size != NIL && valueToInt(size) >= 1) {
        int64_t origin[3] = {0, 0, 0};
        Block* none[6] = {};
        buildGeometry(th, root, origin, valueToInt(size), none);
    }
    return stackResult(th, 2, valueFromInt(0));
}

// gridMarkNative(start, tag, same colour, box, outside, size) -> count or nil
int dvexelGridMarkNative(Thread* th, void*) {
    // Arguments from stack index 5 down to 0 are start, tag, same colour, box, outside and size.
    // The result is the number of leaves newly tagged, or nil on bad input or when memory runs
    // out.
    Block* start = gridNode(stackGet(th, 5));
    Block* box = valueTable(stackGet(th, 2));
    if (!start || !box || tableSize(box) < 6) return stackResult(th, 6, NIL);
    Value tag = stackGet(th, 4);
    // Filtering applies only when the start leaf has a MAT value, and it compares every leaf with
    // that value.
    bool filter = !valueIsFalse(stackGet(th, 3)) && gridGet(start, GRID_MAT) != NIL;
    Value colour = gridGet(start, GRID_MAT);
    int64_t b[6];
    for (int i = 0; i < 6; i++) b[i] = valueToInt(blockSlots(box)[i]);
    bool outside = !valueIsFalse(stackGet(th, 1));
    int64_t size = valueToInt(stackGet(th, 0));
    Memory* m = th->memory;
    int base = th->top;
    // The worklist (slot base + 1) and the leaf being expanded (base + 2).
    Block* first = _pushTable(th, 2);
    if (!first || !_push(th, NIL)) {
        stackDrop(th, th->top - base);
        return stackResult(th, 6, NIL);
    }
    memorySet(m, first, 0, valueFromBlock(start));
    int64_t count = 0;
    bool failed = false;
    while (!failed) {
        // Pops the head of the worklist. Entries are checked only when popped, so a leaf queued
        // twice is skipped by its tag the second time.
        Block* cell = _listCell(stackGet(th, 1));
        if (!cell) break;
        stackSet(th, 1, _listNext(cell));
        Block* leaf = gridNode(blockSlots(cell)[0]);
        if (!leaf || !markPasses(leaf, tag, filter, colour, b, outside, size)) continue;
        memorySet(m, leaf, GRID_TAG, tag);
        count++;
        stackSet(th, 0, valueFromBlock(leaf));
        // A program-made list may loop: a second pointer at half the pace
        // meets the first inside any loop, and the walk stops there.
        Block* slow = _listCell(gridGet(leaf, GRID_NEXT));
        int64_t step = 0;
        for (Block* c = slow; c;) {
            // Each neighbour is prepended as a new worklist cell [neighbour, old head]. The cell
            // is rooted on the stack until the head slot points to it, so the flood runs last-in
            // first-out.
            Block* w = _pushTable(th, 2);
            if (!w) {
                failed = true;
                break;
            }
            memorySet(m, w, 0, blockSlots(c)[0]);
            memorySet(m, w, 1, stackGet(th, 2));
            stackSet(th, 2, stackGet(th, 0));
            stackDrop(th, 1);
            gcSteps(m, GC_STEPS_PER_ADJACENCY);
            c = _listCell(_listNext(c));
            if (++step % 2 == 0) slow = _listCell(_listNext(slow));
            if (c && c == slow) break;
        }
    }
    stackDrop(th, th->top - base);
    return stackResult(th, 6, failed ? NIL : valueFromInt((int32_t)count));
}

// gridManifoldNative(grid, size) -> list of boxes [x0 y0 z0 x1 y1 z1]
int dvexelGridManifoldNative(Thread* th, void*) {
    Block* root = gridNode(stackGet(th, 1));
    Value size = stackGet(th, 0);
    if (!root || size == NIL || valueToInt(size) < 1) return stackResult(th, 2, NIL);
    ManifoldWalk w{th, {}, false};
    if (_listBegin(th, &w.list)) return stackResult(th, 2, NIL);
    // The root is cell 0 of a block at origin 0 with edge size, so the first vertex tested is
    // (size, size, size).
    Block* cells[8] = {root};
    int64_t origin[3] = {0, 0, 0};
    manifold(&w, cells, origin, valueToInt(size));
    return _listResult(th, &w.list, 2, w.failed);
}


// ---------------------------------------------------------------- the resampler

namespace {

// m keeps the first twelve matrix entries, and the three axis vectors are m[0..2], m[4..6] and
// m[8..10]. e[a] is how far a cube of half-size 1 reaches along world axis a after the matrix.
// Splitting stops at minHalf.
struct Sampler {
    Thread* th;
    GridContext* g;
    double m[12];
    double e[3];
    double minHalf;
    int64_t n;
    int sourceSlot;   // stack index of the source grid
    bool failed;
};

// Floor of a finite double, clamped far outside any source.
inline int64_t floorClamped(double v) {
    double f = std::floor(v);
    if (f < -0x1p40) return -((int64_t)1 << 40);
    if (f > 0x1p40) return (int64_t)1 << 40;
    return (int64_t)f;
}

// The source cell holding the integer point p: the leaf (or NULL when absent),
// with its origin and edge.
Block* echant(Block* root, int64_t n, const int64_t* p, int64_t* o, int64_t* e) {
    bool inside[3];
    for (int a = 0; a < 3; a++) inside[a] = p[a] >= 0 && p[a] < n;
    // For example, with n = 8 the point (-3, 2, 9) lies in the empty cube of origin (-8, 0, 8) and
    // edge 8.
    if (!inside[0] || !inside[1] || !inside[2]) {
        // The outside cube of edge n beside the source.
        for (int a = 0; a < 3; a++) o[a] = p[a] < 0 ? -n : p[a] >= n ? n : 0;
        *e = n;
        return nullptr;
    }
    o[0] = o[1] = o[2] = 0;
    int64_t s = n;
    Block* node = present(root, s);
    // Descends toward p by comparing each coordinate with the child midpoint, and stops at a leaf
    // or at an absent child. o and e then describe the cell reached.
    while (node && gridSons(node)) {
        int64_t h = s >> 1;
        int k = 0;
        for (int a = 0; a < 3; a++)
            if (p[a] >= o[a] + h) {
                k |= 4 >> a;
                o[a] += h;
            }
        node = present(gridChild(gridSons(node), k), h);
        s = h;
    }
    *e = s;
    return node;
}

// Whether some solid leaf of the source meets the half-open box [lo, hi).
bool anySolid(Block* node, const int64_t* o, int64_t s, const int64_t* lo, const int64_t* hi) {
    node = present(node, s);
    if (!node) return false;
    for (int a = 0; a < 3; a++)
        if (hi[a] <= o[a] || o[a] + s <= lo[a]) return false;
    Block* sons = gridSons(node);
    if (!sons) return true;
    int64_t h = s >> 1, c[3];
    for (int k = 0; k < 8; k++) {
        childOrigin(o, h, k, c);
        if (anySolid(gridChild(sons, k), c, h, lo, hi)) return true;
    }
    return false;
}

// Pushes the sampled cell (a Grid or nil).
void sample(Sampler* sp, const double* c, double s) {
    Thread* th = sp->th;
    if (sp->failed) {
        _push(th, NIL);
        return;
    }
    // sourceSlot is an absolute stack position, so the source is found however many samples the
    // recursion has pushed above it. Every call pushes exactly one value.
    Block* source = gridNode(stackGet(th, th->top - sp->sourceSlot));
    int64_t p[3], o[3], e;
    for (int a = 0; a < 3; a++) p[a] = floorClamped(c[a]);
    Block* cell = echant(source, sp->n, p, o, &e);
    // The target cube fits when its axis-aligned bounds lie inside the source cell at its centre.
    // For example, with the identity matrix e = (1,1,1), c = (3.5,3.5,3.5) and s = 0.5 give bounds
    // [3,4]; a source cell at origin (2,2,2) of edge 2 contains them.
    bool fits = true;
    for (int a = 0; a < 3; a++)
        if (!(o[a] <= c[a] - sp->e[a] * s && c[a] + sp->e[a] * s <= o[a] + e)) fits = false;
    if (s > sp->minHalf && !fits) {
        // Every sample point below lies in this box: no solid there, nothing to split.
        int64_t lo[3], hi[3], zero[3] = {0, 0, 0};
        for (int a = 0; a < 3; a++) {
            lo[a] = floorClamped(c[a] - sp->e[a] * s);
            hi[a] = floorClamped(c[a] + sp->e[a] * s) + 1;
        }
        if (!anySolid(source, zero, sp->n, lo, hi)) {
            _push(th, NIL);
            return;
        }
        double h = s / 2;
        int base = th->top;
        // Children are pushed in order k = 0 to 7, so child k then sits at stack index 7 - k. Each
        // child centre moves by h along the matrix axes.
        for (int k = 0; k < 8; k++) {
            double d[3] = {(k >> 2 & 1) * 2.0 - 1, (k >> 1 & 1) * 2.0 - 1, (k & 1) * 2.0 - 1};
            double cc[3];
            for (int a = 0; a < 3; a++) cc[a] = c[a] + h * (d[0] * sp->m[a] + d[1] * sp->m[4 + a] + d[2] * sp->m[8 + a]);
            sample(sp, cc, h);
        }
        // failed is sticky: once it is set, every later call pushes nil, which keeps the
        // one-value-per-call count true.
        if (sp->failed || th->top != base + 8) {
            sp->failed = true;
            stackDrop(th, th->top - base);
            _push(th, NIL);
            return;
        }
        // Merge: all nil, all leaves of one colour, or an internal node.
        bool allNil = true, oneLeaf = true;
        Value colour = NIL;
        for (int k = 0; k < 8; k++) {
            Value v = stackGet(th, 7 - k);
            Block* b = gridNode(v);
            if (v != NIL) allNil = false;
            if (!b || gridSons(b)) {
                oneLeaf = false;
            } else if (k == 0) {
                colour = gridGet(b, GRID_MAT);
            } else if (gridGet(b, GRID_MAT) != colour) {
                oneLeaf = false;
            }
        }
        if (allNil) {
            stackDrop(th, 8);
            _push(th, NIL);
            return;
        }
        if (oneLeaf) {   // the first child, a leaf made here, stands for all eight
            stackDrop(th, 7);
            return;
        }
        // With sons and node pushed, child k is at index 9 - k. The node then overwrites child 0's
        // slot, and the drop leaves the node as this call's single value.
        Block* sons = _pushTable(th, 8);
        Block* node = sons ? _pushTable(th, GRID_FIELDS) : nullptr;
        if (!node) {
            sp->failed = true;
            stackDrop(th, th->top - base);
            _push(th, NIL);
            return;
        }
        for (int k = 0; k < 8; k++) memorySet(th->memory, sons, k, stackGet(th, 9 - k));
        memorySet(th->memory, node, GRID_SONS, valueFromBlock(sons));
        stackSet(th, 9, stackGet(th, 0));
        stackDrop(th, 9);
        return;
    }
    // The cell fits, or it is at the finest size: the new leaf copies only the MAT of the source
    // cell at the centre, and an absent cell gives nil.
    if (!cell) {
        _push(th, NIL);
        return;
    }
    Value mat = gridGet(cell, GRID_MAT);
    Block* leaf = _pushTable(th, GRID_FIELDS);
    if (!leaf) {
        sp->failed = true;
        _push(th, NIL);
        return;
    }
    memorySet(th->memory, leaf, GRID_MAT, mat);
}

}  // namespace

// gridSampler(x, y, z, half, minimum half, source, matrix, source size) -> Grid or nil
int dvexelGridSampler(Thread* th, void* user) {
    GridContext* g = static_cast<GridContext*>(user);
    Block* matrix = valueTable(stackGet(th, 1));
    // Arguments from stack index 7 down to 0 are x, y, z, half, minimum half, source, matrix and
    // size. Nil numbers read as 0, and any non-finite number gives nil.
    if (!matrix || tableSize(matrix) != 16) return stackResult(th, 8, NIL);
    double f[5];
    for (int i = 0; i < 5; i++) {
        Value v = stackGet(th, 7 - i);
        f[i] = v == NIL ? 0.0 : valueToFloat(v);
        if (!std::isfinite(f[i])) return stackResult(th, 8, NIL);
    }
    if (f[3] > 0x1p30) return stackResult(th, 8, NIL);
    Sampler sp{};
    sp.th = th;
    sp.g = g;
    for (int i = 0; i < 16; i++) {
        Value v = blockSlots(matrix)[i];
        double x = v == NIL ? 0.0 : valueToFloat(v);
        if (!std::isfinite(x)) return stackResult(th, 8, NIL);
        // Entries 12 to 14 are only checked for finiteness; entry 15 goes only to the context.
        if (i < 12) {
            sp.m[i] = x;
            if (g) g->matrix[i] = (float)x;
        } else if (i == 15 && g) {
            g->matrix15 = (float)x;
        }
    }
    for (int a = 0; a < 3; a++) {
        // The reach along axis a is the sum of the absolute components of the three axis vectors;
        // for example, a 45° turn about z gives about 1.414 on x and y, and 1 on z.
        sp.e[a] = std::fabs(sp.m[a]) + std::fabs(sp.m[4 + a]) + std::fabs(sp.m[8 + a]);
        if (g) g->half[a] = (float)sp.e[a];
    }
    Value size = stackGet(th, 0);
    sp.n = size == NIL ? 0 : valueToInt(size);
    if (g) {
        g->sourceSize = (int)sp.n;
        g->thread = th;
    }
    // One new voxel is the finest cell worth a split.
    sp.minHalf = f[4] < 0.5 ? 0.5 : f[4];
    // At entry the source is stack index 2, which becomes absolute position top - 2.
    sp.sourceSlot = th->top - 2;
    double c[3] = {f[0], f[1], f[2]};
    sample(&sp, c, f[3]);
    // Replaces the eight arguments with the single value that sample pushed.
    return stackResultTop(th, 8);
}

// ---------------------------------------------------------------- voxel octree nodes

VoxelNode* nodeCreate(int type) {
    // calloc leaves children and links null and the mark at 0, which nodeFillInside and the list
    // walks rely on.
    VoxelNode* n = static_cast<VoxelNode*>(std::calloc(1, sizeof(VoxelNode)));
    if (!n) return nullptr;
    n->type = type;
    n->colour = 0xFFFFFF;
    return n;
}

// Without recursion: a loaded shape stream can describe a chain as deep as
// the stream is long. The nodes being freed lend their link field to the stack.
void nodeRelease(VoxelNode* node) {
    if (!node) return;
    node->link = nullptr;
    // Children are pushed onto the pending list before their parent is freed, so no node is read
    // after its release.
    while (VoxelNode* n = node) {
        node = n->link;
        for (VoxelNode* c : n->children)
            if (c) {
                c->link = node;
                node = c;
            }
        std::free(n);
    }
}

namespace {

// A stack threaded through the nodes' link fields; markCell pushes a node only when its mark is
// first set, so each node is on it at most once.
struct FillStack {
    VoxelNode* top = nullptr;
};

// Stores the cell's origin and edge in the node, because the flood reads them back when it pops
// the node.
void markCell(FillStack* st, VoxelNode* n, const int64_t* o, int64_t s) {
    n->x = o[0];
    n->y = o[1];
    n->z = o[2];
    n->size = s;
    if (!n->mark) {
        n->mark = 1;
        n->link = st->top;
        st->top = n;
    }
}

// Marks every cell that is neither full nor split and touches the world boundary; it descends only
// into split nodes that touch it.
void markBorder(FillStack* st, VoxelNode* n, const int64_t* o, int64_t s, int64_t world) {
    bool touches = false;
    for (int a = 0; a < 3; a++)
        if (o[a] == 0 || o[a] + s == world) touches = true;
    if (!touches || n->type == VOXEL_FULL) return;
    if (n->type == VOXEL_SPLIT) {
        int64_t h = s >> 1, c[3];
        for (int k = 0; k < 8; k++) {
            childOrigin(o, h, k, c);
            markBorder(st, n->children[k], c, h, world);
        }
        return;
    }
    markCell(st, n, o, s);
}

// Whether cube (a, e) shares part of a face with cube (f, l).
bool checkadj(const int64_t* a, int64_t e, const int64_t* f, int64_t l) {
    // Touching on one axis while overlapping strictly on the other two. For example, (0,0,0) with
    // edge 2 and (2,1,0) with edge 1 touch on x and overlap on y and z, so the result is true;
    // contact only along an edge fails the strict overlap.
    for (int ax = 0; ax < 3; ax++) {
        if (a[ax] + e != f[ax] && a[ax] != f[ax] + l) continue;
        bool overlap = true;
        for (int b = 0; b < 3; b++)
            if (b != ax && !(a[b] < f[b] + l && f[b] < a[b] + e)) overlap = false;
        if (overlap) return true;
    }
    return false;
}

// From the root, the walk descends into nodes that contain the popped cell b or share a face with
// it, and marks every non-full, non-split leaf adjacent to b. b's own cell is reached again, but
// its mark stops a second push.
void markAdjacent(FillStack* st, VoxelNode* n, const int64_t* o, int64_t s, const int64_t* b, int64_t bs) {
    if (n->type == VOXEL_FULL) return;
    bool contains = true;
    for (int a = 0; a < 3; a++)
        if (!(o[a] <= b[a] && b[a] + bs <= o[a] + s)) contains = false;
    if (!contains && !checkadj(o, s, b, bs)) return;
    if (n->type == VOXEL_SPLIT) {
        int64_t h = s >> 1, c[3];
        for (int k = 0; k < 8; k++) {
            childOrigin(o, h, k, c);
            markAdjacent(st, n->children[k], c, h, b, bs);
        }
        return;
    }
    markCell(st, n, o, s);
}

// Returns -1 for an empty node. A split node takes the colour of its last child whose result is
// not negative, or keeps its own colour when there is none.
int prepareMat(VoxelNode* n) {
    if (n->type == VOXEL_EMPTY) return -1;
    if (n->type == VOXEL_FULL) return n->colour;
    for (VoxelNode* c : n->children) {
        int r = prepareMat(c);
        if (r >= 0) n->colour = r;
    }
    return n->colour;
}

// Unmarked empty leaves become full in the parent's colour. A split node whose eight children all
// end full in one colour becomes full itself; its children stay attached, and nodeRelease still
// frees them.
void fillNotTagged(VoxelNode* n, int colour) {
    if (n->type == VOXEL_EMPTY) {
        if (!n->mark) {
            n->type = VOXEL_FULL;
            n->colour = colour;
        }
        return;
    }
    if (n->type != VOXEL_SPLIT) return;
    for (VoxelNode* c : n->children) fillNotTagged(c, n->colour);
    for (VoxelNode* c : n->children)
        if (c->type != VOXEL_FULL || c->colour != n->children[0]->colour) return;
    n->type = VOXEL_FULL;
    n->colour = n->children[0]->colour;
}

}  // namespace

// Empty space reachable from the world boundary through shared faces gets marked, and every empty
// cell left unmarked is filled. Marks must be clear when this is called.
void nodeFillInside(VoxelNode* root, int64_t n) {
    if (!root) return;
    FillStack st;
    int64_t zero[3] = {0, 0, 0};
    if (root->type == VOXEL_EMPTY) {
        if (!root->mark) markCell(&st, root, zero, n);
    } else if (root->type == VOXEL_SPLIT) {
        int64_t h = n >> 1, c[3];
        for (int k = 0; k < 8; k++) {
            childOrigin(zero, h, k, c);
            markBorder(&st, root->children[k], c, h, n);
        }
    }
    // Flood: each popped cell marks its face neighbours, and newly marked ones are pushed in turn.
    while (VoxelNode* r = st.top) {
        st.top = r->link;
        r->link = nullptr;
        int64_t b[3] = {r->x, r->y, r->z};
        markAdjacent(&st, root, zero, n, b, r->size);
    }
    fillNotTagged(root, prepareMat(root));
}

// Pushes exactly one value: nil for a null or empty node, a Grid leaf holding the colour in MAT,
// or a Grid whose SONS table holds the converted children. When memory runs out, the pushed value
// is nil and the result is false.
bool nodeToZlk(Thread* th, VoxelNode* node) {
    if (!node || node->type == VOXEL_EMPTY) return _push(th, NIL);
    Memory* m = th->memory;
    if (node->type == VOXEL_SPLIT) {
        Block* t = _pushTable(th, 8);
        if (!t) return _push(th, NIL), false;
        for (int k = 0; k < 8; k++) {
            if (!nodeToZlk(th, node->children[k])) {
                stackDrop(th, 1);
                stackSet(th, 0, NIL);
                return false;
            }
            // Each child call leaves one value on top of the table; pulling it keeps the table at
            // index 0.
            Value child = stackPull(th);
            memorySet(m, t, k, child);
        }
    }
    Block* g = _pushTable(th, GRID_FIELDS);
    if (!g) {
        if (node->type == VOXEL_SPLIT) stackSet(th, 0, NIL);
        else _push(th, NIL);
        return false;
    }
    // The stack holds the table at index 1 under the Grid; the Grid moves into the table's slot.
    if (node->type == VOXEL_SPLIT) {
        memorySet(m, g, GRID_SONS, stackGet(th, 1));
        stackSet(th, 1, stackGet(th, 0));
        stackDrop(th, 1);
    } else {
        memorySet(m, g, GRID_MAT, valueFromInt(node->colour));
    }
    return true;
}

// Each level is a list through the link field; a node's present children go
// to the front of the next level's list, so every level runs in the reverse
// order of discovery.
void nodeSave(StringBuffer* buffer, VoxelNode* root) {
    // Writes one byte per non-empty node, with bit k set when child k is present and not empty, so
    // full leaves write 0. Colours are not saved. nodeLoad builds its level lists the same way, so
    // it reads the bytes back in the order they were written.
    if (!root || root->type == VOXEL_EMPTY) return;
    root->link = nullptr;
    for (VoxelNode* level = root; level;) {
        VoxelNode* next = nullptr;
        while (VoxelNode* n = level) {
            level = n->link;
            n->link = nullptr;
            uint8_t mask = 0;
            if (n->type == VOXEL_SPLIT)
                for (int k = 0; k < 8; k++) {
                    VoxelNode* c = n->children[k];
                    if (!c || c->type == VOXEL_EMPTY) continue;
                    mask |= (uint8_t)(1 << k);
                    c->link = next;
                    next = c;
                }
            strbufAddChar(buffer, (char)mask);
        }
        level = next;
    }
}

VoxelNode* nodeLoad(const uint8_t* bytes, int64_t length, int* levels) {
    *levels = 0;
    if (length <= 0) return nodeCreate(VOXEL_EMPTY);
    VoxelNode* root = nodeCreate(VOXEL_FULL);
    if (!root) return nullptr;
    // Every node comes from a set bit of a byte read, so the tree holds at
    // most 8 nodes per input byte.
    int64_t at = 0;
    for (VoxelNode* level = root; level;) {
        // Counts the levels that begin with input left, capped at INT_MAX. For example, bytes
        // {0x01, 0x00} split the root, leave child 0 full, and give 2 levels.
        if (at < length && *levels < INT_MAX) ++*levels;
        VoxelNode* next = nullptr;
        // Once the input is exhausted the walk only clears the links.
        while (VoxelNode* n = level) {
            level = n->link;
            n->link = nullptr;
            if (at >= length) continue;
            // A zero byte keeps the node a full leaf. Otherwise all eight children are made: set
            // bits become full and queued for the next level, and clear bits become empty. Bytes
            // left once no level remains are ignored.
            uint8_t mask = bytes[at++];
            if (!mask) continue;
            n->type = VOXEL_SPLIT;
            for (int k = 0; k < 8; k++) {
                VoxelNode* c = nodeCreate(mask >> k & 1 ? VOXEL_FULL : VOXEL_EMPTY);
                if (!c) {
                    nodeRelease(root);
                    return nullptr;
                }
                n->children[k] = c;
                if (c->type == VOXEL_FULL) {
                    c->link = next;
                    next = c;
                }
            }
        }
        level = next;
    }
    return root;
}
