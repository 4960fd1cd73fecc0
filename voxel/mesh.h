// Mesh building: the visible faces of a Grid as coloured triangles, cached
// per leaf and rebuilt only where the program marked the tree dirty.
#pragma once
#include "host_3zidavu.h"

// meshBuild(grid, size, box, previous) -> [mesh, counts] or nil.
int dvexelMeshBuild(Thread* th, void* user);
