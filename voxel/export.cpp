#include "export.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include "alloc.h"
#include "stdlib_core.h"

// ---------------------------------------------------------------- StringBuffer

StringBuffer* strbufNew() {
    StringBuffer* b = static_cast<StringBuffer*>(std::calloc(1, sizeof(StringBuffer)));
    if (!b) return nullptr;
    b->bytes = static_cast<char*>(std::malloc(1024));
    if (!b->bytes) {
        std::free(b);
        return nullptr;
    }
    b->capacity = 1024;
    return b;
}

void strbufRelease(StringBuffer* b) {
    if (!b) return;
    if (b->reserved)
        munmap(b->bytes, (size_t)b->capacity);
    else
        std::free(b->bytes);
    std::free(b);
}

constexpr int64_t HUGE_PAGE = 2 << 20;

// A buffer past a few huge pages moves once into address space reserved for
// the largest string, on huge pages: it never moves again (growing by
// realloc copied it and faulted in fresh pages at every doubling), and only
// the pages written are ever backed. Without such a reservation (a small
// address space, a limit on it) it keeps growing with realloc.
static bool strbufReserveAll(StringBuffer* b) {
    const int64_t size = (BINARY_MAX_LENGTH + 1 + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if ((uint64_t)size + HUGE_PAGE > SIZE_MAX / 2) return false;
    void* map = mmap(nullptr, (size_t)(size + HUGE_PAGE), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return false;
    // Trimmed to start on a huge page.
    uintptr_t from = (uintptr_t)map, start = (from + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1);
    uintptr_t end = start + (uintptr_t)size;
    if (start > from) munmap(map, start - from);
    if (from + (uintptr_t)(size + HUGE_PAGE) > end) munmap(reinterpret_cast<void*>(end), from + HUGE_PAGE - start);
    char* p = reinterpret_cast<char*>(start);
    pagesAdviseHuge(p, size);
    std::memcpy(p, b->bytes, (size_t)b->length);
    std::free(b->bytes);
    b->bytes = p;
    b->capacity = size;
    b->reserved = true;
    return true;
}

// Room for n more bytes (and a NUL after them for the formatter).
static bool strbufReserve(StringBuffer* b, int64_t n) {
    if (b->failed) return false;
    if (n < 0 || n > BINARY_MAX_LENGTH - b->length) {
        b->failed = true;
        return false;
    }
    if (b->length + n < b->capacity) return true;
    if (!b->reserved && b->length + n >= 4 * HUGE_PAGE && strbufReserveAll(b)) return true;
    int64_t c = 2 * b->capacity;
    if (c < b->length + n + 1) c = b->length + n + 1;
    char* p = static_cast<char*>(std::realloc(b->bytes, (size_t)c));
    if (!p) {
        b->failed = true;
        return false;
    }
    b->bytes = p;
    b->capacity = c;
    return true;
}

void strbufAddBin(StringBuffer* b, const void* bytes, int64_t n) {
    if (n <= 0 || !strbufReserve(b, n)) return;
    std::memcpy(b->bytes + b->length, bytes, (size_t)n);
    b->length += n;
}

char* strbufExtend(StringBuffer* b, int64_t n) {
    if (n < 0 || !strbufReserve(b, n)) return nullptr;
    char* p = b->bytes + b->length;
    b->length += n;
    return p;
}

char* strbufRoomSlow(StringBuffer* b, int64_t n) { return strbufReserve(b, n) ? b->bytes + b->length : nullptr; }

void strbufAddStr(StringBuffer* b, const char* s) { strbufAddBin(b, s, (int64_t)std::strlen(s)); }

void strbufAddChar(StringBuffer* b, char c) { strbufAddBin(b, &c, 1); }

void strbufPrintf(StringBuffer* b, const char* format, ...) {
    if (b->failed) return;
    va_list ap;
    va_start(ap, format);
    int64_t room = b->capacity - b->length;
    int n = std::vsnprintf(b->bytes + b->length, (size_t)room, format, ap);
    va_end(ap);
    if (n < 0) {
        b->failed = true;
        return;
    }
    if (n >= room) {
        if (!strbufReserve(b, n)) return;
        va_start(ap, format);
        std::vsnprintf(b->bytes + b->length, (size_t)(b->capacity - b->length), format, ap);
        va_end(ap);
    }
    if (n > BINARY_MAX_LENGTH - b->length) {
        b->failed = true;
        return;
    }
    b->length += n;
}

char* exportPutInt(char* p, int v) { return std::to_chars(p, p + 11, v).ptr; }

constexpr int COORD_TEXTS_MAX = 1 << 16;

void exportCoordTextsInit(ExportCoordTexts* c, float scale, int G) {
    c->scale = scale;
    c->limit = G <= COORD_TEXTS_MAX ? G : -1;
    c->text = nullptr;
    c->length = nullptr;
    if (c->limit >= 0) {
        c->text = static_cast<char(*)[24]>(std::calloc((size_t)c->limit + 1, sizeof(*c->text)));
        c->length = static_cast<unsigned char*>(std::calloc((size_t)c->limit + 1, 1));
        if (!c->text || !c->length) c->limit = -1;
    }
}

void exportCoordTextsRelease(ExportCoordTexts* c) {
    std::free(c->text);
    std::free(c->length);
}

char* exportMakeCoord(char* p, ExportCoordTexts* c, int k) {
    double v = (double)((float)k * c->scale);
    if (k < 0 || k > c->limit) return p + std::snprintf(p, 24, "%g", v);
    c->length[k] = (unsigned char)std::snprintf(c->text[k], sizeof c->text[k], "%g", v);
    std::memcpy(p, c->text[k], sizeof c->text[k]);
    return p + c->length[k];
}

const char* strbufData(const StringBuffer* b) { return b->bytes; }
int64_t strbufLen(const StringBuffer* b) { return b->length; }

// ---------------------------------------------------------------- tables

const int NORMALS[6][13] = {
    {-1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1}, {0, -1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0},
    {0, 0, -1, 2, 1, 1, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 3, 0, 1, 1, 0, 0, 1, 0, 1, 0},
    {0, 1, 0, 4, 1, 0, 1, 1, 0, 0, 0, 0, 1}, {0, 0, 1, 5, 1, 1, 0, 0, 1, 0, 1, 0, 0},
};

const float UnitMeter[5] = {0.001f, 0.01f, 0.0254f, 0.3048f, 1.0f};

float exportUnit(int index) { return index >= 0 && index < 5 ? UnitMeter[index] : 1.0f; }

float exportDiffuse(int colour, int channel) {
    return (float)((double)((colour >> (16 - 8 * channel)) & 255) / 255.0);
}

// ---------------------------------------------------------------- records

struct RawQuad {
    int c[6];   // x0 y0 z0 x1 y1 z1
    const int* row;
    int colour;
    RawQuad* next;
    RawQuad* chain[6];
};

struct ExportQuad {
    int c[5][3];
    ExportPixel* v[4];   // the corners' vertices, once the octree holds them
    const int* row;
    ExportMat* mat;
    ExportQuad* next;
};

// The nodes of edge 2 hold the vertices themselves: a node per vertex
// would cost a step and a cache line for one pointer.
struct PixelOctree {
    union {
        PixelOctree* sons[8];
        ExportPixel* leaves[8];   // in the nodes of edge 2
    };
};

static int octreeChild(const int* c, int bit) {
    return ((c[0] >> bit) & 1) << 2 | ((c[1] >> bit) & 1) << 1 | ((c[2] >> bit) & 1);
}

// Records are carved from large blocks and all freed with the Export.
struct ExportChunk {
    ExportChunk* next;
    int64_t used, size;
    alignas(16) char data[];
};

// A large block the pipeline reaches at random (records, hash tables), on
// huge pages where the system gives them: with small pages a big model's
// walks miss the TLB at nearly every step. Freed with std::free.
static void* exportBlockAlloc(int64_t size) {
    if (size < HUGE_PAGE) return std::malloc((size_t)size);
    size = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    void* p = std::aligned_alloc((size_t)HUGE_PAGE, (size_t)size);
    if (p) pagesAdviseHuge(p, size);
    return p;
}

// A block with room for size more bytes at the head of the list: a spare
// one when there is one (its pages are already backed: fresh ones cost more
// than the records written into them), else a new one.
static ExportChunk* exportChunk(Export* e, int64_t size) {
    ExportChunk* c = e->spare;
    if (c && c->size >= size) {
        e->spare = c->next;
    } else {
        // Blocks double from 1 MB to 32 MB: small exports stay small, big
        // ones come in few blocks.
        ExportChunk* head = e->chunks;
        int64_t s = head ? 2 * (head->size + (int64_t)sizeof(ExportChunk)) : (1 << 20);
        if (s > (32 << 20)) s = 32 << 20;
        s -= (int64_t)sizeof(ExportChunk);
        if (s < size) s = size;
        c = static_cast<ExportChunk*>(exportBlockAlloc((int64_t)sizeof(ExportChunk) + s));
        if (!c) {
            e->failed = true;
            return nullptr;
        }
        c->size = s;
    }
    c->next = e->chunks;
    c->used = 0;
    e->chunks = c;
    return c;
}

static void exportChunksFree(ExportChunk* c) {
    while (c) {
        ExportChunk* next = c->next;
        std::free(c);
        c = next;
    }
}

static inline void* exportAlloc(Export* e, int64_t size) {
    size = (size + 15) & ~(int64_t)15;
    ExportChunk* c = e->chunks;
    if ((!c || c->used + size > c->size) && !(c = exportChunk(e, size))) return nullptr;
    void* p = c->data + c->used;
    c->used += size;
    std::memset(p, 0, (size_t)size);
    return p;
}

template <typename T>
static T* exportNew(Export* e) {
    return static_cast<T*>(exportAlloc(e, sizeof(T)));
}

// ---------------------------------------------------------------- import

int exportColour(const float* v) {
    double ch[3];
    for (int i = 0; i < 3; i++) {
        float f = v[3 + i];
        ch[i] = f > 0.0f ? (f < 1.0f ? f : 1.0f) : 0.0f;   // NaN fails both tests and becomes 0
    }
    return (int)(float)(ch[0] * 255 * 65536 + ch[1] * 255 * 256 + ch[2] * 255);
}

static void dvexelImportVrt(Export* e, const ExportInput* in) {
    int64_t step = 6 * in->stride;
    float G = (float)e->G;
    for (int d = 0; d < 6; d++) {
        int64_t end = in->offsets[d + 1];
        for (int64_t f = in->offsets[d]; f <= end - step; f += step) {
            const float* p = in->mesh + f;
            const float* c = p + 2 * in->stride;
            bool ok = true;
            for (int a = 0; a < 3; a++)
                if (!(p[a] >= 0.0f && p[a] <= G && c[a] >= 0.0f && c[a] <= G)) ok = false;
            if (!ok) continue;
            RawQuad* q = exportNew<RawQuad>(e);
            if (!q) return;
            for (int a = 0; a < 3; a++) {
                q->c[a] = (int)p[a];
                q->c[3 + a] = (int)c[a];
            }
            q->row = NORMALS[d];
            q->colour = exportColour(p);
            q->next = e->raw;
            e->raw = q;
        }
    }
}

// ---------------------------------------------------------------- merge

constexpr uint32_t HASH_MASK = 0x3FFFF;

static void mergeKeys(const RawQuad* q, uint32_t* keys) {
    uint32_t t[6];
    for (int i = 0; i < 6; i++) {
        uint32_t v = (uint32_t)q->c[i] + 1;
        t[i] = i % 3 == 0 ? v : v * v;
    }
    uint32_t s = t[0] + t[1] + t[2] + t[3] + t[4] + t[5];
    for (int i = 0; i < 6; i++) keys[i] = (s - t[i]) & HASH_MASK;
}

// Same extent on the two axes other than `axis`, touching along `axis`.
static bool mergeAlong(const RawQuad* q, const RawQuad* e, int axis) {
    for (int a = 0; a < 3; a++)
        if (a != axis && (q->c[a] != e->c[a] || q->c[3 + a] != e->c[3 + a])) return false;
    return e->c[3 + axis] == q->c[axis] || q->c[3 + axis] == e->c[axis];
}

static bool dvexelSimplifyFusionCheck(const RawQuad* q, const RawQuad* e, int normal) {
    if (q->colour != e->colour) return false;
    static const int order[3][2] = {{2, 1}, {2, 0}, {0, 1}};
    return mergeAlong(q, e, order[normal][0]) || mergeAlong(q, e, order[normal][1]);
}

static void dvexelSimplifyInsert(RawQuad** tables, RawQuad* q, int normal) {
    uint32_t keys[6];
    mergeKeys(q, keys);
    for (int k = 0; k < 6; k++) {
        if (k % 3 == normal) continue;
        int t = (k + 3) % 6;
        RawQuad** link = &tables[(int64_t)t * (HASH_MASK + 1) + keys[k]];
        bool fused = false;
        while (*link) {
            RawQuad* e = *link;
            if (e->colour == -1) {
                *link = e->chain[t];
                continue;
            }
            if (dvexelSimplifyFusionCheck(q, e, normal)) {
                e->colour = -1;
                for (int a = 0; a < 3; a++) {
                    if (e->c[a] < q->c[a]) q->c[a] = e->c[a];
                    if (e->c[3 + a] > q->c[3 + a]) q->c[3 + a] = e->c[3 + a];
                }
                fused = true;
                break;
            }
            link = &e->chain[t];
        }
        if (fused) {
            mergeKeys(q, keys);
            k = -1;
        }
    }
    // The two tables of the normal axis are never searched: no need to link.
    for (int k = 0; k < 6; k++) {
        if (k % 3 == normal) continue;
        RawQuad** head = &tables[(int64_t)k * (HASH_MASK + 1) + keys[k]];
        q->chain[k] = *head;
        *head = q;
    }
}

// The chain heads a quad's insert will search and link, fetched ahead while
// the quad before it is inserted: the heads lie all over the tables.
static void dvexelSimplifyPrefetch(RawQuad** tables, const RawQuad* q, int normal) {
    uint32_t keys[6];
    mergeKeys(q, keys);
    for (int k = 0; k < 6; k++) {
        if (k % 3 == normal) continue;
        __builtin_prefetch(&tables[(int64_t)((k + 3) % 6) * (HASH_MASK + 1) + keys[k]]);
        __builtin_prefetch(&tables[(int64_t)k * (HASH_MASK + 1) + keys[k]], 1);
    }
}

static int sizeClass(const RawQuad* q, int n) {
    int64_t e = 0;
    for (int a = 0; a < 3; a++) {
        int64_t l = std::llabs((int64_t)q->c[3 + a] - q->c[a]);
        if (l > e) e = l;
    }
    int k = 0;
    while (k < n && ((int64_t)2 << k) <= e) k++;
    return k;
}

static bool dvexelSimplify(Export* e) {
    int classes = e->n + 1;
    RawQuad** heads = static_cast<RawQuad**>(std::calloc((size_t)(6 * classes), sizeof(RawQuad*)));
    // Fresh anonymous pages are zero and cost nothing until touched: a small
    // model pays for the few pages its chains use, not for 12 MB of clearing.
    const size_t tableBytes = sizeof(RawQuad*) * 6 * (HASH_MASK + 1);
    void* map = mmap(nullptr, tableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    RawQuad** tables = map == MAP_FAILED ? nullptr : static_cast<RawQuad**>(map);
#ifdef MADV_HUGEPAGE
    if (tables) madvise(tables, tableBytes, MADV_HUGEPAGE);
#endif
    bool ok = heads && tables;
    if (ok) {
        // The raw list runs newest first; pushing to the front restores import order.
        for (RawQuad* q = e->raw; q;) {
            RawQuad* next = q->next;
            int b = q->row[3] * classes + sizeClass(q, e->n);
            q->next = heads[b];
            heads[b] = q;
            q = next;
        }
        RawQuad* out = nullptr;
        for (int d = 0; d < 6; d++) {
            RawQuad* before = out;
            for (int k = 0; k < classes; k++) {
                for (RawQuad* q = heads[d * classes + k]; q;) {
                    RawQuad* next = q->next;
                    if (next) {
                        if (next->next) __builtin_prefetch(next->next);
                        dvexelSimplifyPrefetch(tables, next, d % 3);
                    }
                    dvexelSimplifyInsert(tables, q, d % 3);
                    q->next = out;
                    out = q;
                    q = next;
                }
            }
            // Every chain head this direction set is the slot of one of its
            // quads, whose corners have not moved since it was linked (a
            // fusion grows the newcomer, never the quad it absorbs): emptying
            // those slots leaves the tables as clean as clearing them whole.
            for (RawQuad* q = out; q != before; q = q->next) {
                uint32_t keys[6];
                mergeKeys(q, keys);
                for (int k = 0; k < 6; k++)
                    if (k % 3 != d % 3) tables[(int64_t)k * (HASH_MASK + 1) + keys[k]] = nullptr;
            }
        }
        e->raw = out;
    } else {
        e->failed = true;
    }
    std::free(heads);
    if (tables) munmap(tables, tableBytes);
    return ok;
}

// ---------------------------------------------------------------- quads, materials

static int matHash(int colour) {
    return ((colour >> 19) & 31) << 10 | ((colour >> 11) & 31) << 5 | ((colour >> 3) & 31);
}

static bool dvexelMakeQuads(Export* e) {
    ExportMat** hash = static_cast<ExportMat**>(std::calloc(32768, sizeof(ExportMat*)));
    if (!hash) {
        e->failed = true;
        return false;
    }
    // The blocks so far hold only the raw quads, done with after this pass:
    // then they take the records still to come.
    ExportChunk* raw = e->chunks;
    e->chunks = nullptr;
    for (RawQuad* r = e->raw; r; r = r->next) {
        if (r->colour == -1) continue;
        ExportQuad* q = exportNew<ExportQuad>(e);
        if (!q) break;
        for (int a = 0; a < 3; a++) {
            q->c[0][a] = r->c[a];
            q->c[2][a] = r->c[3 + a];
            q->c[1][a] = r->row[7 + a] ? r->c[3 + a] : r->c[a];
            q->c[3][a] = r->row[10 + a] ? r->c[3 + a] : r->c[a];
            q->c[4][a] = r->c[a];
        }
        q->row = r->row;
        int h = matHash(r->colour);
        ExportMat* m = hash[h];
        while (m && m->colour != r->colour) m = m->chain;
        if (!m) {
            m = exportNew<ExportMat>(e);
            if (!m) break;
            m->id = e->matCount++;
            m->colour = r->colour;
            m->next = e->mats;
            e->mats = m;
            m->chain = hash[h];
            hash[h] = m;
        }
        q->mat = m;
        q->next = e->quads;
        e->quads = q;
    }
    std::free(hash);
    e->raw = nullptr;
    e->spare = raw;
    return !e->failed;
}

// ---------------------------------------------------------------- vertex octree

static ExportPixel* pixelNew(Export* e, const int* c) {
    ExportPixel* p = exportNew<ExportPixel>(e);
    if (!p) return nullptr;
    p->x = c[0];
    p->y = c[1];
    p->z = c[2];
    p->number = e->pixelCount++;
    p->next = e->pixels;
    e->pixels = p;
    return p;
}

// The nodes from the root down to the last point looked up. Points met one
// after the other lie close together, so a lookup starts where its path
// leaves the previous one instead of at the root. Level l holds nodes of
// edge 2G >> l; level n those of edge 2, which hold the vertices.
struct OctreePath {
    int c[3];
    int depth;   // node[0..depth] are valid; -1 before the first lookup
    PixelOctree* node[32];
};

// The node at `level` on the path to c, made when missing and `make` is set;
// NULL when it is missing (or could not be made).
static PixelOctree* octreeDescend(Export* e, OctreePath* path, const int* c, int level, bool make) {
    int keep = path->depth;
    if (keep < 0) {
        if (!e->root && (!make || !(e->root = exportNew<PixelOctree>(e)))) return nullptr;
        path->node[0] = e->root;
        keep = 0;
    } else {
        uint32_t x = (uint32_t)(c[0] ^ path->c[0]) | (uint32_t)(c[1] ^ path->c[1]) | (uint32_t)(c[2] ^ path->c[2]);
        if (x) {
            int shared = e->n - (31 - __builtin_clz(x));   // levels below it choose by a differing bit
            if (shared < keep) keep = shared < 0 ? 0 : shared;
        }
    }
    for (int i = 0; i < 3; i++) path->c[i] = c[i];
    PixelOctree* node = path->node[keep];
    for (int l = keep; l < level; l++) {
        int k = octreeChild(c, e->n - l);
        if (!node->sons[k] && (!make || !(node->sons[k] = exportNew<PixelOctree>(e)))) {
            path->depth = l;
            return nullptr;
        }
        node = node->sons[k];
        path->node[l + 1] = node;
    }
    path->depth = level > keep ? level : keep;
    return level >= keep ? node : path->node[level];
}

static ExportPixel* octreeFindOrAdd(Export* e, OctreePath* path, const int* c) {
    PixelOctree* node = octreeDescend(e, path, c, e->n, true);
    if (!node) return nullptr;
    ExportPixel** leaf = &node->leaves[octreeChild(c, 0)];
    if (!*leaf) *leaf = pixelNew(e, c);
    return *leaf;
}

static bool dvexelBuildOctree(Export* e) {
    OctreePath path;
    path.depth = -1;
    for (ExportQuad* q = e->quads; q; q = q->next)
        for (int i = 0; i < 4; i++)
            if (!(q->v[i] = octreeFindOrAdd(e, &path, q->c[i]))) return false;
    return true;
}

// ---------------------------------------------------------------- triangulation

void triAdd(Export* e, const int* row, ExportPixel* p0, ExportPixel* p1, ExportPixel* p2, ExportPixel* p3,
            ExportMat* mat) {
    if (p3 && !e->quadsAllowed) {
        triAdd(e, row, p0, p1, p2, nullptr, mat);
        triAdd(e, row, p0, p2, p3, nullptr, mat);
        return;
    }
    ExportTri* t = exportNew<ExportTri>(e);
    if (!t) return;
    t->p[0] = p0;
    t->p[1] = p1;
    t->p[2] = p2;
    t->p[3] = p3;
    t->mat = mat;
    t->row = row;
    t->next = e->tris;
    e->tris = t;
    e->triCount++;
}

// Every vertex in the closed box [lo, hi], in child order 0-7 or 7-0.
struct EdgeWalk {
    int lo[3], hi[3];
    bool ascending;
    OctreePath* path;   // shared by the walks of one triangulation
    ExportPixel** out;
    int64_t count, capacity;
    bool failed;
};

static void walkAdd(EdgeWalk* w, ExportPixel* p) {
    if (w->count == w->capacity) {
        int64_t c = w->capacity ? 2 * w->capacity : 64;
        ExportPixel** out = static_cast<ExportPixel**>(std::realloc(w->out, sizeof(ExportPixel*) * c));
        if (!out) {
            w->failed = true;
            return;
        }
        w->out = out;
        w->capacity = c;
    }
    w->out[w->count++] = p;
}

static void pixelIterate(EdgeWalk* w, PixelOctree* node, int ox, int oy, int oz, int size) {
    if (!node) return;
    int h = size >> 1;
    for (int i = 0; i < 8; i++) {
        int k = w->ascending ? i : 7 - i;
        int o[3] = {ox + (k & 4 ? h : 0), oy + (k & 2 ? h : 0), oz + (k & 1 ? h : 0)};
        bool meets = true;
        for (int a = 0; a < 3; a++)
            if ((int64_t)o[a] + h - 1 < w->lo[a] || o[a] > w->hi[a]) meets = false;
        if (!meets) continue;
        if (size > 2)
            pixelIterate(w, node->sons[k], o[0], o[1], o[2], h);
        else if (node->leaves[k])
            walkAdd(w, node->leaves[k]);
    }
}

// pixelIterate for a box that is flat on every axis but `axis`: of the eight
// children only the two whose bits match the fixed coordinates can meet it,
// in the same order, so the walk costs a path per level instead of eight box
// tests per node.
static void segmentIterate(EdgeWalk* w, PixelOctree* node, int axis, int o, int size) {
    int h = size >> 1, shift = __builtin_ctz((unsigned)h);
    int base = 0;
    for (int a = 0; a < 3; a++)
        if (a != axis) base |= ((w->lo[a] >> shift) & 1) << (2 - a);
    int bit = 1 << (2 - axis);
    bool low = (int64_t)o + h - 1 >= w->lo[axis], high = o + h <= w->hi[axis];
    if (size == 2) {
        ExportPixel* a = low ? node->leaves[base] : nullptr;
        ExportPixel* b = high ? node->leaves[base | bit] : nullptr;
        if (!w->ascending) std::swap(a, b);
        if (a) walkAdd(w, a);
        if (b) walkAdd(w, b);
        return;
    }
    PixelOctree* first = low ? node->sons[base] : nullptr;
    PixelOctree* second = high ? node->sons[base | bit] : nullptr;
    if (!w->ascending) {
        if (second) segmentIterate(w, second, axis, o + h, h);
        if (first && !w->failed) segmentIterate(w, first, axis, o, h);
    } else {
        if (first) segmentIterate(w, first, axis, o, h);
        if (second && !w->failed) segmentIterate(w, second, axis, o + h, h);
    }
}

static int64_t coordSum(const int* c) { return (int64_t)c[0] + c[1] + c[2]; }

// The octree's vertices on the edge from a to b, in order from a.
static void edgeVertices(Export* e, EdgeWalk* w, const int* a, const int* b) {
    w->count = 0;
    int axis = 0, moving = 0;
    for (int i = 0; i < 3; i++) {
        w->lo[i] = a[i] < b[i] ? a[i] : b[i];
        w->hi[i] = a[i] < b[i] ? b[i] : a[i];
        if (w->lo[i] != w->hi[i]) {
            axis = i;
            moving++;
        }
    }
    w->ascending = coordSum(b) > coordSum(a);
    if (moving > 1) {
        pixelIterate(w, e->root, 0, 0, 0, 2 * e->G);
        return;
    }
    // Above the smallest node holding both ends the walk follows one path:
    // start at that node.
    uint32_t x = (uint32_t)(w->lo[axis] ^ w->hi[axis]);
    int top = x ? 31 - __builtin_clz(x) : 0;   // the highest bit where the ends differ
    int size = 2 << top;
    PixelOctree* node = octreeDescend(e, w->path, w->lo, e->n - top, false);
    if (!node) return;
    if (x) {
        segmentIterate(w, node, axis, w->lo[axis] & ~(size - 1), size);
    } else if (ExportPixel* p = node->leaves[octreeChild(w->lo, 0)]) {
        walkAdd(w, p);   // both ends at one point
    }
}

// A strip one unit wide: walk its two long edges together, so that no
// triangle is degenerate and no vertex on either long edge is left out.
static void exportStrip(Export* e, EdgeWalk* wa, EdgeWalk* wb, ExportQuad* q, int first) {
    const int* c0 = q->c[first];
    const int* c1 = q->c[(first + 1) % 4];
    const int* c2 = q->c[(first + 2) % 4];
    const int* c3 = q->c[(first + 3) % 4];
    edgeVertices(e, wa, c0, c1);
    edgeVertices(e, wb, c3, c2);
    if (wa->failed || wb->failed) {
        e->failed = true;
        return;
    }
    int64_t p = wa->count - 1, r = wb->count - 1;
    if (p <= 1 && r <= 1) {
        triAdd(e, q->row, q->v[0], q->v[1], q->v[2], q->v[3], q->mat);
        return;
    }
    int64_t sa = coordSum(c0), sb = coordSum(c3);
    int64_t i = 0, j = 0;
    while (i < p || j < r) {
        bool advanceA;
        if (i == p) {
            advanceA = false;
        } else if (j == r) {
            advanceA = true;
        } else {
            int64_t da = std::llabs(coordSum(&wa->out[i + 1]->x) - sa);
            int64_t db = std::llabs(coordSum(&wb->out[j + 1]->x) - sb);
            advanceA = da <= db;
        }
        if (advanceA) {
            triAdd(e, q->row, wa->out[i], wa->out[i + 1], wb->out[j], nullptr, q->mat);
            i++;
        } else {
            triAdd(e, q->row, wb->out[j], wa->out[i], wb->out[j + 1], nullptr, q->mat);
            j++;
        }
    }
}

static void dvexelExportOctree(Export* e) {
    OctreePath path;
    path.depth = -1;
    EdgeWalk wa{}, wb{};
    wa.path = wb.path = &path;
    for (ExportQuad* q = e->quads; q && !e->failed; q = q->next) {
        if (e->loose) {
            triAdd(e, q->row, q->v[0], q->v[1], q->v[2], q->v[3], q->mat);
            continue;
        }
        int64_t l1 = std::llabs(coordSum(q->c[1]) - coordSum(q->c[0]));
        int64_t l2 = std::llabs(coordSum(q->c[2]) - coordSum(q->c[1]));
        if (l1 == 1 || l2 == 1) {
            exportStrip(e, &wa, &wb, q, l1 == 1 ? 1 : 0);
            continue;
        }
        int m[3];
        for (int a = 0; a < 3; a++) m[a] = (q->c[1][a] + q->c[3][a]) >> 1;
        ExportPixel* centre = pixelNew(e, m);
        if (!centre) break;
        ExportTri* before = e->tris;
        int64_t countBefore = e->triCount;
        for (int k = 0; k < 4; k++) {
            edgeVertices(e, &wa, q->c[k], q->c[k + 1]);
            if (wa.failed) {
                e->failed = true;
                break;
            }
            for (int64_t i = 1; i < wa.count; i++) triAdd(e, q->row, wa.out[i - 1], wa.out[i], centre, nullptr, q->mat);
        }
        if (e->triCount - countBefore == 4) {
            e->tris = before;
            e->triCount = countBefore;
            e->pixels = centre->next;
            e->pixelCount--;
            triAdd(e, q->row, q->v[0], q->v[1], q->v[2], q->v[3], q->mat);
        }
    }
    std::free(wa.out);
    std::free(wb.out);
    e->quads = nullptr;
}

// ---------------------------------------------------------------- the Export

Export* dvexelExportCreate(const ExportInput* in) {
    Export* e = static_cast<Export*>(std::calloc(1, sizeof(Export)));
    if (!e) return nullptr;
    e->main = strbufNew();
    e->mtl = strbufNew();
    e->n = in->n;
    e->G = 1 << in->n;
    e->scale = in->scale;
    e->unit = exportUnit(in->unitIndex);
    e->colour = in->colour;
    e->loose = in->loose;
    e->quadsAllowed = in->quadsAllowed;
    if (!e->main || !e->mtl) e->failed = true;
    if (!e->failed) dvexelImportVrt(e, in);
    if (!e->failed) dvexelSimplify(e);
    if (!e->failed) dvexelMakeQuads(e);
    if (!e->failed) dvexelBuildOctree(e);
    if (!e->failed) dvexelExportOctree(e);
    if (e->failed) {
        dvexelExportRelease(e);
        return nullptr;
    }
    return e;
}

const char* dvexelExportData(Export* e, int64_t* length) {
    *length = strbufLen(e->main);
    return strbufData(e->main);
}

const char* dvexelExportMtl(Export* e, int64_t* length) {
    *length = strbufLen(e->mtl);
    return strbufData(e->mtl);
}

void dvexelExportRelease(Export* e) {
    if (!e) return;
    strbufRelease(e->main);
    strbufRelease(e->mtl);
    exportChunksFree(e->chunks);
    exportChunksFree(e->spare);
    std::free(e);
}

void pixelReverse(Export* e) {
    ExportPixel* r = nullptr;
    for (ExportPixel* p = e->pixels; p;) {
        ExportPixel* next = p->next;
        p->next = r;
        r = p;
        p = next;
    }
    e->pixels = r;
}

void triDispatchInMat(Export* e) {
    for (ExportTri* t = e->tris; t;) {
        ExportTri* next = t->next;
        t->next = t->mat->tris;
        t->mat->tris = t;
        t = next;
    }
    e->tris = nullptr;
}

void dvexelClearPixels(Export* e) {
    for (ExportPixel* p = e->pixels; p; p = p->next) p->number = -1;
}

ExportPixel* dvexelMarkPixels(ExportTri* polygons) {
    ExportPixel* list = nullptr;
    for (ExportTri* t = polygons; t; t = t->next)
        for (ExportPixel* p : t->p)
            if (p && p->number < 0) {
                p->number = 0;
                p->marked = list;
                list = p;
            }
    return list;
}

int dvexelEnumerateSubPixels(ExportPixel* list, int start) {
    for (ExportPixel* p = list; p; p = p->marked) p->number = start++;
    return start;
}

void dvexelClearSubPixels(ExportPixel* list) {
    for (ExportPixel* p = list; p; p = p->marked) p->number = -1;
}

void exportSplit(ExportTri* tris, ExportTri** lists) {
    for (int d = 0; d < 6; d++) lists[d] = nullptr;
    // The material lists its polygons oldest first; each direction's list runs newest first.
    for (ExportTri* t = tris; t;) {
        ExportTri* next = t->next;
        int d = t->row[3];
        t->next = lists[d];
        lists[d] = t;
        t = next;
    }
}

// ---------------------------------------------------------------- natives

bool exportArgs(Thread* th, int nargs, ExportInput* in, int unitIndex) {
    std::memset(in, 0, sizeof(*in));
    Value nv = stackGet(th, nargs - 1);
    Block* mesh = valueBinary(stackGet(th, nargs - 2));
    Block* offsets = valueTable(stackGet(th, nargs - 3));
    float scale = valueToFloat(stackGet(th, nargs - 4));
    int stride = valueToInt(stackGet(th, nargs - 5));
    if (!mesh || !offsets || tableSize(offsets) < 7 || valueIsNil(nv)) return false;
    int n = valueToInt(nv);
    if (n < 0 || n > 29) return false;
    in->n = n;
    in->mesh = reinterpret_cast<const float*>(binaryBytes(mesh));
    in->floats = binaryLength(mesh) / 4;
    for (int i = 0; i < 7; i++) {
        int64_t o = valueToInt(blockSlots(offsets)[i]);
        in->offsets[i] = o < 0 ? 0 : (o > in->floats ? in->floats : o);
    }
    in->stride = stride < 1 ? 3 : stride;
    in->scale = scale;
    in->unitIndex = unitIndex;
    float g = scale * (float)(1 << n), u = scale * exportUnit(unitIndex);
    if (!std::isfinite(scale) || !std::isfinite(g) || !std::isfinite(u)) return false;
    return true;
}

int exportResult(Thread* th, int nargs, Export* e, bool pair) {
    if (!e || e->main->failed || (pair && e->mtl->failed)) {
        dvexelExportRelease(e);
        return stackResult(th, nargs, NIL);
    }
    int base = th->top;
    int64_t len;
    const char* data = dvexelExportData(e, &len);
    Block* s = _pushBinary(th, len);
    if (s) {
        pagesAdviseHuge(binaryBytes(s), len);
        std::memcpy(binaryBytes(s), data, (size_t)len);
    }
    if (s && pair) {
        data = dvexelExportMtl(e, &len);
        Block* m = _pushBinary(th, len);
        if (m) std::memcpy(binaryBytes(m), data, (size_t)len);
        Block* t = m ? _pushTable(th, 2) : nullptr;
        if (t) {
            memorySet(th->memory, t, 0, stackGet(th, 2));
            memorySet(th->memory, t, 1, stackGet(th, 1));
            stackSet(th, 2, stackGet(th, 0));
            stackDrop(th, 2);
        } else {
            s = nullptr;
        }
    }
    dvexelExportRelease(e);
    if (!s) {
        stackDrop(th, th->top - base);
        return stackResult(th, nargs, NIL);
    }
    return stackResultTop(th, nargs);
}

int exportResultDirect(Thread* th, int nargs, Export* e, int64_t length,
                       void (*write)(const Export*, unsigned char*, void*), void* context) {
    Block* b = e && length >= 0 ? _pushBinary(th, length) : nullptr;
    if (b) {
        pagesAdviseHuge(binaryBytes(b), length);
        write(e, reinterpret_cast<unsigned char*>(binaryBytes(b)), context);
    }
    dvexelExportRelease(e);
    return b ? stackResultTop(th, nargs) : stackResult(th, nargs, NIL);
}
