// Wavefront OBJ text: positions, texture coordinates, triangles (faces as
// fans) and the material names, read by a token scanner in two passes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host_3zidavu.h"

struct ObjModel {
    std::vector<float> positions;   // three a vertex, in the permuted slots
    std::vector<float> textures;    // two a coordinate; slot 0 is (0, 0)
    std::vector<int32_t> faces;     // seven a triangle: p0 t0 p1 t1 p2 t2 material
    std::vector<std::string> libraries;
    std::vector<std::string> materials;
};

// NULL when a triangle names a position or texture slot that does not exist
// (after printing "obj error face ..." on standard output) or memory runs out.
ObjModel* objLoad(const char* text, int64_t length, int axis);
void objRelease(ObjModel* model);

int dvexelobjParse(Thread* th, void* user);
