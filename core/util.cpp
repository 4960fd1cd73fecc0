// Process-wide helpers: C strings, random bytes, text encodings, threads,
// environment switches.
#include "util.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

// ---------------------------------------------------------------- C strings

char* stringCopy(const char* text)
{
    if (!text) return NULL;
    // The count includes the terminator, so the copy is NUL-terminated.
    size_t n = strlen(text) + 1;
    char* copy = (char*)malloc(n);
    if (copy) memcpy(copy, text, n);
    return copy;
}

char* stringBinaryCopy(const void* bytes, int64_t n)
{
    // A negative length, or one that size_t cannot hold, gives NULL; no terminator is added to the
    // copy.
    if (!bytes || n < 0 || (uint64_t)n > SIZE_MAX) return NULL;
    // At least one byte so that an empty copy is still a valid result.
    char* copy = (char*)malloc(n ? (size_t)n : 1);
    if (copy) memcpy(copy, bytes, (size_t)n);
    return copy;
}

// The flags hand the texts over: they are freed even when the copy fails.
char* stringCat(char* a, int freeA, char* b, int freeB)
{
    if (!a && !b) return NULL;
    size_t na = a ? strlen(a) : 0;
    size_t nb = b ? strlen(b) : 0;
    char* result = NULL;
    // Checks that the total plus the terminator cannot wrap; when it would, or malloc fails, the
    // result is NULL but the inputs are still freed as their flags ask.
    if (na <= SIZE_MAX - 1 - nb) result = (char*)malloc(na + nb + 1);
    if (result) {
        if (na) memcpy(result, a, na);
        if (nb) memcpy(result + na, b, nb);
        result[na + nb] = 0;
    }
    if (a && freeA) free(a);
    if (b && freeB) free(b);
    return result;
}

char* stringRemoveBackslash(char* text, int freeText)
{
    if (!text) return NULL;
    // Works on a copy, so the input is freed by the flag even when the copy fails.
    char* result = stringCopy(text);
    if (result)
        for (char* p = result; *p; p++)
            if (*p == '\\') *p = '/';
    if (freeText) free(text);
    return result;
}

void stringRelease(void* text)
{
    if (text) free(text);
}

// ---------------------------------------------------------------- random

static constexpr uint64_t RAND_MULTIPLIER = 0x5DEECE66DULL;
static constexpr uint64_t RAND_MASK = (1ULL << 48) - 1;

static uint64_t ZelkSeed = 0;

void zelkSrand(int32_t seed)
{
    srand((unsigned)seed);
    // The seed is sign-extended, mixed with the multiplier and cut to 48 bits; the C library
    // generator is seeded as well.
    ZelkSeed = ((uint64_t)(int64_t)seed ^ RAND_MULTIPLIER) & RAND_MASK;
}

uint32_t _zelkRand32()
{
    ZelkSeed = (ZelkSeed * RAND_MULTIPLIER + 11) & RAND_MASK;
    // One step of a linear congruential generator modulo 2^48; the result is state bits 16 to 47.
    return (uint32_t)(ZelkSeed >> 16);
}

void _zelkRand(void* buffer, int64_t length)
{
    unsigned char* out = (unsigned char*)buffer;
    if (!out) return;
    uint32_t value = 0;
    for (int64_t i = 0; i < length; i++) {
        // A new 32-bit value is drawn every four bytes and used low byte first: for length 6,
        // bytes 0 to 3 come from the first value and bytes 4 and 5 are the low two bytes of the
        // second.
        if ((i & 3) == 0) value = _zelkRand32();
        out[i] = (unsigned char)value;
        value >>= 8;
    }
}

uint64_t _zelkSeedGet()
{
    return ZelkSeed;
}

// Keeps each request within what one system call accepts on every platform.
static constexpr int64_t RAND_CHUNK = 1 << 24;

static int urandomFd()
{
    // Opened once, on the first call, and kept open; when that open fails, every later call sees
    // -1 and zelkRand returns -1.
    static const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    return fd;
}

// Keys and padding are drawn here, so a failure is reported rather than
// answered with the predictable generator.
int zelkRand(void* buffer, int64_t length)
{
    // Once getrandom reports ENOSYS or EPERM, later calls go straight to the device.
    static bool getrandomMissing = false;
    unsigned char* out = (unsigned char*)buffer;
    if (length <= 0) return 0;
    if (!out) return -1;
    int64_t done = 0;
    while (done < length && !getrandomMissing) {
        int64_t chunk = length - done < RAND_CHUNK ? length - done : RAND_CHUNK;
        ssize_t got = getrandom(out + done, (size_t)chunk, 0);
        // Short reads carry on from where they stopped; a zero result or another error leaves the
        // loop, and the bytes already written are kept for the fallback to finish.
        if (got > 0) done += got;
        else if (got < 0 && errno == EINTR) continue;
        else {
            if (got < 0 && (errno == ENOSYS || errno == EPERM)) getrandomMissing = true;
            break;
        }
    }
    if (done == length) return 0;
    int fd = urandomFd();
    if (fd < 0) return -1;
    while (done < length) {
        int64_t chunk = length - done < RAND_CHUNK ? length - done : RAND_CHUNK;
        ssize_t got = read(fd, out + done, (size_t)chunk);
        // A zero read (end of file) or an error other than EINTR fails the whole request.
        if (got > 0) done += got;
        else if (got < 0 && errno == EINTR) continue;
        else return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- encodings

// Byte count announced by a UTF-8 lead byte. A character cut short by the end
// of the input is taken as its lead byte alone, so that no pass reads past the
// input and the counting and converting passes always agree.
static int u8Size(const unsigned char* p, int64_t available)
{
    int n = 1;
    // Continuation bytes and invalid leads (0x80 to 0xBF, 0xF8 to 0xFF) count as one byte; a lead
    // of E2 with only 2 bytes available also counts as 1.
    if ((p[0] & 0xE0) == 0xC0) n = 2;
    else if ((p[0] & 0xF0) == 0xE0) n = 3;
    else if ((p[0] & 0xF8) == 0xF0) n = 4;
    return n <= available ? n : 1;
}

int32_t charU8(const unsigned char* bytes, int64_t available, int* count)
{
    if (!bytes || available <= 0) {
        if (count) *count = 0;
        return 0;
    }
    int n = u8Size(bytes, available);
    if (count) *count = n;
    int32_t c = bytes[0];
    switch (n) {
    case 2: return (c & 0x1F) * 64 + (bytes[1] & 0x3F);
    // Multiplying by 4096 and reducing modulo 65536 keeps the lead's low four bits: E2 82 AC gives
    // 0x2000 + 2*64 + 0x2C = 0x20AC.
    case 3: return (c * 4096) % 65536 + (bytes[1] & 0x3F) * 64 + (bytes[2] & 0x3F);
    case 4:
        return (c & 7) * (1 << 18) + (bytes[1] & 0x3F) * 4096 + (bytes[2] & 0x3F) * 64
               + (bytes[3] & 0x3F);
    // Single bytes are sign-extended: ASCII stays as it is, while 0xE9 gives -23.
    default: return (int8_t)bytes[0];
    }
}

int64_t stringLengthU8(const char* bytes, int64_t length)
{
    if (!bytes) return 0;
    const unsigned char* p = (const unsigned char*)bytes;
    int64_t chars = 0;
    // Steps through the same sizes as the converters, so their counts match; a length of 0 or less
    // gives 0.
    for (int64_t i = 0; i < length; chars++) i += u8Size(p + i, length - i);
    return chars;
}

int64_t stringLengthU16(const char* bytes, int64_t length)
{
    if (!bytes || length <= 0 || (length & 1)) return 0;
    return length / 2;
}

int64_t stringLengthLatin(const char* bytes, int64_t length)
{
    if (!bytes || length <= 0) return 0;
    return length;
}

// Output buffer of size bytes followed by nuls zero bytes; NULL when the size
// cannot be represented or allocated.
static char* outCreate(uint64_t size, unsigned nuls, int64_t* out)
{
    // Rejects sizes beyond int64_t or ones that would wrap when the terminator bytes are added;
    // out gets the length without those bytes.
    if (size > (uint64_t)INT64_MAX || size > SIZE_MAX - nuls) return NULL;
    char* result = (char*)malloc((size_t)size + nuls);
    if (!result) return NULL;
    memset(result + size, 0, nuls);
    if (out) *out = (int64_t)size;
    return result;
}

static char* failed(int64_t* out)
{
    if (out) *out = 0;
    return NULL;
}

static void putU16(unsigned char* p, unsigned unit)
{
    p[0] = (unsigned char)unit;
    p[1] = (unsigned char)(unit >> 8);
}

char* stringLatinToU16(const char* bytes, int64_t length, int64_t* out)
{
    if (!bytes) return failed(out);
    if (length < 0) length = 0;
    // Keeps the doubled length from overflowing.
    if ((uint64_t)length > (uint64_t)INT64_MAX / 2) return failed(out);
    char* result = outCreate((uint64_t)length * 2, 2, out);
    if (!result) return failed(out);
    unsigned char* dst = (unsigned char*)result;
    for (int64_t i = 0; i < length; i++) putU16(dst + 2 * i, (unsigned char)bytes[i]);
    return result;
}

char* stringU16ToLatin(const char* bytes, int64_t length, int replacement, int64_t* out)
{
    if (!bytes) return failed(out);
    if (length < 0) length = 0;
    if (length & 1) return failed(out);
    char* result = outCreate((uint64_t)length / 2, 1, out);
    if (!result) return failed(out);
    const unsigned char* src = (const unsigned char*)bytes;
    for (int64_t i = 0; i < length / 2; i++)
        result[i] = src[2 * i + 1] ? (char)replacement : (char)src[2 * i];
    return result;
}

char* stringLatinToU8(const char* bytes, int64_t length, int64_t* out)
{
    if (!bytes) return failed(out);
    const unsigned char* src = (const unsigned char*)bytes;
    uint64_t size = 0;
    // The first pass sizes the output, and the second writes it: 0xE9 takes two bytes, C3 A9.
    for (int64_t i = 0; i < length; i++) size += src[i] < 0x80 ? 1 : 2;
    char* result = outCreate(size, 1, out);
    if (!result) return failed(out);
    unsigned char* dst = (unsigned char*)result;
    for (int64_t i = 0; i < length; i++) {
        unsigned b = src[i];
        if (b < 0x80) *dst++ = (unsigned char)b;
        else {
            *dst++ = (unsigned char)(0xC0 | (b >> 6));
            *dst++ = (unsigned char)(0x80 | (b & 0x3F));
        }
    }
    return result;
}

char* stringU8ToLatin(const char* bytes, int64_t length, int replacement, int64_t* out)
{
    if (!bytes) return failed(out);
    // Each character gives exactly one output byte, so the character count is the output size.
    char* result = outCreate((uint64_t)stringLengthU8(bytes, length), 1, out);
    if (!result) return failed(out);
    const unsigned char* src = (const unsigned char*)bytes;
    char* dst = result;
    for (int64_t i = 0; i < length;) {
        int n;
        int32_t c = charU8(src + i, length - i, &n);
        // A lone byte, stray high bytes included, is copied raw, and a two-byte character below
        // 256 gives its Latin byte: C3 A9 gives 0xE9. Anything else becomes the replacement.
        if (n == 1) *dst++ = (char)src[i];
        else if (n == 2 && c < 256) *dst++ = (char)c;
        else *dst++ = (char)replacement;
        i += n;
    }
    return result;
}

char* stringU8ToU16(const char* bytes, int64_t length, int replacement, int64_t* out)
{
    if (!bytes) return failed(out);
    uint64_t chars = (uint64_t)stringLengthU8(bytes, length);
    // One 16-bit unit per counted character; both passes step with u8Size, so the buffer is filled
    // exactly.
    char* result = outCreate(chars * 2, 2, out);
    if (!result) return failed(out);
    const unsigned char* src = (const unsigned char*)bytes;
    unsigned char* dst = (unsigned char*)result;
    for (int64_t i = 0; i < length;) {
        int n;
        int32_t c = charU8(src + i, length - i, &n);
        // A stray byte's negative value becomes its 16-bit two's complement.
        putU16(dst, n == 4 ? (unsigned)replacement : (unsigned)c);
        dst += 2;
        i += n;
    }
    return result;
}

char* stringU16ToU8(const char* bytes, int64_t length, int64_t* out)
{
    if (!bytes) return failed(out);
    if (length < 0) length = 0;
    if (length & 1) return failed(out);
    const unsigned char* src = (const unsigned char*)bytes;
    uint64_t size = 0;
    for (int64_t i = 0; i < length; i += 2) {
        unsigned u = src[i] | (unsigned)src[i + 1] << 8;
        // Each unit is encoded on its own: below 0x80 one byte, below 0x800 two, otherwise three.
        size += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
    char* result = outCreate(size, 1, out);
    if (!result) return failed(out);
    unsigned char* dst = (unsigned char*)result;
    for (int64_t i = 0; i < length; i += 2) {
        unsigned u = src[i] | (unsigned)src[i + 1] << 8;
        if (u < 0x80) *dst++ = (unsigned char)u;
        else if (u < 0x800) {
            *dst++ = (unsigned char)(0xC0 | (u >> 6));
            *dst++ = (unsigned char)(0x80 | (u & 0x3F));
        } else {
            *dst++ = (unsigned char)(0xE0 | (u >> 12));
            *dst++ = (unsigned char)(0x80 | ((u >> 6) & 0x3F));
            *dst++ = (unsigned char)(0x80 | (u & 0x3F));
        }
    }
    return result;
}

// ---------------------------------------------------------------- threads

void* mthreadCreate(ThreadFn function, void* argument)
{
    static_assert(sizeof(pthread_t) <= sizeof(void*));
    pthread_attr_t attr;
    pthread_t thread;
    int err = pthread_attr_init(&attr);
    if (!err) {
        // Created detached: nobody joins the mixer thread.
        err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (!err) err = pthread_create(&thread, &attr, function, argument);
        // The attribute object is released whether or not the thread started.
        pthread_attr_destroy(&attr);
    }
    if (err) {
        // The error goes to standard output, not through a log channel.
        printf("unable to create thread err=%d\n", err);
        return NULL;
    }
    return (void*)(uintptr_t)thread;
}

int lockCreate(pthread_mutex_t* mutex)
{
    // The lock helpers return the pthread result: 0 on success, otherwise an error number.
    return pthread_mutex_init(mutex, NULL);
}

int lockEnter(pthread_mutex_t* mutex)
{
    return pthread_mutex_lock(mutex);
}

int lockLeave(pthread_mutex_t* mutex)
{
    return pthread_mutex_unlock(mutex);
}

int lockDelete(pthread_mutex_t* mutex)
{
    return pthread_mutex_destroy(mutex);
}

// ---------------------------------------------------------------- environment

int envSwitch(const char* name)
{
    const char* s = getenv(name);
    // Unset, empty and exactly "0" switch the feature off.
    if (!s || !*s || !strcmp(s, "0")) return 0;
    int64_t n = 0;
    for (const char* p = s; *p; p++) {
        // Any non-digit gives 1, so "yes" and "-3" both give 1.
        if (*p < '0' || *p > '9') return 1;
        n = n * 10 + (*p - '0');
        // Stops before a larger value could overflow; anything above 2^30 gives 1.
        if (n > (int64_t(1) << 30)) return 1;
    }
    // A value of all zeros other than "0", such as "00", reads as 0 and so gives 1.
    return n > 0 ? (int)n : 1;
}
