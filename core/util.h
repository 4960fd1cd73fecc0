// Process-wide helpers: C strings, random bytes, text encodings, threads,
// environment switches.
#pragma once
#include <cstdint>
#include <pthread.h>

// C strings (malloc'd, NUL-terminated).
char* stringCopy(const char* text);
char* stringBinaryCopy(const void* bytes, int64_t n);
char* stringCat(char* a, int freeA, char* b, int freeB);
char* stringRemoveBackslash(char* text, int freeText);
void stringRelease(void* text);

// Random bytes. zelkRand takes them from the kernel and returns 0, or -1 when no
// kernel source works (the buffer is then left unspecified and must not be used).
void zelkSrand(int32_t seed);
int zelkRand(void* buffer, int64_t length);
uint32_t _zelkRand32();
void _zelkRand(void* buffer, int64_t length);
uint64_t _zelkSeedGet();   // the 48-bit generator state, for tests

// Text encodings. Each returns a new malloc'd buffer followed by a NUL (two for
// UTF-16) and stores the output length in bytes through out when not NULL.
// charU8 reads at most available bytes; a character cut short by the end of the
// input counts as its lead byte alone (count 1); available <= 0 gives 0, count 0.
int32_t charU8(const unsigned char* bytes, int64_t available, int* count);
int64_t stringLengthU8(const char* bytes, int64_t length);
int64_t stringLengthU16(const char* bytes, int64_t length);
int64_t stringLengthLatin(const char* bytes, int64_t length);
char* stringLatinToU16(const char* bytes, int64_t length, int64_t* out);
char* stringU16ToLatin(const char* bytes, int64_t length, int replacement, int64_t* out);
char* stringLatinToU8(const char* bytes, int64_t length, int64_t* out);
char* stringU8ToLatin(const char* bytes, int64_t length, int replacement, int64_t* out);
char* stringU8ToU16(const char* bytes, int64_t length, int replacement, int64_t* out);
char* stringU16ToU8(const char* bytes, int64_t length, int64_t* out);

// Threads and mutexes (the sound mixer's).
typedef void* (*ThreadFn)(void*);
// Starts a detached thread; the result is its pthread_t as an opaque non-NULL
// token (it cannot be joined), or NULL on failure.
void* mthreadCreate(ThreadFn function, void* argument);
int lockCreate(pthread_mutex_t* mutex);
int lockEnter(pthread_mutex_t* mutex);
int lockLeave(pthread_mutex_t* mutex);
int lockDelete(pthread_mutex_t* mutex);

// Environment switches (ZLK_GCSTRESS, ZLK_NOFUSE, ...; README.md lists them):
// 0 when the variable is unset, empty or "0"; its value when that is a whole
// decimal number from 1 to 2^30; 1 for any other value.
int envSwitch(const char* name);
