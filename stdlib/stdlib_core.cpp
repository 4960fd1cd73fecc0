/*
 * Shared stack helpers for the native packages, and the core natives for integers, lists, tables,
 * echo, time, system calls and argument binding. Natives read their arguments from the thread's
 * stack, index 0 being the last. Each pushes a result and hands it to stackResult or
 * stackResultTop, which put it in place of the arguments. A failed push is seen by comparing
 * th->top before and after, and usually yields nil. Lists are chains of two-slot cells, the value
 * in slot 0 and the next cell in slot 1; a ListBuilder keeps head and tail in stack slots so a
 * list can be built front to back.
 */
#include "stdlib_core.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filesystem.h"
#include "native.h"
#include "stdlib_strjson.h"
#include "stdlib_strxml.h"
#include "util.h"

// ---------------------------------------------------------------- helpers

int _listBegin(Thread* th, ListBuilder* b) {
    // th->top is the index of the top slot, so b->at is the first of the two slots pushed: the
    // head at b->at and the tail at b->at + 1.
    int base = th->top;
    b->at = base + 1;
    stackPush(th, NIL);
    stackPush(th, NIL);
    // A push that fails leaves top unmoved; whatever was pushed is dropped again, so on failure
    // the stack is as it was.
    if (th->top == base + 2) return 0;
    stackDrop(th, th->top - base);
    return -1;
}

int _listAppend(Thread* th, ListBuilder* b) {
    // The value to append must be on top at the call; the new cell is pushed above it.
    int base = th->top;   // the value
    // The cell is a two-slot table: the value goes in slot 0 and the next cell in slot 1.
    Value cell = stackPushmalloc(th, 2, BlockKind::Table);
    if (th->top != base + 1 || cell == NIL) {
        // The + 1 drops the value too, so on failure as on success the value leaves the stack.
        stackDrop(th, th->top - base + 1);
        return -1;
    }
    Memory* m = th->memory;
    Block* c = valueToBlock(cell);
    memorySet(m, c, 0, stackGet(th, 1));
    Value* s = blockSlots(th->stack);
    // An empty list takes the cell as its head; otherwise the old tail's slot 1 is linked to it.
    // Appending a then b gives head cellA, cellA's slot 1 cellB, tail cellB.
    if (s[b->at] == NIL) memorySet(m, th->stack, b->at, cell);
    else memorySet(m, valueToBlock(s[b->at + 1]), 1, cell);
    // Dropping the cell and the value leaves the stack as it stood before the value was pushed,
    // with head and tail updated in their slots.
    memorySet(m, th->stack, b->at + 1, cell);
    stackDrop(th, 2);
    return 0;
}

// Valid only between _listBegin and _listResult, while b->at still names the head slot.
Value _listHead(Thread* th, ListBuilder* b) { return blockSlots(th->stack)[b->at]; }

// Empties the list being built; cells already made are no longer reached from it.
void _listReset(Thread* th, ListBuilder* b) {
    memorySet(th->memory, th->stack, b->at, NIL);
    memorySet(th->memory, th->stack, b->at + 1, NIL);
}

int _listResult(Thread* th, ListBuilder* b, int nargs, bool failed) {
    // The head is read before the drop, which removes the two list slots and everything above
    // them.
    Value result = failed ? NIL : _listHead(th, b);
    // Dropping top - (at - 1) slots brings top back to where it stood before _listBegin.
    stackDrop(th, th->top - (b->at - 1));
    return stackResult(th, nargs, result);
}

int64_t _listLength(Value list) {
    int64_t n = 0;
    // Counts cells until _listCell finds none, so a nil list counts 0.
    for (Block* c = _listCell(list); c; c = _listCell(_listNext(c))) n++;
    return n;
}

bool _stackRoom(Thread* th, int n) {
    // Room means top + n + 1 stays below the stack's size: top 10, n 1 and 12 slots make it grow.
    while (th->top + n + 1 >= tableSize(th->stack)) {
        // Refuses once twice the current size would pass STACK_MAX_SLOTS.
        if (tableSize(th->stack) * 2 > STACK_MAX_SLOTS) return false;
        // A growth that fails here is not the end of the run, as in a push.
        int overflow = th->memory->stackOverflow;
        if (threadBigger(th) != 0) {
            // The saved flag is put back, so the failed growth is reported only through the false
            // result.
            th->memory->stackOverflow = overflow;
            return false;
        }
    }
    return true;
}

bool _wrapTop(Thread* th, int cons) {
    // One more slot is needed for the table pushed above the value.
    if (!_stackRoom(th, 1)) return false;
    Block* t = _pushTable(th, 2);
    if (!t) return false;
    // The constructor number is an integer and is stored directly; the value itself goes through
    // memorySet.
    blockSlots(t)[0] = valueFromInt(cons);
    memorySet(th->memory, t, 1, stackGet(th, 1));
    // The table takes over the value's slot and the extra slot is dropped, so the stack height
    // ends as it began.
    stackSet(th, 1, stackGet(th, 0));
    stackDrop(th, 1);
    return true;
}

Block* _pushBinary(Thread* th, int64_t length) {
    // A negative or oversized length gives nullptr without touching the stack.
    if (length < 0 || length > BINARY_MAX_LENGTH) return nullptr;
    int base = th->top;
    Value v = stackPushnosrc(th, length);
    // A push that did not happen leaves top unmoved; one that pushed nil is popped again, so on
    // nullptr the stack is as it was.
    if (th->top != base + 1) return nullptr;
    if (v == NIL) {
        stackDrop(th, 1);
        return nullptr;
    }
    return valueToBlock(v);
}

// The new buffer replaces nargs arguments; nil when it cannot be made.
int _resultBytes(Thread* th, int nargs, const char* bytes, int64_t length) {
    Block* r = _pushBinary(th, length);
    if (!r) return stackResult(th, nargs, NIL);
    // A zero length skips the copy, so bytes may be null for an empty result.
    if (length) std::memcpy(binaryBytes(r), bytes, (size_t)length);
    return stackResultTop(th, nargs);
}

Block* _pushTable(Thread* th, int64_t slots) {
    // The same checks and failure handling as _pushBinary, with BLOCK_MAX_WORDS as the limit.
    if (slots < 0 || slots > BLOCK_MAX_WORDS) return nullptr;
    int base = th->top;
    Value v = stackPushmalloc(th, slots, BlockKind::Table);
    if (th->top != base + 1) return nullptr;
    if (v == NIL) {
        stackDrop(th, 1);
        return nullptr;
    }
    return valueToBlock(v);
}

// Pushes the integers and makes a tuple of them, which replaces the nargs
// arguments; nil when the stack is full.
static int resultTuple(Thread* th, int nargs, const int32_t* values, int n) {
    int base = th->top;
    for (int i = 0; i < n; i++) stackPush(th, valueFromInt(values[i]));
    // If any push fails, the ones that succeeded are dropped and the result is nil.
    if (th->top != base + n) {
        stackDrop(th, th->top - base);
        return stackResult(th, nargs, NIL);
    }
    stackDeftab(th, n);
    return stackResultTop(th, nargs);
}

// A time argument: the integer's 31 bits read as unsigned, so that every time
// up to 2^31 - 1 seconds passes; nil reads as 0.
static time_t argTime(Value v) { return (time_t)((uint32_t)v >> 1); }

// A time result in the wrap-around form of every integer.
static Value valueFromTime(time_t t) { return valueFrom32((uint32_t)(int64_t)t << 1); }

// ---------------------------------------------------------------- core

static int stdlib_orvane(Thread* th, void*) { return stackResult(th, 0, valueFromInt(0xFFC000)); }
// With no arguments, pushing the string is enough to leave it as the result.
static int stdlib_platform(Thread* th, void*) { return stackPushstring(th, "linux"), 0; }
static int stdlib_version(Thread* th, void*) { return stackPushstring(th, "3.0.0"), 0; }
// A missing path model, or one without a guid, gives nil.
static int stdlib_guid(Thread* th, void*) {
    PathModel* p = th->memory->paths;
    if (p && p->guid) stackPushstring(th, p->guid);
    else stackPush(th, NIL);
    return 0;
}
static int stdlib_gl(Thread* th, void*) { return stackPushstring(th, "GL"), 0; }

// One row per native, in registration order.
static constexpr NativeRow corerows[] = {
    {"orvane", stdlib_orvane, 0, "fun[]I", "(): the integer 0xFFC000; never nil"},
    {"platform", stdlib_platform, 0, "fun[]S", "(): the platform's name, \"linux\"; never nil"},
    {"version", stdlib_version, 0, "fun[]S", "(): the system's version text, \"3.0.0\"; never nil"},
    {"guid", stdlib_guid, 0, "fun[]S", "(): the GUID of the path model; nil when it has none"},
    {"gl", stdlib_gl, 0, "fun[]S", "(): the name of the graphics interface, \"GL\"; never nil"},
};

// ---------------------------------------------------------------- integers

static int stdlib_abs(Thread* th, void*) {
    Value v = stackGet(th, 0);
    // Returning 0 leaves the nil argument as the result.
    if (v == NIL) return 0;
    int32_t n = valueToInt(v);
    // Unsigned, so that the most negative integer stays itself.
    uint32_t a = n < 0 ? 0u - (uint32_t)n : (uint32_t)n;
    return stackResult(th, 1, valueFromUint(a));
}
static int stdlib_max(Thread* th, void*) {
    Value a = stackGet(th, 1), b = stackGet(th, 0);
    // Both are compared as integers, so nil reads as 0, but the original value is returned; on a
    // tie the first argument wins.
    return stackResult(th, 2, valueToInt(b) > valueToInt(a) ? b : a);
}
static int stdlib_min(Thread* th, void*) {
    Value a = stackGet(th, 1), b = stackGet(th, 0);
    return stackResult(th, 2, valueToInt(b) < valueToInt(a) ? b : a);
}
// Only the low 16 bits of the C library's rand are kept.
static int stdlib_rand(Thread* th, void*) { return stackResult(th, 0, valueFromInt(std::rand() & 0xFFFF)); }
static int stdlib_srand(Thread* th, void*) {
    // Returning 0 leaves seed as the result.
    zelkSrand(valueToInt(stackGet(th, 0)));
    return 0;
}

// One row per native, in registration order.
static constexpr NativeRow stdlibintrows[] = {
    {"abs", stdlib_abs, 1, "fun[I]I", "(n): the magnitude of n, the most negative integer staying itself; nil for nil"},
    {"max", stdlib_max, 2, "fun[I I]I", "(a, b): the greater of a and b (nil reads as 0 and may be given back)"},
    {"min", stdlib_min, 2, "fun[I I]I", "(a, b): the smaller of a and b (nil reads as 0 and may be given back)"},
    {"rand", stdlib_rand, 0, "fun[]I", "(): a pseudo-random integer from 0 to 65535; never nil"},
    {"srand", stdlib_srand, 1, "fun[I]I", "(seed): seeds the generators (nil is 0); seed"},
};

// ---------------------------------------------------------------- lists

static int stdlib_hd(Thread* th, void*) {
    // Slot 0 of a cell is its element; when _listCell finds no cell the result is nil.
    Block* c = _listCell(stackGet(th, 0));
    return stackResult(th, 1, c ? blockSlots(c)[0] : NIL);
}
static int stdlib_tl(Thread* th, void*) {
    // Slot 1 is the rest of the list.
    Block* c = _listCell(stackGet(th, 0));
    return stackResult(th, 1, c ? blockSlots(c)[1] : NIL);
}
// The count is cut to 32 bits for the result.
static int stdlib_listlen(Thread* th, void*) {
    return stackResult(th, 1, valueFromInt((int32_t)_listLength(stackGet(th, 0))));
}
static int stdlib_listnth(Thread* th, void*) {
    Value n = stackGet(th, 0);
    // A nil index gives nil rather than reading as 0.
    if (n == NIL) return stackResult(th, 2, NIL);
    int32_t i = valueToInt(n);
    // Each step moves one cell on; running out of cells before i reaches 0 gives nil.
    Block* c = i < 0 ? nullptr : _listCell(stackGet(th, 1));
    for (; c && i > 0; i--) c = _listCell(_listNext(c));
    return stackResult(th, 2, c ? blockSlots(c)[0] : NIL);
}
static int stdlib_listend(Thread* th, void*) {
    Value n = stackGet(th, 0);
    if (n == NIL) return stackResult(th, 2, NIL);
    int32_t i = valueToInt(n);
    Value l = stackGet(th, 1);
    if (i < 0) return stackResult(th, 2, l);
    // Drops i + 1 cells; fewer cells than that give nil.
    Block* c = _listCell(l);
    for (; c && i > 0; i--) c = _listCell(_listNext(c));
    // With l = a::b::c, n 0 gives b::c, n 2 gives the empty end, nil, and n 3 runs past it and
    // gives nil too.
    return stackResult(th, 2, c ? _listNext(c) : NIL);
}

// The second slot of the first pair of the list (at 1) that the match function
// accepts for the key (at 0); nil pairs are skipped.
template <typename Match>
static int listSwitch(Thread* th, Match match) {
    Value key = stackGet(th, 0);
    // Each element must itself be a two-slot cell; a list cell has the same shape, which is how
    // listswitchl finds an inner list by its head and returns its tail.
    for (Block* c = _listCell(stackGet(th, 1)); c; c = _listCell(_listNext(c))) {
        Block* pair = _listCell(blockSlots(c)[0]);
        // The first match wins; later pairs with the same key are never looked at.
        if (pair && match(key, blockSlots(pair)[0])) return stackResult(th, 2, blockSlots(pair)[1]);
    }
    return stackResult(th, 2, NIL);
}

// A nil key matches only a nil string; strings compare up to their first NUL.
static bool sameString(Value key, Value v, bool caseless) {
    Block* k = valueBinary(key);
    if (!k) return v == NIL;
    Block* s = valueBinary(v);
    if (!s) return false;
    return caseless ? !strcasecmp(binaryBytes(k), binaryBytes(s)) : !std::strcmp(binaryBytes(k), binaryBytes(s));
}

static int stdlib_listswitch(Thread* th, void*) {
    // Values compare as they stand, without looking into strings; the str variants compare string
    // contents.
    return listSwitch(th, [](Value key, Value v) { return key == v; });
}
static int stdlib_listswitchstr(Thread* th, void*) {
    return listSwitch(th, [](Value key, Value v) { return sameString(key, v, false); });
}
static int stdlib_listswitchstri(Thread* th, void*) {
    return listSwitch(th, [](Value key, Value v) { return sameString(key, v, true); });
}

// One row per native, in registration order.
static constexpr NativeRow stdliblistrows[] = {
    {"hd", stdlib_hd, 1, "fun[list u0]u0", "(l): the first element; nil for an empty list"},
    {"tl", stdlib_tl, 1, "fun[list u0]list u0", "(l): the list without its first cell; nil for an empty list"},
    {"listlen", stdlib_listlen, 1, "fun[list u0]I", "(l): the number of cells; 0 for nil"},
    {"listnth", stdlib_listnth, 2, "fun[list u0 I]u0", "(l, n): element n counted from 0; nil when n is nil, negative or past the end"},
    {"listend", stdlib_listend, 2, "fun[list u0 I]list u0",
     "(l, n): l with n + 1 cells dropped; l itself when n < 0, nil when n is nil or l is too short"},
    {"listswitch", stdlib_listswitch, 2, "fun[list[u0 u1]u0]u1",
     "(pairs, key): the second item of the first pair whose first item is key; nil when none is"},
    {"listswitchl", stdlib_listswitch, 2, "fun[list list u0 u0]list u0",
     "(lists, key): the tail of the first inner list whose head is key; nil when none is"},
    {"listswitchstr", stdlib_listswitchstr, 2, "fun[list[S u0]S]u0",
     "(pairs, key): the value of the first pair whose string equals key; nil when none does"},
    {"listswitchlstr", stdlib_listswitchstr, 2, "fun[list list S S]list S",
     "(lists, key): the tail of the first inner list whose head string equals key; nil when none does"},
    {"listswitchstri", stdlib_listswitchstri, 2, "fun[list[S u0]S]u0",
     "(pairs, key): as listswitchstr, the strings compared without case; nil when none matches"},
    {"listswitchlstri", stdlib_listswitchstri, 2, "fun[list list S S]list S",
     "(lists, key): as listswitchlstr, the strings compared without case; nil when none matches"},
};

// ---------------------------------------------------------------- tables

static int stdlib_newtab(Thread* th, void*) {
    // size is the first argument, at 1, and the fill value x the second, at 0.
    Value n = stackGet(th, 1);
    if (n == NIL || valueToInt(n) < 0) return stackResult(th, 2, NIL);
    Block* t = _pushTable(th, valueToInt(n));
    if (!t) return stackResult(th, 2, NIL);
    // After the push the table is at 0, so x is read again at 1.
    Value x = stackGet(th, 1);
    for (int64_t i = 0; i < tableSize(t); i++) memorySet(th->memory, t, i, x);
    return stackResultTop(th, 2);
}
static int stdlib_tablen(Thread* th, void*) {
    // Anything but a table, nil included, gives nil.
    Block* t = valueTable(stackGet(th, 0));
    return stackResult(th, 1, t ? valueFromInt((int32_t)tableSize(t)) : NIL);
}

// A new list of the table's slots, built from its last cell to its first.
static int tabToList(Thread* th, bool reversed) {
    // An empty table gives nil, the empty list, without allocating.
    Block* t = valueTable(stackGet(th, 0));
    if (!t || tableSize(t) == 0) return stackResult(th, 1, NIL);
    int base = th->top;
    stackPush(th, NIL);   // the list so far
    if (th->top != base + 1) return stackResult(th, 1, NIL);
    int64_t n = tableSize(t);
    for (int64_t k = 0; k < n; k++) {
        // Each new cell sits above the list so far, takes it as its next, then moves down into its
        // slot. Table [x y] builds y::nil, then x::y::nil; reversed takes the slots the other way
        // and gives y::x::nil.
        Block* cell = _pushTable(th, 2);
        if (!cell) {
            // Dropping the list so far leaves only the argument before nil replaces it.
            stackDrop(th, 1);
            return stackResult(th, 1, NIL);
        }
        int64_t i = reversed ? k : n - 1 - k;
        memorySet(th->memory, cell, 0, blockSlots(t)[i]);
        memorySet(th->memory, cell, 1, stackGet(th, 1));
        stackSet(th, 1, stackGet(th, 0));
        stackDrop(th, 1);
    }
    return stackResultTop(th, 1);
}
static int stdlib_tabtolist(Thread* th, void*) { return tabToList(th, false); }
static int stdlib_tabtolistR(Thread* th, void*) { return tabToList(th, true); }

static int listToTab(Thread* th, bool reversed) {
    // Nil counts 0 cells and gives an empty table.
    int64_t n = _listLength(stackGet(th, 0));
    Block* t = _pushTable(th, n);
    if (!t) return stackResult(th, 1, NIL);
    int64_t i = 0;
    // The table is now at 0 and the list at 1; i < n stops the walk at the counted length.
    for (Block* c = _listCell(stackGet(th, 1)); c && i < n; c = _listCell(_listNext(c)), i++)
        memorySet(th->memory, t, reversed ? n - 1 - i : i, blockSlots(c)[0]);
    return stackResultTop(th, 1);
}
static int stdlib_listtotab(Thread* th, void*) { return listToTab(th, false); }
static int stdlib_listtotabR(Thread* th, void*) { return listToTab(th, true); }

static int stdlib_tabtostr(Thread* th, void*) {
    Block* t = valueTable(stackGet(th, 0));
    if (!t) return stackResult(th, 1, NIL);
    Block* s = _pushBinary(th, tableSize(t));
    if (!s) return stackResult(th, 1, NIL);
    char* p = binaryBytes(s);
    // Each slot keeps only the low 8 bits of its integer: 300 becomes byte 44.
    for (int64_t i = 0; i < tableSize(t); i++) p[i] = (char)(uint8_t)valueToInt(blockSlots(t)[i]);
    return stackResultTop(th, 1);
}
// Nil gives nil; an empty string gives an empty table.
static int stdlib_strtotab(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    Block* t = _pushTable(th, binaryLength(s));
    if (!t) return stackResult(th, 1, NIL);
    // Bytes are read as signed, so 0xFF gives -1.
    const signed char* p = reinterpret_cast<const signed char*>(binaryBytes(s));
    for (int64_t i = 0; i < binaryLength(s); i++) blockSlots(t)[i] = valueFromInt(p[i]);
    return stackResultTop(th, 1);
}
static int stdlib_tabcatlist(Thread* th, void*) {
    Value l = stackGet(th, 0);
    if (l == NIL) return stackResult(th, 1, NIL);
    // A first pass adds up the sizes, giving nil as soon as they pass BLOCK_MAX_WORDS; elements
    // that are not tables add nothing.
    int64_t total = 0;
    for (Block* c = _listCell(l); c; c = _listCell(_listNext(c))) {
        Block* t = valueTable(blockSlots(c)[0]);
        if (t) total += tableSize(t);
        if (total > BLOCK_MAX_WORDS) return stackResult(th, 1, NIL);
    }
    Block* r = _pushTable(th, total);
    if (!r) return stackResult(th, 1, NIL);
    int64_t at = 0;
    // The result is at 0 now, so the list is read again at 1; [1 2], a nil element and [3] give [1
    // 2 3].
    for (Block* c = _listCell(stackGet(th, 1)); c; c = _listCell(_listNext(c))) {
        Block* t = valueTable(blockSlots(c)[0]);
        for (int64_t i = 0; t && i < tableSize(t); i++) memorySet(th->memory, r, at++, blockSlots(t)[i]);
    }
    return stackResultTop(th, 1);
}

// One row per native, in registration order.
static constexpr NativeRow stdlibtabrows[] = {
    {"newtab", stdlib_newtab, 2, "fun[I u0]tab u0", "(size, x): a table of size slots, each x; nil when size is nil or < 0"},
    {"tablen", stdlib_tablen, 1, "fun[tab u0]I", "(t): the number of slots; nil for nil"},
    {"tabtolist", stdlib_tabtolist, 1, "fun[tab u0]list u0", "(t): a list of the slots in order; nil for nil or an empty table"},
    {"tabtolistR", stdlib_tabtolistR, 1, "fun[tab u0]list u0", "(t): a list of the slots, last first; nil for nil or an empty table"},
    {"listtotab", stdlib_listtotab, 1, "fun[list u0]tab u0", "(l): a table of the elements in order; empty for nil"},
    {"listtotabR", stdlib_listtotabR, 1, "fun[list u0]tab u0", "(l): a table of the elements, last first; empty for nil"},
    {"tabtostr", stdlib_tabtostr, 1, "fun[tab I]S", "(t): one byte per slot, the low 8 bits of its integer; nil for nil"},
    {"strtotab", stdlib_strtotab, 1, "fun[S]tab I", "(s): one integer per byte, read as signed; nil for nil"},
    {"tabcatlist", stdlib_tabcatlist, 1, "fun[list tab u0]tab u0",
     "(l): one table of the slots of every table in l, in order; nil for nil or when too large"},
};

// ---------------------------------------------------------------- echo

enum class Echo { Int, Str, Float };

// Strings print through %s, so only up to their first NUL; a value that is neither nil nor a
// binary prints as nil in Str mode.
static void echoValue(Thread* th, Echo kind, Value v) {
    Block* s;
    if (v == NIL) threadPrintf(th, LOG_USER, "nil");
    else if (kind == Echo::Int) threadPrintf(th, LOG_USER, "%d", valueToInt(v));
    else if (kind == Echo::Float) threadPrintf(th, LOG_USER, "%g", (double)valueToFloat(v));
    else if ((s = valueBinary(v))) threadPrintf(th, LOG_USER, "%s", binaryBytes(s));
    else threadPrintf(th, LOG_USER, "nil");
}

// Elements as "x::", then "nil".
static void echoList(Thread* th, Echo kind, Value l) {
    for (Block* c = _listCell(l); c; c = _listCell(_listNext(c))) {
        echoValue(th, kind, blockSlots(c)[0]);
        threadPrintf(th, LOG_USER, "::");
    }
    threadPrintf(th, LOG_USER, "nil");
}

// Returning 0 leaves the argument as the result; printing is all these natives do.
static int stdlib_Iecho(Thread* th, void*) { return echoValue(th, Echo::Int, stackGet(th, 0)), 0; }
static int stdlib_Fecho(Thread* th, void*) { return echoValue(th, Echo::Float, stackGet(th, 0)), 0; }
static int stdlib_Iecholn(Thread* th, void*) {
    echoValue(th, Echo::Int, stackGet(th, 0));
    threadPrintf(th, LOG_USER, "\n");
    return 0;
}
static int stdlib_Fecholn(Thread* th, void*) {
    echoValue(th, Echo::Float, stackGet(th, 0));
    threadPrintf(th, LOG_USER, "\n");
    return 0;
}
// Every byte, NULs included.
static int stdlib_Secho(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) threadPrintf(th, LOG_USER, "nil");
    else termWrite(th->memory->term, LOG_USER, binaryBytes(s), (int)binaryLength(s));
    return 0;
}
static int stdlib_Secholn(Thread* th, void*) {
    // Unlike Secho, this goes through %s and stops at the first NUL.
    echoValue(th, Echo::Str, stackGet(th, 0));
    threadPrintf(th, LOG_USER, "\n");
    return 0;
}

static int listEcho(Thread* th, Echo kind, bool newline) {
    // Returning 0 leaves the list argument as the result.
    echoList(th, kind, stackGet(th, 0));
    if (newline) threadPrintf(th, LOG_USER, "\n");
    return 0;
}
static int stdlib_listIecho(Thread* th, void*) { return listEcho(th, Echo::Int, false); }
static int stdlib_listSecho(Thread* th, void*) { return listEcho(th, Echo::Str, false); }
static int stdlib_listFecho(Thread* th, void*) { return listEcho(th, Echo::Float, false); }
static int stdlib_listIecholn(Thread* th, void*) { return listEcho(th, Echo::Int, true); }
static int stdlib_listSecholn(Thread* th, void*) { return listEcho(th, Echo::Str, true); }
static int stdlib_listFecholn(Thread* th, void*) { return listEcho(th, Echo::Float, true); }

// One line "(x::...nil)::" per inner list, then "nil".
static int listlistEcho(Thread* th, Echo kind) {
    // A list of 1::2 and nil prints (1::2::nil):: and (nil):: on two lines, then nil.
    for (Block* c = _listCell(stackGet(th, 0)); c; c = _listCell(_listNext(c))) {
        threadPrintf(th, LOG_USER, "(");
        echoList(th, kind, blockSlots(c)[0]);
        threadPrintf(th, LOG_USER, ")::\n");
    }
    threadPrintf(th, LOG_USER, "nil\n");
    return 0;
}
static int stdlib_listlistIecho(Thread* th, void*) { return listlistEcho(th, Echo::Int); }
static int stdlib_listlistSecho(Thread* th, void*) { return listlistEcho(th, Echo::Str); }
static int stdlib_listlistFecho(Thread* th, void*) { return listlistEcho(th, Echo::Float); }

// Slots print as floats without a test for nil.
static int tabFecho(Thread* th, bool newline) {
    Block* t = valueTable(stackGet(th, 0));
    if (!t) {
        threadPrintf(th, LOG_USER, newline ? "nil\n" : "nil");
        return 0;
    }
    threadPrintf(th, LOG_USER, "[");
    for (int64_t i = 0; i < tableSize(t); i++)
        threadPrintf(th, LOG_USER, "%g ", (double)valueToFloat(blockSlots(t)[i]));
    threadPrintf(th, LOG_USER, newline ? "]\n" : "]");
    return 0;
}
static int stdlib_tabFecho(Thread* th, void*) { return tabFecho(th, false); }
static int stdlib_tabFecholn(Thread* th, void*) { return tabFecho(th, true); }

// ---------------------------------------------------------------- time

static int stdlib_time(Thread* th, void*) { return stackResult(th, 0, valueFromTime(std::time(nullptr))); }

static int stdlib_time_ms(Thread* th, void*) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Seconds times 1000 plus the milliseconds, wrapping in 32 bits; the shift keeps 31 of them,
    // so the clock wraps about every 24 days.
    uint32_t ms = (uint32_t)(int64_t)tv.tv_sec * 1000u + (uint32_t)(tv.tv_usec / 1000);
    return stackResult(th, 0, valueFrom32(ms << 1));
}

static int stdlib_ctime(Thread* th, void*) {
    // ctime_r needs at least 26 bytes, which 64 leaves room for; its trailing newline is cut
    // before the copy.
    time_t t = argTime(stackGet(th, 0));
    char text[64];
    if (!ctime_r(&t, text)) return stackResult(th, 1, NIL);
    size_t n = std::strlen(text);
    if (n && text[n - 1] == '\n') n--;
    Block* r = _pushBinary(th, (int64_t)n);
    if (!r) return stackResult(th, 1, NIL);
    std::memcpy(binaryBytes(r), text, n);
    return stackResultTop(th, 1);
}

static int timeTuple(Thread* th, struct tm* (*convert)(const time_t*, struct tm*)) {
    // A failed conversion gives nil; months count from 0 and the year is given in full, tm_year +
    // 1900.
    time_t t = argTime(stackGet(th, 0));
    struct tm tm;
    if (!convert(&t, &tm)) return stackResult(th, 1, NIL);
    const int32_t fields[] = {tm.tm_sec,  tm.tm_min,         tm.tm_hour, tm.tm_mday,
                              tm.tm_mon,  tm.tm_year + 1900, tm.tm_wday, tm.tm_yday};
    return resultTuple(th, 1, fields, 8);
}
// localtime_r and gmtime_r share this path and differ only in the time zone they use.
static int stdlib_localtime(Thread* th, void*) { return timeTuple(th, localtime_r); }
static int stdlib_gmtime(Thread* th, void*) { return timeTuple(th, gmtime_r); }

// Local time fields to seconds; the C library decides whether summer time is
// in force.
static int stdlib_mktime(Thread* th, void*) {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    // The year is the last argument, at 0, and sec the first, at 5; nil fields read as 0.
    tm.tm_sec = valueToInt(stackGet(th, 5));
    tm.tm_min = valueToInt(stackGet(th, 4));
    tm.tm_hour = valueToInt(stackGet(th, 3));
    tm.tm_mday = valueToInt(stackGet(th, 2));
    tm.tm_mon = valueToInt(stackGet(th, 1));
    tm.tm_year = valueToInt(stackGet(th, 0)) - 1900;
    tm.tm_isdst = -1;
    // mktime normalises out-of-range fields, so month 12 becomes January of the next year; its -1
    // on failure comes back as -1.
    return stackResult(th, 6, valueFromTime(std::mktime(&tm)));
}

// ---------------------------------------------------------------- system

static int stdlib_exit(Thread* th, void*) {
    // The flag passed to memoryAbort is all that separates exit (1) from exitandkill (0).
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
    // Returning 0 leaves mask as the result.
    termSetmask(th->memory->term, valueToInt(stackGet(th, 0)));
    return 0;
}

static int stdlib_memorystats(Thread* th, void*) {
    Memory* m = th->memory;
    int base = th->top;
    // Five integers in the order of the memorystats row; top + 1 because top is an index.
    stackPush(th, valueFromInt((int32_t)m->wordCount));
    stackPush(th, valueFromInt((int32_t)m->wordsAtStart));
    stackPush(th, valueFromInt((int32_t)tableSize(th->stack)));
    stackPush(th, valueFromInt(th->top + 1));
    stackPush(th, valueFromInt(0));
    // If any push fails, the ones that succeeded are dropped.
    if (th->top != base + 5) {
        stackDrop(th, th->top - base);
        return 0;
    }
    stackDeftab(th, 5);
    return 0;
}

static int stdlib_gc(Thread* th, void*) {
    // The word count is read after the collection.
    memoryFullGC(th->memory);
    return stackResult(th, 0, valueFromInt((int32_t)th->memory->wordCount));
}

// Closes every descriptor from 3 up in a child about to exec.
static void closeFrom3(long openMax) {
#ifdef SYS_close_range
    // close_range closes every descriptor from 3 up in one call; when it is absent or fails, each
    // one below openMax is closed in turn.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    for (long fd = 3; fd < openMax; fd++) close((int)fd);
}

// Starts "xdg-open target" without waiting for it. The intermediate child
// exits at once and is reaped here, so the opener is adopted by init and
// leaves no zombie behind; the opener inherits no descriptor but the three
// standard ones.
static void execOpen(const char* target) {
    // execvp takes non-const strings, so the program name is copied into a writable array.
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(target), nullptr};
    long openMax = sysconf(_SC_OPEN_MAX);
    // An unknown or huge limit becomes 65536, which bounds the fallback closing loop.
    if (openMax < 0 || openMax > 65536) openMax = 65536;
    pid_t child = fork();
    // A failed fork starts nothing and reports nothing.
    if (child < 0) return;
    if (child == 0) {
        // The grandchild runs the opener; the intermediate child exits at once, so the wait below
        // returns quickly.
        if (fork() == 0) {
            closeFrom3(openMax);
            // Ignored signals stay ignored across exec: the opener gets the usual ones.
            std::signal(SIGPIPE, SIG_DFL);
            std::signal(SIGXFSZ, SIG_DFL);
            // If execvp fails, the grandchild falls through to _exit as well.
            execvp(program, argv);
        }
        // _exit rather than exit, so the forked copies run no atexit handlers and flush no
        // duplicated stdio buffers.
        _exit(0);
    }
    // The wait is retried when a signal interrupts it, so the intermediate child is still reaped.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

static int stdlib_execOpen(Thread* th, void*) {
    Block* s = valueBinary(stackGet(th, 0));
    if (!s) return stackResult(th, 1, NIL);
    // The string is passed as a C string, so it ends at its first NUL; returning 0 leaves s as the
    // result.
    execOpen(binaryBytes(s));
    return 0;
}

// One row per native, in registration order.
static constexpr NativeRow stdlibsysrows[] = {
    {"Iecho", stdlib_Iecho, 1, "fun[u0]u0", "(n): prints n as an integer, \"nil\" for nil; n. The type takes any value, and only integers print as themselves: a string, table or list prints its address, a float a reading of its bits"},
    {"Secho", stdlib_Secho, 1, "fun[S]S", "(s): prints every byte of s, \"nil\" for nil; s"},
    {"Fecho", stdlib_Fecho, 1, "fun[F]F", "(f): prints f with %g, \"nil\" for nil; f"},
    {"Iecholn", stdlib_Iecholn, 1, "fun[u0]u0", "(n): Iecho then a newline; n (nil for nil). Typed u0 like Iecho: Iecholn \"abc\" prints an address, not abc"},
    {"Secholn", stdlib_Secholn, 1, "fun[S]S", "(s): s up to its first NUL then a newline (\"nil\" for nil); s"},
    {"Fecholn", stdlib_Fecholn, 1, "fun[F]F", "(f): Fecho then a newline (\"nil\" for nil); f"},
    {"time", stdlib_time, 0, "fun[]I", "(): seconds since 1970, wrapped to an integer; never nil"},
    {"time_ms", stdlib_time_ms, 0, "fun[]I", "(): a millisecond clock that wraps; only differences mean anything; never nil"},
    {"listIecho", stdlib_listIecho, 1, "fun[list I]list I", "(l): prints the integers as \"a::b::nil\", a nil element or list as nil; l (nil for nil)"},
    {"listSecho", stdlib_listSecho, 1, "fun[list S]list S", "(l): prints the strings as \"a::b::nil\", a nil element or list as nil; l (nil for nil)"},
    {"listFecho", stdlib_listFecho, 1, "fun[list F]list F", "(l): prints the floats as \"a::b::nil\", a nil element or list as nil; l (nil for nil)"},
    {"listIecholn", stdlib_listIecholn, 1, "fun[list u0]list u0", "(l): listIecho then a newline; l (nil for nil). Typed list u0: the elements print as Iecho prints them, so a list of strings prints addresses"},
    {"listSecholn", stdlib_listSecholn, 1, "fun[list S]list S", "(l): listSecho then a newline; l (nil for nil)"},
    {"listFecholn", stdlib_listFecholn, 1, "fun[list F]list F", "(l): listFecho then a newline (\"nil\" for nil); l"},
    {"listlistIecho", stdlib_listlistIecho, 1, "fun[list list I]list list I",
     "(ll): one line \"(a::nil)::\" per inner list of integers, then \"nil\"; ll (nil for nil, which prints just nil)"},
    {"listlistSecho", stdlib_listlistSecho, 1, "fun[list list S]list list S",
     "(ll): one line \"(a::nil)::\" per inner list of strings, then \"nil\"; ll (nil for nil, which prints just nil)"},
    {"listlistFecho", stdlib_listlistFecho, 1, "fun[list list F]list list F",
     "(ll): one line \"(a::nil)::\" per inner list of floats, then \"nil\"; ll (nil for nil, which prints just nil)"},
    {"exit", stdlib_exit, 0, "fun[]I", "(): ends the run after this native, with the final prompt; nil"},
    {"exitandkill", stdlib_exitandkill, 0, "fun[]I", "(): ends the run after this native, without the final prompt; nil"},
    {"getlogmask", stdlib_getlogmask, 0, "fun[]I", "(): the log channel's mask; never nil"},
    {"setlogmask", stdlib_setlogmask, 1, "fun[I]I", "(mask): sets the log channel's mask (nil is 0); mask"},
    {"LOG_SYSTEM", -17, NATIVE_CONST, "I", "the mask of every log level but user output"},
    {"LOG_USER", 16, NATIVE_CONST, "I", "the log level of user output"},
    {"ctime", stdlib_ctime, 1, "fun[I]S", "(t): the local time t as ctime's text without its newline; nil when it has none"},
    {"localtime", stdlib_localtime, 1, "fun[I][I I I I I I I I]",
     "(t): [sec min hour mday mon year wday yday] of t in local time; nil when t cannot be converted"},
    {"mktime", stdlib_mktime, 6, "fun[I I I I I I]I", "(sec, min, hour, mday, mon, year): local time fields as seconds since 1970; never nil (nil fields count as 0)"},
    {"gmtime", stdlib_gmtime, 1, "fun[I][I I I I I I I I]",
     "(t): [sec min hour mday mon year wday yday] of t in UTC; nil when t cannot be converted"},
    {"memorystats", stdlib_memorystats, 0, "fun[][I I I I I]",
     "(): [heap words, heap words at start, stack slots, stack slots in use, 0]; never nil"},
    {"tabFecho", stdlib_tabFecho, 1, "fun[tab F]tab F", "(t): prints the slots as floats in \"[a b ]\", \"nil\" for nil; t"},
    {"tabFecholn", stdlib_tabFecholn, 1, "fun[tab F]tab F", "(t): tabFecho then a newline (\"nil\" for nil); t"},
    {"execOpen", stdlib_execOpen, 1, "fun[S]S", "(s): starts xdg-open on s without waiting; s, nil for nil"},
    {"gc", stdlib_gc, 0, "fun[]I", "(): runs a full collection; the heap's words in use after it, never nil"},
};

// ---------------------------------------------------------------- argument binding

// [function, value] is a closure: calling it passes the value after the
// remaining arguments.
static int stdlib_fixarg(Thread* th, void*) {
    // f is the first argument, at 1, and x the second, at 0; a nil f gives nil.
    if (stackGet(th, 1) == NIL) return stackResult(th, 2, NIL);
    // The pair [f, x] built from the two arguments is left as the result; all sixteen fixarg rows
    // share this native and differ only in their types.
    stackDeftab(th, 2);
    return 0;
}

// One row per native, in registration order.
static constexpr NativeRow stdlibfixargrows[] = {
    {"fixarg1", stdlib_fixarg, 2, "fun[fun[u0]u100 u0]fun[]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg2", stdlib_fixarg, 2, "fun[fun[u1 u0]u100 u0]fun[u1]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg3", stdlib_fixarg, 2, "fun[fun[u1 u2 u0]u100 u0]fun[u1 u2]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg4", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u0]u100 u0]fun[u1 u2 u3]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg5", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u0]u100 u0]fun[u1 u2 u3 u4]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg6", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u0]u100 u0]fun[u1 u2 u3 u4 u5]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg7", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u6 u0]u100 u0]fun[u1 u2 u3 u4 u5 u6]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg8", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u6 u7 u0]u100 u0]fun[u1 u2 u3 u4 u5 u6 u7]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg9", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u6 u7 u8 u0]u100 u0]fun[u1 u2 u3 u4 u5 u6 u7 u8]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg10", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u0]u100 u0]fun[u1 u2 u3 u4 u5 u6 u7 u8 u9]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg11", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u0]u100 u0]fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg12", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11 u0]u100 u0]fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg13", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11 u12 u0]u100 u0]fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11 u12]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg14", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11 u12 u13 u0]u100 u0]fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11 u12 u13]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg15", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11 u12 u13 u14 u0]u100 u0]fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11 u12 u13 u14]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
    {"fixarg16", stdlib_fixarg, 2, "fun[fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11 u12 u13 u14 u15 u0]u100 u0]fun[u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11 u12 u13 u14 u15]u100",
     "(f, x): f with x bound as its last argument; nil when f is nil"},
};

// ---------------------------------------------------------------- registration

int stdlibCore(Memory* m) {
    // Each table is added only while the ones before succeeded; the first nonzero status stops the
    // rest and is returned.
    int k = memoryAddNativeTable(m, corerows, m);
    if (!k) k = memoryAddNativeTable(m, xmlrows, m);
    if (!k) k = memoryAddNativeTable(m, jsonrows, m);
    if (!k) k = memoryAddNativeTable(m, stdlibintrows, m);
    if (!k) k = memoryAddNativeTable(m, stdliblistrows, m);
    if (!k) k = memoryAddNativeTable(m, stdlibtabrows, m);
    if (!k) k = memoryAddNativeTable(m, stdlibsysrows, m);
    if (!k) k = memoryAddNativeTable(m, stdlibfixargrows, m);
    return k;
}
