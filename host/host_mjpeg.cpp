#include "host_mjpeg.h"

#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "host_image.h"
#include "host_jdatadst.h"
#include "host_jdatasrc.h"
#include "host_liblog.h"

namespace {
// The error manager carries the jump and what the error path frees, so that
// the frame calling setjmp holds nothing that a jump could leave stale.
struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
    uint8_t* pixels;
    JSAMPROW* rows;
    jpeg_progress_mgr progress;
    // Nothing of libjpeg's is logged: the data is no JPEG at all (the reading
    // chain's refusal), or the read ends on a limit of ours.
    bool quiet;
    // Every line of the picture has been decoded: an end of the data after
    // this point costs nothing of the picture.
    bool linesRead;
    void (*emitMessage)(j_common_ptr cinfo, int level);
};

// What a picture may cost: the largest one's pixels and a slack for libjpeg's
// working memory. libjpeg gets what the pixels leave: a progressive or
// multi-scan file keeps the whole picture's coefficients (2 to 6 bytes a
// pixel) beside them, and one that cannot have them is refused.
constexpr int64_t JPEG_BUDGET = IMAGE_MAX_PIXELS * 4 + ((int64_t)16 << 20);
constexpr int JPEG_MAX_SCANS = 500;
}   // namespace

// libjpeg's standard error manager would write its messages on standard
// error and end the process on an error: its errors and warnings go through
// the log channel at level 2 instead (host_liblog.h), with libjpeg's texts,
// and an error jumps back to the setjmp of the read or write. The standard
// emit_message decides which warnings are logged: a read logs its first
// only, as libjpeg's default does.
static void logMessage(j_common_ptr cinfo, const char* kind) {
    if (reinterpret_cast<ErrorManager*>(cinfo->err)->quiet) return;
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    liblogPrintf("libjpeg %s: %s\n", kind, text);
}

static void jpg_output_message(j_common_ptr cinfo) { logMessage(cinfo, "warning"); }

// The memory source warns when the data ends and hands the decoder an end
// marker, so that libjpeg would make up the lines it has no data for (grey,
// or a blurred progressive picture). Such a read is refused instead, as
// other readers refuse a truncated file; the other warnings are about data
// that is damaged but complete, and the picture stands.
static void jpg_emit_message(j_common_ptr cinfo, int level) {
    ErrorManager* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF && cinfo->is_decompressor && !e->linesRead) {
        logMessage(cinfo, "error");
        longjmp(e->jump, 1);
    }
    (*e->emitMessage)(cinfo, level);
}

void jpg_error_exit(j_common_ptr cinfo) {
    logMessage(cinfo, "error");
    longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// A progressive file can hold any number of scans, each a pass over the image.
static void scanLimit(j_common_ptr cinfo) {
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > JPEG_MAX_SCANS) {
        reinterpret_cast<ErrorManager*>(cinfo->err)->quiet = true;
        ERREXIT1(cinfo, JERR_NOT_COMPILED, 0);
    }
}

static void errorSetup(j_common_ptr cinfo, ErrorManager* e) {
    cinfo->err = jpeg_std_error(&e->pub);
    e->pub.error_exit = jpg_error_exit;
    e->pub.output_message = jpg_output_message;
    e->emitMessage = e->pub.emit_message;
    e->pub.emit_message = jpg_emit_message;
    e->quiet = false;
    e->linesRead = false;
    e->pixels = nullptr;
    e->rows = nullptr;
}

static bool jpgRead(jpeg_decompress_struct* cinfo, ErrorManager* e, const uint8_t* bytes, int64_t length) {
    if (setjmp(e->jump)) return false;
    jpeg_create_decompress(cinfo);
    e->progress = {scanLimit, 0, 0, 0, 0};
    cinfo->progress = &e->progress;
    zlkJpegMemorySrc(cinfo, bytes, length);
    jpeg_read_header(cinfo, TRUE);
    jpeg_calc_output_dimensions(cinfo);
    if (cinfo->output_components != 1 && cinfo->output_components != 3) return false;
    if (!imageSizeAllowed(cinfo->output_width, cinfo->output_height)) return false;
    cinfo->mem->max_memory_to_use = (long)(JPEG_BUDGET - (int64_t)cinfo->output_width * cinfo->output_height * 4);
    // libjpeg-turbo writes blue, green, red, 255 itself, from grey as well.
    cinfo->out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(cinfo);
    size_t w = cinfo->output_width, h = cinfo->output_height;
    e->pixels = imagePixelsAlloc((int64_t)(w * h * 4));
    e->rows = static_cast<JSAMPROW*>(std::malloc(h * sizeof(JSAMPROW)));
    if (!e->pixels || !e->rows) return false;
    for (size_t y = 0; y < h; y++) e->rows[y] = e->pixels + y * w * 4;
    while (cinfo->output_scanline < cinfo->output_height)
        jpeg_read_scanlines(cinfo, e->rows + cinfo->output_scanline, cinfo->output_height - cinfo->output_scanline);
    e->linesRead = true;
    jpeg_finish_decompress(cinfo);
    return true;
}

uint8_t* stdloadJpg(const uint8_t* bytes, int64_t length, int* width, int* height) {
    if (!bytes) return nullptr;
    jpeg_decompress_struct cinfo;
    ErrorManager e;
    std::memset(&cinfo, 0, sizeof cinfo);
    errorSetup(reinterpret_cast<j_common_ptr>(&cinfo), &e);
    // libjpeg refuses anything that does not start with the SOI marker.
    e.quiet = length < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8;
    bool ok = jpgRead(&cinfo, &e, bytes, length);
    if (ok) *width = (int)cinfo.output_width, *height = (int)cinfo.output_height;
    jpeg_destroy_decompress(&cinfo);
    std::free(e.rows);
    if (!ok) {
        std::free(e.pixels);
        return nullptr;
    }
    return e.pixels;
}

void stdloadJpgRelease(uint8_t* pixels) { std::free(pixels); }

int ZlkJpgWriteFunc(void* user, const uint8_t* bytes, size_t count) {
    return imageOutputAppend(static_cast<ImageOutput*>(user), bytes, (int64_t)count, true) ? 0 : -1;
}

static bool jpgWrite(jpeg_compress_struct* cinfo, ErrorManager* e, ImageOutput* out, const uint8_t* pixels, int width,
                     int height, int quality, int red, int green, int blue, int bpp) {
    if (setjmp(e->jump)) return false;
    jpeg_create_compress(cinfo);
    zlkJpegCallbackDest(cinfo, ZlkJpgWriteFunc, out);
    cinfo->image_width = (JDIMENSION)width;
    cinfo->image_height = (JDIMENSION)height;
    // The bitmap's own order goes in as it is; any other through a row of red, green, blue.
    bool direct = bpp == 4 && red == 2 && green == 1 && blue == 0;
    cinfo->input_components = direct ? 4 : 3;
    cinfo->in_color_space = direct ? JCS_EXT_BGRX : JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    if (!direct) {
        e->pixels = static_cast<uint8_t*>(std::malloc((size_t)width * 3));
        if (!e->pixels) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    }
    while (cinfo->next_scanline < cinfo->image_height) {
        const uint8_t* src = pixels + (size_t)cinfo->next_scanline * width * bpp;
        JSAMPROW row = const_cast<JSAMPROW>(src);
        if (!direct) {
            for (int x = 0; x < width; x++) {
                e->pixels[3 * x] = src[(size_t)x * bpp + red];
                e->pixels[3 * x + 1] = src[(size_t)x * bpp + green];
                e->pixels[3 * x + 2] = src[(size_t)x * bpp + blue];
            }
            row = e->pixels;
        }
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

uint8_t* stdmakeJpg(const uint8_t* pixels, int width, int height, int quality, int64_t* length, int red,
                    int green, int blue, int bytesPerPixel) {
    if (!pixels || width < 1 || height < 1 || bytesPerPixel < 3 || red < 0 || green < 0 || blue < 0 ||
        red >= bytesPerPixel || green >= bytesPerPixel || blue >= bytesPerPixel)
        return nullptr;
    ImageOutput out;
    if (!imageOutputStart(&out, 4096)) return nullptr;
    jpeg_compress_struct cinfo;
    ErrorManager e;
    std::memset(&cinfo, 0, sizeof cinfo);
    errorSetup(reinterpret_cast<j_common_ptr>(&cinfo), &e);
    bool ok = jpgWrite(&cinfo, &e, &out, pixels, width, height, quality, red, green, blue, bytesPerPixel);
    jpeg_destroy_compress(&cinfo);
    std::free(e.pixels);
    return imageOutputFinish(&out, ok, length);
}

void stdmakeJpgRelease(uint8_t* bytes) { std::free(bytes); }
