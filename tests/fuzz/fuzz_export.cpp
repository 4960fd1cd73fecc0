// The export natives on arbitrary meshes: a header picks the native, n,
// stride, flags, scale and the seven offsets; the rest is the mesh, either
// raw floats or bytes mapped to small coordinates so that faces often lie in
// the grid and meet. Each call must end without fault and leave one result;
// a non-nil STL is 84 + 50 times its count bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_vm.h"
#include "objexport.h"
#include "stdlib_core.h"
#include "stlexport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 19) return 0;
    static const float scales[] = {1.0f, 0.5f, 2.0f, NAN, INFINITY, -INFINITY, 1e30f, -1.0f, 0.0f, 3e38f};
    int which = data[0] % 2;
    int n = (int8_t)data[1];
    int stride = (int8_t)data[2];
    int flags = data[3];
    float scale = scales[data[4] % 10];
    int offsets[7];
    for (int i = 0; i < 7; i++) offsets[i] = (int16_t)(data[5 + 2 * i] | data[6 + 2 * i] << 8);
    const uint8_t* body = data + 19;
    size_t len = size - 19;
    std::vector<float> mesh;
    if (flags & 8) {
        mesh.resize(len / 4);
        std::memcpy(mesh.data(), body, mesh.size() * 4);
    } else {
        for (size_t i = 0; i < len; i++) mesh.push_back((float)(body[i] % 12) - 1.0f);
    }
    FuzzVm vm;
    Thread* th = vm.m->current;
    int base = th->top;
    stackPush(th, valueFromInt(n));
    stackPushbinary(th, mesh.data(), (int64_t)mesh.size() * 4);
    Block* t = _pushTable(th, flags & 16 ? 5 : 7);
    for (int i = 0; i < tableSize(t); i++) blockSlots(t)[i] = valueFromInt(offsets[i]);
    stackPush(th, valueFromFloat(scale));
    stackPush(th, valueFromInt(stride));
    stackPush(th, valueFromInt(flags & 1));
    if (which == 1) stackPush(th, valueFromInt(flags & 2));
    int r = which == 0 ? dvexelStlExport(th, nullptr) : dvexelObjExport(th, nullptr);
    if (r || th->top != base + 1) abort();
    Value v = stackGet(th, 0);
    if (which == 0 && !valueIsNil(v)) {
        Block* s = valueBinary(v);
        uint32_t count;
        if (!s || binaryLength(s) < 84) abort();
        std::memcpy(&count, binaryBytes(s) + 80, 4);
        if (binaryLength(s) != 84 + 50 * (int64_t)count) abort();
    }
    if (which == 1 && !valueIsNil(v) && !(valueTable(v) && tableSize(valueTable(v)) == 2)) abort();
    if (memoryVerify(vm.m)) abort();
    stackDrop(th, th->top - base);
    return 0;
}
