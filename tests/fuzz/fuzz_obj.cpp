// objParse on arbitrary text (the first byte picks the axis) must end
// without fault and leave one result on the stack; every triangle of a
// result names positions and texture slots that exist.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_vm.h"
#include "obj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    FuzzVm vm;
    Thread* th = vm.m->current;
    int base = th->top;
    stackPushbinary(th, data + 1, (int64_t)size - 1);
    stackPush(th, valueFromInt((int)(int8_t)data[0]));
    if (dvexelobjParse(th, nullptr) || th->top != base + 1) abort();
    Block* r = valueTable(stackGet(th, 0));
    if (r) {
        Block* p = valueBinary(blockSlots(r)[0]);
        Block* t = valueBinary(blockSlots(r)[1]);
        Block* f = valueBinary(blockSlots(r)[2]);
        if (!p || !t || !f || binaryLength(p) % 12 || binaryLength(t) % 8 || binaryLength(t) < 8 ||
            binaryLength(f) % 28)
            abort();
        int64_t nv = binaryLength(p) / 12, nt = binaryLength(t) / 8;
        for (int64_t i = 0; i < binaryLength(f) / 28; i++) {
            int32_t c[7];
            std::memcpy(c, binaryBytes(f) + 28 * i, 28);
            for (int j = 0; j < 3; j++)
                if (c[2 * j] < 0 || c[2 * j] >= nv || c[2 * j + 1] < 0 || c[2 * j + 1] >= nt) abort();
        }
        if (!valueTable(blockSlots(r)[3]) || !valueTable(blockSlots(r)[4])) abort();
    }
    if (memoryVerify(vm.m)) abort();
    stackDrop(th, th->top - base);
    return 0;
}
