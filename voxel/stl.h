// Binary STL reading, the axis permutation shared with the OBJ reader, and
// the bounding box of a vertex array.
#pragma once
#include <cstdint>

#include "host_3zidavu.h"

// The output slots of x, y and z under axis argument p (below -4 acts as 0).
void meshAxisSlots(int p, int* slots);

// The triangle count of a binary STL, or -1000 when it is not accepted. With
// outputs, fills 9 floats a triangle and one 16-bit colour word a triangle
// (sized from the count); *anyColour tells whether a word is not 0.
int64_t stlLoad(const uint8_t* data, int64_t length, int axis, float* triangles, uint16_t* colours,
                bool* anyColour);

int dvexelStlToFloats(Thread* th, void* user);
int dvexelMeshRange(Thread* th, void* user);
