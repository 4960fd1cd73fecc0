#include "alloc.h"

#include <cstdint>
#include <cstdlib>

// Blocks are carved out of chunks: the compiler makes hundreds of thousands of
// small records, and one malloc (plus a record) for each was most of its time.
// Under AddressSanitizer every block keeps a malloc of its own so that an
// overrun of one block is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define ZLK_ALLOC_CHUNKS 0
#else
#define ZLK_ALLOC_CHUNKS 1
#endif

struct AllocRecord {
    AllocRecord* next;
    size_t used;      // bytes handed out from this chunk
    size_t capacity;  // bytes after the record
};

namespace {

constexpr size_t ALLOC_CHUNK = 64 * 1024;
constexpr size_t ALLOC_ALIGN = alignof(std::max_align_t);

size_t alignUp(size_t n) { return (n + ALLOC_ALIGN - 1) & ~(ALLOC_ALIGN - 1); }

// The record is padded so that the data after it is aligned like malloc's.
constexpr size_t RECORD_SIZE = (sizeof(AllocRecord) + ALLOC_ALIGN - 1) & ~(ALLOC_ALIGN - 1);

unsigned char* chunkData(AllocRecord* r) { return reinterpret_cast<unsigned char*>(r) + RECORD_SIZE; }

AllocRecord* chunkCreate(size_t capacity) {
    if (capacity > SIZE_MAX - RECORD_SIZE) return nullptr;
    AllocRecord* r = static_cast<AllocRecord*>(malloc(RECORD_SIZE + capacity));
    if (!r) return nullptr;
    r->used = 0;
    r->capacity = capacity;
    return r;
}

}  // namespace

Alloc* allocCreate() {
    Alloc* alloc = static_cast<Alloc*>(malloc(sizeof(Alloc)));
    if (alloc) alloc->first = nullptr;
    return alloc;
}

void* allocMalloc(Alloc* alloc, size_t size) {
    if (!alloc) return nullptr;
    // A zero size still gives a distinct block: callers read NULL as a failure.
    if (size > SIZE_MAX - ALLOC_ALIGN) return nullptr;
    size_t need = alignUp(size ? size : 1);
    AllocRecord* head = alloc->first;
    if (ZLK_ALLOC_CHUNKS && head && head->capacity - head->used >= need) {
        void* block = chunkData(head) + head->used;
        head->used += need;
        return block;
    }
    bool own = !ZLK_ALLOC_CHUNKS || need > ALLOC_CHUNK / 4;
    AllocRecord* r = chunkCreate(own ? need : ALLOC_CHUNK);
    if (!r) return nullptr;
    r->used = need;
    if (own && head) {
        // A large block goes behind the current chunk, which keeps filling.
        r->next = head->next;
        head->next = r;
    } else {
        r->next = head;
        alloc->first = r;
    }
    return chunkData(r);
}

void allocDelete(Alloc* alloc) {
    if (!alloc) return;
    AllocRecord* record = alloc->first;
    while (record) {
        AllocRecord* next = record->next;
        free(record);
        record = next;
    }
    free(alloc);
}
