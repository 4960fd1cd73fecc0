#include "stdlib_str.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "memory.h"
#include "parser.h"
#include "sign.h"
#include "stdlib_core.h"
#include "stdlib_strjson.h"
#include "stdlib_strxml.h"
#include "stdlib_strzip.h"
#include "util.h"

// ---------------------------------------------------------------- helpers

static int resultText(Thread* th, int nargs, const char* text) {
    return _resultBytes(th, nargs, text, (int64_t)std::strlen(text));
}

// A C buffer from the text conversions becomes the result and is freed.
static int resultMalloced(Thread* th, int nargs, char* bytes, int64_t length) {
    if (!bytes) return stackResult(th, nargs, NIL);
    int k = _resultBytes(th, nargs, bytes, length);
    std::free(bytes);
    return k;
}

static unsigned char foldCase(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }

// ---------------------------------------------------------------- search

// What must match at a position: the pattern's bytes, exactly, or without
// regard to ASCII case as strncasecmp compares them (up to and including the
// pattern's first NUL). A match covers span bytes, so positions run up to the
// text's length minus span. Searches are linear (Knuth-Morris-Pratt), in either
// direction; a naive scan stands in when the table cannot be allocated.
// Exact forward searches use memmem.
struct Pattern {
    const unsigned char* bytes;
    int64_t length;
    int64_t span;
    bool caseless;
    bool reversed;
    int32_t* fail;
};

static unsigned patternAt(const Pattern* pt, int64_t j) {
    unsigned char c = pt->bytes[pt->reversed ? pt->length - 1 - j : j];
    return pt->caseless ? foldCase(c) : c;
}

static void patternCreate(Pattern* pt, const char* bytes, int64_t span, bool caseless, bool reversed) {
    pt->bytes = reinterpret_cast<const unsigned char*>(bytes);
    pt->span = span;
    pt->length = span;
    if (caseless) {
        const void* nul = std::memchr(bytes, 0, (size_t)span);
        if (nul) pt->length = static_cast<const char*>(nul) - bytes + 1;
    }
    pt->caseless = caseless;
    pt->reversed = reversed;
    pt->fail = nullptr;
    // Exact forward searches go to the C library's memmem, linear as well.
    if (pt->length < 2 || (!caseless && !reversed)) return;
    pt->fail = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t)pt->length));
    if (!pt->fail) return;
    pt->fail[0] = 0;
    int32_t k = 0;
    for (int64_t j = 1; j < pt->length; j++) {
        while (k > 0 && patternAt(pt, j) != patternAt(pt, k)) k = pt->fail[k - 1];
        if (patternAt(pt, j) == patternAt(pt, k)) k++;
        pt->fail[j] = k;
    }
}

static void patternDelete(Pattern* pt) { std::free(pt->fail); }

// The first position p in [from, last] (or, reversed, the last one in
// [last, from]) where the pattern matches text; -1 when there is none.
static int64_t patternFind(const Pattern* pt, const char* text, int64_t from, int64_t last) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    int64_t positions = pt->reversed ? from - last + 1 : last - from + 1;
    if (positions <= 0) return -1;
    if (pt->length == 0) return from;
    if (!pt->caseless && !pt->reversed) {
        const void* hit = memmem(t + from, (size_t)(positions + pt->length - 1), pt->bytes, (size_t)pt->length);
        return hit ? static_cast<const unsigned char*>(hit) - t : -1;
    }
    // Text byte k of the scan, in the scan's direction.
    int64_t origin = pt->reversed ? from + pt->length - 1 : from;
    auto textAt = [&](int64_t k) -> unsigned {
        unsigned char c = t[pt->reversed ? origin - k : origin + k];
        return pt->caseless ? foldCase(c) : c;
    };
    int64_t scan = positions + pt->length - 1;
    if (!pt->fail) {
        for (int64_t k = 0; k < positions; k++) {
            int64_t j = 0;
            while (j < pt->length && textAt(k + j) == patternAt(pt, j)) j++;
            if (j == pt->length) return pt->reversed ? from - k : from + k;
        }
        return -1;
    }
    int64_t q = 0;
    for (int64_t k = 0; k < scan; k++) {
        unsigned c = textAt(k);
        while (q > 0 && patternAt(pt, q) != c) q = pt->fail[q - 1];
        if (patternAt(pt, q) == c) q++;
        if (q == pt->length) {
            int64_t start = k - pt->length + 1;
            return pt->reversed ? from - start : from + start;
        }
    }
    return -1;
}

// strstr(s, sub, start) and its variants.
static int strSearch(Thread* th, bool caseless) {
    Block* s = valueBinary(stackGet(th, 2));
    Block* sub = valueBinary(stackGet(th, 1));
    Value start = stackGet(th, 0);
    if (!s || !sub || start == NIL || valueToInt(start) < 0) return stackResult(th, 3, NIL);
    int64_t n = binaryLength(s), m = binaryLength(sub), from = valueToInt(start);
    if (from + m > n) return stackResult(th, 3, NIL);
    Pattern pt;
    patternCreate(&pt, binaryBytes(sub), m, caseless, false);
    int64_t p = patternFind(&pt, binaryBytes(s), from, n - m);
    patternDelete(&pt);
    return stackResult(th, 3, p < 0 ? NIL : valueFromInt((int32_t)p));
}

static int strSearchBack(Thread* th, bool caseless) {
    Block* s = valueBinary(stackGet(th, 2));
    Block* sub = valueBinary(stackGet(th, 1));
    if (!s || !sub) return stackResult(th, 3, NIL);
    int64_t n = binaryLength(s), m = binaryLength(sub);
    Value start = stackGet(th, 0);
    int64_t from = start == NIL ? n : valueToInt(start);
    if (from + m > n) from = n - m;
    if (from < 0) return stackResult(th, 3, NIL);
    Pattern pt;
    patternCreate(&pt, binaryBytes(sub), m, caseless, true);
    int64_t p = patternFind(&pt, binaryBytes(s), from, 0);
    patternDelete(&pt);
    return stackResult(th, 3, p < 0 ? NIL : valueFromInt((int32_t)p));
}

static int stdlib_strstr(Thread* th, void*) { return strSearch(th, false); }
static int stdlib_strstri(Thread* th, void*) { return strSearch(th, true); }
static int stdlib_strstrrev(Thread* th, void*) { return strSearchBack(th, false); }
static int stdlib_strstrrevi(Thread* th, void*) { return strSearchBack(th, true); }

// strreplace(s, old, new): occurrences taken from left to right, without overlap.
static int strReplace(Thread* th, bool caseless) {
    Block* s = valueBinary(stackGet(th, 2));
    Block* old = valueBinary(stackGet(th, 1));
    Block* by = valueBinary(stackGet(th, 0));
    if (!s || !old || !by) return stackResult(th, 3, NIL);
    int64_t n = binaryLength(s), m = binaryLength(old), k = binaryLength(by);
    if (m == 0 || m > n) return stackResult(th, 3, stackGet(th, 2));
    Pattern pt;
    patternCreate(&pt, binaryBytes(old), m, caseless, false);
    int64_t matches = 0;
    for (int64_t p = patternFind(&pt, binaryBytes(s), 0, n - m); p >= 0; p = patternFind(&pt, binaryBytes(s), p + m, n - m))
        matches++;
    int64_t size = n + (k - m) * matches;
    Block* r = nullptr;
    if (matches && size <= BINARY_MAX_LENGTH) r = _pushBinary(th, size);
    if (r) {
        const char* src = binaryBytes(s);
        char* out = binaryBytes(r);
        int64_t done = 0;
        for (int64_t p = patternFind(&pt, src, 0, n - m); p >= 0; p = patternFind(&pt, src, p + m, n - m)) {
            std::memcpy(out, src + done, (size_t)(p - done));
            out += p - done;
            std::memcpy(out, binaryBytes(by), (size_t)k);
            out += k;
            done = p + m;
        }
        std::memcpy(out, src + done, (size_t)(n - done));
    }
    patternDelete(&pt);
    if (r) return stackResultTop(th, 3);
    return stackResult(th, 3, matches ? NIL : stackGet(th, 2));
}
static int stdlib_strreplace(Thread* th, void*) { return strReplace(th, false); }
static int stdlib_strreplacei(Thread* th, void*) { return strReplace(th, true); }

// ---------------------------------------------------------------- joining and slicing

static int stdlib_strcat(Thread* th, void*) {
    Block* a = valueBinary(stackGet(th, 1));
    Block* b = valueBinary(stackGet(th, 0));
    if (!a) return stackResult(th, 2, b ? stackGet(th, 0) : NIL);
    if (!b) return stackResult(th, 2, stackGet(th, 1));
    Block* r = _pushBinary(th, binaryLength(a) + binaryLength(b));
    if (!r) return stackResult(th, 2, NIL);
    std::memcpy(binaryBytes(r), binaryBytes(a), (size_t)binaryLength(a));
    std::memcpy(binaryBytes(r) + binaryLength(a), binaryBytes(b), (size_t)binaryLength(b));
    return stackResultTop(th, 2);
}

int strJoin(Thread* th, int terminator) {
    Value l = stackGet(th, 0);
    if (l == NIL) return stackResult(th, 1, NIL);
    int64_t extra = terminator < 0 ? 0 : 1, size = 0;
    for (Block* c = _listCell(l); c && size <= BINARY_MAX_LENGTH; c = _listCell(_listNext(c))) {
        Block* s = valueBinary(blockSlots(c)[0]);
        size += (s ? binaryLength(s) : 0) + extra;
    }
    Block* r = _pushBinary(th, size);
    if (!r) return stackResult(th, 1, NIL);
    char* out = binaryBytes(r);
    for (Block* c = _listCell(stackGet(th, 1)); c; c = _listCell(_listNext(c))) {
        if (Block* s = valueBinary(blockSlots(c)[0])) {
            std::memcpy(out, binaryBytes(s), (size_t)binaryLength(s));
            out += binaryLength(s);
        }
        if (extra) *out++ = (char)terminator;
    }
    return stackResultTop(th, 1);
}

int stdlib_strcatlist(Thread* th, void*) { return strJoin(th, -1); }

// The first or last min(n, length) bytes; nil when that is not positive.
static int strSide(Thread* th, bool right) {
    Block* s = valueBinary(stackGet(th, 1));
    Value n = stackGet(th, 0);
    if (!s || n == NIL) return stackResult(th, 2, NIL);
    int64_t count = valueToInt(n);
    if (count > binaryLength(s)) count = binaryLength(s);
    if (count <= 0) return stackResult(th, 2, NIL);
    return _resultBytes(th, 2, binaryBytes(s) + (right ? binaryLength(s) - count : 0), count);
}
static int stdlib_strleft(Thread* th, void*) { return strSide(th, false); }
static int stdlib_strright(Thread* th, void*) { return strSide(th, true); }

bool strSubWindow(int64_t n, Value vstart, Value vcount, int64_t* start, int64_t* count) {
    if (vstart == NIL) return false;
    int64_t st = valueToInt(vstart);
    int64_t c = vcount == NIL ? n - st : valueToInt(vcount);
    if (st < 0) {
        c += st;
        st = 0;
    }
    if (c <= 0 || st >= n) return false;
    *start = st;
    *count = c > n - st ? n - st : c;
    return true;
}

static int stdlib_strsub(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 2));
    int64_t start, count;
    if (!s || !strSubWindow(binaryLength(s), stackGet(th, 1), stackGet(th, 0), &start, &count))
        return stackResult(th, 3, NIL);
    return _resultBytes(th, 3, binaryBytes(s) + start, count);
}

static int stdlib_strlen(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    return stackResult(th, 1, valueFromInt(s ? (int32_t)binaryLength(s) : 0));
}

static int stdlib_strnthchar(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 1));
    Value vi = stackGet(th, 0);
    if (!s || vi == NIL) return stackResult(th, 2, NIL);
    int32_t i = valueToInt(vi);
    if (i < 0 || i >= binaryLength(s)) return stackResult(th, 2, NIL);
    return stackResult(th, 2, valueFromInt((unsigned char)binaryBytes(s)[i]));
}

static int stdlib_strswap(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    int64_t n = binaryLength(s);
    Block* r = _pushBinary(th, n);
    if (!r) return stackResult(th, 1, NIL);
    const char* src = binaryBytes(s);
    char* out = binaryBytes(r);
    for (int64_t i = 0; i + 1 < n; i += 2) {
        out[i] = src[i + 1];
        out[i + 1] = src[i];
    }
    if (n & 1) out[n - 1] = 0;
    return stackResultTop(th, 1);
}

// ---------------------------------------------------------------- comparison

static int strCompare(Thread* th, bool caseless) {
    Block* a = valueBinary(stackGet(th, 1));
    Block* b = valueBinary(stackGet(th, 0));
    int r;
    if (!a) r = b ? -1 : 0;
    else if (!b) r = 1;
    else if (caseless) r = strcasecmp(binaryBytes(a), binaryBytes(b));
    else {
        int64_t na = binaryLength(a), nb = binaryLength(b);
        r = std::memcmp(binaryBytes(a), binaryBytes(b), (size_t)(na < nb ? na : nb));
        if (r == 0) r = na < nb ? -1 : na > nb ? 1 : 0;
    }
    return stackResult(th, 2, valueFromInt(r < 0 ? -1 : r > 0 ? 1 : 0));
}
static int stdlib_strcmp(Thread* th, void*) { return strCompare(th, false); }
static int stdlib_strcmpi(Thread* th, void*) { return strCompare(th, true); }

// ---------------------------------------------------------------- case

static int strCase(Thread* th, bool upper) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    Block* r = _pushBinary(th, binaryLength(s));
    if (!r) return stackResult(th, 1, NIL);
    const char* src = binaryBytes(s);
    char* out = binaryBytes(r);
    for (int64_t i = 0; i < binaryLength(s); i++) {
        char c = src[i];
        if (upper && c >= 'a' && c <= 'z') c = (char)(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = (char)(c + 32);
        out[i] = c;
    }
    return stackResultTop(th, 1);
}
static int stdlib_strlowercase(Thread* th, void*) { return strCase(th, false); }
static int stdlib_struppercase(Thread* th, void*) { return strCase(th, true); }

// ---------------------------------------------------------------- numbers

static int stdlib_atoi(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    return stackResult(th, 1, s ? valueFromInt(zlk_atoi(binaryBytes(s), 0)) : NIL);
}
static int stdlib_htoi(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    return stackResult(th, 1, s ? valueFromUint(zlk_htoi(binaryBytes(s))) : NIL);
}
// The decimal text of n ("%d" without the formatter: programs call itoa in
// their inner loops).
static const char* decimalText(char* end, int32_t n) {
    uint32_t u = n < 0 ? 0u - (uint32_t)n : (uint32_t)n;
    char* p = end;
    *--p = 0;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (n < 0) *--p = '-';
    return p;
}

static int stdlib_itoa(Thread* th, void*) {
    Value v = stackGet(th, 0);
    char text[16];
    return resultText(th, 1, v == NIL ? "nil" : decimalText(text + sizeof text, valueToInt(v)));
}
static int stdlib_itoh(Thread* th, void*) {
    Value v = stackGet(th, 0);
    char text[16];
    std::snprintf(text, sizeof text, "%x", (unsigned)valueToInt(v));
    return resultText(th, 1, v == NIL ? "nil" : text);
}
static int stdlib_ctoa(Thread* th, void*) {
    Value v = stackGet(th, 0);
    if (v == NIL) return 0;
    char c = (char)(uint8_t)valueToInt(v);
    return _resultBytes(th, 1, &c, 1);
}

// ---------------------------------------------------------------- byte lists

static int stdlib_strtolist(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s || binaryLength(s) == 0) return stackResult(th, 1, NIL);
    ListBuilder list;
    if (_listBegin(th, &list)) return stackResult(th, 1, NIL);
    for (int64_t i = 0; i < binaryLength(s); i++)
        if (!_push(th, valueFromInt((unsigned char)binaryBytes(s)[i])) || _listAppend(th, &list))
            return _listResult(th, &list, 1, true);
    return _listResult(th, &list, 1, false);
}

static int stdlib_listtostr(Thread* th, void*) {
    int64_t n = 0;
    for (Block* c = _listCell(stackGet(th, 0)); c; c = _listCell(_listNext(c)))
        if (blockSlots(c)[0] != NIL) n++;
    Block* r = _pushBinary(th, n);
    if (!r) return stackResult(th, 1, NIL);
    char* out = binaryBytes(r);
    for (Block* c = _listCell(stackGet(th, 1)); c; c = _listCell(_listNext(c)))
        if (blockSlots(c)[0] != NIL) *out++ = (char)(uint8_t)valueToInt(blockSlots(c)[0]);
    return stackResultTop(th, 1);
}

// ---------------------------------------------------------------- URL and hexadecimal

static int stdlib_strtourl(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    const unsigned char* src = reinterpret_cast<const unsigned char*>(binaryBytes(s));
    int64_t n = binaryLength(s), size = n;
    for (int64_t i = 0; i < n; i++)
        if (!isletnum(src[i]) && src[i] != ' ') size += 2;
    Block* r = _pushBinary(th, size);
    if (!r) return stackResult(th, 1, NIL);
    char* out = binaryBytes(r);
    for (int64_t i = 0; i < n; i++) {
        unsigned char c = src[i];
        if (isletnum(c)) {
            *out++ = (char)c;
        } else if (c == ' ') {
            *out++ = '+';
        } else {
            *out++ = '%';
            *out++ = (char)ctoh(c >> 4);
            *out++ = (char)ctoh(c);
        }
    }
    return stackResultTop(th, 1);
}

static int stdlib_urltostr(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    const unsigned char* src = reinterpret_cast<const unsigned char*>(binaryBytes(s));
    int64_t n = binaryLength(s), size = 0;
    for (int64_t i = 0; i < n; size++) i += src[i] == '%' && i + 2 < n ? 3 : 1;
    Block* r = _pushBinary(th, size);
    if (!r) return stackResult(th, 1, NIL);
    char* out = binaryBytes(r);
    for (int64_t i = 0; i < n;) {
        unsigned char c = src[i];
        if (c == '%' && i + 2 < n) {
            *out++ = (char)(htoc(src[i + 1]) * 16 + htoc(src[i + 2]));
            i += 3;
        } else {
            *out++ = c == '+' ? ' ' : (char)c;
            i++;
        }
    }
    return stackResultTop(th, 1);
}

static int stdlib_bintoh(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    Block* r = _pushBinary(th, 2 * binaryLength(s));
    if (!r) return stackResult(th, 1, NIL);
    const unsigned char* src = reinterpret_cast<const unsigned char*>(binaryBytes(s));
    char* out = binaryBytes(r);
    for (int64_t i = 0; i < binaryLength(s); i++) {
        *out++ = (char)ctoh(src[i] >> 4);
        *out++ = (char)ctoh(src[i]);
    }
    return stackResultTop(th, 1);
}

// Digits in pairs; with an odd count the first digit makes a byte alone.
static int stdlib_htobin(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    int64_t n = binaryLength(s);
    Block* r = _pushBinary(th, (n + 1) / 2);
    if (!r) return stackResult(th, 1, NIL);
    const unsigned char* src = reinterpret_cast<const unsigned char*>(binaryBytes(s));
    char* out = binaryBytes(r);
    int64_t i = 0;
    if (n & 1) *out++ = (char)htoc(src[i++]);
    for (; i < n; i += 2) *out++ = (char)(htoc(src[i]) * 16 + htoc(src[i + 1]));
    return stackResultTop(th, 1);
}

// ---------------------------------------------------------------- text encodings

// UTF-8 characters counted by their lead bytes.
static int stdlib_strlen8(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, valueFromInt(0));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(binaryBytes(s));
    int64_t n = binaryLength(s), count = 0;
    for (int64_t i = 0; i < n; count++) {
        unsigned char c = p[i];
        i += (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    }
    return stackResult(th, 1, valueFromInt((int32_t)count));
}
static int stdlib_strlen16(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    int64_t n = s ? stringLengthU16(binaryBytes(s), binaryLength(s)) : 0;
    return stackResult(th, 1, valueFromInt((int32_t)n));
}

// A conversion of the string argument (the first of nargs) to a new string;
// nil when the conversion refuses it.
typedef char* (*Convert)(const char* bytes, int64_t length, int64_t* out);
typedef char* (*ConvertWith)(const char* bytes, int64_t length, int replacement, int64_t* out);

static int convertText(Thread* th, Convert convert) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    int64_t n = 0;
    char* r = convert(binaryBytes(s), binaryLength(s), &n);
    return resultMalloced(th, 1, r, n);
}
// The replacement character is the second argument's low bits (mask).
static int convertTextWith(Thread* th, ConvertWith convert, int mask) {
    Block* s = valueBinary(stackGet(th, 1));
    if (!s) return stackResult(th, 2, NIL);
    int64_t n = 0;
    char* r = convert(binaryBytes(s), binaryLength(s), valueToInt(stackGet(th, 0)) & mask, &n);
    return resultMalloced(th, 2, r, n);
}

static int stdlib_LatinToU8(Thread* th, void*) { return convertText(th, stringLatinToU8); }
static int stdlib_LatinToU16(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (s && 2 * binaryLength(s) > BINARY_MAX_LENGTH) return stackResult(th, 1, NIL);
    return convertText(th, stringLatinToU16);
}
static int stdlib_U16ToU8(Thread* th, void*) { return convertText(th, stringU16ToU8); }
static int stdlib_U8ToLatin(Thread* th, void*) { return convertTextWith(th, stringU8ToLatin, 0xFF); }
static int stdlib_U16ToLatin(Thread* th, void*) { return convertTextWith(th, stringU16ToLatin, 0xFF); }
static int stdlib_U8ToU16(Thread* th, void*) { return convertTextWith(th, stringU8ToU16, 0xFFFF); }

// ---------------------------------------------------------------- random bytes

// Kernel randomness only: without it the result is nil. A negative count is nil.
static int stdlib_strrand(Thread* th, void*) {
    Value v = stackGet(th, 0);
    if (v == NIL || valueToInt(v) < 0) return stackResult(th, 1, NIL);
    Block* r = _pushBinary(th, valueToInt(v));
    if (!r) return stackResult(th, 1, NIL);
    if (zelkRand(binaryBytes(r), binaryLength(r)) != 0) {
        stackDrop(th, 1);
        return stackResult(th, 1, NIL);
    }
    return stackResultTop(th, 1);
}

// ---------------------------------------------------------------- registration

static const char* stdlibstrname[] = {
    "strcat",      "strleft",     "strright",     "strsub",       "strlen",     "strcmp",     "strcmpi",
    "atoi",        "itoa",        "htoi",         "itoh",         "ctoa",       "strnthchar", "strstr",
    "strstri",     "strcatlist",  "strreplace",   "strreplacei",  "strlowercase", "struppercase", "strtourl",
    "urltostr",    "listtostr",   "strtolist",    "wordextr",     "wordbuild",  "lineextr",   "linebuild",
    "strsign",     "strsigni",    "strtoxml",     "zip",          "unzip",      "strstrrev",  "strstrrevi",
    "strcheck",    "strcrypt8",   "struncrypt8",  "strswap",      "strlen8",    "strlen16",   "LatinToU8",
    "U8ToLatin",   "LatinToU16",  "U16ToLatin",   "U8ToU16",      "U16ToU8",    "strtojson",  "jsonstring",
    "jsontostr",   "htobin",      "bintoh",       "strrand",      "deflate",    "inflate",    "crc32"};
static const intptr_t stdlibstrval[] = {
    nativeValue(stdlib_strcat),      nativeValue(stdlib_strleft),      nativeValue(stdlib_strright),
    nativeValue(stdlib_strsub),      nativeValue(stdlib_strlen),       nativeValue(stdlib_strcmp),
    nativeValue(stdlib_strcmpi),     nativeValue(stdlib_atoi),         nativeValue(stdlib_itoa),
    nativeValue(stdlib_htoi),        nativeValue(stdlib_itoh),         nativeValue(stdlib_ctoa),
    nativeValue(stdlib_strnthchar),  nativeValue(stdlib_strstr),       nativeValue(stdlib_strstri),
    nativeValue(stdlib_strcatlist),  nativeValue(stdlib_strreplace),   nativeValue(stdlib_strreplacei),
    nativeValue(stdlib_strlowercase), nativeValue(stdlib_struppercase), nativeValue(stdlib_strtourl),
    nativeValue(stdlib_urltostr),    nativeValue(stdlib_listtostr),    nativeValue(stdlib_strtolist),
    nativeValue(stdlib_wordextr),    nativeValue(stdlib_wordbuild),    nativeValue(stdlib_lineextr),
    nativeValue(stdlib_linebuild),   nativeValue(stdlib_strsign),      nativeValue(stdlib_strsigni),
    nativeValue(stdlib_strtoxml),    nativeValue(stdlib_zip),          nativeValue(stdlib_unzip),
    nativeValue(stdlib_strstrrev),   nativeValue(stdlib_strstrrevi),   nativeValue(stdlib_strcheck),
    nativeValue(stdlib_strcrypt8),   nativeValue(stdlib_struncrypt8),  nativeValue(stdlib_strswap),
    nativeValue(stdlib_strlen8),     nativeValue(stdlib_strlen16),     nativeValue(stdlib_LatinToU8),
    nativeValue(stdlib_U8ToLatin),   nativeValue(stdlib_LatinToU16),   nativeValue(stdlib_U16ToLatin),
    nativeValue(stdlib_U8ToU16),     nativeValue(stdlib_U16ToU8),      nativeValue(stdlib_strtojson),
    nativeValue(stdlib_jsonstring),  nativeValue(stdlib_jsontostr),    nativeValue(stdlib_htobin),
    nativeValue(stdlib_bintoh),      nativeValue(stdlib_strrand),      nativeValue(stdlib_deflate),
    nativeValue(stdlib_inflate),     nativeValue(stdlib_crc32)};
static const int stdlibstrcode[] = {2, 2, 2, 3, 1, 2, 2, 1, 1, 1, 1, 1, 2, 3, 3, 1, 3, 3, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 2, 3, 3,
                                    1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2};
static const char* stdlibstrtype[] = {
    "fun[S S]S",      "fun[S I]S",       "fun[S I]S",          "fun[S I I]S",  "fun[S]I",       "fun[S S]I",
    "fun[S S]I",      "fun[S]I",         "fun[I]S",            "fun[S]I",      "fun[I]S",       "fun[I]S",
    "fun[S I]I",      "fun[S S I]I",     "fun[S S I]I",        "fun[list S]S", "fun[S S S]S",   "fun[S S S]S",
    "fun[S]S",        "fun[S]S",         "fun[S]S",            "fun[S]S",      "fun[list I]S",  "fun[S]list I",
    "fun[S]list list S", "fun[list list S] S", "fun[S]list S", "fun[list S]S", "fun[S]S",       "fun[S]I",
    "fun[S]Xml",      "fun[S]S",         "fun[S]S",            "fun[S S I]I",  "fun[S S I]I",   "fun[S I]I",
    "fun[S I I][S I]", "fun[S I I][S I]", "fun[S]S",           "fun[S]I",      "fun[S]I",       "fun[S]S",
    "fun[S I]S",      "fun[S]S",         "fun[S I]S",          "fun[S I]S",    "fun[S]S",       "fun[S]Json",
    "fun[S]S",        "fun[Json]S",      "fun[S]S",            "fun[S]S",      "fun[I]S",       "fun[S]S",
    "fun[S]S",        "fun[S S]tab I"};

int stdlibStr(Memory* m) { return memoryAddNativeTable(m, stdlibstrname, stdlibstrval, stdlibstrcode, stdlibstrtype, m); }
