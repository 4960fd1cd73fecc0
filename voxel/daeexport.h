// The COLLADA 1.4.1 writer: one effect, material and geometry per colour,
// each geometry's vertices repeated per direction so every copy carries its
// face normal, and one node per geometry in a single visual scene.
#pragma once
#include "export.h"

// The document for the mesh, its visual scene named `scene`.
Export* daeExport(const ExportInput* in, const char* scene);
// meshDaeExport(n, mesh, offsets, scale, stride, loose edges, unit index) -> S or nil
int dvexelDaeExport(Thread* th, void* user);
