// The compiler: sources and list files to a program image.
#pragma once
#include <cstdint>

#include "alloc.h"

struct Memory;

struct CompilerState {
    Memory* memory;
    Alloc* arena;
    int noSource;       // 1 until a source file is compiled
    int initialised;    // compilerInit has run
    char* binaryName;   // the program file named on the command line, or NULL
};

CompilerState* compilerCreate(Memory* memory);
void compilerDelete(CompilerState* compiler);
int compilerInit(CompilerState* compiler);
int compilerAddNative(CompilerState* compiler, int count, const char** names, const intptr_t* values,
                      const int* codes, const char** types, void* user);
int compilerBinary(CompilerState* compiler, const char* name);
int compilerLoad(CompilerState* compiler, const char* name);
int compilerLoadList(CompilerState* compiler, const char* name);
int compilerFinalize(CompilerState* compiler);
