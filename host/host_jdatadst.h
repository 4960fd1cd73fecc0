// A libjpeg destination that hands the compressed bytes to a write function.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// Takes count bytes; non-zero when they could not be kept.
typedef int (*ZlkJpgWrite)(void* user, const uint8_t* bytes, size_t count);

void zlkJpegCallbackDest(j_compress_ptr cinfo, ZlkJpgWrite write, void* user);
