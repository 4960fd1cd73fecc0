/*
 * Passes libjpeg's compressed bytes to a caller's write function in pieces of at most CHUNK bytes:
 * zlkJpegCallbackDest installs the hooks, init_destination gives each image a buffer,
 * empty_output_buffer hands over each full buffer and term_destination the rest, and a non-zero
 * return from the write function ends compression through ERREXIT.
 */
#include "host_jdatadst.h"

#include <jerror.h>

namespace {
constexpr size_t CHUNK = 4096;
struct CallbackDestination {
    jpeg_destination_mgr pub;
    ZlkJpgWrite write;
    void* user;
    JOCTET* buffer;
};
}   // namespace

static void init_destination(j_compress_ptr cinfo) {
    CallbackDestination* d = reinterpret_cast<CallbackDestination*>(cinfo->dest);
    d->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, CHUNK));
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = CHUNK;
}

static boolean empty_output_buffer(j_compress_ptr cinfo) {
    CallbackDestination* d = reinterpret_cast<CallbackDestination*>(cinfo->dest);
    if (d->write(d->user, d->buffer, CHUNK) != 0) ERREXIT(cinfo, JERR_FILE_WRITE);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = CHUNK;
    return TRUE;
}

static void term_destination(j_compress_ptr cinfo) {
    CallbackDestination* d = reinterpret_cast<CallbackDestination*>(cinfo->dest);
    // Only the filled part goes out: right after a full buffer has been emptied n is 0 and no call
    // is made.
    size_t n = CHUNK - d->pub.free_in_buffer;
    if (n > 0 && d->write(d->user, d->buffer, n) != 0) ERREXIT(cinfo, JERR_FILE_WRITE);
}

void zlkJpegCallbackDest(j_compress_ptr cinfo, ZlkJpgWrite write, void* user) {
    // A destination block already in place is reused, so a second call only swaps the callbacks
    // and the user pointer.
    if (!cinfo->dest)
        cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(CallbackDestination)));
    CallbackDestination* d = reinterpret_cast<CallbackDestination*>(cinfo->dest);
    d->pub.init_destination = init_destination;
    d->pub.empty_output_buffer = empty_output_buffer;
    d->pub.term_destination = term_destination;
    d->write = write;
    d->user = user;
}
