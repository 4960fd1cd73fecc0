// "FNT0" data from the input, then the rest of the input as text: loading,
// measuring and drawing in the three encodings, the atlas and the quads must
// stay inside their buffers whatever the header claims.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool tables = (initcolortab(), true);
    (void)tables;
    if (size < 2) return 0;
    // The first byte splits the input into font data and text.
    size_t split = size - 1 < 64 ? 0 : (size_t)data[0] * (size - 1) / 255;
    const uint8_t* font = data + 1;
    size_t fontLength = size - 1 - split;
    const char* text = reinterpret_cast<const char*>(data + 1 + fontLength);
    Font* f = zlkfontCreate();
    if (!f) abort();
    if (zlkfontLoad(f, font, (int64_t)fontLength) == 0) {
        Bitmap* b = zlkbitmapCreate(nullptr, 23, 17);
        for (int encoding : {0, 8, 16}) {
            if (zlkfontStringW(f, text, (int64_t)split, encoding) < 0) abort();
            for (int align : {0, 1, 2, 4, 8, 15})
                zlkbitmapDrawtext(b, (int)split % 40 - 20, (int)fontLength % 30 - 15, align, text, (int64_t)split,
                                  align & 1 ? 0xFFFFFF : -1, align & 2 ? 0x123456 : -1, f, encoding);
            std::vector<float> vtx(18 * (split + 1)), tc(12 * (split + 1));
            int64_t n = zlkfontQuads(f, text, (int64_t)split, -3.5f, -2.0f, 20.0f, 9.0f, encoding,
                                     (int64_t)split + 1, vtx.data(), tc.data());
            if (n < 0 || n > (int64_t)split + 1) abort();
        }
        // A big atlas is legitimate but costs memory: only the modest ones.
        if ((int64_t)f->height < 4096 && f->width / 8 < 4096) zlkbitmapDelete(zlkfontGetBitmap(nullptr, f, 0x102030));
        zlkbitmapDelete(b);
    }
    zlkfontDelete(f);
    return 0;
}
