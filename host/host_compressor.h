// The compressor package: a fixed-point dynamic-range compressor from 32-bit
// mixing frames to 16-bit stereo frames in a PCM buffer.
//
// For programs: the ratio is the inverse of the usual "N:1" figure: 1 leaves
// the level alone, 0.5 halves what passes the threshold (2:1), 0 is a
// limiter; a ratio above 1 counts as 1. RMS together with PEAK sums the
// squares of a window without dividing by its length. The release decays the
// smoothed reduction toward 0 whatever the level, so AVERAGE and RMS pump on
// steady tones when the release is short.
#pragma once
#include <cstdint>

struct Memory;

int compressorInit(Memory* memory);

// For tests: the level table and a compressor's gain table as made from
// these parameters (512 entries each).
void compressorTlog(uint16_t* out);
void compressorGainTable(float ratio, uint16_t* out);
