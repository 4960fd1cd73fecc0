// Grid utilities and the voxeliser's octree.
#pragma once
#include "host_3zidavu.h"

// gridBuildGeometryNative(grid, size) -> 0
int dvexelGridBuildGeometryNative(Thread* th, void* user);
// gridMarkNative(start, tag, same colour, box, outside, size) -> count or nil
int dvexelGridMarkNative(Thread* th, void* user);
// gridManifoldNative(grid, size) -> list of boxes [x0 y0 z0 x1 y1 z1] or nil
int dvexelGridManifoldNative(Thread* th, void* user);
int dvexelGridSampler(Thread* th, void* user);

// The voxeliser's octree, outside the heap.
struct VoxelNode {
    int type;   // VOXEL_FULL, VOXEL_EMPTY or VOXEL_SPLIT
    int mark;   // reached from outside by the fill
    VoxelNode* children[8];
    VoxelNode* link;
    int64_t x, y, z, size;
    int colour;
};
constexpr int VOXEL_FULL = 0;
constexpr int VOXEL_EMPTY = 1;
constexpr int VOXEL_SPLIT = 2;

// NULL when memory runs out.
VoxelNode* nodeCreate(int type);
void nodeRelease(VoxelNode* node);
// Fills the empty regions that the outside of the world cube (edge n)
// cannot reach through face-adjacent empty cells.
void nodeFillInside(VoxelNode* root, int64_t n);
// Pushes the Grid value of the tree; NIL pushed (and false) when the heap runs out.
bool nodeToZlk(Thread* th, VoxelNode* node);

// The shape stream: one byte per present, non-empty node, level by level
// from the root (0 for a full node, the mask of its present children for a
// split one). Colours are not kept.
struct StringBuffer;
void nodeSave(StringBuffer* buffer, VoxelNode* root);
// The tree of a shape stream (one empty root for length 0 or less) and the
// number of levels read; NULL when memory runs out. A node whose byte is
// missing stays full; bytes after the last level are ignored.
VoxelNode* nodeLoad(const uint8_t* bytes, int64_t length, int* levels);
