#include "native.h"

#include <cctype>
#include <cstdio>
#include <cstring>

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

}  // namespace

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
    int32_t n = r.value.n;
    bool isFunction = r.value.fn != nullptr;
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
        types[typeCount++] = Declared{type, n, 0, 0};
        return true;
    }
    if (!name) {
        std::snprintf(why, sizeof why, "has no name");
        return false;
    }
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
