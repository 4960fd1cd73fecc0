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
// The four columns the C API takes (names, values, codes, types) are made from
// the rows, so a row's name, entry point, code and type cannot drift apart the
// way four hand-kept arrays could.
#ifndef ZLK_NATIVE_H
#define ZLK_NATIVE_H

#include <array>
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

template <size_t N>
constexpr std::array<const char*, N> nativeNames(const NativeRow (&rows)[N]) {
    std::array<const char*, N> a{};
    for (size_t i = 0; i < N; i++) a[i] = rows[i].name;
    return a;
}
template <size_t N>
constexpr std::array<int, N> nativeCodes(const NativeRow (&rows)[N]) {
    std::array<int, N> a{};
    for (size_t i = 0; i < N; i++) a[i] = rows[i].code;
    return a;
}
template <size_t N>
constexpr std::array<const char*, N> nativeTypes(const NativeRow (&rows)[N]) {
    std::array<const char*, N> a{};
    for (size_t i = 0; i < N; i++) a[i] = rows[i].type;
    return a;
}
// Not constexpr: a function's address becomes an integer only at run time.
template <size_t N>
std::array<intptr_t, N> nativeValues(const NativeRow (&rows)[N]) {
    std::array<intptr_t, N> a{};
    for (size_t i = 0; i < N; i++) a[i] = rows[i].value.word();
    return a;
}

// The C API's four columns of a table, named after it (`bufname`, `bufval`,
// `bufcode`, `buftype` for NATIVE_COLUMNS(buf, bufrows)).
#define NATIVE_COLUMNS(table, rows)                                                \
    [[maybe_unused]] static constexpr auto table##name = nativeNames(rows);       \
    [[maybe_unused]] static const auto table##val = nativeValues(rows);           \
    [[maybe_unused]] static constexpr auto table##code = nativeCodes(rows);       \
    [[maybe_unused]] static constexpr auto table##type = nativeTypes(rows)

// The checks a table passes at registration, one row after the other: a
// function row's code is the argument count of its type; a constant is of type
// I; a field or constructor follows the type row of its structure or sum in the
// same table, inside its count, once, and a type holds fields or constructors,
// not both; a type row has no name. A row that fails leaves the reason in why.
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
    char why[160] = "";

    bool row(const NativeRow& r);

private:
    bool declared(const char* name, size_t len, int* at) const;
    bool member(const char* type, size_t len, int kind, int32_t index);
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
