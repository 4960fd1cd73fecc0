// The PCM buffer natives on fuzzer-chosen buffers (odd lengths too) and
// arguments: every mixer, measure, bufFade, bufSubstr and strfusion must end
// without fault, give a result of the promised shape, and leave alone every
// byte it has no business touching.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_vm.h"
#include "interpreter.h"
#include "stdlib_buf.h"
#include "stdlib_core.h"
#include "stdlib_str.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t byte() {
        if (!size) return 0;
        size--;
        return *data++;
    }
    // A VM integer: mostly small, now and then any 31-bit value, or nil.
    Value arg() {
        uint8_t kind = byte();
        if (kind < 16) return NIL;
        if (kind < 160) return valueFromInt((int8_t)byte());
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 8 | byte();
        return valueFromInt((int32_t)v);
    }
    std::string bytes(size_t n) {
        if (n > size) n = size;
        std::string s(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return s;
    }
};

const char* const kNatives[] = {
    "bufMixStereo16",       "bufMixMono16",         "bufMixStereo16to32", "bufMixMono16to32",
    "bufMixStereo32to16",   "bufMixStereo32to32",   "bufMixStereo32Volume", "bufMixStereo16Volume",
    "bufMixMono16Volume",   "bufMixStereo32Amp",    "bufMixStereo16Amp",  "strfusion",
    "bufFade",              "bufSubstr",            "bufSet",             "bufClear",
    "bufNew",               "bufToS"};

// The largest strfusion or bufNew result a run makes: long enough to cross
// every loop's boundaries, short enough to stay fast.
constexpr int32_t kLongest = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzVm* vm = [] {
        FuzzVm* v = new FuzzVm();
        if (stdlibCore(v->m) || stdlibStr(v->m) || stdlibBuf(v->m)) abort();
        return v;
    }();
    Memory* m = vm->m;
    Thread* th = m->current;
    Input in{data, size};
    const char* name = kNatives[in.byte() % (sizeof kNatives / sizeof kNatives[0])];
    Native* native = interpreterFindNative(m->interpreter, name);
    if (!native) abort();

    size_t split = (size_t)in.byte() << 8 | in.byte();
    std::string first = in.bytes(split), second;
    Value args[9];
    for (int i = 0; i < native->code; i++) args[i] = in.arg();
    second = in.bytes(in.size);

    int base = th->top;
    // The buffers go where the native takes its buffers: the first argument,
    // and the source of a mixer.
    bool mixer = native->code == 9 || (native->code == 6 && strncmp(name, "bufMix", 6) == 0);
    bool isNew = strcmp(name, "bufNew") == 0;
    if (!isNew) args[0] = stackPushbinary(th, first.data(), (int64_t)first.size());
    if (mixer) args[2] = stackPushbinary(th, second.data(), (int64_t)second.size());
    int sized = isNew ? 0 : strcmp(name, "strfusion") == 0 ? 3 : -1;
    if (sized >= 0 && args[sized] != NIL && valueToInt(args[sized]) > kLongest) args[sized] = valueFromInt(kLongest);
    Value dst = args[0];
    std::string before = first;

    int depth = th->top;
    for (int i = 0; i < native->code; i++) stackPush(th, args[i]);
    if (native->fn(th, native->user) != 0) abort();
    if (th->top != depth + 1) abort();
    Value result = stackGet(th, 0);

    Block* r = valueBinary(result);
    if (mixer || !strcmp(name, "bufFade") || !strcmp(name, "bufSet") || !strcmp(name, "bufClear") ||
        !strcmp(name, "bufToS")) {
        // In place: the same buffer back, its length kept.
        if (result != dst || binaryLength(valueToBlock(dst)) != (int64_t)before.size()) abort();
        // A mixer whose destination starts past the first frame leaves the
        // bytes before it alone; an odd last byte is never written.
        Block* d = valueToBlock(dst);
        if (before.size() % 2 && binaryBytes(d)[before.size() - 1] != before.back() && strcmp(name, "bufSet") &&
            strcmp(name, "bufClear"))
            abort();
        if (mixer && args[1] != NIL && valueToInt(args[1]) > 0) {
            int64_t frame = strstr(name, "to32") ? 8 : 4;
            int64_t keep = valueToInt(args[1]) * frame;
            if (keep > (int64_t)before.size()) keep = (int64_t)before.size();
            if (memcmp(binaryBytes(d), before.data(), (size_t)keep) != 0) abort();
        }
    } else if (!strcmp(name, "strfusion")) {
        if (result != NIL && (!r || binaryLength(r) != valueToInt(args[3]))) abort();
    } else if (!strcmp(name, "bufSubstr")) {
        if (result != NIL && (!r || binaryLength(r) <= 0 || binaryLength(r) > (int64_t)before.size())) abort();
    } else if (!strcmp(name, "bufNew")) {
        if (result != NIL) {
            if (!r) abort();
            for (int64_t i = 0; i < binaryLength(r); i++)
                if (binaryBytes(r)[i]) abort();
        }
    } else if (valueIsRef(result)) {
        abort();   // measures give integers or nil
    }
    // Measures and overviews read their buffer only.
    if (!mixer && strcmp(name, "bufFade") && strcmp(name, "bufSet") && strcmp(name, "bufClear") &&
        strcmp(name, "bufNew") && valueBinary(dst) &&
        std::string(binaryBytes(valueToBlock(dst)), (size_t)binaryLength(valueToBlock(dst))) != before)
        abort();
    stackDrop(th, th->top - base);
    return 0;
}
