// The binary STL writer.
#pragma once
#include "export.h"

Export* stlExport(const ExportInput* in);
// meshStlExport(n, mesh, offsets, scale, stride, with colour) -> S or nil
int dvexelStlExport(Thread* th, void* user);
