// What the machine fuzz targets check of a running machine: its snapshot
// reads back into a machine whose own snapshot is the same bytes.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "EmuTO.h"

inline void fuzzTo7SnapshotSame(EmulatorState* e) {
    int64_t n = 0;
    uint8_t* image = emulatorImage(e, &n);
    if (!image) abort();
    EmulatorState* again = emulatorFromImage(image, n);
    if (!again) abort();
    int64_t m = 0;
    uint8_t* second = emulatorImage(again, &m);
    if (!second || m != n || std::memcmp(image, second, (size_t)n) != 0) abort();
    emulatorImageRelease(again, second);
    emulatorImageRelease(e, image);
    emulatorDelete(again);
}
