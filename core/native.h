// Native tables written as rows.
//
// A package lists its natives as one constexpr array of NativeRow, one row per
// line, in registration order:
//
//   static constexpr NativeRow bufrows[] = {
//       {nullptr, 0, NATIVE_TYPE, "B", "a byte buffer: PCM samples or any bytes"},
//       {"bufNew", stdlib_bufNew, 1, "fun[I]B", "(size): a zeroed buffer of size bytes; nil when size < 0"},
//   };
//
// A row keeps a native's name, entry point, code, type and doc together, so
// they cannot drift apart the way parallel arrays could.
#ifndef ZLK_NATIVE_H
#define ZLK_NATIVE_H

#include <cstddef>
#include <cstdint>

#include "memory.h"

// The value column of a row: an entry point for a function row, otherwise the
// integer that the row's kind encodes (a constant's value, a field index, a
// constructor number, a type's count of fields or constructors).
struct NativeRowValue {
    NativeFn fn = nullptr;
    int32_t n = 0;
    constexpr NativeRowValue(NativeFn f) : fn(f) {}
    constexpr NativeRowValue(int32_t v) : n(v) {}
    // The word the interpreter and the compiler take.
    intptr_t word() const { return fn ? nativeValue(fn) : nativeValue(n); }
};

struct NativeRow {
    const char* name;   // nullptr for a type row
    NativeRowValue value;
    int code;           // argument count of a function, or a NativeCode
    const char* type;   // a type expression; the declared name for a type row
    const char* doc;    // argument names and what the native gives, nil cases included
};

// Every name and type registered so far in one VM, for the checks below; it
// lives in the interpreter's arena.
struct NativeNames;
NativeNames* nativeNamesOf(Memory* memory);

// A name that two rows of the system give on purpose (listed once here).
bool nativeKnownRepeat(const char* name);

// The checks a table passes at registration, one row after the other: a
// function row's code is the argument count of its type; a constant is of type
// I; a field or constructor follows the type row of its structure or sum in the
// same table, inside its count, once, and a type holds fields or constructors,
// not both; a type row has no name. Every type text parses, and every type
// name in it is I, S, F or declared by a type row before it. With the names of
// the VM (known), a row also may not give a name or declare a type that is
// already registered, in this table or an earlier one, but for the known
// repeats; the rows checked are then counted as registered. A row that fails
// leaves the reason in why (noMemory: the names could not grow).
struct NativeCheck {
    enum { MAX_TYPES = 16 };
    struct Declared {
        const char* name;
        int32_t count;
        int kind;        // 0 until a member says: NATIVE_FIELD or NATIVE_CONS
        uint64_t used;   // places given so far (the first 64)
    };
    Declared types[MAX_TYPES];
    int typeCount = 0;
    NativeNames* known = nullptr;
    bool noMemory = false;
    char why[160] = "";

    NativeCheck() = default;
    explicit NativeCheck(NativeNames* names) : known(names) {}
    bool row(const NativeRow& r);

private:
    bool declared(const char* name, size_t len, int* at) const;
    bool member(const char* type, size_t len, int kind, int32_t index);
    bool shape(const NativeRow& r);
    bool typeNames(const char* type);
    bool fresh(const char* name, bool isType);
};

// Shown every table as it registers, before the checks (the registry test
// walks every package through it). The rows live only during the call.
typedef void (*NativeTableHook)(void* data, const NativeRow* rows, int count);
void memorySetNativeHook(Memory* memory, NativeTableHook hook, void* data);

// Registers a table given as rows.
int memoryAddNativeRows(Memory* memory, const NativeRow* rows, int count, void* user);
template <size_t N>
int memoryAddNativeTable(Memory* m, const NativeRow (&rows)[N], void* user) {
    return memoryAddNativeRows(m, rows, (int)N, user);
}

#endif
