#include "alloc.h"

#include <cstdlib>

struct AllocRecord {
    void* block;
    AllocRecord* next;
};

Alloc* allocCreate() {
    Alloc* alloc = static_cast<Alloc*>(malloc(sizeof(Alloc)));
    if (alloc) alloc->first = nullptr;
    return alloc;
}

void* allocMalloc(Alloc* alloc, size_t size) {
    if (!alloc) return nullptr;
    // malloc(0) may give NULL, which callers would read as a failure.
    void* block = malloc(size ? size : 1);
    if (!block) return nullptr;
    AllocRecord* record = static_cast<AllocRecord*>(malloc(sizeof(AllocRecord)));
    if (!record) {
        free(block);
        return nullptr;
    }
    record->block = block;
    record->next = alloc->first;
    alloc->first = record;
    return block;
}

void allocDelete(Alloc* alloc) {
    if (!alloc) return;
    AllocRecord* record = alloc->first;
    while (record) {
        AllocRecord* next = record->next;
        free(record->block);
        free(record);
        record = next;
    }
    free(alloc);
}
