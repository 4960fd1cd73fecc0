#include "host_jdatasrc.h"

#include <jerror.h>

namespace {
// The decoder reads the caller's bytes where they are, in pieces as large as
// a size_t surely holds: its fast Huffman path runs only while a few
// kilobytes lie ahead in the buffer, so small copied pieces would keep it on
// the slow path for much of every piece.
constexpr int64_t PIECE = (int64_t)1 << 30;
struct MemorySource {
    jpeg_source_mgr pub;
    const uint8_t* data;
    int64_t length;
    int64_t position;
    JOCTET end[2];
    bool startOfFile;
};
}   // namespace

static void init_source(j_decompress_ptr cinfo) {
    reinterpret_cast<MemorySource*>(cinfo->src)->startOfFile = true;
}

static boolean fill_input_buffer(j_decompress_ptr cinfo) {
    MemorySource* src = reinterpret_cast<MemorySource*>(cinfo->src);
    int64_t left = src->length - src->position;
    if (left <= 0) {
        if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        // The reader's warning hook refuses the picture when its lines are
        // not all decoded yet; past them the end marker lets the decoder
        // finish.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->end[0] = 0xFF;
        src->end[1] = JPEG_EOI;
        src->pub.next_input_byte = src->end;
        src->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    size_t n = (size_t)(left < PIECE ? left : PIECE);
    src->pub.next_input_byte = src->data + src->position;
    src->position += (int64_t)n;
    src->pub.bytes_in_buffer = n;
    src->startOfFile = false;
    return TRUE;
}

static void skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    MemorySource* src = reinterpret_cast<MemorySource*>(cinfo->src);
    while (count > (long)src->pub.bytes_in_buffer) {
        count -= (long)src->pub.bytes_in_buffer;
        fill_input_buffer(cinfo);
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= (size_t)count;
}

static void term_source(j_decompress_ptr) {}

void zlkJpegMemorySrc(j_decompress_ptr cinfo, const uint8_t* bytes, int64_t length) {
    if (!cinfo->src) {
        MemorySource* src = static_cast<MemorySource*>(
            (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(MemorySource)));
        cinfo->src = &src->pub;
    }
    MemorySource* src = reinterpret_cast<MemorySource*>(cinfo->src);
    src->pub.init_source = init_source;
    src->pub.fill_input_buffer = fill_input_buffer;
    src->pub.skip_input_data = skip_input_data;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = term_source;
    src->data = bytes;
    src->length = length;
    src->position = 0;
    src->startOfFile = true;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
}
