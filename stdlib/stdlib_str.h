// The string package: slicing, joining, searching, comparing, converting and
// encoding byte strings.
#pragma once
#include <cstdint>

#include "memory.h"

struct Memory;
struct Thread;

int stdlibStr(Memory* memory);

// Replaces the list on top of the stack by the bytes of its binaries joined,
// each followed by the terminator byte unless it is negative (an element that
// is not a binary counts as empty); nil for a nil list or a result beyond the
// longest string.
int strJoin(Thread* th, int terminator);
// strJoin without terminators; also serves the float package, whose arrays
// are binaries too.
int stdlib_strcatlist(Thread* th, void* user);
// The window of strsub over n units (bytes, or floats for the float
// package): a nil count reaches the end, a negative start is clipped. False
// when the window is empty or start is nil.
bool strSubWindow(int64_t n, Value vstart, Value vcount, int64_t* start, int64_t* count);
