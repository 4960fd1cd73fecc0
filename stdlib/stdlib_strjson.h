// JSON documents: the declarations of the Json type and its constructors, the
// reader and the compact writer.
#pragma once
#include <cstdint>

#include "memory.h"
#include "native.h"

// The `json` native table, registered by stdlibCore.
constexpr int JSON_ROWS = 7;
extern const NativeRow jsonrows[JSON_ROWS];

// Arrays and objects nest at most this deep, in reading and in writing.
constexpr int JSON_MAX_DEPTH = 1000;

// Reads the first JSON value of the NUL-terminated text onto the stack and
// gives the position behind it; NULL on a syntax error, too deep a nesting or
// a lack of memory, with what was pushed still on the stack (the caller pops
// it). Nesting costs no C stack; a long array costs no stack slots.
const char* jsonFromString(Thread* th, const char* text);

// Natives of the string table.
int stdlib_strtojson(Thread* th, void* user);
int stdlib_jsonstring(Thread* th, void* user);
int stdlib_jsontostr(Thread* th, void* user);
