// XML documents: the declarations of the Xml type, its constructors and the
// Tag structure.
#pragma once
#include <cstdint>

// The `xml` native table, registered by stdlibCore.
constexpr int XML_ROWS = 7;
extern const char* xmlname[XML_ROWS];
extern const intptr_t xmlval[XML_ROWS];
extern const int xmlcode[XML_ROWS];
extern const char* xmltype[XML_ROWS];
