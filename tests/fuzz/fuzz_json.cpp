// strtojson on arbitrary bytes must end without fault and leave exactly its
// result on the stack, the heap consistent. A value it reads is written by
// jsontostr, and that text reads back to a value that writes the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_vm.h"
#include "stdlib_strjson.h"

namespace {

// Calls a one-argument native; its result, which stays on the stack.
Value call(Thread* th, int (*native)(Thread*, void*), Value argument) {
    int before = th->top;
    stackPush(th, argument);
    if (native(th, nullptr) != 0 || th->top != before + 1) abort();
    return stackGet(th, 0);
}

std::string text(Value v) {
    Block* b = valueBinary(v);
    if (!b) abort();
    return std::string(binaryBytes(b), (size_t)binaryLength(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzVm vm;
    Thread* th = vm.m->current;
    int base = th->top;
    Value input = stackPushbinary(th, data, (int64_t)size);
    Value value = call(th, stdlib_strtojson, input);
    if (value != NIL) {
        std::string first = text(call(th, stdlib_jsontostr, value));
        Value again = call(th, stdlib_strtojson, stackPushbinary(th, first.data(), (int64_t)first.size()));
        stackDrop(th, 1);
        stackPush(th, again);
        if (again == NIL || text(call(th, stdlib_jsontostr, again)) != first) abort();
    }
    if (memoryVerify(vm.m)) abort();
    stackDrop(th, th->top - base);
    return 0;
}
