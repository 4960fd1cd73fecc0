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
int dvexelMeshOctoization(Thread* th, void* user);
int dvexelObjOctoization(Thread* th, void* user);
