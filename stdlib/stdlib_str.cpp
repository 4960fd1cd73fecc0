/*
 * Native string functions of the script runtime. Each stdlib_ function reads its arguments from
 * the thread's stack, the last argument at slot 0, and answers through stackResult, _resultBytes
 * or stackResultTop. Most answer nil when a needed argument is nil. Searches and replacements
 * share one Pattern: patternCreate builds it, patternFind runs it any number of times, and
 * patternDelete frees its table. Functions that build a new string first compute its exact size,
 * push it with _pushBinary, fill it in place and then return it from the top of the stack;
 * stdlibStr registers the table of rows at the end.
 */
#include "stdlib_str.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "memory.h"
#include "native.h"
#include "parser.h"
#include "sign.h"
#include "stdlib_core.h"
#include "stdlib_strjson.h"
#include "stdlib_strxml.h"
#include "stdlib_strzip.h"
#include "util.h"

// ---------------------------------------------------------------- helpers

static int resultText(Thread* th, int nargs, const char* text) {
    // The text must end with a NUL, since strlen gives the length; the bytes before the NUL become
    // the result string.
    return _resultBytes(th, nargs, text, (int64_t)std::strlen(text));
}

// A C buffer from the text conversions becomes the result and is freed.
static int resultMalloced(Thread* th, int nargs, char* bytes, int64_t length) {
    // A null buffer means the conversion refused its input or could not allocate, and the result
    // is then nil.
    if (!bytes) return stackResult(th, nargs, NIL);
    int k = _resultBytes(th, nargs, bytes, length);
    std::free(bytes);
    return k;
}

// Only A to Z are folded, to a to z; every other byte, including those of 128 and above, stays as
// it is.
static unsigned char foldCase(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }

// ---------------------------------------------------------------- search

// What must match at a position: the pattern's bytes, exactly, or without
// regard to ASCII case as strncasecmp compares them (up to and including the
// pattern's first NUL). A match covers span bytes, so positions run up to the
// text's length minus span. Searches are linear (Knuth-Morris-Pratt), in either
// direction; a naive scan stands in when the table cannot be allocated.
// Exact forward searches use memmem.
struct Pattern {
    // The pattern's bytes in their stored order; patternAt applies reversal and case folding as it
    // reads them.
    const unsigned char* bytes;
    // The number of bytes actually compared: span, or for a caseless pattern holding a NUL, the
    // bytes up to and including that NUL.
    int64_t length;
    // The width of a match in the text, used to bound positions; it may exceed length when a
    // caseless pattern holds a NUL.
    int64_t span;
    bool caseless;
    bool reversed;
    // The Knuth-Morris-Pratt failure table, one entry per pattern byte; null when memmem or the
    // naive scan does the work.
    int32_t* fail;
};

// Byte j of the pattern in scan order: counted from the end when reversed, so a backward scan of
// the text meets the pattern's last byte first. The result is case folded for caseless patterns.
static unsigned patternAt(const Pattern* pt, int64_t j) {
    unsigned char c = pt->bytes[pt->reversed ? pt->length - 1 - j : j];
    return pt->caseless ? foldCase(c) : c;
}

// The table is only built when length is at least 2 and the search is caseless or reversed;
// otherwise fail stays null, and patternFind uses memmem or its naive scan.
static void patternCreate(Pattern* pt, const char* bytes, int64_t span, bool caseless, bool reversed) {
    pt->bytes = reinterpret_cast<const unsigned char*>(bytes);
    pt->span = span;
    pt->length = span;
    if (caseless) {
        // Caseless matching stops after the first NUL, as strncasecmp does, so a pattern "ab\0cd"
        // compares only its first 3 bytes while span stays 5.
        const void* nul = std::memchr(bytes, 0, (size_t)span);
        if (nul) pt->length = static_cast<const char*>(nul) - bytes + 1;
    }
    pt->caseless = caseless;
    pt->reversed = reversed;
    pt->fail = nullptr;
    // Exact forward searches go to the C library's memmem, linear as well.
    if (pt->length < 2 || (!caseless && !reversed)) return;
    // On a failed allocation fail stays null, and patternFind falls back to its quadratic scan,
    // which still gives the same positions.
    pt->fail = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t)pt->length));
    if (!pt->fail) return;
    pt->fail[0] = 0;
    int32_t k = 0;
    // fail[j] is the length of the longest proper prefix of the first j+1 pattern bytes that is
    // also their suffix; for "abab" the table is 0, 0, 1, 2.
    for (int64_t j = 1; j < pt->length; j++) {
        while (k > 0 && patternAt(pt, j) != patternAt(pt, k)) k = pt->fail[k - 1];
        if (patternAt(pt, j) == patternAt(pt, k)) k++;
        pt->fail[j] = k;
    }
}

// Only the table is owned; the pattern bytes belong to the caller's string and must outlive every
// patternFind.
static void patternDelete(Pattern* pt) { std::free(pt->fail); }

// The first position p in [from, last] (or, reversed, the last one in
// [last, from]) where the pattern matches text; -1 when there is none.
static int64_t patternFind(const Pattern* pt, const char* text, int64_t from, int64_t last) {
    // Bytes are read unsigned so that case folding and comparisons agree with patternAt.
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    // The count of candidate positions: from 2 to 5 is 4, and reversed from 5 down to 2 is 4 as
    // well.
    int64_t positions = pt->reversed ? from - last + 1 : last - from + 1;
    if (positions <= 0) return -1;
    // An empty pattern matches at once at the first candidate position.
    if (pt->length == 0) return from;
    if (!pt->caseless && !pt->reversed) {
        // The window covers every candidate start plus the length-1 bytes that the last candidate
        // needs, so memmem cannot report a match beyond last.
        const void* hit = memmem(t + from, (size_t)(positions + pt->length - 1), pt->bytes, (size_t)pt->length);
        return hit ? static_cast<const unsigned char*>(hit) - t : -1;
    }
    // Text byte k of the scan, in the scan's direction.
    int64_t origin = pt->reversed ? from + pt->length - 1 : from;
    // origin is the text byte where the scan begins: from itself going forward, or, when reversed,
    // the last byte of a match that starts at from, so the pattern read backwards lines up with
    // the text read backwards.
    auto textAt = [&](int64_t k) -> unsigned {
        unsigned char c = t[pt->reversed ? origin - k : origin + k];
        return pt->caseless ? foldCase(c) : c;
    };
    // The scan covers positions+length-1 text bytes, the same span that memmem is given.
    int64_t scan = positions + pt->length - 1;
    if (!pt->fail) {
        // The naive scan tries each candidate in scan order, so the first hit is the smallest
        // position going forward and the largest going back.
        for (int64_t k = 0; k < positions; k++) {
            int64_t j = 0;
            while (j < pt->length && textAt(k + j) == patternAt(pt, j)) j++;
            if (j == pt->length) return pt->reversed ? from - k : from + k;
        }
        return -1;
    }
    // q counts the pattern bytes matched so far; on a mismatch fail moves q back without
    // re-reading any text byte.
    int64_t q = 0;
    for (int64_t k = 0; k < scan; k++) {
        unsigned c = textAt(k);
        while (q > 0 && patternAt(pt, q) != c) q = pt->fail[q - 1];
        if (patternAt(pt, q) == c) q++;
        if (q == pt->length) {
            // start is where the match begins in scan order. Reversed, the match covers text
            // positions origin-k to origin-start, so its forward start is origin-k, which equals
            // from-start.
            int64_t start = k - pt->length + 1;
            return pt->reversed ? from - start : from + start;
        }
    }
    return -1;
}

// strstr(s, sub, start) and its variants.
static int strSearch(Thread* th, bool caseless) {
    // The arguments are s, sub and start in stack slots 2, 1 and 0.
    Block* s = valueBinary(stackGet(th, 2));
    Block* sub = valueBinary(stackGet(th, 1));
    Value start = stackGet(th, 0);
    // A nil start or one below 0 gives nil, as the registration row states.
    if (!s || !sub || start == NIL || valueToInt(start) < 0) return stackResult(th, 3, NIL);
    int64_t n = binaryLength(s), m = binaryLength(sub), from = valueToInt(start);
    // A match must fit within s: with n=5, m=3 and start 3 there is no room, and the result is
    // nil.
    if (from + m > n) return stackResult(th, 3, NIL);
    Pattern pt;
    patternCreate(&pt, binaryBytes(sub), m, caseless, false);
    // The last candidate is n-m, the final position where m bytes still fit.
    int64_t p = patternFind(&pt, binaryBytes(s), from, n - m);
    patternDelete(&pt);
    // Positions are returned as 32-bit integers.
    return stackResult(th, 3, p < 0 ? NIL : valueFromInt((int32_t)p));
}

static int strSearchBack(Thread* th, bool caseless) {
    Block* s = valueBinary(stackGet(th, 2));
    Block* sub = valueBinary(stackGet(th, 1));
    if (!s || !sub) return stackResult(th, 3, NIL);
    int64_t n = binaryLength(s), m = binaryLength(sub);
    Value start = stackGet(th, 0);
    // A nil start means searching back from the end of s.
    int64_t from = start == NIL ? n : valueToInt(start);
    // The start is clamped to the final position where sub still fits: n=10, m=4 and a nil start
    // give from 6.
    if (from + m > n) from = n - m;
    // from is negative only when sub is longer than s, or when the given start was negative.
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
    // An empty old, or one longer than s, leaves nothing to replace, and s itself is returned.
    if (m == 0 || m > n) return stackResult(th, 3, stackGet(th, 2));
    Pattern pt;
    patternCreate(&pt, binaryBytes(old), m, caseless, false);
    int64_t matches = 0;
    // The first pass only counts matches. Each new search starts at p+m, just after the previous
    // match, so matches never overlap: "aaa" holds one "aa".
    for (int64_t p = patternFind(&pt, binaryBytes(s), 0, n - m); p >= 0; p = patternFind(&pt, binaryBytes(s), p + m, n - m))
        matches++;
    // The result length: n=10, m=2, k=5 and 3 matches give 10+3*3=19; it shrinks when new is
    // shorter than old.
    int64_t size = n + (k - m) * matches;
    Block* r = nullptr;
    // Without a match no buffer is pushed; a size beyond BINARY_MAX_LENGTH also leaves r null.
    if (matches && size <= BINARY_MAX_LENGTH) r = _pushBinary(th, size);
    if (r) {
        const char* src = binaryBytes(s);
        char* out = binaryBytes(r);
        int64_t done = 0;
        // The second pass repeats the same searches and copies the gap before each match, then new
        // in its place.
        for (int64_t p = patternFind(&pt, src, 0, n - m); p >= 0; p = patternFind(&pt, src, p + m, n - m)) {
            std::memcpy(out, src + done, (size_t)(p - done));
            out += p - done;
            std::memcpy(out, binaryBytes(by), (size_t)k);
            out += k;
            done = p + m;
        }
        // The bytes after the last match close the result.
        std::memcpy(out, src + done, (size_t)(n - done));
    }
    patternDelete(&pt);
    if (r) return stackResultTop(th, 3);
    // Matches found but no buffer made gives nil; no matches gives s itself.
    return stackResult(th, 3, matches ? NIL : stackGet(th, 2));
}
static int stdlib_strreplace(Thread* th, void*) { return strReplace(th, false); }
static int stdlib_strreplacei(Thread* th, void*) { return strReplace(th, true); }

// ---------------------------------------------------------------- joining and slicing

static int stdlib_strcat(Thread* th, void*) {
    Block* a = valueBinary(stackGet(th, 1));
    Block* b = valueBinary(stackGet(th, 0));
    // A nil a returns b itself, or nil when b is nil too; a nil b returns a itself.
    if (!a) return stackResult(th, 2, b ? stackGet(th, 0) : NIL);
    if (!b) return stackResult(th, 2, stackGet(th, 1));
    // The new string's length is the sum of both lengths.
    Block* r = _pushBinary(th, binaryLength(a) + binaryLength(b));
    if (!r) return stackResult(th, 2, NIL);
    std::memcpy(binaryBytes(r), binaryBytes(a), (size_t)binaryLength(a));
    std::memcpy(binaryBytes(r) + binaryLength(a), binaryBytes(b), (size_t)binaryLength(b));
    return stackResultTop(th, 2);
}

int strJoin(Thread* th, int terminator) {
    Value l = stackGet(th, 0);
    if (l == NIL) return stackResult(th, 1, NIL);
    // A negative terminator appends nothing; otherwise one terminator byte follows every element,
    // including nil ones.
    int64_t extra = terminator < 0 ? 0 : 1, size = 0;
    // Summing stops as soon as size passes BINARY_MAX_LENGTH, so size is exact only when it is
    // within the limit.
    for (Block* c = _listCell(l); c && size <= BINARY_MAX_LENGTH; c = _listCell(_listNext(c))) {
        Block* s = valueBinary(blockSlots(c)[0]);
        size += (s ? binaryLength(s) : 0) + extra;
    }
    Block* r = _pushBinary(th, size);
    if (!r) return stackResult(th, 1, NIL);
    char* out = binaryBytes(r);
    // The pushed result now sits at slot 0, so the list is read again from slot 1.
    for (Block* c = _listCell(stackGet(th, 1)); c; c = _listCell(_listNext(c))) {
        // Nil elements add no bytes, though a terminator still follows them.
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
    // A negative n gives a count below 1 and so nil.
    int64_t count = valueToInt(n);
    if (count > binaryLength(s)) count = binaryLength(s);
    if (count <= 0) return stackResult(th, 2, NIL);
    // For the right side the bytes start count bytes before the end: "hello" with n=2 gives "lo".
    return _resultBytes(th, 2, binaryBytes(s) + (right ? binaryLength(s) - count : 0), count);
}
static int stdlib_strleft(Thread* th, void*) { return strSide(th, false); }
static int stdlib_strright(Thread* th, void*) { return strSide(th, true); }

// Clips the window [start, start+count) to [0, n); false when start is nil or nothing remains. A
// nil count runs to the end. With n=10, start -3 and count 5, the count drops to 2 and start
// becomes 0, giving bytes 0 and 1.
bool strSubWindow(int64_t n, Value vstart, Value vcount, int64_t* start, int64_t* count) {
    if (vstart == NIL) return false;
    int64_t st = valueToInt(vstart);
    int64_t c = vcount == NIL ? n - st : valueToInt(vcount);
    if (st < 0) {
        c += st;
        st = 0;
    }
    // A start at or past the end, or a window wholly before 0, leaves nothing.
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
    // The length is reported as a 32-bit integer.
    return stackResult(th, 1, valueFromInt(s ? (int32_t)binaryLength(s) : 0));
}

static int stdlib_strnthchar(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 1));
    Value vi = stackGet(th, 0);
    if (!s || vi == NIL) return stackResult(th, 2, NIL);
    int32_t i = valueToInt(vi);
    // The index must lie in [0, length).
    if (i < 0 || i >= binaryLength(s)) return stackResult(th, 2, NIL);
    // The byte is read unsigned, so the value is 0 to 255.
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
    // Bytes are exchanged in pairs: "abcd" becomes "badc".
    for (int64_t i = 0; i + 1 < n; i += 2) {
        out[i] = src[i + 1];
        out[i + 1] = src[i];
    }
    // With an odd length the unpaired last byte is replaced by 0, as the registration row states.
    if (n & 1) out[n - 1] = 0;
    return stackResultTop(th, 1);
}

// ---------------------------------------------------------------- comparison

static int strCompare(Thread* th, bool caseless) {
    Block* a = valueBinary(stackGet(th, 1));
    Block* b = valueBinary(stackGet(th, 0));
    int r;
    // A nil string sorts before any string, and two nils are equal.
    if (!a) r = b ? -1 : 0;
    else if (!b) r = 1;
    else if (caseless) r = strcasecmp(binaryBytes(a), binaryBytes(b));
    else {
        int64_t na = binaryLength(a), nb = binaryLength(b);
        // memcmp compares bytes unsigned over the shorter length; when that common part is equal,
        // the shorter string sorts first.
        r = std::memcmp(binaryBytes(a), binaryBytes(b), (size_t)(na < nb ? na : nb));
        if (r == 0) r = na < nb ? -1 : na > nb ? 1 : 0;
    }
    // Any sign from the comparison is reduced to -1, 0 or 1.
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
    // Only ASCII letters change case; every other byte, including 128 and above, is copied
    // unchanged.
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
    // The hexadecimal value is unsigned, so it is wrapped with valueFromUint.
    return stackResult(th, 1, s ? valueFromUint(zlk_htoi(binaryBytes(s))) : NIL);
}
// The decimal text of n ("%d" without the formatter: programs call itoa in
// their inner loops).
static const char* decimalText(char* end, int32_t n) {
    // Negating in unsigned arithmetic keeps the most negative int32 exact: its magnitude
    // 2147483648 fits in uint32_t.
    uint32_t u = n < 0 ? 0u - (uint32_t)n : (uint32_t)n;
    char* p = end;
    *--p = 0;
    // Digits are written backwards from the NUL: -42 puts NUL, '2', '4' and then '-', and p points
    // at the '-'.
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (n < 0) *--p = '-';
    return p;
}

static int stdlib_itoa(Thread* th, void*) {
    Value v = stackGet(th, 0);
    // Sixteen bytes hold the longest output, a sign, ten digits and the NUL.
    char text[16];
    return resultText(th, 1, v == NIL ? "nil" : decimalText(text + sizeof text, valueToInt(v)));
}
static int stdlib_itoh(Thread* th, void*) {
    Value v = stackGet(th, 0);
    char text[16];
    // The value is formatted as unsigned, so negative numbers show their 32-bit pattern.
    std::snprintf(text, sizeof text, "%x", (unsigned)valueToInt(v));
    return resultText(th, 1, v == NIL ? "nil" : text);
}
static int stdlib_ctoa(Thread* th, void*) {
    Value v = stackGet(th, 0);
    if (v == NIL) return 0;
    // Only the low 8 bits of the value are kept, forming the single byte of the result.
    char c = (char)(uint8_t)valueToInt(v);
    return _resultBytes(th, 1, &c, 1);
}

// ---------------------------------------------------------------- byte lists

static int stdlib_strtolist(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    // The empty string gives nil as well as nil does, not an empty list.
    if (!s || binaryLength(s) == 0) return stackResult(th, 1, NIL);
    ListBuilder list;
    if (_listBegin(th, &list)) return stackResult(th, 1, NIL);
    // Each byte is pushed unsigned, 0 to 255, and then appended; a failed push or append ends the
    // list early through _listResult.
    for (int64_t i = 0; i < binaryLength(s); i++)
        if (!_push(th, valueFromInt((unsigned char)binaryBytes(s)[i])) || _listAppend(th, &list))
            return _listResult(th, &list, 1, true);
    return _listResult(th, &list, 1, false);
}

static int stdlib_listtostr(Thread* th, void*) {
    int64_t n = 0;
    // Only non-nil elements count toward the length, so a nil list gives the empty string.
    for (Block* c = _listCell(stackGet(th, 0)); c; c = _listCell(_listNext(c)))
        if (blockSlots(c)[0] != NIL) n++;
    Block* r = _pushBinary(th, n);
    if (!r) return stackResult(th, 1, NIL);
    char* out = binaryBytes(r);
    // The pushed result now sits at slot 0, so the list is read again from slot 1; each element's
    // low 8 bits become one byte.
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
    // Every byte that is not kept and is not a space grows by two bytes: "a b/" needs 4+2=6.
    for (int64_t i = 0; i < n; i++)
        if (!isletnum(src[i]) && src[i] != ' ') size += 2;
    Block* r = _pushBinary(th, size);
    if (!r) return stackResult(th, 1, NIL);
    char* out = binaryBytes(r);
    for (int64_t i = 0; i < n; i++) {
        unsigned char c = src[i];
        // isletnum decides which bytes are kept; a space becomes '+', and any other byte becomes
        // '%' and its two hex digits, high nibble first.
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
    // A '%' consumes three bytes only when two more bytes follow it; a '%' near the end counts as
    // one plain byte. "a%41+" decodes to 3 bytes.
    for (int64_t i = 0; i < n; size++) i += src[i] == '%' && i + 2 < n ? 3 : 1;
    Block* r = _pushBinary(th, size);
    if (!r) return stackResult(th, 1, NIL);
    char* out = binaryBytes(r);
    for (int64_t i = 0; i < n;) {
        unsigned char c = src[i];
        // The two digits after '%' are not checked; htoc turns them into the byte's high and low
        // nibbles.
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
    // Two hex digits per byte, so the result is twice the input length.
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
    // Rounding up makes an odd count of digits give one byte more: "abc" gives 2 bytes.
    Block* r = _pushBinary(th, (n + 1) / 2);
    if (!r) return stackResult(th, 1, NIL);
    const unsigned char* src = reinterpret_cast<const unsigned char*>(binaryBytes(s));
    char* out = binaryBytes(r);
    int64_t i = 0;
    // With an odd count, the first digit alone makes the first byte, so "abc" gives 0x0a and then
    // 0xbc.
    if (n & 1) *out++ = (char)htoc(src[i++]);
    // After that, digits are read strictly in pairs.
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
    // The step after each lead byte is 2, 3 or 4 by its high bits, and 1 for any other byte, so
    // stray continuation bytes each count as a character. A final sequence cut short still counts
    // once, since the loop simply ends.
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
    // n receives the length of the converted text; the returned buffer is freed by resultMalloced.
    char* r = convert(binaryBytes(s), binaryLength(s), &n);
    return resultMalloced(th, 1, r, n);
}
// The replacement character is the second argument's low bits (mask).
static int convertTextWith(Thread* th, ConvertWith convert, int mask) {
    Block* s = valueBinary(stackGet(th, 1));
    if (!s) return stackResult(th, 2, NIL);
    int64_t n = 0;
    // The second argument, masked, is the replacement value passed to the conversion: 0xFF for
    // Latin-1 output and 0xFFFF for UTF-16 output.
    char* r = convert(binaryBytes(s), binaryLength(s), valueToInt(stackGet(th, 0)) & mask, &n);
    return resultMalloced(th, 2, r, n);
}

static int stdlib_LatinToU8(Thread* th, void*) { return convertText(th, stringLatinToU8); }
static int stdlib_LatinToU16(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    // The UTF-16LE output is twice the input length, so input that would pass BINARY_MAX_LENGTH is
    // refused before converting.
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
    // A nil or negative count gives nil, and 0 gives the empty string.
    if (v == NIL || valueToInt(v) < 0) return stackResult(th, 1, NIL);
    Block* r = _pushBinary(th, valueToInt(v));
    if (!r) return stackResult(th, 1, NIL);
    // When the random source fails, the pushed buffer is dropped before the result is set to nil.
    if (zelkRand(binaryBytes(r), binaryLength(r)) != 0) {
        stackDrop(th, 1);
        return stackResult(th, 1, NIL);
    }
    return stackResultTop(th, 1);
}

// ---------------------------------------------------------------- registration

// One row per native, in registration order.
static constexpr NativeRow stdlibstrrows[] = {
    {"strcat", stdlib_strcat, 2, "fun[S S]S",
     "(a, b): a new string of a's bytes then b's; the other argument itself when one is nil, nil when both are"},
    {"strleft", stdlib_strleft, 2, "fun[S I]S",
     "(s, n): the first min(n, length) bytes; nil when s or n is nil or that count is not positive"},
    {"strright", stdlib_strright, 2, "fun[S I]S",
     "(s, n): the last min(n, length) bytes; nil when s or n is nil or that count is not positive"},
    {"strsub", stdlib_strsub, 3, "fun[S I I]S",
     "(s, start, count): count bytes from start, a nil count to the end, start < 0 clipped; nil when s or start is nil or none left"},
    {"strlen", stdlib_strlen, 1, "fun[S]I", "(s): the length in bytes; 0 for nil"},
    {"strcmp", stdlib_strcmp, 2, "fun[S S]I",
     "(a, b): -1, 0 or 1 as a sorts before, with or after b, bytes unsigned, a prefix first; nil sorts first"},
    {"strcmpi", stdlib_strcmpi, 2, "fun[S S]I",
     "(a, b): as strcmp, ignoring ASCII case and reading each string up to its first NUL; never nil (nil sorts first)"},
    {"atoi", stdlib_atoi, 1, "fun[S]I",
     "(s): the decimal number at the start of s (an optional '-', no blank skipped), 0 without digits; nil for nil"},
    {"itoa", stdlib_itoa, 1, "fun[I]S", "(n): n in decimal; the text 'nil' for nil"},
    {"htoi", stdlib_htoi, 1, "fun[S]I",
     "(s): the hexadecimal digits at the start of s as an unsigned 32-bit number, 0 without digits; nil for nil"},
    {"itoh", stdlib_itoh, 1, "fun[I]S",
     "(n): n in lower-case hexadecimal over 32 bits (-1 gives ffffffff); the text 'nil' for nil"},
    {"ctoa", stdlib_ctoa, 1, "fun[I]S", "(c): a one-byte string holding the low 8 bits of c; nil for nil"},
    {"strnthchar", stdlib_strnthchar, 2, "fun[S I]I",
     "(s, i): the byte at index i, 0 to 255; nil when s or i is nil or i lies outside s"},
    {"strstr", stdlib_strstr, 3, "fun[S S I]I",
     "(s, sub, start): the first position from start at which sub occurs; nil when there is none, start < 0 or an argument is nil"},
    {"strstri", stdlib_strstri, 3, "fun[S S I]I", "(s, sub, start): as strstr, ignoring ASCII case, nil in the same cases"},
    {"strcatlist", stdlib_strcatlist, 1, "fun[list S]S",
     "(l): the strings of l joined in order, nil elements skipped; nil for a nil list"},
    {"strreplace", stdlib_strreplace, 3, "fun[S S S]S",
     "(s, old, new): each old, left to right without overlap, replaced by new; s itself when old is empty or absent; nil for nil"},
    {"strreplacei", stdlib_strreplacei, 3, "fun[S S S]S", "(s, old, new): as strreplace, ignoring ASCII case; nil when s, old or new is nil"},
    {"strlowercase", stdlib_strlowercase, 1, "fun[S]S",
     "(s): a copy with A to Z made lower case, every other byte kept; nil for nil"},
    {"struppercase", stdlib_struppercase, 1, "fun[S]S",
     "(s): a copy with a to z made upper case, every other byte kept; nil for nil"},
    {"strtourl", stdlib_strtourl, 1, "fun[S]S",
     "(s): URL encoding: letters, digits and '_' kept, space as '+', any other byte as '%' and two hex digits; nil for nil"},
    {"urltostr", stdlib_urltostr, 1, "fun[S]S",
     "(s): URL decoding: '%' and two hex digits as that byte, '+' as space; nil for nil"},
    {"listtostr", stdlib_listtostr, 1, "fun[list I]S",
     "(l): a string of the low 8 bits of each element, nil elements skipped; the empty string for a nil list"},
    {"strtolist", stdlib_strtolist, 1, "fun[S]list I",
     "(s): the list of the bytes of s, each 0 to 255; nil for nil or the empty string"},
    {"wordextr", stdlib_wordextr, 1, "fun[S]list list S",
     "(text): per line, the list of its words, split at spaces, tabs and CRs, with the escapes of string "
     "literals decoded (a backslash before any other byte gives that byte, so a lone one vanishes); nil for nil or "
     "text without word or newline"},
    {"wordbuild", stdlib_wordbuild, 1, "fun[list list S] S",
     "(lines): word text of the lists of words, one space between words and a newline after each line, each word "
     "escaped so that wordextr gives it back (the section on words above lists the escapes); the empty string for nil"},
    {"lineextr", stdlib_lineextr, 1, "fun[S]list S",
     "(text): the lines, CR dropped, an empty line as nil, '' after a final newline; nil for nil or empty text"},
    {"linebuild", stdlib_linebuild, 1, "fun[list S]S",
     "(lines): each line followed by a newline, a nil line as an empty one; nil for a nil list"},
    {"strsign", stdlib_strsign, 1, "fun[S]S",
     "(s): the 16-character signature of the bytes (digits 0-9 and a-v); nil for nil"},
    {"strsigni", stdlib_strsigni, 1, "fun[S]I", "(s): the signature of the bytes as an integer; nil for nil"},
    {"strtoxml", stdlib_strtoxml, 1, "fun[S]Xml",
     "(s): the first XML element of the text as an XmlTag; nil for nil, text without an element or a malformed element"},
    {"zip", stdlib_zip, 1, "fun[S]S",
     "(s): the bytes packed with the LZW codec of program files; nil for nil or input beyond the packer's limit"},
    {"unzip", stdlib_unzip, 1, "fun[S]S",
     "(s): the bytes that zip packed, unpacked; nil for nil or data that is not a valid packed stream"},
    {"strstrrev", stdlib_strstrrev, 3, "fun[S S I]I",
     "(s, sub, start): the last position at or before start (nil: the end) of sub; nil when none or s or sub is nil"},
    {"strstrrevi", stdlib_strstrrevi, 3, "fun[S S I]I", "(s, sub, start): as strstrrev, ignoring ASCII case, nil in the same cases"},
    {"strcheck", stdlib_strcheck, 2, "fun[S I]I",
     "(s, init): the 8-bit end-around-carry sum of init's low byte and the bytes of s; nil for a nil s"},
    {"strcrypt8", stdlib_strcrypt8, 3, "fun[S I I][S I]",
     "(s, key, add): [s scrambled by a chained multiplier modulo 256, the next state]; nil for a nil s"},
    {"struncrypt8", stdlib_struncrypt8, 3, "fun[S I I][S I]",
     "(s, key, add): [the bytes that strcrypt8 scrambled with the same odd key and add, the next state]; nil for a nil s"},
    {"strswap", stdlib_strswap, 1, "fun[S]S",
     "(s): a copy with each pair of bytes exchanged, the last byte 0 when the length is odd; nil for nil"},
    {"strlen8", stdlib_strlen8, 1, "fun[S]I",
     "(s): the number of UTF-8 characters, counted by their lead bytes; 0 for nil"},
    {"strlen16", stdlib_strlen16, 1, "fun[S]I", "(s): the number of 16-bit units; 0 for nil or an odd length"},
    {"LatinToU8", stdlib_LatinToU8, 1, "fun[S]S", "(s): Latin-1 text as UTF-8; nil for nil"},
    {"U8ToLatin", stdlib_U8ToLatin, 2, "fun[S I]S",
     "(s, c): UTF-8 text as Latin-1, every character above 255 written as the byte c; nil for nil"},
    {"LatinToU16", stdlib_LatinToU16, 1, "fun[S]S",
     "(s): Latin-1 text as UTF-16LE; nil for nil or a result beyond the string size limit"},
    {"U16ToLatin", stdlib_U16ToLatin, 2, "fun[S I]S",
     "(s, c): UTF-16LE text as Latin-1, every unit above 255 written as the byte c; nil for nil or an odd length"},
    {"U8ToU16", stdlib_U8ToU16, 2, "fun[S I]S",
     "(s, c): UTF-8 text as UTF-16LE, every 4-byte sequence written as the unit c; nil for nil"},
    {"U16ToU8", stdlib_U16ToU8, 1, "fun[S]S",
     "(s): UTF-16LE text as UTF-8, unit by unit; nil for nil or an odd length"},
    {"strtojson", stdlib_strtojson, 1, "fun[S]Json",
     "(s): the JSON value at the start of the text, the rest ignored; nil for nil, no valid value there, or a "
     "value inside more than 1000 arrays and objects"},
    {"jsonstring", stdlib_jsonstring, 1, "fun[S]S", "(s): s as a quoted JSON string literal; nil for nil"},
    {"jsontostr", stdlib_jsontostr, 1, "fun[Json]S",
     "(json): the compact JSON text of the value, numbers as C's %g writes them, to six significant digits "
     "(1234567 as 1.23457e+06); nil for nil, more than 1000 levels of arrays and objects (an empty one counts), "
     "or a text longer than a string may be"},
    {"htobin", stdlib_htobin, 1, "fun[S]S",
     "(s): bytes from hex digit pairs (an odd count: the first digit alone), non-digits as 0; nil for nil"},
    {"bintoh", stdlib_bintoh, 1, "fun[S]S", "(s): each byte as two lower-case hex digits; nil for nil"},
    {"strrand", stdlib_strrand, 1, "fun[I]S",
     "(n): n bytes from the kernel's random source; nil for nil, n < 0 or when that source fails"},
    {"deflate", stdlib_deflate, 1, "fun[S]S",
     "(s): the zlib stream of the bytes, compressed at level 6, zlib's default; nil for nil"},
    {"inflate", stdlib_inflate, 1, "fun[S]S",
     "(s): the bytes of exactly one whole zlib stream, the empty string for a stream of no bytes; the empty string too "
     "(and an error line) when cut short, damaged, followed by more bytes or too large; nil for nil"},
    {"crc32", stdlib_crc32, 2, "fun[S S]tab I",
     "(s, init): the CRC-32 of s continuing from init (hex text, '0' to start), four bytes low first; nil when either is nil"},
};

// Registers every row of stdlibstrrows with memory m and returns what memoryAddNativeTable
// returns.
int stdlibStr(Memory* m) { return memoryAddNativeTable(m, stdlibstrrows, m); }
