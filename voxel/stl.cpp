#include "host_3zidavu.h"

int dvexelStlToFloats(Thread* th, void*) { return stackResult(th, 2, NIL); }
int dvexelMeshRange(Thread* th, void*) { return stackResult(th, 1, NIL); }
