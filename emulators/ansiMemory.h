// Allocation and copy calls of the Thomson emulator.
#pragma once
#include <cstddef>
#include <cstdint>

// Zero-filled; NULL when the size is 0, negative or cannot be had.
void* ansiAlloc(int64_t size);
void ansiFree(void* pointer);
void ansiMemcpy(void* destination, const void* source, int64_t size);
void ansiMemset(void* destination, int value, int64_t size);
