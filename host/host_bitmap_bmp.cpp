/*
 * Turns an uncompressed BMP file in memory into a buffer of 4-byte pixels (blue, green, red,
 * alpha), top row first. stdloadBmp reads the file header, then either the 40-byte header or the
 * 12-byte core header, and loads a palette for 8-bit images. It then checks that every row lies
 * inside the buffer and converts the image row by row through the little-endian helpers above.
 * stdloadBmpRelease gives such a buffer back.
 */
#include "host_bitmap_bmp.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "host_image.h"

const uint8_t* readint2(const uint8_t* p, int* value) {
    *value = p[0] | p[1] << 8;
    return p + 2;
}

const uint8_t* readint4(const uint8_t* p, int* value) {
    *value = (int)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
    return p + 4;
}

static int int4At(const uint8_t* bytes, int offset) {
    int v;
    readint4(bytes + offset, &v);
    return v;
}

static int int2At(const uint8_t* bytes, int offset) {
    int v;
    readint2(bytes + offset, &v);
    return v;
}

uint8_t* stdloadBmp(const uint8_t* bytes, int64_t length, int* width, int* height) {
    if (!bytes || length < 54 || bytes[0] != 'B' || bytes[1] != 'M') return nullptr;
    // The pixel data offset is read as unsigned, so it cannot go negative.
    int64_t offset = (uint32_t)int4At(bytes, 10);
    int header = int4At(bytes, 14);
    int64_t w, h;
    int bits;
    uint32_t palette[256] = {};
    if (header == 40) {
        w = int4At(bytes, 18);
        h = int4At(bytes, 22);
        bits = int2At(bytes, 28);
        // Any compression field other than 0 is refused.
        if (int4At(bytes, 30) != 0) return nullptr;
        if (bits == 8) {
            int64_t entries = (uint32_t)int4At(bytes, 46);
            // Counts of 0 or above 256 read a full 256-entry table; indices beyond the entries
            // read find the zeroed rest and come out black with alpha 0.
            if (entries == 0 || entries > 256) entries = 256;
            if (length < 54 + 4 * entries) return nullptr;
            for (int64_t i = 0; i < entries; i++) {
                const uint8_t* e = bytes + 54 + 4 * i;
                palette[i] = e[0] | e[1] << 8 | e[2] << 16;   // alpha 0
            }
        }
    } else if (header == 12) {
        w = int2At(bytes, 18);
        h = int2At(bytes, 20);
        bits = int2At(bytes, 24);
        if (bits == 8) {
            // 26 header bytes plus 256 three-byte entries.
            if (length < 794) return nullptr;
            for (int i = 0; i < 256; i++) {
                const uint8_t* e = bytes + 26 + 3 * i;
                palette[i] = e[0] | e[1] << 8 | e[2] << 16;
            }
        }
    } else {
        return nullptr;
    }
    if (bits != 1 && bits != 8 && bits != 24 && bits != 32) return nullptr;
    // A negative height means rows stored top first; INT_MIN has no positive twin.
    bool topDown = h < 0;
    if (h == INT_MIN) return nullptr;
    int64_t rows = topDown ? -h : h;
    if (w <= 0 || !imageSizeAllowed(w, rows)) return nullptr;
    // Rows are padded to 4 bytes: 3 pixels at 24 bits take 9 bytes, stored in 12.
    int64_t stride = (((w * bits + 7) >> 3) + 3) & ~(int64_t)3;
    // Compared with the bytes left after offset, so no row is read past length.
    if (offset > length || rows * stride > length - offset) return nullptr;
    uint8_t* pixels = imagePixelsAlloc(w * rows * 4);
    if (!pixels) return nullptr;
    for (int64_t r = 0; r < rows; r++) {
        const uint8_t* src = bytes + offset + r * stride;
        // Without a negative height the bottom row comes first, so file row r lands at rows - 1 -
        // r.
        uint8_t* dst = pixels + (topDown ? r : rows - 1 - r) * w * 4;
        for (int64_t x = 0; x < w; x++, dst += 4) {
            switch (bits) {
            case 8: {
                uint32_t c = palette[src[x]];
                dst[0] = c & 255, dst[1] = c >> 8 & 255, dst[2] = c >> 16 & 255, dst[3] = 0;
                break;
            }
            case 24:
                dst[0] = src[3 * x], dst[1] = src[3 * x + 1], dst[2] = src[3 * x + 2], dst[3] = 255;
                break;
            case 32:
                dst[0] = src[4 * x], dst[1] = src[4 * x + 1], dst[2] = src[4 * x + 2], dst[3] = 255;
                break;
            default: {
                // Bit 7 is the leftmost pixel; a set bit gives white, a clear one black, with no
                // palette used.
                uint8_t v = src[x >> 3] >> (7 - (x & 7)) & 1 ? 255 : 0;
                dst[0] = dst[1] = dst[2] = v, dst[3] = 255;
            }
            }
        }
    }
    *width = (int)w;
    *height = (int)rows;
    return pixels;
}

void stdloadBmpRelease(uint8_t* pixels) { std::free(pixels); }
