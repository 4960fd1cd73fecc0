// The signature hash, and the line and word text formats that store lists
// of strings as text.
#pragma once
#include <cstdint>

struct File;
struct Thread;

struct SignState {
    unsigned char s[16];
    int32_t v;   // the carry between bytes
};

void signInit(SignState* state);
// Feeds len bytes (none when len <= 0); then writes the 16 signature
// characters and a NUL into text and the 32-bit value into value, for each
// that is not NULL.
void signProcess(SignState* state, const void* data, int64_t len, char* text, uint32_t* value);
// The signature text of the rest of an open file, fed in chunks of 0x20000
// bytes (each filled unless the file ends), so that it equals the signature
// of the whole content in one call. 0, or -1 on a read error.
int signFile(File* file, char* text);

// The word format: the escaped length of one word (NULL is the nil word) and
// its escaped bytes; copyword returns the position after them.
int64_t sizeword(const char* bytes, int64_t len);
char* copyword(char* out, const char* bytes, int64_t len);
// Replaces the text on top of the stack by its list of lines of words.
int wordextr(Thread* th);

// Natives of the string table.
int stdlib_lineextr(Thread* th, void* user);
int stdlib_linebuild(Thread* th, void* user);
int stdlib_wordextr(Thread* th, void* user);
int stdlib_wordbuild(Thread* th, void* user);
int stdlib_strsign(Thread* th, void* user);
int stdlib_strsigni(Thread* th, void* user);
