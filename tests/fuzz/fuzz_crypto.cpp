// The cryptography natives on fuzzed keys, initial values, data and window
// sequences. Every input runs once on the portable path and once on the
// instruction path (where the processor has one); the two transcripts of
// results must be equal. Within a run:
//   - the hash objects fed through the windows give the one-shot digest of the
//     bytes those windows select;
//   - CBC calls on the windows give, joined, the CBC of the selected bytes in
//     one call, and a fresh object decrypts that back;
//   - ECB decryption undoes ECB encryption.
//
// Input: a header byte of key and IV sizes, the key and IV bytes, a window
// count and three bytes per window (flags, start, length), then the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "cryptcpu.h"
#include "fuzz_vm.h"
#include "interpreter.h"
#include "sha2.h"
#include "stdlib_crypt.h"

namespace {

struct Window {
    bool startNil, lenNil;
    int32_t start, len;
};

struct Input {
    std::string key, iv, data;
    bool ivNil = false;
    std::vector<Window> windows;
};

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (!left) return 0;
        left--;
        return *p++;
    }
    std::string bytes(size_t n) {
        std::string s;
        while (n--) s += (char)byte();
        return s;
    }
};

Input parse(const uint8_t* data, size_t size) {
    Reader r{data, size};
    Input in;
    uint8_t sizes = r.byte();
    // Mostly the right sizes; a set high bit picks another one.
    size_t keylen = sizes & 0x80 ? (sizes & 0x1F) : 16;
    size_t ivlen = sizes & 0x40 ? ((sizes >> 1) & 0x1F) : 16;
    in.ivNil = (sizes & 0x61) == 0x41;
    in.key = r.bytes(keylen);
    in.iv = r.bytes(ivlen);
    int count = r.byte() % 24;
    for (int i = 0; i < count; i++) {
        uint8_t flags = r.byte(), start = r.byte(), len = r.byte();
        Window w;
        w.startNil = flags & 1;
        w.lenNil = flags & 2;
        w.start = flags & 4 ? -(int32_t)start - 1 : start;
        // Lengths in blocks keep most CBC windows whole.
        w.len = flags & 8 ? -(int32_t)len - 1 : flags & 16 ? len : 16 * (len % 20);
        in.windows.push_back(w);
    }
    in.data = r.bytes(r.left);
    return in;
}

// The bytes a window selects: a nil length is the whole length, a nil start
// is 0, a negative one selects nothing, a window past the end is cut there.
bool select(const std::string& data, const Window& w, std::string* out) {
    int64_t length = (int64_t)data.size();
    int64_t s = w.startNil ? 0 : w.start;
    int64_t n = w.lenNil ? length : w.len;
    if (s < 0 || n < 0) return false;
    if (s + n > length) n = length - s;
    if (n < 0) return false;
    *out = data.substr((size_t)s, (size_t)n);
    return true;
}

struct Run {
    FuzzVm vm;
    Thread* th;
    std::string transcript;

    Run() : th(vm.m->current) {
        if (stdlibCrypt(vm.m) != 0) abort();
    }
    // Calls a native; its result stays on the stack.
    Value call(const char* name, std::initializer_list<Value> args) {
        Native* native = interpreterFindNative(vm.m->interpreter, name);
        if (!native) abort();
        int before = th->top;
        for (Value v : args) stackPush(th, v);
        if (native->fn(th, native->user) != 0 || th->top != before + 1) abort();
        return stackGet(th, 0);
    }
    Value str(const std::string& s) { return stackPushbinary(th, s.data(), (int64_t)s.size()); }
    Value num(int32_t n) { return valueFromInt(n); }
    static std::string bytes(Value v) {
        Block* b = valueBinary(v);
        return b ? std::string(binaryBytes(b), (size_t)binaryLength(b)) : std::string();
    }
    void note(Value v) { transcript += valueBinary(v) ? "S" + bytes(v) : v == NIL ? "nil" : "?"; }
    Value at(int depth) { return stackGet(th, depth); }
};

void hashes(Run& r, const Input& in, const char* kind) {
    std::string create = std::string(kind) + "Create", process = std::string(kind) + "Process",
                result = std::string(kind) + "Result";
    int base = r.th->top;
    Value object = r.call(create.c_str(), {});
    Value data = r.str(in.data);
    std::string fed;
    for (const Window& w : in.windows) {
        Value s = w.startNil ? NIL : r.num(w.start), n = w.lenNil ? NIL : r.num(w.len);
        if (r.call(process.c_str(), {object, data, s, n}) != object) abort();
        std::string part;
        if (select(in.data, w, &part)) fed += part;
    }
    std::string streamed = Run::bytes(r.call(result.c_str(), {object}));
    std::string once = Run::bytes(r.call(kind, {r.str(fed)}));
    if (streamed != once || once.size() != (kind[3] == '2' ? 32u : 64u)) abort();
    // A finished object takes nothing and has no second result.
    if (r.call(process.c_str(), {object, data, NIL, NIL}) != object) abort();
    if (r.call(result.c_str(), {object}) != NIL) abort();
    r.transcript += once;
    stackDrop(r.th, r.th->top - base);
}

void cbc(Run& r, const Input& in) {
    int base = r.th->top;
    Value key = r.str(in.key);
    Value iv = in.ivNil ? NIL : r.str(in.iv);
    bool good = in.key.size() == 16 && !in.ivNil && in.iv.size() == 16;
    Value split = r.call("aes128CbcCreate", {key, iv});
    Value data = r.str(in.data);
    std::string joined, selected;
    for (const Window& w : in.windows) {
        Value s = w.startNil ? NIL : r.num(w.start), n = w.lenNil ? NIL : r.num(w.len);
        Value out = r.call("aes128CbcCrypt", {split, data, s, n});
        std::string part;
        bool expected = good && select(in.data, w, &part) && part.size() % 16 == 0;
        if (expected != (out != NIL) || (expected && Run::bytes(out).size() != part.size())) abort();
        joined += Run::bytes(out);
        if (expected) selected += part;
        r.note(out);
    }
    Value whole = r.call("aes128CbcCreate", {key, iv});
    Value once = r.call("aes128CbcCrypt", {whole, r.str(selected), NIL, NIL});
    if (good ? Run::bytes(once) != joined : once != NIL) abort();
    Value back = r.call("aes128CbcUncrypt", {r.call("aes128CbcCreate", {key, iv}), once, NIL, NIL});
    if (good && Run::bytes(back) != selected) abort();
    stackDrop(r.th, r.th->top - base);
}

void ecbAndCmac(Run& r, const Input& in) {
    int base = r.th->top;
    Value key = r.str(in.key);
    std::string blocks = in.data.substr(0, in.data.size() - in.data.size() % 16);
    Value ct = r.call("aes128EcbCrypt", {key, r.str(blocks)});
    Value pt = r.call("aes128EcbUncrypt", {key, ct});
    if (in.key.size() == 16 ? Run::bytes(pt) != blocks : (ct != NIL || pt != NIL)) abort();
    r.note(ct);
    // Whole data: nil unless it is whole blocks.
    if ((r.call("aes128EcbCrypt", {key, r.str(in.data)}) == NIL) != (in.key.size() != 16 || in.data.size() % 16 != 0))
        abort();
    Value tag = r.call("aes128cmac", {key, r.str(in.data)});
    if ((tag == NIL) != (in.key.size() != 16) || (tag != NIL && Run::bytes(tag).size() != 16)) abort();
    r.note(tag);
    stackDrop(r.th, r.th->top - base);
}

std::string transcript(const Input& in) {
    Run r;
    hashes(r, in, "sha256");
    hashes(r, in, "sha512");
    cbc(r, in);
    ecbAndCmac(r, in);
    return r.transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    Input in = parse(data, size);
    bool before = cryptShaInstructions() || cryptAesInstructions() || cryptSha512Instructions();
    cryptUseInstructions(false);
    std::string portable = transcript(in);
    if (cryptUseInstructions(true) && transcript(in) != portable) abort();
    cryptUseInstructions(before);
    return 0;
}
