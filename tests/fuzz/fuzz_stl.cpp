// stlToFloats on arbitrary bytes (the first byte picks the axis) must end
// without fault, leave one result on the stack, and give nine floats and
// one colour word per triangle that the count at offset 80 announces.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_vm.h"
#include "stl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    FuzzVm vm;
    Thread* th = vm.m->current;
    int base = th->top;
    int axis = (int)(int8_t)data[0] % 8;
    stackPushbinary(th, data + 1, (int64_t)size - 1);
    stackPush(th, valueFromInt(axis));
    if (dvexelStlToFloats(th, nullptr) || th->top != base + 1) abort();
    Block* r = valueTable(stackGet(th, 0));
    if (r) {
        if (size - 1 < 84) abort();
        uint32_t n;
        std::memcpy(&n, data + 1 + 80, 4);
        Block* t = valueBinary(blockSlots(r)[0]);
        Block* c = valueBinary(blockSlots(r)[1]);
        if (!t || binaryLength(t) != 36 * (int64_t)n || (c && binaryLength(c) != 2 * (int64_t)n)) abort();
        if (84 + 50 * (int64_t)n > (int64_t)size - 1) abort();
    }
    if (memoryVerify(vm.m)) abort();
    stackDrop(th, th->top - base);
    return 0;
}
