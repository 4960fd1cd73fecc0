#include "stdlib_strjson.h"

#include "memory.h"

// A sum type: the type row's value counts its constructors, a constructor
// row's value is its number.
const char* jsonname[] = {nullptr, "JsonString", "JsonNumber", "JsonObj", "JsonArray", "JsonBool", "JsonNull"};
const intptr_t jsonval[] = {nativeValue(6), nativeValue(0), nativeValue(1), nativeValue(2),
                            nativeValue(3), nativeValue(4), nativeValue(5)};
const int jsoncode[] = {NATIVE_TYPE, NATIVE_CONS, NATIVE_CONS, NATIVE_CONS, NATIVE_CONS, NATIVE_CONS, NATIVE_CONS0};
const char* jsontype[] = {"Json",           "fun[S]Json",     "fun[F]Json", "fun[list [S Json]]Json",
                          "fun[tab Json]Json", "fun[I]Json", "Json"};
