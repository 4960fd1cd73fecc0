// LZW with 9- to 12-bit codes written most significant bit first. The writer
// and the reader build the same dictionary, the reader one code later; when
// the 4096 entries are used up the writer sends the reset code and both start
// again from the single bytes.
#include "mzip.h"
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMzipSize = 4096;   // dictionary entries: codes 0 to 4095
constexpr int kMzipReset = 256;
constexpr int kMzipEnd = 257;
constexpr int kMzipFirst = 258;   // first free code
constexpr int64_t kBufferMax = int64_t{1} << 30;   // ByteBuffer sizes are ints
constexpr int64_t kMunzipDefault = int64_t{256} << 20;
// The writer finds the son of a code by a byte in a hash table of (father,
// byte) keys: the list of sons is long near the roots.
constexpr int kMzipHashBits = 13;
constexpr int kMzipHashSize = 1 << kMzipHashBits;   // twice the entries: short probes

// The reader's dictionary: each code is its father's string plus one byte.
struct MzipEntry {
    int32_t byte;
    int32_t father;    // -1 for a root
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
    uint32_t* keys;           // writer: kMzipHashSize keys, father * 256 + byte + 1; 0 when free
    uint16_t* sons;           // writer: the code of each key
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
    for (int i = 0; i < kMzipFirst; i++) s->dict[i] = {i < 256 ? i : 0, -1};
    s->next = kMzipFirst;
    if (s->keys) memset(s->keys, 0, kMzipHashSize * sizeof(uint32_t));
}

// writer: with the hash table of the sons.
int mzipOpen(MzipState* s, ByteBuffer* out, int64_t room, bool writer) {
    s->dict = static_cast<MzipEntry*>(malloc(kMzipSize * sizeof(MzipEntry)));
    s->scratch = static_cast<unsigned char*>(malloc(kMzipSize));
    s->keys = writer ? static_cast<uint32_t*>(malloc(kMzipHashSize * sizeof(uint32_t))) : nullptr;
    s->sons = writer ? static_cast<uint16_t*>(malloc(kMzipHashSize * sizeof(uint16_t))) : nullptr;
    if (!s->dict || !s->scratch || (writer && (!s->keys || !s->sons))) {
        free(s->dict);
        free(s->scratch);
        free(s->keys);
        free(s->sons);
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
    free(s->keys);
    free(s->sons);
}

uint32_t mzipSlot(uint32_t key) {
    return (key * 2654435761u) >> (32 - kMzipHashBits);
}

void mzipAdd(MzipState* s, int byte, int father) {
    s->dict[s->next++] = {byte, father};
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
    if (mzipOpen(&s, out, kBufferMax - 1 - bufferGetsize(out), true) < 0) return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    // The code matched so far and the next free code stay in locals: this
    // loop sees every byte of a program.
    int current = length > 0 ? p[0] : -1;
    int next = s.next;
    for (int64_t i = 1; i < length && !s.failed; i++) {
        int byte = p[i];
        uint32_t key = uint32_t(current) * 256u + uint32_t(byte) + 1u;
        uint32_t slot = mzipSlot(key);
        while (s.keys[slot] != 0 && s.keys[slot] != key) slot = (slot + 1) & (kMzipHashSize - 1);
        if (s.keys[slot] == key) {
            current = s.sons[slot];
            continue;
        }
        mzipPutcode(&s, current, mzipWidthOut(next));
        if (next >= kMzipSize) {
            mzipPutcode(&s, kMzipReset, 12);
            mzipReset(&s);
            next = s.next;
        } else {
            s.keys[slot] = key;   // the free slot that ended the search
            s.sons[slot] = uint16_t(next++);
        }
        current = byte;
    }
    s.current = current;
    s.next = next;
    mzipEnd(&s);
    mzipClose(&s);
    return s.failed ? -1 : 0;
}

int MunzipLimit(const char* bytes, int64_t length, ByteBuffer* out, int64_t maxOutput) {
    if (length < 0) return -1;
    int64_t room = kBufferMax - 1 - bufferGetsize(out);
    if (maxOutput < room) room = maxOutput < 0 ? 0 : maxOutput;
    MzipState s;
    if (mzipOpen(&s, out, room, false) < 0) return -1;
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
