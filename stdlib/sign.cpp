/*
 * Computes a 16-byte signature over bytes and renders it as 16 characters or a 32-bit number, and
 * converts between text and lists of strings in two formats: lines split on newlines, and lines of
 * escaped words separated by blanks. signInit zeroes the state, signProcess folds bytes into it
 * and may then render it, and signFile feeds a file through one state in fixed chunks so that the
 * result matches one call over the whole content. The natives read their argument at stack slot 0,
 * push their result and let stackResult or _listResult put it in place of the argument. Words are
 * written by measuring with sizeword and then copying with copyword, and read by decodeWord in the
 * same two passes.
 */
#include "sign.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "memory.h"
#include "parser.h"
#include "stdlib_core.h"
#include "stdlib_str.h"

// ---------------------------------------------------------------- signature

void signInit(SignState* st) {
    // Both the 16 accumulator bytes and the carry start at zero; the first byte therefore starts
    // its rounds with k = 0.
    std::memset(st->s, 0, sizeof st->s);
    st->v = 0;
}

// Each input byte runs 16 rounds: round j adds the running k to accumulator byte (p + j) mod 16,
// then mixes k with the byte as t = k * b + 1, k = (t + (t >> 8)) mod 256. The last k is kept as
// the carry for the next byte, and p steps back by one, so each byte starts its rounds one slot
// lower. Bytes are read as signed, so b runs from -128 to 127.
void signProcess(SignState* st, const void* data, int64_t len, char* text, uint32_t* value) {
    const signed char* bytes = static_cast<const signed char*>(data);
    int p = 0;
    for (int64_t i = 0; i < len; i++) {
        int32_t b = bytes[i];
        int32_t k = st->v;
        for (int j = 0; j < 16; j++) {
            st->s[(p + j) & 15] = (unsigned char)(st->s[(p + j) & 15] + k);
            int32_t t = k * b + 1;   // |k| < 256, so no overflow
            // Example from a zero carry with the byte 'A' (65): round 0 adds 0 and gives k = 1;
            // round 1 adds 1 and gives k = 66; round 2 adds 66, t = 4291, k = (4291 + 16) mod 256
            // = 211.
            k = (t + (t >> 8)) & 255;
        }
        st->v = k;
        // p restarts at 0 on every call, so splitting the input keeps the result only if each
        // earlier piece has a length that is a multiple of 16, after which p is back at 0.
        p = (p - 1) & 15;
    }
    // Rendering reads the state without changing it, so a call with len 0 only renders what has
    // been fed so far.
    if (text) {
        static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
        // Each character takes bits 2 to 6 of its byte as an index from 0 to 31; the mask drops
        // the sign bits that the signed shift brings in. For byte 200: -56 >> 2 = -14, and -14 &
        // 31 = 18, which gives 'i'.
        for (int i = 0; i < 16; i++) text[i] = digits[((signed char)st->s[i] >> 2) & 31];
        text[16] = 0;
    }
    // Only accumulator bytes 0 to 3 enter the value; bytes 4 to 15 play no part.
    if (value) {
        // Byte 1 goes to bit 24 with byte 3, as the format has it.
        *value = ((uint32_t)st->s[3] << 24) + ((uint32_t)st->s[2] << 16) + ((uint32_t)st->s[1] << 24) + st->s[0];
    }
}

// Reads the stream from its current position. The buffer is freed before returning. Returns -1 and
// leaves text untouched when file or its stream is NULL, when the buffer cannot be allocated, or
// when a read error occurs.
int signFile(File* file, char* text) {
    // 0x20000 is a multiple of 16, so after each full chunk signProcess's position is back at 0
    // and the next chunk goes on as one long call would.
    constexpr size_t CHUNK = 0x20000;
    if (!file || !file->stream) return -1;
    char* buffer = static_cast<char*>(std::malloc(CHUNK));
    if (!buffer) return -1;
    SignState st;
    signInit(&st);
    int result = 0;
    for (;;) {
        // A short read is only the end of the file: chunks fed before the
        // last one must be full for the positions to run on.
        size_t got = 0;
        // fread may return fewer bytes than asked before the end; reading goes on until the chunk
        // is full or a read returns nothing.
        while (got < CHUNK) {
            size_t n = std::fread(buffer + got, 1, CHUNK - got, file->stream);
            if (n == 0) break;
            got += n;
        }
        // An error seen after a partial read drops the whole result, including the bytes already
        // fed.
        if (std::ferror(file->stream)) {
            result = -1;
            break;
        }
        signProcess(&st, buffer, (int64_t)got, nullptr, nullptr);
        // A short chunk, an empty one included, is the last one. An empty file feeds nothing and
        // yields the signature of zero bytes.
        if (got < CHUNK) break;
    }
    std::free(buffer);
    // Feeding zero bytes only renders the state built up so far into text.
    if (result == 0) signProcess(&st, nullptr, 0, text, nullptr);
    return result;
}

int stdlib_strsign(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    // The 16-byte result string is pushed before hashing, so an allocation failure gives nil
    // before any work is done. The NUL that signProcess writes at text[16] stays in the local
    // buffer and is not copied.
    Block* r = _pushBinary(th, 16);
    if (!r) return stackResult(th, 1, NIL);
    char text[17];
    SignState st;
    signInit(&st);
    signProcess(&st, binaryBytes(s), binaryLength(s), text, nullptr);
    std::memcpy(binaryBytes(r), text, 16);
    return stackResultTop(th, 1);
}

// The number form uses the same state as strsign; a nil or non-string argument gives nil.
int stdlib_strsigni(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    uint32_t value;
    SignState st;
    signInit(&st);
    signProcess(&st, binaryBytes(s), binaryLength(s), nullptr, &value);
    return stackResult(th, 1, valueFromUint(value));
}

// ---------------------------------------------------------------- lines

int stdlib_lineextr(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    // Empty and nil input give nil, not an empty list.
    if (!s || binaryLength(s) == 0) return stackResult(th, 1, NIL);
    const char* p = binaryBytes(s);
    int64_t n = binaryLength(s);
    ListBuilder lines;
    if (_listBegin(th, &lines)) return stackResult(th, 1, NIL);
    // justTaken marks a line that was just appended and whose newline has not been seen yet;
    // endReached marks that this line ran to the very end of the input.
    bool justTaken = false;
    bool endReached = false;
    // Traces: a, newline, b gives ["a", "b"]; a, newline gives ["a", ""]; newline, newline, x
    // gives [nil, nil, "x"], because empty lines come out as nil.
    for (int64_t i = 0; i < n;) {
        // Carriage returns are skipped wherever they stand, and a line's text also stops at one,
        // so CR LF ends a line just as LF does.
        if (p[i] == '\r') {
            i++;
        } else if (p[i] == '\n') {
            // Ends the line just taken, or stands for an empty one.
            if (justTaken) justTaken = false;
            else if (!_push(th, NIL) || _listAppend(th, &lines)) return _listResult(th, &lines, 1, true);
            i++;
        } else {
            int64_t start = i;
            while (i < n && p[i] != '\r' && p[i] != '\n') i++;
            // Each line is pushed as a new binary of its exact length, filled from the input, then
            // appended to the list being built.
            Block* line = _pushBinary(th, i - start);
            if (!line) return _listResult(th, &lines, 1, true);
            std::memcpy(binaryBytes(line), p + start, (size_t)(i - start));
            if (_listAppend(th, &lines)) return _listResult(th, &lines, 1, true);
            justTaken = true;
            endReached = i == n;
        }
    }
    // Unless the last line ran to the end of the input, an empty string ends the list and stands
    // for the text after the final newline.
    bool failed = !endReached && (!_pushBinary(th, 0) || _listAppend(th, &lines));
    return _listResult(th, &lines, 1, failed);
}

int stdlib_linebuild(Thread* th, void*) { return strJoin(th, '\n'); }

// ---------------------------------------------------------------- words

static bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }
static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Escaped size of one byte of a word.
static int escapedSize(unsigned char c) {
    // Space, backslash, newline and NUL take a backslash and one letter. Other control bytes, tab
    // and carriage return included, and bytes from 0x80 up take four: a backslash, '$' and two
    // hexadecimal digits.
    if (c == ' ' || c == '\\' || c == '\n' || c == 0) return 2;
    if (c < 0x20 || c >= 0x80) return 4;
    return 1;
}

int64_t sizeword(const char* bytes, int64_t len) {
    // An empty or NULL word still takes two bytes for its marker. Example: the bytes a, space, b
    // give 1 + 2 + 1 = 4.
    if (!bytes || len <= 0) return 2;   // "\?" or "\_"
    int64_t size = 0;
    for (int64_t i = 0; i < len; i++) size += escapedSize((unsigned char)bytes[i]);
    return size;
}

// out must have room for sizeword's count; copyword writes exactly that many bytes, escape by
// escape.
char* copyword(char* out, const char* bytes, int64_t len) {
    if (!bytes || len <= 0) {
        *out++ = '\\';
        *out++ = bytes ? '_' : '?';
        return out;
    }
    for (int64_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)bytes[i];
        switch (escapedSize(c)) {
            case 1: *out++ = (char)c; break;
            case 2:
                *out++ = '\\';
                *out++ = c == '\n' ? 'n' : c == 0 ? 'z' : (char)c;
                break;
            // The two digits come from c >> 4 and from c; decodeWord's '$' case reads them back.
            default:
                *out++ = '\\';
                *out++ = '$';
                *out++ = (char)ctoh(c >> 4);
                *out++ = (char)ctoh(c);
        }
    }
    return out;
}

// Reads one word from p[*at] on: gives its decoded length and, when out is
// not NULL, writes its bytes there; *at moves behind the word.
static int64_t decodeWord(const unsigned char* p, int64_t n, int64_t* at, char* out) {
    // Called twice per word: first with out NULL to count, then to write into a buffer of exactly
    // that count. Both calls walk the same bytes, so the counts agree.
    int64_t i = *at, count = 0;
    auto emit = [&](int c) {
        if (out) out[count] = (char)c;
        count++;
    };
    while (i < n && !isBlank(p[i]) && p[i] != '\n') {
        if (p[i] != '\\') {
            emit(p[i++]);
            continue;
        }
        // A backslash at the end of the text, or before a control byte, stands for itself, so a
        // word never takes in the newline that ends its line.
        if (i + 1 >= n || p[i + 1] < 0x20) {
            emit(p[i++]);   // a reverse solidus of its own
            continue;
        }
        unsigned char d = p[i + 1];
        i += 2;
        // Up to three decimal digits, kept modulo 256: a backslash followed by 300 gives 44.
        if (isDigit(d)) {
            int v = d - '0';
            for (int k = 0; k < 2 && i < n && isDigit(p[i]); k++) v = v * 10 + (p[i++] - '0');
            emit(v & 255);
        } else if (d == '$') {
            // One or two hexadecimal digits. A '$' with no digit after it gives NUL and skips the
            // next byte, unless the text ends there.
            if (i < n && ishex(p[i])) {
                int v = htoc(p[i++]);
                if (i < n && ishex(p[i])) v = v * 16 + htoc(p[i++]);
                emit(v);
            } else {
                emit(0);
                if (i < n) i++;
            }
        } else if (d == 'n') {
            emit('\n');
        } else if (d == 'z') {
            emit(0);
        } else {
            emit(d);
        }
    }
    *at = i;
    return count;
}

// Two builders work together: words collects the current line and is reset after each newline, and
// lines collects the finished lines.
int wordextr(Thread* th) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(binaryBytes(s));
    int64_t n = binaryLength(s);
    ListBuilder lines, words;
    bool failed = _listBegin(th, &lines) || _listBegin(th, &words);
    for (int64_t i = 0; i < n && !failed;) {
        if (isBlank(p[i])) {
            i++;
        } else if (p[i] == '\n') {
            // A newline closes the current line with its words, an empty line included; the words
            // builder is reset even when the append fails.
            failed = !_push(th, _listHead(th, &words)) || _listAppend(th, &lines);
            _listReset(th, &words);
            i++;
        } else if (p[i] == '\\' && i + 1 < n && (p[i + 1] == '?' || p[i + 1] == '_')) {
            // The markers are matched only where a word starts. Inside a word, decodeWord reads
            // backslash-'?' as '?' and backslash-'_' as '_'.
            failed = (p[i + 1] == '?' ? !_push(th, NIL) : !_pushBinary(th, 0)) || _listAppend(th, &words);
            i += 2;
        } else {
            int64_t end = i;
            // end is a scratch copy, so the counting pass leaves i where it is. The second pass
            // writes into the new binary and moves i past the word.
            Block* word = _pushBinary(th, decodeWord(p, n, &end, nullptr));
            failed = !word;
            if (word) {
                decodeWord(p, n, &i, binaryBytes(word));
                failed = _listAppend(th, &words);
            }
        }
    }
    // An unfinished line with words is the last one.
    if (!failed && _listHead(th, &words) != NIL)
        failed = !_push(th, _listHead(th, &words)) || _listAppend(th, &lines);
    return _listResult(th, &lines, 1, failed);
}

int stdlib_wordextr(Thread* th, void*) { return wordextr(th); }

int stdlib_wordbuild(Thread* th, void*) {
    // Every byte takes at least one: a text that is too long is known before
    // the escapes are counted.
    int64_t least = 0;
    // Pass one finds a lower bound: each word's raw length plus one separator, and one byte for
    // each empty line. It stops once the bound passes BINARY_MAX_LENGTH.
    for (Block* c = _listCell(stackGet(th, 0)); c && least <= BINARY_MAX_LENGTH; c = _listCell(_listNext(c))) {
        if (!_listCell(blockSlots(c)[0])) least++;
        for (Block* w = _listCell(blockSlots(c)[0]); w && least <= BINARY_MAX_LENGTH; w = _listCell(_listNext(w))) {
            Block* word = valueBinary(blockSlots(w)[0]);
            least += (word ? binaryLength(word) : 0) + 1;
        }
    }
    if (least > BINARY_MAX_LENGTH) return stackResult(th, 1, NIL);
    // Exact size: each word's escaped length (2 for a nil or non-string word) plus one separator,
    // and one byte for each empty line. Example: the lines ["a", nil] and [] give 2 + 3 + 1 = 6
    // bytes: a, space, backslash, '?', newline, newline.
    int64_t size = 0;
    for (Block* c = _listCell(stackGet(th, 0)); c && size <= BINARY_MAX_LENGTH; c = _listCell(_listNext(c))) {
        Block* words = _listCell(blockSlots(c)[0]);
        if (!words) size++;
        for (Block* w = words; w && size <= BINARY_MAX_LENGTH; w = _listCell(_listNext(w))) {
            Block* word = valueBinary(blockSlots(w)[0]);
            size += (word ? sizeword(binaryBytes(word), binaryLength(word)) : 2) + 1;
        }
    }
    Block* r = _pushBinary(th, size);
    if (!r) return stackResult(th, 1, NIL);
    char* out = binaryBytes(r);
    // The new binary now sits at slot 0, so the list argument is read from slot 1.
    for (Block* c = _listCell(stackGet(th, 1)); c; c = _listCell(_listNext(c))) {
        Block* words = _listCell(blockSlots(c)[0]);
        if (!words) {
            *out++ = '\n';
            continue;
        }
        for (Block* w = words; w; w = _listCell(_listNext(w))) {
            Block* word = valueBinary(blockSlots(w)[0]);
            out = word ? copyword(out, binaryBytes(word), binaryLength(word)) : copyword(out, nullptr, 0);
            *out++ = ' ';
        }
        // The space after a line's last word becomes its newline; a line that has words has
        // written at least one space.
        out[-1] = '\n';
    }
    return stackResultTop(th, 1);
}
