/*
 * Tests the string natives through a NativeVm, using a table of edge cases built from tagged
 * arguments and vectors from a data file computed as Python computes them. Property checks follow:
 * searches and replacements are compared with a direct reference over random texts, and URL,
 * hexadecimal and Latin encodings must round trip. Results that would exceed the longest string
 * must be nil without allocating, random bytes must come from the kernel, and long inputs must
 * survive a collection at every allocation. Cases reset the VM between calls, and most also check
 * the heap with memoryVerify.
 */
#include <cctype>
#include <cstring>
#include <random>
#include <sstream>
#include <strings.h>

#include "restricted_child.h"
#include "test_stdlib_fixture.h"

namespace {

// A native argument as plain C++ data; call() turns it into a Value only once the VM exists.
struct Arg {
    enum { Nil, Int, Str } kind;
    int32_t n;
    std::string s;
};
Arg N() { return {Arg::Nil, 0, {}}; }
Arg I(int32_t n) { return {Arg::Int, n, {}}; }
Arg S(std::string s) { return {Arg::Str, 0, std::move(s)}; }
template <size_t K>
Arg B(const char (&bytes)[K]) {   // a literal with its NUL bytes
    // K counts the literal's terminating NUL, so K - 1 keeps the inner NULs and drops only that
    // one: B("a\0b") is three bytes.
    return {Arg::Str, 0, std::string(bytes, K - 1)};
}

struct Case {
    const char* native;
    std::vector<Arg> args;
    std::string expected;   // show() of the result, lists to depth 1
};

// Converts each Arg in order (nil to NIL, integers with valueFromInt, strings copied into the VM
// with vm.str), then calls the native by name.
Value call(NativeVm& vm, const char* native, const std::vector<Arg>& args) {
    std::vector<Value> values;
    for (const Arg& a : args)
        values.push_back(a.kind == Arg::Nil ? NIL : a.kind == Arg::Int ? valueFromInt(a.n) : vm.str(a.s));
    return vm.call(native, values);
}

}  // namespace

// Integer, search, case, hexadecimal and text-encoding natives as Python
// computes them.
TEST(StdlibStr, MatchesPython) {
    NativeVm vm;
    int seen = 0;
    for (const std::string& line : testDataLines("stdlib_vectors.txt")) {
        // Skips blank lines, # comments and lines starting with "rand "; rfind with position 0
        // only tests the prefix.
        if (line.empty() || line[0] == '#' || line.rfind("rand ", 0) == 0) continue;
        VectorLine v = parseVectorLine(vm, line);
        Value got = vm.call(v.native.c_str(), v.args);
        EXPECT_EQ(show(got), show(v.expected)) << line;
        vm.reset();
        seen++;
    }
    // More than 1000 checked vectors stop a missing or cut data file from passing with nothing
    // checked.
    EXPECT_GT(seen, 1000);
}

// Further readings of the table: atoi does not skip spaces and turns 2147483648 into 0; htoi wraps
// ffffffff to -1 and stops at the first non-hex byte, so "0x10" is 0; ctoa keeps the low byte, 321
// giving 65, "A". urltostr reads a non-hex digit as 0 and keeps a cut escape; htobin pads an odd
// count with a leading zero digit, so "abc" is 0a bc. UTF-16 is little-endian; an unencodable
// character takes the replacement's low bytes: 0x13F gives "?" and 0x12345 gives 0x2345, the bytes
// E and #.
TEST(StdlibStr, EdgeCases) {
    NativeVm vm;
    // strsub takes a start and a length and keeps the part inside the string: from -2 with length
    // 4 covers -2 to 1, leaving "he"; from -5 with length 5 ends before 0, so nil; a nil length
    // runs to the end. strcmp orders bytes as unsigned, so "\x80" is above "a", compares past
    // NULs, and puts nil below every string; strcmpi stops at a NUL, so "a\0x" equals "A\0y".
    // strstrrev treats its start as the latest match position, with nil meaning the end.
    const std::vector<Case> cases = {
        // Joining and slicing: an empty result is nil.
        {"strcat", {S("ab"), S("cd")}, "\"abcd\""},
        {"strcat", {N(), S("x")}, "\"x\""},
        {"strcat", {S("x"), N()}, "\"x\""},
        {"strcat", {N(), N()}, "nil"},
        {"strcat", {S(""), S("")}, "\"\""},
        {"strleft", {S("abc"), I(2)}, "\"ab\""},
        {"strleft", {S("abc"), I(0)}, "nil"},
        {"strleft", {S("abc"), I(-1)}, "nil"},
        {"strleft", {S("abc"), N()}, "nil"},
        {"strleft", {N(), I(1)}, "nil"},
        {"strright", {S("abc"), I(5)}, "\"abc\""},
        {"strright", {S("abc"), I(1)}, "\"c\""},
        {"strright", {S("abc"), I(0)}, "nil"},
        {"strsub", {S("hello"), I(-2), I(4)}, "\"he\""},
        {"strsub", {S("hello"), I(1), N()}, "\"ello\""},
        {"strsub", {S("hello"), I(5), I(1)}, "nil"},
        {"strsub", {S("hello"), I(1), I(99)}, "\"ello\""},
        {"strsub", {S("hello"), I(-9), N()}, "\"hello\""},
        {"strsub", {S("hello"), I(-5), I(5)}, "nil"},
        {"strsub", {S("hello"), I(1), I(0)}, "nil"},
        {"strsub", {S("hello"), N(), I(2)}, "nil"},
        {"strsub", {N(), I(0), I(2)}, "nil"},
        {"strlen", {B("a\0b")}, "3"},
        {"strlen", {N()}, "0"},
        {"strnthchar", {S("a\xff"), I(1)}, "255"},
        {"strnthchar", {S("a\xff"), I(0)}, "97"},
        {"strnthchar", {S("ab"), I(2)}, "nil"},
        {"strnthchar", {S("ab"), I(-1)}, "nil"},
        {"strnthchar", {S("ab"), N()}, "nil"},
        {"strnthchar", {N(), I(0)}, "nil"},
        // Comparison.
        {"strcmp", {N(), N()}, "0"},
        {"strcmp", {N(), S("a")}, "-1"},
        {"strcmp", {S("a"), N()}, "1"},
        {"strcmp", {S("ab"), S("abc")}, "-1"},
        {"strcmp", {B("a\0b"), B("a\0c")}, "-1"},
        {"strcmp", {S("\x80"), S("a")}, "1"},
        {"strcmpi", {S("ABC"), S("abd")}, "-1"},
        {"strcmpi", {S("ABC"), S("abc")}, "0"},
        {"strcmpi", {B("a\0x"), B("A\0y")}, "0"},
        {"strcmpi", {N(), S("")}, "-1"},
        {"strcmpi", {S(""), N()}, "1"},
        // Search.
        {"strstr", {S("abcabc"), S("bc"), I(2)}, "4"},
        {"strstr", {S("abcabc"), S("bc"), I(5)}, "nil"},
        {"strstr", {S("abc"), S(""), I(3)}, "3"},
        {"strstr", {S("abc"), S("a"), N()}, "nil"},
        {"strstr", {S("abc"), N(), I(0)}, "nil"},
        {"strstr", {B("a\0b\0c"), B("\0c"), I(0)}, "3"},
        {"strstrrev", {S("abcabc"), S("bc"), N()}, "4"},
        {"strstrrev", {S("abcabc"), S("bc"), I(3)}, "1"},
        {"strstrrev", {S("abcabc"), S("bc"), I(0)}, "nil"},
        {"strstrrev", {S("abcabc"), S("bc"), I(-1)}, "nil"},
        {"strstrrev", {S("ab"), S("abc"), N()}, "nil"},
        {"strstrrev", {S("abc"), S(""), N()}, "3"},
        {"strstrrev", {N(), S("a"), N()}, "nil"},
        // Caseless searches compare as strncasecmp: up to a NUL of the pattern.
        {"strstri", {S("xxABCx"), S("abc"), I(0)}, "2"},
        {"strstri", {B("ab\0x!"), B("AB\0y"), I(0)}, "0"},
        {"strstri", {B("abx"), B("AB\0"), I(0)}, "nil"},
        {"strstrrevi", {S("aBcAbC"), S("BC"), N()}, "4"},
        {"strstrrevi", {B("ab\0xab\0y"), B("AB\0z"), N()}, "4"},
        // Replacement.
        {"strreplace", {S("aaa"), S("aa"), S("b")}, "\"ba\""},
        {"strreplace", {S("abcabc"), S("bc"), S("")}, "\"aa\""},
        {"strreplace", {S("abc"), S(""), S("x")}, "\"abc\""},
        {"strreplace", {S("ab"), S("abc"), S("x")}, "\"ab\""},
        {"strreplace", {S("abc"), S("b"), N()}, "nil"},
        {"strreplace", {N(), S("b"), S("x")}, "nil"},
        {"strreplace", {B("a\0a"), B("\0"), S("--")}, "\"a--a\""},
        {"strreplacei", {S("aXbxc"), S("x"), S("YY")}, "\"aYYbYYc\""},
        {"strreplacei", {B("A\0qa\0r"), B("a\0z"), S("-")}, "\"--\""},
        // Case.
        {"strlowercase", {S("AbC\xc9z")}, "\"abc\\xc9z\""},
        {"struppercase", {S("aBc\xe9Z")}, "\"ABC\\xe9Z\""},
        {"strlowercase", {N()}, "nil"},
        // Numbers.
        {"atoi", {S("-12x")}, "-12"},
        {"atoi", {S(" 5")}, "0"},
        {"atoi", {S("012")}, "12"},
        {"atoi", {S("2147483648")}, "0"},
        {"atoi", {N()}, "nil"},
        {"htoi", {S("ffffffff")}, "-1"},
        {"htoi", {S("0x10")}, "0"},
        {"htoi", {S("1Fg")}, "31"},
        {"htoi", {N()}, "nil"},
        {"itoa", {I(-1073741824)}, "\"-1073741824\""},
        {"itoa", {N()}, "\"nil\""},
        {"itoh", {I(-1)}, "\"ffffffff\""},
        {"itoh", {I(255)}, "\"ff\""},
        {"itoh", {N()}, "\"nil\""},
        {"ctoa", {I(321)}, "\"A\""},
        {"ctoa", {I(0)}, "\"\\x00\""},
        {"ctoa", {N()}, "nil"},
        // Byte lists.
        {"strtolist", {S("a\xff")}, "(97 255)"},
        {"strtolist", {S("")}, "nil"},
        {"strtolist", {N()}, "nil"},
        {"listtostr", {N()}, "\"\""},
        // URL and hexadecimal.
        {"strtourl", {S("a b/c")}, "\"a+b%2fc\""},
        {"strtourl", {B("Z_9.-~\0\xff")}, "\"Z_9%2e%2d%7e%00%ff\""},
        {"strtourl", {N()}, "nil"},
        {"urltostr", {S("a%4")}, "\"a%4\""},
        {"urltostr", {S("%41+")}, "\"A \""},
        {"urltostr", {S("%zZ%4a%")}, "\"\\x00J%\""},
        {"urltostr", {N()}, "nil"},
        {"htobin", {S("abc")}, "\"\\x0a\\xbc\""},
        {"htobin", {S("zz1")}, "\"\\x00\\x01\""},
        {"htobin", {S("")}, "\"\""},
        {"htobin", {N()}, "nil"},
        {"bintoh", {S("\x0a\xbc")}, "\"0abc\""},
        {"bintoh", {N()}, "nil"},
        {"strswap", {S("abc")}, "\"ba\\x00\""},
        {"strswap", {S("abcd")}, "\"badc\""},
        {"strswap", {S("")}, "\"\""},
        {"strswap", {N()}, "nil"},
        // Text encodings.
        {"strlen8", {S("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")}, "4"},
        {"strlen8", {S("\xe2\x82")}, "1"},   // a character cut short by the end
        {"strlen8", {N()}, "0"},
        {"strlen16", {S("abc")}, "0"},
        {"strlen16", {N()}, "0"},
        {"U16ToLatin", {S("abc"), I(63)}, "nil"},
        {"U16ToLatin", {B("A\0\xac\x20"), I(0x13F)}, "\"A?\""},
        {"U16ToU8", {S("abc")}, "nil"},
        {"U16ToU8", {N()}, "nil"},
        {"U8ToLatin", {S("\xc3\xa9\xe2\x82\xac"), I(42)}, "\"\\xe9*\""},
        {"U8ToLatin", {N(), I(42)}, "nil"},
        {"U8ToU16", {S("\xf0\x9f\x98\x80"), I(0x12345)}, "\"E#\""},
        {"LatinToU8", {N()}, "nil"},
        {"LatinToU16", {N()}, "nil"},
        // Random bytes.
        {"strrand", {I(0)}, "\"\""},
        {"strrand", {I(-1)}, "nil"},
        {"strrand", {N()}, "nil"},
        // Documents, compression, checksums and scrambling: nil strings give nil.
        {"strtoxml", {N()}, "nil"},
        {"strtojson", {N()}, "nil"},
        {"jsonstring", {N()}, "nil"},
        {"jsontostr", {N()}, "nil"},
        {"zip", {N()}, "nil"},
        {"unzip", {N()}, "nil"},
        {"deflate", {N()}, "nil"},
        {"inflate", {N()}, "nil"},
        {"strcheck", {N(), I(1)}, "nil"},
        {"crc32", {S("x"), N()}, "nil"},
        {"crc32", {N(), S("0")}, "nil"},
        {"strcrypt8", {N(), I(1), I(2)}, "nil"},
        {"struncrypt8", {N(), I(1), I(2)}, "nil"},
    };
    // Each result's show to depth 1 is compared, and a failure names the native.
    for (const Case& c : cases) {
        Value r = call(vm, c.native, c.args);
        EXPECT_EQ(show(r, 1), c.expected) << c.native << " " << (c.args.empty() ? "" : show(r));
        EXPECT_EQ(memoryVerify(vm.m), nullptr);
        vm.reset();
    }
}

TEST(StdlibStr, ListArguments) {
    NativeVm vm;
    // strcatlist skips nil items; a list of only nil items gives "", but a nil list gives nil.
    EXPECT_EQ(show(vm.call("strcatlist", {vm.list({vm.str("ab"), NIL, vm.str(""), vm.str("c")})})), "\"abc\"");
    EXPECT_EQ(show(vm.call("strcatlist", {vm.list({NIL, NIL})})), "\"\"");
    EXPECT_EQ(vm.call("strcatlist", {NIL}), NIL);
    // listtostr skips nil and keeps each integer's low byte: 0x142 gives "B" (0x42) and -1 gives
    // 0xff.
    Value bytes = vm.list({valueFromInt(65), NIL, valueFromInt(0x142), valueFromInt(-1)});
    EXPECT_EQ(show(vm.call("listtostr", {bytes})), "\"AB\\xff\"");
}

// Results that share their block with an argument are that very block.
TEST(StdlibStr, ResultsThatAreTheArgumentItself) {
    NativeVm vm;
    // Value equality here is identity of the block, so these checks need the native to return the
    // argument itself when nothing changes.
    Value x = vm.str("x");
    EXPECT_EQ(vm.call("strcat", {NIL, x}), x);
    EXPECT_EQ(vm.call("strcat", {x, NIL}), x);
    Value s = vm.str("abc");
    EXPECT_EQ(vm.call("strreplace", {s, vm.str(""), vm.str("z")}), s);
    EXPECT_EQ(vm.call("strreplace", {s, vm.str("q"), vm.str("z")}), s);
    EXPECT_EQ(vm.call("strreplace", {s, vm.str("abcd"), vm.str("z")}), s);
    EXPECT_EQ(vm.call("strreplacei", {s, vm.str("Q"), vm.str("z")}), s);
    // Once a match is found, even a replacement by the same bytes allocates a new string.
    Value r = vm.call("strreplace", {s, vm.str("b"), vm.str("b")});
    EXPECT_NE(r, s) << "a replacement makes a new string";
    EXPECT_EQ(bytesOf(r), "abc");
}

// The searches against a direct reading of their definitions, over texts
// with letters of both cases and NUL bytes.
TEST(StdlibStr, SearchesAgreeWithTheirDefinitions) {
    NativeVm vm;
    std::mt19937 rng(7);
    // Few letters make long repeats, where a search must fall back well.
    int letters = 5;
    auto text = [&](int maxLength) {
        static const char alphabet[] = {'a', 'A', 'b', 'B', 0};
        std::string s;
        for (int n = (int)(rng() % (maxLength + 1)); n > 0; n--) s += alphabet[rng() % letters];
        return s;
    };
    // At p: the bytes of sub, or strncasecmp over length(sub) bytes.
    auto at = [](const std::string& s, const std::string& sub, int64_t p, bool caseless) {
        if (caseless) return strncasecmp(s.c_str() + p, sub.c_str(), sub.size()) == 0;
        return s.compare((size_t)p, sub.size(), sub) == 0;
    };
    for (int round = 0; round < 3000; round++) {
        letters = round % 2 ? 5 : 3;
        std::string s = text(round % 2 ? 14 : 30), sub = text(rng() % 4 ? 3 : 8);
        int64_t n = (int64_t)s.size(), m = (int64_t)sub.size();
        // Starts range from -1 to n + 1, reaching the invalid positions just outside the string.
        int32_t start = (int32_t)(rng() % (n + 3)) - 1;
        bool nilStart = rng() % 8 == 0;
        for (bool caseless : {false, true}) {
            // Forward reference: a nil start, a negative start, or a pattern that cannot fit after
            // the start gives no match; otherwise the first match at or after the start.
            int64_t forward = -1;
            if (!nilStart && start >= 0 && start + m <= n)
                for (int64_t p = start; p <= n - m && forward < 0; p++)
                    if (at(s, sub, p, caseless)) forward = p;
            // Backward reference: from the start, or from the end for nil, moved back until the
            // pattern fits, then down to 0; a negative start finds nothing.
            int64_t from = nilStart ? n : start, backward = -1;
            if (from + m > n) from = n - m;
            for (int64_t p = from; p >= 0 && backward < 0; p--)
                if (at(s, sub, p, caseless)) backward = p;
            Value vs = vm.str(s), vsub = vm.str(sub), vstart = nilStart ? NIL : valueFromInt(start);
            Value f = vm.call(caseless ? "strstri" : "strstr", {vs, vsub, vstart});
            Value b = vm.call(caseless ? "strstrrevi" : "strstrrev", {vs, vsub, vstart});
            ASSERT_EQ(show(f), forward < 0 ? "nil" : std::to_string(forward)) << show(vs) << show(vsub) << start;
            ASSERT_EQ(show(b), backward < 0 ? "nil" : std::to_string(backward)) << show(vs) << show(vsub) << start;
            // Replacement: matches from left to right, each scan behind the last.
            std::string by = text(3), expected;
            int64_t done = 0, matches = 0;
            // m > 0 keeps an empty pattern from matching, so the text stays as it is; after each
            // match p skips the matched bytes, so "aaa" with "aa" matches once.
            for (int64_t p = 0; m > 0 && p <= n - m; p++) {
                if (!at(s, sub, p, caseless)) continue;
                expected += s.substr((size_t)done, (size_t)(p - done)) + by;
                done = p + m;
                p += m - 1;
                matches++;
            }
            expected += s.substr((size_t)done);
            Value r = vm.call(caseless ? "strreplacei" : "strreplace", {vs, vsub, vm.str(by)});
            ASSERT_EQ(bytesOf(r), expected) << show(vs) << show(vsub) << show(vm.str(by));
            // With no match, the native must hand back the argument block itself.
            if (!matches) {
                ASSERT_EQ(r, vs);
            }
            vm.reset();
        }
    }
}

TEST(StdlibStr, UrlAndHexRoundTrips) {
    NativeVm vm;
    std::mt19937 rng(11);
    for (int round = 0; round < 300; round++) {
        std::string s;
        // Every byte value may appear, so each one needs an encoding.
        for (int n = (int)(rng() % 40); n > 0; n--) s += (char)(rng() % 256);
        Value v = vm.str(s);
        Value url = vm.call("strtourl", {v});
        // strtourl output holds only letters, digits, _, + and %.
        for (unsigned char c : bytesOf(url)) ASSERT_TRUE(isalnum(c) || c == '_' || c == '+' || c == '%');
        EXPECT_EQ(bytesOf(vm.call("urltostr", {url})), s);
        EXPECT_EQ(bytesOf(vm.call("htobin", {vm.call("bintoh", {v})})), s);
        // Every Latin byte has UTF-8 and UTF-16 forms, so the round trip must not change a single
        // byte.
        EXPECT_EQ(bytesOf(vm.call("U8ToLatin", {vm.call("LatinToU8", {v}), valueFromInt('?')})), s);
        EXPECT_EQ(bytesOf(vm.call("U16ToLatin", {vm.call("LatinToU16", {v}), valueFromInt('?')})), s);
        vm.reset();
    }
}

TEST(StdlibStr, RandomBytes) {
    NativeVm vm;
    Value a = vm.call("strrand", {valueFromInt(64)});
    Value b = vm.call("strrand", {valueFromInt(64)});
    ASSERT_EQ(bytesOf(a).size(), 64u);
    // Two 64-byte draws are equal with chance 2^-512.
    EXPECT_NE(bytesOf(a), bytesOf(b));
}

// Without a kernel source of random bytes (getrandom refused, the device
// cannot be opened) strrand gives nil rather than predictable bytes.
TEST(StdlibStr, RandomBytesNeedTheKernel) {
    NativeVm vm;   // made before the filter: it opens its log file
    int code = inRestrictedChild(true, [&vm] {
        Value r = vm.call("strrand", {valueFromInt(16)});
        // The lambda's result comes back as code: 0 needs a nil result with exactly one slot above
        // vm.base.
        return r == NIL && vm.th()->top == vm.base + 1 ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

// Lengths computed from the arguments are 64-bit: a result longer than the
// longest string is nil, and nothing is allocated for it.
TEST(StdlibStr, ResultsBeyondTheLongestStringAreNil) {
    NativeVm vm;
    Value mega = vm.str(std::string(1 << 20, 'a'));   // 1 MiB
    // 2^20 matches of one byte each replaced by 4 KiB: 4 GiB.
    EXPECT_EQ(vm.call("strreplace", {mega, vm.str("a"), vm.str(std::string(4096, 'b'))}), NIL);
    // "A" matches each "a" caselessly, so the caseless path meets the same 2^32-byte result, which
    // wraps to 0 in 32-bit arithmetic.
    EXPECT_EQ(vm.call("strreplacei", {mega, vm.str("A"), vm.str(std::string(4096, 'b'))}), NIL);
    // 2100 references to one 1 MiB string: over 2 GiB.
    std::vector<Value> items(2100, mega);
    // 2100 MiB exceed 2^31 bytes, negative as a signed 32-bit length.
    Value l = vm.list(items);
    // Heap words before the call; fewer than 64 more after it means the oversized join allocated
    // nothing.
    int64_t words = vm.m->wordCount;
    EXPECT_EQ(vm.call("strcatlist", {l}), NIL);
    EXPECT_LT(vm.m->wordCount - words, 64);
}

// The longest string is 2^30 - 1 bytes, the largest length strlen can give:
// results of exactly 2^30 bytes are nil. The arguments cost little: many
// references to one string, or 2^29 bytes never written nor read (address
// space only).
TEST(StdlibStr, ResultsOf2To30BytesAreNil) {
    NativeVm vm;
    Value mib = vm.str(std::string(1 << 20, 'a'));
    Value less = vm.str(std::string((1 << 20) - 1, 'a'));
    // 2^20 matches times 1024 bytes is exactly 2^30, one past the longest string.
    EXPECT_EQ(vm.call("strreplace", {mib, vm.str("a"), vm.str(std::string(1024, 'b'))}), NIL);
    // 1024 copies of 1 MiB join to exactly 2^30 bytes.
    EXPECT_EQ(vm.call("strcatlist", {vm.list(std::vector<Value>(1024, mib))}), NIL);
    // Each line or word and its end byte: 2^20 bytes, 1024 times.
    EXPECT_EQ(vm.call("linebuild", {vm.list(std::vector<Value>(1024, less))}), NIL);
    // 'a' needs no escape, so the words add up just as the lines do.
    EXPECT_EQ(vm.call("wordbuild", {vm.list({vm.list(std::vector<Value>(1024, less))})}), NIL);
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}

// Two halves of the longest string (2^29 bytes each) and the longest string
// itself: a gigabyte of address space, slow to map under the sanitizers and
// scarce on 32 bits.
TEST(StdlibStr, TheLongestStringAndTwoHalves) {
    if (!heavyRuns()) GTEST_SKIP() << "a gigabyte of address space: release builds on 64 bits only";
    NativeVm vm;
    // Pushes a string of 2^29 bytes with no source bytes, half of 2^30.
    Value half = stackPushnosrc(vm.th(), 1 << 29);
    ASSERT_NE(half, NIL);
    // Two halves make 2^30 bytes, one past the longest string.
    EXPECT_EQ(vm.call("strcat", {half, half}), NIL);
    // bintoh writes two hex digits per byte and LatinToU16 two bytes per byte, so each doubles
    // 2^29 to 2^30.
    for (const char* native : {"bintoh", "LatinToU16"}) EXPECT_EQ(vm.call(native, {half}), NIL) << native;
    vm.reset();
    // BINARY_MAX_LENGTH is 2^30 - 1 = 1073741823, as strlen then reports.
    Value longest = stackPushnosrc(vm.th(), BINARY_MAX_LENGTH);
    ASSERT_NE(longest, NIL);
    EXPECT_EQ(show(vm.call("strlen", {longest})), "1073741823");
}

// Every allocation collects the whole heap.
TEST(StdlibStr, LongInputsUnderCollection) {
    NativeVm vm;
    vm.m->stress = 1;
    std::string bytes;
    // (char)(i * 7) keeps the low byte; 7 shares no factor with 256, so 2000 bytes cover all 256
    // values.
    for (int i = 0; i < 2000; i++) bytes += (char)(i * 7);
    Value l = vm.call("strtolist", {vm.str(bytes)});
    std::vector<Value> items = listItems(l);
    ASSERT_EQ(items.size(), bytes.size());
    // strtolist gives each byte as an unsigned integer from 0 to 255.
    for (size_t i = 0; i < items.size(); i++) ASSERT_EQ(items[i], valueFromInt((unsigned char)bytes[i]));
    EXPECT_EQ(bytesOf(vm.call("listtostr", {l})), bytes);
    std::vector<Value> parts;
    for (int i = 0; i < 300; i++) parts.push_back(vm.str(std::to_string(i)));
    Value joined = vm.call("strcatlist", {vm.list(parts)});
    // The parts "0" to "299", joined with nothing between them, begin "012345678910".
    EXPECT_EQ(bytesOf(joined).substr(0, 12), "012345678910");
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}
