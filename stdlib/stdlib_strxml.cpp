#include "stdlib_strxml.h"

#include <cstdlib>
#include <cstring>

#include "memory.h"
#include "native.h"
#include "parser.h"
#include "stdlib_core.h"

// Type rows count constructors (Xml) or fields (Tag); constructor rows give
// their number, field rows their index.
constexpr NativeRow xmlrows[XML_ROWS] = {
    {nullptr, 2, NATIVE_TYPE, "Xml", "an XML node: an element (XmlTag) or a text (XmlTxt)"},
    {nullptr, 3, NATIVE_TYPE, "Tag", "an element: its name, its attributes and its children"},
    {"XmlTag", 0, NATIVE_CONS, "fun[Tag]Xml", "(tag): an element node"},
    {"XmlTxt", 1, NATIVE_CONS, "fun[S]Xml", "(text): a text node, its entities decoded"},
    {"tagName", 0, NATIVE_FIELD, "fun[Tag]S", "the element's name"},
    {"tagAttrib", 1, NATIVE_FIELD, "fun[Tag]list[S S]", "the [name value] attributes in document order"},
    {"tagSub", 2, NATIVE_FIELD, "fun[Tag]list Xml", "the child nodes in document order; nil for an empty element"},
};

// ---------------------------------------------------------------- entities

// The five steps each replace occurrences until none is left, rescanning
// from the start after every replacement. Done literally that is quadratic;
// here each step is one pass that keeps the same results: the output so far
// never holds an occurrence, so a replacement can only make a new one at its
// own place, which the pass looks at next.

namespace {

// Steps 1 and 2: a replacement byte cannot be part of an occurrence, so one
// pass from left to right finds them all.
int64_t replaceShort(char* s, int64_t n, char letter, char by) {
    int64_t w = 0;
    for (int64_t r = 0; r < n;) {
        if (s[r] == '&' && r + 3 < n && s[r + 1] == letter && s[r + 2] == 't' && s[r + 3] == ';') {
            s[w++] = by;
            r += 4;
        } else {
            s[w++] = s[r++];
        }
    }
    return w;
}

// Step 3: the "&" left by a replacement can end an earlier "&amp;" only at
// the end of the output, where it is checked at once.
int64_t replaceAmp(char* s, int64_t n) {
    int64_t w = 0;
    for (int64_t r = 0; r < n; r++) {
        s[w++] = s[r];
        if (s[r] == ';' && w >= 5 && std::memcmp(s + w - 5, "&amp;", 5) == 0) w -= 4;
    }
    return w;
}

// Steps 4 and 5. The output is read by a small automaton that tells when a
// reference begins: "&", "&#", then "x" (hexadecimal) or blanks and a sign
// (decimal, as strtol takes them). A replacement removes the reference from
// its "&" on and feeds its byte in its place, with the automaton as it was
// before that "&" (kept for every "&" of the output).
enum RefState : uint8_t { REF_NONE, REF_AMP, REF_HASH, REF_X, REF_SIGN };

struct RefMark {
    RefState state;
    bool negative;
    int64_t start;   // where the reference being read begins
};

struct RefMarks {
    RefMark* marks;
    int64_t count;
    int64_t capacity;
};

bool marksPush(RefMarks* m, RefMark mark) {
    if (m->count == m->capacity) {
        int64_t capacity = m->capacity ? m->capacity * 2 : 64;
        RefMark* grown = static_cast<RefMark*>(std::realloc(m->marks, (size_t)capacity * sizeof(RefMark)));
        if (!grown) return false;
        m->marks = grown;
        m->capacity = capacity;
    }
    m->marks[m->count++] = mark;
    return true;
}

inline bool isCspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

// The new length, or -1 without memory.
int64_t replaceRefs(char* s, int64_t n, bool hex) {
    RefMarks marks = {nullptr, 0, 0};
    RefMark at = {REF_NONE, false, 0};
    int64_t w = 0, r = 0;
    int pending = -1;   // a decoded byte, read before the rest of the input
    for (;;) {
        int c;
        if (pending >= 0) {
            c = pending;
            pending = -1;
        } else if (r < n) {
            c = (unsigned char)s[r++];
        } else {
            break;
        }
        bool digit = hex ? at.state == REF_X && ishex(c) : (at.state == REF_HASH || at.state == REF_SIGN) && isDigit(c);
        if (!digit) {
            if (c == '&') {
                if (!marksPush(&marks, at)) {
                    std::free(marks.marks);
                    return -1;
                }
                at = {REF_AMP, false, w};
            } else if (at.state == REF_AMP && c == '#') {
                at.state = REF_HASH;
            } else if (hex && at.state == REF_HASH && c == 'x') {
                at.state = REF_X;
            } else if (!hex && at.state == REF_HASH && (c == '+' || c == '-')) {
                at.state = REF_SIGN;
                at.negative = c == '-';
            } else if (hex || at.state != REF_HASH || !isCspace(c)) {
                at.state = REF_NONE;
            }
            s[w++] = (char)c;
            continue;
        }
        // A reference: its digits, then everything up to the first ";".
        uint64_t value = 0;
        bool saturated = false;
        auto take = [&](int d) {
            if (hex) {
                value = (value * 16 + (uint64_t)htoc(d)) & 255;
            } else if (!saturated) {
                saturated = value > (UINT64_MAX - 9) / 10;
                value = value * 10 + (uint64_t)(d - '0');
            }
        };
        take(c);
        int64_t digits = r;
        while (r < n && (hex ? ishex((unsigned char)s[r]) : isDigit((unsigned char)s[r]))) take((unsigned char)s[r++]);
        const char* semicolon = static_cast<const char*>(std::memchr(s + r, ';', (size_t)(n - r)));
        if (!semicolon) {
            // Decoding stops: the rest stays as it is.
            s[w++] = (char)c;
            std::memmove(s + w, s + digits, (size_t)(n - digits));
            w += n - digits;
            break;
        }
        r = semicolon - s + 1;
        if (!hex) {
            // strtol's value in 64 bits (the same on both builds), then its low byte.
            const uint64_t top = (uint64_t)INT64_MAX;
            if (at.negative) value = saturated || value > top + 1 ? top + 1 : 0 - value;
            else if (saturated || value > top) value = top;
        }
        w = at.start;
        at = marks.marks[--marks.count];
        if ((value & 255) == 0) break;   // a decoded 0 ends the string
        pending = (int)(value & 255);
    }
    std::free(marks.marks);
    return w;
}

}  // namespace

int64_t xmlDecode(char* s, int64_t n) {
    if (!std::memchr(s, '&', (size_t)n)) return n;
    n = replaceShort(s, n, 'l', '<');
    n = replaceShort(s, n, 'g', '>');
    n = replaceAmp(s, n);
    n = replaceRefs(s, n, true);
    return n < 0 ? n : replaceRefs(s, n, false);
}

// ---------------------------------------------------------------- the reader

namespace {

inline bool isName(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':';
}

// A scratch buffer for decoding, reused over one document.
struct Scratch {
    char* data;
    int64_t capacity;
};

bool pushBytes(Thread* th, const char* p, int64_t n) {
    if (!_stackRoom(th, 1)) return false;
    Block* b = _pushBinary(th, n);
    if (b) std::memcpy(binaryBytes(b), p, (size_t)n);
    return b != nullptr;
}

// Pushes the n bytes at p, entity-decoded, as a string; false without memory.
bool pushDecoded(Thread* th, Scratch* scratch, const char* p, int64_t n) {
    if (!std::memchr(p, '&', (size_t)n)) return pushBytes(th, p, n);
    if (n > scratch->capacity) {
        char* grown = static_cast<char*>(std::realloc(scratch->data, (size_t)n));
        if (!grown) return false;
        scratch->data = grown;
        scratch->capacity = n;
    }
    std::memcpy(scratch->data, p, (size_t)n);
    int64_t length = xmlDecode(scratch->data, n);
    return length >= 0 && pushBytes(th, scratch->data, length);
}

// The value on top goes to the end of the list whose head is at stack index at.
bool appendTo(Thread* th, int at) {
    if (!_stackRoom(th, 1)) return false;
    ListBuilder list = {at};
    return _listAppend(th, &list) == 0;
}

// [name attributes children] on top (children, attributes, name below it)
// becomes an XmlTag.
bool makeTag(Thread* th) {
    if (!_stackRoom(th, 1)) return false;
    stackDeftab(th, 3);
    return stackGet(th, 0) != NIL && _wrapTop(th, 0);
}

// Reads a start tag behind its "<": pushes the name, the attribute list and
// two slots for the children's list (head and last cell). The position
// behind the ">", or NULL; empty tells an element that ends there.
const char* readStart(Thread* th, Scratch* scratch, const char* p, bool* empty) {
    while (*p && !isName(*p)) p++;
    if (!*p) return nullptr;
    const char* name = p;
    while (isName(*p)) p++;
    if (!pushBytes(th, name, p - name) || !_stackRoom(th, 2)) return nullptr;
    int attributes = th->top + 1;
    stackPush(th, NIL);
    stackPush(th, NIL);
    for (;;) {
        while (*p && !isName(*p) && *p != '>') p++;
        if (!*p) return nullptr;
        if (*p == '>') break;
        const char* attribute = p;
        while (isName(*p)) p++;
        if (!*p) return nullptr;
        const char* quote = std::strchr(p + 1, '"');   // the byte behind the name is passed over
        if (!quote) return nullptr;
        const char* end = std::strchr(quote + 1, '"');
        if (!end) return nullptr;
        if (!pushBytes(th, attribute, p - attribute) || !pushDecoded(th, scratch, quote + 1, end - quote - 1))
            return nullptr;
        stackDeftab(th, 2);
        if (stackGet(th, 0) == NIL || !appendTo(th, attributes)) return nullptr;
        p = end + 1;
    }
    *empty = p[-1] == '/';
    // The attributes' last cell becomes the children's head slot.
    if (!_stackRoom(th, 1)) return nullptr;
    stackSet(th, 0, NIL);
    stackPush(th, NIL);
    return p + 1;
}

}  // namespace

const char* xmlFromText(Thread* th, const char* text) {
    int levels[XML_MAX_DEPTH];   // stack index of each open element's name
    int depth = 0;
    Scratch scratch = {nullptr, 0};
    const char* p = text;
    const char* result = nullptr;
    for (;;) {
        // A start tag, behind its "<".
        if (depth == XML_MAX_DEPTH) break;
        bool empty = false;
        int base = th->top + 1;
        p = readStart(th, &scratch, p, &empty);
        if (!p) break;
        if (!empty) {
            levels[depth++] = base;
        } else {
            stackDrop(th, 1);   // children: nil
            if (!makeTag(th)) break;
        }
        // Content up to the next start tag; end tags close elements.
        bool failed = false, done = false;
        while (!failed && !done) {
            if (empty) {
                // An element was made: it goes to its parent's children.
                if (depth == 0) {
                    result = p;
                    done = true;
                    break;
                }
                if (!appendTo(th, levels[depth - 1] + 2)) {
                    failed = true;
                    break;
                }
                empty = false;
            }
            const char* open = std::strchr(p, '<');
            if (!open) {
                failed = true;
                break;
            }
            if (open > p) {
                if (!pushDecoded(th, &scratch, p, open - p) || !_wrapTop(th, 1) ||
                    !appendTo(th, levels[depth - 1] + 2)) {
                    failed = true;
                    break;
                }
            }
            p = open + 1;
            if (*p != '/') break;   // a child element
            // The end tag must name the open element.
            p++;
            while (*p && !isName(*p)) p++;
            const char* name = p;
            while (isName(*p)) p++;
            Block* open_name = valueToBlock(blockSlots(th->stack)[levels[depth - 1]]);
            const char* close = std::strchr(p, '>');
            if (!close || binaryLength(open_name) != p - name ||
                std::memcmp(binaryBytes(open_name), name, (size_t)(p - name)) != 0) {
                failed = true;
                break;
            }
            p = close + 1;
            stackDrop(th, 1);   // the children's last cell
            depth--;
            if (!makeTag(th)) {
                failed = true;
                break;
            }
            empty = true;
        }
        if (failed || done) break;
    }
    std::free(scratch.data);
    return result;
}

int stdlib_strtoxml(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    const char* p = binaryBytes(s);
    // Declarations and processing instructions before the element are passed over.
    do {
        p = std::strchr(p, '<');
        if (!p) return stackResult(th, 1, NIL);
        p++;
    } while (*p == '?');
    int depth = th->top;
    if (!xmlFromText(th, p)) {
        stackDrop(th, th->top - depth);
        return stackResult(th, 1, NIL);
    }
    return stackResultTop(th, 1);
}
