#include "stdlib_core.h"

#include <cstring>

#include "filesystem.h"
#include "memory.h"

// ---------------------------------------------------------------- core

static int stdlib_orvane(Thread* th, void*) { return stackResult(th, 0, valueFromInt(0xFFC000)); }
static int stdlib_platform(Thread* th, void*) { return stackPushstring(th, "linux"), 0; }
static int stdlib_version(Thread* th, void*) { return stackPushstring(th, "3.0.0"), 0; }
static int stdlib_guid(Thread* th, void*) {
    PathModel* p = th->memory->paths;
    if (p && p->guid) stackPushstring(th, p->guid);
    else stackPush(th, NIL);
    return 0;
}
static int stdlib_gl(Thread* th, void*) { return stackPushstring(th, "GL"), 0; }

static const char* corename[] = {"orvane", "platform", "version", "guid", "gl"};
static const intptr_t coreval[] = {nativeValue(stdlib_orvane), nativeValue(stdlib_platform),
                                   nativeValue(stdlib_version), nativeValue(stdlib_guid), nativeValue(stdlib_gl)};
static const int corecode[] = {0, 0, 0, 0, 0};
static const char* coretype[] = {"fun[]I", "fun[]S", "fun[]S", "fun[]S", "fun[]S"};

// ---------------------------------------------------------------- system

static void echoInt(Thread* th, bool newline) {
    Value v = stackGet(th, 0);
    if (v == NIL) threadPrintf(th, LOG_USER, newline ? "nil\n" : "nil");
    else threadPrintf(th, LOG_USER, newline ? "%d\n" : "%d", valueToInt(v));
}
static void echoFloat(Thread* th, bool newline) {
    Value v = stackGet(th, 0);
    if (v == NIL) threadPrintf(th, LOG_USER, newline ? "nil\n" : "nil");
    else threadPrintf(th, LOG_USER, newline ? "%g\n" : "%g", (double)valueToFloat(v));
}
static int stdlib_Iecho(Thread* th, void*) { return echoInt(th, false), 0; }
static int stdlib_Iecholn(Thread* th, void*) { return echoInt(th, true), 0; }
static int stdlib_Fecho(Thread* th, void*) { return echoFloat(th, false), 0; }
static int stdlib_Fecholn(Thread* th, void*) { return echoFloat(th, true), 0; }
static int stdlib_Secho(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) threadPrintf(th, LOG_USER, "nil");
    else termWrite(th->memory->term, LOG_USER, binaryBytes(s), (int)binaryLength(s));
    return 0;
}
static int stdlib_Secholn(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) threadPrintf(th, LOG_USER, "nil\n");
    else threadPrintf(th, LOG_USER, "%s\n", binaryBytes(s));
    return 0;
}
static int stdlib_exit(Thread* th, void*) {
    memoryAbort(th->memory, 1);
    return stackResult(th, 0, NIL);
}
static int stdlib_exitandkill(Thread* th, void*) {
    memoryAbort(th->memory, 0);
    return stackResult(th, 0, NIL);
}
static int stdlib_getlogmask(Thread* th, void*) {
    return stackResult(th, 0, valueFromInt(termGetmask(th->memory->term)));
}
static int stdlib_setlogmask(Thread* th, void*) {
    termSetmask(th->memory->term, valueToInt(stackGet(th, 0)));
    return 0;
}
static int stdlib_gc(Thread* th, void*) {
    memoryFullGC(th->memory);
    return stackResult(th, 0, valueFromInt((int32_t)th->memory->wordCount));
}

static const char* stdlibsysname[] = {"Iecho",   "Secho",       "Fecho",      "Iecholn",    "Secholn",
                                      "Fecholn", "exit",        "exitandkill", "getlogmask", "setlogmask",
                                      "LOG_SYSTEM", "LOG_USER", "gc"};
static const intptr_t stdlibsysval[] = {
    nativeValue(stdlib_Iecho),   nativeValue(stdlib_Secho),      nativeValue(stdlib_Fecho),
    nativeValue(stdlib_Iecholn), nativeValue(stdlib_Secholn),    nativeValue(stdlib_Fecholn),
    nativeValue(stdlib_exit),    nativeValue(stdlib_exitandkill), nativeValue(stdlib_getlogmask),
    nativeValue(stdlib_setlogmask), nativeValue(-17),            nativeValue(16),
    nativeValue(stdlib_gc)};
static const int stdlibsyscode[] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, NATIVE_CONST, NATIVE_CONST, 0};
static const char* stdlibsystype[] = {"fun[u0]u0", "fun[S]S", "fun[F]F", "fun[u0]u0", "fun[S]S", "fun[F]F",
                                      "fun[]I",    "fun[]I",  "fun[]I",  "fun[I]I",   "I",       "I",
                                      "fun[]I"};

#define REGISTER(table)                                                                                  \
    do {                                                                                                 \
        static_assert(sizeof(table##name) / sizeof(*table##name) == sizeof(table##code) / sizeof(int)); \
        int k_ = memoryAddNative(m, (int)(sizeof(table##code) / sizeof(int)), table##name, table##val,     \
                                 table##code, table##type, m);                                           \
        if (k_) return k_;                                                                               \
    } while (0)

int stdlibCore(Memory* m) {
    REGISTER(core);
    REGISTER(stdlibsys);
    return 0;
}
