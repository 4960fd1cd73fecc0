/*
 * Decodes GIF data held in memory through giflib, and encodes pixels as GIF. stdloadGif composites
 * every image onto one canvas of palette indices, then converts it to blue, green, red, alpha.
 * stdloadGifAnimated keeps each image as its own frame in a linked list, with its graphic control
 * values. stdmakeGif maps pixels onto a palette and writes a single image. Both readers cap the
 * pixels decoded across all images at IMAGE_MAX_PIXELS.
 */
#include "host_mgif.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_image.h"
#include "host_quantize.h"

namespace {
struct MemoryRead {
    const uint8_t* data;
    int64_t length;
    int64_t position;
};
// The four interlace passes start at rows 0, 4, 2 and 1 and step 8, 8, 4 and 2: for a height of 5
// the rows come as 0, 4, 2, 1, 3.
const int InterlacedOffset[] = {0, 4, 2, 1};
const int InterlacedJumps[] = {8, 8, 4, 2};
}   // namespace

int ZlkGifReadFunc(GifFileType* gif, GifByteType* buffer, int n) {
    MemoryRead* in = static_cast<MemoryRead*>(gif->UserData);
    int64_t left = in->length - in->position;
    // A request past the end gets only what is left, and a negative one 0 bytes, so giflib sees a
    // short read rather than bytes beyond length.
    int64_t count = n < 0 ? 0 : n < left ? n : left;
    std::memcpy(buffer, in->data + in->position, (size_t)count);
    in->position += count;
    return (int)count;
}

// Rows of one image in the order they are stored: the four passes when interlaced.
template <typename Row>
static bool forEachRow(bool interlaced, int height, Row row) {
    if (!interlaced) {
        for (int y = 0; y < height; y++)
            if (!row(y)) return false;
        return true;
    }
    for (int p = 0; p < 4; p++)
        for (int y = InterlacedOffset[p]; y < height; y += InterlacedJumps[p])
            if (!row(y)) return false;
    return true;
}

namespace {
// What graphic control blocks say, in force until the next one.
struct Control {
    // -1 means no value: no graphic control block has been read yet, or, for transparent, the last
    // one had its transparency flag clear.
    int transparent = -1;
    int delay = -1;
    int disposal = -1;
};
}   // namespace

// Reads an extension's blocks; a graphic control block (its first sub-block,
// when it holds the four bytes) replaces the control state.
static bool readExtension(GifFileType* gif, Control* control) {
    int code;
    GifByteType* block;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    // Byte 0 is the sub-block's length. Byte 1 packs the transparency flag in bit 0 and the
    // disposal method in bits 2 to 4. Bytes 2 and 3 hold the delay low byte first, and byte 4 the
    // transparent index: 0x2C, 0x01 gives a delay of 300.
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        control->transparent = block[1] & 1 ? block[4] : -1;
        control->delay = block[2] | block[3] << 8;
        control->disposal = block[1] >> 2 & 7;
    }
    while (block)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    return true;
}

namespace {
struct GifRead {
    GifFileType* gif;
    uint8_t* pixels;   // the result; its last quarter holds the canvas of indices
    uint8_t* line;
};
}   // namespace

static uint8_t* compose(GifRead* r, int* width, int* height) {
    GifFileType* gif = r->gif;
    int64_t sw = gif->SWidth, sh = gif->SHeight;
    if (!imageSizeAllowed(sw, sh)) return nullptr;
    // The indices live at the end of the pixels' own block, so that a picture
    // costs its pixels and no more.
    r->pixels = imagePixelsAlloc(sw * sh * 4);
    r->line = static_cast<uint8_t*>(std::malloc((size_t)sw));
    if (!r->pixels || !r->line) return nullptr;
    uint8_t* canvas = r->pixels + 3 * sw * sh;
    // The canvas starts filled with the background index, or 0 when there is no global map; pixels
    // no image covers keep it.
    int background = gif->SColorMap ? gif->SBackGroundColor : 0;
    std::memset(canvas, background, (size_t)(sw * sh));
    Control control;
    int64_t decoded = 0;
    const ColorMapObject* map = nullptr;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return nullptr;
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            if (!readExtension(gif, &control)) return nullptr;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) return nullptr;
            int64_t left = gif->Image.Left, top = gif->Image.Top, w = gif->Image.Width, h = gif->Image.Height;
            // The values are 64-bit so that left + w cannot overflow; one image reaching outside
            // the screen refuses the whole file.
            if (left + w > sw || top + h > sh) return nullptr;
            // All the images of a file together stay within one picture's worth of pixels.
            decoded += w * h;
            if (decoded > IMAGE_MAX_PIXELS) return nullptr;
            // Each image uses its own map when it has one; the last map seen is the one the whole
            // canvas is converted with.
            map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
            int transparent = control.transparent;
            bool ok = forEachRow(gif->Image.Interlace, (int)h, [&](int y) {
                uint8_t* dst = canvas + (top + y) * sw + left;
                // Without transparency the row is decoded straight into the canvas. With it, the
                // row goes into line first, and only indices other than the transparent one are
                // copied, so earlier images show through.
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
    // Forward, in place: pixel i ends at byte 4 i + 3, before index i + 1 at 3 n + i + 1.
    uint8_t* pixels = r->pixels;
    for (int64_t i = 0; i < sw * sh; i++) {
        // The index is read before p is written: for the last pixel, byte 4 i + 3 is that index's
        // own byte.
        int k = canvas[i];
        uint8_t* p = pixels + 4 * i;
        // An index beyond the map is black.
        GifColorType c = k < map->ColorCount ? map->Colors[k] : GifColorType{0, 0, 0};
        p[0] = c.Blue, p[1] = c.Green, p[2] = c.Red, p[3] = 255;
    }
    *width = (int)sw;
    *height = (int)sh;
    // Clearing r->pixels hands the block to the caller, so the free in stdloadGif leaves it alone;
    // on any earlier return the partial block is freed there.
    r->pixels = nullptr;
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
    std::free(r.pixels);
    std::free(r.line);
    return pixels;
}

void stdloadGifRelease(uint8_t* pixels) { std::free(pixels); }

// ---------------------------------------------------------------- animations

static void gifImageDelete(GifFrame* frame) {
    // Walks next until null, freeing each frame's pixels and then the frame; a frame left with
    // null pixels is fine, since free ignores null.
    while (frame) {
        GifFrame* next = frame->next;
        std::free(frame->pixels);
        std::free(frame);
        frame = next;
    }
}

void stdloadGifAnimatedRelease(GifPicture* picture) {
    if (!picture) return;
    gifImageDelete(picture->first);
    std::free(picture);
}

static GifColorType mapColour(const ColorMapObject* map, int index) {
    // An index beyond the map is black.
    return map && index >= 0 && index < map->ColorCount ? map->Colors[index] : GifColorType{0, 0, 0};
}

// The first colour absent from the map, red varying fastest, then green, then
// blue. A map holds at most 256 colours, so one of the first 257 candidates
// (every red with green and blue 0, then green 1) is absent: only those are
// looked up, at once for the whole map, not a scan of the map per candidate.
static int findBGcolor(const ColorMapObject* map) {
    // present[g << 8 | r] marks the colours with blue 0 and green 0 or 1. For a map holding
    // (0,0,0) and (1,0,0) the first gap is index 2, returned as 0x020000, red 2.
    bool present[512] = {};
    for (int k = 0; k < map->ColorCount; k++) {
        const GifColorType& c = map->Colors[k];
        if (c.Blue == 0 && c.Green <= 1) present[c.Green << 8 | c.Red] = true;
    }
    for (int i = 0; i < 512; i++)
        if (!present[i]) return (i & 255) << 16 | (i >> 8) << 8;
    return 0;
}

// Frames are appended in file order through tail, each linked in before its pixels are filled. A
// failure part way thus leaves every allocated frame in the list for stdloadGifAnimatedRelease.
static bool readFrames(GifFileType* gif, GifPicture* picture) {
    GifFrame** tail = &picture->first;
    Control control;
    int64_t decoded = 0;
    std::vector<GifByteType> line;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
        if (type == TERMINATE_RECORD_TYPE) return true;
        if (type == EXTENSION_RECORD_TYPE) {
            if (!readExtension(gif, &control)) return false;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
        int64_t left = gif->Image.Left, top = gif->Image.Top, w = gif->Image.Width, h = gif->Image.Height;
        // Besides fitting in the screen, each frame must pass imageSizeAllowed on its own, and the
        // running sum over frames must stay within the pixel cap.
        if (left + w > picture->width || top + h > picture->height || !imageSizeAllowed(w, h)) return false;
        decoded += w * h;
        if (decoded > IMAGE_MAX_PIXELS) return false;
        const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
        if (!map) return false;
        GifFrame* f = static_cast<GifFrame*>(std::calloc(1, sizeof(GifFrame)));
        if (!f) return false;
        *tail = f;
        tail = &f->next;
        f->x = (int)left, f->y = (int)top, f->width = (int)w, f->height = (int)h;
        // A frame under a transparency flag gets a marker colour that no entry of its map has.
        f->transparent = control.transparent >= 0 ? findBGcolor(map) : -1;
        f->delay = control.delay;
        f->disposal = control.disposal;
        f->pixels = static_cast<uint8_t*>(std::malloc((size_t)(w * h * 4)));
        if (!f->pixels) return false;
        line.resize((size_t)w);
        bool ok = forEachRow(gif->Image.Interlace, (int)h, [&](int y) {
            if (DGifGetLine(gif, line.data(), (int)w) == GIF_ERROR) return false;
            uint8_t* p = f->pixels + (int64_t)y * w * 4;
            for (int64_t x = 0; x < w; x++, p += 4) {
                if (line[x] == control.transparent) {
                    int m = f->transparent;
                    // The marker goes in blue, green, red order with alpha 0; the blue of
                    // findBGcolor's result is always 0.
                    p[0] = m & 255, p[1] = m >> 8 & 255, p[2] = m >> 16 & 255, p[3] = 0;
                } else {
                    GifColorType c = mapColour(map, line[x]);
                    p[0] = c.Blue, p[1] = c.Green, p[2] = c.Red, p[3] = 255;
                }
            }
            return true;
        });
        if (!ok) return false;
    }
}

GifPicture* stdloadGifAnimated(const uint8_t* bytes, int64_t length) {
    if (!bytes || length < 6 || std::memcmp(bytes, "GIF", 3) != 0) return nullptr;
    MemoryRead in = {bytes, length, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&in, ZlkGifReadFunc, &error);
    if (!gif) return nullptr;
    GifPicture* picture = static_cast<GifPicture*>(std::calloc(1, sizeof(GifPicture)));
    bool ok = picture != nullptr;
    if (ok) {
        picture->width = gif->SWidth;
        picture->height = gif->SHeight;
        // The background is the global map's colour at the background index, packed as 0xRRGGBB;
        // with no global map, or an index beyond it, it is black.
        GifColorType c = mapColour(gif->SColorMap, gif->SBackGroundColor);
        picture->background = c.Red << 16 | c.Green << 8 | c.Blue;
        ok = readFrames(gif, picture);
    }
    DGifCloseFile(gif, &error);
    if (!ok) {
        stdloadGifAnimatedRelease(picture);
        return nullptr;
    }
    return picture;
}

// ---------------------------------------------------------------- writing

namespace {
struct GifOutput {
    ImageOutput out;
    bool failed;
};
}   // namespace

int ZlkGifWriteFunc(GifFileType* gif, const GifByteType* bytes, int n) {
    GifOutput* o = static_cast<GifOutput*>(gif->UserData);
    // On a failed append giflib is told 0 bytes were written, and failed records it so that
    // stdmakeGif refuses the result even if giflib carries on.
    if (n <= 0) return 0;
    if (!imageOutputAppend(&o->out, bytes, n, true)) {
        o->failed = true;
        return 0;
    }
    return n;
}

static bool writeGif(GifFileType* gif, int width, int height, int bits, int interlace, const ColorMapObject* map,
                     uint8_t* indices) {
    // The map goes out as the global colour table and the image descriptor carries none, so every
    // index refers to that map.
    if (EGifPutScreenDesc(gif, width, height, bits, 0, map) == GIF_ERROR) return false;
    if (EGifPutImageDesc(gif, 0, 0, width, height, interlace != 0, nullptr) == GIF_ERROR) return false;
    // Rows are sent in storage order, the four passes when interlace is set, so that an interlaced
    // file holds them in pass order.
    return forEachRow(interlace != 0, height,
                      [&](int y) { return EGifPutLine(gif, indices + (int64_t)y * width, width) != GIF_ERROR; });
}

uint8_t* stdmakeGif(const uint8_t* pixels, int width, int height, int bits, int interlace, const uint8_t* palette,
                    int64_t* length) {
    // giflib writes sides modulo 65536.
    if (!pixels || width < 1 || height < 1 || width > 65535 || height > 65535 || bits < 1 || bits > 8)
        return nullptr;
    // bits 3 gives 8 colours, and a palette, when given, must then hold 3 × 8 = 24 bytes.
    int colours = 1 << bits;
    GifOutput o = {{}, false};
    bool started = imageOutputStart(&o.out, 4096);
    ColorMapObject* map = GifMakeMapObject(colours, nullptr);
    uint8_t* indices = static_cast<uint8_t*>(std::malloc((size_t)width * height));
    bool ok = started && map && indices;
    if (ok) {
        std::memset(map->Colors, 0, sizeof(GifColorType) * colours);
        if (palette) {
            for (int k = 0; k < colours; k++)
                map->Colors[k] = GifColorType{palette[3 * k], palette[3 * k + 1], palette[3 * k + 2]};
            ProjectBuffer(width, height, colours, pixels, (int64_t)width * 4, 4, 2, 1, 0, indices, map->Colors);
        } else {
            int n = colours;
            ok = QuantizeBuffer(width, height, &n, pixels, (int64_t)width * 4, 4, 2, 1, 0, indices, map->Colors) == 1;
        }
    }
    if (ok) {
        int error = 0;
        GifFileType* gif = EGifOpen(&o, ZlkGifWriteFunc, &error);
        ok = gif && writeGif(gif, width, height, bits, interlace, map, indices);
        // The handle is closed even when writing failed. A failing close also fails the result, as
        // does any append that ZlkGifWriteFunc saw fail.
        if (gif && EGifCloseFile(gif, &error) == GIF_ERROR) ok = false;
        ok = ok && !o.failed;
    }
    GifFreeMapObject(map);
    std::free(indices);
    // Reached on every path, also when imageOutputStart failed, so imageOutputFinish is always
    // called, with ok false when anything above failed.
    return imageOutputFinish(&o.out, ok, length);
}

void stdmakeGifRelease(uint8_t* bytes) { std::free(bytes); }
