// Calls a registered native the way the interpreter does and insists on its
// contract: success and exactly one result in place of the arguments.
#pragma once
#include <cstdlib>
#include <initializer_list>

#include "interpreter.h"
#include "memory.h"

inline Value fuzzCallNative(Thread* th, Native* n, std::initializer_list<Value> args) {
    int depth = th->top;
    for (Value v : args) stackPush(th, v);
    if (n->fn(th, n->user) != 0 || th->top != depth + 1) abort();
    return stackGet(th, 0);
}
