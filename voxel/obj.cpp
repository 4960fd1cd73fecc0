#include "host_3zidavu.h"

int dvexelobjParse(Thread* th, void*) { return stackResult(th, 2, NIL); }
