// The Ogg Vorbis decoder on fuzzer-chosen files, read in fuzzer-chosen
// pieces: no fault, no hang, every piece whole frames and never more than
// asked. The first byte picks the piece size in frames.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "fuzz_native.h"
#include "fuzz_vm.h"
#include "host_oggvorbis.h"
#include "interpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzVm* vm = [] {
        FuzzVm* v = new FuzzVm();
        if (oggvorbisInit(v->m)) abort();
        return v;
    }();
    if (size < 1) return 0;
    Thread* th = vm->m->current;
    InterpreterState* in = vm->m->interpreter;
    int base = th->top;
    int32_t piece = (data[0] & 0x7F) * 37 + 1;
    Value text = stackPushbinary(th, data + 1, (int64_t)size - 1);
    Value r = fuzzCallNative(th, interpreterFindNative(in, "oggCreate"), {text});
    if (Block* t = valueTable(r)) {
        Value ogg = blockSlots(t)[0];
        int channels = valueToInt(blockSlots(t)[1]);
        int64_t total = valueToInt(blockSlots(t)[3]), got = 0;
        Native* read = interpreterFindNative(in, "oggRead");
        // Bounded: a file that claims more frames than it holds ends early.
        for (int k = 0; k < 100000; k++) {
            Value s = fuzzCallNative(th, read, {ogg, valueFromInt(piece)});
            Block* b = valueBinary(s);
            if (!b || channels <= 0) abort();
            int64_t n = binaryLength(b);
            if (n % (2 * channels) || n > (int64_t)piece * 2 * channels) abort();
            got += n / (2 * channels);
            stackDrop(th, 1);
            if (n == 0) break;
        }
        if (got > total) abort();
        fuzzCallNative(th, interpreterFindNative(in, "oggDestroy"), {ogg});
    }
    stackDrop(th, th->top - base);
    return 0;
}
