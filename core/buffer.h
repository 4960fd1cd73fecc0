// Growable byte buffer: code emission, program-file packing, native output.
#pragma once
#include <cstdint>

struct ByteBuffer {
    int capacity;   // bytes allocated
    char* data;
    int size;       // bytes used
};

ByteBuffer* bufferCreate();
// bufferCreate for a caller that can give up: nullptr without memory.
ByteBuffer* bufferTryCreate();
void bufferDelete(ByteBuffer* buffer);
void bufferReinit(ByteBuffer* buffer);
int bufferAddchar(ByteBuffer* buffer, int byte);
void bufferAddint(ByteBuffer* buffer, int32_t value);
void bufferAddjump(ByteBuffer* buffer, int target);
void bufferSetint(ByteBuffer* buffer, int position, int32_t value);
void bufferSetjump(ByteBuffer* buffer, int position, int target);
void bufferSetchar(ByteBuffer* buffer, int position, int byte);
void bufferAddstr(ByteBuffer* buffer, const void* bytes, int length);
// Inserts the bytes before the content (the content moves up, in place).
void bufferPrepend(ByteBuffer* buffer, const void* bytes, int length);
int bufferPrintf(ByteBuffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int bufferGetsize(ByteBuffer* buffer);
char* bufferGetstart(ByteBuffer* buffer);
void bufferCut(ByteBuffer* buffer, int size);
void bufferAddpnt(ByteBuffer* buffer, const void* pointer);
