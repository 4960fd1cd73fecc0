#include "compiler.h"

#include <cstdlib>

#include "bootstrap.h"
#include "filesystem.h"
#include "host.h"
#include "interpreter.h"
#include "memory.h"
#include "stdlib_core.h"
#include "stdlib_str.h"
#include "util.h"

CompilerState* compilerCreate(Memory* memory) {
    CompilerState* c = static_cast<CompilerState*>(std::calloc(1, sizeof(CompilerState)));
    if (!c) return nullptr;
    c->memory = memory;
    c->arena = allocCreate();
    c->noSource = 1;
    return c;
}

void compilerDelete(CompilerState* c) {
    if (!c) return;
    if (c->memory && c->memory->compiler == c) c->memory->compiler = nullptr;
    allocDelete(c->arena);
    stringRelease(c->binaryName);
    std::free(c);
}

int compilerInit(CompilerState* c) {
    if (c->initialised) return 0;
    Memory* m = c->memory;
    if (!c->noSource) termSetmask(m->term, LOG_ALL);
    zelkShow(m);
    c->initialised = 1;
    int k = stdlibCore(m);
    if (k) return k;
    if ((k = stdlibStr(m))) return k;
    return hostStart(m);
}

int compilerAddNative(CompilerState* c, int, const char**, const intptr_t*, const int*, const char**, void*) {
    // Natives reach the compiler only in runs that compile sources.
    if (c->noSource) return 0;
    return 0;
}

int compilerBinary(CompilerState* c, const char* name) {
    if (c->binaryName) {
        memoryPrintf(c->memory, LOG_COMPILER, "Compiler : error : too many binary files in the command line\n");
        return ERR_SYNTAX;
    }
    c->binaryName = stringCopy(name);
    return 0;
}

int compilerLoad(CompilerState* c, const char* name) {
    if (c->binaryName) {
        memoryPrintf(c->memory, LOG_COMPILER, "Compiler : error : source file after a binary file in the command line\n");
        return ERR_SYNTAX;
    }
    c->noSource = 0;
    int k = compilerInit(c);
    if (k) return k;
    memoryPrintf(c->memory, LOG_COMPILER, "Compiler : cannot compile '%s' yet\n", name);
    return ERR_SYNTAX;
}

int compilerLoadList(CompilerState* c, const char* name) { return compilerLoad(c, name); }

int compilerFinalize(CompilerState* c) {
    Memory* m = c->memory;
    int k = compilerInit(c);
    if (k) return k;
    const char* dir = zelkDefaultDirectory();
    if (dir) filesystemSetcurrentpath(m->paths, dir);
    k = interpreterLoad(m->interpreter, c->binaryName ? c->binaryName : "out.zko", -1);
    if (k == 0) compilerDelete(c);
    return k;
}
