#include "node.h"

int dvexelMeshOctoization(Thread* th, void*) { return stackResult(th, 4, NIL); }
int dvexelObjOctoization(Thread* th, void*) { return stackResult(th, 5, NIL); }
int dvexelGridSampler(Thread* th, void*) { return stackResult(th, 8, NIL); }
int dvexelGridBuildGeometryNative(Thread* th, void*) { return stackResult(th, 2, NIL); }
int dvexelGridMarkNative(Thread* th, void*) { return stackResult(th, 6, NIL); }
int dvexelGridManifoldNative(Thread* th, void*) { return stackResult(th, 2, NIL); }
