// What core calls in the layers above it, declared here so that core includes
// none of their headers: the package registry (packages/registry.cpp) and the
// host's points of entry (host/host.cpp).
#pragma once

struct Memory;

// A package's registration function, under the name it is known by.
struct PackageEntry {
    const char* name;
    int (*init)(Memory* memory);
};

// Every package, standard and host together, in registration order.
extern const PackageEntry packageList[];
extern const int packageCount;

// Runs the list in order and gives 0, or the first non-zero result, at which
// it stops: the run then ends with that code.
int packagesRegister(Memory* memory);

void hostInit(Memory* memory, void* argument);
void hostDelete(Memory* memory);
int hostLoop(Memory* memory);
