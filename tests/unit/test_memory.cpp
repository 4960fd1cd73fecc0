#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "extroots.h"
#include "vm_fixture.h"

// ---------------------------------------------------------------- values

TEST(Value, IntegersWrapAt31Bits) {
    struct {
        int32_t in;
        int32_t out;
    } cases[] = {
        {0, 0}, {1, 1}, {-1, -1}, {0x3FFFFFFF, 0x3FFFFFFF}, {-0x40000000, -0x40000000},
        {0x40000000, -0x40000000}, {0x7FFFFFFF, -1}, {INT32_MIN, 0},
    };
    for (auto& c : cases) {
        Value v = valueFromInt(c.in);
        EXPECT_EQ(valueToInt(v), c.out) << c.in;
        EXPECT_EQ(v & 1, 0u) << "an integer is never odd";
        EXPECT_FALSE(valueIsRef(v));
    }
    // Sign extension to the whole word.
    EXPECT_EQ((intptr_t)valueFromInt(-1), (intptr_t)-2);
}

TEST(Value, FloatsClearTheLowBit) {
    const float nan = std::nanf("");
    uint32_t odd = 0x3F800001;   // 1.0000001f
    float oddFloat;
    std::memcpy(&oddFloat, &odd, 4);
    for (float f : {0.0f, -0.0f, 1.5f, -1e30f, nan, INFINITY, -INFINITY, oddFloat, 1e-45f}) {
        Value v = valueFromFloat(f);
        EXPECT_EQ(v & 1, 0u);
        EXPECT_FALSE(valueIsRef(v));
    }
    EXPECT_EQ((uint32_t)valueFromFloat(oddFloat), 0x3F800000u);
    EXPECT_TRUE(std::signbit(valueToFloat(valueFromFloat(-0.0f))));
    EXPECT_NE(valueFromFloat(-0.0f), valueFromFloat(0.0f));
    EXPECT_TRUE(std::isnan(valueToFloat(valueFromFloat(nan))));
    EXPECT_EQ((intptr_t)valueFromFloat(-2.0f), (intptr_t)(int32_t)0xC0000000u);
}

TEST(Value, NilAndBooleans) {
    EXPECT_FALSE(valueIsRef(NIL));
    EXPECT_TRUE(valueIsFalse(NIL));
    EXPECT_TRUE(valueIsFalse(valueFromInt(0)));
    EXPECT_FALSE(valueIsFalse(valueFromInt(1)));
    EXPECT_FALSE(valueIsFalse(valueFromInt(-1)));
    EXPECT_EQ(valueFromBool(true), valueFromInt(1));
    EXPECT_EQ(valueTable(NIL), nullptr);
    EXPECT_EQ(valueBinary(valueFromInt(5)), nullptr);
}

TEST(Memory, ErrorNames) {
    struct {
        int code;
        const char* text;
    } cases[] = {{-1, "Out of memory"},    {-2, "Unknown Operand"},
                 {-3, "Division by zero"}, {-4, "Bad implementation on 'return'"},
                 {-5, "Syntax error"},     {-6, "Typechecking error"},
                 {-7, "File not found"},   {-8, "Link error"},
                 {-9, "Unknown error"},    {1, "Unknown error"},
                 {0, "Unknown error"}};
    for (auto& c : cases) EXPECT_STREQ(errorName(c.code), c.text) << c.code;
}

// ---------------------------------------------------------------- helpers

static int forgetCount[16];
static void countingForget(Memory*, void* p, int) { forgetCount[(intptr_t)p]++; }

// The C object of an External that holds one value.
static Value marked;
static void markOne(Memory* m, void*) { memoryMark(m, marked); }

static bool inHeap(Memory* m, Block* b) {
    for (Block* list : {m->allBlocks, m->sweepList})
        for (Block* x = list; x; x = x->next)
            if (x == b) return true;
    return false;
}

// An empty VM stack, and a collector that runs only when the test steps it,
// whatever ZLK_GCSTRESS says.
static Thread* steppedOnly(TestVm& vm) {
    vm.m->stress = 0;
    Thread* th = vm.th();
    stackDrop(th, th->top + 1);
    return th;
}

// Steps the collector one block at a time until the condition holds.
template <class F>
static void stepUntil(Memory* m, F cond) {
    for (int i = 0; i < 1000000 && !cond(); i++) memoryGC(m, 1);
    ASSERT_TRUE(cond());
}

// ---------------------------------------------------------------- collector

TEST(Collector, StoreIntoScannedTableDuringMarkSurvives) {
    TestVm vm;
    Memory* m = vm.m;
    Thread* th = vm.th();
    stackPushmalloc(th, 1, BlockKind::Table);   // U, holds X
    stackPushstring(th, "survivor");
    memorySet(m, valueToBlock(stackGet(th, 1)), 0, stackGet(th, 0));
    stackDrop(th, 1);
    stackPushmalloc(th, 1, BlockKind::Table);   // T, scanned before U
    Block* u = valueToBlock(stackGet(th, 1));
    Block* t = valueToBlock(stackGet(th, 0));
    Block* x = valueToBlock(blockSlots(u)[0]);
    memoryFullGC(m);   // a new cycle: everything is dead-coloured again
    ASSERT_EQ(m->gcState, GC_MARK);
    stepUntil(m, [&] { return t->colour == m->live; });
    ASSERT_NE(u->colour, m->live) << "U must still be unscanned";
    ASSERT_EQ(x->colour, m->dead);
    // Move X from the unscanned U into the scanned T.
    memorySet(m, t, 0, valueFromBlock(x));
    memorySet(m, u, 0, NIL);
    EXPECT_EQ(vm.m->gray, x) << "the barrier grays X";
    EXPECT_EQ(memoryVerify(m), nullptr);
    memoryFullGC(m);
    memoryFullGC(m);
    ASSERT_TRUE(inHeap(m, x));
    EXPECT_STREQ(binaryBytes(x), "survivor");
    EXPECT_EQ(memoryVerify(m), nullptr);
}

TEST(Collector, StoreDuringSweepGraysNothing) {
    TestVm vm;
    Memory* m = vm.m;
    Thread* th = vm.th();
    stackPushmalloc(th, 1, BlockKind::Table);
    stackPushstring(th, "x");
    memoryFullGC(m);
    stepUntil(m, [&] { return m->gcState == GC_SWEEP; });
    Block* t = valueToBlock(stackGet(th, 1));
    memorySet(m, t, 0, stackGet(th, 0));
    EXPECT_EQ(m->gray, nullptr);
}

TEST(Collector, BlockDroppedDuringMarkIsFreedInTheNextCycle) {
    TestVm vm;
    Memory* m = vm.m;
    Thread* th = vm.th();
    forgetCount[1] = 0;
    memoryFullGC(m);
    ASSERT_EQ(m->gcState, GC_MARK);
    stackPushExternal(th, (void*)1, countingForget, nullptr);
    stackDrop(th, 1);
    memoryFullGC(m);   // finishes the cycle in which it was made
    EXPECT_EQ(forgetCount[1], 0);
    memoryFullGC(m);
    EXPECT_EQ(forgetCount[1], 1);
}

TEST(Collector, FullGcInSweepOnlyFinishesTheSweep) {
    TestVm vm;
    Memory* m = vm.m;
    memoryFullGC(m);
    stepUntil(m, [&] { return m->gcState == GC_SWEEP; });
    memoryFullGC(m);
    EXPECT_EQ(m->gcState, GC_MARK);
    EXPECT_EQ(m->work, 0);   // the next cycle has just begun
}

// Runs the rest of the current cycle so that it ends with the given work.
static void endCycleWithWork(Memory* m, int64_t work) {
    stepUntil(m, [&] { return m->gcState == GC_SWEEP && m->sweepList == nullptr; });
    ASSERT_LT(m->work, work);
    memoryGC(m, (int)(work - m->work));
}

TEST(Collector, PeriodIsClampedAndLogged) {
    TestVm vm;
    Memory* m = vm.m;
    m->stress = 0;   // counts exact cycles
    Thread* th = vm.th();
    memoryFullGC(m);
    endCycleWithWork(m, 5000);
    EXPECT_EQ(m->period, 1000);
    EXPECT_NE(vm.logText().find("#GC : 5000(0/"), std::string::npos) << vm.logText();
    EXPECT_NE(vm.logText().find("->1000) "), std::string::npos);

    for (int i = 0; i < 1000; i++) {
        stackPushmalloc(th, 1, BlockKind::Table);
        stackDrop(th, 1);
    }
    memoryFullGC(m);   // they were made in this cycle; the next one frees them
    vm.clearLog();
    endCycleWithWork(m, 2000);
    EXPECT_EQ(m->period, 10);
    EXPECT_NE(vm.logText().find("#GC : 2000(1000/"), std::string::npos) << vm.logText();
}

TEST(Collector, GcLineFormat) {
    TestVm vm;
    Memory* m = vm.m;
    memoryFullGC(m);
    vm.clearLog();
    memoryFullGC(m);
    std::string log = vm.logText();
    int work, freed, start, period, size, percent;
    char unit, sign;
    ASSERT_EQ(std::sscanf(log.c_str(), "#GC : %d(%d/%d->%d) %d%c %d%c", &work, &freed, &start, &period, &size,
                          &unit, &percent, &sign),
              8)
        << log;
    EXPECT_EQ(unit, 'k');
    EXPECT_EQ(sign, '%');
    EXPECT_EQ(size, (int)(m->wordCount >> 8));
}

TEST(Collector, ForcedCollectionWhenTheHeapDoubles) {
    TestVm vm;
    Memory* m = vm.m;
    m->stress = 0;   // the ordinary rule, not the stress mode's
    Thread* th = vm.th();
    // Garbage of more than 0x40000 words in many blocks.
    for (int i = 0; i < 3000; i++) {
        stackPushmalloc(th, 100, BlockKind::Table);
        stackDrop(th, 1);
    }
    EXPECT_NE(vm.logText().find("force gc\n"), std::string::npos);
    EXPECT_LT(m->blockCount, 3000);
    EXPECT_EQ(memoryVerify(m), nullptr);
}

// Random heap shapes: every step keeps the heap's invariants, and nothing
// reachable is ever freed (AddressSanitizer checks the reads).
TEST(Collector, RandomHeapKeepsInvariants) {
    TestVm vm;
    Memory* m = vm.m;
    Thread* th = vm.th();
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; i++) {
        int depth = th->top + 1;
        switch (rng() % 8) {
            case 0: stackPushmalloc(th, rng() % 5, BlockKind::Table); break;
            case 1: stackPushstring(th, "some bytes"); break;
            case 2:
                if (depth > 0) stackDrop(th, 1 + (int)(rng() % (unsigned)std::min(depth, 3)));
                break;
            case 3:
            case 4:
                if (depth >= 2) {
                    Block* t = valueTable(stackGet(th, (int)(rng() % (unsigned)depth)));
                    Value v = stackGet(th, (int)(rng() % (unsigned)depth));
                    if (t && tableSize(t) > 0) memorySet(m, t, (int64_t)(rng() % (unsigned)tableSize(t)), v);
                }
                break;
            case 5:
                if (depth > 0 && valueTable(stackGet(th, 0)) && tableSize(valueTable(stackGet(th, 0))) > 0)
                    stackPush(th, blockSlots(valueTable(stackGet(th, 0)))[0]);
                break;
            default: memoryGC(m, 1); break;
        }
        const char* problem = memoryVerify(m);
        ASSERT_EQ(problem, nullptr) << "step " << i << ": " << problem;
        // Every reachable string still reads back.
        for (int k = 0; k <= th->top; k++) {
            Block* s = valueBinary(blockSlots(th->stack)[k]);
            if (s) {
                ASSERT_STREQ(binaryBytes(s), "some bytes");
            }
        }
    }
}

// ---------------------------------------------------------------- slices

// Steps the collector, checking the heap's invariants after every step.
template <class F>
static void stepVerifiedUntil(Memory* m, F cond) {
    for (int i = 0; i < 1000000 && !cond(); i++) {
        memoryGC(m, 1);
        const char* problem = memoryVerify(m);
        ASSERT_EQ(problem, nullptr) << "step " << i << ": " << problem;
    }
    ASSERT_TRUE(cond());
}

// Runs the rest of this cycle and a whole further one, checking every step.
static void collectVerified(Memory* m) {
    for (int phase = 0; phase < 4; phase++) {
        int state = phase % 2 ? GC_SWEEP : GC_MARK;
        stepVerifiedUntil(m, [&] { return m->gcState != state; });
    }
}

// A table is changed while its scan has stopped halfway: a value moved from
// its unscanned part or from a gray table into any slot, before, at or after
// the resume point, survives the cycle.
TEST(Collector, TableChangedWhileHalfScanned) {
    struct {
        int slot;        // where the value goes; the resume point is slot 20
        bool fromSelf;   // taken from the table's own unscanned slot 30, else from the gray table U
    } cases[] = {{5, true}, {19, true}, {20, true}, {25, true}, {5, false}, {20, false}, {35, false}};
    for (auto& c : cases) {
        TestVm vm;
        Memory* m = vm.m;
        Thread* th = vm.th();
        m->stress = 0;
        m->slice = 4;
        stackPushmalloc(th, 1, BlockKind::Table);    // U: scanned after T
        stackPushstring(th, "from U");
        memorySet(m, valueToBlock(stackGet(th, 1)), 0, stackGet(th, 0));
        stackDrop(th, 1);
        stackPushmalloc(th, 40, BlockKind::Table);   // T
        Block* u = valueToBlock(stackGet(th, 1));
        Block* t = valueToBlock(stackGet(th, 0));
        for (int i = 0; i < 40; i++) {
            stackPushstring(th, i == 30 ? "from T" : "filler");
            memorySet(m, t, i, stackGet(th, 0));
            stackDrop(th, 1);
        }
        memoryFullGC(m);   // everything is dead-coloured again
        stepVerifiedUntil(m, [&] { return m->scanning == t && m->scanAt == 20; });
        ASSERT_NE(u->colour, m->live) << "U is not scanned yet";
        Block* holder = c.fromSelf ? t : u;
        int64_t from = c.fromSelf ? 30 : 0;
        Value x = blockSlots(holder)[from];
        ASSERT_EQ(valueToBlock(x)->colour, m->dead) << c.slot;
        memorySet(m, t, c.slot, x);
        if (c.slot != from || holder != t) memorySet(m, holder, from, NIL);
        ASSERT_EQ(memoryVerify(m), nullptr) << c.slot;
        collectVerified(m);
        ASSERT_TRUE(inHeap(m, valueToBlock(x))) << c.slot;
        EXPECT_STREQ(binaryBytes(valueToBlock(x)), c.fromSelf ? "from T" : "from U") << c.slot;
    }
}

// The VM stack is itself scanned in slices, and the interpreter moves
// references in it with plain stores (returns, tail calls, locals): a value
// not scanned yet ends below the resume point and its old slot is cleared,
// or the stack grows into a new table, in the middle of its scan. The end of
// the mark phase scans the stack again, so every value survives.
TEST(Collector, StackChangedWhileHalfScanned) {
    for (bool grow : {false, true}) {
        TestVm vm;
        Memory* m = vm.m;
        Thread* th = steppedOnly(vm);
        m->slice = 4;
        for (int i = 0; i < 100; i++) stackPushstring(th, "on the stack");
        Block* old = th->stack;
        memoryFullGC(m);
        stepVerifiedUntil(m, [&] { return m->scanning == old && m->scanAt == 40; });
        if (!grow) {
            // As a return does: the top value moves into slot 20, the rest goes.
            Value* s = blockSlots(th->stack);
            s[20] = s[th->top];
            for (int i = 21; i <= th->top; i++) s[i] = NIL;
            th->top = 20;
            ASSERT_EQ(valueToBlock(s[20])->colour, m->dead);
            ASSERT_EQ(memoryVerify(m), nullptr);
        } else {
            // Past the stack's size: the values are copied into a new table,
            // which this cycle does not scan; then the new stack shrinks.
            while (th->stack == old) {
                stackPush(th, valueFromInt(th->top));
                ASSERT_EQ(memoryVerify(m), nullptr);
            }
            ASSERT_EQ(m->scanning, old);
            stackDrop(th, th->top + 1 - 60);
            ASSERT_EQ(memoryVerify(m), nullptr);
        }
        collectVerified(m);
        for (int k = 0; k <= th->top; k++) {
            Block* s = valueBinary(blockSlots(th->stack)[k]);
            ASSERT_NE(s, nullptr) << k;
            ASSERT_TRUE(inHeap(m, s));
            EXPECT_STREQ(binaryBytes(s), "on the stack");
        }
    }
}

// The check at the end of every mark phase stops the run at the first block
// the program still reaches that the sweep would free, and names its holder:
// here a reference stored into a scanned table without the barrier.
TEST(CollectorDeathTest, VerifierNamesAnUnmarkedBlockAndItsHolder) {
    auto broken = [] {
        TestVm vm;
        Memory* m = vm.m;
        Thread* th = vm.th();
        m->stress = 0;
        m->verify = 1;
        stackPushmalloc(th, 1, BlockKind::Table);   // u, which holds the string
        Block* u = valueToBlock(stackGet(th, 0));
        stackPushstring(th, "x");   // two words on either build
        memorySet(m, u, 0, stackGet(th, 0));
        stackDrop(th, 1);
        stackPushmalloc(th, 3, BlockKind::Table);   // t, scanned before u
        Block* t = valueToBlock(stackGet(th, 0));
        memoryFullGC(m);
        stepUntil(m, [&] { return t->colour == m->live; });
        ASSERT_EQ(valueToBlock(blockSlots(u)[0])->colour, m->dead);
        blockSlots(t)[2] = blockSlots(u)[0];   // no barrier
        memorySet(m, u, 0, NIL);
        memoryFullGC(m);
    };
    EXPECT_DEATH(broken(), "collector: a reachable binary block of 2 words is unmarked at the end of marking; "
                           "slot 2 of a table block of 3 words holds it \\(reached from a VM stack\\)");
}

// The check's other findings, each in a state a faulty native or collector
// would leave: a reference stored without the barrier into what an
// External's C object holds (the check sees it only through the mark
// function), a block grayed and then lost from the gray stack, a value left
// above a stack's top (the end of marking scans stacks only up to it).
TEST(CollectorDeathTest, VerifierNamesWhatElseItFinds) {
    enum Fault { HeldByC, LostGray, AboveTop };
    const struct {
        Fault fault;
        const char* message;
    } cases[] = {
        {HeldByC, "collector: a reachable binary block of 2 words is unmarked at the end of marking; "
                  "the C object of an external block holds it \\(reached from a VM stack\\)"},
        {LostGray, "collector: a reachable table block of 1 words is still gray at the end of marking; "
                   "slot 0 of a VM stack holds it \\(top 1\\)"},
        {AboveTop, "collector: a VM stack holds a value above its top 1"},
    };
    for (const auto& c : cases) {
        auto broken = [&] {
            TestVm vm;
            Memory* m = vm.m;
            Thread* th = steppedOnly(vm);
            m->verify = 1;
            stackPushmalloc(th, 1, BlockKind::Table);   // slot 0: u, which holds the string
            Block* u = valueToBlock(stackGet(th, 0));
            stackPushstring(th, "x");
            memorySet(m, u, 0, stackGet(th, 0));
            stackDrop(th, 1);
            marked = NIL;
            stackPushExternal(th, nullptr, nullptr, markOne);   // slot 1: e, scanned before u
            Block* e = valueToBlock(stackGet(th, 0));
            memoryFullGC(m);
            stepUntil(m, [&] { return e->colour == m->live; });
            ASSERT_NE(u->colour, m->live);
            if (c.fault == HeldByC) {
                marked = blockSlots(u)[0];   // no barrier
                memorySet(m, u, 0, NIL);
            } else if (c.fault == LostGray) {
                stepUntil(m, [&] { return !m->gray && !m->scanning; });
                u->colour = 0;   // gray, with no gray block after it, and off the gray stack
            } else {
                blockSlots(th->stack)[th->top + 1] = stackGet(th, 0);
            }
            memoryFullGC(m);
        };
        EXPECT_DEATH(broken(), c.message) << c.fault;
    }
}

// ---------------------------------------------------------------- stacks

TEST(Stack, GrowsAtThe128thPush) {
    TestVm vm;
    Thread* th = vm.th();
    stackDrop(th, th->top + 1);
    for (int i = 0; i < 127; i++) stackPush(th, valueFromInt(i));
    EXPECT_EQ(tableSize(th->stack), 128);
    EXPECT_EQ(vm.logText().find("## bigger stack"), std::string::npos);
    stackPush(th, valueFromInt(127));   // top index 127: the last slot
    EXPECT_EQ(tableSize(th->stack), 256);
    EXPECT_NE(vm.logText().find("## bigger stack 256\n"), std::string::npos);
    for (int i = 0; i < 128; i++) EXPECT_EQ(stackGet(th, 127 - i), valueFromInt(i));
}

TEST(Stack, CapSetsTheOverflowFlagAndNeverWritesPastTheTable) {
    TestVm vm;
    Thread* th = vm.th();
    int pushed = 0;
    while (!vm.m->stackOverflow && pushed < 2 * STACK_MAX_SLOTS) {
        stackPush(th, valueFromInt(pushed));
        pushed++;
    }
    EXPECT_TRUE(vm.m->stackOverflow);
    EXPECT_LE(tableSize(th->stack), STACK_MAX_SLOTS);
    EXPECT_LT(th->top, tableSize(th->stack));
    EXPECT_EQ(stackPush(th, valueFromInt(1)), NIL);
    EXPECT_EQ(stackGet(th, 0), valueFromInt(th->top));
}

TEST(Stack, DeftabAndDrop) {
    TestVm vm;
    Thread* th = vm.th();
    int before = th->top;
    stackDeftab(th, 0);
    EXPECT_EQ(th->top, before + 1);
    EXPECT_EQ(tableSize(valueTable(stackGet(th, 0))), 0);
    stackPush(th, valueFromInt(1));
    stackPush(th, valueFromInt(2));
    stackPush(th, valueFromInt(3));
    stackDeftab(th, 3);
    Block* t = valueTable(stackGet(th, 0));
    ASSERT_TRUE(t);
    EXPECT_EQ(blockSlots(t)[0], valueFromInt(1));
    EXPECT_EQ(blockSlots(t)[2], valueFromInt(3));
    EXPECT_EQ(th->top, before + 2);
    stackDrop(th, 2);
    EXPECT_EQ(th->top, before);
    EXPECT_EQ(blockSlots(th->stack)[before + 1], NIL) << "slots above the top are nil";
}

TEST(Stack, ImpossibleAllocationsPushNil) {
    TestVm vm;
    Thread* th = vm.th();
    for (int64_t words : {BLOCK_MAX_WORDS + 1, (int64_t)-1}) {
        EXPECT_EQ(stackPushmalloc(th, words, BlockKind::Table), NIL);
        EXPECT_EQ(stackGet(th, 0), NIL);
    }
    EXPECT_EQ(stackPushnosrc(th, BINARY_MAX_LENGTH + 1), NIL);
    EXPECT_EQ(stackPushnosrc(th, -5), NIL);
    Value s = stackPushbinary(th, "a\0b", 3);
    ASSERT_TRUE(valueBinary(s));
    EXPECT_EQ(binaryLength(valueBinary(s)), 3);
    EXPECT_EQ(binaryBytes(valueBinary(s))[3], 0);
}

// ---------------------------------------------------------------- externals

TEST(External, ReleasedOnceWhateverHappens) {
    for (int i = 0; i < 16; i++) forgetCount[i] = 0;
    {
        TestVm vm;
        Thread* th = vm.th();
        stackPushExternal(th, (void*)1, countingForget, nullptr);   // released twice by hand
        Block* b = valueToBlock(stackGet(th, 0));
        memoryExternalRelease(vm.m, b, 1);
        memoryExternalRelease(vm.m, b, 1);
        EXPECT_EQ(forgetCount[1], 1);
        EXPECT_EQ(externalPointer(b), nullptr);
        EXPECT_EQ(valueExternal(stackGet(th, 0), countingForget), nullptr);
        stackPushExternal(th, (void*)2, countingForget, nullptr);   // garbage
        stackDrop(th, 1);
        stackPushExternal(th, (void*)3, countingForget, nullptr);   // alive until teardown
        EXPECT_EQ(valueExternal(stackGet(th, 0), countingForget), (void*)3);
        memoryFullGC(vm.m);
        memoryFullGC(vm.m);
        EXPECT_EQ(forgetCount[2], 1);
        EXPECT_EQ(forgetCount[3], 0);
    }
    EXPECT_EQ(forgetCount[1], 1);
    EXPECT_EQ(forgetCount[2], 1);
    EXPECT_EQ(forgetCount[3], 1);
}

TEST(External, MarkFunctionKeepsItsValuesAlive) {
    TestVm vm;
    Thread* th = vm.th();
    stackPushstring(th, "held by C");
    marked = stackGet(th, 0);
    stackPushExternal(th, (void*)4, countingForget, markOne);
    stackSet(th, 1, stackGet(th, 0));
    stackDrop(th, 1);
    for (int i = 0; i < 3; i++) memoryFullGC(vm.m);
    EXPECT_STREQ(binaryBytes(valueToBlock(marked)), "held by C");
}

// ---------------------------------------------------------------- natives

static int dummyNative(Thread*, void*) { return 0; }

TEST(Natives, DumpRowsIncludingATypeRow) {
    TestVm vm;
    vm.m->dump = 1;
    const char* names[] = {"f", nullptr, "K"};
    const intptr_t vals[] = {nativeValue(dummyNative), nativeValue(2), nativeValue(7)};
    const int codes[] = {2, NATIVE_TYPE, NATIVE_CONST};
    const char* types[] = {"fun[I I]I", "Thing", "I"};
    std::fflush(stdout);
    char path[] = "/tmp/zlk-dump-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    EXPECT_EQ(memoryAddNative(vm.m, 3, names, vals, codes, types, vm.m), 0);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out(4096, 0);
    lseek(fd, 0, SEEK_SET);
    out.resize((size_t)read(fd, out.data(), out.size()));
    close(fd);
    unlink(path);
    EXPECT_EQ(out, "f;2;fun[I I]I\n;-1;Thing\nK;-2;I\n");
    EXPECT_NE(interpreterFindNative(vm.m->interpreter, "f"), nullptr);
    EXPECT_EQ(interpreterFindNative(vm.m->interpreter, "K"), nullptr) << "constants are not functions";
}

// The collector's switches are read once, when the context is made; "0"
// is off like an unset variable.
TEST(Memory, CollectorSwitches) {
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    } saved[] = {{"ZLK_GCSTRESS", "", false}, {"ZLK_GCSLICE", "", false}, {"ZLK_GCVERIFY", "", false}};
    for (Saved& s : saved)
        if (const char* v = std::getenv(s.name)) s.value = v, s.set = true;
    const struct {
        const char* stress;
        const char* slice;
        const char* verify;
        int wantStress, wantSlice, wantVerify;
    } cases[] = {{"0", "0", "0", 0, GC_SLICE, 0}, {"", "", "", 0, GC_SLICE, 0}, {"1", "1", "1", 1, 1, 1},
                 {"5", "3", "2", 5, 3, 1},         {"on", "x", "on", 1, 1, 1}};
    for (const auto& c : cases) {
        setenv("ZLK_GCSTRESS", c.stress, 1);
        setenv("ZLK_GCSLICE", c.slice, 1);
        setenv("ZLK_GCVERIFY", c.verify, 1);
        TestVm vm;
        EXPECT_EQ(vm.m->stress, c.wantStress) << "ZLK_GCSTRESS=" << c.stress;
        EXPECT_EQ(vm.m->slice, c.wantSlice) << "ZLK_GCSLICE=" << c.slice;
        EXPECT_EQ(vm.m->verify, c.wantVerify) << "ZLK_GCVERIFY=" << c.verify;
    }
    for (const Saved& s : saved) {
        if (s.set) setenv(s.name, s.value.c_str(), 1);
        else unsetenv(s.name);
    }
}

TEST(Memory, AbortAndAlive) {
    TestVm vm;
    EXPECT_FALSE(memoryAlive(vm.m)) << "nothing registered: the loop ends";
    EXPECT_EQ(vm.m->exitState, 1);
    TestVm vm2;
    memoryAbort(vm2.m, 0);
    EXPECT_EQ(vm2.m->exitState, 2);
    memoryAbort(vm2.m, 1);
    EXPECT_EQ(vm2.m->exitState, 1);
}

// ---------------------------------------------------------------- registry

TEST(Extroots, SameKeyTwiceNewestFirst) {
    TestVm vm;
    Thread* th = vm.th();
    int id = extrootsGetavailableid(vm.m);
    EXPECT_EQ(extrootsGetavailableid(vm.m), id + 1);
    stackPush(th, valueFromInt(10));
    extrootsRegister(th, id, 5);
    stackPush(th, valueFromInt(20));
    int depth = th->top;
    EXPECT_EQ(extrootsRegister(th, id, 5), valueFromInt(20));
    EXPECT_EQ(th->top, depth) << "the stack is left as it was";
    EXPECT_EQ(extrootsSearch(vm.m, id, 5), valueFromInt(20));
    EXPECT_TRUE(memoryAlive(vm.m));
    EXPECT_EQ(extrootsRemove(vm.m, id, 5), 0);
    EXPECT_EQ(extrootsSearch(vm.m, id, 5), valueFromInt(10));
    EXPECT_TRUE(memoryAlive(vm.m));
    EXPECT_EQ(extrootsRemove(vm.m, id, 5), 0);
    EXPECT_EQ(extrootsSearch(vm.m, id, 5), NIL);
    EXPECT_EQ(extrootsRemove(vm.m, id, 5), -1);
    EXPECT_TRUE(extrootsEmpty(vm.m));
    EXPECT_FALSE(memoryAlive(vm.m));
}

TEST(Extroots, KeysAreToldApartByAllTheirBits) {
    TestVm vm;
    Thread* th = vm.th();
    int32_t keys[] = {1, 0x10001, 0x20001, 0x7FFF0001, -1, (int32_t)0x80000001u};
    for (int32_t k : keys) {
        stackPush(th, valueFromInt(k & 0xFFFFF));
        extrootsRegister(th, 3, k);
        stackDrop(th, 1);
    }
    for (int32_t k : keys) EXPECT_EQ(extrootsSearch(vm.m, 3, k), valueFromInt(k & 0xFFFFF)) << k;
    EXPECT_EQ(extrootsSearch(vm.m, 4, 1), NIL) << "another id";
    EXPECT_EQ(extrootsRemove(vm.m, 3, 0x20001), 0);
    EXPECT_EQ(extrootsSearch(vm.m, 3, 0x20001), NIL);
    EXPECT_EQ(extrootsSearch(vm.m, 3, 0x10001), valueFromInt(0x10001));
}

TEST(Extroots, RegisteredValueSurvivesWithoutOtherReferences) {
    TestVm vm;
    Thread* th = vm.th();
    vm.m->stress = 1;   // a full collection at every allocation
    stackPushstring(th, "kept by the registry");
    extrootsRegister(th, 0, 77);
    stackDrop(th, 1);
    for (int i = 0; i < 50; i++) {
        stackPushstring(th, "garbage");
        stackDrop(th, 1);
    }
    Block* s = valueBinary(extrootsSearch(vm.m, 0, 77));
    ASSERT_TRUE(s);
    EXPECT_STREQ(binaryBytes(s), "kept by the registry");
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}

TEST(Collector, DeepStackDoesNotForceACollectionAtEveryAllocation) {
    TestVm vm;
    Memory* m = vm.m;
    Thread* th = vm.th();
    m->stress = 0;
    for (int i = 0; i < 300000; i++) stackPush(th, valueFromInt(i));   // most of the heap: one block
    memoryFullGC(m);
    vm.clearLog();
    for (int i = 0; i < 20000; i++) {
        stackPushmalloc(th, 2, BlockKind::Table);
        stackDrop(th, 1);
    }
    std::string log = vm.logText();
    size_t forced = 0;
    for (size_t p = log.find("force gc"); p != std::string::npos; p = log.find("force gc", p + 1)) forced++;
    EXPECT_LT(forced, 20u);
    // A heap of many garbage blocks is still collected by force.
    memoryFullGC(m);
    stackDrop(th, th->top + 1);
    for (int i = 0; i < 200000; i++) {
        stackPushmalloc(th, 4, BlockKind::Table);
        stackDrop(th, 1);
    }
    EXPECT_LT(m->blockCount, 200000);
}

// Requests whose byte size overflows 32 bits on the i386 build are refused
// before any allocation, never made short.
TEST(Stack, SizesThatOverflow32BitsGiveNil) {
    if (sizeof(Value) != 4) GTEST_SKIP() << "only the 32-bit build can be asked for this safely";
    TestVm vm;
    Thread* th = vm.th();
    for (int64_t words : {(int64_t)0x20000000, (int64_t)0x3FFFFFFF, BLOCK_MAX_WORDS}) {
        EXPECT_EQ(stackPushmalloc(th, words, BlockKind::Table), NIL) << words;
    }
    EXPECT_EQ(stackPushnosrc(th, 0x7FFFFFF0), NIL);
    EXPECT_EQ(stackPushnosrc(th, BINARY_MAX_LENGTH + 1), NIL);
}

// A table of plain numbers is passed over by the scan; once it receives a
// reference it is scanned again, in this cycle and the next ones.
TEST(Collector, NumberTableThatReceivesAReferenceKeepsItAlive) {
    TestVm vm;
    Memory* m = vm.m;
    Thread* th = vm.th();
    m->stress = 0;
    stackPushmalloc(th, 1000, BlockKind::Table);
    Block* t = valueToBlock(stackGet(th, 0));
    for (int i = 0; i < 1000; i++) memorySet(m, t, i, valueFromInt(i));
    for (int cycle = 0; cycle < 3; cycle++) {
        memoryFullGC(m);
        stepUntil(m, [&] { return t->colour == m->live; });   // t scanned
        stackPushstring(th, "only in the table");
        memorySet(m, t, (cycle * 7) % 1000, stackGet(th, 0));
        stackDrop(th, 1);
        for (int k = 0; k < 3; k++) memoryFullGC(m);
        Block* s = valueBinary(blockSlots(t)[(cycle * 7) % 1000]);
        ASSERT_TRUE(s);
        EXPECT_STREQ(binaryBytes(s), "only in the table");
        EXPECT_EQ(memoryVerify(m), nullptr);
    }
}

// Small blocks are reused after a collection: every size, across the size
// where blocks stop coming from the pool, keeps its content while its
// neighbours are freed and made again.
TEST(Collector, BlocksOfEverySizeAreReusedIntact) {
    TestVm vm;
    Memory* m = vm.m;
    Thread* th = vm.th();
    auto fill = [&](int round) {
        for (int words = 0; words < 80; words++) {
            Block* t = valueTable(stackPushmalloc(th, words, BlockKind::Table));
            ASSERT_NE(t, nullptr);
            for (int j = 0; j < words; j++) blockSlots(t)[j] = valueFromInt(round * 100000 + words * 100 + j);
        }
    };
    auto check = [&](int round, int depth) {
        for (int words = 0; words < 80; words++) {
            Block* t = valueTable(stackGet(th, depth + 79 - words));
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(tableSize(t), words);
            for (int j = 0; j < words; j++)
                ASSERT_EQ(valueToInt(blockSlots(t)[j]), round * 100000 + words * 100 + j);
        }
    };
    fill(1);
    fill(2);
    for (int round = 3; round < 8; round++) {
        // Drop the newer set, collect it, and make another in its place.
        stackDrop(th, 80);
        memoryFullGC(m);
        memoryFullGC(m);
        fill(round);
        ASSERT_EQ(memoryVerify(m), nullptr);
        check(round, 0);
        check(1, 80);
    }
}
