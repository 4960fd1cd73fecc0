// The host part of the VM context: package chain, release list, event loop.
#pragma once
#include <cstdint>

struct Memory;

typedef void (*ReleaseFn)(void* data);

struct HostRelease {
    ReleaseFn release;
    void* data;
    HostRelease* next;
};

struct HostState {
    uint32_t started;
    HostRelease* releases;
    void* argument;   // kept, not read
};

void hostInit(Memory* memory, void* argument);
int hostStart(Memory* memory);
int hostRegister(Memory* memory, ReleaseFn release, void* data);
void hostDelete(Memory* memory);
int hostLoop(Memory* memory);
