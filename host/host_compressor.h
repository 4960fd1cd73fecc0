// The compressor package: a fixed-point dynamic-range compressor from 32-bit
// mixing frames to 16-bit stereo frames in a PCM buffer.
#pragma once
#include <cstdint>

struct Memory;

int compressorInit(Memory* memory);

// For tests: the level table and a compressor's gain table as made from
// these parameters (512 entries each).
void compressorTlog(uint16_t* out);
void compressorGainTable(float ratio, uint16_t* out);
