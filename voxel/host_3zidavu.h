// The voxel package: the Grid structure (a sparse voxel octree that programs
// build and edit), its package record, and the natives' registration.
#pragma once
#include <cstdint>

#include "memory.h"

// Fields of a Grid value (a nine-slot table).
enum GridField : int {
    GRID_SONS = 0,   // nil for a leaf, else a table of eight children
    GRID_TABS = 1,   // mesh cache: nil dirty, the clean marker, or twelve Floats
    GRID_MAT = 2,    // colour 0xRRGGBB, nil for white
    GRID_X = 3,
    GRID_Y = 4,
    GRID_Z = 5,
    GRID_W = 6,
    GRID_NEXT = 7,   // list of face neighbours
    GRID_TAG = 8,
    GRID_FIELDS = 9,
};

constexpr int FACE_BUFFERS = 12;

// Scratch floats for one leaf's faces.
struct FaceBuffer {
    float* data;
    int64_t used;       // in floats
    int64_t capacity;   // in floats
};

struct GridContext {
    Thread* thread;
    FaceBuffer buffers[FACE_BUFFERS];
    int64_t totals[FACE_BUFFERS];
    int64_t starts[FACE_BUFFERS];
    int64_t total;
    float* output;
    int64_t outputCount;
    int32_t box[6];   // x0 x1 y0 y1 z0 z1
    Block* clean;     // the clean marker; once set, the face buffers exist
    int emitted;
    int failed;       // an allocation failed during the walk in progress
    // The resampler's settings.
    float matrix[12];
    float half[3];
    float matrix15;
    int sourceSize;
};

// A node of a tree: its table when v is a Grid-shaped value, else NULL (absent).
inline Block* gridNode(Value v) {
    Block* b = valueTable(v);
    return b && tableSize(b) >= GRID_FIELDS ? b : nullptr;
}
inline Value gridGet(Block* node, int field) { return blockSlots(node)[field]; }
// The children table of an internal node; NULL for a leaf.
inline Block* gridSons(Block* node) { return valueTable(gridGet(node, GRID_SONS)); }
// Child k of an internal node, NULL when nil or missing.
inline Block* gridChild(Block* sons, int k) { return k < tableSize(sons) ? gridNode(blockSlots(sons)[k]) : nullptr; }

int dvexelInit(Memory* memory);
void dvexelRelease(void* context);
