// Calling standard-library natives from C: a whole VM with the core and string
// packages registered; values made for a test stay on the VM stack (so the
// collector keeps them) until the test drops them.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_data.h"
#include "stdlib_core.h"
#include "stdlib_str.h"
#include "vm_fixture.h"

struct NativeVm : TestVm {
    int base = -1;

    NativeVm() {
        EXPECT_EQ(stdlibCore(m), 0);
        EXPECT_EQ(stdlibStr(m), 0);
        base = th()->top;
    }

    Value keep(Value v) {
        stackPush(th(), v);
        return v;
    }
    Value str(std::string_view bytes) { return stackPushbinary(th(), bytes.data(), (int64_t)bytes.size()); }
    Value num(int32_t n) { return valueFromInt(n); }
    // A list of the values, which are kept already.
    Value list(const std::vector<Value>& items) {
        Thread* t = th();
        keep(NIL);
        for (size_t i = items.size(); i-- > 0;) {
            keep(items[i]);
            stackPush(t, stackGet(t, 1));
            stackDeftab(t, 2);   // [item, tail]
            stackSet(t, 1, stackGet(t, 0));
            stackDrop(t, 1);
        }
        return stackGet(t, 0);
    }
    Value strList(const std::vector<std::string>& items) {
        std::vector<Value> values;
        for (auto& s : items) values.push_back(str(s));
        return list(values);
    }
    Value tuple(const std::vector<Value>& items) {
        for (Value v : items) keep(v);
        return stackDeftab(th(), (int)items.size());
    }
    // Drops every value made since the packages were registered.
    void reset() { stackDrop(th(), th()->top - base); }

    // Calls a native with these arguments; exactly one value (kept) must
    // replace them.
    Value call(const char* name, const std::vector<Value>& args) {
        Native* native = interpreterFindNative(m->interpreter, name);
        if (!native) {
            ADD_FAILURE() << "no native " << name;
            return NIL;
        }
        EXPECT_EQ(native->code, (int)args.size()) << name;
        Thread* t = th();
        int before = t->top;
        for (Value v : args) stackPush(t, v);
        EXPECT_EQ(native->fn(t, native->user), 0) << name;
        EXPECT_EQ(t->top, before + 1) << name << ": one value must replace the arguments";
        if (t->top != before + 1) return NIL;
        return stackGet(t, 0);
    }
};

// An argument written as in the vectors files: nil, i:<n> or s:<hex>.
inline Value parseArg(NativeVm& vm, const std::string& word) {
    if (word == "nil") return NIL;
    if (word.rfind("i:", 0) == 0) return valueFromInt((int32_t)std::stoll(word.substr(2)));
    std::string bytes;
    for (size_t i = 2; i + 1 < word.size(); i += 2) bytes += (char)std::stoi(word.substr(i, 2), nullptr, 16);
    return vm.str(bytes);
}

// One line of a vectors file, "<native> <argument>... = <result>", its values
// made (and kept) in the VM.
struct VectorLine {
    std::string native;
    std::vector<Value> args;
    Value expected;
};
inline VectorLine parseVectorLine(NativeVm& vm, const std::string& line) {
    VectorLine v;
    std::istringstream in(line);
    std::string word;
    in >> v.native;
    while (in >> word && word != "=") v.args.push_back(parseArg(vm, word));
    in >> word;
    v.expected = parseArg(vm, word);
    return v;
}

// ---------------------------------------------------------------- reading results

inline bool isString(Value v) { return valueBinary(v) != nullptr; }
inline std::string bytesOf(Value v) {
    Block* b = valueBinary(v);
    return b ? std::string(binaryBytes(b), (size_t)binaryLength(b)) : std::string();
}
inline std::vector<Value> tableItems(Value v) {
    std::vector<Value> items;
    if (Block* t = valueTable(v))
        for (int64_t i = 0; i < tableSize(t); i++) items.push_back(blockSlots(t)[i]);
    return items;
}
inline std::vector<Value> listItems(Value v) {
    std::vector<Value> items;
    for (Block* c = _listCell(v); c; c = _listCell(_listNext(c))) items.push_back(blockSlots(c)[0]);
    return items;
}

// Text forms for comparisons: nil, integers, "strings" with C escapes,
// [tuples]; lists as (a b c) to the given depth.
inline std::string show(Value v, int listDepth = 0) {
    if (v == NIL) return "nil";
    if (!valueIsRef(v)) return std::to_string(valueToInt(v));
    if (valueBinary(v)) {
        std::string out = "\"";
        for (unsigned char c : bytesOf(v)) {
            if (c == '"' || c == '\\') out += '\\', out += (char)c;
            else if (c >= 0x20 && c < 0x7F) out += (char)c;
            else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
        return out + "\"";
    }
    std::string out;
    std::vector<Value> items = listDepth > 0 ? listItems(v) : tableItems(v);
    for (Value x : items) out += (out.empty() ? "" : " ") + show(x, listDepth - 1);
    return listDepth > 0 ? "(" + out + ")" : "[" + out + "]";
}


// Big inputs run whole in the optimised 64-bit build; the sanitizers, the
// collector's stress mode and the (often emulated) i386 build take a sample
// or skip them.
inline bool heavyRuns() {
#if defined(__SANITIZE_ADDRESS__) || UINTPTR_MAX == 0xFFFFFFFFu
    return false;
#else
    return !envSwitch("ZLK_GCSTRESS");
#endif
}
