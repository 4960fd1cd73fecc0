#include "alloc.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#define ZLK_ALLOC_MAPS 1
#else
#define ZLK_ALLOC_MAPS 0
#endif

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
    bool mapped;      // pages of its own (else a malloc)
    bool own;         // one large block, not a chunk shared by small ones
};

namespace {

constexpr size_t ALLOC_CHUNK = 64 * 1024;
// An arena that keeps growing gets larger chunks, up to this, with pages of
// their own that are all set up at once: one fault per page of a busy arena
// was a large part of a big compilation's time.
constexpr size_t ALLOC_CHUNK_MAX = 1024 * 1024;
constexpr size_t ALLOC_ALIGN = alignof(std::max_align_t);
constexpr size_t PACKED_ALIGN = alignof(void*) > alignof(int64_t) ? alignof(void*) : alignof(int64_t);

size_t alignUp(size_t n, size_t align) { return (n + align - 1) & ~(align - 1); }

// The record is padded so that the data after it is aligned like malloc's.
constexpr size_t RECORD_SIZE = (sizeof(AllocRecord) + ALLOC_ALIGN - 1) & ~(ALLOC_ALIGN - 1);

unsigned char* chunkData(AllocRecord* r) { return reinterpret_cast<unsigned char*>(r) + RECORD_SIZE; }

AllocRecord* chunkCreate(size_t capacity) {
    if (capacity > SIZE_MAX - RECORD_SIZE) return nullptr;
    AllocRecord* r = nullptr;
    bool mapped = false;
#if ZLK_ALLOC_MAPS
    if (capacity > ALLOC_CHUNK && capacity <= ALLOC_CHUNK_MAX) {
        void* pages = mmap(nullptr, RECORD_SIZE + capacity, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (pages != MAP_FAILED) {
            r = static_cast<AllocRecord*>(pages);
            mapped = true;
        }
    }
#endif
    if (!r) r = static_cast<AllocRecord*>(malloc(RECORD_SIZE + capacity));
    if (!r) return nullptr;
    r->used = 0;
    r->capacity = capacity;
    r->mapped = mapped;
    return r;
}

void chunkFree(AllocRecord* r) {
#if ZLK_ALLOC_MAPS
    if (r->mapped) {
        munmap(r, RECORD_SIZE + r->capacity);
        return;
    }
#endif
    free(r);
}

void* allocBlock(Alloc* alloc, size_t size, size_t align) {
    if (!alloc) return nullptr;
    // A zero size still gives a distinct block: callers read NULL as a failure.
    if (size > SIZE_MAX - ALLOC_ALIGN) return nullptr;
    size_t need = alignUp(size ? size : 1, align);
    AllocRecord* head = alloc->first;
    if (ZLK_ALLOC_CHUNKS && head) {
        size_t at = alignUp(head->used, align);
        if (at <= head->capacity && head->capacity - at >= need) {
            head->used = at + need;
            return chunkData(head) + at;
        }
    }
    bool own = !ZLK_ALLOC_CHUNKS || need > ALLOC_CHUNK / 4;
    // The next chunk doubles the current one (record included: whole pages).
    size_t chunk = ALLOC_CHUNK;
    if (head && !own) {
        size_t total = 2 * ALLOC_CHUNK;
        while (total <= head->capacity + RECORD_SIZE && total < ALLOC_CHUNK_MAX) total *= 2;
        chunk = total - RECORD_SIZE;
    }
    AllocRecord* r = chunkCreate(own ? need : chunk);
    if (!r) return nullptr;
    r->used = need;
    r->own = own;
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

}  // namespace

Alloc* allocCreate() {
    Alloc* alloc = static_cast<Alloc*>(malloc(sizeof(Alloc)));
    if (alloc) alloc->first = nullptr;
    return alloc;
}

void* allocMalloc(Alloc* alloc, size_t size) { return allocBlock(alloc, size, ALLOC_ALIGN); }

void* allocMallocPacked(Alloc* alloc, size_t size) { return allocBlock(alloc, size, PACKED_ALIGN); }

void allocReset(Alloc* alloc) {
    if (!alloc || !alloc->first) return;
    AllocRecord* keep = alloc->first;
    AllocRecord* record = keep->next;
    while (record) {
        AllocRecord* next = record->next;
        chunkFree(record);
        record = next;
    }
    keep->next = nullptr;
    // A block of its own is not kept: it may be large.
    if (keep->own) {
        chunkFree(keep);
        alloc->first = nullptr;
        return;
    }
    keep->used = 0;
}

void allocDelete(Alloc* alloc) {
    if (!alloc) return;
    AllocRecord* record = alloc->first;
    while (record) {
        AllocRecord* next = record->next;
        chunkFree(record);
        record = next;
    }
    free(alloc);
}

void pagesAdviseHuge(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t HUGE = (uintptr_t)2 << 20;
    uintptr_t from = ((uintptr_t)p + HUGE - 1) & ~(HUGE - 1), to = ((uintptr_t)p + bytes) & ~(HUGE - 1);
    if (p && to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}
