// Program-built trees through every walk: the bytes make a few Grid nodes
// whose children, caches, lists and fields point anywhere (cycles, shared
// nodes, chains, wrong kinds). meshBuild, the adjacency build, flood marks
// and the manifold check must end without fault, each leaving one result on
// the stack, and the heap must stay consistent. The rest of the bytes are
// arrays for both voxelisers (any floats, indices, a small texture), whose
// Grid goes through meshBuild in turn.
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_vm.h"
#include "host_bitmap.h"
#include "host_3zidavu.h"
#include "mesh.h"
#include "node.h"

namespace {

// Reads past the end give 0, so the tree is always built in full, however short the input.
struct Bytes {
    const uint8_t* p;
    size_t n, at;
    uint8_t next() { return at < n ? p[at++] : 0; }
};

// Calls a native on the values pushed since base; aborts unless it leaves one result.
Value call(Thread* th, int (*native)(Thread*, void*), void* user, int base) {
    // The native must report success and leave exactly one value above base; anything else aborts.
    if (native(th, user) != 0 || th->top != base + 1) abort();
    return stackGet(th, 0);
}

Value smallInt(Bytes& b) {
    uint8_t v = b.next();
    // 0xFF gives nil, and every other byte gives its signed value: 0xFE gives -2 and 0x7F gives
    // 127.
    return v == 0xFF ? NIL : valueFromInt((int8_t)v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The zeroed context outlives the VM scope below and is released only after the VM is gone.
    GridContext* g = static_cast<GridContext*>(std::calloc(1, sizeof(GridContext)));
    if (!g) return 0;
    {
        FuzzVm vm;
        Thread* th = vm.m->current;
        Memory* m = vm.m;
        Bytes b{data, size, 0};
        int base = th->top;
        // The tree has 1..12 nodes.
        int count = 1 + b.next() % 12;
        Block* nodes = valueToBlock(stackPushmalloc(th, count, BlockKind::Table));
        for (int i = 0; i < count; i++) {
            Block* n = valueToBlock(stackPushmalloc(th, GRID_FIELDS, BlockKind::Table));
            // Pulling each node into the nodes table keeps it reachable while only the table stays
            // on the stack.
            memorySet(m, nodes, i, stackPull(th));
            (void)n;
        }
        for (int i = 0; i < count; i++) {
            Block* n = valueToBlock(blockSlots(nodes)[i]);
            uint8_t kind = b.next();
            if (kind & 1) {
                // kind is odd here; kind & 2 gives 8 children, otherwise kind % 11 does, so 5
                // gives 5 and 11 gives 0.
                Block* sons = valueToBlock(stackPushmalloc(th, (kind & 2) ? 8 : kind % 11, BlockKind::Table));
                for (int k = 0; k < tableSize(sons); k++) {
                    uint8_t c = b.next();
                    // Bytes from 0x80 up pick any node, the node itself included, so cycles and
                    // shared children arise.
                    memorySet(m, sons, k, c < 0x80 ? NIL : blockSlots(nodes)[c % count]);
                }
                memorySet(m, n, GRID_SONS, stackPull(th));
            }
            uint8_t mat = b.next();
            // An even byte is repeated into three bytes, so 0x12 gives 0x121212; an odd byte gives
            // nil.
            memorySet(m, n, GRID_MAT, mat & 1 ? NIL : valueFromInt((int32_t)(mat * 0x10101u)));
            uint8_t cache = b.next() % 4;
            if (cache == 1) {
                // The cache has 3 or 12 slots; an odd length byte leaves a slot nil, otherwise it
                // gets a zeroed binary of len % 80 bytes.
                Block* t = valueToBlock(stackPushmalloc(th, (b.next() & 1) ? 12 : 3, BlockKind::Table));
                for (int k = 0; k < tableSize(t); k++) {
                    uint8_t len = b.next();
                    if (len & 1) continue;
                    Value f = stackPushbinary(th, nullptr, len % 80);
                    if (valueBinary(f)) std::memset(binaryBytes(valueBinary(f)), 0, len % 80);
                    memorySet(m, t, k, stackPull(th));
                }
                memorySet(m, n, GRID_TABS, stackPull(th));
            } else if (cache == 2) {
                // The cache field can name a node instead, which is a table of the wrong kind.
                memorySet(m, n, GRID_TABS, blockSlots(nodes)[b.next() % count]);
            }
            for (int f = GRID_X; f <= GRID_W; f++) memorySet(m, n, f, smallInt(b));
            memorySet(m, n, GRID_TAG, smallInt(b));
            // nextG: a list of nodes, its last cell pointing back when asked.
            int cells = b.next() % 5;
            Value head = NIL;
            Block* last = nullptr;
            for (int k = 0; k < cells; k++) {
                Block* cell = valueToBlock(stackPushmalloc(th, 2, BlockKind::Table));
                memorySet(m, cell, 0, blockSlots(nodes)[b.next() % count]);
                memorySet(m, cell, 1, head);
                if (!last) last = cell;
                head = stackPull(th);
                // Rewritten on each pass so the field holds the newest head, which reaches every
                // earlier cell.
                memorySet(m, n, GRID_NEXT, head);   // keeps the list reachable
            }
            // last is the first cell built, so it is the tail; pointing it at the head closes a
            // loop.
            if (last && (b.next() & 1)) memorySet(m, last, 1, head);
        }
        Value root = blockSlots(nodes)[0];
        uint8_t sz = b.next();
        // 0xFF gives nil, a set high bit gives 0..-7 (0x83 gives -3), and any other byte gives 1
        // << (sz % 5), which is 1..16 (7 gives 4).
        Value sizeValue = sz == 0xFF ? NIL : valueFromInt(sz & 0x80 ? -(int)(sz & 7) : 1 << (sz % 5));
        // The box has 5 or 6 slots.
        Block* box = valueToBlock(stackPushmalloc(th, 6 + b.next() % 2 - 1, BlockKind::Table));
        // Each bound is -16..15, because -128 / 8 = -16 and 127 / 8 = 15.
        for (int k = 0; k < tableSize(box); k++) blockSlots(box)[k] = valueFromInt((int8_t)b.next() / 8);
        // Results are checked against this mark, so nodes and box stay below it across the calls.
        int at = th->top;   // nodes, box
        Value mesh = NIL;
        for (int round = 0; round < 2; round++) {
            stackPush(th, root);
            stackPush(th, sizeValue);
            stackPush(th, valueFromBlock(box));
            stackPush(th, mesh);
            Value r = call(th, dvexelMeshBuild, g, at);
            // If the result is a table, its first slot feeds the next round as the previous mesh;
            // otherwise the previous one is kept.
            if (Block* pair = valueTable(r)) mesh = blockSlots(pair)[0];
            stackDrop(th, 1);
            stackPush(th, mesh);   // kept for the next round
            at = th->top;
        }
        // Two flood marks from input-chosen nodes, with the adjacency build between them.
        for (int round = 0; round < 2; round++) {
            stackPush(th, blockSlots(nodes)[b.next() % count]);
            stackPush(th, smallInt(b));
            stackPush(th, valueFromInt(b.next() & 1));
            stackPush(th, valueFromBlock(box));
            stackPush(th, valueFromInt(b.next() & 1));
            stackPush(th, sizeValue);
            call(th, dvexelGridMarkNative, g, at);
            stackDrop(th, 1);
            if (round == 0) {
                stackPush(th, root);
                stackPush(th, sizeValue);
                call(th, dvexelGridBuildGeometryNative, g, at);
                stackDrop(th, 1);
            }
        }
        stackPush(th, root);
        stackPush(th, sizeValue);
        call(th, dvexelGridManifoldNative, g, at);
        stackDrop(th, 1);

        // Voxelisers on arbitrary arrays.
        uint8_t shape = b.next();
        // n is 0..5, except that 0xFF gives 255 % 6 - 7 = -4.
        int n = shape % 6 - (shape == 0xFF ? 7 : 0);
        // 0..3 whole triangles of nine floats, plus 0..8 extra floats when asked.
        size_t floatCount = (size_t)(b.next() % 4) * 9;
        if (b.next() & 1) floatCount += b.next() % 9;   // a partial triangle
        std::vector<float> tris(floatCount);
        for (float& f : tris) {
            uint8_t raw[4] = {b.next(), b.next(), b.next(), b.next()};
            std::memcpy(&f, raw, 4);
            if (raw[3] < 0xC0) f = raw[0] / 255.0f;   // mostly inside the world cube
        }
        stackPushbinary(th, tris.data(), (int64_t)tris.size() * 4);
        uint8_t words = b.next();
        if (words & 1) {
            // Two bytes per whole triangle, sometimes one more, so the length can be off by one.
            std::vector<uint8_t> w(tris.size() / 9 * 2 + (words & 2 ? 1 : 0));
            for (uint8_t& x : w) x = b.next();
            stackPushbinary(th, w.data(), (int64_t)w.size());
        } else {
            stackPush(th, NIL);
        }
        // One byte is repeated into all four bytes of the int.
        stackPush(th, valueFromInt((int32_t)(b.next() * 0x1010101u)));
        stackPush(th, valueFromInt(n));
        Value grid = call(th, dvexelMeshOctoization, g, at);
        // A negative n gives a size of 1.
        stackPush(th, valueFromInt(1 << (n < 0 ? 0 : n)));
        stackPush(th, valueFromBlock(box));
        stackPush(th, NIL);
        (void)grid;
        call(th, dvexelMeshBuild, g, at);   // grid size box nil -> one result
        stackDrop(th, 1);

        stackPushbinary(th, tris.data(), (int64_t)tris.size() * 4);   // positions
        // 2..8 floats, each in -4..3.97 (for example, -128 / 32 = -4).
        std::vector<float> uv(2 * (1 + b.next() % 4));
        for (float& f : uv) f = (int8_t)b.next() / 32.0f;
        if (b.next() == 0xFF) uv[0] = NAN;
        stackPushbinary(th, uv.data(), (int64_t)uv.size() * 4);
        // Groups of seven ints, sometimes with three more at the end; every value is -5..5.
        std::vector<int32_t> faces(7 * (b.next() % 4) + (b.next() & 1 ? 3 : 0));
        for (int32_t& f : faces) f = (int8_t)b.next() % 6;
        stackPushbinary(th, faces.data(), (int64_t)faces.size() * 4);
        if (b.next() & 1) {
            Block* textures = valueToBlock(stackPushmalloc(th, 2, BlockKind::Table));
            Bitmap* bmp = zlkbitmapCreate(m, 1 + b.next() % 3, 1 + b.next() % 3);
            if (bmp)
                for (int64_t i = 0; i < (int64_t)bmp->stride * bmp->height; i++) bmp->pixels[i] = b.next();
            // The bitmap is wrapped with bmpForget only when it exists and is stored in slot 1;
            // its stack copy is then dropped because the table holds it.
            memorySet(m, textures, 1, stackPushExternal(th, bmp, bmp ? bmpForget : nullptr, nullptr));
            stackDrop(th, 1);
        } else {
            stackPush(th, NIL);
        }
        stackPush(th, valueFromInt(n));
        call(th, dvexelObjOctoization, g, at);
        // The whole heap is checked once after every native has run.
        if (memoryVerify(m)) abort();
        // Everything pushed since base is removed before the VM goes out of scope.
        stackDrop(th, th->top - base);
    }
    dvexelRelease(g);
    return 0;
}
