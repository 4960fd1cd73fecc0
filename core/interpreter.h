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
#define ZLK_FUSE_INT(X) \
    X(ADD, INT) X(SUB, INT) X(MUL, INT) X(AND, INT) X(OR, INT) X(EOR, INT) X(SHL, INT) X(SHR, INT) \
    X(EQ, INT) X(NE, INT) X(LT, INT) X(LE, INT) X(GT, INT) X(GE, INT)
#define ZLK_FUSE_FLOAT(X) X(ADDF, FLOAT) X(SUBF, FLOAT) X(MULF, FLOAT) X(LTF, FLOAT) X(LEF, FLOAT) X(GTF, FLOAT) X(GEF, FLOAT)
// Divisions fuse only with a constant divisor other than 0.
#define ZLK_FUSE_DIVK(X) X(DIV, INT) X(MOD, INT)
// Comparisons that fuse with the `else` after them.
#define ZLK_FUSE_CMP_INT(X) X(EQ, INT) X(NE, INT) X(LT, INT) X(LE, INT) X(GT, INT) X(GE, INT)
#define ZLK_FUSE_CMP_FLOAT(X) X(LTF, FLOAT) X(LEF, FLOAT) X(GTF, FLOAT) X(GEF, FLOAT)

// The fused opcodes, in dispatch order. L: rloc.b, B: int.b, W: int or
// float, T: the value on top, S: a final sloc.b, a trailing B on a
// comparison: the `else` that follows it.
#define ZLK_FUSED(X, XC)                                                     \
    ZLK_FUSE_INT(X##_LL) ZLK_FUSE_FLOAT(X##_LL)       /* L L op */           \
    ZLK_FUSE_INT(X##_LB) ZLK_FUSE_DIVK(X##_LB)        /* L B op */           \
    ZLK_FUSE_INT(X##_LW) ZLK_FUSE_FLOAT(X##_LW) ZLK_FUSE_DIVK(X##_LW) /* L W op */ \
    ZLK_FUSE_INT(X##_TL) ZLK_FUSE_FLOAT(X##_TL)       /* L op, with the top */ \
    ZLK_FUSE_INT(X##_TB) ZLK_FUSE_DIVK(X##_TB)        /* B op, with the top */ \
    ZLK_FUSE_INT(X##_TW) ZLK_FUSE_FLOAT(X##_TW) ZLK_FUSE_DIVK(X##_TW) /* W op, with the top */ \
    ZLK_FUSE_CMP_INT(XC##_CB) ZLK_FUSE_CMP_FLOAT(XC##_CB)     /* cmp else */ \
    ZLK_FUSE_CMP_INT(XC##_LLB) ZLK_FUSE_CMP_FLOAT(XC##_LLB)   /* L L cmp else */ \
    ZLK_FUSE_CMP_INT(XC##_LBB)                                /* L B cmp else */ \
    ZLK_FUSE_CMP_INT(XC##_LWB) ZLK_FUSE_CMP_FLOAT(XC##_LWB)   /* L W cmp else */ \
    ZLK_FUSE_CMP_INT(XC##_LLBD) ZLK_FUSE_CMP_FLOAT(XC##_LLBD) /* L L cmp else drop */ \
    ZLK_FUSE_CMP_INT(XC##_LLAND) ZLK_FUSE_CMP_FLOAT(XC##_LLAND) /* L L cmp dup else drop: a && operand */ \
    ZLK_FUSE_CMP_INT(XC##_LBBD)                               /* L B cmp else drop */ \
    ZLK_FUSE_CMP_INT(XC##_LWBD) ZLK_FUSE_CMP_FLOAT(XC##_LWBD) /* L W cmp else drop */ \
    ZLK_FUSE_CMP_INT(XC##_TBB)                                /* B cmp else (with the top) */ \
    ZLK_FUSE_CMP_INT(XC##_TWB) ZLK_FUSE_CMP_FLOAT(XC##_TWB)   /* W cmp else (with the top) */ \
    ZLK_FUSE_CMP_INT(XC##_TWBD) ZLK_FUSE_CMP_FLOAT(XC##_TWBD) /* W cmp else drop (with the top) */ \
    ZLK_FUSE_INT(X##_WL) ZLK_FUSE_FLOAT(X##_WL)       /* W L op */           \
    ZLK_FUSE_INT(X##_LLA) ZLK_FUSE_FLOAT(X##_LLA)     /* L L op, added to the top (add or addf) */ \
    ZLK_FUSE_FLOAT(X##_LLS)                           /* L L op, subtracted from the top (subf) */ \
    ZLK_FUSE_INT(X##_LBA) ZLK_FUSE_DIVK(X##_LBA)      /* L B op, added to the top */

enum InternalOpcode : uint16_t {
    OPI_EXECTAIL = OP_COUNT,   // an `exec` whose next instruction is a `ret`
    OPI_ILLEGAL,               // an illegal byte, or one that starts no instruction
#define ZLK_OPI_LL(e, k) OPI_LL_##e,
#define ZLK_OPI_LB(e, k) OPI_LB_##e,
#define ZLK_OPI_LW(e, k) OPI_LW_##e,
#define ZLK_OPI_CB(e, k) OPI_CB_##e,
#define ZLK_OPI_LLB(e, k) OPI_LLB_##e,
#define ZLK_OPI_LBB(e, k) OPI_LBB_##e,
#define ZLK_OPI_LWB(e, k) OPI_LWB_##e,
#define ZLK_OPI_TBB(e, k) OPI_TBB_##e,
#define ZLK_OPI_LLAND(e, k) OPI_LLAND_##e,
#define ZLK_OPI_LLA(e, k) OPI_LLA_##e,
#define ZLK_OPI_LLS(e, k) OPI_LLS_##e,
#define ZLK_OPI_LBA(e, k) OPI_LBA_##e,
#define ZLK_OPI_TWBD(e, k) OPI_TWBD_##e,
#define ZLK_OPI_WL(e, k) OPI_WL_##e,
#define ZLK_OPI_LLBD(e, k) OPI_LLBD_##e,
#define ZLK_OPI_LBBD(e, k) OPI_LBBD_##e,
#define ZLK_OPI_LWBD(e, k) OPI_LWBD_##e,
#define ZLK_OPI_TWB(e, k) OPI_TWB_##e,
#define ZLK_OPI_TW(e, k) OPI_TW_##e,
#define ZLK_OPI_TB(e, k) OPI_TB_##e,
#define ZLK_OPI_TL(e, k) OPI_TL_##e,
    ZLK_FUSED(ZLK_OPI, ZLK_OPI)
#undef ZLK_OPI_LL
#undef ZLK_OPI_LB
#undef ZLK_OPI_LW
#undef ZLK_OPI_CB
#undef ZLK_OPI_LLB
#undef ZLK_OPI_LBB
#undef ZLK_OPI_LWB
#undef ZLK_OPI_TBB
#undef ZLK_OPI_LLAND
#undef ZLK_OPI_LLA
#undef ZLK_OPI_LLS
#undef ZLK_OPI_LBA
#undef ZLK_OPI_TWBD
#undef ZLK_OPI_WL
#undef ZLK_OPI_LLBD
#undef ZLK_OPI_LBBD
#undef ZLK_OPI_LWBD
#undef ZLK_OPI_TWB
#undef ZLK_OPI_TW
#undef ZLK_OPI_TB
#undef ZLK_OPI_TL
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
