// The Wavefront OBJ writer with its MTL material library.
#pragma once
#include "export.h"

Export* objExport(const ExportInput* in);
// meshObjExport(n, mesh, offsets, scale, stride, loose edges, with colour) -> [model, library] or nil
int dvexelObjExport(Thread* th, void* user);
