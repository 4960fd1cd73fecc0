// Any bytes through the BMP reader: NULL or a picture within the reader's
// size limits, whose every pixel can be read.
#include <cstdint>
#include <cstdlib>

#include "host_bitmap_bmp.h"
#include "host_image.h"
#include "fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int w = -1, h = -1;
    uint8_t* pixels = stdloadBmp(data, (int64_t)size, &w, &h);
    fuzzImageCheck(pixels, w, h);
    stdloadBmpRelease(pixels);
    return 0;
}
