// The loaded program and the bytecode interpreter.
#pragma once
#include <cstdint>

#include "alloc.h"
#include "memory.h"
#include "opcodes.h"

// A registered native function, as the interpreter knows it.
struct Native {
    int code;            // number of arguments
    const char* name;    // the table's text, not copied
    NativeFn fn;
    void* user;
    Native* next;        // next in its hash bucket
};

constexpr int NATIVE_BUCKETS = 256;

struct InterpreterState {
    Alloc* arena;
    Memory* memory;
    Native* buckets[NATIVE_BUCKETS];
    int argc;
    unsigned char* image;          // the program image copy, owned
    int64_t imageSize;
    Native** links;
    int linkCount;
    const unsigned char** strings; // each: int32 length, then the bytes
    int stringCount;
    int32_t* functions;            // header offset of each function in the code area
    int functionCount;
    const unsigned char* code;     // the code area inside the image
    int64_t codeSize;
    Block* globals;
    int globalCount;

    // Checked at load: per function its argument and local counts and the
    // offset of its first instruction; per code byte the internal opcode that
    // the run loop dispatches on (tail calls and invalid bytes told apart).
    int32_t* fnNargs;
    int32_t* fnNlocals;
    int32_t* fnStart;
    uint16_t* ops;

    struct NativeNames* nativeNames;   // every name registered, for the checks (native.h)
};

// Internal opcodes, beyond the instruction set: never in a program file.
//
// Besides tail calls and invalid bytes, the loader marks the first byte of
// common short sequences with a fused opcode that runs the whole sequence in
// one dispatch. The other bytes keep their own opcodes, so a jump into the
// middle of a sequence runs it instruction by instruction. A fused opcode
// falls back to its first instruction whenever the sequence would not run
// straight through (a collector step or a stack growth due inside it, an
// operand missing), so every observable effect is that of the plain code.
//
// Binary operations that fuse with their operands: (opcode, operand kind),
// the kind naming which 4-byte constant instruction may feed them.
#define ZLK_FUSE_INT(X, v)                                                                                  \
    X(v, ADD, INT) X(v, SUB, INT) X(v, MUL, INT) X(v, AND, INT) X(v, OR, INT) X(v, EOR, INT) X(v, SHL, INT) \
    X(v, SHR, INT) X(v, EQ, INT) X(v, NE, INT) X(v, LT, INT) X(v, LE, INT) X(v, GT, INT) X(v, GE, INT)
#define ZLK_FUSE_FLOAT(X, v) \
    X(v, ADDF, FLOAT) X(v, SUBF, FLOAT) X(v, MULF, FLOAT) X(v, LTF, FLOAT) X(v, LEF, FLOAT) X(v, GTF, FLOAT) X(v, GEF, FLOAT)
// Divisions fuse only with a constant divisor other than 0.
#define ZLK_FUSE_DIVK(X, v) X(v, DIV, INT) X(v, MOD, INT)
// Comparisons that fuse with the `else` after them.
#define ZLK_FUSE_CMP_INT(X, v) X(v, EQ, INT) X(v, NE, INT) X(v, LT, INT) X(v, LE, INT) X(v, GT, INT) X(v, GE, INT)
#define ZLK_FUSE_CMP_FLOAT(X, v) X(v, LTF, FLOAT) X(v, LEF, FLOAT) X(v, GTF, FLOAT) X(v, GEF, FLOAT)

// The fused opcodes, in dispatch order: X(variant, operation, operand kind).
// L: rloc.b, B: int.b, W: int or float, T: the value on top; a trailing B
// on a comparison: the `else` that follows it, D: the `drop` after that.
#define ZLK_FUSED(X)                                                                       \
    ZLK_FUSE_INT(X, LL) ZLK_FUSE_FLOAT(X, LL)                     /* L L op */             \
    ZLK_FUSE_INT(X, LB) ZLK_FUSE_DIVK(X, LB)                      /* L B op */             \
    ZLK_FUSE_INT(X, LW) ZLK_FUSE_FLOAT(X, LW) ZLK_FUSE_DIVK(X, LW) /* L W op */            \
    ZLK_FUSE_INT(X, TL) ZLK_FUSE_FLOAT(X, TL)                     /* L op, with the top */ \
    ZLK_FUSE_INT(X, TB) ZLK_FUSE_DIVK(X, TB)                      /* B op, with the top */ \
    ZLK_FUSE_INT(X, TW) ZLK_FUSE_FLOAT(X, TW) ZLK_FUSE_DIVK(X, TW) /* W op, with the top */ \
    ZLK_FUSE_CMP_INT(X, CB) ZLK_FUSE_CMP_FLOAT(X, CB)             /* cmp else */           \
    ZLK_FUSE_CMP_INT(X, LLB) ZLK_FUSE_CMP_FLOAT(X, LLB)           /* L L cmp else */       \
    ZLK_FUSE_CMP_INT(X, LBB)                                      /* L B cmp else */       \
    ZLK_FUSE_CMP_INT(X, LWB) ZLK_FUSE_CMP_FLOAT(X, LWB)           /* L W cmp else */       \
    ZLK_FUSE_CMP_INT(X, LLBD) ZLK_FUSE_CMP_FLOAT(X, LLBD)         /* L L cmp else drop */  \
    ZLK_FUSE_CMP_INT(X, LLAND) ZLK_FUSE_CMP_FLOAT(X, LLAND)       /* L L cmp dup else drop: a && operand */ \
    ZLK_FUSE_CMP_INT(X, LBBD)                                     /* L B cmp else drop */  \
    ZLK_FUSE_CMP_INT(X, LWBD) ZLK_FUSE_CMP_FLOAT(X, LWBD)         /* L W cmp else drop */  \
    ZLK_FUSE_CMP_INT(X, TBB)                                      /* B cmp else (with the top) */ \
    ZLK_FUSE_CMP_INT(X, TWB) ZLK_FUSE_CMP_FLOAT(X, TWB)           /* W cmp else (with the top) */ \
    ZLK_FUSE_CMP_INT(X, TWBD) ZLK_FUSE_CMP_FLOAT(X, TWBD)         /* W cmp else drop (with the top) */ \
    ZLK_FUSE_INT(X, WL) ZLK_FUSE_FLOAT(X, WL)                     /* W L op */             \
    ZLK_FUSE_INT(X, LLA) ZLK_FUSE_FLOAT(X, LLA)                   /* L L op, added to the top (add or addf) */ \
    ZLK_FUSE_FLOAT(X, LLS)                                        /* L L op, subtracted from the top (subf) */ \
    ZLK_FUSE_INT(X, LBA) ZLK_FUSE_DIVK(X, LBA)                    /* L B op, added to the top */

enum InternalOpcode : uint16_t {
    OPI_EXECTAIL = OP_COUNT,   // an `exec` whose next instruction is a `ret`
    OPI_ILLEGAL,               // an illegal byte, or one that starts no instruction
#define ZLK_OPI(v, e, k) OPI_##v##_##e,
    ZLK_FUSED(ZLK_OPI)
#undef ZLK_OPI
    OPI_INCR,          // rloc.b a; int.b k; add; sloc.b c
    OPI_LLADDS,        // rloc.b a; rloc.b b; add; sloc.b c
    OPI_LLFETCH,       // rloc.b t; rloc.b i; fetch
    OPI_LFETCHB,       // rloc.b t; fetch.b k
    OPI_SLOCID,        // sloci; drop
    OPI_SLOCIGOTO,     // sloci; goto L
    OPI_LCOPY,         // int.b c; rloc.b a; sloci; drop
    OPI_LLBSTORE,      // rloc.b t; rloc.b i; int.b v; store
    OPI_ANDJ,          // dup; else L; drop
    OPI_ELSEDROP,      // else L; drop
    OPI_CALLB,         // int.b f; exec
    OPI_CALLW,         // int f; exec
    OPI_CALLB_TAIL,    // int.b f; exec (a tail call)
    OPI_CALLW_TAIL,    // int f; exec (a tail call)
    OPI_COUNT
};
static_assert(OPI_COUNT <= 65536, "internal opcodes fit the ops array");

InterpreterState* interpreterCreate(Memory* memory);
void interpreterDelete(InterpreterState* interpreter);
int interpreterAddNative(InterpreterState* interpreter, int count, const char** names, const intptr_t* values,
                         const int* codes, void* user);
int interpreterArgv(InterpreterState* interpreter, const char* text);
// size < 0: source is a program file name; otherwise a program image in memory.
int interpreterLoad(InterpreterState* interpreter, const char* source, int64_t size);
void interpreterPrintf(InterpreterState* interpreter, const char* format, ...) __attribute__((format(printf, 2, 3)));
int interpreterRun(Thread* th);
// Calls the language from C: the nargs arguments and then the function value
// are on the stack. Runs it, stores its result (nil after an error) into *out
// when out is given, and leaves the stack as deep as it was before the
// arguments were pushed, whatever happened (the result is then off the stack:
// push it again before allocating if it must live). Gives interpreterRun's code.
int interpreterCallback(Thread* th, int nargs, Value* out);
int functionNargs(InterpreterState* interpreter, int index);
int functionNlocals(InterpreterState* interpreter, int index);
// The 8-bit name hash of the native buckets and the compiler's symbols.
int nameHash(const char* name);
Native* interpreterFindNative(InterpreterState* interpreter, const char* name);
