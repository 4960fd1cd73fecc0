// The loaded program and the bytecode interpreter.
#pragma once
#include <cstdint>

#include "alloc.h"
#include "memory.h"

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
    unsigned char* ops;
};

// Internal opcodes, beyond the instruction set: never in a program file.
enum InternalOpcode : uint8_t {
    OPI_EXECTAIL = 67,   // an `exec` whose next instruction is a `ret`
    OPI_ILLEGAL = 68,    // an illegal byte, or one that starts no instruction
};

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
