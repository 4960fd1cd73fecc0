// The string package: slicing, joining, searching, comparing, converting and
// encoding byte strings.
#pragma once

struct Memory;
struct Thread;

int stdlibStr(Memory* memory);

// Joins the bytes of every binary of a list (nil elements skipped); also
// serves the float package, whose arrays are binaries too.
int stdlib_strcatlist(Thread* th, void* user);
