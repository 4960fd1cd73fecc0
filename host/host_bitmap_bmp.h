// The reader of uncompressed BMP files (Windows and OS/2 core headers).
#pragma once
#include <cstdint>

// Little-endian readers: the value at p, and the position after it.
const uint8_t* readint2(const uint8_t* p, int* value);
const uint8_t* readint4(const uint8_t* p, int* value);

// Pixels blue, green, red, alpha, top row first, or NULL when refused.
uint8_t* stdloadBmp(const uint8_t* bytes, int64_t length, int* width, int* height);
void stdloadBmpRelease(uint8_t* pixels);
