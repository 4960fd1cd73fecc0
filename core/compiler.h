// The compiler: sources and list files to a program image.
//
// One pass: declarations are read in order, expressions are compiled by
// recursive descent that emits code and infers types at the same time. Every
// compile function takes a stack depth d (the temporaries its code finds above
// the function's locals) and gives the Type of what it compiled, or NULL after
// the failure was reported; every compilation failure ends with ERR_SYNTAX.
#pragma once
#include <cstdint>

#include "alloc.h"
#include "opcodes.h"

struct Memory;
struct Type;
struct ByteBuffer;
struct ParserState;
struct Label;

// Ref::code: 0 or more is a function of that many arguments.
enum RefCode : int {
    REF_VAR = -2,     // a global variable or a native integer constant
    REF_FIELD = -3,   // a structure field
    REF_CONS = -4,    // a constructor with an argument
    REF_CONS0 = -5,   // a constructor without argument
};
// Ref::mode: 0 or more otherwise (a defined function: its local count).
enum RefMode : int {
    MODE_NATIVE = -1,   // a native function or native constant
    MODE_PROTO = -2,    // a prototype not yet defined
};

// A global name. Lives in the arena.
struct Ref {
    int index;           // function number, global index, link index (-1 until used), field or constructor number
    int code;            // RefCode, or the argument count of a function
    int mode;            // RefMode
    int position;        // prototype: its placeholder in the function table buffer
    const char* name;    // arena copy, or the native table's own string
    Type* type;
    intptr_t value;      // native constant: its Value
    Type* declaration;   // field, constructor: the declaration of its structure or sum
    Ref* bucketNext;
    Ref* listNext;
};

// The code of a fun expression, flushed after the declaration that holds it.
struct Postponed {
    ByteBuffer* code;
    int number;
    Postponed* next;
};

// Every buffer a fun expression was compiled into, freed with the compiler
// (also those of a compilation that failed half-way).
struct FunBuffer {
    ByteBuffer* code;
    FunBuffer* next;
};

// Symbols are looked up for every name of every term: a wide table keeps the
// chains short in sources of many thousand functions.
constexpr int REF_BUCKETS = 1 << 16;
// Nesting of terms past this is refused: the descent is recursive and must
// not exhaust the C stack.
constexpr int COMPILER_NESTING_MAX = 1000;

struct CompilerState {
    Memory* memory;
    Alloc* arena;
    // Labels and their names: none outlives its declaration, so this arena
    // is emptied before each one.
    Alloc* labelArena;
    int noSource;       // 1 until a source file is compiled
    int initialised;    // compilerInit has run
    char* binaryName;   // the program file named on the command line, or NULL

    // Types (compiler_type.h): the built-in types, the declared types and the
    // type stack, all in the arena; set up by compilerInitTypes.
    Type* typeInteger;       // I
    Type* typeFloat;         // F
    Type* typeString;        // S
    Type* typeCons;          // fun[u0 list u0]list u0, the "::" constructor
    Type* typeTableAccess;   // fun[tab u0 I]u0
    Type* typeCall;          // fun[fun u0 u1 u0]u1, `call` with an argument tuple
    Type* typeMainArgs;      // fun[list S]I
    Type* typeMainNoArgs;    // fun[]I
    Type* declaredTypes;     // type declarations, newest first (linked by Type::next)
    Type** typeStack;        // tuple elements and parameters being collected
    int typeStackTop;        // index of the top entry; -1 when empty
    int typeStackCapacity;
    int unifQuiet;           // non-zero: the unification functions write no message

    // Symbols.
    Ref* refs;                      // every ref, newest first
    Ref* buckets[REF_BUCKETS];      // by refHash, newest first
    Label* labels;                  // the names in scope, newest first
    ParserState* parser;            // the source being compiled

    // The program image being assembled (made by compilerInit for sources).
    ByteBuffer* image;
    ByteBuffer* links;       // native names, each with its NUL
    ByteBuffer* strings;     // int32 length and bytes of each string constant
    ByteBuffer* boot;        // the boot function
    ByteBuffer* functions;   // int32 code offset of each function number
    ByteBuffer* code;        // the code of every function
    ByteBuffer* target;      // where instructions go now: code, boot, or a fun expression's buffer
    int linkCount;
    int stringCount;
    int globalCount;
    int nextFunction;
    int protosPending;       // prototypes not yet defined

    // The function being compiled.
    Ref* current;            // the top-level function; NULL in "var" initialisers and fun expressions
    Type* loopType;          // result type of the innermost loop; NULL outside loops
    int loopDepth;           // stack depth at the innermost loop
    int loopExit;            // position of its exit test
    int localHigh;           // local slots the function needs
    int bootLocals;          // local slots the boot function needs
    Postponed* postponed;    // fun expressions of the declaration, by number
    FunBuffer* funBuffers;
    int nesting;             // terms being compiled, one inside the other
};

// A name in scope: a local of the function being compiled, or a type-variable
// label of the type parser (slot 0). Lives in the arena.
struct Label {
    char* name;    // copy kept after the record, in the label arena
    int slot;
    Type* type;
    Label* next;
};

// Record helpers shared by the type parser and the rest of the compiler
// (defined in compiler_type.cpp).
void compilerPrintf(CompilerState* compiler, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* compilerStringCopy(CompilerState* compiler, const char* text);
Label* compilerAddLabel(CompilerState* compiler, Label* list, const char* name, int slot, Type* type);
Label* compilerSearchLabelByName(Label* list, const char* name);
Label* compilerSearchLabelByType(Label* list, Type* type);
int compilerNblabels(Label* list);
Label* compilerRemovelabels(Label* list, int n);

CompilerState* compilerCreate(Memory* memory);
void compilerDelete(CompilerState* compiler);
int compilerInit(CompilerState* compiler);
int compilerAddNative(CompilerState* compiler, int count, const char** names, const intptr_t* values,
                      const int* codes, const char** types, void* user);
int compilerBinary(CompilerState* compiler, const char* name);
int compilerLoad(CompilerState* compiler, const char* name);
// compilerLoad of a source held in memory (no file name in the messages).
int compilerLoadData(CompilerState* compiler, const char* text);
int compilerLoadList(CompilerState* compiler, const char* name);
int compilerBuild(CompilerState* compiler);
int compilerFinalize(CompilerState* compiler);

// ---------------------------------------------------------------- symbols (compiler.cpp)

// A new ref in the arena (not yet added): index -1, mode 0.
Ref* compilerCreateRef(CompilerState* compiler, const char* name, int code, Type* type);
void compilerAddRef(CompilerState* compiler, Ref* ref);
Ref* compilerSearchRef(CompilerState* compiler, const char* name);

// ---------------------------------------------------------------- emitters (compiler.cpp)

// Instructions go into the code target; each checks its opcode's operand kind
// in the opcode table. Positions are offsets in the code target.
int compilerPosition(CompilerState* compiler);
void compilerEmit(CompilerState* compiler, Opcode op);                 // no operand
void compilerEmitByte(CompilerState* compiler, Opcode op, int k);      // a ".b" form, 0 <= k < 256
void compilerEmitInt(CompilerState* compiler, Opcode op, int32_t v);   // int, float, execn
// A forward jump: gives the position of its operand, patched by compilerPatchJump.
int compilerEmitJump(CompilerState* compiler, Opcode op);
// Makes the jump whose operand is at position land at the current position.
void compilerPatchJump(CompilerState* compiler, int position);
// A jump to a known position.
void compilerEmitJumpTo(CompilerState* compiler, Opcode op, int target);

// The operand rule: the byte form with k when k < 256 (unsigned), else
// `int` k and the word form. byteForm is the ".b" opcode.
void bc_byte_or_int(CompilerState* compiler, int k, Opcode byteForm);
// Pushes the integer k: `int.b` k when k < 256 (unsigned), else `int` k.
void bcint_byte_or_int(CompilerState* compiler, int k);
// The same two into the boot buffer.
void var_byte_or_int(CompilerState* compiler, int k, Opcode byteForm);
void varint_byte_or_int(CompilerState* compiler, int k);

// A string constant, pushed by the boot function: gives its number.
int compilerAddGlobalString(CompilerState* compiler, const char* bytes, int length);
// A new global, stored by the boot function from the top of its stack: gives its index.
int compilerAddGlobalRef(CompilerState* compiler);
// Gives a native its link index at its first use.
void compilerAddLink(CompilerState* compiler, Ref* ref);

// ---------------------------------------------------------------- descent

// A term nested in the one being compiled: false (after a message) when too deep.
bool compilerEnter(CompilerState* compiler);
void compilerLeave(CompilerState* compiler);

// Declarations (compiler_file.cpp). inBlock: stop at a "}" (left unread).
int compilerParsefile(CompilerState* compiler, int inBlock);

// Expressions (compiler_prog.cpp).
Type* compilerParseprogram(CompilerState* compiler, int d);
Type* compilerParseexpression(CompilerState* compiler, int d);

// Terms (compiler_term.cpp).
Type* compilerParseterm(CompilerState* compiler, int d);
// The argument names of a definition or fun expression up to "=": pushes one
// new u-variable per argument on the type stack and adds a label for each,
// slots from 0. Gives their count, or -1 after a message.
int compilerParseargs(CompilerState* compiler);
// Flushes the postponed fun expressions into the code buffer and the function table.
void compilerFlushPostponed(CompilerState* compiler);

// One message: the head (a printf format and its arguments), the type's text
// and the tail, written at once.
void compilerPrintTyped(CompilerState* compiler, Type* type, const char* tail, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// "Compiler : <what> expected (found '<token>')", or "(found EOF)" when token is NULL.
void compilerExpected(CompilerState* compiler, const char* what, const char* token);

// Small shared helpers.
Type* compilerNewVariable(CompilerState* compiler, int kind);
// Raises the local high-water count to the labels in scope.
void compilerCoverLocals(CompilerState* compiler);
