#include "host_mgif.h"

#include <cstdlib>
#include <cstring>

#include "host_image.h"

namespace {
struct MemoryRead {
    const uint8_t* data;
    int64_t length;
    int64_t position;
};
const int InterlacedOffset[] = {0, 4, 2, 1};
const int InterlacedJumps[] = {8, 8, 4, 2};
}   // namespace

int ZlkGifReadFunc(GifFileType* gif, GifByteType* buffer, int n) {
    MemoryRead* in = static_cast<MemoryRead*>(gif->UserData);
    int64_t left = in->length - in->position;
    int64_t count = n < 0 ? 0 : n < left ? n : left;
    std::memcpy(buffer, in->data + in->position, (size_t)count);
    in->position += count;
    return (int)count;
}

// Rows of one image in the order they are stored: the four passes when interlaced.
template <typename Row>
static bool forEachRow(GifFileType* gif, int height, Row row) {
    if (!gif->Image.Interlace) {
        for (int y = 0; y < height; y++)
            if (!row(y)) return false;
        return true;
    }
    for (int p = 0; p < 4; p++)
        for (int y = InterlacedOffset[p]; y < height; y += InterlacedJumps[p])
            if (!row(y)) return false;
    return true;
}

// The transparent index of a graphic control block, or -2 when the block is
// not one (or is too short to be read).
static int controlTransparent(int code, const GifByteType* block) {
    if (code != GRAPHICS_EXT_FUNC_CODE || !block || block[0] < 4) return -2;
    return block[1] & 1 ? block[4] : -1;
}

namespace {
struct GifRead {
    GifFileType* gif;
    uint8_t* canvas;
    uint8_t* line;
};
}   // namespace

static uint8_t* compose(GifRead* r, int* width, int* height) {
    GifFileType* gif = r->gif;
    int64_t sw = gif->SWidth, sh = gif->SHeight;
    if (!imageSizeAllowed(sw, sh)) return nullptr;
    r->canvas = static_cast<uint8_t*>(std::malloc((size_t)(sw * sh)));
    r->line = static_cast<uint8_t*>(std::malloc((size_t)sw));
    if (!r->canvas || !r->line) return nullptr;
    int background = gif->SColorMap ? gif->SBackGroundColor : 0;
    std::memset(r->canvas, background, (size_t)(sw * sh));
    int transparent = -1;
    int64_t decoded = 0;
    const ColorMapObject* map = nullptr;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return nullptr;
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* block;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return nullptr;
            int t = controlTransparent(code, block);
            if (t != -2) transparent = t;
            while (block)
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return nullptr;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) return nullptr;
            int64_t left = gif->Image.Left, top = gif->Image.Top, w = gif->Image.Width, h = gif->Image.Height;
            if (left + w > sw || top + h > sh) return nullptr;
            // All the images of a file together stay within one picture's worth of pixels.
            decoded += w * h;
            if (decoded > IMAGE_MAX_PIXELS) return nullptr;
            map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
            bool ok = forEachRow(gif, (int)h, [&](int y) {
                uint8_t* dst = r->canvas + (top + y) * sw + left;
                if (transparent < 0) return DGifGetLine(gif, dst, (int)w) != GIF_ERROR;
                if (DGifGetLine(gif, r->line, (int)w) == GIF_ERROR) return false;
                for (int64_t x = 0; x < w; x++)
                    if (r->line[x] != transparent) dst[x] = r->line[x];
                return true;
            });
            if (!ok) return nullptr;
        }
    }
    if (!map) map = gif->SColorMap;
    if (!map) return nullptr;
    uint8_t* pixels = static_cast<uint8_t*>(std::malloc((size_t)(sw * sh * 4)));
    if (!pixels) return nullptr;
    for (int64_t i = 0; i < sw * sh; i++) {
        uint8_t* p = pixels + 4 * i;
        int k = r->canvas[i];
        // An index beyond the map is black.
        GifColorType c = k < map->ColorCount ? map->Colors[k] : GifColorType{0, 0, 0};
        p[0] = c.Blue, p[1] = c.Green, p[2] = c.Red, p[3] = 255;
    }
    *width = (int)sw;
    *height = (int)sh;
    return pixels;
}

uint8_t* stdloadGif(const uint8_t* bytes, int64_t length, int* width, int* height) {
    if (!bytes || length < 6 || std::memcmp(bytes, "GIF", 3) != 0) return nullptr;
    MemoryRead in = {bytes, length, 0};
    int error = 0;
    GifRead r = {DGifOpen(&in, ZlkGifReadFunc, &error), nullptr, nullptr};
    if (!r.gif) return nullptr;
    uint8_t* pixels = compose(&r, width, height);
    DGifCloseFile(r.gif, &error);
    std::free(r.canvas);
    std::free(r.line);
    return pixels;
}

void stdloadGifRelease(uint8_t* pixels) { std::free(pixels); }
