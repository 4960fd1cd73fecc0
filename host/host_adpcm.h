// The ADPCM package: incremental encoding of 16-bit PCM into "ADPs" streams
// (IMA step and index tables, multiplicative quantiser) and decoding back to
// 16-bit stereo.
#pragma once
#include <cstdint>

struct Memory;
struct Thread;

int adpcmInit(Memory* memory);

// The byte range of a feeding native's (text, start, length) arguments, the
// text at stack index i: the length, or the whole text when it is nil,
// cut to the end of the text. False for nil text, a negative start or
// length, or a start beyond the end.
bool hostByteRange(Thread* th, int i, const char** bytes, int64_t* count);
