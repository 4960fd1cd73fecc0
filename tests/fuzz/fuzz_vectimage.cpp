// A "Vect" snapshot from arbitrary bytes must be refused or give a machine
// that runs 30000 cycles without fault; its own snapshot must then read back
// into a machine with the same snapshot.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vectrex_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::FILE* devnull = std::fopen("/dev/null", "w");
    e6809_notes(devnull);
    VectrexState* s = vectrexCreateFromImage(data, (int64_t)size);
    if (!s) return 0;
    const VectrexLine* lines;
    int n = vectrex_emu(s, 30000, &lines);
    if (n < 0 || n > VECTREX_MAX_LINES) abort();
    int64_t length = 0;
    uint8_t* image = vectrexMakeImage(s, &length);
    if (!image || length != VECTREX_IMAGE_SIZE) abort();
    VectrexState* again = vectrexCreateFromImage(image, length);
    if (!again) abort();
    uint8_t* second = vectrexMakeImage(again, &length);
    if (!second || std::memcmp(image, second, VECTREX_IMAGE_SIZE) != 0) abort();
    vectrexImageRelease(second);
    vectrexImageRelease(image);
    vectrex_release(again);
    vectrex_release(s);
    return 0;
}
