// The core package: identity, integers, lists, tables, system services,
// argument binding; and the list helpers that natives of other packages share.
#pragma once
#include <cstddef>

#include "memory.h"

int stdlibCore(Memory* memory);


// Lists built front to back at a constant stack depth, so that a native can
// make lists of any length without growing the VM stack: the head and the
// last cell sit in two stack slots at a fixed index.
struct ListBuilder {
    int at;   // stack index of the head slot; the last cell is at at + 1
};
// Pushes the two slots (both nil); -1, with the stack as it was, when the
// stack is full.
int _listBegin(Thread* th, ListBuilder* builder);
// Appends the value on top of the stack to the list and pops it; -1 when the
// cell cannot be allocated (the value is popped all the same).
int _listAppend(Thread* th, ListBuilder* builder);
// The list made so far; the slots stay on the stack.
Value _listHead(Thread* th, ListBuilder* builder);
// Empties the list (its slots become nil again).
void _listReset(Thread* th, ListBuilder* builder);
// Ends a native that began the list: drops the builder's slots and all above
// them, and the list (nil when failed) replaces the nargs arguments.
int _listResult(Thread* th, ListBuilder* builder, int nargs, bool failed);

// The cell of a list value: a two-slot table, or NULL at the end of the list.
inline Block* _listCell(Value v) {
    Block* b = valueTable(v);
    return b && tableSize(b) >= 2 ? b : nullptr;
}
inline Value _listNext(Block* cell) { return blockSlots(cell)[1]; }

// Makes room for n more values on the stack so that pushing them cannot hit
// the stack's cap, which would end the run; false when the room cannot be had
// (the run goes on). Readers of outside data call it before they push.
bool _stackRoom(Thread* th, int n);

// Pushes a value; false, with nothing pushed, when the stack is full.
inline bool _push(Thread* th, Value v) {
    int base = th->top;
    stackPush(th, v);
    return th->top == base + 1;
}

// Pushes a new binary of the given length (its bytes unset but for the final
// NUL) and gives its block; NULL, with the stack as it was, when the length
// is beyond what a binary can hold, the allocation fails or the stack is full.
Block* _pushBinary(Thread* th, int64_t length);
// A new string of the given bytes replaces the nargs arguments; nil when it
// cannot be made. The bytes may lie in an argument: the arguments stay on the
// stack while the string is allocated.
int _resultBytes(Thread* th, int nargs, const char* bytes, int64_t length);
// The same for a table of the given number of nil slots.
Block* _pushTable(Thread* th, int64_t slots);

// The number of cells of a list (a chain of two-slot tables ending in nil).
int64_t _listLength(Value list);
