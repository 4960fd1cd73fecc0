// Arena: blocks that live and die together (the compiler's records, the
// interpreter's tables). Blocks are not cleared.
#pragma once
#include <cstddef>

struct AllocRecord;
struct Alloc {
    AllocRecord* first;
};

Alloc* allocCreate();
void* allocMalloc(Alloc* alloc, size_t size);
void allocDelete(Alloc* alloc);
