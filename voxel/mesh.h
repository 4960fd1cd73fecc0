// Mesh building: the visible faces of a Grid as coloured triangles, cached
// per leaf and rebuilt only where the program marked the tree dirty.
#pragma once
#include "host_3zidavu.h"

// meshBuild(grid, size, box, previous) -> [mesh, counts] or nil.
int dvexelMeshBuild(Thread* th, void* user);

// The triangle voxeliser.
struct MeshTri {
    float p[9];      // corners in world units
    float box[6];    // min x, y, z, max x, y, z
    int value;       // colour 0xRRGGBB (mesh input) or material index (OBJ input)
    float uv[6];
};

// Whether the triangle meets the closed box [x0, x1] x [y0, y1] x [z0, z1].
bool polyAABBtest(const MeshTri* t, double x0, double x1, double y0, double y1, double z0, double z1);

struct VoxelNode;
// The voxeliser on mesh input (nine floats a triangle in the unit cube, one
// 16-bit colour word a triangle or NULL for the fallback colour) in a world of
// edge 2^n: the filled tree before its conversion to a Grid; NULL when memory
// runs out.
VoxelNode* meshOctoization(const float* triangles, int64_t count, const uint8_t* colours, int fallback, int n);
// meshOctoization(triangles, colours, default colour, n) -> Grid or nil
int dvexelMeshOctoization(Thread* th, void* user);
// objOctoization(positions, texture coordinates, faces, textures, n) -> Grid or nil
int dvexelObjOctoization(Thread* th, void* user);
