/*
 * Holds two pipelines over the voxel octree. The mesh build turns a Grid into triangle runs.
 * gridBuild walks the tree with each node's six face neighbours, and faceWalk finds the uncovered
 * parts of each leaf side. gridCut and gridClip split faces at the cut box, and gridSide appends
 * two triangles of six floats per vertex to one of twelve scratch buffers, cached afterwards in
 * the leaf's tabs field. A second walk, tabWalk, copies every cached run into one output array
 * ordered by buffer. The voxeliser turns STL triangles or OBJ faces into a VoxelNode tree by
 * recursive cell-triangle tests and pushes it as a Grid.
 */
#include "mesh.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

#include "host_bitmap.h"
#include "node.h"
#include "stdlib_core.h"

namespace {

// Growth step of a face buffer, in floats: 0x100000 floats take 4 MiB.
constexpr int64_t FACE_GROWTH = 0x100000;
// memoryGC steps run after each new leaf cache is built.
constexpr int GC_STEPS_PER_LEAF = 100;

const int32_t VX[3] = {1, 0, 0};
const int32_t VY[3] = {0, 1, 0};
const int32_t VZ[3] = {0, 0, 1};

// A face direction d with the two axes its edges follow; a face spans origin plus e times u and
// origin plus e times v, and swapping u and v between the negative and positive directions
// reverses the winding.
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

// Appends one vertex of six floats (position, then colour), growing by FACE_GROWTH floats at a
// time; on a failed realloc the old data stays, g->failed is set and false is returned.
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
    // a and b are the ends of the face's two edges and c the far corner, so the face's triangles
    // are p, a, c and p, c, b.
    int64_t a[3], b[3], c[3];
    for (int i = 0; i < 3; i++) {
        a[i] = p[i] + e[i] * dir.u[i];
        b[i] = p[i] + e[i] * dir.v[i];
        c[i] = a[i] + b[i] - p[i];
    }
    const int32_t* box = g->box;
    int buffer = dir.d;
    bool inside = true;
    // A face counts as inside when its origin and far corner lie within the box on every axis,
    // planes included.
    for (int i = 0; i < 3; i++)
        if (!(box[2 * i] <= p[i] && c[i] <= box[2 * i + 1])) inside = false;
    // Buffers 0 to 5 take inside faces by direction and 6 to 11 the rest. The rest are faces
    // outside the box and inside faces lying on a box plane while facing into the box: on an upper
    // plane with a negative direction, or on a lower plane with a positive one. Upper planes are
    // looked for first.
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
    // A nil colour is white; 0xFF8000 gives 1, about 0.502 and 0.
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
        // A failed append leaves emitted unchanged; gridBuild sees g->failed and stops.
        if (!bufferAppend(g, f, vertex)) return;
    }
    // Set only when all six vertices went in; gridBuild stores a cache only for a leaf that
    // emitted something.
    g->emitted = 1;
}

// Splits a rectangle (lo to hi, flat on the face's axis) at the cut box's
// planes so that every piece lies wholly inside or outside the box.
void gridCut(GridContext* g, const int64_t* lo, const int64_t* hi, const Direction& dir, Value mat) {
    // The first box plane lying strictly inside the rectangle splits it in two, and the recursion
    // splits each half at the remaining planes; on the face's own axis lo equals hi, so that
    // axis's planes never split it. With x from 0 to 8 and a box plane at 3, the pieces run 0 to 3
    // and 3 to 8.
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
    // Nothing across the square: the whole side is visible and is cut at the box planes.
    if (!m) {
        int64_t hi[3] = {q[0] + s, q[1] + s, q[2] + s};
        hi[axis] = q[axis];
        gridCut(g, q, hi, dir, mat);
        return;
    }
    // u and v are the two axes other than axis: 1 and 2 for x, 0 and 2 for y, 0 and 1 for z.
    int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
    if (sons) {
        // Each child covers half the edge, so a square of edge 8 is walked as four of edge 4.
        int64_t h = s >> 1;
        // Only the neighbour's four children touching the shared plane are walked; on the positive
        // side they are its low half, bit 0 on axis, and the child index is 4X + 2Y + Z as in
        // sonsG.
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
    // The square is clipped to the box on its two in-plane axes and dropped when nothing is left.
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
    // f and gg bound the leaf's intersection with the box; the leaf gives nothing when it misses
    // the box on any axis.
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
        // Where a box plane cuts through the leaf, the intersection's face on that plane is
        // emitted in both directions: a leaf from 0 to 4 with a box plane at x 2 gives two faces
        // at x 2.
        if (f[i] != p[i]) {
            // Passing the full extents is harmless: gridSide multiplies them only by the
            // direction's u and v, both zero on the face's axis.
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
    // The clean marker is a table of size zero, so a leaf holding it has no cache here and adds
    // nothing.
    Block* t = valueTable(gridGet(node, GRID_TABS));
    return t && tableSize(t) == FACE_BUFFERS ? t : nullptr;
}

// Count walk (copy = false) and copy walk (copy = true) of a clean subtree.
void tabWalk(GridContext* g, Block* n, int64_t s, bool copy) {
    // The copy walk writes each run at starts[i] + totals[i] before adding to totals, so with
    // totals reset each buffer's runs land back to back in tree order: if buffer 2 starts at 100,
    // a leaf's 36 floats go to 100 to 135 and the next run starts at 136.
    if (!n || s <= 0) return;
    Block* sons = gridSons(n);
    if (sons) {
        if (s <= 1) return;
        // Any internal node reached with nil tabs is given the clean marker.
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
    // Non-nil tabs mean the subtree is clean: its cached runs are only counted, not rebuilt.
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
            // On each axis the child's inner neighbour is its sibling with that bit flipped. Its
            // outer neighbour is the parent's neighbour on that side, or that neighbour's child
            // with the same flipped index when it has children. For child 5 (X 1, Y 0, Z 1) on x,
            // -X is sibling 1 and +X is child 1 of the parent's +X neighbour.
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
        // Once all children are built the node is marked clean, so later builds skip it until its
        // tabs are set nil again.
        memorySet(m, n, GRID_TABS, valueFromBlock(g->clean));
        return;
    }
    // The scratch buffers are shared by every leaf and emptied first.
    for (FaceBuffer& f : g->buffers) f.used = 0;
    g->emitted = 0;
    Value mat = gridGet(n, GRID_MAT);
    for (int side = 0; side < 6; side++) {
        int axis = side / 2, positive = side & 1;
        int64_t q[3] = {p[0], p[1], p[2]};
        // A positive side lies on the leaf's far face, so its origin moves by s along the axis.
        if (positive) q[axis] += s;
        faceWalk(g, q, s, axis, positive, nb[side], mat);
    }
    gridClip(g, p, s, mat);
    if (g->failed) return;
    // A leaf with no visible face gets the clean marker instead of a cache.
    if (!g->emitted) {
        memorySet(m, n, GRID_TABS, valueFromBlock(g->clean));
        return;
    }
    // base lets a failure drop the table and any binaries pushed for it.
    int base = th->top;
    Block* t = _pushTable(th, FACE_BUFFERS);
    if (!t) {
        g->failed = 1;
        return;
    }
    for (int i = 0; i < FACE_BUFFERS; i++) {
        FaceBuffer& f = g->buffers[i];
        if (!f.used) continue;
        // Only non-empty buffers get a binary, at 4 bytes per used float.
        Block* b = _pushBinary(th, f.used * 4);
        if (!b) {
            g->failed = 1;
            stackDrop(th, th->top - base);
            return;
        }
        std::memcpy(binaryBytes(b), f.data, (size_t)f.used * sizeof(float));
        memorySet(m, t, i, stackPull(th));
    }
    // The new runs are added to the totals just as tabWalk adds cached ones.
    for (int i = 0; i < FACE_BUFFERS; i++) g->totals[i] += g->buffers[i].used;
    for (int i = 0; i < GC_STEPS_PER_LEAF; i++) memoryGC(m, 1);
    // The table is stored only after every slot is filled, and is popped off the stack as it goes
    // in.
    memorySet(m, n, GRID_TABS, stackPull(th));
}

bool contextReady(GridContext* g, Thread* th) {
    // Once the marker exists the context is ready; until then each call tries again.
    if (g->clean) return true;
    for (FaceBuffer& f : g->buffers) {
        if (f.data) continue;
        // A buffer whose allocation fails starts with capacity 0 and grows on its first append.
        f.data = static_cast<float*>(std::malloc(FACE_GROWTH * sizeof(float)));
        f.used = 0;
        f.capacity = f.data ? FACE_GROWTH : 0;
    }
    // The marker is an empty table made a root of the memory so that it survives collection; it is
    // dropped from the stack once rooted.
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
    // Stack slots: 3 grid, 2 size, 1 box, 0 previous output array.
    Block* root = gridNode(stackGet(th, 3));
    Value sizeValue = stackGet(th, 2);
    Block* box = valueTable(stackGet(th, 1));
    if (!root || !box || tableSize(box) < 6 || sizeValue == NIL || valueToInt(sizeValue) < 1)
        return stackResult(th, 4, NIL);
    if (!contextReady(g, th)) return stackResult(th, 4, NIL);
    int64_t size = valueToInt(sizeValue);
    // The box's first six slots are x0, x1, y0, y1, z0, z1.
    for (int i = 0; i < 6; i++) g->box[i] = valueToInt(blockSlots(box)[i]);
    g->thread = th;
    g->failed = 0;
    for (int64_t& t : g->totals) t = 0;
    int64_t origin[3] = {0, 0, 0};
    // The root has no neighbours, so every outer face of the grid counts as uncovered.
    Block* none[6] = {};
    gridBuild(g, root, origin, size, none);
    if (g->failed) return stackResult(th, 4, NIL);
    int64_t total = 0;
    // starts are running sums of the per-buffer totals: totals 36, 0, 72 give starts 0, 36, 36.
    for (int i = 0; i < FACE_BUFFERS; i++) {
        g->starts[i] = total;
        total += g->totals[i];
    }
    g->total = total;
    Block* out = valueBinary(stackGet(th, 0));
    int64_t capacity = out ? binaryLength(out) / 4 : 0;
    // The previous array is reused only if it holds more than total floats and at most 2 total +
    // 16. Otherwise an array of total times 5/4 plus 16 floats is made: a total of 1000 reuses a
    // capacity from 1001 to 2016 and else allocates 1266.
    if (!out || !(total < capacity && capacity <= 2 * total + 16)) {
        int64_t n = total * 5 / 4 + 16;
        if (n > BINARY_MAX_LENGTH / 4) return stackResult(th, 4, NIL);
        // n >> 18 is the size in units of 2^20 bytes, since each float takes 4 bytes.
        std::printf("alloc MeshData %dMo\n", (int)(n >> 18));
        std::fflush(stdout);
        out = _pushBinary(th, n * 4);
        if (!out) return stackResult(th, 4, NIL);
        std::memset(binaryBytes(out), 0, (size_t)n * 4);
        // The new array moves into previous's slot, so the later stackGet slots still find the
        // array and the counts where they expect them.
        stackSet(th, 1, stackGet(th, 0));   // the new array takes previous's slot
        stackDrop(th, 1);
        capacity = n;
    }
    g->output = reinterpret_cast<float*>(binaryBytes(out));
    g->outputCount = capacity;
    // Totals are reset so that the copy walk can use them as write positions and end with the same
    // counts.
    for (int64_t& t : g->totals) t = 0;
    tabWalk(g, root, size, true);
    Block* counts = _pushTable(th, FACE_BUFFERS);   // ... out counts
    if (!counts) return fail();
    for (int i = 0; i < FACE_BUFFERS; i++) blockSlots(counts)[i] = valueFromInt((int32_t)g->totals[i]);
    Block* pair = _pushTable(th, 2);   // ... out counts pair
    if (!pair) return fail();
    // pair is [output array, counts]: after counts and pair are pushed, slot 2 holds the array and
    // slot 1 the counts.
    memorySet(th->memory, pair, 0, stackGet(th, 2));
    memorySet(th->memory, pair, 1, stackGet(th, 1));
    return stackResultTop(th, 5);
}

// ---------------------------------------------------------------- the triangle voxeliser

namespace {

// box[0..2] get each axis's minimum over the three corners and box[3..5] the maximum;
// polyAABBtest's quick reject reads them.
void meshMinMax(MeshTri* t) {
    for (int a = 0; a < 3; a++) {
        float lo = t->p[a], hi = t->p[a];
        for (int c = 1; c < 3; c++) {
            float v = t->p[3 * c + a];
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        t->box[a] = lo;
        t->box[3 + a] = hi;
    }
}

// One Sutherland-Hodgman clip: keeps the side where a x + b y + c z + d <= 0,
// the plane moved out by slack so that the rounding of earlier crossing
// points does not lose a triangle that only touches the box.
int clipPlane(const double (*in)[3], int n, double (*out)[3], int cap, int axis, double sign, double bound,
              double slack) {
    int m = 0;
    for (int i = 0; i < n; i++) {
        const double* p = in[i];
        const double* q = in[(i + 1) % n];
        // vp and vq are signed distances past the moved plane, and points at or below zero are
        // kept. For an edge from x 2 to x 6 against an upper bound of 4 with no slack, vp is -2,
        // vq 2 and f 0.5, so the crossing at x 4 is added and the far corner dropped.
        double vp = sign * (p[axis] - bound) - slack, vq = sign * (q[axis] - bound) - slack;
        if (vp * vq < 0) {
            // -1 tells the caller that the output would exceed cap.
            if (m >= cap) return -1;
            double f = vp / (vp - vq);
            for (int a = 0; a < 3; a++) out[m][a] = p[a] + (q[a] - p[a]) * f;
            m++;
        }
        if (vq <= 0) {
            if (m >= cap) return -1;
            for (int a = 0; a < 3; a++) out[m][a] = q[a];
            m++;
        }
    }
    return m;
}

}  // namespace

bool polyAABBtest(const MeshTri* t, double x0, double x1, double y0, double y1, double z0, double z1) {
    const double lo[3] = {x0, y0, z0}, hi[3] = {x1, y1, z1};
    // Bounding boxes that do not overlap end the test at once; boxes that only touch carry on to
    // the clipping.
    for (int a = 0; a < 3; a++)
        if (hi[a] < t->box[a] || t->box[3 + a] < lo[a]) return false;
    // A triangle clipped by six planes has at most nine corners.
    constexpr int CAP = 16;
    double a[CAP][3], b[CAP][3];
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 3; k++) a[c][k] = t->p[3 * c + k];
    int n = 3;
    // size is the largest magnitude among the box bounds and the corners, at least 1, and slack is
    // size times 2^-40: size 1024 gives 2^-30.
    double size = 1;
    for (int k = 0; k < 3; k++) size = std::fmax(size, std::fmax(std::fabs(lo[k]), std::fabs(hi[k])));
    for (float f : t->p) size = std::fmax(size, std::fabs((double)f));
    double slack = size * 0x1p-40;
    double (*in)[3] = a, (*out)[3] = b;
    for (int axis = 0; axis < 3; axis++) {
        for (int side = 0; side < 2; side++) {
            // x >= x0 keeps x0 - x <= 0; x <= x1 keeps x - x1 <= 0.
            n = side == 0 ? clipPlane(in, n, out, CAP, axis, -1.0, lo[axis], slack)
                          : clipPlane(in, n, out, CAP, axis, 1.0, hi[axis], slack);
            // An empty result at any plane means the triangle misses the box; each pass then reads
            // from the other array.
            if (n <= 0) return false;
            std::swap(in, out);
        }
    }
    return true;
}

namespace {

struct Texture {
    const uint8_t* pixels;
    // Four bytes per pixel; stride is in bytes per row.
    int width, height, stride;
};

struct Voxeliser {
    std::vector<MeshTri> tris;
    bool textured = false;                           // OBJ input: colours from the textures
    const std::vector<Texture>* textures = nullptr;   // nil textures: all white
    bool failed = false;
};

// Non-finite values become 0.
inline double finiteOr0(double v) { return std::isfinite(v) ? v : 0.0; }

int textureColour(const Voxeliser& vx, const MeshTri& t, const double* centre) {
    // value is the texture index here; a missing texture table, an index out of range or a texture
    // without pixels gives white.
    int k = t.value;
    if (k < 0 || !vx.textures || k >= (int)vx.textures->size()) return 0xFFFFFF;
    const Texture& tex = (*vx.textures)[(size_t)k];
    if (!tex.pixels) return 0xFFFFFF;
    double p0[3], e1[3], e2[3], d[3];
    for (int a = 0; a < 3; a++) {
        p0[a] = t.p[a];
        e1[a] = t.p[3 + a] - p0[a];
        e2[a] = t.p[6 + a] - p0[a];
        d[a] = centre[a] - p0[a];
    }
    auto cross = [](const double* u, const double* v, double* w) {
        w[0] = u[1] * v[2] - u[2] * v[1];
        w[1] = u[2] * v[0] - u[0] * v[2];
        w[2] = u[0] * v[1] - u[1] * v[0];
    };
    auto dot = [](const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    // inv turns a zero divisor into 1. A degenerate triangle then has a zero normal, so s and tt
    // are 0 and the colour comes from the first corner's uv.
    auto inv = [](double x) { return x != 0 ? 1.0 / x : 1.0; };
    double n[3], a[3], b[3];
    // n is the normal, and a and b are built so that dot(a, d) and dot(b, d) over |n|^2 give the
    // projected centre's coordinates s and tt along e1 and e2.
    cross(e1, e2, n);
    cross(e2, n, a);
    cross(n, e1, b);
    double nn = inv(dot(n, n));
    double s = dot(a, d) * nn, tt = dot(b, d) * nn;
    double uv0[2] = {t.uv[0], t.uv[1]}, uv1[2] = {t.uv[2], t.uv[3]}, uv2[2] = {t.uv[4], t.uv[5]};
    auto clamp01 = [](double w) { return w < 0 ? 0.0 : w > 1 ? 1.0 : w; };
    double u, v;
    // A centre projecting outside the triangle is moved to the nearest point of the edge it lies
    // beyond, clamped to that edge's ends, and the uv is interpolated along that edge.
    if (tt < 0) {
        double w = clamp01(s + tt * dot(e1, e2) * inv(dot(e1, e1)));
        u = uv0[0] * (1 - w) + uv1[0] * w;
        v = uv0[1] * (1 - w) + uv1[1] * w;
    } else if (s < 0) {
        double w = clamp01(tt + s * dot(e1, e2) * inv(dot(e2, e2)));
        u = uv0[0] * (1 - w) + uv2[0] * w;
        v = uv0[1] * (1 - w) + uv2[1] * w;
    } else if (s + tt > 1) {
        double e3[3] = {e2[0] - e1[0], e2[1] - e1[1], e2[2] - e1[2]};
        double w = clamp01(((s - 1) * dot(e1, e3) + tt * dot(e2, e3)) * inv(dot(e3, e3)));
        u = uv1[0] * (1 - w) + uv2[0] * w;
        v = uv1[1] * (1 - w) + uv2[1] * w;
    } else {
        u = uv0[0] * (1 - s - tt) + uv1[0] * s + uv2[0] * tt;
        v = uv0[1] * (1 - s - tt) + uv1[1] * s + uv2[1] * tt;
    }
    u = finiteOr0(u);
    v = finiteOr0(v);
    // Only the fractional part of u and v counts, so the texture repeats: u 1.25 on a width of 8
    // gives column 2.
    double col = std::floor(tex.width * (u - std::floor(u)));
    int64_t column = col < 0 ? 0 : col > tex.width - 1 ? tex.width - 1 : (int64_t)col;
    double rr = std::floor(tex.height * (v - std::floor(v)));
    int64_t r = rr < 0 ? 0 : rr > tex.height ? tex.height : (int64_t)rr;
    // Rows are flipped because v runs upward: v 0.5 on a height of 4 gives r 2 and row 1.
    int64_t row = r < tex.height ? tex.height - 1 - r : 0;
    const uint8_t* px = tex.pixels + row * tex.stride + column * 4;
    // Bytes 2, 1 and 0 give red, green and blue, each with its low three bits cleared.
    return (px[2] & 0xF8) << 16 | (px[1] & 0xF8) << 8 | (px[0] & 0xF8);
}

// The voxel node of a cell meeting some of the parent's triangles; NULL when out of memory.
VoxelNode* modelMake(Voxeliser& vx, const std::vector<int32_t>& parent, const double* o, double e) {
    std::vector<int32_t> list;
    // Only cells of edge 1 or more are tested; smaller ones start with an empty list.
    if (e >= 1) {
        try {
            // Each call reverses its parent's order, so list[0], the triangle that colours a full
            // cell, alternates between the first and the last meeting triangle in input order from
            // one depth to the next.
            for (size_t i = parent.size(); i-- > 0;) {
                const MeshTri& t = vx.tris[(size_t)parent[i]];
                if (polyAABBtest(&t, o[0], o[0] + e, o[1], o[1] + e, o[2], o[2] + e)) list.push_back(parent[i]);
            }
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    // A cell meeting no triangle is empty.
    if (list.empty()) return nodeCreate(VOXEL_EMPTY);
    VoxelNode* children[8] = {};
    int full = 0, empty = 0;
    double h = e / 2;
    for (int k = 0; k < 8; k++) {
        double c[3] = {o[0] + h * (k >> 2 & 1), o[1] + h * (k >> 1 & 1), o[2] + h * (k & 1)};
        static const std::vector<int32_t> none;
        // A cell of edge 1 hands every child the empty list, so all eight come back empty and the
        // cell becomes one full voxel; any unit cell meeting a triangle is therefore full.
        children[k] = modelMake(vx, h >= 1 ? list : none, c, h);
        if (!children[k]) {
            for (VoxelNode* n : children) nodeRelease(n);
            return nullptr;
        }
        full += children[k]->type == VOXEL_FULL;
        empty += children[k]->type == VOXEL_EMPTY;
    }
    // Eight full children, or eight empty ones as under a unit cell, collapse into one full node
    // coloured from list[0].
    if (full == 8 || empty == 8) {
        for (VoxelNode* n : children) nodeRelease(n);
        VoxelNode* n = nodeCreate(VOXEL_FULL);
        if (!n) return nullptr;
        const MeshTri& t = vx.tris[(size_t)list[0]];
        if (vx.textured) {
            double centre[3] = {o[0] + h, o[1] + h, o[2] + h};
            n->colour = textureColour(vx, t, centre);
        } else {
            n->colour = t.value;
        }
        return n;
    }
    VoxelNode* n = nodeCreate(VOXEL_SPLIT);
    if (!n) {
        for (VoxelNode* c : children) nodeRelease(c);
        return nullptr;
    }
    // The split node takes over the eight children.
    std::memcpy(n->children, children, sizeof children);
    return n;
}

void normalise(double* v) {
    // A zero vector is left as it is.
    double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (l > 0)
        for (int a = 0; a < 3; a++) v[a] /= l;
}

// Keeps faces that lie on voxel boundaries from marking the voxels on both sides.
void meshInset(std::vector<MeshTri>& tris, const double* lo, const double* hi) {
    // flat holds only when every triangle has an axis on which its three corners agree.
    bool flat = true;
    for (const MeshTri& t : tris) {
        bool f = false;
        for (int a = 0; a < 3; a++)
            if (t.p[a] == t.p[3 + a] && t.p[a] == t.p[6 + a]) f = true;
        if (!f) flat = false;
    }
    if (flat) {
        for (MeshTri& t : tris) {
            double v[3][3], g[3] = {0, 0, 0};
            for (int c = 0; c < 3; c++)
                for (int a = 0; a < 3; a++) {
                    v[c][a] = t.p[3 * c + a];
                    g[a] += v[c][a] / 3;
                }
            double e1[3], e2[3], n[3];
            for (int a = 0; a < 3; a++) {
                e1[a] = v[1][a] - v[0][a];
                e2[a] = v[2][a] - v[0][a];
            }
            n[0] = e1[1] * e2[2] - e1[2] * e2[1];
            n[1] = e1[2] * e2[0] - e1[0] * e2[2];
            n[2] = e1[0] * e2[1] - e1[1] * e2[0];
            normalise(n);
            for (int c = 0; c < 3; c++) {
                double d[3] = {g[0] - v[c][0], g[1] - v[c][1], g[2] - v[c][2]};
                normalise(d);
                // Each corner moves an eighth of a unit toward the centroid and an eighth against
                // the normal.
                for (int a = 0; a < 3; a++) t.p[3 * c + a] = (float)(v[c][a] + (d[a] - n[a]) * 0.125);
            }
        }
        return;
    }
    // Otherwise the whole mesh shrinks toward the centre of its bounds by an eighth at each end:
    // with lo 0 and hi 8 an axis maps x to 0.96875x + 0.125, taking 0 to 0.125 and 8 to 7.875; an
    // axis of zero width is left alone.
    for (MeshTri& t : tris)
        for (int c = 0; c < 3; c++)
            for (int a = 0; a < 3; a++) {
                double d = hi[a] - lo[a];
                if (d == 0) continue;
                t.p[3 * c + a] = (float)(t.p[3 * c + a] * (1 - 0.25 / d) + (hi[a] + lo[a]) * 0.125 / d);
            }
}

bool cornersFinite(const MeshTri& t) {
    for (float f : t.p)
        if (!std::isfinite(f)) return false;
    return true;
}

// Runs the pipeline on the triangles: the filled tree, NULL when memory ran out.
VoxelNode* voxelise(Voxeliser& vx, int n) {
    // The root cube has edge 2^n from the origin.
    double scale = std::ldexp(1.0, n);
    VoxelNode* root = nullptr;
    try {
        std::vector<int32_t> all;
        all.reserve(vx.tris.size());
        // The list holds the triangles in reverse input order.
        for (size_t i = vx.tris.size(); i-- > 0;) {
            // polyAABBtest reads each triangle's box, so the boxes are computed before the
            // recursion.
            meshMinMax(&vx.tris[i]);
            all.push_back((int32_t)i);
        }
        double origin[3] = {0, 0, 0};
        root = modelMake(vx, all, origin, scale);
    } catch (const std::bad_alloc&) {
        root = nullptr;
    }
    // nodeFillInside runs only on a complete tree, with the edge as an integer.
    if (root) nodeFillInside(root, (int64_t)1 << n);
    return root;
}

// Pushes the Grid of the tree (nil when it is NULL) and releases the tree.
void pushTree(Thread* th, VoxelNode* root) {
    if (!root) {
        _push(th, NIL);
        return;
    }
    // The tree is released after conversion, so the caller must not use it again.
    nodeToZlk(th, root);
    nodeRelease(root);
}

bool voxelCount(Value v, int* n) {
    if (v == NIL) return false;
    int k = valueToInt(v);
    // An n outside 0 to 29 is refused.
    if (k < 0 || k > 29) return false;
    *n = k;
    return true;
}

}  // namespace

VoxelNode* meshOctoization(const float* triangles, int64_t count, const uint8_t* colours, int fallback, int n) {
    float scale = std::ldexp(1.0f, n);
    Voxeliser vx;
    try {
        vx.tris.reserve((size_t)count);
        double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (int64_t i = 0; i < count; i++) {
            MeshTri t{};
            // Nine floats, 36 bytes, per triangle.
            std::memcpy(t.p, triangles + 9 * i, 36);
            // Triangles with a non-finite corner are skipped, both before scaling and after it,
            // since scaling can overflow.
            if (!cornersFinite(t)) continue;
            if (colours) {
                const uint8_t* w = colours + 2 * i;
                // Colours are two little-endian bytes holding three 5-bit channels, red in bits 10
                // to 14, each widened by 3 bits: 0x7C00 gives 0xF80000.
                int c = w[0] | w[1] << 8;
                t.value = ((c >> 10) & 31) << 19 | ((c >> 5) & 31) << 11 | (c & 31) << 3;
            } else {
                t.value = fallback;
            }
            for (int k = 0; k < 9; k++) {
                t.p[k] *= scale;
                // lo and hi bound the scaled corners for meshInset.
                lo[k % 3] = std::fmin(lo[k % 3], t.p[k]);
                hi[k % 3] = std::fmax(hi[k % 3], t.p[k]);
            }
            if (!cornersFinite(t)) continue;
            vx.tris.push_back(t);
        }
        meshInset(vx.tris, lo, hi);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return voxelise(vx, n);
}

int dvexelMeshOctoization(Thread* th, void*) {
    Block* tri = valueBinary(stackGet(th, 3));
    Value colours = stackGet(th, 2);
    Block* col = valueBinary(colours);
    int n;
    // Stack slots: 3 triangles, 2 colours or nil, 1 fallback colour, 0 n; the triangle array must
    // be whole 36-byte records.
    if (!tri || binaryLength(tri) % 36 || !voxelCount(stackGet(th, 0), &n)) return stackResult(th, 4, NIL);
    int64_t count = binaryLength(tri) / 36;
    // Non-nil colours must give exactly two bytes per triangle.
    if (colours != NIL && (!col || binaryLength(col) != 2 * count)) return stackResult(th, 4, NIL);
    int fallback = valueToInt(stackGet(th, 1)) & 0xFFFFFF;
    // A nil or black fallback becomes white, so 0x1000000, masked to 0, also gives white.
    if (stackGet(th, 1) == NIL || fallback == 0) fallback = 0xFFFFFF;
    // The heap does not move while the pipeline reads the arrays: it allocates none of its records there.
    pushTree(th, meshOctoization(reinterpret_cast<const float*>(binaryBytes(tri)), count,
                                 col ? reinterpret_cast<const uint8_t*>(binaryBytes(col)) : nullptr, fallback, n));
    return stackResultTop(th, 4);
}

int dvexelObjOctoization(Thread* th, void*) {
    Block* pos = valueBinary(stackGet(th, 4));
    Block* uv = valueBinary(stackGet(th, 3));
    Block* faces = valueBinary(stackGet(th, 2));
    Block* texTable = valueTable(stackGet(th, 1));
    int n;
    if (!pos || !uv || !faces || !voxelCount(stackGet(th, 0), &n)) return stackResult(th, 5, NIL);
    // Positions take 12 bytes, uvs 8 and faces 28: seven int32s, a position and uv index for each
    // corner, then a texture index.
    int64_t np = binaryLength(pos) / 12, nt = binaryLength(uv) / 8, nf = binaryLength(faces) / 28;
    float scale = std::ldexp(1.0f, n);
    Voxeliser vx;
    vx.textured = true;
    std::vector<Texture> textures;
    try {
        if (texTable) {
            for (int64_t i = 0; i < tableSize(texTable); i++) {
                Bitmap* b = _bitmapGet(blockSlots(texTable)[i]);
                Texture t{nullptr, 0, 0, 0};
                // A slot that is not a usable bitmap still gets an entry, so texture indices stay
                // aligned and that texture colours white.
                if (b && b->width > 0 && b->height > 0 && b->pixels) t = {b->pixels, b->width, b->height, b->stride};
                textures.push_back(t);
            }
            vx.textures = &textures;
        }
        vx.tris.reserve((size_t)nf);
        for (int64_t i = 0; i < nf; i++) {
            int32_t f[7];
            std::memcpy(f, binaryBytes(faces) + 28 * i, 28);
            MeshTri t{};
            for (int c = 0; c < 3; c++) {
                int32_t p = f[2 * c], x = f[2 * c + 1];
                // One bad index in any face makes the whole call return nil.
                if (p < 0 || p >= np || x < 0 || x >= nt) return stackResult(th, 5, NIL);
                std::memcpy(t.p + 3 * c, binaryBytes(pos) + 12 * (int64_t)p, 12);
                float w[2];
                std::memcpy(w, binaryBytes(uv) + 8 * (int64_t)x, 8);
                for (int k = 0; k < 2; k++) t.uv[2 * c + k] = std::isfinite(w[k]) ? w[k] : 0.0f;
            }
            for (float& v : t.p) v *= scale;
            t.value = f[6];
            if (!cornersFinite(t)) continue;
            vx.tris.push_back(t);
        }
    } catch (const std::bad_alloc&) {
        return stackResult(th, 5, NIL);
    }
    // Without a texture table every cell comes out white, since textureColour then has no
    // textures.
    if (!texTable) vx.textures = nullptr;
    // No inset is applied on this path, unlike meshOctoization.
    pushTree(th, voxelise(vx, n));
    return stackResultTop(th, 5);
}
