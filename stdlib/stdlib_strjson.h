// JSON documents: the declarations of the Json type and its constructors.
#pragma once
#include <cstdint>

// The `json` native table, registered by stdlibCore.
constexpr int JSON_ROWS = 7;
extern const char* jsonname[JSON_ROWS];
extern const intptr_t jsonval[JSON_ROWS];
extern const int jsoncode[JSON_ROWS];
extern const char* jsontype[JSON_ROWS];
