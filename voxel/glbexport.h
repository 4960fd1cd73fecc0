// The binary glTF 2.0 writer: one mesh per material under a scaling node.
#pragma once
#include "export.h"

Export* glbExport(const ExportInput* in);
// meshGlbExport(n, mesh, offsets, scale, stride, loose edges, unit index) -> S or nil
int dvexelGlbExport(Thread* th, void* user);
