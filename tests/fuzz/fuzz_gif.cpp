// Any bytes through both GIF readers: NULL or a picture within the reader's
// size limits, whose every pixel can be read.
#include <cstdint>
#include <cstdlib>

#include "host_mgif.h"
#include "host_image.h"
#include "fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int w = -1, h = -1;
    uint8_t* pixels = fuzzGifScreenModest(data, size) ? stdloadGif(data, (int64_t)size, &w, &h) : nullptr;
    fuzzImageCheck(pixels, w, h);
    stdloadGifRelease(pixels);
    // The animation reader: every frame within the screen and the shared total.
    GifPicture* p = stdloadGifAnimated(data, (int64_t)size);
    int64_t total = 0;
    for (GifFrame* f = p ? p->first : nullptr; f; f = f->next) {
        if (f->x < 0 || f->y < 0 || (int64_t)f->x + f->width > p->width || (int64_t)f->y + f->height > p->height)
            abort();
        fuzzImageCheck(f->pixels, f->width, f->height);
        total += (int64_t)f->width * f->height;
    }
    if (total > IMAGE_MAX_PIXELS) abort();
    stdloadGifAnimatedRelease(p);
    return 0;
}
