// Arena: blocks that live and die together (the compiler's records, the
// interpreter's tables). Blocks are not cleared.
#pragma once
#include <cstddef>

struct AllocRecord;
struct Alloc {
    AllocRecord* first;
};

Alloc* allocCreate();
// A block aligned like malloc's.
void* allocMalloc(Alloc* alloc, size_t size);
// A block aligned for pointers and ints only: the compiler's many small
// records (type nodes, labels, names) pack tighter.
void* allocMallocPacked(Alloc* alloc, size_t size);
// Frees every block at once; the memory of one chunk is kept for the next
// blocks, so that an arena emptied often touches no fresh memory.
void allocReset(Alloc* alloc);
void allocDelete(Alloc* alloc);

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes); a
// refusal, or no such pages, leaves ordinary ones. Where the machine backs
// its memory lazily, the first touch of each 4 KiB page is much of what a
// large fresh block (a picture, an export's output) costs.
void pagesAdviseHuge(void* p, size_t bytes);
