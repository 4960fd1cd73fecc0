// Whole-buffer compression (the system's LZW packing and zlib streams), the
// CRC-32 and 8-bit checksums, and the reversible 8-bit byte scrambler.
#pragma once
#include <cstddef>
#include <cstdint>

struct Thread;

// The zlib stream (RFC 1950, default level) of len bytes in a malloc'd
// buffer, its length in outlen; outlen 0 when zlib fails.
char* gzipDeflate(const char* data, size_t len, size_t* outlen);
// The bytes that the zlib stream in data decodes to, in a malloc'd buffer,
// their number in outlen: 0 for data that is no zlib stream or that decodes
// to more than limit bytes; a stream that ends early gives what it holds.
char* gzipInflate(const char* data, size_t len, size_t* outlen, size_t limit);
void gzipRelease(char* buffer);
// zlib's CRC-32 continued from crc over len bytes.
uint32_t mcrc32(uint32_t crc, const char* data, size_t len);

// inv8[i] is the inverse of 2i + 1 modulo 256.
extern const uint8_t inv8[128];

// Natives of the string table.
int stdlib_zip(Thread* th, void* user);
int stdlib_unzip(Thread* th, void* user);
int stdlib_deflate(Thread* th, void* user);
int stdlib_inflate(Thread* th, void* user);
int stdlib_crc32(Thread* th, void* user);
int stdlib_strcheck(Thread* th, void* user);
int stdlib_strcrypt8(Thread* th, void* user);
int stdlib_struncrypt8(Thread* th, void* user);
