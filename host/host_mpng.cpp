#include "host_mpng.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "host_image.h"
#include "host_liblog.h"

namespace {
struct MemoryRead {
    const uint8_t* data;
    int64_t length;
    int64_t position;
};

// What a read leaves to free when libpng jumps back; it lives in the caller's
// frame, not in the frame that called setjmp.
struct PngRead {
    MemoryRead in;
    uint8_t* pixels;
    png_bytep* rows;
    int width, height;
};
}   // namespace

// libpng's own handlers would write on standard error: its errors and
// warnings go through the log channel at level 2 instead (host_liblog.h), with
// the texts libpng gives them. An error still jumps back to the setjmp of the
// read or write; the handler must not return.
static void mpng_error(png_structp png, png_const_charp message) {
    liblogPrintf("libpng error: %s\n", message);
    png_longjmp(png, 1);
}

static void mpng_warning(png_structp, png_const_charp message) { liblogPrintf("libpng warning: %s\n", message); }

void mpng_read_data(png_structp png, png_bytep out, png_size_t count) {
    MemoryRead* in = static_cast<MemoryRead*>(png_get_io_ptr(png));
    // A short read would leave libpng working on bytes nobody gave it.
    if ((uint64_t)(in->length - in->position) < (uint64_t)count) png_error(png, "read past the end of the data");
    std::memcpy(out, in->data + in->position, count);
    in->position += (int64_t)count;
}

static bool pngRead(png_structp png, png_infop info, PngRead* r) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &r->in, mpng_read_data);
    png_set_sig_bytes(png, 8);
    // Only the chunks the pixels need are read into memory: every other one is
    // skipped through a small buffer, so that a length a chunk claims costs no
    // memory, however large, and a claim past the data ends at the data's end.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (!imageSizeAllowed(w, h)) return false;
    png_set_expand(png);
    png_set_bgr(png);
    // RGB rows come with their alpha byte from libpng, straight into place.
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    int type = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) != 8 || (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGB_ALPHA) ||
        png_get_rowbytes(png, info) != (size_t)w * 4)
        return false;
    r->width = (int)w, r->height = (int)h;
    r->pixels = imagePixelsAlloc((int64_t)w * h * 4);
    r->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
    if (!r->pixels || !r->rows) return false;
    for (png_uint_32 y = 0; y < h; y++) r->rows[y] = r->pixels + (size_t)y * w * 4;
    png_read_image(png, r->rows);
    return true;
}

uint8_t* stdloadPng(const uint8_t* bytes, int64_t length, int* width, int* height) {
    if (!bytes || length < 8 || png_sig_cmp(bytes, 0, 8) != 0) return nullptr;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, mpng_error, mpng_warning);
    if (!png) return nullptr;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    PngRead r = {{bytes, length, 8}, nullptr, nullptr, 0, 0};
    bool ok = pngRead(png, info, &r);
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(r.rows);
    if (!ok) {
        std::free(r.pixels);
        return nullptr;
    }
    *width = r.width;
    *height = r.height;
    return r.pixels;
}

void stdloadPngRelease(uint8_t* pixels) { std::free(pixels); }

void mpng_write_data(png_structp png, png_bytep data, png_size_t count) {
    ImageOutput* out = static_cast<ImageOutput*>(png_get_io_ptr(png));
    if (!imageOutputAppend(out, data, (int64_t)count, false)) png_error(png, "output too long or out of memory");
}

void mpng_flush_data(png_structp) {}

namespace {
struct PngWrite {
    ImageOutput out;
    uint8_t* row;
};
}   // namespace

static bool pngWrite(png_structp png, png_infop info, PngWrite* w, const uint8_t* pixels, int width, int height,
                     int alpha, int swap) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &w->out, mpng_write_data, mpng_flush_data);
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (!swap) png_set_bgr(png);
    int n = alpha ? 4 : 3;
    w->row = static_cast<uint8_t*>(std::malloc((size_t)width * n));
    if (!w->row) png_error(png, "out of memory");
    for (int y = 0; y < height; y++) {
        const uint8_t* src = pixels + (size_t)y * width * 4;
        // Stored order as it is: libpng's BGR transform does the exchange.
        if (n == 4) {
            std::memcpy(w->row, src, (size_t)width * 4);
        } else {
            for (int x = 0; x < width; x++) std::memcpy(w->row + 3 * x, src + 4 * x, 3);
        }
        png_write_row(png, w->row);
    }
    png_write_end(png, info);
    return true;
}

uint8_t* stdmakePng(const uint8_t* pixels, int64_t* length, int width, int height, int alpha, int swap) {
    if (!pixels || width < 1 || height < 1) return nullptr;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, mpng_error, mpng_warning);
    if (!png) return nullptr;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return nullptr;
    }
    PngWrite w = {{}, nullptr};
    bool ok = imageOutputStart(&w.out, 16384) && pngWrite(png, info, &w, pixels, width, height, alpha, swap);
    png_destroy_write_struct(&png, &info);
    std::free(w.row);
    return imageOutputFinish(&w.out, ok, length);
}

void stdmakePngRelease(uint8_t* bytes) { std::free(bytes); }
