#include "stdlib_strjson.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory.h"
#include "native.h"
#include "parser.h"
#include "stdlib_core.h"

// A sum type: the type row's value counts its constructors, a constructor
// row's value is its number.
constexpr NativeRow jsonrows[JSON_ROWS] = {
    {nullptr, 6, NATIVE_TYPE, "Json", "a JSON value"},
    {"JsonString", 0, NATIVE_CONS, "fun[S]Json", "(s): a string, its escapes decoded"},
    {"JsonNumber", 1, NATIVE_CONS, "fun[F]Json", "(f): a number, held as a float"},
    {"JsonObj", 2, NATIVE_CONS, "fun[list [S Json]]Json", "(members): an object, its [key value] members in order"},
    {"JsonArray", 3, NATIVE_CONS, "fun[tab Json]Json", "(elements): an array"},
    {"JsonBool", 4, NATIVE_CONS, "fun[I]Json", "(b): true (1) or false (0)"},
    {"JsonNull", 5, NATIVE_CONS0, "Json", "null"},
};

namespace {

enum JsonCons { JSON_STRING = 0, JSON_NUMBER = 1, JSON_OBJ = 2, JSON_ARRAY = 3, JSON_BOOL = 4, JSON_NULL = 5 };

// Array elements wait on the stack in runs of this many, then move into a
// growing table kept on the stack: a long array costs memory, not stack slots.
constexpr int JSON_RUN = 1024;

// ---------------------------------------------------------------- values on the stack

// Pushes [cons arg] for an argument that is no reference (a number).
bool pushCons(Thread* th, int cons, Value arg, int slots) {
    if (!_stackRoom(th, 1)) return false;
    Block* t = _pushTable(th, slots);
    if (!t) return false;
    blockSlots(t)[0] = valueFromInt(cons);
    if (slots > 1) blockSlots(t)[1] = arg;
    return true;
}

// ---------------------------------------------------------------- tokens

inline bool isBlank(char c) { return (signed char)c <= 0x20 && c != 0; }
inline const char* skipBlanks(const char* p) {
    while (isBlank(*p)) p++;
    return p;
}
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A number the way zlk_atofExt reads it, computed directly when the decimal
// form is short enough for one exact double operation (the double is then the
// correctly rounded one that zlk_atofExt gets from strtod, so the float is
// too); other forms go to zlk_atofExt itself.
float readNumber(const char* p, const char** end) {
    static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* s = p;
    bool negative = *s == '-';
    if (negative) s++;
    if (!isDigit(*s)) return zlk_atofExt(p, end);
    uint64_t m = 0;
    int digits = 0;   // significant digits taken into m
    int exponent = 0;
    for (; isDigit(*s); s++) {
        if (m || *s != '0') digits++;
        m = m * 10 + (uint64_t)(*s - '0');
        if (digits > 19) return zlk_atofExt(p, end);
    }
    if (*s == '.') {
        if (!isDigit(s[1])) return zlk_atofExt(p, end);
        for (s++; isDigit(*s); s++) {
            if (m || *s != '0') digits++;
            m = m * 10 + (uint64_t)(*s - '0');
            exponent--;
            if (digits > 19 || exponent < -1000) return zlk_atofExt(p, end);
        }
    }
    if (*s == 'e' || *s == 'E') {
        const char* e = s + 1;
        bool down = *e == '-';
        if (*e == '+' || *e == '-') e++;
        if (!isDigit(*e)) return zlk_atofExt(p, end);
        int n = 0;
        for (; isDigit(*e); e++) {
            if (n > 1000) return zlk_atofExt(p, end);
            n = n * 10 + (*e - '0');
        }
        exponent += down ? -n : n;
        s = e;
    }
    if (m > (uint64_t(1) << 53) || exponent < -22 || exponent > 22) return zlk_atofExt(p, end);
    *end = s;
    double d = exponent >= 0 ? (double)m * powers[exponent] : (double)m / powers[-exponent];
    return (float)(negative ? -d : d);
}

// The bytes of one "\u" escape's value in UTF-8.
inline int utf8Length(unsigned v) { return v < 0x80 ? 1 : v < 0x800 ? 2 : 3; }

unsigned hex4(const char* p) {
    unsigned v = 0;
    for (int i = 0; i < 4; i++) v = v * 16 + (unsigned)htoc(p[i]);
    return v;
}

// Reads a string body behind its opening quote and pushes it: the position
// behind the closing quote, or NULL (nothing pushed). A first pass finds the
// end and the decoded length, a second decodes into the new string.
const char* parseString(Thread* th, const char* text) {
    const char* p = text;
    int64_t length = 0;
    bool escapes = false;
    for (;;) {
        // Runs of plain bytes are passed over by the C library's scan.
        size_t run = std::strcspn(p, "\"\\");
        p += run;
        length += (int64_t)run;
        char c = *p;
        if (c == '"') break;
        if (c == 0) return nullptr;
        escapes = true;
        c = p[1];
        if (c == 0) return nullptr;
        if (c == 'u') {
            for (int i = 2; i < 6; i++)
                if (!ishex((unsigned char)p[i])) return nullptr;
            length += utf8Length(hex4(p + 2));
            p += 6;
            continue;
        }
        p += 2;
        length++;
    }
    if (!_stackRoom(th, 1)) return nullptr;
    Block* b = _pushBinary(th, length);
    if (!b) return nullptr;
    char* out = binaryBytes(b);
    if (!escapes) {
        std::memcpy(out, text, (size_t)length);
        return p + 1;
    }
    for (const char* q = text; q < p;) {
        if (*q != '\\') {
            const char* escape = static_cast<const char*>(std::memchr(q, '\\', (size_t)(p - q)));
            size_t run = (size_t)((escape ? escape : p) - q);
            std::memcpy(out, q, run);
            out += run;
            q += run;
            continue;
        }
        char c = q[1];
        q += 2;
        switch (c) {
        case 'b': *out++ = 8; break;
        case 'f': *out++ = 12; break;
        case 'n': *out++ = 10; break;
        case 'r': *out++ = 13; break;
        case 't': *out++ = 9; break;
        case 'u': {
            // Surrogate halves are encoded one by one.
            unsigned v = hex4(q);
            q += 4;
            if (v < 0x80) {
                *out++ = (char)v;
            } else if (v < 0x800) {
                *out++ = (char)(0xC0 | (v >> 6));
                *out++ = (char)(0x80 | (v & 0x3F));
            } else {
                *out++ = (char)(0xE0 | (v >> 12));
                *out++ = (char)(0x80 | ((v >> 6) & 0x3F));
                *out++ = (char)(0x80 | (v & 0x3F));
            }
            break;
        }
        default: *out++ = c; break;
        }
    }
    return p + 1;
}

// ---------------------------------------------------------------- the reader

// One open array or object. An array keeps at base its gathering table (nil
// until a run moves there), then the elements not moved yet; an object keeps
// at base the head and the last cell of its list of pairs, then the key and
// value of the pair being read.
struct JsonLevel {
    bool object;
    int base;
    int64_t stored;   // array: elements in the gathering table
};

// Moves the array's waiting elements into its gathering table, which grows by
// doubling.
bool gatherRun(Thread* th, JsonLevel* level) {
    Memory* m = th->memory;
    int pending = th->top - level->base;
    int64_t needed = level->stored + pending;
    Value gather = blockSlots(th->stack)[level->base];
    int64_t capacity = gather == NIL ? 0 : tableSize(valueToBlock(gather));
    if (needed > capacity) {
        int64_t size = capacity * 2 > needed ? capacity * 2 : needed * 2;
        if (!_stackRoom(th, 1)) return false;
        Block* t = _pushTable(th, size);
        if (!t) return false;
        gather = blockSlots(th->stack)[level->base];   // the stack may have moved
        if (gather != NIL) {
            Value* old = blockSlots(valueToBlock(gather));
            for (int64_t i = 0; i < level->stored; i++) memorySet(m, t, i, old[i]);
        }
        stackDrop(th, 1);
        gather = valueFromBlock(t);
        memorySet(m, th->stack, level->base, gather);
    }
    Block* t = valueToBlock(gather);
    Value* s = blockSlots(th->stack);
    for (int i = 0; i < pending; i++) memorySet(m, t, level->stored + i, s[level->base + 1 + i]);
    level->stored = needed;
    stackDrop(th, pending);
    return true;
}

// Ends an array: its table replaces the level's slots.
bool closeArray(Thread* th, JsonLevel* level) {
    Memory* m = th->memory;
    int pending = th->top - level->base;
    if (level->stored == 0) {
        // Short arrays, the usual case, come straight from the stack.
        if (!_stackRoom(th, 1)) return false;
        stackDeftab(th, pending);
        if (stackGet(th, 0) == NIL) return false;
    } else {
        if (!_stackRoom(th, 1)) return false;
        Block* t = _pushTable(th, level->stored + pending);
        if (!t) return false;
        Value* s = blockSlots(th->stack);
        Value* old = blockSlots(valueToBlock(s[level->base]));
        for (int64_t i = 0; i < level->stored; i++) memorySet(m, t, i, old[i]);
        for (int i = 0; i < pending; i++) memorySet(m, t, level->stored + i, s[level->base + 1 + i]);
    }
    stackSet(th, th->top - level->base, stackGet(th, 0));
    stackDrop(th, th->top - level->base);
    return _wrapTop(th, JSON_ARRAY);
}

// The [key value] on top of an object level becomes a pair at the end of its list.
bool addPair(Thread* th, JsonLevel* level) {
    if (!_stackRoom(th, 2)) return false;
    stackDeftab(th, 2);
    if (stackGet(th, 0) == NIL) return false;
    ListBuilder pairs = {level->base};
    return _listAppend(th, &pairs) == 0;
}

// Reads an object key and the colon behind it; the key is pushed.
const char* readKey(Thread* th, const char* p) {
    p = skipBlanks(p);
    if (*p != '"') return nullptr;
    p = parseString(th, p + 1);
    if (!p) return nullptr;
    p = skipBlanks(p);
    return *p == ':' ? p + 1 : nullptr;
}

}  // namespace

const char* jsonFromString(Thread* th, const char* text) {
    JsonLevel levels[JSON_MAX_DEPTH];
    int depth = 0;
    const char* p = text;
    for (;;) {
        // A value.
        p = skipBlanks(p);
        char c = *p;
        bool done = true;   // a whole value is on top of the stack
        if (c == '{' || c == '[') {
            p = skipBlanks(p + 1);
            if (*p == (c == '{' ? '}' : ']')) {
                p++;
                if (c == '{' ? !pushCons(th, JSON_OBJ, NIL, 2)
                             : !(_stackRoom(th, 1) && _pushTable(th, 0) && _wrapTop(th, JSON_ARRAY)))
                    return nullptr;
            } else {
                if (depth == JSON_MAX_DEPTH || !_stackRoom(th, 2)) return nullptr;
                JsonLevel* level = &levels[depth++];
                level->object = c == '{';
                level->stored = 0;
                stackPush(th, NIL);
                if (level->object) {
                    stackPush(th, NIL);
                    level->base = th->top - 1;
                    p = readKey(th, p);
                    if (!p) return nullptr;
                } else {
                    level->base = th->top;
                }
                done = false;
            }
        } else if (c == '"') {
            p = parseString(th, p + 1);
            if (!p || !_wrapTop(th, JSON_STRING)) return nullptr;
        } else if (c == '-' || isDigit(c)) {
            float f = readNumber(p, &p);
            if (!pushCons(th, JSON_NUMBER, valueFromFloat(f), 2)) return nullptr;
        } else if (std::strncmp(p, "true", 4) == 0) {
            p += 4;
            if (!pushCons(th, JSON_BOOL, valueFromInt(1), 2)) return nullptr;
        } else if (std::strncmp(p, "false", 5) == 0) {
            p += 5;
            if (!pushCons(th, JSON_BOOL, valueFromInt(0), 2)) return nullptr;
        } else if (std::strncmp(p, "null", 4) == 0) {
            p += 4;
            if (!pushCons(th, JSON_NULL, NIL, 1)) return nullptr;
        } else {
            return nullptr;
        }
        // The value goes into the open levels, which it may end.
        while (done) {
            if (depth == 0) return p;
            JsonLevel* level = &levels[depth - 1];
            p = skipBlanks(p);
            if (level->object) {
                if (!addPair(th, level)) return nullptr;
                if (*p == ',') {
                    p = readKey(th, p + 1);
                    if (!p) return nullptr;
                    done = false;
                } else if (*p == '}') {
                    p++;
                    stackDrop(th, 1);   // the last cell; the head stays
                    if (!_wrapTop(th, JSON_OBJ)) return nullptr;
                    depth--;
                } else {
                    return nullptr;
                }
            } else {
                if (th->top - level->base >= JSON_RUN && !gatherRun(th, level)) return nullptr;
                if (*p == ',') {
                    p++;
                    done = false;
                } else if (*p == ']') {
                    p++;
                    if (!closeArray(th, level)) return nullptr;
                    depth--;
                } else {
                    return nullptr;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- the writer

namespace {

// The text being written: a C buffer that refuses to grow past the longest
// string.
struct JsonText {
    char* data;
    size_t size;
    size_t capacity;
    bool failed;
};

bool textReserve(JsonText* t, size_t n) {
    if (t->failed) return false;
    if (n > (size_t)BINARY_MAX_LENGTH || t->size > (size_t)BINARY_MAX_LENGTH - n) {
        t->failed = true;
        return false;
    }
    if (t->size + n <= t->capacity) return true;
    size_t capacity = t->capacity ? t->capacity : 256;
    while (capacity < t->size + n) capacity *= 2;
    char* data = static_cast<char*>(std::realloc(t->data, capacity));
    if (!data) {
        t->failed = true;
        return false;
    }
    t->data = data;
    t->capacity = capacity;
    return true;
}

void textAdd(JsonText* t, const char* bytes, size_t n) {
    if (n && textReserve(t, n)) {
        std::memcpy(t->data + t->size, bytes, n);
        t->size += n;
    }
}
inline void textAdd(JsonText* t, const char* s) { textAdd(t, s, std::strlen(s)); }
inline void textAddchar(JsonText* t, char c) {
    if (t->size < t->capacity || textReserve(t, 1)) t->data[t->size++] = c;
}

// The quoted literal of the bytes.
void addLiteral(JsonText* t, const char* bytes, int64_t n) {
    textAddchar(t, '"');
    int64_t run = 0;   // start of the bytes copied as they are
    for (int64_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)bytes[i];
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        textAdd(t, bytes + run, (size_t)(i - run));
        run = i + 1;
        char escape[8];
        switch (c) {
        case '"': textAdd(t, "\\\"", 2); break;
        case '\\': textAdd(t, "\\\\", 2); break;
        case 8: textAdd(t, "\\b", 2); break;
        case 9: textAdd(t, "\\t", 2); break;
        case 10: textAdd(t, "\\n", 2); break;
        case 12: textAdd(t, "\\f", 2); break;
        case 13: textAdd(t, "\\r", 2); break;
        default:
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            textAdd(t, escape, 6);
        }
    }
    textAdd(t, bytes + run, (size_t)(n - run));
    textAddchar(t, '"');
}

void addStringValue(JsonText* t, Value v) {
    Block* s = valueBinary(v);
    if (s) addLiteral(t, binaryBytes(s), binaryLength(s));
    else textAdd(t, "\"(nil)\"");
}

// "%g" writes inf and nan, which no JSON reader takes.
void addNumber(JsonText* t, float f) {
    if (std::isnan(f)) return textAdd(t, "null");
    if (std::isinf(f)) return textAdd(t, f > 0 ? "1e999" : "-1e999");
    char number[32];
    int n = std::snprintf(number, sizeof number, "%g", (double)f);
    textAdd(t, number, (size_t)n);
}

// An open array (its table and the next index) or object (its next cell).
struct WriteLevel {
    Block* table;
    int64_t next;
    Value cell;
    bool object;
    bool first;
};

// Writes a value; an array or object is opened on the levels instead (false
// when that would pass the depth limit).
bool writeValue(JsonText* t, Value v, WriteLevel* levels, int* depth) {
    Block* b = valueTable(v);
    if (!b || tableSize(b) < 1 || valueIsRef(blockSlots(b)[0])) {
        textAdd(t, "??");
        return true;
    }
    int cons = valueToInt(blockSlots(b)[0]);
    Value arg = tableSize(b) >= 2 ? blockSlots(b)[1] : NIL;
    if (cons == JSON_NULL) {
        textAdd(t, "null");
        return true;
    }
    if (cons < 0 || cons > JSON_NULL || tableSize(b) < 2) {
        textAdd(t, "??");
        return true;
    }
    switch (cons) {
    case JSON_STRING: addStringValue(t, arg); return true;
    case JSON_NUMBER: addNumber(t, valueToFloat(arg)); return true;
    case JSON_BOOL: textAdd(t, valueToInt(arg) != 0 ? "true" : "false"); return true;
    default: break;
    }
    Block* table = valueTable(arg);
    if (cons == JSON_ARRAY && !table) {
        textAdd(t, "[]");
        return true;
    }
    if (*depth == JSON_MAX_DEPTH) return false;
    WriteLevel* level = &levels[(*depth)++];
    level->object = cons == JSON_OBJ;
    level->table = table;
    level->next = 0;
    level->cell = arg;
    level->first = true;
    textAddchar(t, level->object ? '{' : '[');
    return true;
}

}  // namespace

// Appends the compact text of a Json value; false past the depth limit or
// the longest string.
static bool writeJson(JsonText* t, Value root) {
    WriteLevel levels[JSON_MAX_DEPTH];
    int depth = 0;
    if (!writeValue(t, root, levels, &depth)) return false;
    while (depth > 0 && !t->failed) {
        WriteLevel* level = &levels[depth - 1];
        if (level->object) {
            Block* cell = _listCell(level->cell);
            if (!cell) {
                textAddchar(t, '}');
                depth--;
                continue;
            }
            level->cell = _listNext(cell);
            if (!level->first) textAddchar(t, ',');
            level->first = false;
            Block* pair = valueTable(blockSlots(cell)[0]);
            if (!pair) continue;   // the commas around it stay
            addStringValue(t, tableSize(pair) > 0 ? blockSlots(pair)[0] : NIL);
            textAddchar(t, ':');
            if (!writeValue(t, tableSize(pair) > 1 ? blockSlots(pair)[1] : NIL, levels, &depth)) return false;
        } else {
            if (level->next >= tableSize(level->table)) {
                textAddchar(t, ']');
                depth--;
                continue;
            }
            if (level->next > 0) textAddchar(t, ',');
            Value v = blockSlots(level->table)[level->next++];
            if (!writeValue(t, v, levels, &depth)) return false;
        }
    }
    return !t->failed;
}

// The C text becomes the result that replaces the argument; nil when it failed.
static int resultText(Thread* th, JsonText* t, bool ok) {
    int k = ok ? _resultBytes(th, 1, t->data, (int64_t)t->size) : stackResult(th, 1, NIL);
    std::free(t->data);
    return k;
}

int stdlib_strtojson(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    int depth = th->top;
    if (!jsonFromString(th, binaryBytes(s))) {
        stackDrop(th, th->top - depth);
        return stackResult(th, 1, NIL);
    }
    return stackResultTop(th, 1);
}

int stdlib_jsonstring(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    JsonText t = {nullptr, 0, 0, false};
    addLiteral(&t, binaryBytes(s), binaryLength(s));
    return resultText(th, &t, !t.failed);
}

int stdlib_jsontostr(Thread* th, void*) {
    Value v = stackGet(th, 0);
    if (v == NIL) return stackResult(th, 1, NIL);
    JsonText t = {nullptr, 0, 0, false};
    return resultText(th, &t, writeJson(&t, v));
}
