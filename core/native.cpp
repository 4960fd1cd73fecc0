#include "native.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "interpreter.h"

namespace {

// A type text read only as far as its shape: enough to count a function's
// arguments and to find the type a field or constructor belongs to, without
// the compiler's declarations.
struct TypeText {
    const char* p;

    void blanks() {
        while (*p == ' ' || *p == '\t') p++;
    }
    // The next token: a bracket or parenthesis alone, or a run of letters,
    // digits and underscores; empty at the end or on any other byte.
    bool token(const char** start, size_t* len) {
        blanks();
        *start = p;
        if (*p == '[' || *p == ']' || *p == '(' || *p == ')') p++;
        else
            while (std::isalnum((unsigned char)*p) || *p == '_') p++;
        *len = (size_t)(p - *start);
        return *len > 0;
    }
    bool peek(char c) {
        blanks();
        return *p == c;
    }
    // One type; its shape in *tuple (-1 unless a tuple: its element count) and,
    // when it is a bare name, the name in *name/*nameLen.
    bool type(int* tuple, const char** name, size_t* nameLen, int depth = 0) {
        const char* t;
        size_t n;
        *tuple = -1;
        *name = nullptr;
        *nameLen = 0;
        if (depth > 64 || !token(&t, &n)) return false;
        int sub;
        const char* sn;
        size_t sl;
        if (n == 1 && t[0] == '[') {
            int count = 0;
            while (!peek(']')) {
                if (!type(&sub, &sn, &sl, depth + 1)) return false;
                count++;
            }
            p++;
            *tuple = count;
            return true;
        }
        if (!std::isalnum((unsigned char)t[0]) && t[0] != '_') return false;   // ] ( or )
        if ((n == 4 && !std::strncmp(t, "list", 4)) || (n == 3 && !std::strncmp(t, "tab", 3)))
            return type(&sub, &sn, &sl, depth + 1);
        if (n == 3 && !std::strncmp(t, "fun", 3))
            return type(&sub, &sn, &sl, depth + 1) && type(&sub, &sn, &sl, depth + 1);
        if (peek('(')) {   // a declared type with parameters
            p++;
            while (!peek(')'))
                if (!type(&sub, &sn, &sl, depth + 1)) return false;
            p++;
            return true;
        }
        *name = t;
        *nameLen = n;
        return true;
    }
    bool atEnd() {
        blanks();
        return *p == 0;
    }
};

// A function type fun[A]R: the number of arguments (1 when A is no tuple), and
// the names of A (when it is one bare name inside the tuple) and of R.
struct FunShape {
    int args = -1;
    const char* arg = nullptr;
    size_t argLen = 0;
    const char* result = nullptr;
    size_t resultLen = 0;
};

bool funShape(const char* text, FunShape* f) {
    TypeText t{text};
    const char* w;
    size_t n;
    if (!t.token(&w, &n) || n != 3 || std::strncmp(w, "fun", 3)) return false;
    if (t.peek('[')) {
        t.p++;
        int count = 0, tuple;
        while (!t.peek(']')) {
            const char* name;
            size_t len;
            if (!t.type(&tuple, &name, &len)) return false;
            if (count++ == 0 && tuple < 0) {
                f->arg = name;
                f->argLen = len;
            }
        }
        t.p++;
        f->args = count;
        if (count != 1) f->arg = nullptr;
    } else {
        int tuple;
        if (!t.type(&tuple, &f->arg, &f->argLen)) return false;
        f->args = 1;
    }
    int tuple;
    return t.type(&tuple, &f->result, &f->resultLen) && t.atEnd();
}

bool sameName(const char* a, size_t n, const char* b) { return b && std::strlen(b) == n && !std::strncmp(a, b, n); }

// GL_COLOR_MATERIAL is listed twice among the GL constants, with the same value.
const char* const knownRepeats[] = {"GL_COLOR_MATERIAL"};

// A set of C strings that the tables own (never copied), open addressing.
struct NameSet {
    const char** slots = nullptr;
    uint32_t capacity = 0;   // a power of two, or 0 before the first insert
    uint32_t count = 0;

    static uint32_t hash(const char* s, size_t n) {
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)s[i]) * 16777619u;
        return h;
    }
    bool has(const char* s, size_t n) const {
        if (!capacity) return false;
        for (uint32_t i = hash(s, n) & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
            if (!slots[i]) return false;
            if (sameName(s, n, slots[i])) return true;
        }
    }
    // Grows inside the arena (the old slots stay there, unused): at most as
    // much again as the final size.
    bool add(Alloc* arena, const char* s) {
        if (2 * (count + 1) > capacity) {
            uint32_t grown = capacity ? 2 * capacity : 256;
            const char** fresh = static_cast<const char**>(allocMalloc(arena, grown * sizeof(const char*)));
            if (!fresh) return false;
            std::memset(fresh, 0, grown * sizeof(const char*));
            const char** old = slots;
            uint32_t oldCapacity = capacity;
            slots = fresh;
            capacity = grown;
            count = 0;
            for (uint32_t i = 0; i < oldCapacity; i++)
                if (old[i]) put(old[i]);
        }
        put(s);
        return true;
    }

private:
    void put(const char* s) {
        uint32_t i = hash(s, std::strlen(s)) & (capacity - 1);
        while (slots[i]) i = (i + 1) & (capacity - 1);
        slots[i] = s;
        count++;
    }
};

bool isVariable(const char* t, size_t n) {
    if (n < 2 || (t[0] != 'u' && t[0] != 'w')) return false;
    for (size_t i = 1; i < n; i++)
        if (!std::isdigit((unsigned char)t[i])) return false;
    return true;
}

}  // namespace

struct NativeNames {
    Alloc* arena;
    NameSet names;   // functions, constants, fields, constructors
    NameSet types;
};

NativeNames* nativeNamesOf(Memory* m) {
    InterpreterState* in = m->interpreter;
    if (!in) return nullptr;
    if (!in->nativeNames) {
        void* p = allocMalloc(in->arena, sizeof(NativeNames));
        if (!p) return nullptr;
        in->nativeNames = new (p) NativeNames{in->arena, {}, {}};
    }
    return in->nativeNames;
}

bool nativeKnownRepeat(const char* name) {
    for (const char* r : knownRepeats)
        if (!std::strcmp(r, name)) return true;
    return false;
}

// Every name a type text uses is a variable, a built-in type or a declared one.
bool NativeCheck::typeNames(const char* type) {
    TypeText t{type};
    int tuple;
    const char* name;
    size_t len;
    if (!t.type(&tuple, &name, &len) || !t.atEnd()) {
        std::snprintf(why, sizeof why, "has a type that does not parse");
        return false;
    }
    t.p = type;
    while (t.token(&name, &len)) {
        if (*name == '(') {
            std::snprintf(why, sizeof why, "gives parameters to a type, which native types do not take");
            return false;
        }
        if (!std::isalpha((unsigned char)*name) && *name != '_') continue;
        if (isVariable(name, len) || sameName(name, len, "_") || sameName(name, len, "fun") ||
            sameName(name, len, "list") || sameName(name, len, "tab") || sameName(name, len, "I") ||
            sameName(name, len, "S") || sameName(name, len, "F"))
            continue;
        int at;
        if (declared(name, len, &at) || (known && known->types.has(name, len))) continue;
        std::snprintf(why, sizeof why, "names the undeclared type %.*s", (int)(len < 64 ? len : 64), name);
        return false;
    }
    return true;
}

// Not registered before (a known repeat may be); counted as registered from now on.
bool NativeCheck::fresh(const char* name, bool isType) {
    if (!known) return true;
    NameSet& set = isType ? known->types : known->names;
    size_t len = std::strlen(name);
    if (set.has(name, len)) {
        if (!isType && nativeKnownRepeat(name)) return true;
        std::snprintf(why, sizeof why, isType ? "declares a type already declared" : "gives a name already registered");
        return false;
    }
    if (!set.add(known->arena, name)) {
        noMemory = true;
        std::snprintf(why, sizeof why, "cannot be counted: out of memory");
        return false;
    }
    return true;
}

bool NativeCheck::declared(const char* name, size_t len, int* at) const {
    for (int i = typeCount - 1; i >= 0; i--)
        if (sameName(name, len, types[i].name)) {
            *at = i;
            return true;
        }
    return false;
}

// The member of a structure or sum: its declaring type must come before it in
// the table, hold that many members, be of one kind only, and not give the
// same place twice.
bool NativeCheck::member(const char* type, size_t len, int kind, int32_t index) {
    int at;
    if (!type || !declared(type, len, &at)) {
        std::snprintf(why, sizeof why, "belongs to no type declared above it in the table");
        return false;
    }
    Declared& d = types[at];
    if (d.kind && d.kind != kind) {
        std::snprintf(why, sizeof why, "mixes fields and constructors of %s", d.name);
        return false;
    }
    d.kind = kind;
    if (index < 0 || index >= d.count) {
        std::snprintf(why, sizeof why, "place %d outside the %d of %s", (int)index, (int)d.count, d.name);
        return false;
    }
    if (index < 64 && (d.used >> index) & 1) {
        std::snprintf(why, sizeof why, "place %d of %s given twice", (int)index, d.name);
        return false;
    }
    if (index < 64) d.used |= uint64_t(1) << index;
    return true;
}

bool NativeCheck::row(const NativeRow& r) {
    const char* name = r.name;
    const char* type = r.type;
    int code = r.code;
    why[0] = 0;
    if (!type) {
        std::snprintf(why, sizeof why, "has no type");
        return false;
    }
    if (code == NATIVE_TYPE) {
        TypeText t{type};
        const char* w;
        size_t len;
        if (name || !t.token(&w, &len) || !(std::isalpha((unsigned char)*w)) || !t.atEnd()) {
            std::snprintf(why, sizeof why, "is a type row but not a nameless row with one type name");
            return false;
        }
        if (typeCount == MAX_TYPES) {
            std::snprintf(why, sizeof why, "declares more types than a table may");
            return false;
        }
        if (!fresh(type, true)) return false;
        types[typeCount++] = Declared{type, r.value.n, 0, 0};
        return true;
    }
    if (!name || !*name) {
        std::snprintf(why, sizeof why, name ? "has an empty name" : "has no name");
        return false;
    }
    return typeNames(type) && shape(r) && fresh(name, false);
}

// What the row's kind asks of its code, value and type.
bool NativeCheck::shape(const NativeRow& r) {
    const char* type = r.type;
    int code = r.code;
    int32_t n = r.value.n;
    bool isFunction = r.value.fn != nullptr;
    if (code >= 0) {
        FunShape f;
        if (!isFunction) {
            std::snprintf(why, sizeof why, "has an argument count but no entry point");
            return false;
        }
        if (!funShape(type, &f)) {
            std::snprintf(why, sizeof why, "has an argument count but its type is no function");
            return false;
        }
        if (f.args != code) {
            std::snprintf(why, sizeof why, "has code %d but its type takes %d arguments", code, f.args);
            return false;
        }
        return true;
    }
    if (isFunction) {
        std::snprintf(why, sizeof why, "has a function but code %d", code);
        return false;
    }
    switch (code) {
    case NATIVE_CONST:
        if (std::strcmp(type, "I")) {
            std::snprintf(why, sizeof why, "is a constant not of type I");
            return false;
        }
        return true;
    case NATIVE_FIELD:
    case NATIVE_CONS: {
        FunShape f;
        if (!funShape(type, &f) || f.args != 1) {
            std::snprintf(why, sizeof why, "is a %s without a type fun[A]B",
                          code == NATIVE_FIELD ? "field" : "constructor");
            return false;
        }
        return code == NATIVE_FIELD ? member(f.arg, f.argLen, NATIVE_FIELD, n)
                                    : member(f.result, f.resultLen, NATIVE_CONS, n);
    }
    case NATIVE_CONS0: {
        TypeText t{type};
        const char* w;
        size_t len;
        if (!t.token(&w, &len) || !t.atEnd()) {
            std::snprintf(why, sizeof why, "is a constructor without argument whose type is no name");
            return false;
        }
        return member(w, len, NATIVE_CONS, n);
    }
    default:
        std::snprintf(why, sizeof why, "has the unknown code %d", code);
        return false;
    }
}
