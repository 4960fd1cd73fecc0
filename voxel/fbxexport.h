// The ASCII FBX 6.1 writer: one mesh with a material layer, a material per colour.
#pragma once
#include "export.h"

Export* fbxExport(const ExportInput* in);
// meshFbxExport(n, mesh, offsets, scale, stride, loose edges, unit index) -> S or nil
int dvexelFbxExport(Thread* th, void* user);
