// The compiler: sources and list files to a program image.
#pragma once
#include <cstdint>

#include "alloc.h"

struct Memory;
struct Type;

struct CompilerState {
    Memory* memory;
    Alloc* arena;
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
};

// A name in scope: a local of the function being compiled, or a type-variable
// label of the type parser (slot 0). Lives in the arena.
struct Label {
    char* name;    // arena copy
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
int compilerLoadList(CompilerState* compiler, const char* name);
int compilerFinalize(CompilerState* compiler);
