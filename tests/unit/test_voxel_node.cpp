// The voxel octree's shape stream: the format's cases as one table read both
// ways, round trips of trees the voxeliser makes, and a chain as deep as its
// stream is long, released on a small stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "export.h"
#include "mesh.h"
#include "node.h"

namespace {

// Shapes as text: F full, E empty, - NULL, (c0 ... c7) split.
VoxelNode* parseShape(const char*& s) {
    char c = *s++;
    if (c == '-') return nullptr;
    if (c == 'F') return nodeCreate(VOXEL_FULL);
    if (c == 'E') return nodeCreate(VOXEL_EMPTY);
    VoxelNode* n = nodeCreate(VOXEL_SPLIT);
    for (VoxelNode*& child : n->children) child = parseShape(s);
    s++;   // ')'
    return n;
}

VoxelNode* shape(const char* text) { return parseShape(text); }

// A full node's children (kept by the fill's collapse) are not part of its shape.
std::string describe(const VoxelNode* n) {
    if (!n) return "-";
    if (n->type == VOXEL_FULL) return "F";
    if (n->type == VOXEL_EMPTY) return "E";
    std::string s = "(";
    for (const VoxelNode* c : n->children) s += describe(c);
    return s + ")";
}

std::string save(VoxelNode* root) {
    StringBuffer* b = strbufNew();
    nodeSave(b, root);
    std::string s(strbufData(b), (size_t)strbufLen(b));
    strbufRelease(b);
    return s;
}

VoxelNode* load(const std::string& s, int* levels) {
    return nodeLoad(reinterpret_cast<const uint8_t*>(s.data()), (int64_t)s.size(), levels);
}

int depth(const VoxelNode* n) {
    if (!n || n->type == VOXEL_EMPTY) return 0;
    int d = 0;
    if (n->type == VOXEL_SPLIT)
        for (const VoxelNode* c : n->children) d = std::max(d, depth(c));
    return d + 1;
}

}  // namespace

TEST(ShapeStream, FormatCases) {
    using std::string;
    struct Case {
        const char* name;
        const char* shape;   // nullptr: the NULL root
        string stream;
        int levels;          // -1: the stream is not read back into this shape
        bool saved;          // the shape saves as the stream
    };
    const Case cases[] = {
        {"full root", "F", string("\0", 1), 1, true},
        {"root split into eight full children", "(FFFFFFFF)", "\xFF" + string(8, '\0'), 2, true},
        {"empty root", "E", "", 0, true},
        {"NULL root", nullptr, "", -1, true},
        {"empty and NULL children are not written", "(F-EEEEEE)", string("\x01\0", 2), -1, true},
        // Children of 0 and 7 are queued 7 first; the next level again runs backwards.
        {"levels run in the reverse order of discovery", "((FEEEEEEE)EEEEEE(EEEEEEEF))",
         string("\x81\x80\x01\0\0", 5), 3, true},
        {"a full child among split ones", "(FEEEEEE(EEEEEEEF))", string("\x81\x80\0\0", 4), 3, true},
        {"a missing byte leaves its node full", "(FFEEEEEE)", "\x03", 1, false},
        {"the first missing byte is the last child's", "(FFFFFFF(FEEEEEEE))", "\xFF\x01", 2, false},
        {"bytes after the last level are ignored", "F", string("\0\x07\x01", 3), 1, false},
    };
    for (const Case& c : cases) {
        if (c.saved) {
            VoxelNode* t = c.shape ? shape(c.shape) : nullptr;
            EXPECT_EQ(save(t), c.stream) << c.name;
            // The level lists leave no link behind.
            if (t) {
                EXPECT_EQ(t->link, nullptr) << c.name;
            }
            nodeRelease(t);
        }
        if (c.levels < 0) continue;
        int levels = -1;
        VoxelNode* t = load(c.stream, &levels);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(describe(t), c.shape) << c.name;
        EXPECT_EQ(levels, c.levels) << c.name;
        nodeRelease(t);
    }
}

TEST(ShapeStream, LoadedNodesAreFreshAndFullOnesAreWhite) {
    int levels;
    VoxelNode* t = load(std::string("\x81\x80", 2), &levels);
    ASSERT_TRUE(t);
    for (const VoxelNode* n : {t, t->children[0], t->children[7], t->children[7]->children[7]}) {
        EXPECT_EQ(n->mark, 0);
        EXPECT_EQ(n->link, nullptr);
        EXPECT_EQ(n->colour, 0xFFFFFF);
    }
    EXPECT_EQ(t->children[0]->type, VOXEL_FULL);
    nodeRelease(t);
}

namespace {

void addBox(std::vector<float>& tris, const float* lo, const float* hi) {
    float c[8][3];
    for (int k = 0; k < 8; k++)
        for (int a = 0; a < 3; a++) c[k][a] = (k >> (2 - a) & 1) ? hi[a] : lo[a];
    // Counter-clockwise seen from outside, corner k = 4x + 2y + z.
    static const int quads[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    for (const auto& q : quads)
        for (int t : {0, 1}) {
            int idx[3] = {q[0], q[1 + t], q[2 + t]};
            for (int i : idx) tris.insert(tris.end(), c[i], c[i] + 3);
        }
}

}  // namespace

TEST(ShapeStream, VoxeliserShapesRoundTrip) {
    std::mt19937 rng(4103);
    std::uniform_real_distribution<float> u(0.02f, 0.98f);
    int rounds = 0;
    for (int round = 0; round < 24; round++) {
        std::vector<float> tris;
        int n = 2 + round % 5;
        int boxes = 1 + round % 4;
        for (int b = 0; b < boxes; b++) {
            float lo[3], hi[3];
            for (int a = 0; a < 3; a++) {
                float p = u(rng), q = u(rng);
                lo[a] = std::min(p, q);
                hi[a] = std::max(p, q);
            }
            addBox(tris, lo, hi);
        }
        if (round % 6 == 5) {   // a tilted triangle: thin shells, split nodes down to the voxel
            const float t[9] = {0.1f, 0.2f, 0.3f, 0.9f, 0.4f, 0.15f, 0.35f, 0.85f, 0.8f};
            tris.insert(tris.end(), t, t + 9);
        }
        VoxelNode* tree = meshOctoization(tris.data(), (int64_t)tris.size() / 9, nullptr, 0xFFFFFF, n);
        ASSERT_TRUE(tree);
        std::string s = save(tree);
        int levels;
        VoxelNode* back = load(s, &levels);
        ASSERT_TRUE(back);
        EXPECT_EQ(describe(back), describe(tree)) << "round " << round;
        EXPECT_EQ(levels, depth(tree)) << "round " << round;
        EXPECT_EQ(save(back), s);
        if (depth(tree) > 2) rounds++;
        nodeRelease(back);
        nodeRelease(tree);
    }
    EXPECT_GT(rounds, 12);
}

namespace {

struct Deep {
    std::string stream, saved;
    int levels = 0;
    bool loaded = false;
};

void* deepChain(void* arg) {
    Deep* d = static_cast<Deep*>(arg);
    VoxelNode* t = load(d->stream, &d->levels);
    d->loaded = t != nullptr;
    d->saved = save(t);
    nodeRelease(t);
    return nullptr;
}

}  // namespace

TEST(ShapeStream, DeepChainOnASmallStack) {
    // Each byte splits the last node and keeps one child: a chain of 20000 levels.
    Deep d;
    d.stream.assign(20000, '\x40');
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, deepChain, &d), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(d.loaded);
    EXPECT_EQ(d.levels, 20000);
    // The last child has no byte left: it stays full and saves as 0.
    EXPECT_EQ(d.saved, d.stream + std::string(1, '\0'));
}
