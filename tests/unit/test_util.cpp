// Utilities: C strings, random bytes, text encodings, threads and mutexes.
#include "test_data.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "restricted_child.h"

namespace {

using Bytes = std::vector<unsigned char>;

// "-" stands for empty input. Digits are read two at a time, so an odd trailing digit is ignored,
// and std::stoi throws on a non-hex pair.
Bytes hexBytes(const std::string& hex)
{
    Bytes out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The input in a heap block of exactly its size, so that any read past it is
// caught by the address sanitizer; an empty input still gets a valid pointer.
struct Exact {
    char* data;
    int64_t size;
    // An empty input still gets a 1-byte block so data is never null, while size stays 0.
    explicit Exact(const Bytes& b) : data((char*)malloc(b.empty() ? 1 : b.size())), size((int64_t)b.size())
    {
        if (!b.empty()) memcpy(data, b.data(), b.size());
    }
    ~Exact() { free(data); }
};

enum class Conv { U8ToU16, U16ToU8, LatinToU8, LatinToU16, U8ToLatin, U16ToLatin };

// Runs a conversion and checks the terminator; NULL results give nullopt-like flag.
struct Result {
    bool null;
    Bytes bytes;
};

// out starts at -1 so a function that never sets it fails the EXPECT_GE. nuls is 2 for UTF-16
// results, and the bytes just past out must be that many zeros. The replacement only reaches the
// three functions that take one. Bytes are copied out before the result is freed.
Result convert(Conv c, const Bytes& input, int replacement)
{
    Exact in(input);
    int64_t out = -1;
    char* r = nullptr;
    unsigned nuls = 1;
    switch (c) {
    case Conv::U8ToU16: r = stringU8ToU16(in.data, in.size, replacement, &out); nuls = 2; break;
    case Conv::U16ToU8: r = stringU16ToU8(in.data, in.size, &out); break;
    case Conv::LatinToU8: r = stringLatinToU8(in.data, in.size, &out); break;
    case Conv::LatinToU16: r = stringLatinToU16(in.data, in.size, &out); nuls = 2; break;
    case Conv::U8ToLatin: r = stringU8ToLatin(in.data, in.size, replacement, &out); break;
    case Conv::U16ToLatin: r = stringU16ToLatin(in.data, in.size, replacement, &out); break;
    }
    if (!r) return {true, {}};
    EXPECT_GE(out, 0);
    Bytes bytes((unsigned char*)r, (unsigned char*)r + out);
    for (unsigned k = 0; k < nuls; k++) EXPECT_EQ(r[out + k], 0) << "terminator " << k;
    free(r);
    return {false, bytes};
}

// Lowercase pairs, with "-" for empty, the same form hexBytes reads.
std::string hexOf(const Bytes& b)
{
    std::string s;
    char t[3];
    for (unsigned char c : b) {
        snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s.empty() ? "-" : s;
}

// ---------------------------------------------------------------- C strings

TEST(UtilString, CopyAndBinaryCopy)
{
    // A null source or a negative length gives null. A zero length still gives a non-null block,
    // and stringRelease accepts null.
    EXPECT_EQ(stringCopy(nullptr), nullptr);
    char* c = stringCopy("abc");
    EXPECT_STREQ(c, "abc");
    stringRelease(c);

    EXPECT_EQ(stringBinaryCopy(nullptr, 3), nullptr);
    EXPECT_EQ(stringBinaryCopy("abc", -1), nullptr);
    const char raw[4] = {'a', 0, 'b', 'c'};
    char* b = stringBinaryCopy(raw, 4);   // exactly 4 bytes: no terminator is added
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(memcmp(b, raw, 4), 0);
    stringRelease(b);
    char* e = stringBinaryCopy(raw, 0);
    EXPECT_NE(e, nullptr);
    stringRelease(e);
    stringRelease(nullptr);
}

TEST(UtilString, Cat)
{
    // The flags mark each side as owned (1) or borrowed (0). Two null sides give null, and one
    // null side gives a copy of the other. Borrowed stack arrays are passed with 0.
    EXPECT_EQ(stringCat(nullptr, 0, nullptr, 0), nullptr);
    EXPECT_EQ(stringCat(nullptr, 1, nullptr, 1), nullptr);
    char a[] = "ab";
    char* r = stringCat(a, 0, nullptr, 1);
    EXPECT_STREQ(r, "ab");
    stringRelease(r);
    r = stringCat(nullptr, 1, a, 0);
    EXPECT_STREQ(r, "ab");
    stringRelease(r);
    // Owned sides are freed (the leak checker sees it when they are not).
    r = stringCat(stringCopy("/home/"), 1, stringCopy("x.txt"), 1);
    EXPECT_STREQ(r, "/home/x.txt");
    stringRelease(r);
    r = stringCat(stringCopy(""), 1, stringCopy(""), 1);
    EXPECT_STREQ(r, "");
    stringRelease(r);
}

TEST(UtilString, RemoveBackslash)
{
    // Each backslash becomes a slash, so the doubled backslash becomes two slashes. With flag 1
    // the owned copy is turned in place and returned; with flag 0 a new string is returned and
    // keep is untouched.
    char* r = stringRemoveBackslash(stringCopy("a\\b\\\\c/d"), 1);
    EXPECT_STREQ(r, "a/b//c/d");
    char keep[] = "x\\y";
    char* s = stringRemoveBackslash(keep, 0);
    EXPECT_STREQ(s, "x/y");
    EXPECT_STREQ(keep, "x\\y");
    stringRelease(r);
    stringRelease(s);
}

// ---------------------------------------------------------------- random

// The generator's state as the process starts, before any test changes it.
uint64_t seedAtStart;
unsigned char firstGeneratorBytes[8];
// The lambda runs during static initialisation of this file, before any test can call zelkSrand,
// so the captured state is the generator's starting one whatever order the tests run in.
const bool startCaptured = [] {
    seedAtStart = _zelkSeedGet();
    _zelkRand(firstGeneratorBytes, 8);
    return true;
}();

TEST(UtilRandom, GeneratorStartsAtZero)
{
    ASSERT_TRUE(startCaptured);
    EXPECT_EQ(seedAtStart, 0u);
    // The first step gives 11, whose upper bits are 0; the second 0x40942D.
    const unsigned char expected[8] = {0, 0, 0, 0, 0x2D, 0x94, 0x40, 0};
    EXPECT_EQ(memcmp(firstGeneratorBytes, expected, 8), 0);
}

TEST(UtilRandom, SeedValues)
{
    // Each seed, including 0 and negative ones, must give exactly the listed state.
    zelkSrand(1);
    EXPECT_EQ(_zelkSeedGet(), 0x5DEECE66Cull);
    zelkSrand(-1);
    EXPECT_EQ(_zelkSeedGet(), 0xFFFA21131992ull);
    zelkSrand(-12345);
    EXPECT_EQ(_zelkSeedGet(), 0xFFFA211329AAull);
    zelkSrand(0);
    EXPECT_EQ(_zelkSeedGet(), 0x5DEECE66Dull);
}

TEST(UtilRandom, SeedAlsoSeedsTheCLibrary)
{
    // The second srand(99) would change the C library sequence, so matching a and b proves
    // zelkSrand(7) reseeded it with the same value.
    srand(7);
    int a = rand(), b = rand();
    srand(99);
    zelkSrand(7);
    EXPECT_EQ(rand(), a);
    EXPECT_EQ(rand(), b);
}

TEST(UtilRandom, GeneratorSequence)
{
    zelkSrand(1);
    EXPECT_EQ(_zelkRand32(), 0xBB1AD573u);
    EXPECT_EQ(_zelkRand32(), 0x19B89CD8u);
    EXPECT_EQ(_zelkRand32(), 0x68FB0E6Fu);

    // A step before bytes 0, 4 and 8; the rest of the third value is dropped.
    zelkSrand(-12345);
    // Only 10 of the 11 bytes are written, so the last must still read 0xAA. The _zelkRand32 after
    // it shows the unused bytes of the third step are not handed out later.
    unsigned char buf[11];
    memset(buf, 0xAA, sizeof buf);
    _zelkRand(buf, 10);
    const unsigned char expected[11] = {0x4F, 0x21, 0x55, 0xA3, 0x6A, 0x0C, 0xDE, 0x06, 0x64, 0x85, 0xAA};
    EXPECT_EQ(memcmp(buf, expected, sizeof buf), 0);
    EXPECT_EQ(_zelkRand32(), 0x09D1F1B8u);
}

TEST(UtilRandom, KernelBytes)
{
    zelkSrand(5);
    // The seed is read after zelkSrand so any generator step taken by zelkRand would change it. A
    // zero length with null succeeds, while a non-zero length with null gives -1.
    uint64_t seed = _zelkSeedGet();
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(zelkRand(a, sizeof a), 0);
    ASSERT_EQ(zelkRand(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(_zelkSeedGet(), seed) << "kernel bytes must not come from the generator";
    EXPECT_EQ(zelkRand(nullptr, 0), 0);
    EXPECT_EQ(zelkRand(nullptr, 4), -1);

    // More than one getrandom call returns: the tail must be filled as well.
    const int64_t big = (int64_t)40 << 20;
    std::vector<unsigned char> large((size_t)big, 0);
    ASSERT_EQ(zelkRand(large.data(), big), 0);
    int zeros = 0;
    // About 16 zeros are expected among 4096 random bytes (4096 / 256). A tail left unfilled would
    // give about 4096.
    for (int64_t i = big - 4096; i < big; i++) zeros += large[(size_t)i] == 0;
    EXPECT_LT(zeros, 64);
}

TEST(UtilRandom, DeviceWhenGetrandomIsMissing)
{
    // The child's return value comes back as code: 1 means a call failed and 2 means both calls
    // gave the same bytes.
    int code = inRestrictedChild(false, [] {
        unsigned char a[64] = {}, b[64] = {};
        if (zelkRand(a, sizeof a) != 0 || zelkRand(b, sizeof b) != 0) return 1;
        if (memcmp(a, b, sizeof a) == 0) return 2;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(UtilRandom, NoKernelSourceGivesMinusOne)
{
    // Each kernel-source call must fail with -1 and leave the seeded state as it was; 3 reports a
    // changed seed.
    int code = inRestrictedChild(true, [] {
        zelkSrand(3);
        uint64_t seed = _zelkSeedGet();
        unsigned char a[16];
        if (zelkRand(a, sizeof a) != -1) return 1;
        if (zelkRand(a, sizeof a) != -1) return 2;
        return _zelkSeedGet() == seed ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------- encodings

TEST(UtilText, CharU8)
{
    // Each case gives the value charU8 returns and the count of bytes it consumed. A null count
    // pointer is allowed, and available 0 or a null input give 0.
    struct Case {
        Bytes in;
        int64_t available;
        int32_t code;
        int count;
    } cases[] = {
        {{0x41}, 1, 0x41, 1},
        {{0xC3, 0xA9}, 2, 0xE9, 2},
        {{0xC3, 0x41}, 2, 0xC1, 2},                  // following bytes are not checked
        {{0xE2, 0x82, 0xAC}, 3, 0x20AC, 3},
        {{0xEF, 0xBF, 0xBF}, 3, 0xFFFF, 3},
        {{0xF0, 0x9F, 0x98, 0x80}, 4, 0x1F600, 4},
        {{0xF7, 0xBF, 0xBF, 0xBF}, 4, 0x1FFFFF, 4},
        {{0x80}, 1, -128, 1},                        // stray bytes read as signed
        {{0xFF}, 1, -1, 1},
        {{0xF8, 0x80, 0x80, 0x80}, 4, -8, 1},
        {{0xC3}, 1, -61, 1},                         // cut short: the lead byte alone
        {{0xE2, 0x82}, 2, -30, 1},
        {{0xF0, 0x9F, 0x98}, 3, -16, 1},
        {{0xF0, 0x9F, 0x98, 0x80}, 3, -16, 1},       // available bounds the read, not the buffer
    };
    for (const Case& c : cases) {
        Exact in(c.in);
        int count = -1;
        EXPECT_EQ(charU8((const unsigned char*)in.data, c.available, &count), c.code) << hexOf(c.in);
        EXPECT_EQ(count, c.count) << hexOf(c.in);
    }
    int count = -1;
    EXPECT_EQ(charU8((const unsigned char*)"A", 0, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(charU8(nullptr, 4, &count), 0);
    EXPECT_EQ(charU8((const unsigned char*)"A", 1, nullptr), 0x41);
}

TEST(UtilText, Lengths)
{
    // Characters are counted with charU8's boundaries, so a cut-short lead counts alone: 41 F0 9F
    // gives 3. Null or non-positive lengths give 0, UTF-16 counts byte pairs (an odd length gives
    // 0) and Latin-1 counts bytes.
    struct Case {
        Bytes in;
        int64_t chars;
    } cases[] = {
        {{}, 0},
        {{0x41, 0xC3}, 2},
        {{0xE2, 0x82, 0xAC, 0x41}, 2},
        {{0x41, 0xF0, 0x9F}, 3},
        {{0x80, 0xBF, 0xFF}, 3},
        {{0xF0, 0x9F, 0x98, 0x80, 0xC3, 0xA9}, 2},
    };
    for (const Case& c : cases) {
        Exact in(c.in);
        EXPECT_EQ(stringLengthU8(in.data, in.size), c.chars) << hexOf(c.in);
    }
    EXPECT_EQ(stringLengthU8("abc", -5), 0);
    EXPECT_EQ(stringLengthU8(nullptr, 3), 0);
    EXPECT_EQ(stringLengthU16("abcd", 4), 2);
    EXPECT_EQ(stringLengthU16("abc", 3), 0);
    EXPECT_EQ(stringLengthU16("ab", -2), 0);
    EXPECT_EQ(stringLengthLatin("abc", 3), 3);
    EXPECT_EQ(stringLengthLatin("abc", -1), 0);
}

struct ConvCase {
    Conv conv;
    Bytes in;
    int replacement;
    bool null;
    Bytes out;
};

TEST(UtilText, SpecialCases)
{
    // Only the low 16 bits of a replacement are stored: 0x12345 gives 45 23. Signed stray bytes
    // keep their low 16 bits too, so 0x80 (-128) is written 80 FF.
    const int R16 = 0xFFFD, R8 = 0x3F;
    const ConvCase cases[] = {
        // UTF-8 to UTF-16: 4-byte characters give the replacement, stray and
        // cut-short bytes their signed value, no pairs are formed.
        {Conv::U8ToU16, {0xF0, 0x9F, 0x98, 0x80}, R16, false, {0xFD, 0xFF}},
        {Conv::U8ToU16, {0xF0, 0x9F, 0x98, 0x80}, 0x12345, false, {0x45, 0x23}},
        {Conv::U8ToU16, {0x80, 0xFF, 0x41, 0x00}, R16, false, {0x80, 0xFF, 0xFF, 0xFF, 0x41, 0, 0, 0}},
        {Conv::U8ToU16, {0xC3, 0x41}, R16, false, {0xC1, 0x00}},
        {Conv::U8ToU16, {0xC3}, R16, false, {0xC3, 0xFF}},
        {Conv::U8ToU16, {0x41, 0xE2, 0x82}, R16, false, {0x41, 0, 0xE2, 0xFF, 0x82, 0xFF}},
        {Conv::U8ToU16, {0xF0, 0x9F, 0x98}, R16, false, {0xF0, 0xFF, 0x9F, 0xFF, 0x98, 0xFF}},
        {Conv::U8ToU16, {0xF8, 0x88}, R16, false, {0xF8, 0xFF, 0x88, 0xFF}},
        {Conv::U8ToU16, {}, R16, false, {}},
        // UTF-8 to Latin-1.
        {Conv::U8ToLatin, {0xC3, 0xA9}, R8, false, {0xE9}},
        {Conv::U8ToLatin, {0xE2, 0x82, 0xAC}, R8, false, {0x3F}},
        {Conv::U8ToLatin, {0xC4, 0x80, 0xC3, 0xBF}, '#', false, {'#', 0xFF}},
        {Conv::U8ToLatin, {0xF0, 0x9F, 0x98, 0x80}, R8, false, {0x3F}},
        {Conv::U8ToLatin, {0x80, 0xFF}, R8, false, {0x80, 0xFF}},
        {Conv::U8ToLatin, {0x41, 0xE2, 0x82}, R8, false, {0x41, 0xE2, 0x82}},
        {Conv::U8ToLatin, {0xC3}, R8, false, {0xC3}},
        // UTF-16 to Latin-1 and UTF-8: odd lengths are refused.
        {Conv::U16ToLatin, {0x41, 0x00, 0x42}, R8, true, {}},
        {Conv::U16ToLatin, {0xE9, 0x00, 0xAC, 0x20, 0x00, 0x01}, R8, false, {0xE9, 0x3F, 0x3F}},
        {Conv::U16ToU8, {0x41}, 0, true, {}},
        {Conv::U16ToU8, {0x3D, 0xD8, 0x00, 0xDE}, 0, false, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
        {Conv::U16ToU8, {0x7F, 0x00, 0x80, 0x00, 0xFF, 0x07, 0x00, 0x08, 0xFF, 0xFF}, 0, false,
         {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}},
        {Conv::U16ToU8, {0x00, 0x00}, 0, false, {0x00}},
        {Conv::LatinToU8, {0x41, 0x80, 0xFF, 0x00}, 0, false, {0x41, 0xC2, 0x80, 0xC3, 0xBF, 0x00}},
        {Conv::LatinToU16, {0x41, 0xFF}, 0, false, {0x41, 0x00, 0xFF, 0x00}},
    };
    for (const ConvCase& c : cases) {
        Result r = convert(c.conv, c.in, c.replacement);
        EXPECT_EQ(r.null, c.null) << "case " << (int)c.conv << " " << hexOf(c.in);
        if (!c.null) {
            EXPECT_EQ(hexOf(r.bytes), hexOf(c.out)) << "case " << (int)c.conv << " " << hexOf(c.in);
        }
    }
}

TEST(UtilText, NullAndNonPositiveLengths)
{
    int64_t out = 7;
    // A null input gives null for every conversion.
    EXPECT_EQ(stringU8ToU16(nullptr, 3, 0, &out), nullptr);
    EXPECT_EQ(stringU16ToU8(nullptr, 2, &out), nullptr);
    EXPECT_EQ(stringLatinToU8(nullptr, 1, &out), nullptr);
    EXPECT_EQ(stringLatinToU16(nullptr, 1, &out), nullptr);
    EXPECT_EQ(stringU8ToLatin(nullptr, 1, 0, &out), nullptr);
    EXPECT_EQ(stringU16ToLatin(nullptr, 2, 0, &out), nullptr);

    // Tables of the conversions without a replacement argument. Each must return an empty,
    // terminated result with out set to 0 for zero or negative lengths, with two zero bytes for
    // UTF-16.
    char* (*const u16[])(const char*, int64_t, int64_t*) = {stringLatinToU16};
    char* (*const u8[])(const char*, int64_t, int64_t*) = {stringLatinToU8, stringU16ToU8};
    for (int64_t length : {0, -1, -4}) {
        for (auto f : u16) {
            out = 7;
            char* r = f("ab", length, &out);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(out, 0);
            EXPECT_TRUE(r[0] == 0 && r[1] == 0);
            free(r);
        }
        for (auto f : u8) {
            out = 7;
            char* r = f("ab", length, &out);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(out, 0);
            EXPECT_EQ(r[0], 0);
            free(r);
        }
        out = 7;
        char* r = stringU8ToU16("ab", length, 0, &out);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(out, 0);
        EXPECT_TRUE(r[0] == 0 && r[1] == 0);
        free(r);
        // The length out-pointer may be null.
        r = stringU8ToLatin("ab", length, 0, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r[0], 0);
        free(r);
        r = stringU16ToLatin("ab", length, 0, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r[0], 0);
        free(r);
    }
}

TEST(UtilText, OversizedResultIsRefused)
{
    // The size is known before any byte is read, and it does not fit.
    int64_t out = 7;
    // Doubling INT64_MAX / 2 + 1 bytes does not fit int64_t, so the call refuses before reading
    // the 1-byte buffer, and out is still set to 0.
    EXPECT_EQ(stringLatinToU16("a", INT64_MAX / 2 + 1, &out), nullptr);
    EXPECT_EQ(out, 0);
}

// Arbitrary bytes: the counting pass and the conversions must agree on the
// character boundaries, including a character cut short at the end.
TEST(UtilText, PassesAgreeOnArbitraryBytes)
{
    uint32_t x = 12345;
    // A fixed linear congruential sequence makes the 500 inputs the same on every run.
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 16;
    };
    const unsigned char leads[] = {0xC3, 0xE2, 0xF0, 0x80, 0xF8, 0x41};
    for (int iter = 0; iter < 500; iter++) {
        Bytes in(next() % 12);
        // About half the bytes come from the lead list so multibyte starts, stray bytes and
        // cut-short characters are common.
        for (auto& b : in) b = (next() & 1) ? leads[next() % 6] : (unsigned char)next();
        Exact e(in);
        int64_t chars = stringLengthU8(e.data, e.size);
        Result u16 = convert(Conv::U8ToU16, in, 0xFFFD);
        Result lat = convert(Conv::U8ToLatin, in, '?');
        ASSERT_FALSE(u16.null || lat.null);
        EXPECT_EQ((int64_t)u16.bytes.size(), 2 * chars) << hexOf(in);
        EXPECT_EQ((int64_t)lat.bytes.size(), chars) << hexOf(in);
        int64_t i = 0, k = 0;
        while (i < e.size) {
            int n;
            int32_t c = charU8((const unsigned char*)e.data + i, e.size - i, &n);
            ASSERT_GE(n, 1);
            ASSERT_LT(k, chars);
            unsigned unit = u16.bytes[2 * k] | u16.bytes[2 * k + 1] << 8;
            // Each UTF-16 unit is the low 16 bits of charU8's value, or the replacement for a
            // 4-byte character.
            EXPECT_EQ(unit, n == 4 ? 0xFFFDu : (unsigned)c & 0xFFFF) << hexOf(in);
            i += n;
            k++;
        }
        EXPECT_EQ(i, e.size);
        EXPECT_EQ(k, chars);
    }
}


TEST(UtilText, MatchesPythonCodecs)
{
    // Fields are a function name, the input in hex ("-" for empty) and the expected output in hex,
    // or a character count for lengthU8. An unknown name fails, and more than 200 lines must be
    // read.
    std::ifstream file(testData("util_vectors.txt"));
    ASSERT_TRUE(file) << "missing " << testData("util_vectors.txt");
    const struct {
        const char* name;
        Conv conv;
        int replacement;
    } functions[] = {
        {"u8ToU16", Conv::U8ToU16, 0xFFFD},   {"u16ToU8", Conv::U16ToU8, 0},
        {"latinToU8", Conv::LatinToU8, 0},    {"latinToU16", Conv::LatinToU16, 0},
        {"u8ToLatin", Conv::U8ToLatin, '?'},  {"u16ToLatin", Conv::U16ToLatin, '?'},
    };
    std::string line;
    int seen = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, in, expected;
        ASSERT_TRUE(fields >> name >> in >> expected) << line;
        seen++;
        Bytes input = hexBytes(in);
        if (name == "lengthU8") {
            Exact e(input);
            EXPECT_EQ(stringLengthU8(e.data, e.size), std::stoll(expected)) << line;
            continue;
        }
        bool known = false;
        for (const auto& f : functions) {
            if (name != f.name) continue;
            known = true;
            Result r = convert(f.conv, input, f.replacement);
            ASSERT_FALSE(r.null) << line;
            EXPECT_EQ(hexOf(r.bytes), expected) << line;
        }
        EXPECT_TRUE(known) << line;
    }
    EXPECT_GT(seen, 200);
}

// ---------------------------------------------------------------- threads

struct Shared {
    pthread_mutex_t lock;
    int counter;
    int done;
};

void* worker(void* p)
{
    // Each worker adds 10000 under the lock, then marks itself done under the same lock.
    Shared* s = (Shared*)p;
    for (int i = 0; i < 10000; i++) {
        lockEnter(&s->lock);
        s->counter++;
        lockLeave(&s->lock);
    }
    lockEnter(&s->lock);
    s->done++;
    lockLeave(&s->lock);
    return nullptr;
}

TEST(UtilThread, DetachedThreadsUnderOneLock)
{
    // Static so that s outlives this test's stack frame while detached threads may still be
    // running.
    static Shared s;
    ASSERT_EQ(lockCreate(&s.lock), 0);
    void* t1 = mthreadCreate(worker, &s);
    void* t2 = mthreadCreate(worker, &s);
    EXPECT_NE(t1, nullptr);
    EXPECT_NE(t2, nullptr);
    // Detached: no join, so wait for both to report.
    for (int i = 0; i < 5000; i++) {
        lockEnter(&s.lock);
        int done = s.done;
        lockLeave(&s.lock);
        if (done == 2) break;
        usleep(1000);
    }
    ASSERT_EQ(lockEnter(&s.lock), 0);
    EXPECT_EQ(s.done, 2);
    EXPECT_EQ(s.counter, 20000);
    ASSERT_EQ(lockLeave(&s.lock), 0);
    // Give the threads time to leave the worker before the mutex goes away.
    usleep(20000);
    EXPECT_EQ(lockDelete(&s.lock), 0);
}

}   // namespace

// ---------------------------------------------------------------- environment switches

TEST(UtilEnv, SwitchOffOnAndNumbers)
{
    // Unset, empty or "0" give 0. A plain decimal up to 1073741824 gives its value, and anything
    // else, whether too large, signed, spaced, zero-padded or a word, gives 1.
    const char* name = "ZLK_TEST_SWITCH";
    struct Case {
        const char* value;   // nullptr: unset
        int expected;
    } cases[] = {
        {nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"7", 7}, {"1073741824", 1073741824},
        {"1073741825", 1}, {"99999999999999999999", 1}, {"yes", 1}, {"-3", 1}, {" 2", 1}, {"00", 1},
    };
    for (const Case& c : cases) {
        if (c.value) setenv(name, c.value, 1);
        else unsetenv(name);
        EXPECT_EQ(envSwitch(name), c.expected) << (c.value ? c.value : "(unset)");
    }
    // Removes the variable so no later test sees it.
    unsetenv(name);
}
