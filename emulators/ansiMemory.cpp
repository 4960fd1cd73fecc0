/*
 * Thin wrappers over the C allocator and byte routines that take 64-bit sizes and do nothing for
 * sizes of zero or below.
 */
#include "ansiMemory.h"

#include <cstdlib>
#include <cstring>

void* ansiAlloc(int64_t size) {
    // A size that fits int64_t but not size_t is refused here, before it is narrowed.
    if (size <= 0 || (uint64_t)size > SIZE_MAX) return nullptr;
    return std::calloc(1, (size_t)size);
}

void ansiFree(void* pointer) {
    if (pointer) std::free(pointer);
}

void ansiMemcpy(void* destination, const void* source, int64_t size) {
    if (size > 0) std::memcpy(destination, source, (size_t)size);
}

void ansiMemset(void* destination, int value, int64_t size) {
    if (size > 0) std::memset(destination, value, (size_t)size);
}
