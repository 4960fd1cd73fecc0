// The ADPCM decoder (and the encoder) fed fuzzer-chosen bytes in
// fuzzer-chosen pieces: no fault, and every decoded piece is whole stereo
// frames. The first byte picks the piece size.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "fuzz_native.h"
#include "fuzz_vm.h"
#include "host_adpcm.h"
#include "interpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzVm* vm = [] {
        FuzzVm* v = new FuzzVm();
        if (adpcmInit(v->m)) abort();
        return v;
    }();
    if (size < 1) return 0;
    Thread* th = vm->m->current;
    InterpreterState* in = vm->m->interpreter;
    int base = th->top;
    size_t piece = data[0] % 64 + 1;
    bool encode = data[0] & 0x80;
    data++;
    size--;
    Value text = stackPushbinary(th, data, (int64_t)size);
    Value codec = fuzzCallNative(th, interpreterFindNative(in, encode ? "adpeCreate" : "adpCreate"), {valueFromInt(piece & 1)});
    Native* process = interpreterFindNative(in, encode ? "adpeProcess" : "adpProcess");
    for (size_t at = 0; at < size; at += piece) {
        Value r = fuzzCallNative(th, process, {codec, text, valueFromInt((int32_t)at), valueFromInt((int32_t)piece)});
        if (r != NIL && (!valueBinary(r) || (!encode && binaryLength(valueToBlock(r)) % 4))) abort();
        stackDrop(th, 1);
    }
    fuzzCallNative(th, interpreterFindNative(in, encode ? "adpeDestroy" : "adpDestroy"), {codec});
    stackDrop(th, th->top - base);
    return 0;
}
