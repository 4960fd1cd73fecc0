// A libjpeg source over bytes in memory that ends a cut file with an end marker.
#pragma once
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

void zlkJpegMemorySrc(j_decompress_ptr cinfo, const uint8_t* bytes, int64_t length);
