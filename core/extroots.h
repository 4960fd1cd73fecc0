// The callback registry: host objects (windows, timers, sockets) that the host
// must find again by OS handle when an event arrives, kept alive meanwhile.
#pragma once
#include <cstdint>

#include "memory.h"

constexpr int EXTROOTS_BUCKETS = 256;

int extrootsInit(Memory* memory);
int extrootsGetavailableid(Memory* memory);
// Registers the value on top of the stack under (id, key); the stack is left as it was.
Value extrootsRegister(Thread* th, int id, int32_t key);
Value extrootsSearch(Memory* memory, int id, int32_t key);
int extrootsRemove(Memory* memory, int id, int32_t key);
bool extrootsEmpty(Memory* memory);
void extrootsStop(Memory* memory);
