// The compiler record, symbols, code emitters, native rows and initialisation.
#include "compiler.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <vector>

#include "bootstrap.h"
#include "buffer.h"
#include "compiler_type.h"
#include "filesystem.h"
#include "interpreter.h"
#include "memory.h"
#include "packages.h"
#include "parser.h"
#include "util.h"

// ---------------------------------------------------------------- record

CompilerState* compilerCreate(Memory* memory) {
    // calloc leaves every pointer NULL and every count 0, the 65536 buckets included; only the
    // fields that must differ from zero are set below.
    CompilerState* c = static_cast<CompilerState*>(std::calloc(1, sizeof(CompilerState)));
    if (!c) return nullptr;
    c->memory = memory;
    c->arena = allocCreate();
    c->labelArena = allocCreate();
    c->noSource = 1;
    c->typeStackTop = -1;
    // compilerDelete frees whichever arena was made.
    if (!c->arena || !c->labelArena) {
        compilerDelete(c);
        return nullptr;
    }
    return c;
}

void compilerDelete(CompilerState* c) {
    if (!c) return;
    // The memory's pointer to this compiler is cleared first, so it does not point at a freed
    // record afterwards.
    if (c->memory && c->memory->compiler == c) c->memory->compiler = nullptr;
    parserDelete(c->parser);
    for (FunBuffer* f = c->funBuffers; f; f = f->next) bufferDelete(f->code);
    // The arenas are deleted last, once the buffers listed outside them are gone.
    for (ByteBuffer* b : {c->image, c->links, c->strings, c->boot, c->functions, c->code}) bufferDelete(b);
    allocDelete(c->arena);
    allocDelete(c->labelArena);
    stringRelease(c->binaryName);
    std::free(c);
}

int compilerInit(CompilerState* c) {
    // Runs once; later calls return 0. The image buffers and the types are made only when a source
    // is compiled; a run that only loads a program file registers the packages alone.
    if (c->initialised) return 0;
    Memory* m = c->memory;
    if (!c->noSource) termSetmask(m->term, LOG_ALL);
    zelkShow(m);
    c->initialised = 1;
    if (!c->noSource) {
        // Start-up gives up cleanly where it runs out of memory; compilerDelete
        // frees what was made.
        c->image = bufferTryCreate();
        c->links = bufferTryCreate();
        c->strings = bufferTryCreate();
        c->boot = bufferTryCreate();
        c->code = bufferTryCreate();
        c->functions = bufferTryCreate();
        if (!c->image || !c->links || !c->strings || !c->boot || !c->code || !c->functions) return ERR_MEMORY;
        c->target = c->code;
        c->linkCount = 0;
        c->stringCount = 0;
        c->globalCount = 0;
        c->nextFunction = 0;
        c->bootLocals = 1;
        bufferAddint(c->boot, 1);   // the argument list
        bufferAddint(c->boot, 0);   // local count, known at the build
        int k = compilerInitTypes(c);
        if (k) return k;
    }
    return packagesRegister(m);
}

int compilerBinary(CompilerState* c, const char* name) {
    // Only one program file per command line; its name is copied.
    if (c->binaryName) {
        compilerPrintf(c, "Compiler : error : too many binary files in the command line\n");
        return ERR_SYNTAX;
    }
    c->binaryName = stringCopy(name);
    return 0;
}

// ---------------------------------------------------------------- symbols

Ref* compilerCreateRef(CompilerState* c, const char* name, int code, Type* type) {
    // Packed alignment: a Ref holds only pointers and ints.
    Ref* r = static_cast<Ref*>(allocMallocPacked(c->arena, sizeof(Ref)));
    if (!r) return nullptr;
    std::memset(r, 0, sizeof(Ref));
    r->name = name;
    r->code = code;
    r->type = type;
    r->index = -1;
    return r;
}

namespace {

// Mixes each byte in by xor then multiply, then folds the high half into the low so the mask to
// REF_BUCKETS - 1 uses every bit of the hash; the mask needs REF_BUCKETS to be a power of two.
unsigned refHash(const char* name) {
    uint32_t h = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        h = (h ^ *p) * 16777619u;
    return (h ^ (h >> 16)) & (REF_BUCKETS - 1);
}

}  // namespace

// A new ref goes in front of its bucket and of the global list, so a later ref of the same name
// shadows an earlier one in compilerSearchRef.
void compilerAddRef(CompilerState* c, Ref* r) {
    unsigned h = refHash(r->name);
    r->bucketNext = c->buckets[h];
    c->buckets[h] = r;
    r->listNext = c->refs;
    c->refs = r;
}

Ref* compilerSearchRef(CompilerState* c, const char* name) {
    for (Ref* r = c->buckets[refHash(name)]; r; r = r->bucketNext)
        if (!std::strcmp(r->name, name)) return r;
    return nullptr;
}

// ---------------------------------------------------------------- native rows

namespace {

// Resolves t first; only a TYPE_NAMED type gives its declaration, anything else NULL.
Type* declarationOf(Type* t) {
    t = typeRepresentative(t);
    return t && t->kind == TYPE_NAMED ? t->declaration : nullptr;
}

// The structure of a field type fun[[S]]T, the sum of a constructor type
// fun[[T]]U or U; NULL when the type has another shape.
Type* rowDeclaration(Type* t, int code) {
    if (code == REF_CONS0) return declarationOf(t);
    t = typeRepresentative(t);
    if (!t || t->kind != TYPE_FUN) return nullptr;
    if (code == REF_CONS) return declarationOf(t->children[1]);
    Type* args = typeRepresentative(t->children[0]);
    // A field takes its structure as the first argument, so the argument tuple must hold at least
    // one element.
    if (!args || args->kind != TYPE_TUPLE || args->n < 1) return nullptr;
    return declarationOf(args->children[0]);
}

}  // namespace

// Walks count rows of parallel arrays. A NATIVE_TYPE row declares a basic type whose count is the
// row's value. Every other row parses its type text and becomes a ref: functions (code 0 or more)
// and integer constants are marked native, while fields and constructors keep their number in
// index and the declaration of their structure or sum. The first bad row stops the walk with an
// error; rows before it stay added.
int compilerAddNative(CompilerState* c, int count, const char** names, const intptr_t* values, const int* codes,
                      const char** types, void*) {
    // Natives reach the compiler only in runs that compile sources.
    if (c->noSource) return 0;
    for (int i = 0; i < count; i++) {
        int code = codes[i];
        intptr_t value = values[i];
        if (code == NATIVE_TYPE) {
            Type* t = compilerCreateBasicType(c, types[i], 0);
            if (!t) return ERR_MEMORY;
            t->count = valueToInt((Value)value);
            continue;
        }
        Type* type = compilerParseType(c, types[i], 0);
        Type* declaration = nullptr;
        // code <= REF_FIELD covers fields and both constructor kinds (-3, -4 and -5).
        if (type && code <= REF_FIELD) declaration = rowDeclaration(type, code);
        if (!type || (code <= REF_FIELD && !declaration)) {
            compilerPrintf(c, "Compiler : error in compiling type '%s' of native '%s'\n", types[i], names[i]);
            return ERR_SYNTAX;
        }
        Ref* r = compilerCreateRef(c, names[i], code, type);
        if (!r) return ERR_MEMORY;
        if (code >= 0) {
            r->mode = MODE_NATIVE;
        } else if (code == REF_VAR) {
            r->mode = MODE_NATIVE;
            // A native constant must have the type text exactly "I"; any other spelling is
            // refused.
            if (std::strcmp(types[i], "I") != 0) {
                compilerPrintf(c, "Compiler : native constant %s should not be of type '%s'\n", names[i], types[i]);
                return ERR_SYNTAX;
            }
            r->value = value;
        } else {
            // For fields and constructors the value is their number, kept in index.
            r->index = valueToInt((Value)value);
            r->declaration = declaration;
        }
        compilerAddRef(c, r);
    }
    return 0;
}

// ---------------------------------------------------------------- emitters

namespace {

// "x.b" is the byte form of "x".
constexpr bool isByteFormOf(const char* b, const char* w) {
    // True only when b is w followed by exactly ".b": "abc.b" is the byte form of "abc", "abc.bx"
    // and "abcd.b" are not.
    while (*w && *b == *w) {
        b++;
        w++;
    }
    return *w == 0 && b[0] == '.' && b[1] == 'b' && b[2] == 0;
}

// The word form sits just before its byte form in the opcode table.
constexpr Opcode wordForm(Opcode byteForm) { return Opcode(byteForm - 1); }

constexpr bool isOperandPair(Opcode byteForm) {
    // Evaluated at compile time against the opcode table: the byte form takes a byte operand, the
    // entry before it takes none, and their names match. The static_assert below runs this for
    // each listed opcode, so wordForm is correct for them.
    return byteForm > 0 && opcodeTable[byteForm].operand == Operand::Byte &&
           opcodeTable[wordForm(byteForm)].operand == Operand::None &&
           isByteFormOf(opcodeTable[byteForm].name, opcodeTable[wordForm(byteForm)].name);
}

static_assert(isOperandPair(OP_RLOCB) && isOperandPair(OP_SLOCB) && isOperandPair(OP_RGLOBB) &&
                  isOperandPair(OP_SGLOBB) && isOperandPair(OP_FETCHB) && isOperandPair(OP_UPDTB) &&
                  isOperandPair(OP_MKTABB) && isOperandPair(OP_DFTABB) && isOperandPair(OP_CALLRB) &&
                  isOperandPair(OP_STRINGB) && isOperandPair(OP_SKIPB),
              "every byte form follows its word form");

// Writes one instruction; the opcode table decides the operand's size.
void emitTo(ByteBuffer* b, Opcode op, int32_t operand) {
    bufferAddchar(b, op);
    switch (opcodeTable[op].operand) {
        case Operand::None: break;
        // Only the low 8 bits are kept, so callers must keep a byte operand below 256.
        case Operand::Byte: bufferAddchar(b, operand & 255); break;
        // Any other operand kind takes a 4-byte little-endian int.
        default: bufferAddint(b, operand); break;
    }
}

void byteOrInt(ByteBuffer* b, int k, Opcode byteForm) {
    // The cast to unsigned sends negatives to the long path: k = 7 gives the byte form with 7,
    // while k = 300 or k = -1 gives `int` k followed by the word form, which has no operand of its
    // own.
    if ((unsigned)k < 256) {
        emitTo(b, byteForm, k);
    } else {
        emitTo(b, OP_INT, k);
        emitTo(b, wordForm(byteForm), 0);
    }
}

void intByteOrInt(ByteBuffer* b, int k) {
    emitTo(b, (unsigned)k < 256 ? OP_INTB : OP_INT, k);
}

}  // namespace

int compilerPosition(CompilerState* c) { return bufferGetsize(c->target); }
void compilerEmit(CompilerState* c, Opcode op) { emitTo(c->target, op, 0); }
void compilerEmitByte(CompilerState* c, Opcode op, int k) { emitTo(c->target, op, k); }
void compilerEmitInt(CompilerState* c, Opcode op, int32_t v) { emitTo(c->target, op, v); }

int compilerEmitJump(CompilerState* c, Opcode op) {
    // op must take an int operand in the opcode table: the returned position is that of the last 4
    // bytes, written as 0 until patched.
    emitTo(c->target, op, 0);
    return bufferGetsize(c->target) - 4;
}

void compilerPatchJump(CompilerState* c, int position) {
    // Stores the current size minus the operand's position: an operand at 20, patched when the
    // size is 50, holds 30.
    bufferSetjump(c->target, position, bufferGetsize(c->target));
}

void compilerEmitJumpTo(CompilerState* c, Opcode op, int target) {
    // The opcode byte and a relative int are written directly, without consulting the opcode
    // table; the offset is measured from the operand's position.
    bufferAddchar(c->target, op);
    bufferAddjump(c->target, target);
}

void bc_byte_or_int(CompilerState* c, int k, Opcode byteForm) { byteOrInt(c->target, k, byteForm); }
void bcint_byte_or_int(CompilerState* c, int k) { intByteOrInt(c->target, k); }
// These write into boot whatever the current target is, since string constants and globals are set
// up there.
void var_byte_or_int(CompilerState* c, int k, Opcode byteForm) { byteOrInt(c->boot, k, byteForm); }
void varint_byte_or_int(CompilerState* c, int k) { intByteOrInt(c->boot, k); }

int compilerAddGlobalString(CompilerState* c, const char* bytes, int length) {
    // A string table entry is its length and then its bytes, with no terminator; numbers run from
    // 0 in the order strings are added.
    bufferAddint(c->strings, length);
    bufferAddstr(c->strings, bytes, length);
    int k = c->stringCount++;
    var_byte_or_int(c, k, OP_STRINGB);
    return k;
}

int compilerAddGlobalRef(CompilerState* c) {
    // Only numbers the global and emits the store into boot; the value to be stored must already
    // have been emitted there.
    int g = c->globalCount++;
    var_byte_or_int(c, g, OP_SGLOBB);
    return g;
}

void compilerAddLink(CompilerState* c, Ref* r) {
    // A native already linked keeps its index. Each name is written with its NUL, so the link
    // table is a run of C strings in index order.
    if (r->index >= 0) return;
    r->index = c->linkCount++;
    bufferAddstr(c->links, r->name, int(std::strlen(r->name)) + 1);
}

void compilerPrintTyped(CompilerState* c, Type* type, const char* tail, const char* format, ...) {
    // The head is formatted into a 256-byte array first; a longer head is formatted again into a
    // vector of its exact length, with the va_list started afresh. A failed or empty format leaves
    // the head empty.
    ByteBuffer* b = bufferCreate();
    char small[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n > 0 && size_t(n) < sizeof small) {
        bufferAddstr(b, small, n);
    } else if (n > 0) {
        std::vector<char> head(size_t(n) + 1);
        va_start(args, format);
        std::vsnprintf(head.data(), head.size(), format, args);
        va_end(args);
        bufferAddstr(b, head.data(), n);
    }
    compilerPrintTypeBuffer(c, type, b);
    bufferAddstr(b, tail, int(std::strlen(tail)));
    bufferAddchar(b, 0);
    compilerPrintf(c, "%s", bufferGetstart(b));
    bufferDelete(b);
}

void compilerExpected(CompilerState* c, const char* what, const char* token) {
    if (token)
        compilerPrintf(c, "Compiler : %s expected (found '%s')\n", what, token);
    else
        compilerPrintf(c, "Compiler : %s expected (found EOF)\n", what);
}

// ---------------------------------------------------------------- descent helpers

bool compilerEnter(CompilerState* c) {
    // A successful enter must be paired with one compilerLeave; a refused one does not count, so
    // it must not be followed by a leave.
    if (c->nesting >= COMPILER_NESTING_MAX) {
        compilerPrintf(c, "Compiler : too deeply nested\n");
        return false;
    }
    c->nesting++;
    return true;
}

void compilerLeave(CompilerState* c) { c->nesting--; }

Type* compilerNewVariable(CompilerState* c, int kind) { return compilerCreateType(c, kind); }

void compilerCoverLocals(CompilerState* c) {
    // localHigh only grows, so after a body it holds the most labels that were ever in scope at
    // once.
    int n = compilerNblabels(c->labels);
    if (n > c->localHigh) c->localHigh = n;
}
