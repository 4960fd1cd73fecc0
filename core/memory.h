// The run-time heap and the VM context: value words, heap blocks, the
// incremental tri-colour collector, VM stacks, roots, native registration.
//
// Writing a native
// ----------------
// A native is `int fn(Thread* th, void* user)`. Its arguments are on the VM
// stack, the last one on top. It leaves exactly one result in their place and
// returns 0 (or an ErrorCode that ends the interpreter run).
//
// Any allocation may run the collector, which frees every block that is not
// reachable from the roots or a VM stack. So a native keeps every value it
// still needs *on the stack* while it allocates, and re-reads raw block
// pointers from there only when it needs them (blocks never move, so a raw
// pointer to a block that stays on the stack remains valid). Stores into a
// table go through memorySet, which keeps the collector's write barrier.
//
//     // pair(s, n) -> [s, n]; nil when s is not a string
//     int stdlib_pair(Thread* th, void*) {
//         if (!valueBinary(stackGet(th, 1))) return stackResult(th, 2, NIL);
//         stackPushmalloc(th, 2, BlockKind::Table);        // s n t
//         Block* t = valueToBlock(stackGet(th, 0));
//         memorySet(th->memory, t, 0, stackGet(th, 2));     // s and n are still
//         memorySet(th->memory, t, 1, stackGet(th, 1));     // on the stack
//         return stackResultTop(th, 2);                     // t replaces s n
//     }
//
// A C object that keeps a Value (a callback held by a window, a timer) marks
// it in its MarkFn. stackPushExternal marks what the object holds when it is
// made; a native that later stores a Value into the object applies the write
// barrier itself: memoryMark(memory, value).
//
// Read arguments with the checked accessors (valueBinary, valueTable,
// valueExternal): they give NULL for nil and for a value of another kind, so a
// native never dereferences something it did not expect.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "term.h"

struct PathModel;
struct CompilerState;
struct InterpreterState;
struct HostState;
struct Thread;
struct Memory;

// ---------------------------------------------------------------- errors

enum ErrorCode : int {
    ERR_OK = 0,
    ERR_MEMORY = -1,      // "Out of memory"
    ERR_OPERAND = -2,     // "Unknown Operand"
    ERR_DIVISION = -3,    // "Division by zero"
    ERR_RETURN = -4,      // "Bad implementation on 'return'"
    ERR_SYNTAX = -5,      // "Syntax error"
    ERR_TYPE = -6,        // "Typechecking error"
    ERR_FILE = -7,        // "File not found"
    ERR_LINK = -8,        // "Link error"
};
const char* errorName(int code);

// ---------------------------------------------------------------- values

// One machine word. Integers are 31-bit, computed in 32 bits with wrap-around;
// floats are single precision with the lowest bit cleared; a reference is a
// block address plus one; nil is 1.
using Value = uintptr_t;
constexpr Value NIL = 1;
constexpr Value VALUE_TRUE = 2;
constexpr Value VALUE_FALSE = 0;

// Sign-extends the low 32 bits of a word.
constexpr Value valueFrom32(uint32_t bits) { return (Value)(intptr_t)(int32_t)bits; }
constexpr Value valueFromInt(int32_t n) { return valueFrom32((uint32_t)n << 1); }
constexpr Value valueFromUint(uint32_t n) { return valueFrom32(n << 1); }
constexpr int32_t valueToInt(Value v) { return (int32_t)(uint32_t)v >> 1; }
constexpr Value valueFromBool(bool b) { return b ? VALUE_TRUE : VALUE_FALSE; }
inline Value valueFromFloat(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return valueFrom32(bits & ~1u);
}
inline float valueToFloat(Value v) {
    uint32_t bits = (uint32_t)v;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
constexpr bool valueIsRef(Value v) { return (v & 1) != 0 && v != NIL; }
constexpr bool valueIsNil(Value v) { return v == NIL; }
// False is the integer 0 or nil.
constexpr bool valueIsFalse(Value v) { return ((uint32_t)v >> 1) == 0; }

// ---------------------------------------------------------------- blocks

enum class BlockKind : uint32_t { Binary = 0, Table = 1, External = 2 };

// Three header words, then the payload words.
struct Block {
    uintptr_t header;   // low 32 bits: payload words << 2 | kind
    uintptr_t colour;   // live or dead colour; while gray, the next gray block
    Block* next;        // list of all blocks, or the sweep list
};

// Payload sizes are limited so that (words << 2) fits the header's 32 bits.
constexpr int64_t BLOCK_MAX_WORDS = 0x3FFFFFFF;
// The longest binary (S, B, Floats), for the whole system: the largest length
// a VM integer (31 bits) holds, so that strlen never wraps. Nothing makes a
// longer one: natives give their failure result, readers stop one byte past it.
constexpr int64_t BINARY_MAX_LENGTH = 0x3FFFFFFF;

// On x86-64 the header's upper 32 bits are free: a table records there that a
// reference was ever stored into it, so that the collector can pass over the
// slots of tables of plain numbers (scanning them could gray nothing). The
// 32-bit build has no spare bit and always scans.
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr uintptr_t BLOCK_HOLDS_REFS = (uintptr_t)1 << 32;
#else
constexpr uintptr_t BLOCK_HOLDS_REFS = 0;
#endif
inline bool blockMayHoldRefs(const Block* b) { return BLOCK_HOLDS_REFS == 0 || (b->header & BLOCK_HOLDS_REFS); }
inline void blockNoteRefs(Block* b) { b->header |= BLOCK_HOLDS_REFS; }

inline Block* valueToBlock(Value v) { return reinterpret_cast<Block*>(v - 1); }
inline Value valueFromBlock(Block* b) { return reinterpret_cast<Value>(b) + 1; }
inline BlockKind blockKind(const Block* b) { return (BlockKind)((uint32_t)b->header & 3); }
inline int64_t blockWords(const Block* b) { return (uint32_t)b->header >> 2; }
inline Value* blockSlots(Block* b) { return reinterpret_cast<Value*>(b + 1); }
// Tables.
inline int64_t tableSize(const Block* b) { return blockWords(b); }
// Binaries (S, B, Floats): length in payload word 0, bytes from word 1.
inline int64_t binaryLength(Block* b) { return (int64_t)blockSlots(b)[0]; }
inline char* binaryBytes(Block* b) { return reinterpret_cast<char*>(blockSlots(b) + 1); }
constexpr int64_t binaryWordsFor(int64_t length) { return length / (int64_t)sizeof(Value) + 2; }
static_assert(binaryWordsFor(BINARY_MAX_LENGTH) <= BLOCK_MAX_WORDS);

// Checked accessors: NULL for nil and for a value of another kind.
inline Block* valueBlockOfKind(Value v, BlockKind kind) {
    if (!valueIsRef(v)) return nullptr;
    Block* b = valueToBlock(v);
    return blockKind(b) == kind ? b : nullptr;
}
inline Block* valueTable(Value v) { return valueBlockOfKind(v, BlockKind::Table); }
inline Block* valueBinary(Value v) { return valueBlockOfKind(v, BlockKind::Binary); }

// ---------------------------------------------------------------- externals

// Frees the C object; called exactly once (sweep, or memoryExternalRelease).
typedef void (*ForgetFn)(Memory* memory, void* pointer, int n);
// Marks, with memoryMark, every Value the C object holds.
typedef void (*MarkFn)(Memory* memory, void* pointer);

inline void* externalPointer(Block* b) { return reinterpret_cast<void*>(blockSlots(b)[0]); }
inline ForgetFn externalForget(Block* b) { return reinterpret_cast<ForgetFn>(blockSlots(b)[1]); }
inline MarkFn externalMark(Block* b) { return reinterpret_cast<MarkFn>(blockSlots(b)[2]); }
// The C object of an External made with this ForgetFn; NULL for nil, another
// kind of value, another kind of object, or a released object.
inline void* valueExternal(Value v, ForgetFn forget) {
    Block* b = valueBlockOfKind(v, BlockKind::External);
    if (!b || externalForget(b) != forget) return nullptr;
    return externalPointer(b);
}

// ---------------------------------------------------------------- natives

typedef int (*NativeFn)(Thread* thread, void* user);

enum NativeCode : int {
    NATIVE_TYPE = -1,          // type declaration (name NULL, type = type name)
    NATIVE_CONST = -2,         // integer constant of type I (val = its Value)
    NATIVE_FIELD = -3,         // structure field (val = index << 1)
    NATIVE_CONS = -4,          // constructor with an argument (val = number << 1)
    NATIVE_CONS0 = -5,         // constructor without an argument
};

// One value column of a native table: a function or an encoded number.
inline constexpr intptr_t nativeValue(int32_t n) { return (intptr_t)valueFromInt(n); }
inline intptr_t nativeValue(NativeFn fn) { return reinterpret_cast<intptr_t>(fn); }

// ---------------------------------------------------------------- context

struct Thread {
    Memory* memory;
    Block* stack;      // a table block
    int top;           // index of the top slot, -1 when empty
    Thread* next;
};

// The largest VM stack, in slots. A push past it sets Memory::stackOverflow
// and the interpreter ends the run with "Out of memory".
constexpr int STACK_MAX_SLOTS = 1 << 22;
constexpr int STACK_START_SLOTS = 128;

struct BlockPool;
struct NativeRow;

struct Memory {
    Block* allBlocks;
    Block* sweepList;
    Block* roots;            // first root cell, or NULL
    int gcState;             // 1 mark, 2 sweep
    Block* gray;             // top of the gray stack
    int64_t blockCount;
    int64_t wordCount;
    int period;              // instructions between two collector steps
    int64_t blocksAtStart;
    int64_t wordsAtStart;     // word count when the current cycle began
    int64_t wordsMade;        // words allocated since the current cycle began
    int64_t work;
    int64_t freed;
    uintptr_t live;
    uintptr_t dead;
    Thread* threads;
    Thread* current;
    int exitState;           // 0 running, 1 exit, 2 exit and kill
    int verbose;
    int dump;
    Block* logFiles;         // [system log File, user log File]
    Block* extroots;         // callback registry table
    int nextId;              // next callback registry id
    HostState* host;
    PathModel* paths;
    TermChannel* term;
    CompilerState* compiler;
    InterpreterState* interpreter;

    // Not part of the language's view.
    BlockPool* pool;         // small blocks are carved from here (see memory.cpp)
    int stackOverflow;       // a push found the stack at its cap
    int stress;              // collect at every n-th allocation (0: off)
    int stressCount;
    void (*nativeHook)(void* data, const NativeRow* rows, int count);   // see native.h
    void* nativeHookData;
    // A table is scanned a slice at a time; the one being scanned is off the
    // gray stack and still gray, and scanAt is its first slot not yet scanned.
    Block* scanning;
    int64_t scanAt;
    int slice;               // slots per collector step
    int period0;             // a fixed step period for tests (ZLK_GCPERIOD; 0: adaptive)
    int verify;              // check every mark phase's result (ZLK_GCVERIFY)
    int quiet;               // the cycle under way follows another with no program step between
    struct GcWalk* walk;     // while verifying: where memoryMark reports what an External holds
};

// The slots a collector step scans: a step stays short however large the
// table (or VM stack) before it, so the collector's share of the run is
// bounded by the slice over the step period whatever the heap's shape.
constexpr int GC_SLICE = 64;

constexpr int GC_MARK = 1;
constexpr int GC_SWEEP = 2;

// Collector pacing. Instructions between two steps before the first cycle
// has measured anything: often enough for a program that allocates at once.
constexpr int GC_PERIOD_START = 20;
// A cycle sets the next period to its work per freed block, within these
// bounds, so that one odd cycle can neither put a step on almost every
// instruction nor leave the heap growing for long unwatched.
constexpr int64_t GC_PERIOD_MIN = 10;
constexpr int64_t GC_PERIOD_MAX = 1000;
// A heap of fewer words (2^18) is never forced into a full
// collection: the incremental steps keep up with it at little cost. The
// cycle-end line counts a larger heap in megawords.
constexpr int64_t GC_LARGE_HEAP_WORDS = 0x40000;
// A full collection is forced only once the words made since the cycle began
// are worth this share (1/8) of the heap, so that a few large blocks (a deep
// stack) do not make every few allocations scan the whole heap.
constexpr int64_t GC_FORCE_SHARE = 8;

Memory* memoryCreate(TermChannel* term, PathModel* paths, void* hostArgument);
void memoryDelete(Memory* memory);
Thread* threadCreate(Memory* memory, int slots);
void threadDelete(Thread* thread);
void threadsDelete(Thread* thread);

// Allocation. Any of these may run the collector first.
Block* memoryMalloc(Memory* memory, int64_t words, BlockKind kind);
Value stackPushmalloc(Thread* th, int64_t words, BlockKind kind);
Value stackDeftab(Thread* th, int n);
Value stackPushbinary(Thread* th, const void* bytes, int64_t length);
Value stackPushstring(Thread* th, const char* text);
Value stackPushnosrc(Thread* th, int64_t length);
Value stackPushExternal(Thread* th, void* pointer, ForgetFn forget, MarkFn mark);
Value stackPushpnt(Thread* th, uintptr_t word);

// The stack.
Value stackPull(Thread* th);
int threadBigger(Thread* th);
inline Value stackGet(Thread* th, int i) { return blockSlots(th->stack)[th->top - i]; }
// Natives end with it: inline.
inline int stackDrop(Thread* th, int n) {
    if (n > th->top + 1) n = th->top + 1;
    Value* s = blockSlots(th->stack);
    for (int i = 0; i < n; i++) s[th->top - i] = NIL;
    if (n > 0) th->top -= n;
    return 0;
}
inline int stackTop(Thread* th) { return th->top; }

// Stores and marking. A store into a table other than a VM stack goes
// through memorySet or memoryBarrier (the rule at the top of memory.cpp);
// VM stack slots are plain words and need neither.
// Grays a block that a scanned table may now point at while marking.
inline void memoryBarrierBlock(Memory* m, Block* b) {
    if (m->gcState == GC_MARK && b->colour == m->dead) {
        b->colour = reinterpret_cast<uintptr_t>(m->gray);
        m->gray = b;
    }
}
inline void memoryBarrier(Memory* m, Value v) {
    if (valueIsRef(v)) memoryBarrierBlock(m, valueToBlock(v));
}
inline int memorySet(Memory* m, Block* b, int64_t index, Value v) {
    blockSlots(b)[index] = v;
    if (valueIsRef(v)) {
        blockNoteRefs(b);
        memoryBarrierBlock(m, valueToBlock(v));
    }
    return 0;
}
// Natives push through it: inline.
inline Value stackPush(Thread* th, Value v) {
    int64_t size = tableSize(th->stack);
    if (th->top + 1 >= size) {
        th->memory->stackOverflow = 1;
        return NIL;
    }
    th->top++;
    memorySet(th->memory, th->stack, th->top, v);
    if (th->top >= size - 1) threadBigger(th);
    return v;
}
inline void stackSet(Thread* th, int i, Value v) { memorySet(th->memory, th->stack, th->top - i, v); }
void memoryMark(Memory* memory, Value v);
int memoryAddroot(Memory* memory, Block* block);
int memoryRemoveroot(Memory* memory, Block* block);

// Results of natives.
// The native's result v replaces its nargs arguments (pushed when nargs is 0).
inline int stackResult(Thread* th, int nargs, Value v) {
    if (nargs == 0) {
        stackPush(th, v);
    } else {
        stackSet(th, nargs - 1, v);
        stackDrop(th, nargs - 1);
    }
    return 0;
}
// The value on top (just made by the native) replaces the nargs arguments below it.
inline int stackResultTop(Thread* th, int nargs) {
    if (nargs > 0) {
        stackSet(th, nargs, stackGet(th, 0));
        stackDrop(th, nargs);
    }
    return 0;
}

// The collector.
void memoryGC(Memory* memory, int weight);
void memoryFullGC(Memory* memory);

// External objects.
void memoryExternalRelease(Memory* memory, Block* block, int n);

// Natives, exit, messages.
// A table given as four columns of count rows (the rows form is native.h's);
// it passes the same checks.
int memoryAddNative(Memory* memory, int count, const char** names, const intptr_t* values,
                    const int* codes, const char** types, void* user);
void memoryAbort(Memory* memory, int flag);
bool memoryAlive(Memory* memory);
void memoryPrintf(Memory* memory, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void threadPrintf(Thread* th, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void threadPrint(Thread* th, int n);
void memoryLock(Memory* memory);
void memoryUnlock(Memory* memory);

// Tests: checks the heap's own invariants; returns NULL or a description of the
// first violation found.
const char* memoryVerify(Memory* memory);
