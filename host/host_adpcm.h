// The ADPCM package: incremental encoding of 16-bit PCM into "ADPs" streams
// (IMA step and index tables, multiplicative quantiser) and decoding back to
// 16-bit stereo.
#pragma once
#include <cstdint>

struct ByteBuffer;
struct Memory;
struct Thread;

int adpcmInit(Memory* memory);

// The byte range of a feeding native's (text, start, length) arguments, the
// text at stack index i: the length, or the whole text when it is nil,
// cut to the end of the text. False for nil text, a negative start or
// length, or a start beyond the end.
bool hostByteRange(Thread* th, int i, const char** bytes, int64_t* count);
// The result of a coder's native taking nargs arguments: the buffered
// output as one S, emptying the buffer, or nil when there is none.
int hostOutputResult(Thread* th, int nargs, ByteBuffer* out);
