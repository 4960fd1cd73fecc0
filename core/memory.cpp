// The collector's one rule, which every store of a reference obeys:
//
//   A table that is not a VM stack is written only through memorySet (or a
//   plain store followed by memoryBarrier on the value stored). VM stacks are
//   plain words: anything may be copied, moved or cleared in them at any time.
//
// Why that is enough. Marking is incremental: tables, VM stacks included, are
// scanned a slice at a time between program steps, and a scanned table is
// black. The insertion barrier grays a dead-coloured block as it is stored,
// so no black table other than a stack ever points at a dead block, whatever
// moves between its scanned and unscanned parts. Stacks are never trusted to
// stay black: the interpreter moves references between its slots with no
// barrier (calls, returns, locals), so the last step of every mark phase
// (finishMark) scans the live part of every VM stack again, whole, and marks
// everything it reaches before the sweep begins, with no program step in
// between. Every block the program can still reach is then reachable from a
// root through black tables and the stacks, and is marked.
//
// Blocks made during a mark phase are born live and never scanned in that
// cycle: a reference stored into a new table goes through memorySet like any
// other. ZLK_GCVERIFY checks the rule's result at the end of every mark phase
// (verifyMarked below).
#include "memory.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "compiler.h"
#include "extroots.h"
#include "packages.h"
#include "native.h"
#include "interpreter.h"
#include "util.h"

const char* errorName(int code) {
    switch (code) {
        case ERR_MEMORY: return "Out of memory";
        case ERR_OPERAND: return "Unknown Operand";
        case ERR_DIVISION: return "Division by zero";
        case ERR_RETURN: return "Bad implementation on 'return'";
        case ERR_SYNTAX: return "Syntax error";
        case ERR_TYPE: return "Typechecking error";
        case ERR_FILE: return "File not found";
        case ERR_LINK: return "Link error";
        default: return "Unknown error";
    }
}

// ---------------------------------------------------------------- collector

static void grayBlock(Memory* m, Block* b) {
    b->colour = reinterpret_cast<uintptr_t>(m->gray);
    m->gray = b;
}

static void walkReport(Memory* m, Value v);

void memoryMark(Memory* m, Value v) {
    if (m->walk) {
        walkReport(m, v);
        return;
    }
    if (valueIsRef(v)) {
        Block* b = valueToBlock(v);
        if (b->colour == m->dead) grayBlock(m, b);
    }
}

// ---------------------------------------------------------------- small blocks

// Most blocks are a few words (cells, tuples, short strings) and the
// collector frees them in bursts: malloc spent more time on them than the
// program. Blocks of up to POOL_WORDS - 1 payload words come from chunks kept
// for the life of the context, with one free list per size; a freed block
// goes back to its list. Under AddressSanitizer every block keeps a malloc
// of its own, so that the sanitizer sees each one.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t POOL_WORDS = 0;
#else
constexpr int64_t POOL_WORDS = 64;
#endif
constexpr size_t POOL_CHUNK = 256 * 1024;

struct PoolChunk {
    PoolChunk* next;
    size_t pad;   // keeps the blocks after it 16-byte aligned
};

struct BlockPool {
    void* free[POOL_WORDS > 0 ? POOL_WORDS : 1];   // by payload words; linked through their first word
    unsigned char* cursor;                          // the unused rest of the newest chunk
    size_t left;
    PoolChunk* chunks;
};

static size_t blockBytes(int64_t words) { return sizeof(Block) + (size_t)words * sizeof(Value); }

// A block of 0 to POOL_WORDS - 1 payload words; there is a pool.
static Block* poolTake(Memory* m, int64_t words) {
    BlockPool* p = m->pool;
    if (void* b = p->free[words]) {
        void* next = *static_cast<void**>(b);
        p->free[words] = next;
        // The next block of this size is wanted soon and is rarely in cache.
        if (next) __builtin_prefetch(next, 1);
        return static_cast<Block*>(b);
    }
    size_t bytes = (blockBytes(words) + 15) & ~(size_t)15;
    if (p->left < bytes) {
        PoolChunk* c = static_cast<PoolChunk*>(std::malloc(POOL_CHUNK));
        if (!c) return nullptr;
        c->next = p->chunks;
        p->chunks = c;
        p->cursor = reinterpret_cast<unsigned char*>(c + 1);
        p->left = POOL_CHUNK - sizeof(PoolChunk);
    }
    Block* b = reinterpret_cast<Block*>(p->cursor);
    p->cursor += bytes;
    p->left -= bytes;
    return b;
}

static void poolGive(Memory* m, Block* b) {
    int64_t words = blockWords(b);
    if (words >= POOL_WORDS || !m->pool) {
        std::free(b);
        return;
    }
    *reinterpret_cast<void**>(b) = m->pool->free[words];
    m->pool->free[words] = b;
}

static void poolDelete(BlockPool* p) {
    if (!p) return;
    for (PoolChunk* c = p->chunks; c;) {
        PoolChunk* next = c->next;
        std::free(c);
        c = next;
    }
    std::free(p);
}

static void freeBlock(Memory* m, Block* b) {
    m->freed++;
    m->blockCount--;
    m->wordCount -= blockWords(b);
    if (blockKind(b) == BlockKind::External) {
        ForgetFn forget = externalForget(b);
        if (forget) forget(m, externalPointer(b), 3);
    }
    poolGive(m, b);
}

static void cycleEnd(Memory* m) {
    int64_t period = m->work / (m->freed + 1);
    if (period < GC_PERIOD_MIN) period = GC_PERIOD_MIN;
    if (period > GC_PERIOD_MAX) period = GC_PERIOD_MAX;
    m->period = m->period0 ? m->period0 : (int)period;
    int percent;
    if (m->blocksAtStart == 0) {
        percent = (int)(m->freed * 100);
    } else {
        // The 32-bit build computes this in extended precision, the 64-bit
        // build in single precision; the truncated figure can differ.
#if UINTPTR_MAX == 0xFFFFFFFFu
        percent = (int)((long double)m->freed / (long double)m->blocksAtStart * 100);
#else
        percent = (int)((float)m->freed / (float)m->blocksAtStart * 100.0f);
#endif
    }
    if (m->wordCount >= GC_LARGE_HEAP_WORDS)
        memoryPrintf(m, LOG_SYSTEM, "#GC : %d(%d/%d->%d) %dM %d%c\n", (int)m->work, (int)m->freed,
                     (int)m->blocksAtStart, m->period, (int)(m->wordCount >> 18), percent, '%');
    else
        memoryPrintf(m, LOG_SYSTEM, "#GC : %d(%d/%d->%d) %dk %d%c\n", (int)m->work, (int)m->freed,
                     (int)m->blocksAtStart, m->period, (int)(m->wordCount >> 8), percent, '%');
}

static void cycleStart(Memory* m) {
    m->sweepList = m->allBlocks;
    m->allBlocks = nullptr;
    m->freed = 0;
    m->work = 0;
    m->blocksAtStart = m->blockCount;
    m->wordsAtStart = m->wordCount;
    m->wordsMade = 0;
    uintptr_t c = m->live;
    m->live = m->dead;
    m->dead = c;
    m->gcState = GC_MARK;
    m->gray = nullptr;
    m->scanning = nullptr;
    if (m->roots) grayBlock(m, m->roots);
    for (Thread* t = m->threads; t; t = t->next) grayBlock(m, t->stack);
}

// The colour of the table being scanned: neither live nor dead, so the
// barrier leaves it alone, and no gray link (those are even).
constexpr uintptr_t COLOUR_SCANNING = 1;
// What the check at the end of marking leaves on the blocks it visited; the
// sweep reads it as the live colour.
constexpr uintptr_t COLOUR_VISITED = 5;

// Grays what slots [from, to) of a table point at.
static void scanSlots(Memory* m, Block* b, int64_t from, int64_t to) {
    Value* s = blockSlots(b);
    uintptr_t dead = m->dead;
    for (int64_t i = from; i < to; i++) {
        Value v = s[i];
        if (valueIsRef(v) && valueToBlock(v)->colour == dead) grayBlock(m, valueToBlock(v));
    }
}

static void verifyMarked(Memory* m);

// Pops a gray block and scans it whole.
static void blacken(Memory* m, Block* b) {
    b->colour = m->live;
    if (blockKind(b) == BlockKind::External) {
        if (MarkFn mark = externalMark(b)) mark(m, externalPointer(b));
    } else if (blockKind(b) == BlockKind::Table && blockMayHoldRefs(b)) {
        scanSlots(m, b, 0, tableSize(b));
    }
}

// The last step of the mark phase: the stacks again, whole, and all they
// lead to, in one step, so that nothing the program holds is missed however
// its stacks changed while they were being scanned. Once a cycle: kept out
// of line, so that the step it ends keeps a short entry and exit.
[[gnu::noinline, gnu::cold]] static void finishMark(Memory* m) {
    for (Thread* t = m->threads; t; t = t->next) scanSlots(m, t->stack, 0, (int64_t)t->top + 1);
    while (Block* b = m->gray) {
        m->gray = reinterpret_cast<Block*>(b->colour);
        blacken(m, b);
    }
    if (m->verify && !m->quiet) verifyMarked(m);
    m->gcState = GC_SWEEP;
}

// One mark step: a slice of the table being scanned, or else the next gray
// block. A table longer than a slice stays gray, off the gray stack, with
// its resume point, until its last slice. The slice also stands in for the
// header bit that the 32-bit build lacks: a large table of numbers costs it
// one bounded slice per step period, not a whole scan every few steps.
// A table changed around its resume point is covered by the barrier; a stack
// by finishMark.
static void markStep(Memory* m) {
    Block* b = m->scanning;
    int64_t from = m->scanAt;
    if (!b) {
        b = m->gray;
        if (!b) {
            finishMark(m);
            return;
        }
        m->gray = reinterpret_cast<Block*>(b->colour);
        if (m->gray) __builtin_prefetch(m->gray);
        b->colour = m->live;
        if (blockKind(b) == BlockKind::External) {
            MarkFn mark = externalMark(b);
            if (mark) mark(m, externalPointer(b));
            return;
        }
        // Binaries and tables that never held a reference have nothing to scan.
        if (blockKind(b) != BlockKind::Table || !blockMayHoldRefs(b)) return;
        from = 0;
    }
    int64_t n = blockWords(b);
    int64_t to = n - from > m->slice ? from + m->slice : n;
    scanSlots(m, b, from, to);
    if (to < n) {
        b->colour = COLOUR_SCANNING;
        m->scanning = b;
        m->scanAt = to;
        // The next slice comes an instruction period later: fetching it now
        // turns each step's cold start into reads from the cache.
        int64_t next = n - to > m->slice ? to + m->slice : n;
        const char* p = reinterpret_cast<const char*>(blockSlots(b) + to);
        const char* end = reinterpret_cast<const char*>(blockSlots(b) + next);
        for (; p < end; p += 64) __builtin_prefetch(p);
    } else {
        b->colour = m->live;
        m->scanning = nullptr;
    }
}

void memoryGC(Memory* m, int weight) {
    m->work += weight;
    if (m->gcState == GC_MARK) {
        markStep(m);
        return;
    }
    Block* b = m->sweepList;
    if (!b) {
        cycleEnd(m);
        cycleStart(m);
        return;
    }
    m->sweepList = b->next;
    // The steps come an instruction period apart: fetching the next block's
    // header now hides the cache miss that each step would otherwise wait for.
    if (m->sweepList) __builtin_prefetch(m->sweepList);
    if (b->colour != m->live) {
        if (b->colour != COLOUR_VISITED) {
            freeBlock(m, b);
            return;
        }
        b->colour = m->live;
    }
    b->next = m->allBlocks;
    m->allBlocks = b;
}

static void runWhile(Memory* m, int state) {
    while (m->gcState == state) memoryGC(m, 1);
}

void memoryFullGC(Memory* m) {
    runWhile(m, GC_MARK);
    runWhile(m, GC_SWEEP);
}

// Finishes the current cycle and runs one complete further cycle.
static void collectAll(Memory* m) {
    runWhile(m, GC_MARK);
    runWhile(m, GC_SWEEP);
    // No program step falls inside the further cycle's marking: the verifier
    // would only check the collector against itself there.
    m->quiet = 1;
    runWhile(m, GC_MARK);
    m->quiet = 0;
    runWhile(m, GC_SWEEP);
}

static void beforeAllocation(Memory* m) {
    if (m->stress) {
        if (++m->stressCount >= m->stress) {
            m->stressCount = 0;
            collectAll(m);
        }
        return;
    }
    // The doubling of the block count alone misfires when a few blocks hold
    // most of the heap (a deep VM stack): a full collection would then run
    // every few allocations, each scanning the whole heap. It is forced only
    // once the words made since the cycle began are worth an eighth of it.
    if (m->wordCount > GC_LARGE_HEAP_WORDS && m->blockCount > 2 * m->blocksAtStart &&
        m->wordsMade * GC_FORCE_SHARE >= m->wordCount) {
        memoryPrintf(m, LOG_DEBUG, "force gc\n");
        collectAll(m);
    }
}

// ---------------------------------------------------------------- allocation

// A block whose table slots the caller fills before anything can look at them.
static Block* allocateBlock(Memory* m, int64_t words, BlockKind kind) {
    beforeAllocation(m);
    Block* b = nullptr;
    // Without a pool (it could not be made) every block is a malloc of its own.
    if (words >= 0 && words < POOL_WORDS && m->pool) {
        b = poolTake(m, words);
    } else if (words >= 0 && words <= BLOCK_MAX_WORDS) {
        uint64_t bytes = sizeof(Block) + (uint64_t)words * sizeof(Value);
        if (bytes <= (uint64_t)SIZE_MAX / 2) b = static_cast<Block*>(std::malloc((size_t)bytes));
    }
    if (!b) {
        std::printf("malloc %d returns null\n", (int)words);
        std::fflush(stdout);
        return nullptr;
    }
    b->header = (uintptr_t)(((uint32_t)words << 2) | (uint32_t)kind);
    b->colour = m->live;
    b->next = m->allBlocks;
    m->allBlocks = b;
    m->blockCount++;
    m->wordCount += words;
    m->wordsMade += words;
    return b;
}

Block* memoryMalloc(Memory* m, int64_t words, BlockKind kind) {
    Block* b = allocateBlock(m, words, kind);
    if (b && kind == BlockKind::Table) {
        Value* s = blockSlots(b);
        for (int64_t i = 0; i < words; i++) s[i] = NIL;
    }
    return b;
}

// Pushes the new block, or nil when it could not be made.
static Value pushBlock(Thread* th, Block* b) {
    return stackPush(th, b ? valueFromBlock(b) : NIL);
}

Value stackPushmalloc(Thread* th, int64_t words, BlockKind kind) {
    return pushBlock(th, memoryMalloc(th->memory, words, kind));
}

Value stackDeftab(Thread* th, int n) {
    if (n < 0) n = 0;
    if (n > th->top + 1) n = th->top + 1;
    Memory* m = th->memory;
    Block* t = allocateBlock(m, n, BlockKind::Table);
    if (!t) {
        stackDrop(th, n);
        return stackPush(th, NIL);
    }
    // Every slot is stored here: the table needs no clearing first.
    Value* s = blockSlots(th->stack);
    int base = th->top - n + 1;
    for (int i = 0; i < n; i++) memorySet(m, t, i, s[base + i]);
    stackDrop(th, n);
    return stackPush(th, valueFromBlock(t));
}

Value stackPushbinary(Thread* th, const void* bytes, int64_t length) {
    if (length < 0 || length > BINARY_MAX_LENGTH) {
        std::printf("malloc %d returns null\n", (int)(length < 0 ? length : binaryWordsFor(length)));
        std::fflush(stdout);
        return stackPush(th, NIL);
    }
    Block* b = memoryMalloc(th->memory, binaryWordsFor(length), BlockKind::Binary);
    if (!b) return stackPush(th, NIL);
    blockSlots(b)[0] = (Value)length;
    char* p = binaryBytes(b);
    if (bytes) std::memcpy(p, bytes, (size_t)length);
    p[length] = 0;
    return stackPush(th, valueFromBlock(b));
}

Value stackPushstring(Thread* th, const char* text) {
    return stackPushbinary(th, text, text ? (int64_t)std::strlen(text) : 0);
}

Value stackPushnosrc(Thread* th, int64_t length) { return stackPushbinary(th, nullptr, length); }

Value stackPushExternal(Thread* th, void* pointer, ForgetFn forget, MarkFn mark) {
    Block* b = memoryMalloc(th->memory, 3, BlockKind::External);
    if (!b) {
        // The heap could not take ownership: release the object now.
        if (forget) forget(th->memory, pointer, 3);
        return stackPush(th, NIL);
    }
    Value* s = blockSlots(b);
    s[0] = reinterpret_cast<Value>(pointer);
    s[1] = reinterpret_cast<Value>(forget);
    s[2] = reinterpret_cast<Value>(mark);
    // A new block is not scanned in the cycle that makes it, so what the C
    // object already holds is marked now.
    if (mark && th->memory->gcState == GC_MARK) mark(th->memory, pointer);
    return stackPush(th, valueFromBlock(b));
}

Value stackPushpnt(Thread* th, uintptr_t word) {
    Block* b = memoryMalloc(th->memory, 1, BlockKind::Binary);
    if (!b) return stackPush(th, NIL);
    blockSlots(b)[0] = word;
    return stackPush(th, valueFromBlock(b));
}

// ---------------------------------------------------------------- stacks

int threadBigger(Thread* th) {
    Memory* m = th->memory;
    int64_t size = tableSize(th->stack);
    if (size * 2 > STACK_MAX_SLOTS) {
        m->stackOverflow = 1;
        return -1;
    }
    Block* t = memoryMalloc(m, size * 2, BlockKind::Table);
    if (!t) {
        m->stackOverflow = 1;
        return -1;
    }
    // The values copied need no graying: the new table is the stack that
    // finishMark scans. The old one, garbage now, is cleared so that what it
    // held is not kept through it if it is still to be scanned.
    blockNoteRefs(t);   // the interpreter writes its stack directly
    Value* old = blockSlots(th->stack);
    std::memcpy(blockSlots(t), old, (size_t)(th->top + 1) * sizeof(Value));
    for (int64_t i = 0; i <= th->top; i++) old[i] = NIL;
    th->stack = t;
    memoryPrintf(m, LOG_DEBUG, "## bigger stack %d\n", (int)(size * 2));
    return 0;
}


Value stackPull(Thread* th) {
    if (th->top < 0) return NIL;
    Value* s = blockSlots(th->stack);
    Value v = s[th->top];
    s[th->top] = NIL;
    th->top--;
    return v;
}


Thread* threadCreate(Memory* m, int slots) {
    Thread* th = static_cast<Thread*>(std::calloc(1, sizeof(Thread)));
    if (!th) return nullptr;
    th->memory = m;
    th->stack = memoryMalloc(m, slots, BlockKind::Table);
    if (!th->stack) {
        std::free(th);
        return nullptr;
    }
    blockNoteRefs(th->stack);   // the interpreter writes its stack directly
    th->top = -1;
    th->next = m->threads;
    m->threads = th;
    return th;
}

void threadDelete(Thread* th) { std::free(th); }

void threadsDelete(Thread* th) {
    while (th) {
        Thread* next = th->next;
        threadDelete(th);
        th = next;
    }
}

// ---------------------------------------------------------------- roots

int memoryAddroot(Memory* m, Block* block) {
    // The block may be reachable from nowhere yet: keep it on the stack while
    // the cell is made, since making it may run the collector.
    Thread* th = m->current;
    int depth = th ? th->top : 0;
    if (th) stackPush(th, valueFromBlock(block));
    Block* cell = memoryMalloc(m, 2, BlockKind::Table);
    if (th && th->top > depth) stackPull(th);
    if (!cell) return -1;
    Value* s = blockSlots(cell);
    blockNoteRefs(cell);
    s[0] = valueFromBlock(block);
    s[1] = m->roots ? valueFromBlock(m->roots) : NIL;
    m->roots = cell;
    // A block rooted during a mark would otherwise be missed if the old first
    // cell was already scanned.
    if (m->gcState == GC_MARK) {
        memoryMark(m, s[0]);
        memoryMark(m, s[1]);
    }
    return 0;
}

int memoryRemoveroot(Memory* m, Block* block) {
    Block* prev = nullptr;
    for (Block* c = m->roots; c;) {
        Value* s = blockSlots(c);
        Block* next = valueIsRef(s[1]) ? valueToBlock(s[1]) : nullptr;
        if (s[0] == valueFromBlock(block)) {
            if (prev) memorySet(m, prev, 1, s[1]);
            else m->roots = next;
            if (m->gcState == GC_MARK && next) memoryMark(m, s[1]);
            return 0;
        }
        prev = c;
        c = next;
    }
    return -1;
}

// ---------------------------------------------------------------- externals

void memoryExternalRelease(Memory* m, Block* b, int n) {
    if (!b) return;
    Value* s = blockSlots(b);
    ForgetFn forget = externalForget(b);
    if (forget) forget(m, externalPointer(b), n);
    s[2] = 0;
    s[1] = 0;
    s[0] = 0;
}

// ---------------------------------------------------------------- context

static int stressSetting() { return envSwitch("ZLK_GCSTRESS"); }

Memory* memoryCreate(TermChannel* term, PathModel* paths, void* hostArgument) {
    Memory* m = static_cast<Memory*>(std::calloc(1, sizeof(Memory)));
    if (!m) return nullptr;
    m->gcState = GC_MARK;
    m->period = GC_PERIOD_START;
    m->slice = GC_SLICE;
    m->live = 3;
    m->dead = 2;
    m->term = term;
    m->paths = paths;
    if (POOL_WORDS > 0) m->pool = static_cast<BlockPool*>(std::calloc(1, sizeof(BlockPool)));
    Thread* th = threadCreate(m, STACK_START_SLOTS);
    if (!th) {
        poolDelete(m->pool);
        std::free(m);
        return nullptr;
    }
    m->current = th;
    m->compiler = compilerCreate(m);
    m->interpreter = interpreterCreate(m);
    extrootsInit(m);
    hostInit(m, hostArgument);
    m->logFiles = memoryMalloc(m, 2, BlockKind::Table);
    if (m->logFiles) memoryAddroot(m, m->logFiles);
    // A context short of any part is none: it would fail later, and further away.
    if (!m->compiler || !m->interpreter || !m->extroots || !m->host || !m->logFiles) {
        memoryDelete(m);
        return nullptr;
    }
    // Read last, so that start-up allocations follow the ordinary rules.
    m->stress = stressSetting();
    // ZLK_GCSLICE=n scans n slots per step instead of GC_SLICE; 1 puts a
    // resume point between any two slots, which is how the tests exercise
    // them. ZLK_GCPERIOD=n fixes the instructions between two steps, so that
    // tests can set the collector's pace against the program's.
    m->slice = envSwitch("ZLK_GCSLICE");
    if (!m->slice) m->slice = GC_SLICE;
    m->period0 = envSwitch("ZLK_GCPERIOD");
    if (m->period0) m->period = m->period0;
    m->verify = envSwitch("ZLK_GCVERIFY") > 0;
    return m;
}

void memoryDelete(Memory* m) {
    if (!m) return;
    if (!m->verbose) termEchoOnoff(m->term, 0);
    threadsDelete(m->threads);
    m->threads = nullptr;
    m->current = nullptr;
    m->roots = nullptr;
    m->extroots = nullptr;
    m->stress = 0;
    collectAll(m);
    hostDelete(m);
    extrootsStop(m);
    interpreterDelete(m->interpreter);
    m->interpreter = nullptr;
    if (m->compiler) compilerDelete(m->compiler);
    m->compiler = nullptr;
    poolDelete(m->pool);
    std::free(m);
}

// ---------------------------------------------------------------- natives

// The compiler first, whose refusal keeps the rows from the interpreter.
static int addColumns(Memory* m, int count, const char** names, const intptr_t* values, const int* codes,
                      const char** types, void* user) {
    if (m->compiler) {
        int k = compilerAddNative(m->compiler, count, names, values, codes, types, user);
        if (k) return k;
    }
    if (int k = interpreterAddNative(m->interpreter, count, names, values, codes, user)) return k;
    if (m->dump) {
        for (int i = 0; i < count; i++)
            std::printf("%s;%d;%s\n", names[i] ? names[i] : "", codes[i], types[i] ? types[i] : "");
        std::fflush(stdout);
    }
    return 0;
}

// A table is checked whole before any row of it registers: a wrong row ends
// the run at start-up instead of surfacing later as a type error blamed on the
// program that calls it. The message shows whatever the mask: it is the
// system's own fault, and a run from a program file would otherwise end
// without a word.
static int checkTable(Memory* m, const NativeRow* rows, int count) {
    if (m->nativeHook) m->nativeHook(m->nativeHookData, rows, count);
    NativeNames* known = nativeNamesOf(m);
    if (!known) return ERR_MEMORY;
    NativeCheck check(known);
    for (int i = 0; i < count; i++) {
        if (check.row(rows[i])) continue;
        if (check.noMemory) return ERR_MEMORY;
        termSetmask(m->term, LOG_ALL);
        memoryPrintf(m, LOG_SYSTEM, "Native : row %d '%s' of type '%s' %s\n", i, rows[i].name ? rows[i].name : "",
                     rows[i].type ? rows[i].type : "", check.why);
        return ERR_SYNTAX;
    }
    return 0;
}

int memoryAddNative(Memory* m, int count, const char** names, const intptr_t* values, const int* codes,
                    const char** types, void* user) {
    std::vector<NativeRow> rows;
    for (int i = 0; i < count; i++)
        rows.push_back(codes[i] >= 0
                           ? NativeRow{names[i], reinterpret_cast<NativeFn>(values[i]), codes[i], types[i], nullptr}
                           : NativeRow{names[i], valueToInt((Value)values[i]), codes[i], types[i], nullptr});
    if (int k = checkTable(m, rows.data(), count)) return k;
    return addColumns(m, count, names, values, codes, types, user);
}

// Rows go through in slices on the C stack: nothing to allocate, nothing kept
// (the compiler and the interpreter keep only the strings, which are static).
int memoryAddNativeRows(Memory* m, const NativeRow* rows, int count, void* user) {
    if (int k = checkTable(m, rows, count)) return k;
    enum { SLICE = 64 };
    const char* names[SLICE];
    intptr_t values[SLICE];
    int codes[SLICE];
    const char* types[SLICE];
    for (int start = 0; start < count; start += SLICE) {
        int n = count - start < SLICE ? count - start : SLICE;
        for (int i = 0; i < n; i++) {
            const NativeRow& r = rows[start + i];
            names[i] = r.name;
            values[i] = r.value.word();
            codes[i] = r.code;
            types[i] = r.type;
        }
        if (int k = addColumns(m, n, names, values, codes, types, user)) return k;
    }
    return 0;
}

void memorySetNativeHook(Memory* m, NativeTableHook hook, void* data) {
    m->nativeHook = hook;
    m->nativeHookData = data;
}

void memoryAbort(Memory* m, int flag) { m->exitState = flag ? 1 : 2; }

bool memoryAlive(Memory* m) {
    if (m->exitState) return false;
    if (!extrootsEmpty(m)) return true;
    m->exitState = 1;
    return false;
}

// ---------------------------------------------------------------- messages

void memoryPrintf(Memory* m, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    termPrintfv(m->term, level, format, args);
    va_end(args);
}

void threadPrintf(Thread* th, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    termPrintfv(th->memory->term, level, format, args);
    va_end(args);
}

static void printValue(Memory* m, Value v, int depth) {
    if (v == NIL) {
        memoryPrintf(m, LOG_DEBUG, " nil");
    } else if (!valueIsRef(v)) {
        memoryPrintf(m, LOG_DEBUG, " %d", valueToInt(v));
    } else {
        Block* b = valueToBlock(v);
        if (blockKind(b) == BlockKind::Table) {
            memoryPrintf(m, LOG_DEBUG, " (%x)[", (unsigned)reinterpret_cast<uintptr_t>(b));
            if (depth >= 2) {
                memoryPrintf(m, LOG_DEBUG, " ...");
            } else {
                for (int64_t i = 0; i < tableSize(b); i++) printValue(m, blockSlots(b)[i], depth + 1);
            }
            memoryPrintf(m, LOG_DEBUG, " ]");
        } else {
            memoryPrintf(m, LOG_DEBUG, " ");
            int64_t n = blockWords(b) * 4;
            if (n > 128) n = 128;
            const signed char* p = reinterpret_cast<const signed char*>(blockSlots(b));
            for (int64_t i = 0; i < n; i++) memoryPrintf(m, LOG_DEBUG, "%c", p[i] > 31 ? p[i] : '.');
        }
    }
}

void threadPrint(Thread* th, int n) {
    Memory* m = th->memory;
    if (n > th->top + 1) n = th->top + 1;
    if (n < 0) n = 0;
    memoryPrintf(m, LOG_DEBUG, "\nStack : %d/%d\n", n, th->top);
    for (int i = th->top - n + 1; i <= th->top; i++) {
        memoryPrintf(m, LOG_DEBUG, ">%3d : ", i);
        printValue(m, blockSlots(th->stack)[i], 0);
        memoryPrintf(m, LOG_DEBUG, "\n");
    }
}

void memoryLock(Memory*) {}
void memoryUnlock(Memory*) {}

// ---------------------------------------------------------------- verifier

static Thread* stackOf(Memory* m, Block* b) {
    for (Thread* t = m->threads; t; t = t->next)
        if (t->stack == b) return t;
    return nullptr;
}

// A VM stack with a slot above its top that is not nil, or NULL: the
// end of marking scans stacks only up to their tops.
static Thread* stackDirtyAboveTop(Memory* m) {
    for (Thread* t = m->threads; t; t = t->next)
        for (int64_t i = (int64_t)t->top + 1; i < tableSize(t->stack); i++)
            if (blockSlots(t->stack)[i] != NIL) return t;
    return nullptr;
}

static bool isGray(Memory* m, Block* b) { return b->colour != m->live && b->colour != m->dead; }

const char* memoryVerify(Memory* m) {
    int64_t blocks = 0, words = 0;
    for (Block* list : {m->allBlocks, m->sweepList}) {
        for (Block* b = list; b; b = b->next) {
            blocks++;
            words += blockWords(b);
            if (blocks > m->blockCount + 1) return "block lists longer than the block count";
        }
    }
    if (blocks != m->blockCount) return "block count differs from the lists";
    if (words != m->wordCount) return "word count differs from the lists";
    if (m->gcState != GC_MARK) return m->scanning ? "a table is being scanned during the sweep" : nullptr;
    if (Block* b = m->scanning) {
        if (blockKind(b) != BlockKind::Table || b->colour != COLOUR_SCANNING) return "the table being scanned is not gray";
        if (m->scanAt <= 0 || m->scanAt >= tableSize(b)) return "the resume point is outside the table";
    }
    // While marking, a scanned slot never points at an unmarked block, but in
    // a VM stack, which the end of the mark phase scans again.
    if (stackDirtyAboveTop(m)) return "a VM stack slot above the top is not nil";
    for (Block* list : {m->allBlocks, m->sweepList}) {
        for (Block* b = list; b; b = b->next) {
            if (blockKind(b) != BlockKind::Table) continue;
            int64_t scanned = b->colour == m->live ? tableSize(b) : b == m->scanning ? m->scanAt : 0;
            if (stackOf(m, b)) continue;
            for (int64_t i = 0; i < scanned; i++) {
                Value v = blockSlots(b)[i];
                if (valueIsRef(v) && valueToBlock(v)->colour == m->dead) return "a scanned slot points at an unmarked block";
            }
        }
    }
    int64_t grays = 0;
    for (Block* g = m->gray; g; g = reinterpret_cast<Block*>(g->colour)) {
        if (!isGray(m, g)) return "gray stack holds a coloured block";
        if (g == m->scanning) return "the table being scanned is on the gray stack";
        if (++grays > m->blockCount) return "gray stack is longer than the heap";
    }
    return nullptr;
}

// ---------------------------------------------------------------- end of marking

// What finishMark must have achieved: every block reachable from the roots and
// the VM stacks has the live colour. A block reached with the dead colour
// would be freed by the sweep about to begin while the program holds it; the
// run stops at once, naming the block and what holds it. The walk colours
// what it visits VISITED (odd, so no gray link) and gives the live colour
// back to the blocks made in this cycle (the sweep gives it to the others).

struct GcWalkItem {
    Block* block;
    Block* holder;     // the table or External it was found in; NULL for a root
    int64_t slot;      // its slot there (-1: held by an External's C object)
    const char* origin;
};

struct GcWalk {
    std::vector<GcWalkItem> todo;
    Block* holder;
    const char* origin;
};

static void walkPush(GcWalk* w, Value v, Block* holder, int64_t slot) {
    if (valueIsRef(v)) w->todo.push_back({valueToBlock(v), holder, slot, w->origin});
}

static void walkReport(Memory* m, Value v) { walkPush(m->walk, v, m->walk->holder, -1); }

static const char* kindName(const Block* b) {
    switch (blockKind(b)) {
        case BlockKind::Table: return "table";
        case BlockKind::Binary: return "binary";
        case BlockKind::External: return "external";
    }
    return "unknown";
}

[[noreturn]] static void walkFail(Memory* m, const GcWalkItem& it, const char* what) {
    std::fprintf(stderr, "collector: a reachable %s block of %lld words is %s at the end of marking; ", kindName(it.block),
                 (long long)blockWords(it.block), what);
    if (!it.holder)
        std::fprintf(stderr, "it is %s", it.origin);
    else if (it.slot < 0)
        std::fprintf(stderr, "the C object of an external block holds it (reached from %s)", it.origin);
    else if (Thread* t = stackOf(m, it.holder))
        std::fprintf(stderr, "slot %lld of a VM stack holds it (top %d)", (long long)it.slot, t->top);
    else
        std::fprintf(stderr, "slot %lld of a %s block of %lld words holds it%s (reached from %s)", (long long)it.slot,
                     kindName(it.holder), (long long)blockWords(it.holder),
                     it.holder->colour == m->dead ? ", itself unmarked" : "", it.origin);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

static void verifyMarked(Memory* m) {
    // Kept from one check to the next: stress mode checks at every allocation.
    static GcWalk w;
    w.todo.clear();
    if (m->roots) w.todo.push_back({m->roots, nullptr, 0, "the first root cell"});
    for (Thread* t = m->threads; t; t = t->next) {
        w.origin = "a VM stack";
        for (int64_t i = 0; i <= t->top; i++) walkPush(&w, blockSlots(t->stack)[i], t->stack, i);
    }
    if (Thread* t = stackDirtyAboveTop(m)) {
        std::fprintf(stderr, "collector: a VM stack holds a value above its top %d\n", t->top);
        std::abort();
    }
    while (!w.todo.empty()) {
        GcWalkItem it = w.todo.back();
        w.todo.pop_back();
        Block* b = it.block;
        if (b->colour == COLOUR_VISITED) continue;
        if (b->colour == m->dead) walkFail(m, it, "unmarked");
        if (b->colour != m->live) walkFail(m, it, "still gray");
        b->colour = COLOUR_VISITED;
        w.origin = it.origin;
        if (blockKind(b) == BlockKind::Table) {
            for (int64_t i = 0; i < tableSize(b); i++) walkPush(&w, blockSlots(b)[i], b, i);
        } else if (blockKind(b) == BlockKind::External) {
            if (MarkFn mark = externalMark(b)) {
                w.holder = b;
                m->walk = &w;
                mark(m, externalPointer(b));
                m->walk = nullptr;
            }
        }
    }
    for (Block* b = m->allBlocks; b; b = b->next)
        if (b->colour == COLOUR_VISITED) b->colour = m->live;
}
