// The five export natives on arbitrary meshes: a header picks the native,
// n, stride, flags, scale, unit index and the seven offsets; the rest is the
// mesh, either raw floats or bytes mapped to small coordinates so that faces
// often lie in the grid and meet. The natives are called by name through the
// package's table, so every writer is covered as soon as it is registered.
// Each call must end without fault and leave one result of its type: an STL
// of 84 + 50 times its count bytes, a GLB whose chunks fill the length its
// header gives.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_native.h"
#include "fuzz_vm.h"
#include "host_3zidavu.h"
#include "host_bitmap.h"
#include "interpreter.h"
#include "stdlib_buf.h"
#include "stdlib_core.h"
#include "stdlib_float.h"

namespace {

const char* const NATIVES[5] = {"meshStlExport", "meshObjExport", "meshGlbExport", "meshDaeExport", "meshFbxExport"};

uint32_t at32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void checkGlb(Block* s) {
    if (!s) abort();
    int64_t len = binaryLength(s);
    const char* d = binaryBytes(s);
    if (len < 20 || std::memcmp(d, "glTF", 4) || at32(d + 4) != 2 || at32(d + 8) != len) abort();
    int64_t json = at32(d + 12);
    if (json % 4 || at32(d + 16) != 0x4E4F534A || 20 + json > len) abort();
    if (20 + json == len) return;
    if (20 + json + 8 > len) abort();
    int64_t bin = at32(d + 20 + json);
    if (bin % 4 || at32(d + 24 + json) != 0x004E4942 || 28 + json + bin != len) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 19) return 0;
    static const float scales[16] = {1.0f, 0.5f, 2.0f, NAN, INFINITY, -INFINITY, 1e30f, -1.0f,
                                     0.0f, 3e38f, 1e-45f, -0.0f, 1e-30f, 7.5e9f, 0.3048f, 65536.0f};
    int which = data[0] % 5;
    int unit = (int8_t)data[0] >> 3;
    int n = (int8_t)data[1];
    int64_t stride = (int8_t)data[2];
    int flags = data[3];
    float scale = scales[data[4] % 16];
    int64_t offsets[7];
    for (int i = 0; i < 7; i++) offsets[i] = (int16_t)(data[5 + 2 * i] | data[6 + 2 * i] << 8);
    // Far offsets and strides: past the array, and past 32 bits once multiplied.
    if (flags & 32)
        for (int64_t& o : offsets) o *= 65537;
    if (flags & 64) stride *= 0x1000001;
    const uint8_t* body = data + 19;
    size_t len = size - 19;
    std::vector<float> mesh;
    if (flags & 8) {
        mesh.resize(len / 4);
        if (!mesh.empty()) std::memcpy(mesh.data(), body, mesh.size() * 4);
    } else {
        for (size_t i = 0; i < len; i++) mesh.push_back((float)(body[i] % 12) - 1.0f);
    }
    FuzzVm vm;
    // The voxel rows name Floats and Bitmap (the bitmap rows, B).
    if (stdlibFloat(vm.m) || stdlibBuf(vm.m) || bitmapInit(vm.m) || dvexelInit(vm.m)) abort();
    Thread* th = vm.m->current;
    int base = th->top;
    Value m = flags & 128 ? NIL : stackPushbinary(th, mesh.data(), (int64_t)mesh.size() * 4);
    Block* t = _pushTable(th, flags & 16 ? 5 : 7);
    for (int i = 0; i < tableSize(t); i++) blockSlots(t)[i] = valueFromInt((int32_t)offsets[i]);
    Value table = stackGet(th, 0);
    Native* native = interpreterFindNative(vm.m->interpreter, NATIVES[which]);
    if (!native) abort();
    Value args[7] = {valueFromInt(n), m, table, valueFromFloat(scale), valueFromInt((int32_t)stride),
                     valueFromInt(flags & 1), which == 0 ? NIL : valueFromInt(which == 1 ? flags & 2 : unit)};
    Value v = which == 0 ? fuzzCallNative(th, native, {args[0], args[1], args[2], args[3], args[4], args[5]})
                         : fuzzCallNative(th, native, {args[0], args[1], args[2], args[3], args[4], args[5], args[6]});
    if (!valueIsNil(v)) {
        if (which == 0) {
            Block* s = valueBinary(v);
            if (!s || binaryLength(s) < 84) abort();
            if (binaryLength(s) != 84 + 50 * (int64_t)at32(binaryBytes(s) + 80)) abort();
        } else if (which == 1) {
            Block* pair = valueTable(v);
            if (!pair || tableSize(pair) != 2 || !valueBinary(blockSlots(pair)[0]) || !valueBinary(blockSlots(pair)[1]))
                abort();
        } else if (which == 2) {
            checkGlb(valueBinary(v));
        } else if (!valueBinary(v)) {
            abort();
        }
    }
    if (memoryVerify(vm.m)) abort();
    stackDrop(th, th->top - base);
    return 0;
}
