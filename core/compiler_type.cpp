/*
 * Builds the compiler's type graphs in its arena and works on them. A type node's kind and
 * children describe a type, and its link points a bound node at the node it was unified with, so
 * every walk first follows links to a representative. Type text is parsed into nodes: labels name
 * the variables, and a growable type stack collects tuple elements and named-type parameters until
 * typePull pops them into a node. Declared named types sit on a newest-first list, which
 * compilerInitTypes seeds with I, S and F before it parses the built-in function types that name
 * them. Printing, polymorphism checks, copying, weakening, unification and the prototype check all
 * walk these possibly cyclic graphs. Each bounds its depth by TYPE_DEPTH_MAX, and most mark
 * visited nodes in scratch through a Walk that clears the marks when it ends.
 */
#include "compiler_type.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "buffer.h"
#include "memory.h"
#include "parser.h"
#include "term.h"

// ---------------------------------------------------------------- record helpers

void compilerPrintf(CompilerState* c, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Sends the formatted message to the terminal of the compiler's memory under LOG_COMPILER, or
    // passes no terminal when the state has no memory.
    termPrintfv(c->memory ? c->memory->term : nullptr, LOG_COMPILER, format, args);
    va_end(args);
}

// Copies text, terminator included, into the compiler's arena; returns null for null text or when
// the arena cannot allocate.
char* compilerStringCopy(CompilerState* c, const char* text) {
    if (!text) return nullptr;
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(allocMallocPacked(c->arena, length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

// Prepends a label to list and returns the new head. The name is stored in the same labelArena
// block right after the Label, so it lives exactly as long as the label. A null name gives a
// nameless label, which name searches skip.
Label* compilerAddLabel(CompilerState* c, Label* list, const char* name, int slot, Type* type) {
    size_t length = name ? std::strlen(name) + 1 : 0;
    Label* label = static_cast<Label*>(allocMallocPacked(c->labelArena, sizeof(Label) + length));
    if (!label) return nullptr;
    label->name = nullptr;
    if (name) {
        label->name = reinterpret_cast<char*>(label + 1);
        std::memcpy(label->name, name, length);
    }
    label->slot = slot;
    label->type = type;
    label->next = list;
    return label;
}

// Lists are built newest first, so the newest label of that name wins. name goes to strcmp, so it
// must not be null.
Label* compilerSearchLabelByName(Label* list, const char* name) {
    for (; list; list = list->next)
        if (list->name && std::strcmp(list->name, name) == 0) return list;
    return nullptr;
}

// Compares the stored pointer itself, not its representative, so a label is found only for the
// exact node it was made with.
Label* compilerSearchLabelByType(Label* list, Type* type) {
    for (; list; list = list->next)
        if (list->type == type) return list;
    return nullptr;
}

int compilerNblabels(Label* list) {
    int n = 0;
    for (; list; list = list->next) n++;
    return n;
}

// Drops the n newest labels by returning the tail, stopping early at the end of a shorter list;
// nothing is freed, since labels live in labelArena.
Label* compilerRemovelabels(Label* list, int n) {
    for (; list && n > 0; n--) list = list->next;
    return list;
}

// ---------------------------------------------------------------- nodes

namespace {

// Allocates a node whose n child pointers sit inline right after its header. Only named nodes get
// the full Type; other kinds stop at offsetof(Type, next), so next, name, declaration and count
// must never be touched on them. E.g. a fun node takes offsetof(Type, next) plus two pointers.
// Negative n and sizes above SIZE_MAX/2 give null.
Type* typeMake(CompilerState* c, int kind, int n) {
    if (n < 0) return nullptr;
    uint64_t head = kind == TYPE_NAMED ? sizeof(Type) : offsetof(Type, next);
    uint64_t size = head + uint64_t(n) * sizeof(Type*);
    if (size > SIZE_MAX / 2) return nullptr;
    Type* t = static_cast<Type*>(allocMallocPacked(c->arena, size_t(size)));
    if (!t) return nullptr;
    t->kind = kind;
    t->n = n;
    t->link = nullptr;
    t->scratch = nullptr;
    t->children = reinterpret_cast<Type**>(reinterpret_cast<char*>(t) + head);
    for (int i = 0; i < n; i++) t->children[i] = nullptr;
    if (kind == TYPE_NAMED) {
        t->next = nullptr;
        t->name = nullptr;
        t->declaration = nullptr;
        t->count = 0;
    }
    return t;
}

// The two kinds unification may bind to a node of another shape.
bool isVariable(const Type* t) {
    return t->kind == TYPE_U || t->kind == TYPE_W;
}

// Messages of the unification functions, silenced by unifQuiet.
void unifPrintf(CompilerState* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void unifPrintf(CompilerState* c, const char* format, ...) {
    if (c->unifQuiet) return;
    va_list args;
    va_start(args, format);
    termPrintfv(c->memory ? c->memory->term : nullptr, LOG_COMPILER, format, args);
    va_end(args);
}

void tooDeep(CompilerState* c) {
    unifPrintf(c, "Compiler : type too deep\n");
}

// The nodes whose scratch field a walk set, cleared when it ends.
struct Walk {
    std::vector<Type*> touched;
    // Every scratch a walk sets must go through mark, or the destructor leaves it set. The walks
    // here treat any non-null scratch as already visited, so a stale value would make a later walk
    // skip nodes.
    void mark(Type* t, Type* value) {
        t->scratch = value;
        touched.push_back(t);
    }
    ~Walk() {
        for (Type* t : touched) t->scratch = nullptr;
    }
};

}  // namespace

// Follows links to the node that has none; chains are not shortened, so each call walks the whole
// chain. Null stays null.
Type* typeRepresentative(Type* t) {
    while (t && t->link) t = t->link;
    return t;
}

// fun has two children, argument then result; list and tab have one element; every other kind has
// none here.
Type* compilerCreateType(CompilerState* c, int kind) {
    int n = 0;
    if (kind == TYPE_FUN)
        n = 2;
    else if (kind == TYPE_LIST || kind == TYPE_TAB)
        n = 1;
    return typeMake(c, kind, n);
}

// Grows to double the capacity (128 at first) when fewer than two slots remain, and refuses to
// pass 2^28 entries with ERR_MEMORY. The old array stays in the arena. A stack never allocated
// gets top -1 before the copy, so nothing is copied.
int compilerStackPush(CompilerState* c, Type* type) {
    if (c->typeStackTop + 1 >= c->typeStackCapacity) {
        int64_t capacity = c->typeStackCapacity > 0 ? int64_t(c->typeStackCapacity) * 2 : 128;
        if (capacity > (int64_t(1) << 28)) return ERR_MEMORY;
        Type** stack = static_cast<Type**>(allocMalloc(c->arena, size_t(capacity) * sizeof(Type*)));
        if (!stack) return ERR_MEMORY;
        if (!c->typeStack) c->typeStackTop = -1;
        for (int i = 0; i <= c->typeStackTop; i++) stack[i] = c->typeStack[i];
        c->typeStack = stack;
        c->typeStackCapacity = int(capacity);
    }
    c->typeStack[++c->typeStackTop] = type;
    return 0;
}

// Returns null on an empty or unallocated stack, so a null result does not tell an empty stack
// from a pushed null.
Type* compilerStackPull(CompilerState* c) {
    if (!c->typeStack || c->typeStackTop < 0) return nullptr;
    return c->typeStack[c->typeStackTop--];
}

// A node of that kind whose children are the n top entries of the type stack
// (the last pushed last); pops them.
static Type* typePull(CompilerState* c, int kind, int n) {
    int available = c->typeStack ? c->typeStackTop + 1 : 0;
    if (n < 0 || n > available) return nullptr;
    Type* t = typeMake(c, kind, n);
    if (!t) return nullptr;
    // E.g. with top 4 and n 2, base is 3: entries 3 and 4 become children 0 and 1, and top falls
    // to 2.
    int base = c->typeStackTop + 1 - n;
    for (int i = 0; i < n; i++) t->children[i] = c->typeStack[base + i];
    c->typeStackTop = base - 1;
    return t;
}

Type* compilerCreateTypeTuple(CompilerState* c, int n) { return typePull(c, TYPE_TUPLE, n); }

// Makes t its own declaration, which sameShape compares, and puts it at the front of
// declaredTypes, so a later type of the same name hides an earlier one in compilerSearchType.
static Type* declare(CompilerState* c, const char* name, Type* t) {
    t->name = name;
    t->declaration = t;
    t->next = c->declaredTypes;
    c->declaredTypes = t;
    return t;
}

// Each parameter of the declared type is a fresh u-variable. Every allocation comes before
// declare, so a failure leaves declaredTypes unchanged.
Type* compilerCreateBasicType(CompilerState* c, const char* name, int n) {
    Type* t = typeMake(c, TYPE_NAMED, n);
    if (!t) return nullptr;
    for (int i = 0; i < n; i++) {
        t->children[i] = typeMake(c, TYPE_U, 0);
        if (!t->children[i]) return nullptr;
    }
    return declare(c, name, t);
}

// The parameters are taken from the type stack instead of being made fresh.
Type* compilerCreateBasicTypePull(CompilerState* c, const char* name, int n) {
    Type* t = typePull(c, TYPE_NAMED, n);
    return t ? declare(c, name, t) : nullptr;
}

// Undeclares only the newest declaration.
void compilerRemoveBasicType(CompilerState* c) {
    if (c->declaredTypes) c->declaredTypes = c->declaredTypes->next;
}

Type* compilerSearchType(CompilerState* c, const char* name) {
    for (Type* t = c->declaredTypes; t; t = t->next)
        if (t->name && std::strcmp(t->name, name) == 0) return t;
    return nullptr;
}

// ---------------------------------------------------------------- type text

namespace {

struct TypeParse {
    CompilerState* c;
    ParserState* parser;
    // Nonzero: any u-variable in the text is an error.
    int refuse;
    Label* given;    // the caller's labels
    Label* labels;   // type variables in scope, newest first, the given ones last
    // The labels this parse made, by name: a text may hold many variables.
    std::unordered_map<std::string, Label*> made;
};

// Labels made by this parse are checked before the caller's, and lookup is by name, so within one
// parse a name always yields the same node.
Label* findLabel(TypeParse* tp, const char* name) {
    auto it = tp->made.find(name);
    return it != tp->made.end() ? it->second : compilerSearchLabelByName(tp->given, name);
}

bool isVariableToken(const char* token, char letter) {
    return token[0] == letter && isdecimal(token + 1);
}

// Drops the labels made while a function's argument was parsed (those from
// `afterArg` down to `before`), keeping the ones its result made.
void dropArgumentLabels(TypeParse* tp, Label* before, Label* afterArg) {
    if (afterArg == before) return;
    // The result's labels lie from tp->labels down to afterArg, and the argument's from afterArg
    // down to before.
    for (Label* l = afterArg; l && l != before; l = l->next) tp->made.erase(l->name);
    if (tp->labels == afterArg) {
        tp->labels = before;
        return;
    }
    // Splices the argument's labels out by pointing the last result label past them, at before.
    Label* l = tp->labels;
    while (l && l->next != afterArg) l = l->next;
    if (l) l->next = before;
}

// linked: u-variables may be introduced here (inside a function's argument, or
// the result of a function that lies in one). outer: not inside a function type.
Type* parseType(TypeParse* tp, bool linked, bool outer, int depth) {
    CompilerState* c = tp->c;
    if (depth > TYPE_DEPTH_MAX) {
        compilerPrintf(c, "Compiler : type too deep\n");
        return nullptr;
    }
    const char* token = parserNext(tp->parser);
    if (!token) {
        compilerPrintf(c, "Compiler : uncomplete type reaches EOF\n");
        return nullptr;
    }
    // A known name is checked first, so a repeated variable yields the same node and is shared
    // across the type.
    if (Label* label = findLabel(tp, token)) return label->type;
    if (isVariableToken(token, 'w') || isVariableToken(token, 'u')) {
        if (token[0] == 'u') {
            if (tp->refuse) {
                compilerPrintf(c, "Compiler : polymorphism (%s) not accepted here\n", token);
                return nullptr;
            }
            if (!linked) {
                compilerPrintf(c, "Compiler : cannot accept linked variable %s here\n", token);
                return nullptr;
            }
        }
        Type* t = typeMake(c, token[0] == 'u' ? TYPE_U : TYPE_W, 0);
        if (!t) return nullptr;
        Label* label = compilerAddLabel(c, tp->labels, token, 0, t);
        if (!label) return nullptr;
        tp->labels = label;
        tp->made[label->name] = label;
        return t;
    }
    // Each _ is a fresh unlabelled w-variable, so two underscores never share a node.
    if (std::strcmp(token, "_") == 0) return typeMake(c, TYPE_W, 0);
    if (std::strcmp(token, "tab") == 0 || std::strcmp(token, "list") == 0) {
        Type* t = compilerCreateType(c, token[0] == 't' ? TYPE_TAB : TYPE_LIST);
        if (!t) return nullptr;
        t->children[0] = parseType(tp, linked, outer, depth + 1);
        return t->children[0] ? t : nullptr;
    }
    if (std::strcmp(token, "fun") == 0) {
        Type* t = compilerCreateType(c, TYPE_FUN);
        if (!t) return nullptr;
        Label* before = tp->labels;
        // The argument always allows u-variables; the result keeps the caller's linked.
        t->children[0] = parseType(tp, true, false, depth + 1);
        if (!t->children[0]) return nullptr;
        Label* afterArg = tp->labels;
        t->children[1] = parseType(tp, linked, false, depth + 1);
        if (!t->children[1]) return nullptr;
        // Only a fun outside every other fun forgets its argument's variables, so text after it
        // creates new nodes for the same names.
        if (outer) dropArgumentLabels(tp, before, afterArg);
        return t;
    }
    if (std::strcmp(token, "[") == 0) {
        int n = 0;
        for (;;) {
            // Reads ahead to test for ']' and then gives the token back for the element parse.
            // Elements are pushed one by one, and the tuple pops them all at the end.
            const char* next = parserNext(tp->parser);
            if (!next) {
                compilerPrintf(c, "Compiler : uncomplete type reaches EOF\n");
                return nullptr;
            }
            if (std::strcmp(next, "]") == 0) break;
            parserGiveback(tp->parser);
            Type* element = parseType(tp, linked, outer, depth + 1);
            if (!element || compilerStackPush(c, element)) return nullptr;
            n++;
        }
        return compilerCreateTypeTuple(c, n);
    }
    if (islabel(token)) {
        Type* declaration = compilerSearchType(c, token);
        if (!declaration) {
            compilerPrintf(c, "Compiler : unknown type %s\n", token);
            return nullptr;
        }
        // A type without parameters is the declared node itself, shared by every use.
        if (declaration->n == 0) return declaration;
        if (parserParsekeyword(tp->parser, "(")) return nullptr;
        for (int i = 0; i < declaration->n; i++) {
            Type* parameter = parseType(tp, linked, outer, depth + 1);
            if (!parameter || compilerStackPush(c, parameter)) return nullptr;
        }
        if (parserParsekeyword(tp->parser, ")")) return nullptr;
        // The instance carries the declaration pointer, which sameShape uses to tell named types
        // apart.
        Type* t = typePull(c, TYPE_NAMED, declaration->n);
        if (!t) return nullptr;
        t->name = declaration->name;
        t->declaration = declaration;
        return t;
    }
    compilerPrintf(c, "Compiler : unknown token %s\n", token);
    return nullptr;
}

Type* parseEntry(CompilerState* c, ParserState* parser, int refuse, Label* labels) {
    TypeParse tp = {c, parser, refuse, labels, labels, {}};
    // On failure the top is restored, dropping the elements of an unfinished tuple or parameter
    // list.
    int top = c->typeStack ? c->typeStackTop : -1;
    Type* t = parseType(&tp, false, true, 0);
    if (!t && c->typeStack) c->typeStackTop = top;   // elements of an unfinished tuple
    return t;
}

}  // namespace

Type* compilerParseType(CompilerState* c, const char* text, int refuse) {
    // No caller labels are passed, so every variable in text is new.
    ParserState* parser = parserFromData(c->memory ? c->memory->term : nullptr, text);
    if (!parser) return nullptr;
    // The parser's label map allocates through the C++ allocator: running out
    // there fails this type like any other lack of memory, without unwinding
    // past the C code that called.
    Type* t;
    try {
        t = parseEntry(c, parser, refuse, nullptr);
    } catch (const std::bad_alloc&) {
        t = nullptr;
    }
    parserDelete(parser);
    return t;
}

Type* compilerParseTypeDef(CompilerState* c, ParserState* parser, int refuse, Label* labels) {
    return parseEntry(c, parser, refuse, labels);
}

int compilerInitTypes(CompilerState* c) {
    if (!c->typeStack) {
        c->typeStack = static_cast<Type**>(allocMalloc(c->arena, 128 * sizeof(Type*)));
        if (!c->typeStack) return ERR_MEMORY;
        c->typeStackCapacity = 128;
        c->typeStackTop = -1;
    }
    // I, S and F are declared before any text names them; parsing "I" then returns the declared
    // node itself.
    if (!compilerCreateBasicType(c, "I", 0) || !compilerCreateBasicType(c, "S", 0) ||
        !compilerCreateBasicType(c, "F", 0))
        return ERR_MEMORY;
    c->typeInteger = compilerParseType(c, "I", 0);
    c->typeFloat = compilerParseType(c, "F", 0);
    c->typeString = compilerParseType(c, "S", 0);
    // u0 first appears inside the argument, the only place the parser accepts a new u; the result
    // 'list u0' reuses that node.
    c->typeCons = compilerParseType(c, "fun[u0 list u0]list u0", 0);
    c->typeTableAccess = compilerParseType(c, "fun[tab u0 I]u0", 0);
    c->typeCall = compilerParseType(c, "fun[fun u0 u1 u0]u1", 0);
    c->typeMainArgs = compilerParseType(c, "fun[list S]I", 0);
    c->typeMainNoArgs = compilerParseType(c, "fun[]I", 0);
    if (!c->typeInteger || !c->typeFloat || !c->typeString || !c->typeCons || !c->typeTableAccess ||
        !c->typeCall || !c->typeMainArgs || !c->typeMainNoArgs)
        return ERR_MEMORY;
    return 0;
}

// ---------------------------------------------------------------- printing

namespace {

// Most printed types are small: the path and the variables are short lists,
// searched in place; past these lengths maps take over.
constexpr size_t VARIABLES_LISTED = 32;
constexpr size_t PATH_LISTED = 64;

struct TypePrint {
    ByteBuffer* out;
    int limit;                                // stop past this size
    bool cut;                                 // "..." written
    std::vector<Type*> variables;             // in print order: the label number is the index
    std::unordered_map<Type*, int> numbers;   // the same, once the list is long
    std::vector<Type*> path;                  // nodes from the root to here, by depth
    std::unordered_map<Type*, int> deepPath;  // the entries of path past PATH_LISTED, by depth
};

// The depth of t on the path, or -1.
int pathDepth(TypePrint* p, Type* t) {
    // Only the first PATH_LISTED depths are scanned; deeper entries are looked up in deepPath.
    size_t listed = p->path.size() < PATH_LISTED ? p->path.size() : PATH_LISTED;
    for (size_t i = 0; i < listed; i++)
        if (p->path[i] == t) return int(i);
    auto deep = p->deepPath.find(t);
    return deep != p->deepPath.end() ? deep->second : -1;
}

// Writes nothing once the print was cut.
void put(TypePrint* p, const char* text) {
    if (!p->cut) bufferAddstr(p->out, text, int(std::strlen(text)));
}

// Numbers variables by first appearance: 0 for the first printed, 1 for the next. Up to 32
// variables are searched linearly. When the 33rd arrives, the map is filled with all of them and
// used from then on.
int variableNumber(TypePrint* p, Type* t) {
    if (p->variables.size() <= VARIABLES_LISTED) {
        for (size_t i = 0; i < p->variables.size(); i++)
            if (p->variables[i] == t) return int(i);
    } else {
        auto named = p->numbers.find(t);
        if (named != p->numbers.end()) return named->second;
    }
    int label = int(p->variables.size());
    p->variables.push_back(t);
    if (p->variables.size() > VARIABLES_LISTED) {
        if (p->numbers.empty())
            for (size_t i = 0; i < p->variables.size(); i++) p->numbers[p->variables[i]] = int(i);
        else
            p->numbers[t] = label;
    }
    return label;
}

void printRec(TypePrint* p, Type* t, int depth) {
    if (p->cut) return;
    // The limit is checked before each node, so the output can pass it by the text written since
    // the last check, plus "...".
    if (bufferGetsize(p->out) > p->limit || depth > TYPE_DEPTH_MAX) {
        put(p, "...");
        p->cut = true;
        return;
    }
    // Printing goes through links, so a bound node prints as what it was bound to.
    t = typeRepresentative(t);
    if (!t) {
        put(p, "?");
        return;
    }
    char number[32];
    // Links can form cycles, and a node already on the path prints as r plus its distance above
    // the parent. E.g. a list whose element is linked back to the list itself prints as "list r0".
    int on = pathDepth(p, t);
    if (on >= 0) {
        std::snprintf(number, sizeof number, "r%d", depth - 1 - on);   // a cycle: steps above, parent 0
        put(p, number);
        return;
    }
    p->path.push_back(t);   // at index depth
    if (p->path.size() > PATH_LISTED) p->deepPath[t] = depth;
    switch (t->kind) {
        case TYPE_U:
        case TYPE_W: {
            std::snprintf(number, sizeof number, "%c%d", t->kind == TYPE_U ? 'u' : 'w', variableNumber(p, t));
            put(p, number);
            break;
        }
        case TYPE_FUN:
            put(p, "fun ");
            printRec(p, t->children[0], depth + 1);
            put(p, " ");
            printRec(p, t->children[1], depth + 1);
            break;
        case TYPE_LIST:
            put(p, "list ");
            printRec(p, t->children[0], depth + 1);
            break;
        case TYPE_TAB:
            put(p, "tab ");
            printRec(p, t->children[0], depth + 1);
            break;
        case TYPE_TUPLE:
            put(p, "[");
            for (int i = 0; i < t->n && !p->cut; i++) {
                if (i) put(p, " ");
                printRec(p, t->children[i], depth + 1);
            }
            put(p, "]");
            break;
        default:
            put(p, t->name ? t->name : "?");
            if (t->n > 0) {
                put(p, "(");
                for (int i = 0; i < t->n && !p->cut; i++) {
                    if (i) put(p, " ");
                    printRec(p, t->children[i], depth + 1);
                }
                put(p, ")");
            }
            break;
    }
    // Erasing before the pop keeps deepPath holding exactly the path entries past PATH_LISTED.
    if (p->path.size() > PATH_LISTED) p->deepPath.erase(t);
    p->path.pop_back();
}

// The printed form of a type as a C string inside buffer.
const char* typeText(CompilerState* c, Type* t, ByteBuffer* buffer) {
    // The buffer is reinitialized, so each call overwrites the text of the previous one.
    bufferReinit(buffer);
    compilerPrintTypeBuffer(c, t, buffer);
    bufferAddchar(buffer, 0);
    return bufferGetstart(buffer);
}

// "Compiler : " a middle b "\n", each type printed on its own.
void unifMessage(CompilerState* c, const char* head, Type* a, const char* middle, Type* b, const char* tail) {
    if (c->unifQuiet) return;
    // Two buffers, because typeText reinitializes its buffer and would overwrite the first type's
    // text with the second.
    ByteBuffer* ta = bufferCreate();
    ByteBuffer* tb = bufferCreate();
    const char* sa = typeText(c, a, ta);
    const char* sb = typeText(c, b, tb);
    compilerPrintf(c, "%s%s%s%s%s", head, sa, middle, sb, tail);
    bufferDelete(ta);
    bufferDelete(tb);
}

void mismatch(CompilerState* c, Type* a, Type* b) {
    unifMessage(c, "Compiler : ", a, " cannot be unified with ", b, "\n");
}

}  // namespace

void compilerPrintTypeBuffer(CompilerState*, Type* type, ByteBuffer* buffer) {
    TypePrint p;
    p.out = buffer;
    // The limit counts from the buffer's current size, so a type appended after other text still
    // gets TYPE_PRINT_MAX bytes.
    p.limit = bufferGetsize(buffer) + TYPE_PRINT_MAX;
    p.cut = false;
    printRec(&p, type, 0);
}

void compilerPrintType(CompilerState* c, Type* type) {
    ByteBuffer* buffer = bufferCreate();
    compilerPrintf(c, "%s", typeText(c, type, buffer));
    bufferDelete(buffer);
}

// ---------------------------------------------------------------- polymorphism, copy, weakening

namespace {

// Returns 1 once any u-variable is reachable, 0 when none is, and ERR_SYNTAX when too deep. Each
// node is visited once per walk, so shared and cyclic parts end.
int polyRec(Walk* w, Type* t, int depth) {
    t = typeRepresentative(t);
    if (!t || t->scratch) return 0;
    if (t->kind == TYPE_U) return 1;
    if (depth > TYPE_DEPTH_MAX) return ERR_SYNTAX;
    w->mark(t, t);
    for (int i = 0; i < t->n; i++)
        if (int r = polyRec(w, t->children[i], depth + 1)) return r;
    return 0;
}

// The copy of t; NULL with *failed set when too deep or out of memory.
Type* copyRec(CompilerState* c, Walk* w, Type* t, int depth, bool* failed) {
    t = typeRepresentative(t);
    if (!t) return nullptr;
    if (t->scratch) return t->scratch;
    if (t->kind == TYPE_W || (t->kind == TYPE_NAMED && t->n == 0)) {
        w->mark(t, t);
        return t;
    }
    if (depth > TYPE_DEPTH_MAX) {
        *failed = true;
        return nullptr;
    }
    Type* copy = typeMake(c, t->kind, t->n);
    if (!copy) {
        *failed = true;
        return nullptr;
    }
    if (t->kind == TYPE_NAMED) {
        copy->name = t->name;
        copy->declaration = t->declaration;
    }
    w->mark(t, copy);   // before the children, so that cycles come back to it
    for (int i = 0; i < t->n; i++) {
        copy->children[i] = copyRec(c, w, t->children[i], depth + 1, failed);
        if (*failed) return nullptr;
    }
    return copy;
}

// Turns every u-variable reachable from t into a w-variable in place, visiting each node once.
int weakRec(Walk* w, Type* t, int depth) {
    t = typeRepresentative(t);
    if (!t || t->scratch) return 0;
    if (depth > TYPE_DEPTH_MAX) return ERR_SYNTAX;
    w->mark(t, t);
    if (t->kind == TYPE_U) {
        t->kind = TYPE_W;
        return 0;
    }
    for (int i = 0; i < t->n; i++)
        if (int r = weakRec(w, t->children[i], depth + 1)) return r;
    return 0;
}

}  // namespace

// Prints the depth message when the result is negative, then passes the result on.
int compilerReccheckpoly(CompilerState* c, Type* type) {
    Walk w;
    int r = polyRec(&w, type, 0);
    if (r < 0) tooDeep(c);
    return r;
}

// A type with no u-variable is returned as it is. Otherwise each u-variable in the copy is a new
// node, so binding the copy leaves the original free. Depth and memory failures both print as too
// deep and give null.
Type* compilerCopyType(CompilerState* c, Type* type) {
    int poly = compilerReccheckpoly(c, type);
    if (poly < 0) return nullptr;
    if (poly == 0) return type;
    Walk w;
    bool failed = false;
    Type* copy = copyRec(c, &w, type, 0, &failed);
    if (failed) {
        tooDeep(c);
        return nullptr;
    }
    return copy;
}

int compilerRecgoweak(CompilerState* c, Type* type) {
    Walk w;
    int r = weakRec(&w, type, 0);
    if (r < 0) tooDeep(c);
    return r;
}

// ---------------------------------------------------------------- unification

namespace {

// Named types match only through the same declaration, not merely the same name.
bool sameShape(const Type* a, const Type* b) {
    return a->kind == b->kind && (a->kind != TYPE_NAMED || a->declaration == b->declaration) && a->n == b->n;
}

int unifRec(CompilerState* c, Type* a, Type* b, int depth) {
    // Both sides are representatives, so earlier bindings are followed; two nulls are the same and
    // unify at once.
    a = typeRepresentative(a);
    b = typeRepresentative(b);
    if (a == b) return 0;
    if (!a || !b) return ERR_TYPE;
    if (depth > TYPE_DEPTH_MAX) {
        tooDeep(c);
        return ERR_SYNTAX;
    }
    if (!isVariable(a) && !isVariable(b)) {
        if (!sameShape(a, b)) {
            mismatch(c, a, b);
            return ERR_TYPE;
        }
        // b is linked to a before the children, so a cycle that brings the pair back finds them
        // equal and stops. E.g. 'list I' with 'list w0': the list of w0 links to the other list,
        // then w0 links to I.
        b->link = a;
        for (int i = 0; i < a->n; i++) {
            if (int r = unifRec(c, a->children[i], b->children[i], depth + 1)) {
                b->link = nullptr;   // bindings made by earlier children stay
                return r;
            }
        }
        return 0;
    }
    // A u-variable on the left binds to whatever b is, without weakening it.
    if (a->kind == TYPE_U) {
        a->link = b;
        return 0;
    }
    // A w binds to a type that is not a u, and that type is weakened, so no u-variable stays
    // reachable through a w. E.g. w0 with 'list u1' turns u1 into a w.
    if (a->kind == TYPE_W && b->kind != TYPE_U) {
        a->link = b;
        return compilerRecgoweak(c, b);
    }
    // Left here: b is a variable and a is not a u, or a is a w and b a u. b links to a, and a w on
    // b's side weakens a too.
    b->link = a;
    if (b->kind == TYPE_W) return compilerRecgoweak(c, a);
    return 0;
}

void unifBlock(CompilerState* c, Type* a, const char* middle, Type* b) {
    unifMessage(c, "Compiler :\n ", a, middle, b, "\n");
}

// Links made by the prototype check carry a flag (scratch = the node itself)
// until the check ends: rule 2 counts only those.
struct Bigger {
    CompilerState* c;
    Walk links;
    // Flags each link with scratch set to the node itself; the Walk clears the flags when the
    // check ends, but the links stay.
    void link(Type* from, Type* to) {
        from->link = to;
        links.mark(from, from);
    }
    // Undoes one link and its flag, for a pair whose children failed.
    void unlink(Type* from) {
        from->link = nullptr;
        from->scratch = nullptr;
    }
};

int biggerRec(Bigger* g, Type* d, Type* k, int depth) {
    CompilerState* c = g->c;
    // Checks that d (defined) is at least as general as k (declared), noting whether d's chain
    // passes a link made by this check.
    bool throughNewLink = false;
    while (d && d->link) {
        if (d->scratch == d) throughNewLink = true;
        d = d->link;
    }
    k = typeRepresentative(k);
    if (d == k) return 0;
    if (!d || !k) return ERR_TYPE;
    if (depth > TYPE_DEPTH_MAX) {
        tooDeep(c);
        return ERR_SYNTAX;
    }
    if (k->kind == TYPE_U && d->kind != TYPE_U) {
        unifMessage(c, "Compiler : ", d, " is smaller than ", k, "\n");
        return ERR_TYPE;
    }
    // A u of defined binds to one declared counterpart. E.g. defined 'fun[u0 u0]I' against
    // declared 'fun[u1 u2]I': u0 links to u1; the second u0 then leads through that link to u1,
    // and u1 against u2 fails.
    if (d->kind == TYPE_U) {
        if (throughNewLink) {
            unifPrintf(c, "Compiler : u* already unified\n");
            return ERR_TYPE;
        }
        g->link(d, k);
        return 0;
    }
    if (!isVariable(d) && !isVariable(k)) {
        if (!sameShape(d, k)) {
            mismatch(c, d, k);
            return ERR_TYPE;
        }
        g->link(k, d);
        for (int i = 0; i < d->n; i++) {
            if (int r = biggerRec(g, d->children[i], k->children[i], depth + 1)) {
                g->unlink(k);
                return r;
            }
        }
        return 0;
    }
    if (d->kind == TYPE_W) {   // k is not a u-variable here
        g->link(d, k);
        return compilerRecgoweak(c, k);
    }
    // Left here: d is not a variable and k is a w, so k links to d and d is weakened.
    g->link(k, d);
    if (k->kind == TYPE_W) return compilerRecgoweak(c, d);
    return 0;
}

}  // namespace

// Unifies without the block message that compilerUnif adds on a type error.
int compilerRecunif(CompilerState* c, Type* a, Type* b) {
    return unifRec(c, a, b, 0);
}

int compilerUnif(CompilerState* c, Type* a, Type* b) {
    int r = unifRec(c, a, b, 0);
    if (r == ERR_TYPE) unifBlock(c, a, "\ndoes not match with\n ", b);
    return r;
}

// Unifies args with fun's argument and returns fun's result type. Returns null when fun is not a
// function or unification fails, and bindings made before a failure stay.
Type* compilerUnifArgFun(CompilerState* c, Type* args, Type* fun) {
    Type* f = typeRepresentative(fun);
    if (!f || f->kind != TYPE_FUN) {
        unifBlock(c, args, "\ndoes not match with\n ", fun);
        return nullptr;
    }
    int r = unifRec(c, args, f->children[0], 0);
    if (r) {
        if (r == ERR_TYPE) unifBlock(c, args, "\ndoes not match with\n ", f->children[0]);
        return nullptr;
    }
    return f->children[1];
}

namespace {

// Nodes looked at, at most, to show that a tuple cannot be met.
constexpr int UNREACHED_BUDGET = 64;

// Walks from t through children and links: false when target is met, or when
// more nodes than the budget allows would have to be looked at.
bool unreached(Walk* w, Type* t, Type* target, int* budget) {
    // A marked node was already explored in this walk without meeting target, so it answers true.
    // Running out of budget answers false, so a case not shown takes the general path.
    for (; t; t = t->link) {
        if (t == target) return false;
        if (t->scratch) return true;
        if (--*budget < 0) return false;
        w->mark(t, t);
        for (int i = 0; i < t->n; i++)
            if (!unreached(w, t->children[i], target, budget)) return false;
    }
    return true;
}

}  // namespace

Type* compilerUnifArgsFun(CompilerState* c, int n, Type* fun) {
    // The stack index of the first of the n arguments, or negative when there are fewer than n.
    int base = c->typeStack ? c->typeStackTop + 1 - n : -1;
    Type* f = typeRepresentative(fun);
    Type* t = f && f->kind == TYPE_FUN ? typeRepresentative(f->children[0]) : nullptr;
    // The direct path needs a tuple argument of exactly n elements and n entries on the stack.
    bool direct = n >= 0 && base >= 0 && t && t->kind == TYPE_TUPLE && t->n == n;
    if (direct) {
        // Unifying the tuple of the arguments with t links t to it, then
        // unifies the elements in order. While no element reaches t that
        // link is never followed, and the tuple itself is not needed.
        Walk w;
        int budget = UNREACHED_BUDGET;
        for (int i = 0; i < n && direct; i++)
            direct = unreached(&w, c->typeStack[base + i], t, &budget) && unreached(&w, t->children[i], t, &budget);
    }
    // The Walk's marks are cleared by here; weakRec skips any node whose scratch is set, so
    // unifying while they stood would leave u-variables unweakened.
    if (!direct) {
        Type* args = compilerCreateTypeTuple(c, n);
        return args ? compilerUnifArgFun(c, args, fun) : nullptr;
    }
    for (int i = 0; i < n; i++) {
        // Depth 1 is the depth each element would have as a child of the tuple, so the depth limit
        // matches the general path.
        int r = unifRec(c, c->typeStack[base + i], t->children[i], 1);
        if (r) {
            // The tuple is built only to print the arguments, and building it pops them, as the
            // general path would.
            Type* args = compilerCreateTypeTuple(c, n);
            if (r == ERR_TYPE && args) unifBlock(c, args, "\ndoes not match with\n ", f->children[0]);
            return nullptr;
        }
    }
    // Success pops the n arguments, just as building the tuple would have.
    c->typeStackTop = base - 1;
    return f->children[1];
}

int compilerUnifBigger(CompilerState* c, Type* defined, Type* declared) {
    int r;
    {
        // Returns 0 when defined is at least as general as declared; links made along the way
        // remain after the check.
        Bigger g{c, {}};
        r = biggerRec(&g, defined, declared, 0);
    }   // flags cleared before anything is printed
    if (r == ERR_TYPE) unifBlock(c, defined, "\ndoes not match with or is smaller than\n ", declared);
    return r;
}
