// strtoxml on arbitrary bytes must end without fault and leave exactly its
// result on the stack, the heap consistent; a value it reads is a well-formed
// XmlTag tree (walked without recursion).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_vm.h"
#include "stdlib_core.h"
#include "stdlib_strxml.h"

namespace {

Block* slots(Value v, int64_t n) {
    Block* b = valueTable(v);
    if (!b || tableSize(b) != n) abort();
    return b;
}

// An XmlTag: [0 [name attributes children]] with a non-empty name; its
// children go on the work list.
void checkTag(Value v, std::vector<Value>* work) {
    Block* tag = slots(blockSlots(slots(v, 2))[1], 3);
    Block* name = valueBinary(blockSlots(tag)[0]);
    if (!name || binaryLength(name) == 0) abort();
    for (Block* c = _listCell(blockSlots(tag)[1]); c; c = _listCell(_listNext(c))) {
        Block* pair = slots(blockSlots(c)[0], 2);
        if (!valueBinary(blockSlots(pair)[0]) || !valueBinary(blockSlots(pair)[1])) abort();
    }
    for (Block* c = _listCell(blockSlots(tag)[2]); c; c = _listCell(_listNext(c))) work->push_back(blockSlots(c)[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzVm vm;
    Thread* th = vm.m->current;
    int base = th->top;
    stackPushbinary(th, data, (int64_t)size);
    if (stdlib_strtoxml(th, nullptr) != 0 || th->top != base + 1) abort();
    std::vector<Value> work;
    if (stackGet(th, 0) != NIL) work.push_back(stackGet(th, 0));
    while (!work.empty()) {
        Value v = work.back();
        work.pop_back();
        int cons = valueToInt(blockSlots(slots(v, 2))[0]);
        if (cons == 0) checkTag(v, &work);
        else if (cons != 1 || !valueBinary(blockSlots(valueTable(v))[1])) abort();
    }
    if (memoryVerify(vm.m)) abort();
    stackDrop(th, 1);
    return 0;
}
