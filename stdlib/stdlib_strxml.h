// XML documents: the declarations of the Xml type, its constructors and the
// Tag structure, and the reader.
#pragma once
#include <cstdint>

#include "memory.h"
#include "native.h"

// The `xml` native table, registered by stdlibCore.
constexpr int XML_ROWS = 7;
extern const NativeRow xmlrows[XML_ROWS];

// Elements nest at most this deep.
constexpr int XML_MAX_DEPTH = 1000;

// Decodes the entities of n bytes in place (the text never grows): "&lt;",
// "&gt;", "&amp;", hexadecimal then decimal character references, each kind
// replaced until none is left; a decoded 0 ends the text. The new length, or
// -1 without memory.
int64_t xmlDecode(char* text, int64_t n);

// Reads one element whose "<" is behind text onto the stack as an XmlTag and
// gives the position behind it; NULL on a malformed element, too deep a
// nesting or a lack of memory, with what was pushed still on the stack.
const char* xmlFromText(Thread* th, const char* text);

// Native of the string table.
int stdlib_strtoxml(Thread* th, void* user);
