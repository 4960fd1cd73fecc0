// The system's LZW codec: packs program files and serves the zip and unzip
// natives. The stream has no header; it ends with its own end code.
#pragma once
#include <cstdint>
#include "buffer.h"

// Appends the packed bytes to out. 0, or -1 when length is negative or the
// result would not fit in a ByteBuffer (below 1 GB).
int Mzip(const char* bytes, int64_t length, ByteBuffer* out);

// Appends the unpacked bytes to out. 0 when the end code was reached, -1 on a
// bad code, a stream that runs out before its end code, or output beyond
// maxOutput bytes (or beyond what a ByteBuffer holds). Partial output stays.
int MunzipLimit(const char* bytes, int64_t length, ByteBuffer* out, int64_t maxOutput);

// MunzipLimit with a limit of 256 MB.
int Munzip(const char* bytes, int64_t length, ByteBuffer* out);
