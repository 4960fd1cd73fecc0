/*
 * Reads source text: character tests, integer and float readers, and a lexer. parserFromFile and
 * parserFromData build a ParserState that owns a writable copy of the text. parserGettoken cuts
 * each token out in place by writing a NUL after it and remembering the byte it replaced.
 * parserRestore puts that byte back before the next scan or before the line is echoed.
 * parserNextToken adds the skipping of line comments and nested block comments on top.
 * parserGetstring decodes the escapes of the current string token.
 */
#include "parser.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffer.h"
#include "file.h"
#include "memory.h"
#include "term.h"
#include "util.h"


// ---------------------------------------------------------------- character classes

int ishex(int c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int isletnum(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

static int isletter(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

static int isdigit10(int c) {
    return c >= '0' && c <= '9';
}

// The first byte must be a letter or underscore, so an empty string gives 0. "_a1" passes, while
// "1a" does not.
int islabel(const char* s) {
    if (!isletter(static_cast<unsigned char>(*s))) return 0;
    for (s++; *s; s++)
        if (!isletnum(static_cast<unsigned char>(*s))) return 0;
    return 1;
}

// An empty string gives 1, because no byte fails the test.
int isdecimal(const char* s) {
    for (; *s; s++)
        if (!isdigit10(*s)) return 0;
    return 1;
}

int ishexadecimal(const char* s) {
    for (; *s; s++)
        if (!ishex(static_cast<unsigned char>(*s))) return 0;
    return 1;
}

// Needs exactly one dot and digits elsewhere, with no leading dot. "7." and "1.5" pass, while
// ".5", "1.2.3" and "" fail.
int isfloat(const char* s) {
    if (*s == 0 || *s == '.') return 0;
    int dots = 0;
    for (; *s; s++) {
        if (*s == '.')
            dots++;
        else if (!isdigit10(*s))
            return 0;
    }
    return dots == 1;
}

// Only the low four bits count: 26 gives 'a'.
int ctoh(int n) {
    return "0123456789abcdef"[n & 15];
}

// Any byte that is not a hex digit gives 0.
int htoc(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// ---------------------------------------------------------------- number readers

int32_t zlk_atoi(const char* s, int octal) {
    // Reads up to the first byte that is not a digit. With octal set and a leading '0', the digits
    // are read as octal: "017" gives 15, and "089" stops at '8' and gives 0. "-5" gives -5, and
    // "4294967297" wraps to 1.
    bool negative = false;
    if (*s == '-') {
        negative = true;
        s++;
    }
    uint32_t value = 0;   // wraps like the VM's 32-bit arithmetic
    if (octal && *s == '0') {
        for (; *s >= '0' && *s <= '7'; s++) value = value * 8u + uint32_t(*s - '0');
    } else {
        for (; isdigit10(*s); s++) value = value * 10u + uint32_t(*s - '0');
    }
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

// Takes no prefix and stops at the first byte that is not hex. "ff" gives 255, and more than eight
// digits keep only the low 32 bits.
uint32_t zlk_htoi(const char* s) {
    uint32_t value = 0;
    for (; ishex(static_cast<unsigned char>(*s)); s++) value = value * 16u + uint32_t(htoc(*s));
    return value;
}

namespace {

// Enough significant digits for the conversion to double to round correctly;
// digits past them only decide a sticky final digit.
constexpr int MAX_DIGITS = 800;
// Any exponent past this gives zero or infinity whatever the digits.
constexpr int64_t MAX_EXPONENT = 100000;

float toSingle(double d) {
    // Past the float range the conversion would be undefined: round by hand.
    const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);   // FLT_MAX plus half an ulp
    // A value exactly at the midpoint goes to infinity. FLT_MAX has an odd last mantissa bit, so
    // round-to-nearest-even would do the same.
    if (d >= limit) return HUGE_VALF;
    if (d <= -limit) return -HUGE_VALF;
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(d);
}

}  // namespace

// The digits are collected into a string with a decimal exponent and handed to strtod. For
// example, "0.00125" skips its leading zero, turns the two fraction zeros into exponent -2, and
// builds "125e-5". The form "7." ends at the dot with *end on it, and no exponent is read after
// it.
float zlk_atofExt(const char* s, const char** end) {
    const char* p = s;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    while (*p == '0') p++;

    // The value is digits times 10 to the exponent.
    char digits[MAX_DIGITS + 32];
    int count = 0;
    bool dropped = false;   // a non-zero digit past MAX_DIGITS
    int64_t exponent = 0;
    bool readExponent = true;
    // Integer digits past MAX_DIGITS are not stored, but each one raises the exponent so the
    // magnitude stays right.
    for (; isdigit10(*p); p++) {
        if (count < MAX_DIGITS) {
            digits[count++] = *p;
        } else {
            dropped = dropped || *p != '0';
            exponent++;
        }
    }
    if (*p == '.' && isdigit10(p[1])) {
        for (p++; isdigit10(*p); p++) {
            // Zeros before the first significant digit only move the exponent, so they take no
            // place among the kept digits.
            if (count == 0 && *p == '0') {
                exponent--;
            } else if (count < MAX_DIGITS) {
                digits[count++] = *p;
                exponent--;
            } else {
                dropped = dropped || *p != '0';
            }
        }
    } else if (*p == '.') {
        readExponent = false;   // "7." ends at the '.'
    }
    if (readExponent && (*p == 'e' || *p == 'E')) {
        p++;
        bool down = false;
        if (*p == '+' || *p == '-') {
            down = *p == '-';
            p++;
        }
        int64_t e = 0;   // saturates: the result is already zero or infinite
        for (; isdigit10(*p); p++)
            if (e < MAX_EXPONENT * 10) e = e * 10 + (*p - '0');
        exponent += down ? -e : e;
    }
    if (end) *end = p;

    double value = 0.0;
    if (count > 0) {
        // A '1' one place below the kept digits makes strtod see a value just above the truncated
        // one. It then rounds the way the full digit string would.
        if (dropped) {
            digits[count++] = '1';
            exponent--;
        }
        // The clamp keeps the exponent within int and short enough for the 32 spare bytes of
        // digits.
        if (exponent > MAX_EXPONENT) exponent = MAX_EXPONENT;
        if (exponent < -MAX_EXPONENT) exponent = -MAX_EXPONENT;
        std::snprintf(digits + count, sizeof digits - size_t(count), "e%d", int(exponent));
        // With no significant digit the value stays 0. A leading '-' still gives -0.0f.
        value = std::strtod(digits, nullptr);   // correctly rounded; no '.' so no locale
    }
    return toSingle(negative ? -value : value);
}

float zlk_atof(const char* s) {
    return zlk_atofExt(s, nullptr);
}

// ---------------------------------------------------------------- parser records

namespace {

// Positions are ints; longer texts are refused.
constexpr int64_t MAX_TEXT = INT_MAX - 16;

// Owns text and fileName from the call on, also when it fails.
ParserState* parserMake(TermChannel* channel, char* text, char* fileName) {
    // calloc zeroes every counter: position, line, lineStart, giveback.
    ParserState* p = static_cast<ParserState*>(std::calloc(1, sizeof(ParserState)));
    if (!p) {
        std::free(text);
        std::free(fileName);
        return nullptr;
    }
    p->channel = channel;
    p->fileName = fileName;
    p->text = text;
    // -1 means that no byte is held back by a token's NUL.
    p->savedPosition = -1;
    return p;
}

// Puts back the byte that the NUL after the current token replaced.
void parserRestore(ParserState* p) {
    if (p->savedPosition >= 0) {
        p->text[p->savedPosition] = p->savedByte;
        p->savedPosition = -1;
    }
}

// Byte classes for the lexer's loops, which see every byte of a source.
enum : unsigned char { CLASS_SEPARATOR = 1, CLASS_LETNUM = 2, CLASS_DIGIT = 4 };

struct ByteClasses {
    unsigned char of[256];
};

constexpr ByteClasses makeByteClasses() {
    ByteClasses b{};
    for (int c = 0; c < 256; c++) {
        unsigned char k = 0;
        // Bytes 1 to 32 and every byte from 128 up are separators, so a non-ASCII byte never joins
        // a token. NUL has no class, so every scanning loop stops at the end of the text.
        if ((c >= 1 && c <= 32) || c >= 128) k |= CLASS_SEPARATOR;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') k |= CLASS_LETNUM;
        if (c >= '0' && c <= '9') k |= CLASS_DIGIT;
        b.of[c] = k;
    }
    return b;
}

constexpr ByteClasses byteClasses = makeByteClasses();

// The cast keeps bytes from 128 up at indices 128 to 255 rather than negative ones.
bool hasClass(char c, unsigned char k) { return (byteClasses.of[static_cast<unsigned char>(c)] & k) != 0; }

// Two-byte operators other than the '.' and '=' families: "&&", "||", "::",
// "^^", ";;", "->", "</", "<<", ">>", "==", "/*", "*/", "/>".
bool isPair(char a, char b) {
    switch (a) {
        case '&':
        case '|':
        case ':':
        case '^':
        case ';':
        case '<':
        case '>':
        case '=':
            // For '=' this gives "=="; "<=", ">=" and "!=" are handled separately in
            // parserGettoken.
            return b == a || (a == '<' && b == '/');
        case '-': return b == '>';
        case '/': return b == '*' || b == '>';
        case '*': return b == '/';
        default: return false;
    }
}

// The operators that take a '.' after them (the float forms).
bool takesDot(char c) {
    // These form tokens such as "+." and "<.".
    switch (c) {
        case '+':
        case '-':
        case '*':
        case '/':
        case '<':
        case '=':
        case '>':
            return true;
        default: return false;
    }
}

}  // namespace

ParserState* parserFromFile(TermChannel* channel, PathModel* paths, const char* path) {
    File* file = fileCreate(paths);
    char* text = nullptr;
    int64_t size = 0;
    // The read is capped at MAX_TEXT, so every position fits in an int.
    if (file && fileOpenread(file, path) == 0) text = fileGetcontentUpto(file, &size, MAX_TEXT);
    fileDelete(file);
    if (!text) {
        termPrintf(channel, LOG_HOST, "Parser : cannot open file %s\n", path);
        return nullptr;
    }
    // The state owns its own copy of the path. If that copy fails, the text is freed here, because
    // parserMake has not taken it yet.
    char* name = stringCopy(path);
    if (!name) {
        std::free(text);
        return nullptr;
    }
    return parserMake(channel, text, name);
}

ParserState* parserFromData(TermChannel* channel, const char* text) {
    // A null text parses as an empty one.
    if (!text) text = "";
    size_t length = std::strlen(text);
    if (uint64_t(length) > uint64_t(MAX_TEXT)) return nullptr;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return nullptr;
    // The NUL is copied too, because the lexer writes into the text and relies on its end.
    std::memcpy(copy, text, length + 1);
    return parserMake(channel, copy, nullptr);
}

// A null state is accepted.
void parserDelete(ParserState* p) {
    if (!p) return;
    std::free(p->fileName);
    std::free(p->text);
    std::free(p);
}

// ---------------------------------------------------------------- tokens

int parserGettoken(ParserState* p) {
    // The previous token's NUL must go first. Otherwise the scan would stop at it as if the text
    // ended there. Returns 0 for a token in p->token, -1 at the end of the text or on an
    // unterminated string, and -2 after a line comment.
    parserRestore(p);
    char* t = p->text;
    int pos = p->position;
    for (; hasClass(t[pos], CLASS_SEPARATOR); pos++) {
        if (t[pos] == '\n') {
            p->line++;
            p->lineStart = pos + 1;
        }
    }
    // The token's line and start are saved for parserEchoposition, before a string token advances
    // line.
    p->tokenLine = p->line;
    p->tokenLineStart = p->lineStart;
    p->tokenPosition = pos;
    if (t[pos] == 0) {
        p->position = pos;
        p->token = nullptr;
        return -1;
    }
    p->token = t + pos;
    char c = t[pos];
    int end;   // index of the byte after the token
    // The token keeps both quotes. A backslash toggles escaped, so in "a\\" the second backslash
    // cancels the first and the next quote closes the string. Newlines inside a string are counted
    // as lines.
    if (c == '"') {
        bool escaped = false;
        int i = pos + 1;
        for (;; i++) {
            char b = t[i];
            if (b == 0) {
                termPrintf(p->channel, LOG_COMPILER, "uncomplete string reaches EOF\n");
                p->position = i;
                p->token = nullptr;
                return -1;
            }
            if (b == '\n') {
                p->line++;
                p->lineStart = i + 1;
                escaped = false;
            } else if (b == '\\') {
                escaped = !escaped;
            } else if (b == '"' && !escaped) {
                break;
            } else {
                escaped = false;
            }
        }
        end = i + 1;
    } else if (hasClass(c, CLASS_LETNUM)) {
        int i = pos;
        while (hasClass(t[i], CLASS_DIGIT)) i++;
        // A run of digits not followed by a letter or underscore is a number and may take a '.'
        // with its digits. "12.5" and "12." are single tokens, while "x1.5" gives "x1" and then
        // '.'.
        bool digits = !hasClass(t[i], CLASS_LETNUM);
        while (hasClass(t[i], CLASS_LETNUM)) i++;
        if (digits && t[i] == '.')
            for (i++; isdigit10(t[i]); i++) {
            }
        end = i;
    } else {
        char n = t[pos + 1];
        // A line comment is consumed through its newline and returns -2. At the end of the text it
        // returns -1 instead.
        if (c == '/' && n == '/') {
            int i = pos + 2;
            while (t[i] && t[i] != '\n') i++;
            if (t[i] == 0) {
                p->position = i;
                p->token = nullptr;
                return -1;
            }
            p->line++;
            p->lineStart = i + 1;
            p->position = i + 1;
            return -2;
        }
        if (isPair(c, n)) {
            end = pos + 2;
        } else if (n == '.' && takesDot(c)) {
            end = pos + 2;
        } else if (n == '=' && (c == '<' || c == '>' || c == '!')) {
            // "<=", ">=" and "!=" may take a float dot, as in "<=.".
            end = t[pos + 2] == '.' ? pos + 3 : pos + 2;
        } else {
            end = pos + 1;
        }
    }
    // The token is cut in place by a NUL. A token ending at the end of the text already has one,
    // so nothing is saved.
    if (t[end]) {
        p->savedByte = t[end];
        p->savedPosition = end;
        t[end] = 0;
    }
    p->position = end;
    return 0;
}

namespace {

bool isOpenComment(const char* token) { return token[0] == '/' && token[1] == '*' && token[2] == 0; }

}  // namespace

char* parserNextToken(ParserState* p) {
    p->giveback = 0;
    for (;;) {
        int r;
        while ((r = parserGettoken(p)) == -2) {
        }
        if (r < 0) return nullptr;
        if (!isOpenComment(p->token)) return p->token;
        int64_t depth = 1;
        while (depth > 0) {
            r = parserGettoken(p);
            if (r == -2) continue;
            if (r < 0) {
                termPrintf(p->channel, LOG_COMPILER, "unbalanced comment reaches EOF\n");
                p->token = nullptr;
                return nullptr;
            }
            if (std::strcmp(p->token, "/*") == 0)
                depth++;
            else if (std::strcmp(p->token, "*/") == 0)
                depth--;
        }
    }
}

int parserParsekeyword(ParserState* p, const char* keyword) {
    const char* token = parserNext(p);
    if (!token) {
        termPrintf(p->channel, LOG_COMPILER, "Parser : '%s' expected (found EOF)\n", keyword);
        return ERR_SYNTAX;
    }
    if (std::strcmp(token, keyword) != 0) {
        termPrintf(p->channel, LOG_COMPILER, "Parser : '%s' expected (found '%s')\n", keyword, token);
        return ERR_SYNTAX;
    }
    return 0;
}

void parserEchoposition(ParserState* p) {
    // The restore keeps the echoed line from being cut at the current token's NUL. Lines are
    // counted from 0, hence the +1.
    parserRestore(p);
    if (p->fileName)
        termPrintf(p->channel, LOG_COMPILER, ">line %d in '%s' :\n>", p->tokenLine + 1, p->fileName);
    else
        termPrintf(p->channel, LOG_COMPILER, ">line %d :\n>", p->tokenLine + 1);
    const char* line = p->text + p->tokenLineStart;
    int length = 0;
    while (line[length] && line[length] != '\n') length++;
    termWrite(p->channel, LOG_COMPILER, line, length);
    termPrintf(p->channel, LOG_COMPILER, "\n>");
    // The caret line copies the tabs so that the caret lines up in a terminal.
    int before = p->tokenPosition - p->tokenLineStart;
    if (before > 0) {
        char* pad = static_cast<char*>(std::malloc(size_t(before)));
        if (pad) {
            for (int i = 0; i < before; i++) pad[i] = line[i] == '\t' ? '\t' : ' ';
            termWrite(p->channel, LOG_COMPILER, pad, before);
            std::free(pad);
        }
    }
    termPrintf(p->channel, LOG_COMPILER, "^\n");
}

// Decoding starts after the token's first byte (the opening quote) and stops at terminator, or at
// the token's end. \n gives a newline and \z a zero byte. \$ takes up to two hex digits ("\$41"
// gives 0x41, and a bare "\$" gives 0). A backslash with digits takes up to three of them modulo
// 256, so "\300" gives 44. A backslash before control bytes skips them all. Any other escaped byte
// stands for itself. The result is always 0.
int parserGetstring(ParserState* p, ByteBuffer* buffer, int terminator) {
    bufferReinit(buffer);
    if (!p->token || !p->token[0]) return 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p->token + 1);
    while (*s) {
        unsigned char c = *s;
        if (c != '\\') {
            if (c == terminator) break;
            bufferAddchar(buffer, c);
            s++;
            continue;
        }
        s++;
        c = *s;
        if (c == 0) break;
        if (c == 'n') {
            bufferAddchar(buffer, 10);
            s++;
        } else if (c == 'z') {
            bufferAddchar(buffer, 0);
            s++;
        } else if (c == '$') {
            s++;
            int value = 0;
            if (ishex(*s)) {
                value = htoc(*s++);
                if (ishex(*s)) value = value * 16 + htoc(*s++);
            }
            bufferAddchar(buffer, value);
        } else if (isdigit10(c)) {
            int value = 0;
            for (int i = 0; i < 3 && isdigit10(*s); i++) value = value * 10 + (*s++ - '0');
            bufferAddchar(buffer, value & 255);
        } else if (c < 32) {
            while (*s && *s < 32) s++;
        } else {
            bufferAddchar(buffer, c);
            s++;
        }
    }
    return 0;
}
