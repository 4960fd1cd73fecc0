// LZW with 9- to 12-bit codes written most significant bit first. The writer
// and the reader build the same dictionary, the reader one code later; when
// the 4096 entries are used up the writer sends the reset code and both start
// again from the single bytes.
#include "mzip.h"
#include <cstdlib>

namespace {

constexpr int kMzipSize = 4096;   // dictionary entries: codes 0 to 4095
constexpr int kMzipReset = 256;
constexpr int kMzipEnd = 257;
constexpr int kMzipFirst = 258;   // first free code
constexpr int64_t kBufferMax = int64_t{1} << 30;   // ByteBuffer sizes are ints
constexpr int64_t kMunzipDefault = int64_t{256} << 20;

struct MzipEntry {
    int32_t byte;
    int32_t father;    // -1 for a root
    int32_t son;       // first son, -1 for none
    int32_t brother;   // next son of the same father, -1 for none
};

struct MzipState {
    MzipEntry* dict;          // kMzipSize entries
    unsigned char* scratch;   // kMzipSize bytes: a string, built from its end
    int next;                 // next free code
    int current;              // writer: the code matched so far, -1 for none
    int previous;             // reader: the last code, -1 for none
    uint32_t bits;            // accumulator: its nbits low bits are pending
    int nbits;
    ByteBuffer* out;
    int64_t room;             // bytes that may still be appended to out
    int failed;               // the output did not fit in room
    const unsigned char* in;
    int64_t length;
    int64_t position;
    int pastEnd;              // a byte beyond the input has been read
};

// Width of the code written when f is the writer's next free code.
constexpr int mzipWidthOut(int f) {
    return f <= 511 ? 9 : f <= 1023 ? 10 : f <= 2047 ? 11 : 12;
}

// The reader adds its entries one code later, hence the shifted bounds.
constexpr int mzipWidthIn(int g) {
    return g <= 510 ? 9 : g <= 1022 ? 10 : g <= 2046 ? 11 : 12;
}

void mzipReset(MzipState* s) {
    for (int i = 0; i < kMzipFirst; i++) s->dict[i] = {i < 256 ? i : 0, -1, -1, -1};
    s->next = kMzipFirst;
}

int mzipOpen(MzipState* s, ByteBuffer* out, int64_t room) {
    s->dict = static_cast<MzipEntry*>(malloc(kMzipSize * sizeof(MzipEntry)));
    s->scratch = static_cast<unsigned char*>(malloc(kMzipSize));
    if (!s->dict || !s->scratch) {
        free(s->dict);
        free(s->scratch);
        return -1;
    }
    mzipReset(s);
    s->current = -1;
    s->previous = -1;
    s->bits = 0;
    s->nbits = 0;
    s->out = out;
    s->room = room;
    s->failed = 0;
    s->in = nullptr;
    s->length = 0;
    s->position = 0;
    s->pastEnd = 0;
    return 0;
}

void mzipClose(MzipState* s) {
    free(s->dict);
    free(s->scratch);
}

int mzipSearch(const MzipState* s, int code, int byte) {
    for (int son = s->dict[code].son; son >= 0; son = s->dict[son].brother)
        if (s->dict[son].byte == byte) return son;
    return -1;
}

void mzipAdd(MzipState* s, int byte, int father) {
    int code = s->next++;
    s->dict[code] = {byte, father, -1, s->dict[father].son};
    s->dict[father].son = code;
}

void mzipPutbyte(MzipState* s, int byte) {
    if (s->room <= 0) {
        s->failed = 1;
        return;
    }
    s->room--;
    bufferAddchar(s->out, byte);
}

void mzipPutcode(MzipState* s, int code, int width) {
    s->bits = (s->bits << width) | static_cast<uint32_t>(code);
    s->nbits += width;
    while (s->nbits >= 8) {
        s->nbits -= 8;
        mzipPutbyte(s, (s->bits >> s->nbits) & 0xFF);
    }
    s->bits &= (1u << s->nbits) - 1;
}

void mzipFlush(MzipState* s) {
    if (s->nbits > 0) mzipPutbyte(s, (s->bits << (8 - s->nbits)) & 0xFF);
    s->bits = 0;
    s->nbits = 0;
}

void mzipStep(MzipState* s, int byte) {
    if (s->current < 0) {
        s->current = byte;
        return;
    }
    int son = mzipSearch(s, s->current, byte);
    if (son >= 0) {
        s->current = son;
        return;
    }
    mzipPutcode(s, s->current, mzipWidthOut(s->next));
    if (s->next >= kMzipSize) {
        mzipPutcode(s, kMzipReset, 12);
        mzipReset(s);
    } else {
        mzipAdd(s, byte, s->current);
    }
    s->current = byte;
}

void mzipEnd(MzipState* s) {
    if (s->current >= 0) {
        mzipPutcode(s, s->current, mzipWidthOut(s->next));
        s->next++;
    }
    mzipPutcode(s, kMzipEnd, mzipWidthOut(s->next));
    mzipFlush(s);
}

// Past the end of the input the stream reads as 0xFF bytes.
int mzipGetbyte(MzipState* s) {
    if (s->position < s->length) return s->in[s->position++];
    s->pastEnd = 1;
    return 0xFF;
}

int mzipGetcode(MzipState* s, int width) {
    while (s->nbits < width) {
        s->bits = (s->bits << 8) | static_cast<uint32_t>(mzipGetbyte(s));
        s->nbits += 8;
    }
    s->nbits -= width;
    int code = static_cast<int>((s->bits >> s->nbits) & ((1u << width) - 1));
    s->bits &= (1u << s->nbits) - 1;
    return code;
}

// First byte of the string of a code.
int mzipRoot(const MzipState* s, int code) {
    for (int depth = 0; s->dict[code].father >= 0 && depth < kMzipSize; depth++)
        code = s->dict[code].father;
    return s->dict[code].byte;
}

// Appends the string of a code; gives its first byte, or -1 when it does not
// fit. Fathers always precede their sons, so the walk ends; the bound is a
// second guard.
int mzipPutstring(MzipState* s, int code) {
    int start = kMzipSize;
    for (; code >= 0; code = s->dict[code].father) {
        if (start == 0) return -1;
        s->scratch[--start] = static_cast<unsigned char>(s->dict[code].byte);
    }
    int n = kMzipSize - start;
    if (n > s->room) {
        s->failed = 1;
        return -1;
    }
    s->room -= n;
    bufferAddstr(s->out, s->scratch + start, n);
    return s->scratch[start];
}

// The decoder's code step: 0 to go on, 1 at the end code, -1 on a bad code.
int Mxcode(MzipState* s, int code) {
    if (code == kMzipEnd) return 1;
    if (code == kMzipReset) {
        mzipReset(s);
        s->previous = -1;
        return 0;
    }
    if (s->previous < 0) {
        if (code >= s->next || mzipPutstring(s, code) < 0) return -1;
    } else if (code < s->next) {
        int first = mzipPutstring(s, code);
        if (first < 0) return -1;
        if (s->next < kMzipSize) mzipAdd(s, first, s->previous);
    } else if (code == s->next) {
        // The writer made this entry from the string it had just sent.
        mzipAdd(s, mzipRoot(s, s->previous), s->previous);
        if (mzipPutstring(s, code) < 0) return -1;
    } else {
        return -1;
    }
    s->previous = code;
    return 0;
}

}  // namespace

int Mzip(const char* bytes, int64_t length, ByteBuffer* out) {
    if (length < 0) return -1;
    MzipState s;
    if (mzipOpen(&s, out, kBufferMax - 1 - bufferGetsize(out)) < 0) return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    for (int64_t i = 0; i < length && !s.failed; i++) mzipStep(&s, p[i]);
    mzipEnd(&s);
    mzipClose(&s);
    return s.failed ? -1 : 0;
}

int MunzipLimit(const char* bytes, int64_t length, ByteBuffer* out, int64_t maxOutput) {
    if (length < 0) return -1;
    int64_t room = kBufferMax - 1 - bufferGetsize(out);
    if (maxOutput < room) room = maxOutput < 0 ? 0 : maxOutput;
    MzipState s;
    if (mzipOpen(&s, out, room) < 0) return -1;
    s.in = reinterpret_cast<const unsigned char*>(bytes);
    s.length = length;
    int result;
    // The code that reaches beyond the input is decoded as it reads, but it is
    // the last one: past the end only all-ones codes follow, and with a full
    // dictionary those would be valid for ever.
    do {
        result = s.pastEnd ? -1 : Mxcode(&s, mzipGetcode(&s, mzipWidthIn(s.next)));
    } while (result == 0);
    mzipClose(&s);
    return result > 0 ? 0 : -1;
}

int Munzip(const char* bytes, int64_t length, ByteBuffer* out) {
    return MunzipLimit(bytes, length, out, kMunzipDefault);
}
