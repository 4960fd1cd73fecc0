// Grid utilities and the voxeliser's octree.
#pragma once
#include "host_3zidavu.h"
