#include "stdlib_strxml.h"

#include "memory.h"

// Type rows count constructors (Xml) or fields (Tag); constructor rows give
// their number, field rows their index.
const char* xmlname[] = {nullptr, nullptr, "XmlTag", "XmlTxt", "tagName", "tagAttrib", "tagSub"};
const intptr_t xmlval[] = {nativeValue(2), nativeValue(3), nativeValue(0), nativeValue(1),
                           nativeValue(0), nativeValue(1), nativeValue(2)};
const int xmlcode[] = {NATIVE_TYPE, NATIVE_TYPE, NATIVE_CONS, NATIVE_CONS, NATIVE_FIELD, NATIVE_FIELD, NATIVE_FIELD};
const char* xmltype[] = {"Xml", "Tag", "fun[Tag]Xml", "fun[S]Xml", "fun[Tag]S", "fun[Tag]list[S S]", "fun[Tag]list Xml"};
